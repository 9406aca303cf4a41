// The machines' screen streams and the console's viewers. The agent's WebSocket carries its
// token in the query (a WebSocket cannot send the header from every client), so it is routed
// before any bearer check. Frames are read continuously whether anyone watches; each viewer
// holds only the newest frame, so a slow one skips frames instead of queueing them.
// A viewer opens with a single-use ticket of an accepted console session (a browser's
// WebSocket cannot send the bearer header either, and a ticket keeps the token out of URLs);
// what the operator sends on it is checked and passed to the machine as presence events.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <variant>

#include "impl.h"

namespace radaduv::devserver {

namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace {

// Serves three routes: the agent's screen WebSocket, the console viewer's WebSocket and the POST
// that issues a viewer ticket. Each machine has one ScreenStream in screens, shared under mu. The
// agent's reader thread writes frames and text messages into it and hands them to every registered
// Viewer, whose wake posts a pump onto that viewer's own io_context. The viewer side reads
// operator messages, checks them with operator_event and pushes them only while the ticket's
// session is still accepted. A ticket must be issued before the viewer connects, and connecting
// consumes it.
constexpr size_t kKeptMessages = 10000;
constexpr size_t kViewerTexts = 1000;

const std::set<std::string> kButtons = {"left", "right", "middle"};

// True for a finite number from 0 to 1 inclusive; integers pass too, so 0 and 1 are accepted as
// the image edges.
bool fraction(const Json& v) {
  return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() >= 0 &&
         v.get<double>() <= 1;
}

// Non-empty string of at most max bytes; size counts bytes, so a multibyte character uses several.
bool short_string(const Json& v, size_t max) {
  return v.is_string() && !v.get<std::string>().empty() && v.get<std::string>().size() <= max;
}

}  // namespace

/// What an operator's message asks of the machine, as the presence event to push, or the
/// Spanish reason it is refused.
std::variant<Json, std::string> operator_event(const Json& m) {
  // Every accepted event is rebuilt from the checked fields alone, so extra keys never reach the
  // machine; a discarded parse or any non-object lands here.
  if (!m.is_object() || !m.contains("type") || !m["type"].is_string())
    return std::string("Mensaje sin tipo");
  std::string type = m["type"];
  if (type == "set_monitor") {
    // Monitors are numbered from 1, up to 64.
    if (!m.contains("monitor") || !m["monitor"].is_number_integer() || m["monitor"] < 1 ||
        m["monitor"] > 64)
      return std::string("Monitor no válido");
    return Json{{"type", "set_monitor"}, {"monitor", m["monitor"]}};
  }
  if (type == "control") {
    if (!m.contains("on") || !m["on"].is_boolean()) return std::string("Falta on (true o false)");
    return Json{{"type", "control"}, {"on", m["on"]}};
  }
  if (type == "clipboard_set") {
    // Up to 1 MiB, 1048576 bytes; an empty text is allowed here, unlike key text.
    if (!m.contains("text") || !m["text"].is_string() ||
        m["text"].get<std::string>().size() > 1024 * 1024)
      return std::string("Texto del portapapeles no válido");
    return Json{{"type", "clipboard_set"}, {"text", m["text"]}};
  }
  if (type == "clipboard_get") return Json{{"type", "clipboard_get"}};
  // A top-level ctrl_alt_del becomes the same event as an input message of that kind.
  if (type == "ctrl_alt_del") return Json{{"type", "input"}, {"kind", "ctrl_alt_del"}};
  if (type != "input") return std::string("Tipo de mensaje desconocido: ") + type;

  // A missing or non-string kind becomes empty and ends at the unknown-action refusal.
  std::string kind = m.contains("kind") && m["kind"].is_string() ? m["kind"] : "";
  Json ev = {{"type", "input"}, {"kind", kind}};
  if (kind == "move" || kind == "click" || kind == "down" || kind == "up") {
    if (!m.contains("nx") || !m.contains("ny") || !fraction(m["nx"]) || !fraction(m["ny"]))
      return std::string("Posición fuera de la imagen");
    ev["nx"] = m["nx"];
    ev["ny"] = m["ny"];
    // Only move carries no button; click, down and up default to left, so
    // {"kind":"click","nx":0.5,"ny":0.5} yields button "left".
    if (kind != "move") {
      std::string button = m.contains("button") && m["button"].is_string() ? m["button"] : "left";
      if (!kButtons.count(button)) return std::string("Botón desconocido: ") + button;
      ev["button"] = button;
    }
    return ev;
  }
  if (kind == "scroll") {
    // Integer steps only, from -50 to 50; 2.5 or 51 are refused.
    if (!m.contains("dy") || !m["dy"].is_number_integer() || m["dy"] < -50 || m["dy"] > 50)
      return std::string("Desplazamiento no válido");
    ev["dy"] = m["dy"];
    return ev;
  }
  if (kind == "key") {
    // A text field takes precedence, and key and mods are then ignored; text is 1 to 10000 bytes.
    if (m.contains("text")) {
      if (!short_string(m["text"], 10000)) return std::string("Texto no válido");
      ev["text"] = m["text"];
      return ev;
    }
    if (!m.contains("key") || !short_string(m["key"], 32)) return std::string("Falta la tecla");
    ev["key"] = m["key"];
    // Absent mods count as an empty array; present ones must be an array of at most four short
    // strings, such as ["ctrl","shift"].
    Json mods = m.contains("mods") ? m["mods"] : Json::array();
    if (!mods.is_array() || mods.size() > 4 ||
        !std::all_of(mods.begin(), mods.end(), [](const Json& k) { return short_string(k, 32); }))
      return std::string("Modificadores no válidos");
    // An empty list is left out of the event rather than sent as [].
    if (!mods.empty()) ev["mods"] = mods;
    return ev;
  }
  if (kind == "ctrl_alt_del") return ev;
  return std::string("Acción de entrada desconocida: ") + kind;
}

// Machines without an owner are hidden from everyone; an operator whose email is listed in
// opts.operators sees every owned machine, anyone else only the machines they own.
bool DevServer::Impl::operator_sees(const TokenInfo& who, const std::string& machine) {
  auto owner = store.machine_owner(machine);
  if (!owner) return false;
  bool all = std::find(opts.operators.begin(), opts.operators.end(), who.user.email) !=
             opts.operators.end();
  return all || *owner == who.user.id;
}

std::optional<Session> DevServer::Impl::accepted_session(const TokenInfo& who,
                                                         const std::string& id) {
  // The session is copied under mu, and the lock is released before operator_sees, which queries
  // the store.
  std::optional<Session> s;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = sessions.find(id);
    // Only a console-originated session in state accepted, taken by this same operator email,
    // qualifies.
    if (it == sessions.end() || !it->second.from_console || it->second.state != "accepted" ||
        it->second.operator_email != who.user.email)
      return std::nullopt;
    s = it->second;
  }
  if (!operator_sees(who, s->machine)) return std::nullopt;
  return s;
}

