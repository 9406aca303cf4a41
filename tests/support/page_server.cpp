#include "support/page_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tavro_agent::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Header names are lowered, so PageRequest::header must be asked in lower case, e.g. "cookie".
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Replaces the four characters with a special meaning in HTML text and attribute values by their
// entities.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// kAnswer runs a handler, kNever reads without ever answering, and kHead writes a fixed head and
// then holds the connection open.
enum class Kind { kAnswer, kNever, kHead };

struct Route {
  Kind kind = Kind::kAnswer;
  PageServer::Handler handler;
  std::string head;
};

}  // namespace

std::string PageRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

struct PageServer::Impl {
  asio::io_context ioc;
  // The work guard keeps run() from returning while no handler is pending, such as before the
  // first connection.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  std::map<std::string, Route> exact;
  std::map<std::string, Route> prefixes;
  std::map<std::string, int> hits;
  std::vector<PageRequest> requests;
  int connections = 0;

  struct Session;
  std::vector<std::weak_ptr<Session>> sessions;  // touched on the server's thread only

  void accept();
  void stop();

  // The route for a path, and the request recorded; under the lock.
  Route resolve(const PageRequest& req) {
    std::lock_guard<std::mutex> lock(mu);
    ++hits[req.path];
    requests.push_back(req);
    // An exact route beats any prefix.
    if (auto it = exact.find(req.path); it != exact.end()) return it->second;
    const Route* best = nullptr;
    size_t best_len = 0;
    for (const auto& [prefix, route] : prefixes) {
      // The longest matching prefix wins: for /static/img/x both /static and /static/img match,
      // and /static/img is taken.
      if (req.path.rfind(prefix, 0) == 0 && prefix.size() >= best_len) {
        best = &route;
        best_len = prefix.size();
      }
    }
    if (best) return *best;
    // Unknown paths get a plain-text 404 built here; they are still counted in hits and requests
    // above.
    Route missing;
    missing.handler = [](const PageRequest&) {
      PageResponse r;
      r.status = 404;
      r.content_type = "text/plain";
      r.body = "not found";
      return r;
    };
    return missing;
  }
};

struct PageServer::Impl::Session : std::enable_shared_from_this<Session> {
  Session(Impl* server, tcp::socket s)
      : srv(server), sock(std::move(s)), timer(sock.get_executor()) {}

  Impl* srv;
  tcp::socket sock;
  asio::steady_timer timer;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  std::shared_ptr<void> out;  // what is being written, alive until the write ends
  char scratch[512];

  void read() {
    // Cleared before each read because async_read parses into the same object on a kept-alive
    // connection.
    req = {};
    http::async_read(sock, buffer, req, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->on_request();
    });
  }

  void on_request() {
    PageRequest pr;
    pr.method = std::string(req.method_string());
    pr.target = std::string(req.target());
    // The query is cut off for routing, so /p?x=1 is routed and counted as /p, while target keeps
    // the query.
    pr.path = pr.target.substr(0, pr.target.find('?'));
    pr.body = req.body();
    for (const auto& f : req)
      pr.headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
    Route route = srv->resolve(pr);
    if (route.kind == Kind::kNever) return hold();
    if (route.kind == Kind::kHead) {
      // Raw bytes with Connection: close and no length, so the client sees a body that never ends
      // until the connection goes away.
      auto bytes = std::make_shared<std::string>(
          "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
          "Cache-Control: no-store\r\nConnection: close\r\n\r\n" +
          route.head);
      out = bytes;
      asio::async_write(sock, asio::buffer(*bytes),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->close();
                          self->hold();
                        });
      return;
    }
    PageResponse answer;
    // A handler that throws becomes a 500 whose body is the exception text, and the server thread
    // keeps running.
    try {
      answer = route.handler(pr);
    } catch (const std::exception& e) {
      answer.status = 500;
      answer.content_type = "text/plain";
      answer.body = e.what();
    }
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer.status), req.version());
    res->set(http::field::content_type, answer.content_type);
    res->set(http::field::cache_control, "no-store");
    for (const auto& [k, v] : answer.headers) res->insert(k, v);
    res->body() = std::move(answer.body);
    // Keep-alive follows the request; write reads it back to choose between waiting for another
    // request and closing.
    res->keep_alive(req.keep_alive());
    res->prepare_payload();
    out = res;
    if (answer.delay.count() > 0) {
      timer.expires_after(answer.delay);
      // The lambda holds self and res, keeping the session and the response alive through the
      // delay.
      timer.async_wait([self = shared_from_this(), res](beast::error_code ec) {
        if (ec) return self->close();
        self->write(res);
      });
      return;
    }
    write(res);
  }

  void write(const std::shared_ptr<http::response<http::string_body>>& res) {
    http::async_write(sock, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec || !res->keep_alive()) return self->close();
      self->read();
    });
  }

  // Keeps the connection without answering: reads (and drops) whatever comes until the peer
  // closes or the server stops.
  void hold() {
    sock.async_read_some(asio::buffer(scratch),
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                           if (ec) return self->close();
                           self->hold();
                         });
  }

  void close() {
    beast::error_code ec;
    // Cancelling the timer makes a pending delayed answer fire with an error, which just calls
    // close again; errors from shutdown and close are absorbed by ec.
    timer.cancel();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
};

