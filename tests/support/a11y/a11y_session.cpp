/*
 * Runs a private D-Bus session bus and the AT-SPI bus launcher for a test, along with a helper
 * program whose window the tests inspect. A11ySession starts the bus daemon as the leader of a new
 * process group and reads its address from a pipe. It then points DBUS_SESSION_BUS_ADDRESS at that
 * bus, starts the launcher in the same group, and waits until the launcher owns org.a11y.Bus and
 * reports its bus address. stop kills the group and restores the previous address, and each D-Bus
 * request opens, uses and closes a private connection of its own. UiProbe forks the helper with
 * pipes on its standard input and output, and reads widget rectangles until the helper reports
 * ready.
 */
#include "support/a11y/a11y_session.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

// The environment copied into each child, with the extra entries appended after it.
extern char** environ;

namespace tavro_agent::testing {
namespace {

using namespace std::chrono_literals;

// A full path is needed because spawn uses execve, which does not search PATH.
constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";
// Milliseconds each blocking D-Bus call waits for its reply.
constexpr int kCallMs = 5000;

// Starts `argv` in process group `group` (0: a new one led by the child), with `extra_env`
// added to ours; `out_fd` becomes its standard output, `keep_fd` stays open.
pid_t spawn(const std::vector<std::string>& argv, pid_t group,
            const std::vector<std::string>& extra_env, int out_fd, int keep_fd) {
  // Both vectors are built before fork, so the child only rearranges descriptors and calls execve.
  // envp and args point into env_strings and argv, which must stay alive until execve.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp, args;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that crashes leaves no buses behind
    // With group 0, setpgid(0, 0) makes the child the leader of a new group whose id is its own
    // pid.
    setpgid(0, group);
    if (out_fd >= 0) dup2(out_fd, 1);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    // Closes every inherited descriptor from 3 to 1023 except keep_fd, which for the bus daemon is
    // the pipe end it writes its address to.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep_fd) close(fd);
    }
    execve(args[0], args.data(), envp.data());
    // Exit status 127 reports a failed execve; _exit skips the atexit handlers and stdio buffers
    // copied from the parent.
    _exit(127);
  }
  setpgid(pid, group == 0 ? pid : group);  // both sides, so neither races the other
  return pid;
}

// Reads until the text holds a newline, the limit runs out, or the descriptor gives end of file or
// an error. It returns whatever arrived, which may lack a newline or hold more after it, so the
// caller checks. Each poll waits only for the time left.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// A private connection has to be closed before its last reference is dropped.
struct ConnectionCloser {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Builds the text from the D-Bus error, or "?" when none is set, frees the error, and throws the
// text as runtime_error.
[[noreturn]] void fail(const std::string& what, DBusError& err) {
  std::string text = what + ": " + (dbus_error_is_set(&err) ? err.message : "?");
  dbus_error_free(&err);
  throw std::runtime_error(text);
}

// Opens a connection of its own instead of libdbus's shared one, so closing it affects no other
// user. Exit-on-disconnect is off so a bus going away does not end the test process.
// dbus_bus_register performs the Hello exchange that the bus requires before any other call.
Connection connect(const std::string& address) {
  DBusError err;
  dbus_error_init(&err);
  Connection c(dbus_connection_open_private(address.c_str(), &err));
  if (!c) fail("session bus", err);
  dbus_connection_set_exit_on_disconnect(c.get(), FALSE);
  if (!dbus_bus_register(c.get(), &err)) fail("session bus", err);
  return c;
}

// Takes ownership of request at once, so it is freed even when connect throws. The connection
// lives only for this call. A missing reply throws with the method's name, as in "GetAddress:
// ...".
Message call(const std::string& address, DBusMessage* request) {
  Message req(request);
  Connection c = connect(address);
  DBusError err;
  dbus_error_init(&err);
  Message reply(dbus_connection_send_with_reply_and_block(c.get(), req.get(), kCallMs, &err));
  if (!reply) fail(dbus_message_get_member(req.get()), err);
  return reply;
}

// Asks the bus daemon whether any connection owns `name`. The arguments are read without an error
// object, so a reply without a boolean leaves the answer FALSE.
bool name_has_owner(const std::string& address, const char* name) {
  DBusMessage* m = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner");
  dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  Message reply = call(address, m);
  dbus_bool_t owned = FALSE;
  dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_BOOLEAN, &owned, DBUS_TYPE_INVALID);
  return owned;
}

