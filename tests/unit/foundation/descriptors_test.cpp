// What programs started by the tools receive of the agent: the three standard streams and
// nothing else, and the agent's own descriptors are close-on-exec in the first place.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "support/temp_dir.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/net/http.h"
#include "tavro_agent/tools/_util.h"

namespace tavro_agent {
namespace {

namespace fs = std::filesystem;

struct OwnedFd {
  int fd;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

std::string link_of(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// A loopback listener that accepts one connection and never answers.
struct SilentServer {
  OwnedFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  SilentServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener.fd, 1) != 0 ||
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("loopback listener");
    }
    port = ntohs(a.sin_port);
  }
  int accept_one() {
    pollfd p{listener.fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return -1;
    return ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

TEST(Descriptors, AChildGetsOnlyTheThreeStandardStreams) {
  testing::TempDir dir;
  // Descriptors opened without close-on-exec, as a library might: a file and a socket.
  OwnedFd file{::open((dir / "held-open").c_str(), O_WRONLY | O_CREAT, 0600)};
  OwnedFd sock{::socket(AF_INET, SOCK_STREAM, 0)};
  ASSERT_GE(file.fd, 3);
  ASSERT_GE(sock.fd, 3);
  ASSERT_FALSE(close_on_exec(file.fd));
  // The listing opens one folder descriptor of its own, the lowest free number: 3.
  auto r = tools::util::run_cmd({"/bin/ls", "-1", "/proc/self/fd"}, 10);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "0\n1\n2\n3\n")
      << tools::util::run_cmd({"/bin/ls", "-l", "/proc/self/fd"}, 10).out;
}

TEST(Descriptors, TheAgentsOwnAreCloseOnExec) {
  testing::TempDir dir;
  const fs::path log = dir / "agent.log";
  base::init_logging(log);
  base::logger("web")->info("abierto");
  std::set<std::string> checked;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    if (link_of(fd) != log.string()) continue;
    EXPECT_TRUE(close_on_exec(fd)) << "the log file";
    checked.insert("log");
  }
  EXPECT_TRUE(checked.count("log"));

  // libcurl's connection to the backend, while the request is in flight.
  SilentServer server;
  std::thread client([&] {
    net::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(server.port) + "/v1/chat";
    req.timeout = std::chrono::seconds(10);
    try {
      net::request(req);
    } catch (const std::exception&) {
      // the server closes without answering
    }
  });
  OwnedFd accepted{server.accept_one()};
  ASSERT_GE(accepted.fd, 0);
  bool found = false;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    if (fd == accepted.fd || fd == server.listener.fd) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != server.port) continue;
    found = true;
    EXPECT_TRUE(close_on_exec(fd)) << "the HTTP connection, fd " << fd;
  }
  EXPECT_TRUE(found);
  ::close(accepted.fd);
  accepted.fd = -1;
  client.join();
}

}  // namespace
}  // namespace tavro_agent
