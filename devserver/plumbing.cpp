// Plumbing shared by the route units: the accept loop, one thread per connection, HTTP
// helpers, authentication and the dispatch that asks each area in turn.
#include <poll.h>
#include <sys/socket.h>

#include "impl.h"

namespace radaduv::devserver {

// Turns '+' into a space and a '%' escape that passes the test below into the byte its two hex
// digits give; every other character is copied unchanged. For example, "a+b%2Fc" becomes "a b/c".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Base 16 on the two digits: "2F" gives 47, the '/' byte. The cast to char keeps values
      // above 127 as the same byte.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      // Together with the loop's own increment, this moves past the '%' and both digits.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits the target at its first '?'. The part before it is decoded into the path, and the rest is
// read as '&'-separated key=value pairs. For example, "/v1/x?limit=5&a&=z" gives path "/v1/x" and
// the keys "limit" ("5") and "a" (""); the pair with an empty key is dropped.
Query parse_target(std::string_view target) {
  Query q;
  auto qm = target.find('?');
  // With no '?', substr(0, npos) takes the whole target. The path is decoded before segments()
  // splits it, so an encoded "%2F" also acts as a separator.
  q.path = percent_decode(target.substr(0, qm));
  if (qm == std::string_view::npos) return q;
  std::string_view rest = target.substr(qm + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    std::string k = percent_decode(pair.substr(0, eq));
    // A pair without '=' keeps its key with an empty value.
    std::string v = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    if (!k.empty()) q.params.emplace(k, v);
    if (amp == std::string_view::npos) break;
    // Drops the pair and its '&'. A trailing '&' leaves rest empty, which ends the loop.
    rest.remove_prefix(amp + 1);
  }
  return q;
}

// Splits on '/' and skips runs of slashes, so "//v1///chat/" gives {"v1", "chat"}. An empty path,
// or one made only of slashes, gives an empty vector.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    // At the end of a path with trailing slashes, i reaches the size and j equals i, so no empty
    // segment is added.
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// Accepts only plain decimal digits, with no sign, spaces or plus, and at most 18 of them, so
// std::stoll cannot overflow: eighteen nines is below the int64 maximum of about 9.22e18. Inputs
// such as "", "-3" or "12a" give nullopt, which callers replace through value_or.
std::optional<int64_t> to_int(const std::string& s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(s);
}

// The peer closed its end (or the connection broke): the only notice of a stopped turn.
bool peer_closed(int fd) {
  // A zero timeout makes poll report the current state without blocking. POLLRDHUP reports that
  // the peer shut down its writing half.
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  // No event, or a failed poll, counts as still open.
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  // Readable means either request bytes are waiting or the stream has ended. Peeking one byte
  // tells the two apart without consuming anything: recv returns 0 only at an orderly end, and a
  // negative result counts as open.
  if (p.revents & POLLIN) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0;
  }
  return false;
}

// Arms one asynchronous accept, and its handler re-arms it as its last step, so connections are
// taken one after another and each is served on its own thread. An accept error or a set stopping
// flag returns without re-arming, which ends the chain.
void DevServer::Impl::accept_next() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec || stopping) return;
    // Turns off Nagle so small event writes leave at once. A failure is written into ec and the
    // connection goes on regardless.
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_unique<Conn>(std::move(sock));
    Conn* c = conn.get();
    {
      std::lock_guard<std::mutex> lock(conns_mu);
      // Finished connections are reaped only here, when the next connection arrives. Because done
      // is set as the thread's last step, the join below returns at once.
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) {
          (*it)->thread.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      conns.push_back(std::move(conn));
      // The thread holds a raw Conn pointer. It stays valid because the owning unique_ptr stays in
      // conns until this reaping loop has joined the thread.
      c->thread = std::thread([this, c] {
        try {
          // serve returns when the connection should close. An exception ends only this
          // connection's thread.
          serve(c->sock);
        } catch (const std::exception&) {
          // a broken connection ends only itself
        }
        beast::error_code ignored;
        // Shuts down both directions so the peer sees the end of the stream. Errors are ignored
        // because the connection is ending anyway.
        c->sock.shutdown(tcp::socket::shutdown_both, ignored);
        // Set only after the socket work, so a join by the reaper waits on nothing but the return.
        c->done = true;
      });
    }
    accept_next();
  });
}

