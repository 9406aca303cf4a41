/*
 * Provides network peers on loopback for the WebSocket client's tests. WsServer accepts one
 * connection at a time on its own thread, wraps it in TLS when a certificate dir is given, reads
 * the HTTP upgrade request, and then records messages, refuses the upgrade or stalls. ConnectProxy
 * starts a relay thread for each client; the relay reads the CONNECT line and copies bytes between
 * the client and a loopback port. Each class shares its state with test threads under one mutex,
 * and each destructor shuts its sockets down to wake a blocked accept, read or poll before
 * joining. make_certificates runs the openssl program to build the CAs and server certificates.
 */
#include "peers.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "support/loopback.h"

namespace tavro_agent::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

WsServer::WsServer(Mode mode, std::optional<std::filesystem::path> cert_dir, std::string cert_name)
    : mode_(mode), cert_dir_(std::move(cert_dir)), cert_name_(std::move(cert_name)) {
  // listen_loopback fills port_ before the thread starts, so port() is valid as soon as the
  // constructor returns.
  listen_fd_ = listen_loopback(port_);
  thread_ = std::thread([this] { run(); });
}

WsServer::~WsServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Shutting down the live connection makes serve's blocking read fail, which returns it to the
    // accept loop.
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
  }
  // Wakes a kStall serve waiting for stopping_.
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  thread_.join();
  ::close(listen_fd_);
}

std::vector<Received> WsServer::wait_messages(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
  // Returns whatever has arrived, even fewer than n once the limit passes.
  return received_;
}

std::optional<int> WsServer::wait_close(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, limit, [&] { return close_code_.has_value(); });
  return close_code_;
}

std::string WsServer::target() {
  std::lock_guard<std::mutex> lock(mu_);
  return target_;
}

void WsServer::run() {
  while (true) {
    // accept fails after the destructor shuts down the listening socket, which ends the thread.
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // stopping_ is checked under the lock because the destructor has already shut down conn_fd_,
      // so a connection accepted now would never be woken.
      if (stopping_) {
        ::close(fd);
        return;
      }
      conn_fd_ = fd;
    }
    asio::io_context io;
    // The socket adopts fd and closes it when it is destroyed at the end of this iteration.
    tcp::socket sock(io, tcp::v4(), fd);
    try {
      if (cert_dir_) {
        ssl::context ctx(ssl::context::tls_server);
        // The certificate file follows cert_name_, but the key is always server.key, which both
        // server certificates share.
        ctx.use_certificate_chain_file((*cert_dir_ / (cert_name_ + ".pem")).string());
        ctx.use_private_key_file((*cert_dir_ / "server.key").string(), ssl::context::pem);
        beast::ssl_stream<tcp::socket> tls(std::move(sock), ctx);
        tls.handshake(ssl::stream_base::server);
        serve(tls);
      } else {
        serve(sock);
      }
    } catch (const std::exception&) {
      // the client went away or failed its handshake: wait for the next one
    }
    std::lock_guard<std::mutex> lock(mu_);
    conn_fd_ = -1;
  }
}

template <class Stream>
void WsServer::serve(Stream& stream) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  // The request is read before any reply, so target_ is recorded for refused upgrades too.
  http::read(stream, buf, req);
  {
    std::lock_guard<std::mutex> lock(mu_);
    target_ = std::string(req.target());
  }
  if (mode_ == Mode::kRefuse) {
    http::response<http::string_body> res{http::status::unauthorized, req.version()};
    res.body() = R"({"detail":"token"})";
    res.prepare_payload();
    http::write(stream, res);
    return;
  }
  websocket::stream<Stream&> ws(stream);
  // A limit of 0 removes the cap on message size.
  ws.read_message_max(0);
  ws.accept(req);
  if (mode_ == Mode::kStall) {
    std::unique_lock<std::mutex> lock(mu_);
    // Reads nothing more, so pings go unanswered and buffers fill, until the destructor sets
    // stopping_.
    cv_.wait(lock, [&] { return stopping_; });
    return;
  }
  while (true) {
    beast::flat_buffer msg;
    beast::error_code ec;
    ws.read(msg, ec);
    std::lock_guard<std::mutex> lock(mu_);
    if (ec) {
      // A close code is stored only when the client sent a close frame; any other error just ends
      // the connection.
      if (ec == websocket::error::closed) close_code_ = static_cast<int>(ws.reason().code);
      cv_.notify_all();
      return;
    }
    received_.push_back({!ws.got_text(), beast::buffers_to_string(msg.data())});
    cv_.notify_all();
  }
}

ConnectProxy::ConnectProxy(bool refuse) : refuse_(refuse) {
  listen_fd_ = listen_loopback(port_);
  thread_ = std::thread([this] { run(); });
}

ConnectProxy::~ConnectProxy() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Shuts down every client and server socket so each relay's poll and recv return.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  // Relays are joined after the accept thread, so no new relay is added during the joins.
  for (auto& t : relays_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
}

std::vector<std::string> ConnectProxy::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void ConnectProxy::run() {
  while (true) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(fd);
    relays_.emplace_back([this, fd] { relay(fd); });
  }
}

void ConnectProxy::relay(int client) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::recv(client, &c, 1, 0) == 1) head += c;
  std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(line);
  }
  auto send_all = [](int fd, const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  };
  auto colon = line.rfind(':');
  auto space = line.find(' ', colon);
  if (refuse_ || !line.starts_with("CONNECT ") || colon == std::string::npos) {
    send_all(client, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  int server = connect_loopback(static_cast<uint16_t>(std::stoi(line.substr(colon + 1, space))));
  // Answers 502 when the loopback port cannot be reached.
  if (server < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(server);
  }
  send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  char buf[16384];
  // Copies whichever side is readable to the other; on EOF, error or a short send, the opposite
  // side is shut down so its peer sees the end, and the relay returns.
  while (::poll(p, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
        ::shutdown(p[1 - i].fd, SHUT_RDWR);
        return;
      }
    }
  }
}

void make_certificates(const std::filesystem::path& dir) {
  // Runs each command inside dir with its output discarded; a nonzero exit throws with the command
  // in the message.
  auto run = [&](const std::string& cmd) {
    std::string full = "cd '" + dir.string() + "' && " + cmd + " >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
  };
  auto write = [&](const char* name, const char* text) { std::ofstream(dir / name) << text; };
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string ca_ext =
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign";
  // Both CAs are self-signed with CA:TRUE and keyCertSign and are valid for two days.
  run("openssl req -x509 " + key + " -keyout ca.key -out ca.pem -days 2 -subj /CN=Test-CA" +
      ca_ext);
  run("openssl req -x509 " + key + " -keyout other-ca.key -out other-ca.pem -days 2" +
      " -subj /CN=Other-CA" + ca_ext);
  // One key and CSR serve both server certificates; only the subjectAltName taken from each .ext
  // file differs.
  run("openssl req " + key + " -keyout server.key -out server.csr -subj /CN=localhost");
  write("server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  write("elsewhere.ext", "subjectAltName=DNS:elsewhere.test\n");
  for (const char* name : {"server", "elsewhere"})
    run(std::string("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial") +
        " -days 2 -out " + name + ".pem -extfile " + name + ".ext");
}

}  // namespace tavro_agent::testing
