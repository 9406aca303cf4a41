// Chat turns and the tool calls they bring.

#include "tavro_agent/auto_mode.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/base/worker_pool.h"
#include "tavro_agent/tools/dispatch.h"
#include "tavro_agent/tools/gui_session.h"
#include "tavro_agent/web_app/api_state.h"
#include "tavro_agent/web_app/gui_banner.h"
#include "tavro_agent/web_app/turn_events.h"

namespace tavro_agent::web_app {

namespace {

// Every log line from this file goes to the "web" logger.
auto log() { return base::logger("web"); }

// The common part of each tool result posted back to the backend: the call's id as received and
// whether the tool succeeded; failed_payload and ran_payload add the rest.
Json payload(const Json& tool_call_id, bool success) {
  Json p = Json::object();
  p["tool_call_id"] = tool_call_id;
  p["success"] = success;
  return p;
}

// approved_by_user is false when the tool never ran (unknown tool, user declined) and true when it
// ran but raised or its result could not be posted.
Json failed_payload(const Json& tool_call_id, const std::string& error, bool approved) {
  Json p = payload(tool_call_id, false);
  p["error"] = error;
  p["approved_by_user"] = approved;
  return p;
}

Json ran_payload(const Json& tool_call_id, const Json& result) {
  Json p = payload(tool_call_id, true);
  p["result"] = result;
  p["approved_by_user"] = true;
  return p;
}

// Writes booleans as "True"/"False" in the tool-call log line.
const char* py_bool(bool b) { return b ? "True" : "False"; }

}  // namespace

// Starts a chat turn on its own thread. It needs a ready client and a conversation id; a missing
// client counts as no conversation, and then only an error is pushed.
void Api::send(const std::string& text) {
  State* s = s_.get();
  auto client = s->ready_client();
  bool has_conversation = false;
  if (client) {
    std::lock_guard<std::mutex> lock(s->mu);
    has_conversation = s->conversation_id.has_value();
  }
  // start_failed picks the message: a failed start-up is never retried, so the user is told to
  // restart; otherwise start-up is still under way and a resend may work.
  if (!has_conversation) {
    // The page has already shown the text: say that it went nowhere.
    s->push_error(s->start_failed
                      ? "Mensaje no enviado: el agente no está conectado. Reinicia el programa "
                        "para volver a intentarlo."
                      : "Mensaje no enviado: el agente todavía está conectando. Vuelve a "
                        "enviarlo en un momento.");
    return;
  }
  auto turn = std::make_shared<Turn>();
  {
    // Recorded here rather than when the thread starts, so that a stop right after send
    // reaches this turn.
    std::lock_guard<std::mutex> lock(s->mu);
    s->current_turn = turn;
    s->running_turns.push_back(turn);
  }
  // The thread runs the whole turn; run_turn itself takes the turn out of current_turn and
  // running_turns when it ends.
  s->threads.spawn([s, turn, text] { s->run_turn(turn, text); });
}

void Api::stop() {
  // Before the loop has started no turn can be running, so there is nothing to cancel.
  if (!s_->loop_started) return;
  std::shared_ptr<Turn> turn;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    turn = s_->current_turn;
  }
  // Only the current turn is cancelled; the token reaches the stream in run_turn and every wait in
  // handle_tool_call.
  if (turn) turn->cancel.cancel();
}

void Api::State::leave_conversation() {
  std::lock_guard<std::mutex> lock(mu);
  for (const auto& turn : running_turns) {
    // left is set before the cancel, so the turn, waking on the cancel, already sees it and skips
    // the stop bubble.
    turn->left = true;
    turn->cancel.cancel();
  }
}

