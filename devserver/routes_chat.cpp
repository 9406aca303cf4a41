// Chat: conversations, messages, the turn stream (scripted or the assistant's) and tool results.
#include "assistant.h"
#include "impl.h"

namespace radaduv::devserver {

using namespace std::chrono_literals;

// Claims three shapes: /v1/chat/conversations (POST creates, GET lists),
// /v1/chat/conversations/{id}/messages (GET reads, POST runs a turn) and POST
// /v1/chat/tool_result. Another method on the first two returns nullopt after refuse passed, so
// later areas or the final 404 answer it.
std::optional<bool> DevServer::Impl::route_chat(Call& c) {
  auto& sock = c.sock;
  auto& req = c.req;
  const auto& seg = c.seg;
  // This matches any method; the method is checked below.
  bool list = c.q.path == "/v1/chat/conversations";
  // seg[3] is the conversation id, and it is parsed and checked further down.
  bool messages = seg.size() == 5 && seg[0] == "v1" && seg[1] == "chat" &&
                  seg[2] == "conversations" && seg[4] == "messages";
  bool result = c.method == "POST" && c.q.path == "/v1/chat/tool_result";
  if (!list && !messages && !result) return std::nullopt;
  if (auto refused = refuse(c)) return refused;
  const TokenInfo& who = *c.who;
  if (list) {
    if (c.method == "POST") {
      // The machine comes from the query, not from the body.
      std::string machine = c.q.get("machine_id");
      if (machine.empty()) return detail(sock, req, 422, "machine_id required");
      if (elsewhere(who, machine)) return refuse_elsewhere(c);
      int64_t id = store.create_conversation(who.user.id, machine);
      return send_json(sock, req, 200, {{"conversation_id", id}});
    }
    if (c.method == "GET") {
      int64_t limit = to_int(c.q.get("limit", "30")).value_or(30);
      return send_json(sock, req, 200,
                       store.list_conversations(who.user.id, limit, who.machine_id));
    }
    return std::nullopt;
  }
  if (messages) {
    auto id = to_int(seg[3]);
    // An unknown conversation and someone else's conversation get the same 404.
    if (!id || !store.conversation_owned(*id, who.user.id))
      return detail(sock, req, 404, "Conversation not found");
    // A conversation with no machine passes "" to elsewhere.
    if (elsewhere(who, store.conversation_machine(*id).value_or(""))) return refuse_elsewhere(c);
    if (c.method == "GET") return send_json(sock, req, 200, store.messages(*id));
    // turn streams the answer and returns false, so the connection closes after it.
    if (c.method == "POST") return turn(sock, req, who, *id, *c.body);
    return std::nullopt;
  }
  // Only POST /v1/chat/tool_result is left at this point.
  return tool_result(sock, req, who, *c.body);
}

// index is the position turn got when it appended the record.
void DevServer::Impl::set_turn_status(size_t index, const std::string& status) {
  std::lock_guard<std::mutex> lock(mu);
  turn_log[index]["status"] = status;
}

// The slot is registered before the tool_call event is sent, so a result that comes back at once
// still finds it. The shared_ptr keeps the slot alive for the waiter after the map drops it.
std::shared_ptr<Pending> DevServer::Impl::expect_result(const std::string& call_id) {
  auto p = std::make_shared<Pending>();
  std::lock_guard<std::mutex> lock(mu);
  pending[call_id] = p;
  return p;
}

// Waits until tool_result fills the payload, or until stopping, the tool_wait deadline or the peer
// closing sets why. It checks at least every 50 ms and always removes the pending entry before
// returning.
std::optional<Json> DevServer::Impl::await_result(tcp::socket& sock, const std::string& call_id,
                                                  const std::shared_ptr<Pending>& p,
                                                  size_t turn_index, std::string* why) {
  set_turn_status(turn_index, "waiting_tool");
  auto deadline = std::chrono::steady_clock::now() + opts.tool_wait;
  std::unique_lock<std::mutex> lock(mu);
  // The payload is checked first, so a result already delivered wins over a timeout that passes at
  // the same moment.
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
    // A notify wakes it early. The 50 ms bound keeps the deadline and close checks running.
    cv.wait_for(lock, 50ms, [&] { return p->payload.has_value() || stopping.load(); });
  }
  // After this, a late tool_result finds no entry and answers with pending false.
  pending.erase(call_id);
  return p->payload;
}

