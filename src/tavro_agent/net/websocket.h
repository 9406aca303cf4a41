#pragma once
/// A WebSocket client (Boost.Beast) for a connection that this side only sends on: ws://, and
/// wss:// through OpenSSL with the peer's certificate, SNI and host name checked against the
/// system's roots (SSL_CERT_FILE / SSL_CERT_DIR honoured; the system store on Windows). The
/// proxy environment that the HTTP layer honours (https_proxy, http_proxy, no_proxy) is used
/// through CONNECT. Keep-alive pings run in the background and one pending read discards
/// whatever the peer sends, so a dead peer is noticed and the connection closed.
/// No error text names the URL's query: it may hold a token.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavro_agent::net {

struct WebSocketOptions {
  /// Limit on connecting, the proxy's CONNECT, TLS and the upgrade together.
  std::chrono::milliseconds open_timeout{15000};
  /// A ping after this much silence; a ping left unanswered as long closes the connection.
  std::chrono::milliseconds ping_interval{20000};
};

/// Opening failed, the handshake was refused, or the connection broke or was closed.
class WebSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WebSocket {
 public:
  /// Opens `url` (ws:// or wss://); throws WebSocketError. A refused upgrade names the status:
  /// "WebSocket rechazado por el servidor (HTTP 401)".
  static std::unique_ptr<WebSocket> connect(const std::string& url,
                                            const WebSocketOptions& options = {});

  virtual ~WebSocket() = default;
  /// Send one message and block until the connection has accepted it (no queue of our own,
  /// so a slow peer slows the sender). One send at a time. Throw WebSocketError.
  virtual void send_text(std::string_view message) = 0;
  virtual void send_binary(std::string_view message) = 0;
  /// Closes the connection; callable from any thread: a send blocked on a stalled peer ends
  /// at once with WebSocketError. Safe to call twice.
  virtual void close() = 0;
  /// False once closed, broken, or closed by the peer.
  virtual bool is_open() const = 0;
};

/// The path and host of `url` without its query and credentials, for error texts and logs.
std::string redact_url(std::string_view url);

}  // namespace tavro_agent::net