// Sends SIGTERM to the group, then waits for each listed child. All children share one two-second
// deadline: a launcher still running at 2 s is killed, and a daemon still running after that is
// killed at once. Entries of 0 or less are skipped.
void stop_group(pid_t group, std::initializer_list<pid_t> children) {
  if (group <= 0) return;
  ::kill(-group, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 2s;
  for (pid_t child : children) {
    if (child <= 0) continue;
    while (waitpid(child, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ::kill(-group, SIGKILL);  // whatever the buses started and left behind
}

}  // namespace

// The timeouts for the daemon and the launcher call stop before throwing, so the group is not left
// running.
A11ySession::A11ySession() {
  if (const char* prev = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_address_ = prev;
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  // --print-address writes the bus address, ended by a newline, to the pipe's write end, which is
  // the one descriptor spawn leaves open. With group 0 the daemon leads a new process group.
  daemon_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                   "--print-address=" + std::to_string(fds[1])},
                  0, {}, -1, fds[1]);
  // The group's id is the daemon's pid, since the daemon leads it; the launcher joins this group
  // below.
  group_ = daemon_;
  // The parent's copy of the write end is closed so read_line sees end of file if the daemon exits
  // without writing.
  close(fds[1]);
  std::string address = read_line(fds[0], 10s);
  close(fds[0]);
  if (address.find('\n') == std::string::npos) {
    stop();
    throw std::runtime_error("dbus-daemon did not start");
  }
  session_address_ = address.substr(0, address.find('\n'));
  // Set before the launcher starts so the launcher inherits this bus. With AT_SPI_BUS_ADDRESS
  // cleared, clients in this process find the accessibility bus through this session bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", session_address_.c_str(), 1);
  unsetenv("AT_SPI_BUS_ADDRESS");

  // The launcher keeps its accessibility bus's socket under XDG_RUNTIME_DIR: a folder of
  // this session's own, so parallel tests never meet there. It also keeps the desktop's
  // accessibility switch in GSettings, which dconf would share between all sessions and
  // keep after them: an in-memory store instead, so each session starts with it off.
  char dir[] = "/tmp/a11y-session-XXXXXX";
  // mkdtemp replaces the X's with a unique suffix and creates the folder.
  if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
  runtime_dir_ = dir;
  launcher_ = spawn({kLauncher}, group_,
                    {"XDG_RUNTIME_DIR=" + runtime_dir_, "GSETTINGS_BACKEND=memory"}, -1, -1);
  auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    try {
      // The launcher counts as ready only when it owns org.a11y.Bus and GetAddress also returns an
      // address. Until then either call may throw; the error is swallowed and the check retried
      // every 20 ms for up to 15 s.
      if (name_has_owner(session_address_, "org.a11y.Bus")) {
        accessibility_address();
        break;
      }
    } catch (const std::runtime_error&) {
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("at-spi-bus-launcher did not come up");
    }
    std::this_thread::sleep_for(20ms);
  }
}

A11ySession::~A11ySession() { stop(); }

// Can run more than once. It stops the group, resets the pids to -1, and removes the runtime
// folder, ignoring errors. Only while a session address is still recorded does it restore
// DBUS_SESSION_BUS_ADDRESS to its earlier value, or unset it if there was none.
void A11ySession::stop() {
  stop_group(group_, {launcher_, daemon_});
  group_ = launcher_ = daemon_ = -1;
  if (!runtime_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(runtime_dir_, ec);
    runtime_dir_.clear();
  }
  if (session_address_.empty()) return;
  session_address_.clear();
  if (previous_address_) {
    setenv("DBUS_SESSION_BUS_ADDRESS", previous_address_->c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

// Asks the launcher for its accessibility bus address and throws on a missing or empty string. The
// string belongs to the reply and is copied into the returned std::string before the reply is
// freed.
std::string A11ySession::accessibility_address() {
  Message reply = call(session_address_,
                       dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                    "GetAddress"));
  const char* address = nullptr;
  dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID);
  if (!address || !*address) throw std::runtime_error("the launcher gave no bus address");
  return address;
}

// Reads org.a11y.Status.IsEnabled with Properties.Get. The answer is a variant wrapping a boolean,
// so the iterator steps into the variant before reading.
bool A11ySession::enabled() {
  DBusMessage* m = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus",
                                                "org.freedesktop.DBus.Properties", "Get");
  const char* iface = "org.a11y.Status";
  const char* prop = "IsEnabled";
  dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop,
                           DBUS_TYPE_INVALID);
  Message reply = call(session_address_, m);
  DBusMessageIter it, variant;
  dbus_message_iter_init(reply.get(), &it);
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) {
    throw std::runtime_error("IsEnabled: not a variant");
  }
  dbus_message_iter_recurse(&it, &variant);
  dbus_bool_t on = FALSE;
  dbus_message_iter_get_basic(&variant, &on);
  return on;
}