// Logs the post first. It checks ownership when the store knows the action, hands the body to a
// waiting turn if there is one, and marks the action finished either way.
bool DevServer::Impl::tool_result(tcp::socket& sock, const Req& req, const TokenInfo& who,
                                  const Json& body) {
  store.add_post("tool_result", who.user.id, body);
  // `contains` first: reading a missing member of a const object is undefined.
  std::string id =
      body.is_object() && body.contains("tool_call_id") && body["tool_call_id"].is_string()
          ? body["tool_call_id"].get<std::string>()
          : "";
  if (id.empty()) return detail(sock, req, 422, "tool_call_id required");
  // Only the account whose turn made the call answers it (and a device token only for its
  // machine): another's answer would be taken as the tool's result.
  if (auto owner = store.action_owner(id)) {
    if (owner->first != who.user.id)
      return detail(sock, req, 403, "La llamada no es de esta cuenta");
    if (elsewhere(who, owner->second))
      return detail(sock, req, 403, "El token de este equipo no sirve para otro equipo");
  }
  bool waiting = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = pending.find(id);
    if (it != pending.end()) {
      // The payload is written under mu, and await_result reads it under mu.
      it->second->payload = body;
      waiting = true;
    }
  }
  cv.notify_all();
  // body is an object here, since the id was found in it, so value() reads success with false as
  // the default.
  store.finish_action(id, body.value("success", false) ? "done" : "failed", body);
  return send_json(sock, req, 200, {{"ok", true}, {"pending", waiting}});
}

// Checks the content, takes the next script if there is one, and appends a turn record. It then
// stores the user message and either sends a scripted plain response or streams a scripted or
// assistant turn. The result is always false, so the connection closes.
bool DevServer::Impl::turn(tcp::socket& sock, const Req& req, const TokenInfo& who,
                           int64_t conversation_id, const Json& body) {
  if (!body.is_object() || !body.contains("content") || !body["content"].is_string())
    return detail(sock, req, 422, "content required");
  std::string content = body["content"].get<std::string>();
  std::string mode = body.value("agent_mode", "support");
  Json attachments = body.contains("attachments") ? body["attachments"] : Json::array();

  std::optional<Json> script;
  size_t index;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Scripts are used one per turn, in queue order, whatever the conversation.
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
  // The first 60 bytes of the message become the title, only when the conversation has none.
  store.set_title_if_empty(conversation_id, content.substr(0, 60));

  // A script with "response" answers with an ordinary HTTP response instead of a stream. The
  // status becomes "done" before the write.
  if (script && script->contains("response")) {
    const Json& r = (*script)["response"];
    set_turn_status(index, "done");
    // A string body is sent as it is, other JSON is dumped, and a missing body is empty.
    std::string rbody = r.contains("body") ? (r["body"].is_string() ? r["body"].get<std::string>()
                                                                    : r["body"].dump())
                                           : "";
    send(sock, req, static_cast<http::status>(r.value("status", 200)), rbody,
         r.value("content_type", "application/json"));
    return false;
  }
  // If the stream head cannot be written, the turn is recorded as client_closed.
  if (!start_stream(sock)) {
    set_turn_status(index, "client_closed");
    return false;
  }
  std::string status = script ? scripted_turn(sock, who, conversation_id, *script, index)
                              : assistant_turn(sock, who, conversation_id, content, mode, index);
  set_turn_status(index, status);
  return false;
}

// Gives the event a tool_call_id if it lacks one and records the action in the store. It registers
// the waiter before sending the event, then waits. After a result the turn status goes back to
// "streaming".
std::optional<Json> DevServer::Impl::call_tool(tcp::socket& sock, const TokenInfo& who,
                                               int64_t conversation_id, Json event, size_t index,
                                               std::string* status) {
  if (!event.contains("tool_call_id") || !event["tool_call_id"].is_string())
    event["tool_call_id"] = new_id("call_");
  std::string id = event["tool_call_id"].get<std::string>();
  store.add_action(who.user.id, store.conversation_machine(conversation_id).value_or(""),
                   conversation_id, id, event.value("tool_name", ""),
                   event.contains("args") ? event["args"] : Json(),
                   event.value("requires_confirm", false));
  auto waiter = expect_result(id);
  if (!send_event(sock, event)) {
    // The event never left, so the waiter is withdrawn.
    std::lock_guard<std::mutex> lock(mu);
    pending.erase(id);
    *status = "client_closed";
    return std::nullopt;
  }
  auto payload = await_result(sock, id, waiter, index, status);
  if (payload) set_turn_status(index, "streaming");
  return payload;
}

