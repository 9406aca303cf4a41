/*
 * Sets up the agent's logging, in which every logger writes through one shared distributing sink.
 * That sink starts out writing to standard error, and init_logging or try_init_logging swaps it to
 * a single append-only file sink, so loggers made earlier follow the switch. LevelName gives each
 * line Python-style level names, and AppendFileSink writes each formatted line straight to a file
 * descriptor that child processes do not inherit. A mutex in the shared Sinks object serialises
 * sink swaps and logger registration. describe_exception turns an exception into "Type: text" for
 * error traces.
 */
#include "tavro_agent/base/logging.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include <fcntl.h>
#ifdef _WIN32
#include <windows.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace tavro_agent::base {
namespace {

class LevelName : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // Levels outside the switch, such as spdlog's off, fall back to "INFO".
    const char* name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace:
      // spdlog has a trace level below debug, and it is written as "DEBUG" too.
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: break;
    }
    dest.append(name, name + std::char_traits<char>::length(name));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelName>();
  }
};

// Opens a log file for appending without following a link at it: a process with more rights
// than the folder's owner (root, SYSTEM) must not be steered into writing another file. A
// file with further hard links is refused for the same reason. -1 with errno set on failure.
int open_no_follow(const std::filesystem::path& file) {
#ifdef _WIN32
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, so the attribute test
  // below can see it and refuse it. OPEN_ALWAYS creates a missing file.
  HANDLE h = ::CreateFileW(file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // CreateFileW reports its failure through GetLastError, not errno, so the caller is given
    // EACCES in its place.
    errno = EACCES;
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      info.nNumberOfLinks > 1) {
    ::CloseHandle(h);
    errno = ELOOP;
    return -1;
  }
  // On success the descriptor owns the handle, and closing the descriptor closes the handle. On
  // failure the handle is still the caller's, so it is closed here.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) ::CloseHandle(h);
  return fd;
#else
  // O_NOFOLLOW makes open fail, with ELOOP, when the last path component is a symbolic link. The
  // fstat test then refuses anything that is not a regular file (such as a FIFO or a device) and
  // any file with a link count above one.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                  0644);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
    ::close(fd);
    errno = ELOOP;
    return -1;
  }
  return fd;
#endif
}

// The log file, appended to and never inherited by the programs the agent starts (spdlog's
// own file sink opens it inheritable, and a child could then write into the agent's log).
class AppendFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendFileSink(const std::filesystem::path& file, bool no_follow = false) {
    // Without no_follow, a link is followed. O_CLOEXEC, or _O_NOINHERIT on Windows, still keeps
    // the descriptor out of child processes.
    fd_ = no_follow ? open_no_follow(file)
#ifdef _WIN32
                    : ::_wopen(file.c_str(),
                               _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                               _S_IREAD | _S_IWRITE);
#else
                    : ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
#endif
    if (fd_ < 0) {
      // errno from the failed open is carried in the exception. try_init_logging relies on this
      // throw to leave the logging unchanged.
      throw spdlog::spdlog_ex("Failed opening file " + file.string() + " for writing", errno);
    }
  }
  ~AppendFileSink() override {
#ifdef _WIN32
    ::_close(fd_);
#else
    ::close(fd_);
#endif
  }
  AppendFileSink(const AppendFileSink&) = delete;
  AppendFileSink& operator=(const AppendFileSink&) = delete;

 protected:
  // spdlog's base_sink calls this with its mutex held, so lines from several threads never
  // interleave inside the file.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
#ifdef _WIN32
      int n = ::_write(fd_, p, static_cast<unsigned>(left));
#else
      ssize_t n = ::write(fd_, p, left);
      // A write interrupted by a signal is retried. A partial write advances p and left, so the
      // rest of the line is written on the next pass.
      if (n < 0 && errno == EINTR) continue;
#endif
      // A zero or negative result drops the rest of this line only. The next message tries the
      // write again.
      if (n <= 0) return;  // a full disk must not take the agent down with it
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // Nothing is buffered in user space, so there is nothing to flush.
  void flush_() override {}  // every line goes to the system as it is written

 private:
  int fd_ = -1;
};

