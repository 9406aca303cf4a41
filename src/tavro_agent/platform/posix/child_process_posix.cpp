// A long-lived child on POSIX: fork and exec, since posix_spawn cannot ask for a parent-death
// signal. The child leads a process group of its own; ending it ends the group and whatever
// left the group (found through the process list by parent, before anything is signalled).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tavro_agent/platform/child_process.h"
#include "tavro_agent/platform/posix/posix_support.h"
#include "tavro_agent/platform/posix/process_tree.h"

extern char** environ;

namespace tavro_agent::platform {
namespace {

using posix::Fd;
using posix::ProcEntry;
using Clock = std::chrono::steady_clock;

// Linux sends the parent-death signal when the thread that forked ends, not the process: a
// driver forked from a tool's worker thread would die with that thread. Children are forked
// from one thread that lives as long as the process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner;  // never destroyed: its thread runs until the exit
    return *s;
  }
  void run(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    auto done = task.get_future();
    {
      std::lock_guard lock(m_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    done.get();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }
  [[noreturn]] void loop() {
    while (true) {
      std::packaged_task<void()> task;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> queue_;
};

std::string resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string dirs = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  throw std::system_error(ENOENT, std::generic_category(), name);
}

// Descriptors the child dup2s onto 0, 1 and 2 must not be 0, 1 or 2 themselves (an agent
// started with a closed stream gets those numbers back from open).
Fd above_standard(int fd, const std::string& what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  Fd owned(fd);
  if (fd > 2) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw std::system_error(errno, std::generic_category(), what);
  return Fd(moved);
}

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const char* exe, char* const* args, int in, int out, int report,
                             int limit, pid_t parent) {
  auto fail = [report](int e) {
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  };
  ::setpgid(0, 0);
  if (!posix::prepare_child(parent)) ::_exit(127);
  // A blocked or ignored signal of ours would stay so in the program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) fail(errno);
  posix::close_other_descriptors(report, limit);
  ::execve(exe, args, environ);
  fail(errno);
  ::_exit(127);
}

// What the child leads: its process group, and every process started under it that is still
// known by pid and start time (a pid reused by another program is never signalled).
class Tree {
 public:
  explicit Tree(pid_t leader) : leader_(leader) {}

  /// Adds the group's members, the child itself while its pid is still ours (not collected),
  /// and every process started under one of those, from the latest process list.
  void update(const std::vector<ProcEntry>& procs, bool leader_uncollected) {
    std::multimap<pid_t, const ProcEntry*> children;
    std::vector<const ProcEntry*> todo;
    for (const auto& e : procs) {
      children.emplace(e.ppid, &e);
      if (e.pgid == leader_ || (leader_uncollected && e.pid == leader_) || is_known(e)) {
        todo.push_back(&e);
      }
    }
    std::set<pid_t> seen;
    while (!todo.empty()) {
      const ProcEntry* e = todo.back();
      todo.pop_back();
      if (!seen.insert(e->pid).second) continue;
      known_[e->pid] = e->start;
      auto [from, to] = children.equal_range(e->pid);
      for (auto it = from; it != to; ++it) todo.push_back(it->second);
    }
  }

  /// False when a process list was given and none of ours in it is alive.
  bool alive(const std::vector<ProcEntry>& procs) const {
    if (procs.empty()) return ::kill(-leader_, 0) == 0;
    return std::any_of(procs.begin(), procs.end(),
                       [&](const ProcEntry& e) { return ours(e) && !e.zombie; });
  }

  void signal(int sig, const std::vector<ProcEntry>& procs) const {
    bool group = procs.empty();
    for (const auto& e : procs) {
      if (e.zombie || !ours(e)) continue;
      if (e.pgid == leader_) {
        group = true;
      } else {
        ::kill(e.pid, sig);
      }
    }
    // One call reaches the whole group at once, also a member forked a moment ago.
    if (group) ::kill(-leader_, sig);
  }

 private:
  bool is_known(const ProcEntry& e) const {
    auto it = known_.find(e.pid);
    return it != known_.end() && it->second == e.start;
  }
  bool ours(const ProcEntry& e) const { return e.pgid == leader_ || is_known(e); }

  pid_t leader_;
  std::map<pid_t, unsigned long long> known_;
};

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override {
    try {
      end_tree(std::chrono::milliseconds(1000));
    } catch (...) {
    }
  }

  long pid() const override { return pid_; }

  bool running() override {
    std::lock_guard lock(m_);
    return !reap(false);
  }

  void end_tree(std::chrono::milliseconds grace) override {
    std::lock_guard lock(m_);
    if (finished_) return;
    Tree tree(pid_);
    reap(false);
    auto procs = posix::list_processes();
    tree.update(procs, !reaped_);
    tree.signal(SIGTERM, procs);
    const auto deadline = Clock::now() + grace;
    bool gone = false;
    while (true) {
      reap(false);
      procs = posix::list_processes();
      tree.update(procs, !reaped_);
      if (reaped_ && !tree.alive(procs)) {
        gone = true;
        break;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      tree.signal(SIGKILL, procs);
      reap(true);
      // Killed processes end within moments; once they have, the files they held (a
      // browser's profile) are free for whoever starts next.
      const auto settle = Clock::now() + std::chrono::seconds(2);
      while (Clock::now() < settle) {
        procs = posix::list_processes();
        tree.update(procs, !reaped_);
        if (!tree.alive(procs)) break;
        tree.signal(SIGKILL, procs);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    finished_ = true;
  }

 private:
  // True once the child's status is collected.
  bool reap(bool block) {
    while (!reaped_) {
      int status = 0;
      pid_t w = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
      if (w == pid_ || (w < 0 && errno == ECHILD)) {
        reaped_ = true;
      } else if (w < 0 && errno == EINTR) {
        continue;
      }
      break;
    }
    return reaped_;
  }

  std::mutex m_;
  const pid_t pid_;
  bool reaped_ = false;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const std::filesystem::path& output_file) {
  posix::check_command(argv);
  if (posix::holds_nul(output_file.native())) throw std::invalid_argument(kNulInCommand);
  const std::string exe = resolve(argv[0]);
  Fd out =
      above_standard(::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600),
                     output_file.string());
  Fd in = above_standard(::open("/dev/null", O_RDONLY | O_CLOEXEC), "/dev/null");
  Fd report_r, report_w;
  posix::cloexec_pipe(report_r, report_w);
  std::vector<char*> args;
  for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  long open_max = ::sysconf(_SC_OPEN_MAX);
  const int limit = open_max <= 0 ? 1024 : static_cast<int>(std::min(open_max, 1L << 16));
  const pid_t parent = ::getpid();

  pid_t pid = -1;
  int fork_error = 0;
  Spawner::instance().run([&] {
    pid = ::fork();
    if (pid == 0) exec_child(exe.c_str(), args.data(), in.fd, out.fd, report_w.fd, limit, parent);
    if (pid < 0) fork_error = errno;
  });
  if (pid < 0) throw std::system_error(fork_error, std::generic_category(), "fork");
  report_w.reset();
  // The report pipe closes at the exec; an error number arrives instead when it failed.
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report_r.fd, &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(child_error, std::generic_category(), argv[0]);
  }
  return std::make_unique<PosixChild>(pid);
}

}  // namespace tavro_agent::platform