// Shuts the agent's socket down so its blocked read in agent_stream fails and that thread runs its
// own cleanup; returns false when there is no live stream.
bool DevServer::Impl::drop_screen(const std::string& machine) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = screens.find(machine);
  if (it == screens.end() || !it->second.connected || it->second.fd < 0) return false;
  // Under the lock, so the reader cannot have closed the descriptor yet.
  ::shutdown(it->second.fd, SHUT_RDWR);
  return true;
}

// Callers hold mu. Text messages queue per viewer, unlike frames; with 1000 already queued, the
// oldest is dropped before the new one is added.
void DevServer::Impl::relay_text(ScreenStream& s, const std::string& text) {
  for (auto& v : s.viewers) {
    if (v->texts.size() >= kViewerTexts) v->texts.pop_front();
    v->texts.push_back(text);
    if (v->wake) v->wake();
  }
}

// A machine that never streamed gets a snapshot of the same shape with everything empty.
Json DevServer::Impl::stream_json(const std::string& machine) const {
  auto it = screens.find(machine);
  if (it == screens.end())
    return {{"connected", false}, {"frames", 0},    {"last_frame_size", 0},
            {"messages", Json::array()}, {"closed_code", nullptr}};
  const ScreenStream& s = it->second;
  return {{"connected", s.connected},
          {"frames", s.frames},
          {"last_frame_size", s.last_frame.size()},
          {"messages", Json(s.messages)},
          {"closed_code", s.closed_code}};
}

std::optional<bool> DevServer::Impl::route_stream(Call& c) {
  const std::string& path = c.q.path;
  // These two authenticate themselves, with a query token or a ticket, so they are routed before
  // refuse.
  if (c.method == "GET" && path == "/v1/agents/stream") return agent_stream(c);
  if (c.method == "GET" && path == "/v1/console/screen") return viewer_stream(c);
  const auto& seg = c.seg;
  if (!(c.method == "POST" && seg.size() == 5 && seg[0] == "v1" && seg[1] == "console" &&
        seg[2] == "sessions" && seg[4] == "viewer"))
    return std::nullopt;
  if (auto refused = refuse(c, false, true)) return refused;
  auto session = accepted_session(*c.who, seg[3]);
  if (!session) return detail(c.sock, c.req, 404, "Sesión desconocida o terminada");
  // Expired tickets are swept whenever a new one is issued; each lives 30 seconds, and one
  // expiring exactly now is still kept, matching the >= check in viewer_stream.
  std::string ticket = random_hex(18);
  {
    std::lock_guard<std::mutex> lock(mu);
    auto now = std::chrono::steady_clock::now();
    std::erase_if(tickets, [&](const auto& t) { return t.second.expires < now; });
    tickets[ticket] = ViewerTicket{c.who->user.id, seg[3], session->machine, now + 30s};
  }
  return send_json(c.sock, c.req, 200, {{"ticket", ticket}, {"machine_id", session->machine}});
}