// Answers a card by id: remote approvals are searched first, then local confirmations. An unknown
// or already answered id does nothing. The shot is taken out of its map under that map's lock and
// set after the lock is released.
void Api::confirm(const std::string& cid, bool approved) {
  std::shared_ptr<base::OneShot<bool>> shot;
  {
    std::lock_guard<std::mutex> lock(s_->approval_mu);
    auto it = s_->approvals.find(cid);
    if (it != s_->approvals.end()) {
      shot = it->second;
      s_->approvals.erase(it);
    }
  }
  if (shot) {
    shot->set(approved);
    s_->remote_card_closed(cid);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(s_->confirm_mu);
    auto it = s_->confirmations.find(cid);
    if (it == s_->confirmations.end()) return;
    shot = it->second;
    s_->confirmations.erase(it);
  }
  shot->set(approved);  // ignored when the waiter gave up
  s_->remote_card_closed(cid);
}

void Api::State::run_turn(const std::shared_ptr<Turn>& turn, const std::string& text) {
  // If the controller is dropped mid-turn, this callback cancels the turn so its waits end; it is
  // removed again before the turn finishes.
  size_t on_drop = lifetime.on_cancel([turn] { turn->cancel.cancel(); });
  std::shared_ptr<BackendClient> c;
  long long cid = 0;
  std::string mode;
  {
    // Client, conversation and mode are copied once under mu, so the whole turn uses the values it
    // started with even if they change meanwhile.
    std::lock_guard<std::mutex> lock(mu);
    c = client;
    cid = conversation_id.value_or(0);
    mode = agent_mode;
  }
  try {
    try {
      // A failed reload of the custom tools is swallowed, so the turn goes on with the tools
      // already loaded.
      if (registry)
        registry->reload_custom_at_turn_start();
      else
        tools::reload_custom_at_turn_start();
    } catch (...) {
    }
    push_busy("Pensando");
    std::vector<ChatAttachment> atts;
    // take_all empties the store: the attachments go with this turn only, and are consumed even if
    // the turn is then found stopped.
    for (auto& a : attachments.take_all()) atts.push_back({a.name, a.mime, std::move(a.data)});
    if (turn->cancel.cancelled()) throw Abandoned{};
    TurnStream stream = c->stream_message(cid, text, mode, atts, turn->cancel);
    // Each event becomes a step. A tool call is handled in full, including any confirmation and
    // the tool's run, before the step's UI events are pushed and the next event is read.
    while (std::optional<Json> ev = stream.next()) {
      TurnStep step = turn_step(*ev);
      if (step.kind == TurnStep::Kind::Done) break;
      if (step.kind == TurnStep::Kind::ToolCall) handle_tool_call(*turn, *c, *ev);
      for (const Json& e : step.ui_events) push(e);
    }
    // A stream that ends because of the stop is treated as a stop, not as a finished turn.
    if (turn->cancel.cancelled()) throw Abandoned{};
  } catch (const Abandoned&) {
    // The stop bubble appears only for a user's stop in this conversation: not when the controller
    // is dropped, nor when the page has left the conversation.
    if (!lifetime.cancelled() && !turn->left) push_bubble("assistant", "⏹ Ejecución detenida.");
  } catch (const std::exception& e) {
    // An exception thrown after a cancel, such as an aborted request, is reported as a stop rather
    // than an error.
    if (turn->cancel.cancelled()) {
      if (!lifetime.cancelled() && !turn->left)
        push_bubble("assistant", "⏹ Ejecución detenida.");
    } else {
      push_error(e.what());
    }
  }
  lifetime.remove_callback(on_drop);
  {
    std::lock_guard<std::mutex> lock(mu);
    current_turn.reset();
    std::erase(running_turns, turn);
  }
  // An empty label clears the busy indicator.
  push_busy("");
}

namespace {

// Posts a result; a stopped turn abandons the post in flight and ends the call.
void post_result(BackendClient& c, const Json& payload, const base::CancellationToken& cancel) {
  // Any failure of a cancelled post becomes Abandoned; other failures propagate unchanged to the
  // caller.
  try {
    c.post_tool_result(payload, cancel);
  } catch (...) {
    if (cancel.cancelled()) throw Abandoned{};
    throw;
  }
  if (cancel.cancelled()) throw Abandoned{};
}

}  // namespace

