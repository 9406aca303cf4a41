#pragma once
// A loopback web server (Boost.Beast, 127.0.0.1, a free port) for the browser tests and for
// the WebDriver client's scripted driver: pages registered by path, answers computed by a
// handler, routes that never answer or never finish, a lasting cookie, and what came in
// (requests, hits per path, connections). Connections are kept alive as a browser expects.
// Two instances are two origins. Stopping drops every connection, also those a browser still
// holds open, so the destructor never waits on a peer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavro_agent::testing {

struct PageRequest {
  std::string method;
  std::string target;  ///< path and query
  std::string path;    ///< without the query
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  ///< names lower-cased
  /// The first header of that (lower-case) name, or "".
  std::string header(const std::string& name) const;
};

struct PageResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  /// Answer only after this long (the connection's other requests wait behind it).
  std::chrono::milliseconds delay{0};
};

class PageServer {
 public:
  using Handler = std::function<PageResponse(const PageRequest&)>;

  PageServer();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  uint16_t port() const;
  /// "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "/") const;

  /// Serves `body` at `path` (exact, query ignored); replaces an earlier route there.
  void page(const std::string& path, std::string body,
            std::string content_type = "text/html; charset=utf-8");
  /// Answers requests for `path` through `handler`.
  void route(const std::string& path, Handler handler);
  /// Answers every request whose path starts with `prefix` and has no route of its own (the
  /// longest prefix wins).
  void route_prefix(const std::string& prefix, Handler handler);
  /// Reads the request and never answers: the connection is held until the server stops.
  void never_answer(const std::string& path);
  /// Sends the status line, the headers and `head` (the start of an HTML document), then
  /// nothing more: the document never finishes loading.
  void never_finish(const std::string& path, std::string head);
  /// Sets the cookie `name`=`value` for a day (it outlives the browser), and shows the Cookie
  /// header the request carried in the page's element with id "cookies".
  void lasting_cookie(const std::string& path, const std::string& name, const std::string& value);

  /// Requests for `path` so far (query ignored), answered or not.
  int hits(const std::string& path) const;
  /// Every request so far, in arrival order.
  std::vector<PageRequest> requests() const;
  /// Connections accepted so far.
  int connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavro_agent::testing
