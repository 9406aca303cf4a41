#include "tavro_agent/presence_client.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tavro_agent/base/clock.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/thread_set.h"
#include "tavro_agent/base/tool_args.h"
#include "tavro_agent/base/worker_pool.h"
#include "tavro_agent/net/http.h"
#include "tavro_agent/net/sse.h"
#include "tavro_agent/presence_events.h"
#include "tavro_agent/tools/dispatch.h"

namespace tavro_agent {

using base::Json;

namespace {

auto log() { return base::logger("presence"); }

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Command and session ids are compared by value and type: 7 and "7" are different ids.
std::string id_key(const Json& id) { return id.dump(); }

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

struct PresenceClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::string base, std::string tok, std::string machine, PresenceConfirm c,
       PresenceNotify n, PresenceSession s, PresenceApproval a, PresenceDeps d)
      : base_url(without_trailing_slashes(base)),
        token(std::move(tok)),
        machine_id(std::move(machine)),
        confirm(std::move(c)),
        notify(std::move(n)),
        session(std::move(s)),
        approval(std::move(a)),
        deps(std::move(d)),
        clock(deps.clock ? deps.clock : &base::Clock::steady()),
        pool(deps.pool ? deps.pool : &base::WorkerPool::shared()) {
    StreamerFactory make = deps.make_streamer ? deps.make_streamer : default_streamer_factory();
    streamer = make(base, token, machine_id);
    if (!streamer) throw std::runtime_error("no remote streamer");
    // A run that ends by failure ends the session it announced: nobody watches any more, and
    // the window must not stay hidden. The streamer dies before this Impl's callbacks do.
    streamer->on_run_failed([this] { tell_session(false); });
  }

  const std::string base_url;
  const std::string token;
  const std::string machine_id;
  const PresenceConfirm confirm;
  const PresenceNotify notify;
  const PresenceSession session;
  const PresenceApproval approval;
  const PresenceDeps deps;
  base::Clock* const clock;
  base::WorkerPool* const pool;
  std::unique_ptr<RemoteStreamer> streamer;

  std::atomic<bool> stop_flag{false};
  /// Fires on `stop`: aborts the open read, a back-off sleep, waits for cards and posts.
  base::CancellationToken stopping;
  /// Fires when the channel's thread has finished its work.
  base::CancellationToken ended;

  std::mutex mu;  // the members below
  std::thread thread;
  bool started = false;
  struct Command {
    bool finished = false;
    bool posted = false;  ///< its record reached the backend
    Json record;          ///< kept only while it has not reached the backend
  };
  std::map<std::string, Command> commands;
  std::deque<std::string> command_order;  // oldest first, for forgetting
  std::set<std::string> approvals_waiting;

  std::mutex run_mu;
  std::condition_variable run_cv;
  size_t runners = 0;  // runners executing on the pool

  base::ThreadSet tasks{"presence"};

  // ---- the channel's thread ----------------------------------------------------------

  void run() {
    try {
      connection_loop();
    } catch (const std::exception& e) {
      log()->error("presence client crashed: {}", base::describe_exception(e));
    } catch (...) {
      log()->error("presence client crashed: {}", base::describe_current_exception());
    }
    // Whatever ended the loop, unfinished tasks give up now and post nothing more.
    stopping.cancel();
    tasks.join_all();
    {
      std::unique_lock<std::mutex> lock(run_mu);
      run_cv.wait(lock, [&] { return runners == 0; });
    }
    ended.cancel();
  }