// Plays the script's events in order. Strings are written raw, tool_call objects wait for their
// result, and message objects are also stored before being sent. Each other event is sent as it
// is. The result is the turn status.
std::string DevServer::Impl::scripted_turn(tcp::socket& sock, const TokenInfo& who,
                                           int64_t conversation_id, const Json& script,
                                           size_t index) {
  // A script without events has nothing to play and ends as "done" at once.
  const Json events = script.contains("events") ? script["events"] : Json::array();
  for (const auto& ev : events) {
    if (ev.is_string()) {
      if (!write_raw(sock, ev.get<std::string>())) return "client_closed";
      continue;
    }
    // The tool result is not sent on as an event; it only lets the script go on.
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

// Sends a plan when plan_calls found steps, then a trace. It runs each step in order under the
// skip rules, builds the reply from the sentences or from small_talk, stores it, records usage,
// and ends with usage and done events.
std::string DevServer::Impl::assistant_turn(tcp::socket& sock, const TokenInfo& who,
                                            int64_t conversation_id, const std::string& content,
                                            const std::string& mode, size_t index) {
  auto calls = plan_calls(content);
  Json tasks = Json::array();
  for (const auto& c : calls) tasks.push_back({{"title", c.title}, {"status", "pending"}});
  // The lambda reads tasks each time, so every plan sent shows the current statuses.
  auto plan = [&] { return Json{{"type", "plan"}, {"tasks", tasks}}; };

  if (!calls.empty() && !send_event(sock, plan())) return "client_closed";
  if (!send_event(sock,
                  {{"type", "trace"}, {"summary", "Analizando la peticion"}, {"scope", mode}}))
    return "client_closed";

  std::vector<std::string> sentences;
  // A step that failed, or whose arguments could not be derived, skips the steps after it
  // except those that close what the first step opened.
  bool broken = false;
  bool first_ran = false;
  Json previous;
  for (size_t i = 0; i < calls.size(); ++i) {
    // Take steps [open, act with needs_previous, close with finally]. If open succeeds and act
    // fails, close still runs. If open fails, act and close are both skipped.
    bool skip = calls[i].finally ? !first_ran : (broken && calls[i].needs_previous);
    if (skip) {
      tasks[i]["status"] = "skipped";
      continue;
    }
    std::string not_derived;
    // previous holds the result of the last step that ran.
    Json marked = previous;
    if (!calls[i].elements_from.empty()) {
      // The newest marking that worked: a failed one gave no table to read.
      marked = Json();
      for (auto& r : store.action_results(conversation_id, calls[i].elements_from, 20))
        if (succeeded(r)) {
          marked = std::move(r);
          break;
        }
    }
    // A finally step uses its fixed args; the others derive theirs.
    auto args = calls[i].finally ? std::optional<Json>(calls[i].args)
                                 : derive_args(calls[i], marked, &not_derived);
    // The reason joins the reply, and broken makes the later dependent steps skip.
    if (!args) {
      tasks[i]["status"] = "skipped";
      sentences.push_back(not_derived);
      broken = true;
      continue;
    }
    // The plan is sent again with this step shown in progress.
    tasks[i]["status"] = "in_progress";
    if (!send_event(sock, plan())) return "client_closed";
    Json ev = Json::object();
    ev["type"] = "tool_call";
    ev["tool_call_id"] = new_id("call_");
    ev["tool_name"] = calls[i].tool_name;
    ev["args"] = *args;
    ev["requires_confirm"] = calls[i].requires_confirm;
    std::string why;
    auto payload = call_tool(sock, who, conversation_id, ev, index, &why);
    if (!payload) return why;
    // ok only sets the task's status and the trace wording.
    bool ok = payload->is_object() && payload->value("success", false);
    // Only the first step decides whether finally steps run.
    if (i == 0) first_ran = succeeded(*payload);
    if (!succeeded(*payload)) broken = true;
    previous = *payload;
    tasks[i]["status"] = ok ? "done" : "failed";
    if (!send_event(sock, {{"type", "trace"},
                           {"summary",
                            "Resultado de " + calls[i].tool_name + (ok ? " recibido" : ": fallo")},
                           {"scope", "tool"}}))
      return "client_closed";
    sentences.push_back(summarise(calls[i], *payload));
  }
  // The last plan shows the final status of every step.
  if (!calls.empty() && !send_event(sock, plan())) return "client_closed";

  std::string reply;
  // Sentences are joined with single spaces.
  for (const auto& s : sentences) reply += (reply.empty() ? "" : " ") + s;
  if (reply.empty()) reply = small_talk(content);
  store.add_message(conversation_id, "assistant", reply);
  if (!send_event(sock, {{"type", "message"}, {"content", reply}})) return "client_closed";

  // Usage is estimated from byte counts: a 10-byte message and a 30-byte reply give 40 / 4 + 1 =
  // 11.
  store.add_usage(who.user.id, static_cast<int64_t>((content.size() + reply.size()) / 4 + 1));
  // The user is read back so the usage event shows the total after this turn.
  auto user = store.user_by_id(who.user.id);
  if (user &&
      !send_event(sock,
                  {{"type", "usage"}, {"used", user->tokens_used}, {"limit", user->token_limit}}))
    return "client_closed";
  // done is the last event of a successful turn.
  if (!send_event(sock, {{"type", "done"}})) return "client_closed";
  return "done";
}

}  // namespace radaduv::devserver
