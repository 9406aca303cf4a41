#include "server.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "assistant.h"
#include "store.h"

namespace radaduv::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

struct Query {
  std::string path;
  std::map<std::string, std::string> params;
  std::string get(const std::string& k, const std::string& def = {}) const {
    auto it = params.find(k);
    return it == params.end() ? def : it->second;
  }
};

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Query parse_target(std::string_view target) {
  Query q;
  auto qm = target.find('?');
  q.path = percent_decode(target.substr(0, qm));
  if (qm == std::string_view::npos) return q;
  std::string_view rest = target.substr(qm + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    std::string k = percent_decode(pair.substr(0, eq));
    std::string v = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    if (!k.empty()) q.params.emplace(k, v);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return q;
}

std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<int64_t> to_int(const std::string& s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(s);
}

std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The peer closed its end (or the connection broke): the only notice of a stopped turn.
bool peer_closed(int fd) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  if (p.revents & POLLIN) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0;
  }
  return false;
}

struct Fault {
  std::string method, path;
  int status;
  Json body;
  int remaining;
};

struct Pending {
  std::optional<Json> payload;
};

struct PresenceChannel {
  std::deque<Json> queue;
  uint64_t generation = 0;
  int listeners = 0;
};

}  // namespace

struct DevServer::Impl {
  explicit Impl(ServerOptions o) : opts(std::move(o)), store(opts.db), manifest(opts.manifest) {}

  ServerOptions opts;
  Store store;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread accept_thread;
  uint16_t bound_port = 0;
  std::atomic<bool> stopping{false};

  struct Conn {
    tcp::socket sock;
    std::thread thread;
    std::atomic<bool> done{false};
    explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  };
  std::mutex conns_mu;
  std::list<std::unique_ptr<Conn>> conns;

  mutable std::mutex mu;  // everything below
  std::condition_variable cv;
  std::deque<Json> scripts;
  std::vector<Json> turn_log;
  std::map<std::string, std::shared_ptr<Pending>> pending;
  std::map<std::string, PresenceChannel> presence;
  std::vector<Fault> faults;
  Json manifest;
  uint64_t next_id = 1;
  std::map<std::string, std::string> transfers;  // token -> bytes offered to the machine
  std::map<std::string, std::string> uploads;    // token -> file part received

  // ---- plumbing -------------------------------------------------------------------------