// Reads requests one after another on one connection and shares buf between them, so bytes read
// past one request become the start of the next. For each request it reads the header, picks a
// body limit from the method and target, reads the body, and then routes. Returning closes the
// connection.
void DevServer::Impl::serve(tcp::socket& sock) {
  beast::flat_buffer buf;
  while (!stopping) {
    // A Beast parser handles a single message, so each request gets a fresh one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);  // the header decides the limit, below
    beast::error_code ec;
    // Only the header is read here, so the limit can depend on the target before any body bytes
    // are accepted.
    http::read_header(sock, buf, parser, ec);
    if (ec) return;
    // A transfer's body may hold the agent's largest file and the multipart around it.
    uint64_t limit = large_body(parser.get().method_string(), parser.get().target())
                         ? 101 * 1024 * 1024
                         : 64 * 1024 * 1024;
    // 101 MiB is 105,906,176 bytes and 64 MiB is 67,108,864. The limit also bounds bodies without
    // a Content-Length, which the check at 147 catches.
    parser.body_limit(limit);
    // A declared length over the limit is refused before any body byte is read.
    if (parser.content_length() && *parser.content_length() > limit) {
      uint64_t left = *parser.content_length();
      // release() moves the parsed header out. Setting keep_alive(false) makes the 413 carry
      // Connection: close.
      Req head = parser.release();
      head.keep_alive(false);
      detail(sock, head, 413, "Cuerpo demasiado grande");
      // A client that sends its body regardless would see a broken pipe instead of the
      // answer if the connection closed now: read and discard what it sends, for a while.
      sock.shutdown(tcp::socket::shutdown_send, ec);
      // SO_RCVTIMEO takes seconds and microseconds. {0, 500000} is half a second for each recv
      // call, not for the whole drain.
      timeval tv{0, 500 * 1000};  // a client that stopped sending has read the answer
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char sink[65536];
      while (left > 0 && !stopping) {
        ssize_t n = ::recv(sock.native_handle(), sink, sizeof sink, 0);
        // 0 (the peer closed) or -1 (the timeout passed, or an error) ends the drain.
        if (n <= 0) break;
        // std::min keeps left from wrapping below zero when the peer sends more than it declared.
        left -= std::min<uint64_t>(left, static_cast<uint64_t>(n));
      }
      return;
    }
    // A client that sent Expect: 100-continue waits for this interim line before sending its body.
    // It is written only after the length check, so an oversized declared body gets its 413
    // instead. A failed write ends the connection.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue") &&
        !write_raw(sock, "HTTP/1.1 100 Continue\r\n\r\n"))
      return;
    // Continues the same parser and reads the body up to the limit set above.
    http::read(sock, buf, parser, ec);
    // The body passed the limit during the read (chunked, or with no length). The rest is left
    // unread and the connection closes after the 413.
    if (ec == http::error::body_limit) {
      Req head = parser.release();
      head.keep_alive(false);
      detail(sock, head, 413, "Cuerpo demasiado grande");
      return;
    }
    // Any other read error, including the peer closing, ends the connection without an answer.
    if (ec) return;
    auto req = parser.release();
    // route returns false when a handler used the connection for a stream, asked for it to close,
    // or failed to write.
    bool keep = route(sock, req);
    if (!keep || !req.keep_alive()) return;
  }
}

