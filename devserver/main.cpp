// radaduv-devserver: the reference backend the agent runs against on this machine.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "server.h"

namespace {

// The account made when no --user, --operator or --users-file line gives one, and only on a
// loopback host; usage prints both values.
constexpr const char* kDemoEmail = "demo@radaduv.local";
constexpr const char* kDemoPassword = "demo1234";

// Prints the option summary, the control API for releases and the startup lines; --help sends it
// to stdout and exits 0, an unknown option sends it to stderr and exits 2.
void usage(std::ostream& out) {
  out << "usage: radaduv-devserver [--host 127.0.0.1] [--port 8765] [--db FILE | --db :memory:]\n"
         "                         [--user EMAIL:PASSWORD ...] [--users-file FILE]\n"
         "                         [--operator EMAIL:PASSWORD ...] [--approval-wait SECONDS]\n"
         "                         [--manifest FILE] [--release PLATFORM:VERSION:FILE ...]\n"
         "                         [--ping-interval SECONDS] [--control]\n"
         "\n"
         "The reference backend of the RadadUV agent: accounts, machines, conversations, the\n"
         "chat stream with a scripted assistant, presence, metrics and the update manifest.\n"
         "\n"
         "Quick start with the demo account:\n"
         "  radaduv-devserver --port 8765 --db ~/.radaduv-devserver.sqlite\n"
         "  RADADUV_BACKEND=http://127.0.0.1:8765 radaduv\n"
         "and sign in as "
      << kDemoEmail << " with the password " << kDemoPassword
      << ".\n"
         "\n"
         "Options:\n"
         "  --host ADDR          address to listen on (default 127.0.0.1)\n"
         "  --port N             port (default 8765; 0 picks a free one)\n"
         "  --db FILE            SQLite file (default :memory:, nothing kept)\n"
         "  --user EMAIL:PASS    an account; repeatable. Without any, the demo account above\n"
         "                       is created (only when listening on loopback)\n"
         "  --users-file FILE    accounts, one EMAIL:PASSWORD per line ('#' starts a comment)\n"
         "  --operator EMAIL:PASS  an account whose console sees every machine; repeatable\n"
         "                       (other accounts see the machines registered to them)\n"
         "  --approval-wait S    how long a connection request waits for the user's answer\n"
         "                       before the console shows it unanswered (default 100)\n"
         "  --manifest FILE      JSON served at /download/manifest.json (default {})\n"
         "  --release PLATFORM:VERSION:FILE\n"
         "                       publish FILE (read from disk as it is sent, any size) at\n"
         "                       /download/NAME, NAME being its file name, and set the\n"
         "                       manifest's entry for PLATFORM (windows, macos or linux) to\n"
         "                       VERSION, the package's URL, SHA-256 and size; repeatable\n"
         "  --ping-interval S    keep-alive period of the presence stream (default 15)\n"
         "  --control            serve the test control API under /control/ (loopback only)\n"
         "\n"
         "Control API for releases (with --control):\n"
         "  POST /control/release  {platform, version, name, data (Base64), notes, sha256,\n"
         "                       delivery, ...} publishes a package as --release does; name is\n"
         "                       a plain file name. sha256 replaces the true digest in the\n"
         "                       manifest (null leaves it out). Without data, the package of\n"
         "                       that name is published again with the fields given changed.\n"
         "                       delivery: \"length\" (default, with Content-Length),\n"
         "                       \"chunked\" (no length), \"truncated\" (announces the whole\n"
         "                       size, sends truncate_at bytes, default half, then closes),\n"
         "                       \"paced\" (pace_bytes, default 65536, then a pause of pace_ms,\n"
         "                       default 100), \"redirect\" (302 to redirect_url)\n"
         "  GET /control/downloads  every manifest and package request in order: method, path,\n"
         "                       headers, name, delivery, status, bytes_sent, completed\n"
         "\n"
         "It prints \"listening on http://HOST:PORT\" once it accepts connections, then\n"
         "\"console at http://HOST:PORT/remote\" (the operator console), and stops on SIGINT\n"
         "or SIGTERM.\n";
}

// Splits at the first colon, so the email cannot hold one but the password can: "a@b:x:y" gives
// email "a@b" and password "x:y". An empty email or password is rejected and leaves `opts`
// untouched.
bool add_user(const std::string& account, radaduv::devserver::ServerOptions& opts) {
  auto colon = account.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == account.size()) return false;
  opts.users.emplace_back(account.substr(0, colon), account.substr(colon + 1));
  return true;
}

bool is_loopback(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost" || host.rfind("127.", 0) == 0;
}

}  // namespace