  void accept_next() {
    acceptor->async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec || stopping) return;
      sock.set_option(tcp::no_delay(true), ec);
      auto conn = std::make_unique<Conn>(std::move(sock));
      Conn* c = conn.get();
      {
        std::lock_guard<std::mutex> lock(conns_mu);
        for (auto it = conns.begin(); it != conns.end();) {
          if ((*it)->done) {
            (*it)->thread.join();
            it = conns.erase(it);
          } else {
            ++it;
          }
        }
        conns.push_back(std::move(conn));
        c->thread = std::thread([this, c] {
          try {
            serve(c->sock);
          } catch (const std::exception&) {
            // a broken connection ends only itself
          }
          beast::error_code ignored;
          c->sock.shutdown(tcp::socket::shutdown_both, ignored);
          c->done = true;
        });
      }
      accept_next();
    });
  }

  void serve(tcp::socket& sock) {
    beast::flat_buffer buf;
    while (!stopping) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      beast::error_code ec;
      http::read(sock, buf, parser, ec);
      if (ec) return;
      auto req = parser.release();
      bool keep = route(sock, req);
      if (!keep || !req.keep_alive()) return;
    }
  }

  using Req = http::request<http::string_body>;

  bool send(tcp::socket& sock, const Req& req, http::status status, const std::string& body,
            const std::string& content_type = "application/json") {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::server, "radaduv-devserver");
    res.set(http::field::content_type, content_type);
    res.keep_alive(req.keep_alive());
    res.body() = body;
    res.prepare_payload();
    beast::error_code ec;
    http::write(sock, res, ec);
    return !ec;
  }

  bool send_json(tcp::socket& sock, const Req& req, int status, const Json& body) {
    return send(sock, req, static_cast<http::status>(status), body.dump());
  }

  bool detail(tcp::socket& sock, const Req& req, int status, const std::string& text) {
    return send_json(sock, req, status, Json{{"detail", text}});
  }

  static bool write_raw(tcp::socket& sock, const std::string& bytes) {
    beast::error_code ec;
    asio::write(sock, asio::buffer(bytes), ec);
    return !ec;
  }

  static bool start_stream(tcp::socket& sock) {
    return write_raw(sock,
                     "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                     "Cache-Control: no-cache\r\nConnection: close\r\n"
                     "Server: radaduv-devserver\r\n\r\n");
  }

  static bool send_event(tcp::socket& sock, const Json& event) {
    return write_raw(sock, "data: " + event.dump() + "\n\n");
  }

  std::optional<TokenInfo> authenticate(const Req& req) {
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return std::nullopt;
    std::string v(it->value());
    if (v.rfind("Bearer ", 0) != 0) return std::nullopt;
    std::string token = v.substr(7);
    if (token.empty()) return std::nullopt;
    return store.lookup_token(token);
  }

  static std::optional<Json> body_json(const Req& req) {
    if (req.body().empty()) return Json::object();
    Json j = Json::parse(req.body(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }

  std::string new_id(const char* prefix) {
    std::lock_guard<std::mutex> lock(mu);
    return std::string(prefix) + std::to_string(next_id++) + "_" + random_hex(4);
  }

  std::optional<Fault> take_fault(const std::string& method, const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if ((it->method.empty() || it->method == method) && it->path == path) {
        Fault f = *it;
        if (--it->remaining <= 0) faults.erase(it);
        return f;
      }
    }
    return std::nullopt;
  }

  // ---- routing --------------------------------------------------------------------------

  bool route(tcp::socket& sock, const Req& req) {
    Query q = parse_target(std::string(req.target()));
    std::string method(req.method_string());
    auto seg = segments(q.path);

    if (!seg.empty() && seg[0] == "control") {
      beast::error_code ec;
      auto peer = sock.remote_endpoint(ec);
      if (!opts.control || ec || !peer.address().is_loopback())
        return detail(sock, req, 404, "Not Found");
      return control(sock, req, method, seg);
    }
    if (auto f = take_fault(method, q.path)) {
      if (f->body.is_string())  // a body that is not JSON
        return send(sock, req, static_cast<http::status>(f->status), f->body.get<std::string>(),
                    "text/plain");
      return send_json(sock, req, f->status, f->body);
    }

    if (method == "GET" && q.path == "/health") return send_json(sock, req, 200, {{"ok", true}});
    if (method == "GET" && q.path == "/download/manifest.json") {
      Json m;
      {
        std::lock_guard<std::mutex> lock(mu);
        m = manifest;
      }
      return send_json(sock, req, 200, m);
    }
    if (method == "GET" && q.path == "/remote") return remote_page(sock, req, q);
    if (method == "POST" && q.path == "/v1/auth/agent_login") return login(sock, req);

    auto who = authenticate(req);
    if (!who) return detail(sock, req, 401, "Not authenticated");

    if (method == "GET" && q.path == "/v1/auth/me") {
      Json u = Json::object();
      u["id"] = who->user.id;
      u["email"] = who->user.email;
      u["tokens_used_period"] = who->user.tokens_used;
      u["token_limit_monthly"] = who->user.token_limit;
      return send_json(sock, req, 200, u);
    }
    bool multipart = req[http::field::content_type].starts_with("multipart/");
    auto body = multipart ? std::optional<Json>(Json::object()) : body_json(req);
    if (!body) return detail(sock, req, 422, "invalid JSON body");

    if (method == "POST" && q.path == "/v1/auth/exchange_dashboard") {
      std::string t = store.issue_token(who->user.id, "dashboard");
      return send_json(sock, req, 200, {{"access_token", t}, {"token_type", "bearer"}});
    }
    if (method == "POST" && q.path == "/v1/agents/unattended_token") {
      std::string machine = body->is_object() ? body->value("machine_id", "") : "";
      if (machine.empty()) return detail(sock, req, 422, "machine_id required");
      std::string t = store.issue_token(who->user.id, "device", machine);
      return send_json(sock, req, 200, {{"access_token", t}, {"token_type", "bearer"}});
    }
    if (method == "POST" && q.path == "/v1/machines/handshake") {
      std::string machine = body->is_object() ? body->value("machine_id", "") : "";
      if (machine.empty()) return detail(sock, req, 422, "machine_id required");
      store.add_post("handshake", who->user.id, *body);
      return send_json(
          sock, req, 200,
          {{"machine_id", machine}, {"registered", store.machine_registered(machine)}});
    }
    if (method == "POST" && q.path == "/v1/machines/register") {
      std::string machine = body->is_object() ? body->value("machine_id", "") : "";
      if (machine.empty()) return detail(sock, req, 422, "machine_id required");
      store.register_machine(who->user.id, machine, *body);
      store.add_post("register", who->user.id, *body);
      return send_json(sock, req, 200, {{"ok", true}, {"machine_id", machine}});
    }
    if (q.path == "/v1/chat/conversations") {
      if (method == "POST") {
        std::string machine = q.get("machine_id");
        if (machine.empty()) return detail(sock, req, 422, "machine_id required");
        int64_t id = store.create_conversation(who->user.id, machine);
        return send_json(sock, req, 200, {{"conversation_id", id}});
      }
      if (method == "GET") {
        int64_t limit = to_int(q.get("limit", "30")).value_or(30);
        return send_json(sock, req, 200, store.list_conversations(who->user.id, limit));
      }
    }
    if (seg.size() == 5 && seg[0] == "v1" && seg[1] == "chat" && seg[2] == "conversations" &&
        seg[4] == "messages") {
      auto id = to_int(seg[3]);
      if (!id || !store.conversation_owned(*id, who->user.id))
        return detail(sock, req, 404, "Conversation not found");
      if (method == "GET") return send_json(sock, req, 200, store.messages(*id));
      if (method == "POST") return turn(sock, req, *who, *id, *body);
    }
    if (method == "POST" && q.path == "/v1/chat/tool_result")
      return tool_result(sock, req, *who, *body);
    if (method == "GET" && q.path == "/v1/agents/actions") {
      int64_t limit = to_int(q.get("limit", "50")).value_or(50);
      return send_json(sock, req, 200, store.list_actions(who->user.id, limit));
    }
    if (method == "GET" && q.path == "/v1/agents/listen") return listen(sock, req, *who, q);
    if (seg.size() == 4 && seg[0] == "v1" && seg[1] == "agents" && seg[2] == "transfer")
      return transfer(sock, req, *who, method, seg[3], q);
    if (method == "POST" && q.path == "/v1/agents/result") {
      store.add_post("agent_result", who->user.id, *body);
      if (body->is_object() && (*body)["command_id"].is_string())
        store.finish_action((*body)["command_id"].get<std::string>(),
                            body->value("success", false) ? "done" : "failed", *body);
      return send_json(sock, req, 200, {{"ok", true}});
    }
    if (method == "POST" && q.path == "/v1/agents/approval") {
      store.add_post("approval", who->user.id, *body);
      return send_json(sock, req, 200, {{"ok", true}});
    }
    if (method == "POST" && q.path == "/v1/agents/metrics") {
      store.add_post("metrics", who->user.id, *body);
      return send_json(sock, req, 200, {{"ok", true}});
    }
    return detail(sock, req, 404, "Not Found");
  }

  bool login(tcp::socket& sock, const Req& req) {
    auto body = body_json(req);
    if (!body || !body->is_object() || !(*body)["email"].is_string() ||
        !(*body)["password"].is_string())
      return detail(sock, req, 422, "email and password required");
    auto user = store.check_password((*body)["email"].get<std::string>(),
                                     (*body)["password"].get<std::string>());
    if (!user) return detail(sock, req, 401, "Invalid credentials");
    std::string token = store.issue_token(user->id, "access");
    Json out = Json::object();
    out["access_token"] = token;
    out["token_type"] = "bearer";
    out["user"] = {{"id", user->id}, {"email", user->email}};
    return send_json(sock, req, 200, out);
  }

  bool remote_page(tcp::socket& sock, const Req& req, const Query& q) {
    std::string page =
        "<!doctype html><html lang=\"es\"><head><meta charset=\"utf-8\">"
        "<title>Consola remota</title></head><body><h1>Consola remota de RadadUV</h1>"
        "<p>Equipo: <code>" +
        html_escape(q.get("self")) +
        "</code></p>"
        "<p>Operador: <code>" +
        html_escape(q.get("viewer")) +
        "</code></p>"
        "<p>La consola de operador llegara con el acceso remoto.</p></body></html>";
    return send(sock, req, http::status::ok, page, "text/html; charset=utf-8");
  }

  bool transfer(tcp::socket& sock, const Req& req, const TokenInfo& who, const std::string& method,
                const std::string& token, const Query& q) {
    if (method == "GET") {
      std::optional<std::string> bytes;
      {
        std::lock_guard<std::mutex> lock(mu);
        auto it = transfers.find(token);
        if (it != transfers.end()) bytes = it->second;
      }
      if (!bytes) return detail(sock, req, 404, "Unknown transfer");
      return send(sock, req, http::status::ok, *bytes, "application/octet-stream");
    }
    if (method != "POST") return detail(sock, req, 405, "Method Not Allowed");
    std::string ct(req[http::field::content_type]);
    auto b = ct.find("boundary=");
    if (ct.rfind("multipart/form-data", 0) != 0 || b == std::string::npos)
      return detail(sock, req, 422, "multipart body required");
    std::string boundary = ct.substr(b + 9);
    if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
    if (boundary.size() >= 2 && boundary.front() == '"')
      boundary = boundary.substr(1, boundary.size() - 2);
    const std::string& body = req.body();
    std::string delim = "--" + boundary;
    size_t pos = body.find(delim);
    while (pos != std::string::npos) {
      pos += delim.size();
      if (body.compare(pos, 2, "--") == 0) break;
      size_t head_end = body.find("\r\n\r\n", pos);
      size_t next = body.find("\r\n" + delim, pos);
      if (head_end == std::string::npos || next == std::string::npos || head_end > next) break;
      std::string head = body.substr(pos, head_end - pos);
      std::string content = body.substr(head_end + 4, next - head_end - 4);
      auto fname = head.find("filename=\"");
      if (head.find("name=\"file\"") != std::string::npos) {
        std::string filename;
        if (fname != std::string::npos) {
          size_t s0 = fname + 10, s1 = head.find('"', s0);
          filename = head.substr(s0, s1 - s0);
        }
        Json rec = Json::object();
        rec["token"] = token;
        rec["machine_id"] = q.get("machine_id");
        rec["filename"] = filename;
        rec["size"] = content.size();
        rec["sha256"] = sha256_hex(content);
        store.add_post("upload", who.user.id, rec);
        {
          std::lock_guard<std::mutex> lock(mu);
          uploads[token] = content;
        }
        return send_json(sock, req, 200, {{"ok", true}, {"size", content.size()}});
      }
      pos = next + 2;
    }
    return detail(sock, req, 422, "no file part");
  }

  // ---- chat turns -----------------------------------------------------------------------

  void set_turn_status(size_t index, const std::string& status) {
    std::lock_guard<std::mutex> lock(mu);
    turn_log[index]["status"] = status;
  }

  // Waits for the result of one tool call while watching the connection.
  // The waiter is registered before the call goes out: a fast client may post its result
  // before the event's write has even returned here.
  std::shared_ptr<Pending> expect_result(const std::string& call_id) {
    auto p = std::make_shared<Pending>();
    std::lock_guard<std::mutex> lock(mu);
    pending[call_id] = p;
    return p;
  }

  std::optional<Json> await_result(tcp::socket& sock, const std::string& call_id,
                                   const std::shared_ptr<Pending>& p, size_t turn_index,
                                   std::string* why) {
    set_turn_status(turn_index, "waiting_tool");
    auto deadline = std::chrono::steady_clock::now() + opts.tool_wait;
    std::unique_lock<std::mutex> lock(mu);
    while (!p->payload) {
      if (stopping) {
        *why = "stopped";
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        *why = "timeout";
        break;
      }
      lock.unlock();
      bool closed = peer_closed(sock.native_handle());
      lock.lock();
      if (closed) {
        *why = "client_closed";
        break;
      }
      cv.wait_for(lock, 50ms, [&] { return p->payload.has_value() || stopping.load(); });
    }
    pending.erase(call_id);
    return p->payload;
  }

  bool tool_result(tcp::socket& sock, const Req& req, const TokenInfo& who, const Json& body) {
    store.add_post("tool_result", who.user.id, body);
    std::string id = body.is_object() && body["tool_call_id"].is_string()
                         ? body["tool_call_id"].get<std::string>()
                         : "";
    if (id.empty()) return detail(sock, req, 422, "tool_call_id required");
    bool waiting = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = pending.find(id);
      if (it != pending.end()) {
        it->second->payload = body;
        waiting = true;
      }
    }
    cv.notify_all();
    store.finish_action(id, body.value("success", false) ? "done" : "failed", body);
    return send_json(sock, req, 200, {{"ok", true}, {"pending", waiting}});
  }

  bool turn(tcp::socket& sock, const Req& req, const TokenInfo& who, int64_t conversation_id,
            const Json& body) {
    if (!body.is_object() || !body["content"].is_string())
      return detail(sock, req, 422, "content required");
    std::string content = body["content"].get<std::string>();
    std::string mode = body.value("agent_mode", "support");
    Json attachments = body.contains("attachments") ? body["attachments"] : Json::array();

    std::optional<Json> script;
    size_t index;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!scripts.empty()) {
        script = std::move(scripts.front());
        scripts.pop_front();
      }
      Json rec = Json::object();
      rec["conversation_id"] = conversation_id;
      rec["content"] = content;
      rec["agent_mode"] = mode;
      rec["attachments"] = attachments;
      rec["status"] = "streaming";
      turn_log.push_back(rec);
      index = turn_log.size() - 1;
    }
    store.add_message(conversation_id, "user", content);
    store.set_title_if_empty(conversation_id, content.substr(0, 60));

    if (script && script->contains("response")) {
      const Json& r = (*script)["response"];
      set_turn_status(index, "done");
      std::string rbody = r.contains("body") ? (r["body"].is_string() ? r["body"].get<std::string>()
                                                                      : r["body"].dump())
                                             : "";
      send(sock, req, static_cast<http::status>(r.value("status", 200)), rbody,
           r.value("content_type", "application/json"));
      return false;
    }
    if (!start_stream(sock)) {
      set_turn_status(index, "client_closed");
      return false;
    }
    std::string status = script ? scripted_turn(sock, who, conversation_id, *script, index)
                                : assistant_turn(sock, who, conversation_id, content, mode, index);
    set_turn_status(index, status);
    return false;
  }

  // Emits a tool call and waits for its result; nullopt ends the turn (`status` says why).
  std::optional<Json> call_tool(tcp::socket& sock, const TokenInfo& who, int64_t conversation_id,
                                Json event, size_t index, std::string* status) {
    if (!event.contains("tool_call_id") || !event["tool_call_id"].is_string())
      event["tool_call_id"] = new_id("call_");
    std::string id = event["tool_call_id"].get<std::string>();
    store.add_action(who.user.id, who.machine_id, conversation_id, id, event.value("tool_name", ""),
                     event.contains("args") ? event["args"] : Json(),
                     event.value("requires_confirm", false));
    auto waiter = expect_result(id);
    if (!send_event(sock, event)) {
      std::lock_guard<std::mutex> lock(mu);
      pending.erase(id);
      *status = "client_closed";
      return std::nullopt;
    }
    auto payload = await_result(sock, id, waiter, index, status);
    if (payload) set_turn_status(index, "streaming");
    return payload;
  }

  std::string scripted_turn(tcp::socket& sock, const TokenInfo& who, int64_t conversation_id,
                            const Json& script, size_t index) {
    const Json events = script.contains("events") ? script["events"] : Json::array();
    for (const auto& ev : events) {
      if (ev.is_string()) {
        if (!write_raw(sock, ev.get<std::string>())) return "client_closed";
        continue;
      }
      if (ev.is_object() && ev.value("type", "") == "tool_call") {
        std::string why;
        if (!call_tool(sock, who, conversation_id, ev, index, &why)) return why;
        continue;
      }
      if (ev.is_object() && ev.value("type", "") == "message" && ev["content"].is_string())
        store.add_message(conversation_id, "assistant", ev["content"].get<std::string>());
      if (!send_event(sock, ev)) return "client_closed";
    }
    return "done";
  }

  std::string assistant_turn(tcp::socket& sock, const TokenInfo& who, int64_t conversation_id,
                             const std::string& content, const std::string& mode, size_t index) {
    auto calls = plan_calls(content);
    Json tasks = Json::array();
    for (const auto& c : calls) tasks.push_back({{"title", c.title}, {"status", "pending"}});
    auto plan = [&] { return Json{{"type", "plan"}, {"tasks", tasks}}; };

    if (!calls.empty() && !send_event(sock, plan())) return "client_closed";
    if (!send_event(sock,
                    {{"type", "trace"}, {"summary", "Analizando la peticion"}, {"scope", mode}}))
      return "client_closed";

    std::vector<std::string> sentences;
    for (size_t i = 0; i < calls.size(); ++i) {
      tasks[i]["status"] = "in_progress";
      if (!send_event(sock, plan())) return "client_closed";
      Json ev = Json::object();
      ev["type"] = "tool_call";
      ev["tool_call_id"] = new_id("call_");
      ev["tool_name"] = calls[i].tool_name;
      ev["args"] = calls[i].args;
      ev["requires_confirm"] = calls[i].requires_confirm;
      std::string why;
      auto payload = call_tool(sock, who, conversation_id, ev, index, &why);
      if (!payload) return why;
      bool ok = payload->is_object() && payload->value("success", false);
      tasks[i]["status"] = ok ? "done" : "failed";
      if (!send_event(sock, {{"type", "trace"},
                             {"summary", "Resultado de " + calls[i].tool_name +
                                             (ok ? " recibido" : ": fallo")},
                             {"scope", "tool"}}))
        return "client_closed";
      sentences.push_back(summarise(calls[i], *payload));
    }
    if (!calls.empty() && !send_event(sock, plan())) return "client_closed";

    std::string reply;
    for (const auto& s : sentences) reply += (reply.empty() ? "" : " ") + s;
    if (reply.empty()) reply = small_talk(content);
    store.add_message(conversation_id, "assistant", reply);
    if (!send_event(sock, {{"type", "message"}, {"content", reply}})) return "client_closed";

    store.add_usage(who.user.id, static_cast<int64_t>((content.size() + reply.size()) / 4 + 1));
    auto user = store.user_by_id(who.user.id);
    if (user &&
        !send_event(sock,
                    {{"type", "usage"}, {"used", user->tokens_used}, {"limit", user->token_limit}}))
      return "client_closed";
    if (!send_event(sock, {{"type", "done"}})) return "client_closed";
    return "done";
  }

  // ---- presence -------------------------------------------------------------------------

  bool listen(tcp::socket& sock, const Req& req, const TokenInfo& who, const Query& q) {
    std::string machine = q.get("machine_id");
    if (machine.empty()) machine = who.machine_id;
    if (machine.empty()) return detail(sock, req, 422, "machine_id required");
    uint64_t gen;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto& ch = presence[machine];
      gen = ++ch.generation;  // a newer listener replaces an older one
      ch.listeners++;
    }
    cv.notify_all();
    auto leave = [&] {
      std::lock_guard<std::mutex> lock(mu);
      presence[machine].listeners--;
    };
    if (!start_stream(sock) || !send_event(sock, {{"type", "hello"}, {"machine_id", machine}})) {
      leave();
      return false;
    }
    auto last_ping = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
      auto& ch = presence[machine];
      if (ch.generation != gen) break;
      if (!ch.queue.empty()) {
        Json ev = std::move(ch.queue.front());
        ch.queue.pop_front();
        lock.unlock();
        bool ok = send_event(sock, ev);
        lock.lock();
        if (!ok) break;
        continue;
      }
      if (std::chrono::steady_clock::now() - last_ping >= opts.ping_interval) {
        lock.unlock();
        bool ok = send_event(sock, {{"type", "ping"}});
        lock.lock();
        if (!ok) break;
        last_ping = std::chrono::steady_clock::now();
      }
      lock.unlock();
      bool closed = peer_closed(sock.native_handle());
      lock.lock();
      if (closed) break;
      cv.wait_for(lock, 100ms);
    }
    presence[machine].listeners--;
    return false;
  }

  // ---- control --------------------------------------------------------------------------

  bool control(tcp::socket& sock, const Req& req, const std::string& method,
               const std::vector<std::string>& seg) {
    std::string what = seg.size() > 1 ? seg[1] : "";
    auto body = body_json(req);
    if (!body) return detail(sock, req, 422, "invalid JSON body");
    if (method == "POST" && what == "script") {
      push_script(*body);
      return send_json(sock, req, 200, {{"ok", true}});
    }
    if (method == "GET" && what == "posted") return send_json(sock, req, 200, posted());
    if (method == "GET" && what == "turns") return send_json(sock, req, 200, turns());
    if (method == "GET" && what == "listeners") return send_json(sock, req, 200, listeners_json());
    if (method == "POST" && what == "presence") {
      std::string machine = body->value("machine_id", "");
      Json ev = body->contains("event") ? (*body)["event"] : Json::object();
      bool delivered = push(machine, ev);
      return send_json(sock, req, 200, {{"delivered", delivered}});
    }
    if (method == "POST" && what == "manifest") {
      std::lock_guard<std::mutex> lock(mu);
      manifest = *body;
      return send_json(sock, req, 200, {{"ok", true}});
    }
    if (method == "POST" && what == "fail") {
      add_fault(body->value("method", ""), body->value("path", ""), body->value("status", 500),
                body->contains("body") ? (*body)["body"] : Json{{"detail", "injected"}},
                body->value("count", 1));
      return send_json(sock, req, 200, {{"ok", true}});
    }
    if (method == "POST" && what == "users") {
      if (!(*body)["email"].is_string() || !(*body)["password"].is_string())
        return detail(sock, req, 422, "email and password required");
      store.upsert_user((*body)["email"].get<std::string>(),
                        (*body)["password"].get<std::string>());
      return send_json(sock, req, 200, {{"ok", true}});
    }
    return detail(sock, req, 404, "Not Found");
  }

  void push_script(Json s) {
    {
      std::lock_guard<std::mutex> lock(mu);
      scripts.push_back(std::move(s));
    }
  }

  void add_fault(const std::string& method, const std::string& path, int status, Json body,
                 int count) {
    std::lock_guard<std::mutex> lock(mu);
    faults.push_back(Fault{method, path, status, std::move(body), std::max(1, count)});
  }

  bool push(const std::string& machine, Json ev) {
    bool connected;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ev.is_object() && ev.value("type", "") == "tool_call" && !ev.contains("command_id"))
        ev["command_id"] = "cmd_" + std::to_string(next_id++);
      auto& ch = presence[machine];
      ch.queue.push_back(std::move(ev));
      connected = ch.listeners > 0;
    }
    cv.notify_all();
    return connected;
  }

  Json posted() {
    Json out = Json::object();
    for (auto [key, kind] : {std::pair{"tool_results", "tool_result"},
                             {"metrics", "metrics"},
                             {"registrations", "register"},
                             {"handshakes", "handshake"},
                             {"agent_results", "agent_result"},
                             {"approvals", "approval"},
                             {"uploads", "upload"}}) {
      Json arr = Json::array();
      for (auto& b : store.posts(kind)) arr.push_back(std::move(b));
      out[key] = std::move(arr);
    }
    return out;
  }

  Json turns() {
    std::lock_guard<std::mutex> lock(mu);
    return Json(turn_log);
  }

  Json listeners_json() {
    std::lock_guard<std::mutex> lock(mu);
    Json out = Json::object();
    for (const auto& [m, ch] : presence) out[m] = ch.listeners;
    return out;
  }
};

