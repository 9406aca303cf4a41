#pragma once
// A loopback HTTP server for tests that need a peer misbehaving at the byte level: a stream
// handler writes whatever bytes it likes on the raw socket (malformed events, silence that
// keeps the connection open, an early close); every other request is recorded and answered
// with a fixed status.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro_agent::testing {

struct RawRequest {
  std::string method;
  std::string target;  ///< path and query
  std::string headers;  ///< the raw header block
  std::string body;
};

/// The stream side of one connection: write bytes, or wait until the test (or stop) ends it.
class RawConnection {
 public:
  explicit RawConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  /// False once the peer is gone.
  bool write(const std::string& bytes);
  /// Writes the status line and headers of an event stream.
  bool start_event_stream();
  /// Calls `done` every few milliseconds until it returns true, the peer closes, or the
  /// server stops; true when `done` did.
  bool hold(const std::function<bool()>& done);
  int fd() const { return fd_; }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

class RawHttpServer {
 public:
  /// Answers GET requests whose path starts with `stream_path` through `on_stream`; the
  /// connection is closed when it returns.
  using StreamHandler = std::function<void(const RawRequest&, RawConnection&)>;

  RawHttpServer(std::string stream_path, StreamHandler on_stream);
  ~RawHttpServer();

  uint16_t port() const { return port_; }
  std::string url() const;
  /// Status of the answers to recorded requests (200 with "{}" by default).
  void set_status(int status);
  /// When set, answers each recorded request itself: it writes a whole response on the
  /// connection (see `respond`) or holds it open, and returns true; false leaves the
  /// request to the fixed status.
  using Answer = std::function<bool(const RawRequest&, RawConnection&)>;
  void set_answer(Answer answer);
  /// A complete JSON response that closes the connection.
  static std::string respond(int status, const std::string& json_body);

  std::vector<RawRequest> recorded() const;
  /// Recorded requests whose path starts with `path`.
  std::vector<RawRequest> recorded(const std::string& path) const;
  /// Connections made to the stream path so far.
  int stream_connections() const { return streams_; }
  /// Waits (real time) until `pred` holds over the server's state.
  bool wait_for(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  void accept_loop();
  void serve(int fd);

  std::string stream_path_;
  StreamHandler on_stream_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> streams_{0};
  std::atomic<int> status_{200};
  Answer answer_;  // guarded by mu_
  mutable std::mutex mu_;
  std::vector<RawRequest> recorded_;
  std::thread acceptor_;
  std::mutex threads_mu_;
  std::list<std::thread> threads_;
  std::vector<int> open_fds_;
};

}  // namespace tavro_agent::testing
