#pragma once
// The server's shared state and plumbing, seen by every route unit. Each unit defines the
// members of its area (routes_<area>.cpp); plumbing.cpp holds HTTP, authentication and the
// dispatch that asks each area in turn.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server.h"
#include "store.h"

namespace radaduv::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Query {
  std::string path;
  std::map<std::string, std::string> params;
  std::string get(const std::string& k, const std::string& def = {}) const {
    auto it = params.find(k);
    return it == params.end() ? def : it->second;
  }
};

std::string percent_decode(std::string_view s);
Query parse_target(std::string_view target);
std::vector<std::string> segments(const std::string& path);
std::optional<int64_t> to_int(const std::string& s);
/// Standard Base64 (padding optional); none on any other character.
std::optional<std::string> base64_decode(const std::string& in);
/// The peer closed its end (or the connection broke): the only notice of a stopped turn.
bool peer_closed(int fd);

struct Fault {
  std::string method, path;
  int status;
  Json body;
  int remaining;
};

struct Pending {
  std::optional<Json> payload;
};

/// An event for a machine; it leaves the queue only once a listener wrote it whole.
struct Queued {
  uint64_t seq = 0;
  Json event;  // an object goes as one `data:` event, a string as raw bytes
  bool in_flight = false;
};

/// One open listen stream. Every live listener keeps its stream; only the newest one is
/// sent events, so a second listener of a machine (a window beside a service, a reconnect
/// before the old stream broke) never ends the other's stream.
struct Listener {
  std::string kind;  // of its token: "access" or "device" (revoking the latter ends it)
  std::chrono::system_clock::time_point started;
  bool ending = false;  // dropped or revoked: it closes at its next wait
};

struct PresenceChannel {
  std::deque<Queued> queue;
  std::map<uint64_t, Listener> live;  // by arrival: the last one is the newest
  size_t size() const { return live.size(); }
  /// The listener that is sent events: the newest one not ending; 0 when none.
  uint64_t receiver() const {
    for (auto it = live.rbegin(); it != live.rend(); ++it)
      if (!it->second.ending) return it->first;
    return 0;
  }
};

/// A tool call sent to a machine's presence stream; the first result decides its state.
struct Command {
  std::string machine;
  std::string tool_name;
  std::string state = "sent";  // "sent", "done", "failed"
  Json result;                 // the first result record
};

/// A connection request sent to a machine.
struct Session {
  std::string machine;
  std::string operator_email;
  std::string state = "pending";  // "pending", "accepted", "refused", "unanswered", "stopped"
  bool from_console = false;      // only the console's sessions start a stream when accepted
  std::chrono::steady_clock::time_point deadline;
};

/// A change the console's event streams pass on to the operators who see `machine`.
struct ConsoleEvent {
  uint64_t seq;
  std::string machine;
  Json event;
};

/// A file under a transfer token: bound to one machine and one direction, used once.
struct Transfer {
  std::string machine;
  bool upload = false;
  std::string bytes;     // offered to the machine, or what its upload delivered
  std::string filename;  // of the upload
  bool used = false;
  std::optional<int64_t> operator_id;  // a console fetch: the account that may download it
};

/// A console viewer of one machine's screen. Only the newest frame waits for it (a slow
/// viewer skips frames, never queues them); text messages wait in order.
struct Viewer {
  std::optional<std::string> frame;
  std::deque<std::string> texts;
  std::function<void()> wake;  // posts the viewer's writer; called with `mu` held
};

/// A machine's screen stream (/v1/agents/stream) and the viewers watching it.
struct ScreenStream {
  bool connected = false;
  uint64_t generation = 0;
  int fd = -1;  // of the connected stream, to drop it
  int64_t frames = 0;
  int64_t messages_seen = 0;
  bool device = false;  // the connected stream came with a device token
  std::string last_frame;
  std::deque<Json> messages;
  Json closed_code;    // null until a stream ended
  Json last_monitors;  // the latest "monitors" message, for viewers that join later
  std::vector<std::shared_ptr<Viewer>> viewers;
};

/// One viewer connection for an operator's accepted session; single use, short-lived.
struct ViewerTicket {
  int64_t user_id;
  std::string session;
  std::string machine;
  std::chrono::steady_clock::time_point expires;
};

/// A published package; replaced whole when republished, so a download in flight keeps its own.
struct Package {
  Release release;                           // `data` moved into `bytes`
  std::shared_ptr<const std::string> bytes;  // absent: read from release.file
  uint64_t size = 0;
  std::string sha256;
  int64_t mtime_ns = 0;  // of the file when it was digested
};