bool DevServer::Impl::agent_stream(Call& c) {
  auto& sock = c.sock;
  // A query token of any kind except dashboard is accepted, and the caller must then own
  // machine_id.
  auto who = store.lookup_token(c.q.get("token"));
  if (!who || who->kind == "dashboard") return detail(sock, c.req, 401, "Not authenticated");
  std::string machine = c.q.get("machine_id");
  if (machine.empty()) return detail(sock, c.req, 422, "machine_id required");
  if (!caller_has_machine(*who, machine))
    return detail(sock, c.req, 403, "El equipo no está registrado en esta cuenta");
  if (!websocket::is_upgrade(c.req)) return detail(sock, c.req, 426, "Upgrade Required");

  websocket::stream<tcp::socket&> ws(sock);
  // Allows frames of up to 64 MiB per message.
  ws.read_message_max(64 * 1024 * 1024);
  beast::error_code ec;
  ws.accept(c.req, ec);
  if (ec) return false;
  // Kept so a newer connection, or drop_screen, can shut this socket down from another thread.
  int fd = sock.native_handle();
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(mu);
    ScreenStream& s = screens[machine];
    // One stream per machine: a new one replaces the old, whose reader then ends. The old
    // socket is shut down under the lock, while its thread cannot have closed it yet.
    if (s.connected && s.fd >= 0) ::shutdown(s.fd, SHUT_RDWR);
    // Each connection takes a new generation. A replaced reader's socket is shut down above, and
    // if a message still arrives, the generation mismatch stops it; its cleanup below then leaves
    // the newer stream's state alone.
    gen = ++s.generation;
    s.connected = true;
    s.device = who->kind == "device";
    s.fd = fd;
    s.closed_code = nullptr;
    // Viewers already watching learn that the stream is live again.
    relay_text(s, Json({{"type", "stream"}, {"connected", true}}).dump());
  }
  // Signals cv after each change to the stream's state.
  cv.notify_all();
  beast::flat_buffer buf;
  while (!stopping) {
    ws.read(buf, ec);
    if (ec) break;
    std::string data = beast::buffers_to_string(buf.data());
    // The buffer is emptied so the next read starts clean; data already holds the whole message.
    buf.consume(buf.size());
    std::lock_guard<std::mutex> lock(mu);
    ScreenStream& s = screens[machine];
    if (s.generation != gen) break;
    // Binary messages are screen frames, and text messages are relayed as they are.
    if (ws.got_binary()) {
      ++s.frames;
      for (auto& v : s.viewers) {
        v->frame = data;  // the newest frame replaces one the viewer has not taken yet
        if (v->wake) v->wake();
      }
      // Kept for viewers that join later, which start from it.
      s.last_frame = std::move(data);
    } else {
      Json msg = Json::parse(data, nullptr, false);
      // Text that is not JSON is kept as a string rather than dropped.
      if (msg.is_discarded()) msg = data;
      // The last monitors message is replayed to each new viewer.
      if (msg.is_object() && msg.value("type", "") == "monitors") s.last_monitors = msg;
      ++s.messages_seen;
      s.messages.push_back(msg);
      // History is capped at 10000, so the 10001st message pushes out the oldest, while
      // messages_seen keeps the full count.
      if (s.messages.size() > kKeptMessages) s.messages.pop_front();
      relay_text(s, data);
    }
    cv.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    ScreenStream& s = screens[machine];
    // Only the current connection may mark the stream closed.
    if (s.generation == gen) {
      s.connected = false;
      s.fd = -1;
      // 1006: the connection ended without a close frame.
      s.closed_code = ec == websocket::error::closed ? static_cast<int>(ws.reason().code) : 1006;
      relay_text(s, Json({{"type", "stream"}, {"connected", false}}).dump());
    }
  }
  cv.notify_all();
  return false;
}