// Handles one tool call: an unknown tool gets a failed result; otherwise a confirm card may be
// shown and waited on, a declined call gets a trace and a failed result, and an approved one runs
// on the worker pool and its result or error is posted. Each path posts one result, except when
// Abandoned is thrown because the turn was stopped.
void Api::State::handle_tool_call(const Turn& turn, BackendClient& c, const Json& event) {
  const ToolCallRequest call = read_tool_call(event);
  const std::string& tool_name = call.tool_name;
  const Json& tool_call_id = call.tool_call_id;
  const Json& args = call.args;
  const bool base_requires = call.requires_confirm;

  std::optional<tools::ToolEntry> entry = tools::find_tool(registry, tool_name);
  if (!entry) {
    post_result(c, failed_payload(tool_call_id, "Tool desconocida: " + tool_name, false), turn.cancel);
    return;
  }

  bool auto_mode;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto_mode = identity.auto_mode;
  }
  // Whether to ask depends on the saved auto mode and on the backend's own requires_confirm flag.
  const bool ask = requires_confirmation_in_mode(tool_name, auto_mode, base_requires);
  log()->info("tool={} auto_mode={} base_requires={} -> pide_confirmacion={}", tool_name,
              py_bool(auto_mode), py_bool(base_requires), py_bool(ask));

  bool approved = true;
  if (ask) {
    // The tool call id, as text, is the card id that confirm() looks up.
    const std::string cid = text_of(tool_call_id);
    auto shot = std::make_shared<base::OneShot<bool>>();
    {
      std::lock_guard<std::mutex> lock(confirm_mu);
      confirmations[cid] = shot;
    }
    Json card = Json::object();
    card["type"] = "confirm";
    card["id"] = cid;
    card["tool_name"] = tool_name;
    card["description"] = entry->description;
    card["args"] = args;
    push(card);
    // Returns no value when the turn is cancelled before the user answers.
    std::optional<bool> decision = shot->wait(&turn.cancel);
    // An answer that races a stop is not acted on: the stopped turn posts nothing.
    if (!decision || turn.cancel.cancelled()) {
      std::lock_guard<std::mutex> lock(confirm_mu);
      auto it = confirmations.find(cid);
      // The entry is erased only if it is still this shot; confirm() may already have taken it
      // out.
      if (it != confirmations.end() && it->second == shot) confirmations.erase(it);
      throw Abandoned{};
    }
    approved = *decision;
  }

  if (!approved) {
    Json t = Json::object();
    t["type"] = "trace";
    t["summary"] = "Accion cancelada por el usuario: " + tool_name;
    t["scope"] = "agent";
    push(t);
    post_result(c, failed_payload(tool_call_id, "user_declined", false), turn.cancel);
    return;
  }

  // A stopped turn leaves the runner running to its end and nobody reads what it returns.
  auto box = tools::start_runner(*pool, entry->runner, args);
  std::optional<tools::RunOutcome> outcome = box->wait(&turn.cancel);
  if (!outcome) {
    // A stopped desktop action must stop, not go on typing or clicking for nobody: the
    // session's stop flag ends it between characters and steps.
    if (is_gated_desktop_tool(tool_name)) tools::gui_session::request_stop();
    throw Abandoned{};
  }

  std::string error;
  // A tool that raised is reported as a failed but approved call with its error text.
  if (outcome->raised) {
    error = outcome->error;
  } else {
    try {
      post_result(c, ran_payload(tool_call_id, outcome->result), turn.cancel);
      return;
    } catch (const Abandoned&) {
      throw;
    } catch (const std::exception& e) {
      // Any other failure to post the result is posted in turn as a failed result with that error.
      error = e.what();
    }
  }
  post_result(c, failed_payload(tool_call_id, error, true), turn.cancel);
}

}  // namespace tavro_agent::web_app