DevServer::DevServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  for (const auto& [email, password] : impl_->opts.users) impl_->store.upsert_user(email, password);
}

DevServer::~DevServer() { stop(); }

void DevServer::start() {
  Impl& im = *impl_;
  tcp::endpoint ep(asio::ip::make_address(im.opts.host), im.opts.port);
  im.acceptor.emplace(im.io);
  im.acceptor->open(ep.protocol());
  im.acceptor->set_option(asio::socket_base::reuse_address(true));
  im.acceptor->bind(ep);
  im.acceptor->listen(asio::socket_base::max_listen_connections);
  im.bound_port = im.acceptor->local_endpoint().port();
  im.accept_next();
  im.accept_thread = std::thread([&im] { im.io.run(); });
}

void DevServer::stop() {
  Impl& im = *impl_;
  if (!im.accept_thread.joinable()) return;
  im.stopping = true;
  asio::post(im.io, [&im] {
    beast::error_code ec;
    im.acceptor->close(ec);
  });
  im.io.stop();
  im.accept_thread.join();
  im.cv.notify_all();
  std::list<std::unique_ptr<Impl::Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(im.conns_mu);
    conns.swap(im.conns);
  }
  // Blocked reads wake up when their socket is shut down.
  for (auto& c : conns)
    if (!c->done) ::shutdown(c->sock.native_handle(), SHUT_RDWR);
  for (auto& c : conns) c->thread.join();
}

uint16_t DevServer::port() const { return impl_->bound_port; }
std::string DevServer::url() const {
  return "http://" + impl_->opts.host + ":" + std::to_string(impl_->bound_port);
}
void DevServer::script_next_turn(Json script) { impl_->push_script(std::move(script)); }
Json DevServer::posted() const { return impl_->posted(); }
Json DevServer::turns() const { return impl_->turns(); }
bool DevServer::push_presence(const std::string& machine_id, Json event) {
  return impl_->push(machine_id, std::move(event));
}
Json DevServer::listeners() const { return impl_->listeners_json(); }
void DevServer::set_manifest(Json manifest) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->manifest = std::move(manifest);
}
void DevServer::put_transfer(const std::string& token, std::string bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->transfers[token] = std::move(bytes);
}
std::optional<std::string> DevServer::uploaded(const std::string& token) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->uploads.find(token);
  if (it == impl_->uploads.end()) return std::nullopt;
  return it->second;
}
void DevServer::fail_next(const std::string& method, const std::string& path, int status, Json body,
                          int count) {
  impl_->add_fault(method, path, status, std::move(body), count);
}

}  // namespace radaduv::devserver