bool DevServer::Impl::viewer_stream(Call& c) {
  std::optional<ViewerTicket> ticket;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The ticket is erased on first presentation even when it has expired, so a second try with it
    // always fails.
    auto it = tickets.find(c.q.get("ticket"));
    if (it != tickets.end()) {
      if (it->second.expires >= std::chrono::steady_clock::now()) ticket = it->second;
      tickets.erase(it);  // single use
    }
  }
  if (!ticket) return detail(c.sock, c.req, 401, "Not authenticated");
  if (!websocket::is_upgrade(c.req)) return detail(c.sock, c.req, 426, "Upgrade Required");
  const std::string machine = ticket->machine;

  // The viewer reads and writes at once, so it runs asynchronously on an io_context of its
  // own thread, over a duplicate of the socket (stop() still shuts the original down).
  asio::io_context io(1);
  beast::error_code ec;
  tcp::socket dup(io);
  // dup gives the new socket its own descriptor, closed with it, while c.sock keeps the original.
  dup.assign(c.sock.local_endpoint(ec).protocol(), ::dup(c.sock.native_handle()), ec);
  if (ec) return false;
  websocket::stream<tcp::socket> ws(std::move(dup));
  // Operator messages are limited to 2 MiB.
  ws.read_message_max(2 * 1024 * 1024);
  ws.accept(c.req, ec);
  if (ec) return false;

  auto viewer = std::make_shared<Viewer>();
  // writing and closed are touched only on io's single thread, from pump and the handlers, so they
  // need no lock.
  bool writing = false, closed = false;
  std::string out;
  // Sends at most one message at a time. Pending texts go before the frame, so a status or error
  // is never held behind a picture, and out keeps the bytes alive until the write completes; the
  // completion handler calls pump again to drain the rest.
  std::function<void()> pump = [&] {
    if (writing || closed) return;
    bool binary = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!viewer->texts.empty()) {
        out = std::move(viewer->texts.front());
        viewer->texts.pop_front();
      } else if (viewer->frame) {
        out = std::move(*viewer->frame);
        viewer->frame.reset();
        binary = true;
      } else {
        return;
      }
    }
    writing = true;
    ws.binary(binary);
    ws.async_write(asio::buffer(out), [&](beast::error_code wec, size_t) {
      writing = false;
      if (wec) {
        closed = true;
        beast::error_code ignored;
        ws.next_layer().close(ignored);
        return;
      }
      pump();
    });
  };
  // Queues a message for this operator alone; it is not subject to the 1000 cap in relay_text.
  auto tell = [&](const Json& m) {
    std::lock_guard<std::mutex> lock(mu);
    viewer->texts.push_back(m.dump());
    asio::post(io, pump);
  };
  {
    std::lock_guard<std::mutex> lock(mu);
    ScreenStream& s = screens[machine];
    // Agent threads call wake under mu, and posting moves the pump onto this viewer's own thread.
    viewer->wake = [&io, &pump] { asio::post(io, pump); };
    // A new viewer starts with the connection state, the last monitor list and the newest frame,
    // so it shows something before the agent sends again.
    viewer->texts.push_back(Json({{"type", "stream"}, {"connected", s.connected}}).dump());
    if (!s.last_monitors.is_null()) viewer->texts.push_back(s.last_monitors.dump());
    if (!s.last_frame.empty()) viewer->frame = s.last_frame;
    s.viewers.push_back(viewer);
    // Sends that initial state.
    viewer->wake();
  }

  beast::flat_buffer in;
  std::function<void()> read = [&] {
    ws.async_read(in, [&](beast::error_code rec, size_t) {
      if (rec) {
        closed = true;
        beast::error_code ignored;
        ws.next_layer().close(ignored);
        return;
      }
      // Unparseable input becomes a discarded value, which operator_event refuses as untyped.
      Json msg = Json::parse(beast::buffers_to_string(in.data()), nullptr, false);
      in.consume(in.size());
      auto event = operator_event(msg);
      if (auto* why = std::get_if<std::string>(&event)) {
        tell({{"type", "error"}, {"message", *why}});
      } else {
        // The session state is read again for each message, so ending the session stops control at
        // once, even while the viewer stays open.
        std::string state;
        {
          std::lock_guard<std::mutex> lock(mu);
          auto it = sessions.find(ticket->session);
          if (it != sessions.end()) state = it->second.state;
        }
        if (state != "accepted")
          tell({{"type", "error"}, {"message", "La sesión remota ha terminado"}});
        else if (!push(machine, std::get<Json>(std::move(event))))
          tell({{"type", "error"}, {"message", "El equipo no está conectado"}});
      }
      // Reading resumes after every message, refused or not, until a read fails.
      read();
    });
  };
  read();
  // With a read always pending, this returns only after a failed read has closed the socket and
  // the remaining work has run out.
  io.run();
  {
    std::lock_guard<std::mutex> lock(mu);
    auto& vs = screens[machine].viewers;
    vs.erase(std::remove(vs.begin(), vs.end(), viewer), vs.end());
    // Because wake is cleared under mu, no agent thread posts to io or calls pump once they go out
    // of scope.
    viewer->wake = nullptr;
  }
  return false;
}

}  // namespace radaduv::devserver
