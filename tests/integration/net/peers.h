#pragma once
// Peers for the WebSocket client's tests: a Beast WebSocket server (plain or TLS) that records
// what it receives, refuses the upgrade or stops reading, a CONNECT proxy, and certificates
// made with the openssl program at test time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavro_agent::testing {

struct Received {
  bool binary;
  std::string data;
};

class WsServer {
 public:
  enum class Mode {
    kRecord,   // accept and record every message, answering pings as Beast does
    kRefuse,   // answer the upgrade request with 401
    kStall,    // accept the upgrade, then never read again (no pongs, full buffers)
  };
  /// `cert_dir`: serve TLS with its server key and `cert_name`.pem.
  explicit WsServer(Mode mode, std::optional<std::filesystem::path> cert_dir = std::nullopt,
                    std::string cert_name = "server");
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  uint16_t port() const { return port_; }
  /// Waits for `n` messages (or the limit) and returns what came.
  std::vector<Received> wait_messages(size_t n, std::chrono::milliseconds limit);
  /// Waits for the client's close frame; its code, or nullopt.
  std::optional<int> wait_close(std::chrono::milliseconds limit);
  std::string target();  // of the last upgrade request

 private:
  void run();
  template <class Stream>
  void serve(Stream& stream);

  Mode mode_;
  std::optional<std::filesystem::path> cert_dir_;
  std::string cert_name_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  std::optional<int> close_code_;
  std::string target_;
  int conn_fd_ = -1;
  bool stopping_ = false;
};

/// HTTP CONNECT proxy: records each request line, then relays bytes both ways. With `refuse`
/// it answers 407 instead.
class ConnectProxy {
 public:
  explicit ConnectProxy(bool refuse = false);
  ~ConnectProxy();
  uint16_t port() const { return port_; }
  std::vector<std::string> requests();

 private:
  void run();
  void relay(int client);
  bool refuse_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::thread> relays_;
  std::vector<int> fds_;
  bool stopping_ = false;
};

/// In `dir`: ca.pem (a test CA), other-ca.pem (an unrelated CA), server.pem (localhost and
/// 127.0.0.1, signed by ca.pem), elsewhere.pem (for another name, signed by ca.pem) and
/// server.key (the key of both). Throws when openssl fails.
void make_certificates(const std::filesystem::path& dir);

}  // namespace tavro_agent::testing
