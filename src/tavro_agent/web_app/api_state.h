#pragma once
// The controller's state, shared by its units (api.cpp, api_turn.cpp, api_remote.cpp).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tavro_agent/api_client.h"
#include "tavro_agent/base/cancellation.h"
#include "tavro_agent/base/json.h"
#include "tavro_agent/tools/registry.h"
#include "tavro_agent/web_app/api.h"
#include "tavro_agent/web_app/attachments.h"
#include "tavro_agent/web_app/task_loop.h"
#include "tavro_agent/web_app/unattended.h"

namespace tavro_agent::web_app {

/// A running chat turn: what `stop` cancels.
struct Turn {
  base::CancellationToken cancel;
  /// Stopped because the user left its conversation: it ends without the stop notice, which
  /// would land in the conversation the user went to.
  std::atomic<bool> left{false};
};

/// Thrown inside the controller when a wait was given up (turn stopped, controller dropped).
struct Abandoned {};

using Credentials = std::pair<std::string, std::string>;

struct Api::State : std::enable_shared_from_this<Api::State> {
  Api* owner = nullptr;
  ApiDeps deps;
  tools::Registry* registry = nullptr;
  base::WorkerPool* pool = nullptr;

  std::atomic<Window*> window{nullptr};

  mutable std::mutex mu;  // the fields below up to `tray`
  Identity identity;
  std::shared_ptr<BackendClient> client;
  std::optional<long long> conversation_id;
  std::string agent_mode = "support";
  std::shared_ptr<base::OneShot<Credentials>> login_wait;
  std::shared_ptr<Turn> current_turn;
  std::vector<std::shared_ptr<Turn>> running_turns;
  std::shared_ptr<TrayControl> tray;

  std::mutex confirm_mu;
  std::map<std::string, std::shared_ptr<base::OneShot<bool>>> confirmations;
  std::mutex approval_mu;
  std::map<std::string, std::shared_ptr<base::OneShot<bool>>> approvals;
  std::atomic<long long> remote_counter{0};
  base::Clock* clock = nullptr;

  std::mutex visibility_mu;  // an operator's screen session and the remote cards it must not hide
  bool remote_session = false;
  std::set<std::string> remote_cards;

  AttachmentStore attachments;

  /// Fires when the controller is dropped; every wait observes it.
  base::CancellationToken lifetime;
  std::atomic<bool> loop_started{false};
  /// The start-up ended without a conversation; there is no retry.
  std::atomic<bool> start_failed{false};
  std::unique_ptr<TaskLoop> loop;
  ThreadSet threads;
  std::unique_ptr<UnattendedToggle> unattended;

  /// Sign-in, auto mode and the unattended switch each save the whole record: one at a time,
  /// each with the record as it is when its turn comes, so the file ends with the latest.
  std::mutex save_mu;
  /// Saves the identity as it is now; throws what the writer throws.
  void save_identity();

  void push(const Json& event);
  void push_error(const std::string& message);
  void push_busy(const std::string& label);
  void push_bubble(const std::string& role, const Json& text);

  /// The client, when the loop runs and the start-up has created it.
  std::shared_ptr<BackendClient> ready_client() const;
  std::string machine_id() const;

  void bootstrap();
  bool ensure_token(BackendClient& client);
  void start_remote();
  std::shared_ptr<base::OneShot<bool>> remote_confirm(const std::string& tool_name,
                                                      const std::string& description,
                                                      const Json& args);
  bool approval_request(const std::string& operator_name, const std::string& session_id);
  void on_remote_session(bool active);
  /// A remote card was pushed or went away: while a screen session hides the window, an open
  /// card shows it until the last one is answered.
  void remote_card_opened(const std::string& cid);
  void remote_card_closed(const std::string& cid);
  /// Gives up every pending confirmation and approval (the controller goes away).
  void abandon_cards();
  void run_turn(const std::shared_ptr<Turn>& turn, const std::string& text);
  /// Stops every running turn as `stop` does: the page has left their conversation.
  void leave_conversation();
  void handle_tool_call(const Turn& turn, BackendClient& client, const Json& event);
};

/// A member's value, or `fallback` when it is missing (a present null stays null).
Json member_or(const Json& object, const char* key, Json fallback);
/// A member's value, or `fallback` when it is missing or null.
Json member_or_null(const Json& object, const char* key, Json fallback);

}  // namespace tavro_agent::web_app