// Reads the options into `opts`, makes the server, prints its address, then blocks until SIGINT or
// SIGTERM. Usage errors exit 2 and runtime failures exit 1.
int main(int argc, char** argv) {
  radaduv::devserver::ServerOptions opts;
  // The default when --port is absent; --port 0 lets the system choose and server.url() reports
  // the bound port.
  opts.port = 8765;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Returns the next argument and moves i past it, so the loop does not read it as an option. A
    // missing value exits here with status 2, outside the try below.
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "radaduv-devserver: " << name << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (a == "--help" || a == "-h") {
        usage(std::cout);
        return 0;
      } else if (a == "--host") {
        opts.host = value("--host");
        // Rewritten so that is_loopback and the printed URL see the numeric address.
        if (opts.host == "localhost") opts.host = "127.0.0.1";
      } else if (a == "--port") {
        // std::stoi throws on a non-number; that and the range check both reach the catch below,
        // which prints "bad value for --port".
        int p = std::stoi(value("--port"));
        if (p < 0 || p > 65535) throw std::out_of_range("port");
        opts.port = static_cast<uint16_t>(p);
      } else if (a == "--db") {
        opts.db = value("--db");
      } else if (a == "--user") {
        if (!add_user(value("--user"), opts)) {
          std::cerr << "radaduv-devserver: --user wants EMAIL:PASSWORD\n";
          return 2;
        }
      } else if (a == "--operator") {
        if (!add_user(value("--operator"), opts)) {
          std::cerr << "radaduv-devserver: --operator wants EMAIL:PASSWORD\n";
          return 2;
        }
        // users.back() is the account add_user just appended, so an operator is an ordinary
        // account whose email is also listed in opts.operators.
        opts.operators.push_back(opts.users.back().first);
      } else if (a == "--approval-wait") {
        // Fractional seconds are allowed: 2.5 gives 2500 ms. !(s > 0) also rejects NaN, and
        // anything above one day is refused.
        double s = std::stod(value("--approval-wait"));
        if (!(s > 0) || s > 86400) throw std::out_of_range("approval wait");
        opts.approval_wait = std::chrono::milliseconds(static_cast<int64_t>(s * 1000));
      } else if (a == "--users-file") {
        std::ifstream in(value("--users-file"));
        if (!in) {
          // value() has already advanced i, so argv[i] is the file's path rather than the option.
          std::cerr << "radaduv-devserver: cannot read " << argv[i] << "\n";
          return 2;
        }
        std::string line;
        while (std::getline(in, line)) {
          // A trailing CR from CRLF files is dropped first, so such lines parse the same and a
          // blank CRLF line is skipped.
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.empty() || line[0] == '#') continue;
          if (!add_user(line, opts)) {
            std::cerr << "radaduv-devserver: bad account line in " << argv[i] << "\n";
            return 2;
          }
        }
      } else if (a == "--manifest") {
        std::ifstream in(value("--manifest"));
        // With exceptions off, bad JSON comes back as a discarded value instead of throwing.
        auto j = radaduv::devserver::Json::parse(in, nullptr, false);
        if (j.is_discarded()) {
          std::cerr << "radaduv-devserver: " << argv[i] << " is not JSON\n";
          return 2;
        }
        opts.manifest = j;
      } else if (a == "--release") {
        // PLATFORM:VERSION:FILE, the file's path may hold colons of its own.
        std::string arg = value("--release");
        // Only the first two colons split; the rest stays in the path: "linux:1.2:/opt/a:b.deb"
        // gives platform "linux", version "1.2" and file "/opt/a:b.deb".
        auto c1 = arg.find(':');
        auto c2 = c1 == std::string::npos ? c1 : arg.find(':', c1 + 1);
        // Refuses a missing second colon or an empty platform, version or file; the platform's
        // value is not checked here.
        if (c2 == std::string::npos || c1 == 0 || c2 == c1 + 1 || c2 + 1 == arg.size()) {
          std::cerr << "radaduv-devserver: --release wants PLATFORM:VERSION:FILE\n";
          return 2;
        }
        radaduv::devserver::Release r;
        r.platform = arg.substr(0, c1);
        r.version = arg.substr(c1 + 1, c2 - c1 - 1);
        r.file = arg.substr(c2 + 1);
        opts.releases.push_back(std::move(r));
      } else if (a == "--ping-interval") {
        double s = std::stod(value("--ping-interval"));
        // Intervals under 50 ms are raised to it: 0 or a negative value becomes 50 ms.
        opts.ping_interval =
            std::chrono::milliseconds(static_cast<int64_t>(std::max(0.05, s) * 1000));
      } else if (a == "--control") {
        opts.control = true;
      } else {
        std::cerr << "radaduv-devserver: unknown option " << a << "\n";
        usage(std::cerr);
        return 2;
      }
    } catch (const std::exception&) {
      // Catches the conversion errors of stoi and stod and the range checks above, naming the
      // option that failed.
      std::cerr << "radaduv-devserver: bad value for " << a << "\n";
      return 2;
    }
  }
  // Operators count as users here, since --operator adds to opts.users as well.
  if (opts.users.empty()) {
    // A known password is only acceptable where nobody else can reach the server.
    if (!is_loopback(opts.host)) {
      std::cerr << "radaduv-devserver: listening beyond loopback needs --user or --users-file\n";
      return 2;
    }
    opts.users.emplace_back(kDemoEmail, kDemoPassword);
  }

  // Signals are taken by sigwait below; every thread started from here on keeps them blocked.
  sigset_t set;
  // The mask must be set before the server exists; its threads inherit it, so these signals reach
  // only the sigwait below.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a socket the peer has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // Built apart from start() so that a rejected release is reported as a usage error (2) and any
  // other failure as 1.
  std::unique_ptr<radaduv::devserver::DevServer> made;
  try {
    made = std::make_unique<radaduv::devserver::DevServer>(opts);
  } catch (const std::invalid_argument& e) {  // a bad --release
    std::cerr << "radaduv-devserver: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "radaduv-devserver: " << e.what() << "\n";
    return 1;
  }
  try {
    auto& server = *made;
    server.start();
    // Printed only after start() returns, so a script that waits for this line knows connections
    // are accepted.
    std::cout << "listening on " << server.url() << std::endl;
    std::cout << "console at " << server.url() << "/remote" << std::endl;
    int sig = 0;
    // Blocks until SIGINT or SIGTERM arrives; either one leads to the same orderly stop.
    sigwait(&set, &sig);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "radaduv-devserver: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
