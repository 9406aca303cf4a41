// WebSocket client on Beast. The object owns an io_context run by one thread of its own, so
// every operation on the stream (the pending read, the writes, the close) runs on that one
// thread: it is the strand. The blocking sends post their write there and wait for it.
#include "tavro_agent/net/websocket.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "tavro_agent/net/tls_roots.h"

namespace tavro_agent::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Lowers ASCII letters byte by byte. The unsigned cast keeps bytes above 0x7F valid for `tolower`.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Url {
  std::string scheme;    // lower-case
  std::string userinfo;  // as written (percent-encoded)
  std::string host;      // without the brackets of an IPv6 literal
  std::string port;
  std::string target;  // path and query, at least "/"
  bool ipv6 = false;
  bool port_given = false;

  // Brackets come back for IPv6, for example "[::1]:443".
  std::string host_port() const {
    return (ipv6 ? "[" + host + "]" : host) + ":" + port;
  }
};

std::optional<Url> parse_url(std::string_view text, std::string_view default_scheme = {}) {
  Url u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) {
    if (default_scheme.empty()) return std::nullopt;
    u.scheme = default_scheme;
  } else {
    u.scheme = lower(text.substr(0, sep));
    text.remove_prefix(sep + 3);
  }
  auto end = text.find_first_of("/?#");
  std::string_view authority = text.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? "" : text.substr(end);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // `rfind` splits at the last '@', so an '@' inside userinfo stays in userinfo.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = authority.substr(1, close - 1);
    u.ipv6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    // Without a colon, npos keeps the whole authority as the host and leaves the port empty.
    auto colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  // The port must be digits only and at most five characters.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      port.size() > 5)
    return std::nullopt;
  u.port_given = !port.empty();
  // `port_given` lets `proxy_for` apply its own default. A scheme other than ws, wss, http or
  // https with no port is rejected.
  if (port.empty()) {
    if (u.scheme == "ws" || u.scheme == "http") port = "80";
    else if (u.scheme == "wss" || u.scheme == "https") port = "443";
    else return std::nullopt;
  }
  u.port = port;
  // "?q" becomes "/?q", and an empty rest becomes "/".
  u.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return u;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// no_proxy as libcurl reads it: "*", or names that match the host or a domain it lies in.
bool bypasses_proxy(const std::string& host) {
  std::string list = env("no_proxy");
  if (list.empty()) list = env("NO_PROXY");
  std::string h = lower(host);
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string::npos) j = list.size();
    std::string entry = list.substr(i, j - i);
    entry.erase(0, entry.find_first_not_of(" \t"));
    // An all-blank entry yields npos + 1 = 0 and is erased entirely.
    entry.erase(entry.find_last_not_of(" \t") + 1);
    // Bracketed entries are unwrapped because `Url::host` holds IPv6 literals without brackets.
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
      entry = entry.substr(1, entry.size() - 2);
    entry = lower(entry);
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (!entry.empty() &&
        (h == entry || (h.size() > entry.size() && h.ends_with("." + entry))))
      return true;
    i = j + 1;
  }
  return false;
}

// The proxy the HTTP layer (libcurl) would take for this URL, if any.
std::optional<Url> proxy_for(const Url& u) {
  std::string p;
  if (u.scheme == "wss") {
    p = env("https_proxy");
    if (p.empty()) p = env("HTTPS_PROXY");
  } else {
    p = env("http_proxy");  // never HTTP_PROXY, as libcurl: a CGI environment sets that one
  }
  if (p.empty()) p = env("all_proxy");
  if (p.empty()) p = env("ALL_PROXY");
  if (p.empty() || bypasses_proxy(u.host)) return std::nullopt;
  auto proxy = parse_url(p, "http");
  if (!proxy || proxy->scheme != "http")
    throw WebSocketError("proxy no compatible para el WebSocket: " + redact_url(p));
  if (!proxy->port_given) proxy->port = "1080";  // libcurl's default proxy port
  return proxy;
}

