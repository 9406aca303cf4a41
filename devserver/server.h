#pragma once
// The reference backend: HTTP and Server-Sent Events over Boost.Beast, state in SQLite, a
// scripted assistant for chat turns, and a control API through which tests script the next
// turn and read what the agent posted. One thread accepts; each connection gets a thread of
// its own with blocking I/O, so a long-lived stream never holds up other requests.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace radaduv::devserver {

using Json = nlohmann::ordered_json;

/// A package of the update manifest, served at /download/{name}. Publishing it sets the
/// manifest's entry for its platform: version, the package's absolute URL, digest, size and
/// notes.
struct Release {
  std::string platform;  ///< "windows", "macos" or "linux"
  std::string version;
  std::string name;  ///< a plain file name; empty: the base name of `file`
  std::string notes;
  /// Served from this file, read as it is sent (never held in memory); else from `data`.
  std::optional<std::string> file;
  std::string data;
  /// Published instead of the true digest (to offer a wrong one); null leaves it out.
  std::optional<Json> sha256;
  /// How the package is sent: "length" (Content-Length), "chunked" (no length), "truncated"
  /// (announces the whole size, sends `truncate_at` bytes and closes), "paced" (with its
  /// length, `pace_bytes` at a time with a pause of `pace_ms` after each) or "redirect" (302
  /// to `redirect_url`).
  std::string delivery = "length";
  std::string redirect_url;
  std::chrono::milliseconds pace_ms{100};
  int64_t pace_bytes = 65536;
  std::optional<int64_t> truncate_at;  ///< default: half the package
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 8765;  ///< 0: any free port (see DevServer::port)
  std::string db = ":memory:";
  /// Accounts (email, password) created or updated at start.
  std::vector<std::pair<std::string, std::string>> users;
  /// E-mails of accounts whose console sees every machine (others see their own).
  std::vector<std::string> operators;
  /// How long a connection request from the console waits for the user's answer before it
  /// is "unanswered" (a later answer is refused and starts nothing).
  std::chrono::milliseconds approval_wait{100000};
  /// Serves /control/... to loopback peers.
  bool control = false;
  /// Period of the presence stream's keep-alive events.
  std::chrono::milliseconds ping_interval{15000};
  /// How long a turn waits for a tool result before it gives up.
  std::chrono::milliseconds tool_wait{std::chrono::minutes(30)};
  /// The body of /download/manifest.json.
  Json manifest = Json::object();
  /// Published when the server is made, in order (the manifest above first).
  std::vector<Release> releases;
};

class DevServer {
 public:
  explicit DevServer(ServerOptions options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  /// Binds, listens and starts accepting in the background. Throws when it cannot bind.
  void start();
  /// Stops accepting, closes every open connection and waits for their threads.
  void stop();
  uint16_t port() const;
  std::string url() const;

  // The control operations, also served as /control/... with `control` set.

  /// Queues a script for the next turn: {"events": [...]} where an object is sent as one
  /// event's data and a string is written to the stream as it is; a "tool_call" object
  /// waits for its result. Or {"response": {"status", "content_type", "body"}}: answer the
  /// turn with that plain response instead of a stream.
  void script_next_turn(Json script);
  /// Everything the agent posted, by kind: tool_results, metrics, registrations,
  /// handshakes, agent_results, approvals, uploads (refused posts included). Besides:
  /// "agent_results_repeated" and "approvals_repeated", per command_id or session_id the
  /// number of answers after the first (which alone counts), and "refused": one
  /// {kind, status, detail, body} per result or approval that was not taken (not sent to the
  /// caller's machine, unknown, or no longer pending).
  Json posted() const;
  /// Waits until at least `at_least` posts of one kind (e.g. "agent_result") were taken, or
  /// `limit` passed; returns how many there are, without reading them.
  int64_t wait_posted(const std::string& kind, int64_t at_least,
                      std::chrono::milliseconds limit) const;
  /// Every turn so far: conversation_id, content, agent_mode, attachments, status
  /// ("streaming", "waiting_tool", "done", "client_closed", "timeout", "stopped").
  Json turns() const;
  /// Queues an event for a machine's presence stream; false when no listener is connected
  /// (the event stays queued until a listener wrote it). Events go to the newest live
  /// listener only; an older one keeps its stream and takes over when the newest goes. An object
  /// goes as one `data:` event, a JSON string as raw bytes. A tool_call without command_id gets
  /// one; tool calls and approval requests are recorded so that only that machine may answer them.
  /// Listening needs an access or device token and a machine registered to its account.
  bool push_presence(const std::string& machine_id, Json event);
  /// Closes the machine's presence listeners; false when none was connected.
  bool drop_presence(const std::string& machine_id);
  /// Presence listeners connected per machine id.
  Json listeners() const;
  /// Per machine with a live listener, oldest first: {"kind": "user" or "device",
  /// "started_at": ISO 8601 UTC, "receives_events": only the newest live one}. Also GET
  /// /control/presence/listeners.
  Json live_listeners() const;
  /// Deletes the machine's device tokens (they then get 401) and ends the presence and
  /// screen streams opened with them; answers how many tokens there were. Also POST
  /// /control/revoke {"machine_id"}.
  int64_t revoke_device_tokens(const std::string& machine_id);
  /// Replaces the whole manifest (entries of earlier releases included).
  void set_manifest(Json manifest);
  /// Publishes a package (see Release) and answers its manifest entry (its URL under url(),
  /// so after start()). Throws
  /// std::invalid_argument, with a text for the user, on a bad field or an unreadable file.
  Json publish_release(Release release);
  /// Every manifest and package request in arrival order: method, path, headers (names in
  /// lower case), name (of the package, null for the manifest), delivery, status,
  /// bytes_sent (of the manifest or package, so far; 0 for an error answer) and completed
  /// (the whole response was written). Injected failures (fail_next) are logged too.
  Json downloads() const;
  /// Answers the next `count` requests of `method` (empty: any) and `path` with `status`
  /// and the JSON `body` (a JSON string is sent as plain text instead).
  void fail_next(const std::string& method, const std::string& path, int status, Json body,
                 int count = 1);

  // ---- file transfers: random tokens, bound to one machine and one direction, single use ----

  /// Offers `bytes` to `machine_id`: one GET /v1/agents/transfer/{token} by that machine
  /// serves them. Returns the token.
  std::string offer_transfer(const std::string& machine_id, std::string bytes);
  /// A token for one upload by `machine_id` (POST /v1/agents/transfer/{token}).
  std::string expect_upload(const std::string& machine_id);
  /// The file part that the upload under `token` delivered, once it came.
  std::optional<std::string> uploaded(const std::string& token) const;

  // ---- the machines' screen streams (/v1/agents/stream) ----------------------------------

  /// Per machine: {"connected": bool, "frames": n, "last_frame_size": bytes, "messages":
  /// [every text message, parsed, in arrival order], "closed_code": the last close code or
  /// null}. An unknown machine gives connected false and zeros.
  Json stream_state(const std::string& machine_id) const;
  /// The last JPEG frame received from the machine.
  std::optional<std::string> last_frame(const std::string& machine_id) const;
  /// Waits until the machine's stream has delivered at least `frames` frames and
  /// `messages` text messages (counted since the server started), or `limit` passed; true
  /// when both were reached.
  bool wait_stream(const std::string& machine_id, int64_t frames, int64_t messages,
                   std::chrono::milliseconds limit) const;
  /// Closes the machine's stream socket; false when none was connected.
  bool drop_stream(const std::string& machine_id);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace radaduv::devserver
