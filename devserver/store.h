#pragma once
// SQLite persistence of the reference backend: accounts, tokens, machines, conversations,
// messages, actions and everything the agent posts. Every statement is prepared with bound
// parameters. Passwords are kept as salted PBKDF2 digests and tokens as SHA-256 digests, so
// the file never holds either in the clear.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace radaduv::devserver {

using Json = nlohmann::ordered_json;

struct User {
  int64_t id = 0;
  std::string email;
  int64_t tokens_used = 0;
  int64_t token_limit = 0;
};

struct TokenInfo {
  User user;
  std::string kind;        // "access", "device", "dashboard"
  std::string machine_id;  // device tokens only
};

class Store {
 public:
  /// `path` is a file or ":memory:".
  explicit Store(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// Creates the account, or resets its password when it exists.
  void upsert_user(const std::string& email, const std::string& password);
  std::optional<User> check_password(const std::string& email, const std::string& password);
  std::optional<User> user_by_id(int64_t id);
  void add_usage(int64_t user_id, int64_t tokens);

  /// A fresh random token of `kind`; only its digest is stored.
  std::string issue_token(int64_t user_id, const std::string& kind,
                          const std::string& machine_id = {});
  std::optional<TokenInfo> lookup_token(const std::string& token);
  /// Deletes the device tokens issued for `machine_id`; answers how many there were.
  int64_t revoke_device_tokens(const std::string& machine_id);

  void register_machine(int64_t user_id, const std::string& machine_id, const Json& inventory);
  /// The account a machine is registered to.
  std::optional<int64_t> machine_owner(const std::string& machine_id);
  /// Registered machines, of one account or (without `user_id`) of all: machine_id, owner
  /// (e-mail), hostname and os from the inventory, oldest first.
  Json list_machines(std::optional<int64_t> user_id);

  /// The latest metrics record of a machine and when it came (seconds since the epoch).
  void set_last_metrics(const std::string& machine_id, const Json& record);
  std::optional<std::pair<Json, double>> last_metrics(const std::string& machine_id);

  int64_t create_conversation(int64_t user_id, const std::string& machine_id);
  bool conversation_owned(int64_t conversation_id, int64_t user_id);
  /// The machine a conversation was opened for; none for an unknown one.
  std::optional<std::string> conversation_machine(int64_t conversation_id);
  /// Newest first; with `machine_id`, only that machine's.
  Json list_conversations(int64_t user_id, int64_t limit, const std::string& machine_id = {});
  void add_message(int64_t conversation_id, const std::string& role, const std::string& content);
  Json messages(int64_t conversation_id);
  void set_title_if_empty(int64_t conversation_id, const std::string& title);

  void add_action(int64_t user_id, const std::string& machine_id, int64_t conversation_id,
                  const std::string& tool_call_id, const std::string& tool_name, const Json& args,
                  bool requires_confirm);
  void finish_action(const std::string& tool_call_id, const std::string& status,
                     const Json& result);
  /// Newest first; with `machine_id`, only that machine's.
  Json list_actions(int64_t user_id, int64_t limit, const std::string& machine_id = {});
  /// The account and machine of the action of a tool call; none for an unknown call.
  std::optional<std::pair<int64_t, std::string>> action_owner(const std::string& tool_call_id);
  /// The result payloads of one conversation's calls of `tool_name` that the agent answered
  /// as run, newest first, at most `limit`.
  std::vector<Json> action_results(int64_t conversation_id, const std::string& tool_name,
                                   int64_t limit);

  /// Keeps a body the agent posted under `kind` ("tool_result", "metrics", "register", ...).
  void add_post(const std::string& kind, int64_t user_id, const Json& body);
  /// Bodies of one kind, oldest first.
  std::vector<Json> posts(const std::string& kind);
  int64_t post_count(const std::string& kind);

 private:
  void exec(const char* sql);
  sqlite3* db_ = nullptr;
  std::recursive_mutex mu_;
};

/// Hex of SHA-256.
std::string sha256_hex(const std::string& data);
/// Hex of `bytes` random bytes from the system's generator.
std::string random_hex(size_t bytes);

}  // namespace radaduv::devserver