// "u%3Ap" gives "u:p". An incomplete escape such as a trailing "%2" is copied literally.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// `EVP_EncodeBlock` writes 4 characters per 3 input bytes plus a terminator. For 5 bytes the
// buffer holds 9 and n is 8, so the resize drops the terminator.
std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A failure with a text of our own (the system's message would say less).
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Plain = websocket::stream<beast::tcp_stream>;
using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// `Ws` selects the plain or TLS stream. The constructor only builds the stream on `io_`, and
// nothing runs until `open` starts the thread.
template <class Ws>
class Connection final : public WebSocket {
 public:
  Connection(const Url& url, std::string redacted, const WebSocketOptions& options)
      : url_(url), redacted_(std::move(redacted)), options_(options) {
    if constexpr (std::is_same_v<Ws, Secure>) {
      tls_.emplace(ssl::context::tls_client);
      tls_->set_verify_mode(ssl::verify_peer);
      use_system_roots(tls_->native_handle());
      ws_.emplace(io_, *tls_);
    } else {
      ws_.emplace(io_);
    }
  }

  // The thread is joinable only after a successful `open`, since `fail_open` joins it. Closing
  // first, then releasing the work guard, lets `run` return before the join.
  ~Connection() override {
    if (thread_.joinable()) {
      close();
      work_.reset();
      io_.stop();
      thread_.join();
    }
  }

  // The deadline timer and the opening coroutine race on the io thread. The caller blocks on the
  // promise, and on failure `fail_open` throws after stopping everything.
  void open(const std::optional<Url>& proxy) {
    auto opened = std::make_shared<std::promise<void>>();
    deadline_.expires_after(options_.open_timeout);
    // On expiry it cancels the resolver and closes the socket, which makes the pending resolve,
    // connect or handshake fail. `timed_out_` then selects the timeout message.
    deadline_.async_wait([this](beast::error_code ec) {
      // Expired just as the opening finished: its handler may already be queued.
      if (ec || opening_done_) return;
      timed_out_ = true;
      resolver_.cancel();
      beast::get_lowest_layer(*ws_).close();
    });
    // Runs on the io thread. Setting `opening_done_` here stops a timer handler that is already
    // queued from closing the finished connection.
    asio::co_spawn(io_, opening(proxy), [this, opened](std::exception_ptr e) {
      opening_done_ = true;
      deadline_.cancel();
      if (e) opened->set_exception(e);
      else opened->set_value();
    });
    // The work guard keeps `run` from returning while no handler is pending.
    thread_ = std::thread([this] { io_.run(); });
    try {
      opened->get_future().get();
    } catch (const Failure& e) {
      fail_open(e.what());
    } catch (const boost::system::system_error& e) {
      // When the deadline fired, the system message is ignored because `fail_open` reports the
      // timeout.
      fail_open(timed_out_ ? "" : e.code().message());  // what() adds the source location
    } catch (const std::exception& e) {
      fail_open(timed_out_ ? "" : e.what());
    }
    open_ = true;
    // The read loop starts only now. It processes pings, pongs and the peer's close for the life
    // of the connection.
    asio::post(io_, [this] { read_next(); });
  }

  void send_text(std::string_view message) override { send(message, false); }
  void send_binary(std::string_view message) override { send(message, true); }

  // Runs on the io thread while the caller waits. A second call finds `open_` false and only calls
  // `drop`, which does nothing once the socket is closed.
  void close() override {
    auto done = std::make_shared<std::promise<void>>();
    asio::post(io_, [this, done] {
      if (!open_ || writing_) {
        // A write stalled on a peer that stopped reading would hold a close handshake behind
        // it: end the connection now, which fails the write at once.
        open_ = false;
        drop();
        done->set_value();
        return;
      }
      open_ = false;
      // The closing handshake waits for the peer's close frame, bounded by the 2 s
      // `handshake_timeout` set in `read_next`. `drop` follows whatever the result.
      ws_->async_close(websocket::close_code::normal, [this, done](beast::error_code) {
        drop();
        done->set_value();
      });
    });
    done->get_future().wait();
  }

  bool is_open() const override { return open_; }

 private:
  asio::awaitable<void> opening(std::optional<Url> proxy) {
    // The TCP connection goes to the proxy when there is one. TLS names, certificates and the Host
    // header always use `url_`.
    const Url& first = proxy ? *proxy : url_;
    auto endpoints = co_await resolver_.async_resolve(first.host, first.port, asio::use_awaitable);
    auto& socket = beast::get_lowest_layer(*ws_);
    co_await socket.async_connect(endpoints, asio::use_awaitable);
    // Small frames go out without delay instead of waiting to coalesce.
    socket.socket().set_option(tcp::no_delay(true));
    if (proxy) co_await tunnel(*proxy);
    if constexpr (std::is_same_v<Ws, Secure>) {
      SSL* s = ws_->next_layer().native_handle();
      beast::error_code not_ip;
      // A host that parses as an address is checked as an IP against the certificate. Any other
      // host is checked as a name.
      asio::ip::make_address(url_.host, not_ip);
      bool literal = !not_ip;
      if (!literal) SSL_set_tlsext_host_name(s, url_.host.c_str());  // SNI takes names only
      X509_VERIFY_PARAM* param = SSL_get0_param(s);
      // A wildcard must be a whole label: "*.example.com" may match, but "w*.example.com" may not.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (literal ? !X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str())
                  : !SSL_set1_host(s, url_.host.c_str()))
        throw Failure("no se pudo preparar la comprobación del certificado");
      try {
        co_await ws_->next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
      } catch (const boost::system::system_error& e) {
        // Read before rethrowing, so a certificate problem is reported by its verification reason
        // rather than as a generic handshake error.
        long verify = SSL_get_verify_result(s);
        // A failure caused by the deadline is rethrown unchanged so `open` reports the timeout.
        if (timed_out_) throw;
        throw Failure(std::string("TLS fallo: ") +
                      (verify != X509_V_OK ? X509_verify_cert_error_string(verify)
                                           : e.code().message().c_str()));
      }
    }
    ws_->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(http::field::user_agent, "RadadUV-agent");
    }));
    websocket::response_type res;
    bool default_port = (url_.scheme == "ws" && url_.port == "80") ||
                        (url_.scheme == "wss" && url_.port == "443");
    std::string host = default_port ? (url_.ipv6 ? "[" + url_.host + "]" : url_.host)
                                    : url_.host_port();
    // `as_tuple` turns the error into a value, so a declined upgrade can be reported with the
    // response status.
    auto [ec] = co_await ws_->async_handshake(res, host, url_.target,
                                              asio::as_tuple(asio::use_awaitable));
    if (ec == websocket::error::upgrade_declined)
      throw Failure("WebSocket rechazado por el servidor (HTTP " +
                    std::to_string(res.result_int()) + ")");
    if (ec) throw boost::system::system_error(ec);
    co_return;
  }

  // HTTP CONNECT through the proxy, so TLS and the upgrade run end to end with the server.
  asio::awaitable<void> tunnel(const Url& proxy) {
    // The CONNECT target is the server's host and port. Proxy credentials are percent-decoded
    // before Base64, so "u%3Ap" is sent as the encoding of "u:p".
    std::string req = "CONNECT " + url_.host_port() + " HTTP/1.1\r\nHost: " + url_.host_port() +
                      "\r\n";
    if (!proxy.userinfo.empty())
      req += "Proxy-Authorization: Basic " + base64(percent_decode(proxy.userinfo)) + "\r\n";
    req += "\r\n";
    auto& socket = beast::get_lowest_layer(*ws_);
    co_await asio::async_write(socket, asio::buffer(req), asio::use_awaitable);
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    co_await http::async_read_header(socket, buf, parser, asio::use_awaitable);
    int status = parser.get().result_int();
    // Only 200 opens the tunnel. Any other status ends the opening with that status in the
    // message.
    if (status != 200)
      throw Failure("el proxy rechazó la conexión (HTTP " + std::to_string(status) + ")");
  }

  void fail_open(const std::string& why) {
    // The io thread is stopped and joined before the socket is dropped, so no handler touches the
    // stream concurrently. Every path out of here throws.
    work_.reset();
    io_.stop();
    thread_.join();
    drop();
    if (timed_out_)
      throw WebSocketError("tiempo agotado al abrir el WebSocket " + redacted_ + " (" +
                           std::to_string(options_.open_timeout.count()) + " ms)");
    throw WebSocketError("no se pudo abrir el WebSocket " + redacted_ + ": " + why);
  }

  void read_next() {
    // The timeouts are set only on the first call, after the opening handshake has used its own
    // deadline.
    if (!reading_started_) {
      reading_started_ = true;
      websocket::stream_base::timeout t;
      t.handshake_timeout = std::chrono::seconds(2);  // now only the closing handshake
      // Beast pings after half the idle time and gives up after all of it: a ping after
      // `ping_interval` of silence, and as long again for its answer.
      t.idle_timeout = 2 * options_.ping_interval;
      t.keep_alive_pings = true;
      ws_->set_option(t);
      ws_->read_message_max(0);  // no limit: what arrives is discarded piece by piece
    }
    // Only kept so that pings, pongs and the peer's close are processed; data is discarded.
    ws_->async_read_some(asio::buffer(scratch_), [this](beast::error_code ec, size_t) {
      if (ec) {
        open_ = false;
        drop();
        return;
      }
      read_next();
    });
  }

  void drop() {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
  }

  void send(std::string_view message, bool binary) {
    // Serialises callers so at most one write is pending on the stream.
    std::lock_guard<std::mutex> one_at_a_time(send_mu_);
    if (!open_) throw WebSocketError("el WebSocket " + redacted_ + " está cerrado");
    auto done = std::make_shared<std::promise<beast::error_code>>();
    // The `message` view stays valid inside the handler because this thread blocks until the write
    // completes.
    asio::post(io_, [this, done, message, binary] {
      // Checked again on the io thread, since `close` may have run after the caller's check.
      if (!open_) {
        done->set_value(asio::error::not_connected);
        return;
      }
      writing_ = true;
      ws_->binary(binary);
      ws_->async_write(asio::buffer(message.data(), message.size()),
                       [this, done](beast::error_code ec, size_t) {
                         writing_ = false;
                         done->set_value(ec);
                       });
    });
    beast::error_code ec = done->get_future().get();
    // Any failed write leaves the connection marked closed.
    if (ec) {
      open_ = false;
      throw WebSocketError("envío por el WebSocket " + redacted_ + " fallido: " +
                           (ec == asio::error::not_connected ? std::string("conexión cerrada")
                                                             : ec.message()));
    }
  }

  Url url_;
  std::string redacted_;
  WebSocketOptions options_;
  // `io_` is declared before every object built on it, so those objects are destroyed first. The
  // hint of 1 matches the single thread that runs it.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::resolver resolver_{io_};
  asio::steady_timer deadline_{io_};
  std::optional<ssl::context> tls_;
  std::optional<Ws> ws_;
  // A reused buffer that each read overwrites.
  std::array<char, 16384> scratch_{};
  std::thread thread_;
  std::mutex send_mu_;
  // Atomic because caller threads read it while the io thread writes it.
  std::atomic<bool> open_{false};
  std::atomic<bool> timed_out_{false};
  bool writing_ = false;  // on the io thread only
  bool opening_done_ = false;  // on the io thread only
  bool reading_started_ = false;
};

}  // namespace

// The proxy lookup can throw before anything is connected. `open` blocks until the connection is
// ready or has failed.
std::unique_ptr<WebSocket> WebSocket::connect(const std::string& url,
                                              const WebSocketOptions& options) {
  auto u = parse_url(url);
  std::string redacted = redact_url(url);
  if (!u || (u->scheme != "ws" && u->scheme != "wss"))
    throw WebSocketError("dirección de WebSocket no válida: " + redacted);
  auto proxy = proxy_for(*u);
  if (u->scheme == "wss") {
    auto c = std::make_unique<Connection<Secure>>(*u, redacted, options);
    c->open(proxy);
    return c;
  }
  auto c = std::make_unique<Connection<Plain>>(*u, redacted, options);
  c->open(proxy);
  return c;
}

std::string redact_url(std::string_view url) {
  std::string_view scheme;
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    scheme = url.substr(0, sep + 3);
    url.remove_prefix(sep + 3);
  }
  url = url.substr(0, url.find_first_of("?#"));
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  // The '@' is searched only in the authority, so an '@' in the path is kept.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.remove_prefix(at + 1);
  }
  return std::string(scheme) + std::string(url);
}

}  // namespace tavro_agent::net