// Answers with the request's HTTP version and mirrors its keep-alive. prepare_payload sets
// Content-Length from the body. A false result means the write failed, and callers pass it up so
// the connection closes.
bool DevServer::Impl::send(tcp::socket& sock, const Req& req, http::status status,
                           const std::string& body, const std::string& content_type) {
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

// Always answers 200 and copies the body into the response. The given Content-Security-Policy is
// sent with headers that forbid a referrer, MIME sniffing and caching.
bool DevServer::Impl::send_asset(tcp::socket& sock, const Req& req, std::string_view body,
                                 const char* type, const char* policy) {
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::server, "radaduv-devserver");
  res.set(http::field::content_type, type);
  res.set("Content-Security-Policy", policy);
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::string(body);
  res.prepare_payload();
  beast::error_code ec;
  http::write(sock, res, ec);
  return !ec;
}

// The JSON is serialised compactly, and the content type is send's default.
bool DevServer::Impl::send_json(tcp::socket& sock, const Req& req, int status, const Json& body) {
  return send(sock, req, static_cast<http::status>(status), body.dump());
}

// Every error answer built here has the JSON shape {"detail": text}.
bool DevServer::Impl::detail(tcp::socket& sock, const Req& req, int status,
                             const std::string& text) {
  return send_json(sock, req, status, Json{{"detail", text}});
}

// Writes the bytes as they are, with no HTTP framing. It carries the interim 100 Continue, the
// stream header and each event.
bool DevServer::Impl::write_raw(tcp::socket& sock, const std::string& bytes) {
  beast::error_code ec;
  asio::write(sock, asio::buffer(bytes), ec);
  return !ec;
}

// The header of a server-sent event stream has no Content-Length and says Connection: close. The
// body ends only when the socket closes, so a connection that carried a stream cannot serve
// another request.
bool DevServer::Impl::start_stream(tcp::socket& sock) {
  return write_raw(sock,
                   "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                   "Cache-Control: no-cache\r\nConnection: close\r\n"
                   "Server: radaduv-devserver\r\n\r\n");
}

// One event is "data: ", compact JSON, then a blank line. dump() escapes newlines inside strings,
// so the whole event fits on one data line.
bool DevServer::Impl::send_event(tcp::socket& sock, const Json& event) {
  return write_raw(sock, "data: " + event.dump() + "\n\n");
}

// Accepts only "Bearer " with exactly that case and a single space. rfind(..., 0) tests only the
// prefix, and substr(7) skips its seven characters. No header, another scheme or an empty token
// gives nullopt.
std::optional<TokenInfo> DevServer::Impl::authenticate(const Req& req) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return std::nullopt;
  std::string v(it->value());
  if (v.rfind("Bearer ", 0) != 0) return std::nullopt;
  std::string token = v.substr(7);
  if (token.empty()) return std::nullopt;
  return store.lookup_token(token);
}