// Writes IsEnabled with Properties.Set by appending a variant holding the boolean after the
// interface and property names. The reply is discarded; a failed call throws inside call.
void A11ySession::set_enabled(bool on) {
  DBusMessage* m = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus",
                                                "org.freedesktop.DBus.Properties", "Set");
  const char* iface = "org.a11y.Status";
  const char* prop = "IsEnabled";
  dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop,
                           DBUS_TYPE_INVALID);
  DBusMessageIter it, variant;
  dbus_message_iter_init_append(m, &it);
  dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING, &variant);
  dbus_bool_t value = on ? TRUE : FALSE;
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &value);
  dbus_message_iter_close_container(&it, &variant);
  call(session_address_, m);
}

// The launcher's children are collected before it is killed, because once it dies they are
// re-parented and no longer show its pid.
void A11ySession::kill_accessibility_bus() {
  // The accessibility bus daemon is the launcher's child: find it by its parent.
  std::vector<pid_t> buses;
  // /proc/<pid>/stat reads like "4321 (name) S 4300 ...". The name may hold spaces or ')', so
  // parsing starts after the last ')', with +2 skipping ") "; the next two fields are the state
  // and the parent pid. Entries not named by a number give 0 and are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(text.substr(close_paren + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == launcher_) buses.push_back(pid);
  }
  if (launcher_ > 0) {
    ::kill(launcher_, SIGKILL);
    waitpid(launcher_, nullptr, 0);
    launcher_ = -1;
  }
  // These daemons are no longer this process's children, so they are killed without being reaped.
  for (pid_t pid : buses) ::kill(pid, SIGKILL);
}

// Starts exe with args, feeding its standard input from in_ and reading its standard output
// through reader_. It blocks until the program prints "ready", and kills the program and throws if
// the limit runs out or the output ends first.
UiProbe::UiProbe(const std::string& exe, std::vector<std::string> args,
                 std::chrono::milliseconds limit) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The probe gets SIGKILL if the test process dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    // After the dup2 calls, every other descriptor in the child is closed, including all four
    // original pipe ends.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    // execv does not search PATH, so exe must be a path.
    execv(a[0], a.data());
    _exit(127);
  }
  // Closing the child's ends here lets reader_ see end of file when the probe exits.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  reader_.reset(out_);
  // Close-on-exec keeps these pipe ends out of processes started later, which would otherwise hold
  // them open.
  fcntl(in_, F_SETFD, FD_CLOEXEC);
  fcntl(out_, F_SETFD, FD_CLOEXEC);
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto parse = [](std::istringstream& in) {
    ScreenRect r;
    in >> r.x >> r.y >> r.width >> r.height;
    return r;
  };
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A limit that has already run out counts as no line, and line is not called.
    auto l = left.count() > 0 ? line(left) : std::nullopt;
    if (!l) {
      kill();
      throw std::runtime_error("ui_probe did not show its window");
    }
    std::istringstream words(*l);
    std::string kind;
    words >> kind;
    // The line "widget aceptar 310 520 80 30" stores {310, 520, 80, 30} under "aceptar". A line
    // "ready x y w h" stores the window's rectangle and ends the wait, and any other line is
    // ignored.
    if (kind == "widget") {
      std::string name;
      words >> name;
      widgets_[name] = parse(words);
    } else if (kind == "ready") {
      window_ = parse(words);
      break;
    }
  }
}

// The probe is killed and reaped before its pipes are closed.
UiProbe::~UiProbe() {
  kill();
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

// Throws for a name the probe never reported.
const ScreenRect& UiProbe::widget(const std::string& object_name) const {
  auto it = widgets_.find(object_name);
  if (it == widgets_.end()) throw std::runtime_error("ui_probe has no widget " + object_name);
  return it->second;
}

// Commands are sent newline-ended; a short or failed write throws.
void UiProbe::send(const std::string& command) {
  std::string text = command + "\n";
  if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("ui_probe: command not sent");
  }
}

std::optional<std::string> UiProbe::line(std::chrono::milliseconds limit) {
  return reader_.line(limit);
}

std::optional<std::string> UiProbe::until(const std::string& prefix,
                                          std::chrono::milliseconds limit) {
  return reader_.until(prefix, limit);
}

// Only the first call acts, since it leaves pid_ at -1.
void UiProbe::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace tavro_agent::testing
