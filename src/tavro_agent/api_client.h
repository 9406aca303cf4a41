#pragma once
/// The agent's client for the backend's REST endpoints and the streamed chat turn. Every
/// operation blocks its calling thread, opens its own connection with its own time limit and
/// closes it when it ends; nothing is retried (callers decide).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavro_agent/base/cancellation.h"
#include "tavro_agent/base/json.h"
#include "tavro_agent/net/http.h"

namespace tavro_agent {

/// The backend refused the credentials or the token. Its text is one of "Credenciales
/// invalidas", "Token expirado o invalido", "Auth fallo en handshake".
class AuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// An error status without an AuthError mapping; names the status and the URL.
using HttpStatusError = net::HttpStatusError;
/// Connection failures and time-outs (their own text); Cancelled when a token aborted them.
using TransportError = net::TransportError;
using Cancelled = net::Cancelled;

/// A body that is not the JSON the operation reads.
class BadResponseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One element of a turn's `attachments`: file name shown to the model, MIME type, and the
/// file's bytes in standard Base64.
struct ChatAttachment {
  std::string name;
  std::string mime;
  std::string data;

  base::Json to_json() const;  ///< {"name", "mime", "data"} in that order
};

/// The events of one turn, read one at a time. Only JSON objects are handed out: events with
/// empty data, invalid JSON or a non-object are skipped. The stream is not read while the
/// consumer works between two `next` calls. Closing it (or destroying it, or firing its
/// cancellation token) closes the connection: the backend's only notice of a stopped turn.
/// The turn event carried by one Server-Sent Event's data: nothing for empty data, invalid
/// JSON or a value that is not a JSON object.
std::optional<base::Json> turn_event_object(const std::string& data);

class TurnStream {
 public:
  TurnStream(TurnStream&&) noexcept;
  TurnStream& operator=(TurnStream&&) noexcept;
  ~TurnStream();

  /// The next turn event; nullopt when the backend ended the stream or after `close`.
  /// Throws TransportError for a stream that breaks, Cancelled when the token fired.
  std::optional<base::Json> next();
  /// Closes the connection at once. Safe from another thread and safe to call twice.
  void close();

  struct Impl;
  explicit TurnStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class BackendClient {
 public:
  /// `base_url` loses every trailing "/". A present, non-empty token is sent as a bearer.
  explicit BackendClient(std::string base_url, std::optional<std::string> token = std::nullopt);
  /// A client of BACKEND_URL().
  BackendClient();

  const std::string& base_url() const { return base_url_; }

  /// The bearer token: replaceable at any time, from any thread; each request uses the value
  /// held when it starts.
  std::optional<std::string> token() const;
  void set_token(std::optional<std::string> token);

  /// POST /v1/auth/agent_login without Authorization (15 s). Stores `access_token` as the
  /// token and returns the response object. 401: AuthError "Credenciales invalidas".
  base::Json agent_login(const std::string& email, const std::string& password);
  /// GET /v1/auth/me (10 s). 401/403: AuthError "Token expirado o invalido".
  /// A fired `cancel` abandons the request at once (net::Cancelled), as for the two below.
  base::Json me(base::CancellationToken cancel = {});
  /// POST /v1/machines/handshake (10 s): true when `registered` is present and true.
  /// 401/403: AuthError "Auth fallo en handshake".
  bool handshake(const std::string& machine_id, base::CancellationToken cancel = {});
  /// POST /v1/machines/register with the inventory record (30 s). (`register` is a keyword.)
  void register_machine(const base::Json& inventory, base::CancellationToken cancel = {});
  /// With `conversation_id` given, returns it without a request; otherwise
  /// POST /v1/chat/conversations?machine_id=... (10 s) and returns its `conversation_id`.
  int64_t start_conversation(const std::string& machine_id,
                             std::optional<int64_t> conversation_id = std::nullopt);
  /// GET /v1/chat/conversations?limit=N (10 s): the array unchanged.
  base::Json list_conversations(int limit = 30);
  /// GET /v1/chat/conversations/{id}/messages (10 s): the array of {role, content, ...}.
  base::Json get_conversation_messages(int64_t conversation_id);
  /// GET /v1/agents/actions?limit=N (10 s): the array unchanged.
  base::Json list_my_actions(int limit = 50);
  /// POST /v1/chat/tool_result with the payload (30 s).
  /// A fired `cancel` abandons the post at once (net::Cancelled).
  void post_tool_result(const base::Json& payload, base::CancellationToken cancel = {});
  /// POST /v1/chat/conversations/{id}/messages with {content, agent_mode, attachments},
  /// answered as Server-Sent Events, with no time limit. Returns once the response headers
  /// arrived; an error status or a response that is not text/event-stream fails the call
  /// (HttpStatusError / BadResponseError). `cancel` aborts the stream at once.
  TurnStream stream_message(int64_t conversation_id, const std::string& content,
                            const std::string& agent_mode = "support",
                            const std::vector<ChatAttachment>& attachments = {},
                            base::CancellationToken cancel = {});

  /// The full URL of a path under the base URL.
  std::string url(const std::string& path) const;

 private:
  net::Request make_request(const std::string& method, const std::string& path,
                            std::chrono::milliseconds timeout, bool authorised = true) const;
  base::Json call_json(const net::Request& req);

  std::string base_url_;
  mutable std::mutex token_mu_;
  std::optional<std::string> token_;
};

}  // namespace tavro_agent