// An empty body counts as {}, so a route that needs a body accepts a bodiless request as an empty
// object. Parsing with exceptions off returns a discarded value instead of throwing, and that
// becomes nullopt, which refuse answers with 422.
std::optional<Json> DevServer::Impl::body_json(const Req& req) {
  if (req.body().empty()) return Json::object();
  Json j = Json::parse(req.body(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The counter is read and advanced under mu, so no two ids share their number. For example, prefix
// "call_" and counter 7 give "call_7_" followed by random_hex's output.
std::string DevServer::Impl::new_id(const char* prefix) {
  std::lock_guard<std::mutex> lock(mu);
  return std::string(prefix) + std::to_string(next_id++) + "_" + random_hex(4);
}

// Finds the first injected fault whose path matches exactly and whose method is empty (meaning any
// method) or equal. The copy is taken before the count drops, and the fault is erased at zero or
// below. For example, remaining 2 answers two requests.
std::optional<Fault> DevServer::Impl::take_fault(const std::string& method,
                                                 const std::string& path) {
  std::lock_guard<std::mutex> lock(mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if ((it->method.empty() || it->method == method) && it->path == path) {
      Fault f = *it;
      // erase invalidates it, but the loop returns at once.
      if (--it->remaining <= 0) faults.erase(it);
      return f;
    }
  }
  return std::nullopt;
}

// nullopt lets the caller go on. Otherwise the value is the result of the error response written
// here. The checks run in order: 401, then the two 403s for the token kind, then 422.
std::optional<bool> DevServer::Impl::refuse(Call& c, bool needs_body, bool console) {
  if (!c.who) return detail(c.sock, c.req, 401, "Not authenticated");
  // A dashboard token opens the console and nothing else; the console takes nothing else.
  if (console && c.who->kind != "dashboard")
    return detail(c.sock, c.req, 403, "La consola necesita un token de panel");
  if (!console && c.who->kind == "dashboard")
    return detail(c.sock, c.req, 403, "Un token de panel solo sirve para la consola");
  // c.body is empty only when body_json could not parse the request.
  if (needs_body && !c.body) return detail(c.sock, c.req, 422, "invalid JSON body");
  return std::nullopt;
}

// The refusal callers send when elsewhere(...) holds for the token and the machine.
bool DevServer::Impl::refuse_elsewhere(Call& c) {
  return detail(c.sock, c.req, 403, "El token de este equipo no sirve para otro equipo");
}

// Builds the Call and tries, in order: control endpoints, injected faults, /health, then
// authentication and body parsing followed by each area. The first area that returns a value has
// answered. The result tells serve whether to keep the connection.
bool DevServer::Impl::route(tcp::socket& sock, const Req& req) {
  Call c{sock,
         req,
         parse_target(std::string(req.target())),
         std::string(req.method_string()),
         {},
         std::nullopt,
         std::nullopt};
  c.seg = segments(c.q.path);

  // /control is answered only when it is enabled and the peer is on loopback. Otherwise it gets
  // the same 404 as an unknown path.
  if (!c.seg.empty() && c.seg[0] == "control") {
    beast::error_code ec;
    auto peer = sock.remote_endpoint(ec);
    if (!opts.control || ec || !peer.address().is_loopback())
      return detail(sock, req, 404, "Not Found");
    return control(sock, req, c.method, c.seg);
  }
  // Faults are checked before /health and before authentication, so a fault can answer any path
  // with or without a token. They match the decoded path, without the query.
  if (auto f = take_fault(c.method, c.q.path)) {
    bool text = f->body.is_string();  // a body that is not JSON
    // A string body goes out as it is, as text/plain. Any other JSON is serialised.
    std::string body = text ? f->body.get<std::string>() : f->body.dump();
    bool ok = send(sock, req, static_cast<http::status>(f->status), body,
                   text ? "text/plain" : "application/json");
    if (c.q.path.starts_with("/download/"))  // the downloads' log shows failed ones too
      update_download(log_download(c), f->status, 0, ok);
    return ok;
  }
  // /health needs no token.
  if (c.method == "GET" && c.q.path == "/health") return send_json(sock, req, 200, {{"ok", true}});

  c.who = authenticate(req);
  // Multipart bodies skip JSON parsing and get an empty object, so refuse never answers 422 for
  // them.
  bool multipart = req[http::field::content_type].starts_with("multipart/");
  c.body = multipart ? std::optional<Json>(Json::object()) : body_json(req);

  // Order matters: when two areas would match a request, the earlier one answers it.
  for (auto area : {&Impl::route_stream, &Impl::route_transfers, &Impl::route_releases,
                    &Impl::route_console, &Impl::route_demo, &Impl::route_accounts,
                    &Impl::route_chat, &Impl::route_agents})
    if (auto answered = (this->*area)(c)) return *answered;
  // A path no area claims still passes refuse's default checks first, so it gets 401 or 403 when
  // those fail and 404 only when they pass.
  if (auto refused = refuse(c)) return *refused;
  return detail(sock, req, 404, "Not Found");
}

}  // namespace radaduv::devserver