// The default pattern produces, for example, "2026-01-31 14:05:09,123 INFO tavro_agent.web: text".
// %e gives the milliseconds after the comma, and %* is the level name from LevelName.
std::unique_ptr<spdlog::formatter> make_formatter(
    const std::string& pattern = "%Y-%m-%d %H:%M:%S,%e %* %n: %v") {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The '*' flag must be registered before set_pattern, because the pattern is parsed at that
  // call.
  f->add_flag<LevelName>('*').set_pattern(pattern);
  return f;
}

// mu guards changes to dist's sink list and logger registration. dist is the one sink that every
// logger holds.
struct Sinks {
  std::mutex mu;
  // Standard error is the only sink until a log file is opened, so early messages are not lost.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = [] {
    auto d = std::make_shared<spdlog::sinks::dist_sink_mt>();
    d->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    d->set_formatter(make_formatter());
    return d;
  }();
};

Sinks& sinks() {
  static Sinks* s = new Sinks();  // outlives every logger, even at exit
  return *s;
}

}  // namespace

void init_logging(const std::filesystem::path& file) {
  auto& s = sinks();
  std::lock_guard<std::mutex> lock(s.mu);
  std::error_code ec;
  // A failure to create the folder is ignored here. The open inside append_file_sink then throws
  // spdlog_ex instead.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  // set_sinks replaces standard error as well, so after this call, output goes only to the file.
  s.dist->set_sinks({append_file_sink(file)});
}

bool try_init_logging(const std::filesystem::path& file, bool no_follow, std::string* error) {
  auto& s = sinks();
  std::lock_guard<std::mutex> lock(s.mu);
  std::error_code ec;
  // ec is kept so that, when the open fails, the error can name the folder that could not be
  // created rather than the file.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  std::shared_ptr<spdlog::sinks::sink> sink;
  try {
    sink = std::make_shared<AppendFileSink>(file, no_follow);
  } catch (const spdlog::spdlog_ex& e) {
    // For example, "/var/log/agent: Permission denied" when the folder could not be made.
    // Otherwise the error is the open failure's text.
    if (error) *error = ec ? file.parent_path().string() + ": " + ec.message() : e.what();
    return false;
  }
  sink->set_formatter(make_formatter());
  // This line is reached only after the file opened, so a failed attempt leaves the previous sink
  // in place.
  s.dist->set_sinks({sink});
  return true;
}

std::shared_ptr<spdlog::sinks::sink> append_file_sink(const std::filesystem::path& file,
                                                      const std::string& pattern) {
  auto sink = std::make_shared<AppendFileSink>(file);
  // An empty pattern selects the agent's own line format.
  sink->set_formatter(pattern.empty() ? make_formatter() : make_formatter(pattern));
  return sink;
}

std::shared_ptr<spdlog::logger> logger(const std::string& component) {
  const std::string name = "tavro_agent." + component;
  auto& s = sinks();
  std::lock_guard<std::mutex> lock(s.mu);
  // A second call for the same component returns the registered logger. Holding mu keeps two
  // threads from both registering one name, which spdlog::register_logger rejects by throwing.
  if (auto existing = spdlog::get(name)) return existing;
  auto l = std::make_shared<spdlog::logger>(name, s.dist);
  l->set_level(spdlog::level::info);
  // Every message at INFO or above is flushed at once. For the standard-error sink, this keeps
  // lines from sitting in a buffer.
  l->flush_on(spdlog::level::info);
  spdlog::register_logger(l);
  return l;
}

std::string describe_exception(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  // __cxa_demangle allocates its result with malloc. If it fails, status is non-zero, and the
  // mangled name is used instead.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string type = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return type + ": " + e.what();
}

// This must be called inside a catch handler. The bare throw rethrows the exception being handled,
// and with none active, it calls std::terminate.
std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return describe_exception(e);
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace tavro_agent::base