using Req = http::request<http::string_body>;

/// One request on its way through the route units.
struct Call {
  tcp::socket& sock;
  const Req& req;
  Query q;
  std::string method;
  std::vector<std::string> seg;
  std::optional<TokenInfo> who;  // absent: no or unknown bearer token
  std::optional<Json> body;      // absent: a body that is not JSON
};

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
  std::map<std::string, std::shared_ptr<const Package>> packages;  // by name
  std::map<std::string, std::string> release_of;  // platform -> package name in the manifest
  std::vector<Json> download_log;
  uint64_t next_id = 1;
  std::map<std::string, Transfer> transfers;  // by token
  std::map<std::string, ScreenStream> screens;  // by machine
  std::map<std::string, ViewerTicket> tickets;
  uint64_t next_seq = 1;
  uint64_t next_listener = 1;
  std::map<std::string, Command> commands;
  std::map<std::string, Session> sessions;
  std::map<std::string, int> result_repeats, approval_repeats;
  std::vector<Json> refused_posts;
  std::deque<ConsoleEvent> console_events;
  uint64_t console_seq = 0;

  // ---- plumbing (plumbing.cpp) ------------------------------------------------------------
  void accept_next();
  void serve(tcp::socket& sock);
  bool route(tcp::socket& sock, const Req& req);
  /// 401 without a known token, 403 for a dashboard token outside the console (and for any
  /// other inside it), 422 without a JSON body (when `needs_body`); else nothing.
  std::optional<bool> refuse(Call& c, bool needs_body = true, bool console = false);
  bool send(tcp::socket& sock, const Req& req, http::status status, const std::string& body,
            const std::string& content_type = "application/json");
  /// A page, script or style of ours: `policy` as its Content-Security-Policy, never cached.
  bool send_asset(tcp::socket& sock, const Req& req, std::string_view body, const char* type,
                  const char* policy);
  bool send_json(tcp::socket& sock, const Req& req, int status, const Json& body);
  bool detail(tcp::socket& sock, const Req& req, int status, const std::string& text);
  static bool write_raw(tcp::socket& sock, const std::string& bytes);
  static bool start_stream(tcp::socket& sock);
  static bool send_event(tcp::socket& sock, const Json& event);
  std::optional<TokenInfo> authenticate(const Req& req);
  static std::optional<Json> body_json(const Req& req);
  std::string new_id(const char* prefix);
  std::optional<Fault> take_fault(const std::string& method, const std::string& path);

  // Each area answers the requests it owns and returns nothing for the others.

  // ---- accounts and tokens (routes_accounts.cpp) ------------------------------------------
  std::optional<bool> route_accounts(Call& c);
  bool login(tcp::socket& sock, const Req& req);

  // ---- releases (routes_releases.cpp) -----------------------------------------------------
  std::optional<bool> route_releases(Call& c);
  /// Checks the release, digests its bytes (or takes those of `same`, published before) and
  /// publishes it; answers its manifest entry with the URL's path only. Throws
  /// std::invalid_argument.
  Json publish(Release r, std::shared_ptr<const Package> same = nullptr);
  /// "http://host:port" as the connection reached us (the bound address without one).
  std::string base_url(tcp::socket* sock);
  /// POST /control/release and GET /control/downloads; nothing for other routes.
  std::optional<bool> control_releases(tcp::socket& sock, const Req& req,
                                       const std::string& method, const std::string& what,
                                       const Json& body);
  /// The manifest as this connection should see it: release URLs absolute under the address
  /// the request reached.
  Json manifest_for(tcp::socket& sock);
  bool send_package(Call& c, const std::string& name, size_t log_index);
  /// Logs a request under /download/ (see DevServer::downloads); answers its index.
  size_t log_download(const Call& c);
  void update_download(size_t index, int status, uint64_t bytes, bool completed);

  // ---- console (routes_console.cpp) -------------------------------------------------------
  std::optional<bool> route_console(Call& c);

  // ---- demo pages for the browser tools (routes_demo.cpp) ---------------------------------
  std::optional<bool> route_demo(Call& c);

  // ---- transfers (routes_transfers.cpp) ---------------------------------------------------
  std::optional<bool> route_transfers(Call& c);
  bool transfer(Call& c, const std::string& token);
  bool console_transfer(Call& c);
  /// A fresh token for one transfer of `machine` in one direction.
  std::string new_transfer(const std::string& machine, bool upload, std::string bytes,
                           std::optional<int64_t> operator_id = std::nullopt);
  /// Requests whose body may hold a whole transfer (100 MiB and the multipart around it).
  static bool large_body(std::string_view method, std::string_view target);

  // ---- screen streams and their viewers (routes_stream.cpp) -------------------------------
  std::optional<bool> route_stream(Call& c);
  bool agent_stream(Call& c);
  bool viewer_stream(Call& c);
  /// The console session `id` of this operator, accepted and not stopped; else nothing.
  std::optional<Session> accepted_session(const TokenInfo& who, const std::string& id);
  /// The operator may see `machine` (their account's, or every machine as an operator).
  bool operator_sees(const TokenInfo& who, const std::string& machine);
  /// Shuts the machine's stream socket down (its reader then ends); false when none.
  bool drop_screen(const std::string& machine);
  /// Queues a text for the machine's viewers; with `mu` held.
  void relay_text(ScreenStream& s, const std::string& text);
  Json stream_json(const std::string& machine) const;  // with `mu` held

  // ---- chat (routes_chat.cpp) -------------------------------------------------------------
  std::optional<bool> route_chat(Call& c);
  void set_turn_status(size_t index, const std::string& status);
  std::shared_ptr<Pending> expect_result(const std::string& call_id);
  std::optional<Json> await_result(tcp::socket& sock, const std::string& call_id,
                                   const std::shared_ptr<Pending>& p, size_t turn_index,
                                   std::string* why);
  bool tool_result(tcp::socket& sock, const Req& req, const TokenInfo& who, const Json& body);
  bool turn(tcp::socket& sock, const Req& req, const TokenInfo& who, int64_t conversation_id,
            const Json& body);
  std::optional<Json> call_tool(tcp::socket& sock, const TokenInfo& who, int64_t conversation_id,
                                Json event, size_t index, std::string* status);
  std::string scripted_turn(tcp::socket& sock, const TokenInfo& who, int64_t conversation_id,
                            const Json& script, size_t index);
  std::string assistant_turn(tcp::socket& sock, const TokenInfo& who, int64_t conversation_id,
                             const std::string& content, const std::string& mode, size_t index);

  // ---- agents and presence (routes_agents.cpp) --------------------------------------------
  std::optional<bool> route_agents(Call& c);
  bool listen(tcp::socket& sock, const Req& req, const TokenInfo& who, const Query& q);
  /// Records a result or approval that was not taken (see `posted`) and answers with `status`.
  bool refuse(Call& c, const char* kind, int status, const std::string& text);
  bool agent_result(Call& c);
  bool approval(Call& c);
  /// Keeps the record, and as the machine's latest metrics when it is the caller's.
  bool metrics(Call& c);
  /// Queues an event; false when no listener is connected. Records the commands and sessions
  /// it carries, so that only their machine may answer them.
  bool push(const std::string& machine, Json ev);
  /// Ends every listener of `machine`; false when there was none.
  bool drop(const std::string& machine);
  Json listeners_json();
  /// Per machine with a live listener: each one's token kind ("user" or "device"), start
  /// time and whether it is the one sent events, oldest first.
  Json live_listeners_json();
  /// Deletes the machine's device tokens and ends the streams opened with them.
  int64_t revoke(const std::string& machine);
  /// A device token names another machine than its own.
  static bool elsewhere(const TokenInfo& who, const std::string& machine) {
    return who.kind == "device" && machine != who.machine_id;
  }
  /// The 403 for a device token that names another machine.
  bool refuse_elsewhere(Call& c);
  /// The caller's token stands for `machine`: its device token, or the account it is
  /// registered to.
  bool caller_has_machine(const TokenInfo& who, const std::string& machine);
  Json command_json(const std::string& id, const Command& cmd) const;
  Json session_json(const std::string& id, const Session& s) const;
  Json machine_json(const std::string& machine);  // with `mu` held
  /// Passes a change on to the console's streams; with `mu` held.
  void emit(const std::string& machine, Json event);
  /// Pending console sessions past their deadline become "unanswered"; with `mu` held.
  void expire_sessions();

  // ---- control (routes_control.cpp) -------------------------------------------------------
  bool control(tcp::socket& sock, const Req& req, const std::string& method,
               const std::vector<std::string>& seg);
  void push_script(Json s);
  void add_fault(const std::string& method, const std::string& path, int status, Json body,
                 int count);
  Json posted();
  Json turns();
};

}  // namespace radaduv::devserver
