/*
 * Runs a thread-per-connection loopback HTTP server. The constructor opens the listening socket
 * and starts accept_loop, which records each accepted descriptor and spawns serve for it. serve
 * reads exactly one request, passes stream-path GETs to the stream handler, records every other
 * request before answering it, and then closes the socket. The destructor sets stopping_, shuts
 * down the listener and every open socket so blocked reads and hold loops return, then joins all
 * threads.
 */
#include "support/raw_http_server.h"

#include "support/loopback.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace tavro_agent::testing {

namespace {

// send may write fewer bytes than asked, hence the loop. MSG_NOSIGNAL makes a vanished peer return
// an error instead of raising SIGPIPE; an error or a zero-byte write gives false.
bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads one request: head up to the blank line, then Content-Length bytes of body.
bool read_request(int fd, RawRequest& req) {
  std::string buf;
  char tmp[4096];
  size_t head_end;
  // recv returning 0 or failing (peer closed, or the destructor's shutdown) abandons the request.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
    if (r <= 0) return false;
    buf.append(tmp, static_cast<size_t>(r));
  }
  std::string head = buf.substr(0, head_end);
  std::string rest = buf.substr(head_end + 4);
  auto line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  // The header block excludes the request line and is empty when the head holds only that line.
  req.headers = line_end == std::string::npos ? "" : head.substr(line_end + 2);
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  // For "GET /a?b=1 HTTP/1.1", sp1 is 3 and sp2 is 10, so target is the 6 characters "/a?b=1".
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t length = 0;
  std::string lower = req.headers;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  auto cl = lower.find("content-length:");
  // Header names are matched on a lower-cased copy; 15 is the length of "content-length:", and
  // stoul skips the spaces after it. With no such header, no body is read.
  if (cl != std::string::npos) length = std::stoul(lower.substr(cl + 15));
  // Bytes already read past the blank line count toward the body.
  while (rest.size() < length) {
    ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
    if (r <= 0) return false;
    rest.append(tmp, static_cast<size_t>(r));
  }
  req.body = rest.substr(0, length);
  return true;
}

}  // namespace

bool RawConnection::write(const std::string& bytes) {
  return write_all(fd_, bytes.data(), bytes.size());
}

bool RawConnection::start_event_stream() {
  return write(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Connection: close\r\n\r\n");
}

bool RawConnection::hold(const std::function<bool()>& done) {
  while (!stopping_) {
    // done is checked before every poll, and the 20 ms poll bounds how long a change to stopping_
    // goes unseen.
    if (done && done()) return true;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char c;
      // MSG_PEEK leaves data unread; only a zero-byte result (orderly close) ends the hold, so
      // incoming data is ignored.
      if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;  // peer closed
    }
  }
  return false;
}

RawHttpServer::RawHttpServer(std::string stream_path, StreamHandler on_stream)
    : stream_path_(std::move(stream_path)), on_stream_(std::move(on_stream)) {
  listen_fd_ = listen_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawHttpServer::~RawHttpServer() {
  // Set first so that accept_loop, whose accept fails after the shutdown, returns instead of
  // retrying.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the sockets are touched, so no thread or descriptor is added while they are shut
  // down and joined.
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard<std::mutex> lock(threads_mu_);
    // This wakes serve threads blocked in recv; serve still closes each descriptor itself.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
}

std::string RawHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawHttpServer::set_status(int status) { status_ = status; }

void RawHttpServer::set_answer(Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_ = std::move(answer);
}

std::string RawHttpServer::respond(int status, const std::string& json_body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(json_body.size()) + "\r\nConnection: close\r\n\r\n" + json_body;
}

std::vector<RawRequest> RawHttpServer::recorded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return recorded_;
}

std::vector<RawRequest> RawHttpServer::recorded(const std::string& path) const {
  std::vector<RawRequest> out;
  for (auto& r : recorded())
    if (r.target.rfind(path, 0) == 0) out.push_back(r);
  return out;
}

bool RawHttpServer::wait_for(const std::function<bool()>& pred,
                             std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last check after the deadline still counts a predicate that became true at the end.
  return pred();
}

void RawHttpServer::accept_loop() {
  while (!stopping_) {
    // SOCK_CLOEXEC keeps accepted sockets out of any program started through exec.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // The descriptor is listed under the lock before its thread starts, so the destructor can
    // always shut it down.
    std::lock_guard<std::mutex> lock(threads_mu_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawHttpServer::serve(int fd) {
  RawRequest req;
  if (read_request(fd, req)) {
    // Stream connections are counted but never recorded.
    if (req.method == "GET" && req.target.rfind(stream_path_, 0) == 0) {
      ++streams_;
      RawConnection conn(fd, stopping_);
      on_stream_(req, conn);
    } else {
      Answer answer;
      {
        std::lock_guard<std::mutex> lock(mu_);
        recorded_.push_back(req);
        // Copied under the lock so set_answer may replace it meanwhile; the handler then runs
        // without holding mu_.
        answer = answer_;
      }
      RawConnection conn(fd, stopping_);
      if (!answer || !answer(req, conn)) {
        std::string res = respond(status_, "{}");
        write_all(fd, res.data(), res.size());
      }
    }
  }
  // Closing and unlisting under the destructor's lock keeps it from shutting down a descriptor
  // number already closed and reused.
  std::lock_guard<std::mutex> lock(threads_mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
}

}  // namespace tavro_agent::testing
