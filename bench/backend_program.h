#pragma once
// What the benchmarks that measure processes share: CPU time and context switches of tasks
// from /proc, resident memory, and the reference backend run as its own program so that its
// threads and memory stay out of the agent's figures.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavro_agent/base/json.h"
#include "tavro_agent/net/http.h"

namespace bench {

using tavro_agent::base::Json;
namespace net = tavro_agent::net;
using namespace std::chrono_literals;

inline std::set<std::string> tasks_of(const std::string& proc) {
  std::set<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(proc + "/task"))
    out.insert(e.path().filename());
  return out;
}

struct Usage {
  double cpu_s = 0;
  long long voluntary = 0;
};

// utime + stime of one task or process (its stat file), and its voluntary switches.
inline Usage usage_of(const std::string& dir) {
  Usage u;
  std::ifstream stat(dir + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return u;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  // Fields after the name start at "state" (3); utime is 14 and stime 15.
  if (f.size() > 13) u.cpu_s = double(std::stoll(f[11]) + std::stoll(f[12])) / sysconf(_SC_CLK_TCK);
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.voluntary = std::stoll(line.substr(24));
  return u;
}

inline Usage sum(const std::string& proc, const std::set<std::string>& tids) {
  Usage total;
  for (auto& t : tids) {
    Usage u = usage_of(proc + "/task/" + t);
    total.cpu_s += u.cpu_s;
    total.voluntary += u.voluntary;
  }
  return total;
}

inline long rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

/// Resident memory of another process, in KiB.
inline long rss_kb_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

/// The folder of the built program (the benchmark's TAVRO_APP_DIR).
inline std::string app_dir() { return TAVRO_APP_DIR; }

// The backend as its own program, so that its threads and memory stay out of the figures.
class BackendProgram {
 public:
  BackendProgram() {
    int out[2];
    if (pipe(out) != 0) std::exit(2);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      const std::string exe = app_dir() + "/radaduv-devserver";
      execl(exe.c_str(), exe.c_str(), "--port", "0", "--user", "bench@example.com:bench",
            "--control", "--ping-interval", "15", (char*)nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256] = {0};
    if (!fgets(line, sizeof line, f)) {
      std::fprintf(stderr, "the backend program did not start\n");
      std::exit(2);
    }
    std::string l(line);
    url_ = l.substr(l.find("http://"));
    while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
    out_ = f;
  }
  ~BackendProgram() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    fclose(out_);
  }
  const std::string& url() const { return url_; }
  pid_t pid() const { return pid_; }
  Json control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    net::Request r;
    r.method = method;
    r.url = url_ + path;
    if (!body.is_null()) {
      r.body = body.dump();
      r.headers = {{"Content-Type", "application/json"}};
    }
    r.timeout = 30s;
    return Json::parse(net::request(r).body);
  }
  int listeners(const std::string& machine) {
    return control("GET", "/control/listeners").value(machine, 0);
  }
  bool wait_listeners(const std::string& machine, int n) {
    for (int i = 0; i < 4000; ++i) {
      if (listeners(machine) == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  /// GET on the console API with a dashboard token taken for `agent_token`.
  Json console(const std::string& path) {
    net::Request r;
    r.url = url_ + path;
    r.headers = {{"Authorization", "Bearer " + dashboard_}};
    r.timeout = 30s;
    return Json::parse(net::request(r).body);
  }
  void open_console(const std::string& agent_token) {
    net::Request r;
    r.method = "POST";
    r.url = url_ + "/v1/auth/exchange_dashboard";
    r.headers = {{"Authorization", "Bearer " + agent_token}};
    r.timeout = 30s;
    dashboard_ = Json::parse(net::request(r).body).value("access_token", "");
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string url_;
  std::string dashboard_;
};

}  // namespace bench