  void connection_loop() {
    std::chrono::milliseconds backoff = kFirstBackoff;
    while (!stop_flag) {
      const auto opened = clock->now();
      std::string error;
      try {
        listen();
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (stop_flag) break;
      if (error.empty()) {
        const auto lived =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - opened);
        if (lived >= deps.short_life) {
          log()->info("presence stream ended after {} s; reconnecting",
                      std::chrono::duration_cast<std::chrono::seconds>(lived).count());
          backoff = kFirstBackoff;
          continue;
        }
        // Two listeners of one machine evict each other: without this they would reconnect
        // in a loop that never sleeps.
        error = "stream closed after " + std::to_string(lived.count()) + " ms";
      }
      log()->warn("presence stream error: {}; retry in {}s", error,
                  std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
      if (clock->sleep_for(backoff, stopping)) break;
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
    }
  }

  void listen() {
    net::Request req;
    req.url = net::with_query(base_url + "/v1/agents/listen", {{"machine_id", machine_id}});
    req.headers = {{"Authorization", "Bearer " + token}, {"Accept", "text/event-stream"}};
    req.connect_timeout = deps.connect_timeout;
    req.read_timeout = deps.idle_timeout;
    req.tcp_keepalive = true;
    req.cancel = stopping;
    std::unique_ptr<net::Stream> stream = net::Stream::open(req);
    if (stream->status() != 200)
      throw net::HttpStatusError(stream->status(), stream->url(), stream->read_all(4096));
    if (stream->media_type() != "text/event-stream")
      throw std::runtime_error("not an event stream (" + stream->media_type() + ") from " +
                               stream->url());
    net::SseReader reader([&](std::string& chunk) { return stream->read(chunk); });
    std::set<std::string> skipped;  // each kind of skip is logged once per listen
    auto skip = [&](const std::string& kind) {
      if (skipped.insert(kind).second) log()->warn("presence event skipped: {}", kind);
    };
    while (std::optional<net::SseEvent> ev = reader.next()) {
      if (stop_flag) return;
      if (ev->data.empty()) continue;
      PresenceAction action = read_presence_event(ev->data);
      if (action.kind == PresenceAction::Kind::Skip) {
        skip(action.skip_reason);
        continue;
      }
      act(action);
    }
  }

  void act(PresenceAction& a) {
    using Kind = PresenceAction::Kind;
    switch (a.kind) {
      case Kind::ToolCall:
        return accept_tool_call(a);
      case Kind::Approval:
        return accept_approval(a);
      case Kind::DropCall:
        log()->warn("tool_call without command_id or tool_name dropped");
        return;
      default:
        break;
    }
    // The streamer's own failures are its business: they never end the channel.
    try {
      switch (a.kind) {
        case Kind::StreamStart:
          streamer->start();
          tell_session(true);
          break;
        case Kind::StreamStop:
          streamer->stop();
          tell_session(false);
          break;
        case Kind::SetMonitor:
          streamer->set_monitor(a.monitor);
          break;
        case Kind::Control:
          streamer->set_control_enabled(a.on);
          break;
        case Kind::Input:
          streamer->handle_input(a.event);
          break;
        case Kind::ClipboardSet:
          streamer->set_remote_clipboard(a.text);
          break;
        case Kind::ClipboardGet:
          streamer->send_clipboard();
          break;
        case Kind::RecvFile:
          streamer->receive_file(a.name, a.token);
          break;
        case Kind::SendFile:
          streamer->send_file(a.path, a.token);
          break;
        default:  // keep-alives, the greeting and unknown types
          break;
      }
    } catch (const std::exception& e) {
      log()->warn("{} failed: {}", a.type, e.what());
    }
  }

  void tell_session(bool active) {
    if (!session) return;
    try {
      session(active);
    } catch (const std::exception& e) {
      log()->warn("session callback failed: {}", e.what());
    }
  }

  // ---- tool calls ----------------------------------------------------------------------

  void accept_tool_call(PresenceAction& call) {
    const Json& id = call.command_id;
    const std::string key = id_key(id);
    std::optional<Json> repost;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = commands.find(key);
      if (it != commands.end()) {
        if (it->second.finished && !it->second.posted) {
          repost = it->second.record;
        } else {
          log()->info("repeated command {} dropped ({})", id.dump(),
                      it->second.finished ? "answered" : "in progress");
          return;
        }
      } else {
        remember(key);
      }
    }
    auto self = shared_from_this();
    if (repost) {
      // The earlier answer never arrived: send it again, never run the tool again.
      tasks.spawn([self, key, record = std::move(*repost)] { self->post_result(key, record); });
      return;
    }
    tasks.spawn([self, key, call = std::move(call)] { self->run_tool_call(key, call); });
  }

  // Caller holds `mu`. Forgets the oldest answered commands beyond the bound; commands in
  // progress are never forgotten, so a repeat of one can never start it a second time.
  void remember(const std::string& key) {
    commands.emplace(key, Command{});
    command_order.push_back(key);
    for (auto it = command_order.begin();
         command_order.size() > deps.remembered_commands && it != command_order.end();) {
      auto c = commands.find(*it);
      if (c == commands.end() || c->second.finished) {
        if (c != commands.end()) commands.erase(c);
        it = command_order.erase(it);
      } else {
        ++it;
      }
    }
  }

  static Json record_of(const Json& id, bool success) {
    Json r = Json::object();
    r["command_id"] = id;
    r["success"] = success;
    return r;
  }
  static Json failed(const Json& id, const std::string& error) {
    Json r = record_of(id, false);
    r["error"] = error;
    return r;
  }

  void run_tool_call(const std::string& key, const PresenceAction& call) {
    const Json& id = call.command_id;
    const std::string& tool_name = call.tool_name;
    const Json args = call.args.is_null() ? Json::object() : call.args;
    const bool requires_confirm = call.requires_confirm;

    std::optional<tools::ToolEntry> entry = tools::find_tool(deps.registry, tool_name);
    if (!entry) return post_result(key, failed(id, "Tool desconocida: " + tool_name));
    try {
      base::require_args_object(tool_name, args);
    } catch (const std::exception& e) {
      return post_result(key, failed(id, e.what()));
    }
    if (notify) {
      try {
        notify(entry->description + ": " + tool_name);
      } catch (const std::exception& e) {
        log()->warn("notify callback failed: {}", e.what());
      }
    }

    // The backend's flag alone decides whether the user is asked.
    if (requires_confirm) {
      std::optional<bool> answer = ask(tool_name, entry->description, args);
      if (stopping.cancelled()) return;
      if (!answer.value_or(false)) return post_result(key, failed(id, "user_declined"));
    }

    {
      std::lock_guard<std::mutex> lock(run_mu);
      ++runners;
    }
    auto self = shared_from_this();
    auto box = tools::start_runner(*pool, entry->runner, args, [self] {
      std::lock_guard<std::mutex> lock(self->run_mu);
      --self->runners;
      self->run_cv.notify_all();
    });
    std::optional<tools::RunOutcome> outcome = box->wait(&stopping);
    if (!outcome || stopping.cancelled()) return;
    if (outcome->raised) return post_result(key, failed(id, outcome->error));
    Json record = record_of(id, true);
    record["result"] = std::move(outcome->result);
    post_result(key, record);
  }

