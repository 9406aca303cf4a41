#pragma once
// A bare HTTP client of the presence stream and the fixture of two accounts, ana with m1 and
// luis with m2, that the presence and unattended-access tests share.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "fixture.h"
#include "tavro_agent/net/http.h"

namespace tavro_agent::testing {

using base::Json;

// A bare HTTP/1.1 client on a socket of its own: the test decides when it reads and how it
// closes.
class Raw {
 public:
  Raw(uint16_t port, const std::string& request, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{0, 200 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect");
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      throw std::runtime_error("send");
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  /// Reads until `text` arrived (true) or the peer closed or 20 s passed (false).
  bool read_until(const std::string& text) { return read_from(text, 0); }
  /// Reads until `text` arrives anew, after what was read so far (true), or as read_until.
  bool read_new(const std::string& text) { return read_from(text, got_.size()); }
  /// True once the peer closed the connection (within 20 s).
  bool closed_by_peer() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n > 0) got_.append(buf, static_cast<size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
    }
    return false;
  }
  /// Closes with a reset, as a connection that breaks does.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
  int status() {
    read_until("\r\n");
    return got_.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(got_.substr(9, 3)) : 0;
  }
  const std::string& got() const { return got_; }

 private:
  bool read_from(const std::string& text, size_t from) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got_.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return false;
      if (n > 0) got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  int fd_ = -1;
  std::string got_;
};

class PresenceTest : public BackendTest {
 protected:
  std::string login(const std::string& email, const std::string& password) {
    net::Request r;
    r.method = "POST";
    r.url = server->url() + "/v1/auth/agent_login";
    r.body = Json{{"email", email}, {"password", password}}.dump();
    return Json::parse(net::request(r).body)["access_token"];
  }
  net::Response call(const std::string& method, const std::string& path, const std::string& token,
                     const Json& body = Json::object()) {
    net::Request r;
    r.method = method;
    r.url = server->url() + path;
    r.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    if (method == "POST") r.body = body.dump();
    r.timeout = std::chrono::seconds(15);
    return net::request(r);
  }
  std::string token_from(const std::string& path, const std::string& token, const Json& body) {
    return Json::parse(call("POST", path, token, body).body)["access_token"];
  }
  std::unique_ptr<Raw> listen(const std::string& token, const std::string& machine,
                              int rcvbuf = 0) {
    return std::make_unique<Raw>(server->port(),
                                 "GET /v1/agents/listen?machine_id=" + machine +
                                     " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                                     "\r\n\r\n",
                                 rcvbuf);
  }
  void SetUp() override {
    BackendTest::SetUp();
    ana = login(kEmail, kPassword);
    luis = login(kOtherEmail, kOtherPassword);
    ASSERT_EQ(call("POST", "/v1/machines/register", ana, {{"machine_id", "m1"}}).status, 200);
    ASSERT_EQ(call("POST", "/v1/machines/register", luis, {{"machine_id", "m2"}}).status, 200);
  }
  std::string ana, luis;
};

}  // namespace tavro_agent::testing
