/*
 * Runs radaduv-tool with --batch as a child. Its standard input is one end of a Unix socket pair,
 * its standard output is a pipe read through LineReader, and its standard error is appended to a
 * log file under the given home. Each call goes out as one JSON object per line, numbered by send.
 * call reads answers until the one carrying its number appears, parking the others in kept_, and
 * next_line hands those out before reading more. finish closes the input, which lets the program
 * end, and reaps it; the destructor kills the process group when that fails.
 */
#include "support/batch_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace tavro_agent::testing {
namespace {

using base::Json;

// Builds the child's environment from the test's own through a map, so each name appears once and
// later settings win; for example, an `extra` DISPLAY replaces the inherited one. The output comes
// sorted by name.
std::vector<std::string> environment(
    const std::filesystem::path& home,
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The agent's folders follow HOME only when the Windows-style overrides are absent.
  env.erase("LOCALAPPDATA");
  env["HOME"] = home.string();
  env["ProgramData"] = (home / "ProgramData").string();
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

/// Waits for `pid` up to `limit`: its exit code (128 + signal), or nothing.
std::optional<int> wait_exit(long pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    // A death by signal maps to 128 plus its number, so SIGKILL (9) gives 137, as a shell would
    // report it.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A negative result means there is no such child to wait for, for example one already reaped,
    // so there is no code.
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

BatchTool::BatchTool(const std::filesystem::path& home,
                     std::vector<std::pair<std::string, std::string>> env) {
  std::filesystem::create_directories(home);
  log_file_ = home / "radaduv-tool.stderr";
  std::string exe = (app_dir() / "radaduv-tool").string();
  std::vector<std::string> envs = environment(home, env);
  // The input is a socket so that writing to a program that died fails instead of raising
  // SIGPIPE in the test.
  int in[2], out[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("BatchTool: no pipes");
  int err = open(log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (err < 0) throw std::runtime_error("BatchTool: cannot open " + log_file_.string());
  // Taken before fork so the child can tell whether the parent died before prctl took effect; in
  // that case getppid differs and the child quits.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("BatchTool: fork failed");
  if (pid == 0) {
    // The program dies with the test, whatever ends the test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // The program gets its own process group, so the destructor can kill it together with anything
    // it started.
    setpgid(0, 0);
    dup2(in[1], 0);
    dup2(out[1], 1);
    dup2(err, 2);
    std::vector<char*> argv{exe.data(), const_cast<char*>("--batch"), nullptr};
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent keeps only its own ends; closing the child's write end of `out` lets the reader see
  // end of output once the program exits.
  close(in[1]);
  close(out[1]);
  close(err);
  pid_ = pid;
  in_fd_ = in[0];
  out_fd_ = out[0];
  reader_.reset(out_fd_);
}

BatchTool::~BatchTool() {
  // finish closes the input first. Only when the program still runs 30 seconds later is the whole
  // group killed, then the pid itself in case setpgid never ran.
  if (pid_ > 0 && !reaped_ && !finish(std::chrono::seconds(30))) {
    kill(-static_cast<pid_t>(pid_), SIGKILL);
    kill(static_cast<pid_t>(pid_), SIGKILL);
    waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  }
  if (in_fd_ >= 0) close(in_fd_);
  if (out_fd_ >= 0) close(out_fd_);
}

int BatchTool::send(const std::string& tool, const Json& args, bool wait) {
  Json line = Json::object();
  line["tool"] = tool;
  line["args"] = args;
  if (!wait) line["wait"] = false;
  std::string text = line.dump() + "\n";
  size_t at = 0;
  while (at < text.size()) {
    // MSG_NOSIGNAL on the socket turns a dead reader into an error return here. Partial sends loop
    // until the whole line is out.
    ssize_t n = in_fd_ < 0 ? -1 : ::send(in_fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("BatchTool: the program does not read its input");
    at += static_cast<size_t>(n);
  }
  // Numbers start at 1 and rise by one per send; call matches them against the "line" field of
  // each answer.
  return next_line_no_++;
}

std::optional<Json> BatchTool::next_line(std::chrono::seconds limit) {
  // Lines parked by call are handed out first, in the order they were read, so none is lost.
  if (!kept_.empty()) {
    Json j = std::move(kept_.front());
    kept_.pop_front();
    return j;
  }
  auto text = reader_.line(limit);
  if (!text) return std::nullopt;
  Json j = base::parse_or_discarded(*text);
  if (j.is_discarded()) throw std::runtime_error("BatchTool: not a JSON line: " + *text);
  return j;
}

Json BatchTool::call(const std::string& tool, const Json& args, std::chrono::seconds limit) {
  int no = send(tool, args);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rounds the time left up to whole seconds: 1.2 s left becomes 2 s, while anything at or past
    // the deadline becomes 0 and ends the wait.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(
        deadline - std::chrono::steady_clock::now() + std::chrono::milliseconds(999));
    auto text = left.count() > 0 ? reader_.line(left) : std::nullopt;
    if (!text) {
      throw std::runtime_error("BatchTool: no answer to " + tool + " within " +
                               std::to_string(limit.count()) + " s");
    }
    Json j = base::parse_or_discarded(*text);
    if (j.is_discarded()) throw std::runtime_error("BatchTool: not a JSON line: " + *text);
    // An answer without a "line" field counts as -1 and is parked like another call's answer.
    if (j.value("line", -1) != no) {
      kept_.push_back(std::move(j));
      continue;
    }
    if (j.contains("result")) return j["result"];
    // With no result, the error text (empty when absent) comes back as {"error": text}, so callers
    // tell failures by that key.
    Json e = Json::object();
    e["error"] = j.value("error", "");
    return e;
  }
}

std::optional<int> BatchTool::finish(std::chrono::seconds limit) {
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
  // Once reaped, the pid may belong to another process, so it is not waited for again.
  if (pid_ <= 0 || reaped_) return std::nullopt;
  auto code = wait_exit(pid_, limit);
  // Only a real exit marks the child reaped; a timeout leaves the destructor to kill it.
  if (code) reaped_ = true;
  return code;
}

std::string BatchTool::log_text() const { return read_bytes(log_file_); }

}  // namespace tavro_agent::testing