  // The owner's answer; nullopt when the card was abandoned (stop) or could not be shown.
  std::optional<bool> ask(const std::string& tool_name, const std::string& description,
                          const Json& args) {
    if (!confirm) return false;
    std::shared_ptr<base::OneShot<bool>> shot;
    try {
      shot = confirm(tool_name, description, args);
    } catch (const std::exception& e) {
      log()->warn("confirm callback failed: {}", e.what());
      return false;
    }
    if (!shot) return false;
    return shot->wait(&stopping);
  }

  bool post(const char* path, const Json& body, std::chrono::milliseconds limit,
            const char* what) {
    net::Request req;
    req.method = "POST";
    req.url = base_url + path;
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    req.body = body.dump();
    req.timeout = limit;
    req.cancel = stopping;
    try {
      net::Response resp = net::request(req);
      if (resp.status >= 400) {
        log()->warn("{} failed: HTTP {} for url {}", what, resp.status, req.url);
        return false;
      }
      return true;
    } catch (const std::exception& e) {
      if (!stopping.cancelled()) log()->warn("{} failed: {}", what, e.what());
      return false;
    }
  }

  void post_result(const std::string& key, const Json& record) {
    if (stopping.cancelled()) return;
    const bool ok = post("/v1/agents/result", record, deps.result_timeout, "post_result");
    std::lock_guard<std::mutex> lock(mu);
    auto it = commands.find(key);
    if (it == commands.end()) return;
    it->second.finished = true;
    it->second.posted = ok;
    // Only an answer that never arrived is kept, to be sent again on a repeat: a result can
    // be large, and a thousand remembered ones must not hold them all.
    it->second.record = ok ? Json() : record;
  }

  // ---- approvals -----------------------------------------------------------------------

  void accept_approval(const PresenceAction& request) {
    const Json session_id = request.session_id;
    const std::string operator_name = request.operator_name;
    std::string key;
    if (!session_id.is_null()) {
      key = id_key(session_id);
      std::lock_guard<std::mutex> lock(mu);
      // One card and one answer per session, however often the request is delivered.
      if (!approvals_waiting.insert(key).second) {
        log()->info("approval request for session {} already waiting: joined", session_id.dump());
        return;
      }
    }
    auto self = shared_from_this();
    tasks.spawn([self, key, session_id, operator_name] {
      bool approved = false;
      if (self->approval && !session_id.is_null()) {
        try {
          approved = self->approval(operator_name, text_of(session_id));
        } catch (const std::exception& e) {
          log()->warn("approval callback failed: {}", e.what());
        }
      }
      if (!self->stopping.cancelled()) {
        Json record = Json::object();
        record["session_id"] = session_id;
        record["approved"] = approved;
        self->post("/v1/agents/approval", record, self->deps.approval_timeout,
                   "post approval");
      }
      if (!key.empty()) {
        std::lock_guard<std::mutex> lock(self->mu);
        self->approvals_waiting.erase(key);
      }
    });
  }
};

PresenceClient::PresenceClient(std::string base_url, std::string token, std::string machine_id,
                               PresenceConfirm confirm, PresenceNotify notify,
                               PresenceSession session, PresenceApproval approval,
                               PresenceDeps deps)
    : impl_(std::make_shared<Impl>(std::move(base_url), std::move(token), std::move(machine_id),
                                   std::move(confirm), std::move(notify), std::move(session),
                                   std::move(approval), std::move(deps))) {}

PresenceClient::~PresenceClient() {
  stop();
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    t = std::move(impl_->thread);
  }
  if (t.joinable()) t.join();
}

void PresenceClient::start() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->started || impl_->stop_flag) return;
  impl_->started = true;
  auto impl = impl_;
  impl_->thread = std::thread([impl] { impl->run(); });
}

void PresenceClient::stop() {
  impl_->stop_flag = true;
  impl_->stopping.cancel();
}

bool PresenceClient::join(std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->started) return true;
  }
  if (!impl_->ended.cancelled() && !impl_->ended.wait_for(limit)) return false;
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    t = std::move(impl_->thread);
  }
  if (t.joinable()) t.join();
  return true;
}

RemoteStreamer& PresenceClient::streamer() { return *impl_->streamer; }

}  // namespace tavro_agent