void PageServer::Impl::accept() {
  // Each session is kept alive by its own pending operations. The weak list lets stop reach the
  // sessions without extending their life, and expired entries are pruned on each accept.
  acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
    if (ec) return;  // closed: the server stops
    {
      std::lock_guard<std::mutex> lock(mu);
      // Counted under the mutex because tests read it from their own thread.
      ++connections;
    }
    auto session = std::make_shared<Session>(this, std::move(s));
    sessions.erase(
        std::remove_if(sessions.begin(), sessions.end(), [](const auto& w) { return w.expired(); }),
        sessions.end());
    sessions.push_back(session);
    session->read();
    // Re-arming after each accept keeps one accept pending until the acceptor is closed.
    accept();
  });
}

void PageServer::Impl::stop() {
  std::promise<void> closed;
  // Closing runs on the server thread, where the acceptor and sessions are touched; the promise
  // makes the caller wait until that is done.
  asio::post(ioc, [&] {
    beast::error_code ec;
    acceptor.close(ec);
    for (auto& w : sessions)
      if (auto s = w.lock()) s->close();
    closed.set_value();
  });
  closed.get_future().wait();
  // Whatever is still queued (a delayed answer's timer) is dropped with the context.
  work.reset();
  ioc.stop();
  // Joined after stop, so no handler still runs when Impl is destroyed.
  thread.join();
}

PageServer::PageServer() : impl_(std::make_shared<Impl>()) {
  // Port 0 lets the system pick a free port, which is read back below.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  // The thread holds a raw Impl pointer; the destructor's stop joins the thread before impl_ can
  // be freed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

PageServer::~PageServer() { impl_->stop(); }

uint16_t PageServer::port() const { return impl_->port; }

std::string PageServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

void PageServer::page(const std::string& path, std::string body, std::string content_type) {
  // Body and type are copied into the handler, so every request to the path gets the same answer.
  route(path, [body = std::move(body), type = std::move(content_type)](const PageRequest&) {
    PageResponse r;
    r.body = body;
    r.content_type = type;
    return r;
  });
}

void PageServer::route(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Registering a path again replaces the earlier route, whatever its kind.
  impl_->exact[path] = Route{Kind::kAnswer, std::move(handler), {}};
}

void PageServer::route_prefix(const std::string& prefix, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->prefixes[prefix] = Route{Kind::kAnswer, std::move(handler), {}};
}

void PageServer::never_answer(const std::string& path) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->exact[path] = Route{Kind::kNever, {}, {}};
}

void PageServer::never_finish(const std::string& path, std::string head) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->exact[path] = Route{Kind::kHead, {}, std::move(head)};
}

void PageServer::lasting_cookie(const std::string& path, const std::string& name,
                                const std::string& value) {
  route(path, [name, value](const PageRequest& req) {
    PageResponse r;
    // A Max-Age of 86400 s makes this a stored cookie lasting one day rather than a session
    // cookie; the page prints back the Cookie header the request carried, escaped.
    r.headers.emplace_back("Set-Cookie", name + "=" + value + "; Max-Age=86400; Path=/");
    r.body = "<!doctype html><title>cookie</title><p id=\"cookies\">" +
             html_escape(req.header("cookie")) + "</p>";
    return r;
  });
}

int PageServer::hits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->hits.find(path);
  // Paths never requested count 0; counts are keyed by path without the query.
  return it == impl_->hits.end() ? 0 : it->second;
}

std::vector<PageRequest> PageServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

int PageServer::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connections;
}

}  // namespace tavro_agent::testing
