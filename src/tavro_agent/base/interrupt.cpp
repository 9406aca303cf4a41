#include "tavro_agent/base/interrupt.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "tavro_agent/base/logging.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace tavro_agent::base {

namespace {

void call_guarded(const std::function<void()>& fn) {
  if (!fn) return;
  try {
    fn();
  } catch (...) {
    logger("interrupt")->error("interrupt handler failed: {}", describe_current_exception());
  }
}

}  // namespace

#ifdef _WIN32

namespace {

// The console's control handler runs on a thread the system creates, so it may take locks;
// it only hands the event to the guard's thread.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool installed = false;
  bool pending = false;
  bool quit = false;
  bool handled = false;  // the guard's thread has run the callback
};

Shared& shared() {
  static Shared* s = new Shared();  // a late console event must never meet a destroyed lock
  return *s;
}

BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  Shared& s = shared();
  std::unique_lock<std::mutex> lock(s.mu);
  if (!s.installed) return FALSE;
  s.pending = true;
  s.cv.notify_all();
  // After a close, log-off or shut-down the system ends the process once this returns: give
  // the stop a moment to take effect first.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) {
    s.cv.wait_for(lock, std::chrono::seconds(4), [&] { return s.handled || s.quit; });
  }
  return TRUE;
}

}  // namespace

struct InterruptGuard::Impl {
  std::function<void()> on_interrupt;
  std::thread watcher;
};

InterruptGuard::InterruptGuard(std::function<void()> on_interrupt) : impl_(new Impl) {
  impl_->on_interrupt = std::move(on_interrupt);
  Shared& s = shared();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.installed = true;
    s.pending = s.quit = s.handled = false;
  }
  SetConsoleCtrlHandler(on_console_event, TRUE);
  impl_->watcher = std::thread([impl = impl_] {
    Shared& sh = shared();
    std::unique_lock<std::mutex> lock(sh.mu);
    sh.cv.wait(lock, [&] { return sh.pending || sh.quit; });
    if (sh.quit) return;
    lock.unlock();
    call_guarded(impl->on_interrupt);
    lock.lock();
    sh.handled = true;
    sh.cv.notify_all();
  });
}

InterruptGuard::~InterruptGuard() {
  SetConsoleCtrlHandler(on_console_event, FALSE);
  Shared& s = shared();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.installed = false;
    s.quit = true;
    s.cv.notify_all();
  }
  if (impl_->watcher.joinable()) impl_->watcher.join();
  delete impl_;
}

#else  // POSIX

namespace {

// A self-pipe for the process's lifetime: the handler only writes one byte to it, and since it
// is never closed, a signal racing the guard's end never writes to a reused descriptor.
constexpr char kSignalByte = 's';
constexpr char kQuitByte = 'q';

std::atomic<int> g_write_fd{-1};
int g_read_fd = -1;

void make_pipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe(fds) != 0) {
      throw std::system_error(errno, std::generic_category(), "interrupt pipe");
    }
    for (int fd : fds) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    g_read_fd = fds[0];
    g_write_fd.store(fds[1]);
  });
}

void drain_pipe() {
  char buf[64];
  while (::read(g_read_fd, buf, sizeof buf) > 0) {
  }
}

void write_byte(char c) {
  int fd = g_write_fd.load();
  if (fd < 0) return;
  // Full pipe: an earlier byte is still unread, which wakes the watcher just as well.
  while (::write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

extern "C" void on_signal(int) {
  const int saved = errno;
  write_byte(kSignalByte);
  errno = saved;
}

constexpr int kSignals[] = {SIGINT, SIGTERM};

}  // namespace

struct InterruptGuard::Impl {
  std::function<void()> on_interrupt;
  struct sigaction previous[std::size(kSignals)] = {};
  std::thread watcher;
};

InterruptGuard::InterruptGuard(std::function<void()> on_interrupt) : impl_(new Impl) {
  impl_->on_interrupt = std::move(on_interrupt);
  try {
    make_pipe();
  } catch (...) {
    delete impl_;
    throw;
  }
  drain_pipe();  // bytes a previous guard left behind are not this guard's interrupts

  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &sa, &impl_->previous[i]);
  }

  impl_->watcher = std::thread([impl = impl_] {
    bool fired = false;
    for (;;) {
      pollfd p{g_read_fd, POLLIN, 0};
      int n = ::poll(&p, 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char buf[64];
      ssize_t got = ::read(g_read_fd, buf, sizeof buf);
      if (got <= 0) continue;
      bool signalled = false;
      for (ssize_t i = 0; i < got; ++i) {
        if (buf[i] == kQuitByte) return;
        if (buf[i] == kSignalByte) signalled = true;
      }
      if (signalled && !fired) {
        fired = true;  // later interrupts are caught and ignored while the guard lives
        call_guarded(impl->on_interrupt);
      }
    }
  });
}

InterruptGuard::~InterruptGuard() {
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &impl_->previous[i], nullptr);
  }
  write_byte(kQuitByte);
  if (impl_->watcher.joinable()) impl_->watcher.join();
  drain_pipe();
  delete impl_;
}

#endif

}  // namespace tavro_agent::base
