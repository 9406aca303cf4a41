#pragma once
/// Blocking HTTP over libcurl. Every call opens its own connection and closes it when the call
/// ends (nothing is pooled, except through a KeepAliveConnection). TLS peers are always verified; the system's proxy settings
/// (http_proxy, https_proxy, no_proxy) are honoured. A cancellation token aborts a transfer at
/// once, whether it is connecting, waiting or reading.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro_agent/base/cancellation.h"

namespace tavro_agent::net {

/// Header lines in the order given (requests) or received (responses).
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  ///< sent as is when not empty (or when the method is POST/PUT/PATCH)
  /// Limit on the whole call, from connecting to the last byte; zero means none.
  std::chrono::milliseconds timeout{0};
  /// Limit on establishing the connection; zero means: bounded by `timeout` only.
  std::chrono::milliseconds connect_timeout{0};
  /// Abort when no byte arrives for this long; zero means no limit.
  std::chrono::milliseconds read_timeout{0};
  /// TCP keep-alive probes, so that a dead peer on a long-lived stream is noticed.
  bool tcp_keepalive = false;
  bool follow_redirects = false;
  /// Schemes a redirect may lead to, as libcurl lists them ("https"); "": http and https.
  std::string redirect_protocols;
  /// Bypasses every proxy setting: loopback peers (a local driver) must be reached directly.
  bool no_proxy = false;
  /// Aborts the transfer when it fires; a default token never does.
  base::CancellationToken cancel;
};

struct Response {
  long status = 0;
  Headers headers;  ///< names lower-cased, values trimmed; of the final response only
  std::string body;

  /// The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  /// The media type of Content-Type, lower-cased, without parameters ("" when absent).
  std::string media_type() const;
};

/// A transfer that failed below HTTP: no connection, time-out, broken stream, TLS failure.
/// The text is libcurl's description with the URL.
class TransportError : public std::runtime_error {
 public:
  TransportError(const std::string& what, bool timed_out)
      : std::runtime_error(what), timed_out_(timed_out) {}
  bool timed_out() const { return timed_out_; }

 private:
  bool timed_out_;
};

/// The transfer was aborted by its cancellation token.
class Cancelled : public TransportError {
 public:
  Cancelled() : TransportError("cancelled", false) {}
};

/// A redirect led to a scheme that Request::redirect_protocols does not allow; nothing was
/// sent to its target. `url` is where it led, made absolute.
class RedirectRefused : public TransportError {
 public:
  explicit RedirectRefused(std::string url)
      : TransportError("redireccion rechazada a " + url, false), url_(std::move(url)) {}
  const std::string& url() const { return url_; }

 private:
  std::string url_;
};

/// An error status (400 and above) where the caller wanted success. Its text names the status
/// and the URL: "HTTP 404 for url http://host/v1/x".
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(long status, std::string url, std::string body = {});
  long status() const { return status_; }
  const std::string& url() const { return url_; }
  const std::string& body() const { return body_; }

 private:
  long status_;
  std::string url_;
  std::string body_;
};

/// Performs one request and reads the whole body. Any status is returned; only transport
/// failures and cancellation throw (TransportError, Cancelled).
Response request(const Request& req);

/// One connection kept alive across requests to the same peer (a session with a local driver):
/// the libcurl handle and its connection are reused, so a series of small calls pays no new
/// handshake each. Not thread-safe; same errors as request().
class KeepAliveConnection {
 public:
  KeepAliveConnection();
  ~KeepAliveConnection();
  KeepAliveConnection(const KeepAliveConnection&) = delete;
  KeepAliveConnection& operator=(const KeepAliveConnection&) = delete;
  Response request(const Request& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A response read piece by piece. `open` returns once the status line and headers of the
/// final response have arrived; the body is read only when the caller asks, so a slow
/// consumer holds the connection without buffering. Closing (or destroying) the stream closes
/// the connection, which is the peer's only notice that the reader went away.
class Stream {
 public:
  /// Throws TransportError / Cancelled when no response arrives.
  static std::unique_ptr<Stream> open(const Request& req);

  virtual ~Stream() = default;
  virtual long status() const = 0;
  virtual const Headers& headers() const = 0;
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  virtual std::string media_type() const = 0;
  virtual const std::string& url() const = 0;

  /// The next piece of the body: false at the clean end of the body. Blocks until bytes
  /// arrive; throws TransportError on a broken transfer, Cancelled when the token fires.
  virtual bool read(std::string& chunk) = 0;
  /// Reads the rest of the body, up to `limit` bytes (the excess is discarded).
  virtual std::string read_all(size_t limit = 16 * 1024 * 1024) = 0;
  /// Closes the connection at once; later reads return false. Safe to call twice.
  virtual void close() = 0;
};

/// Progress: (bytes received so far, total announced by Content-Length).
using ProgressFn = std::function<void(uint64_t received, uint64_t total)>;
/// Receives each piece of a downloaded body, in order.
using SinkFn = std::function<void(std::string_view chunk)>;

/// Downloads a body into `sink`. `progress` is called after every piece, and only when the
/// server announced the total size. An error status throws HttpStatusError before any byte
/// reaches the sink; transport failures throw TransportError. Returns the response (with an
/// empty body).
Response download(const Request& req, const SinkFn& sink, const ProgressFn& progress = {});

/// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;                     ///< form field name
  std::string data;                     ///< the content
  std::optional<std::string> filename;  ///< sent as the part's file name when present
  std::string content_type;  ///< "" lets libcurl choose (application/octet-stream for files)
};

/// POSTs (or PUTs, with that `req.method`) a multipart/form-data body made of `parts`;
/// `req.body` is ignored.
Response upload_multipart(const Request& req, const std::vector<MultipartPart>& parts);

/// Percent-encodes a query component (RFC 3986 unreserved characters kept).
std::string url_escape(std::string_view text);

/// Appends query parameters to `url` ("?" or "&" as needed), each name and value escaped.
std::string with_query(const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace tavro_agent::net
