// The child of the command runner's contract tests, the same on every system.
//   contract_child echo ARG...            each argument, as it arrived, in hex, one a line
//   contract_child exit N                 exits with N
//   contract_child sleep PIDFILE MARKER S writes its pid, sleeps S seconds, creates MARKER
//   contract_child bytes                  CR LF lines and a byte that is not UTF-8
//   contract_child cwd                    its working folder, in hex
//   contract_child exe                    its own path as the platform reports it, in hex
//   contract_child mutex NAME             0 when a named mutex NAME exists, 1 when not,
//                                         2 where the system has none
//   contract_child atomic TARGET          replaces TARGET over and over, owner-only, until killed
// Hex keeps the bytes away from the console's code page.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tavro_agent/base/atomic_file.h"
#include "tavro_agent/platform/executable_path.h"
#include "tavro_agent/platform/file_security.h"
#include "tavro_agent/platform/process_id.h"

namespace fs = std::filesystem;
using namespace tavro_agent;

namespace {

void put_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string line;
  for (unsigned char c : bytes) {
    line.push_back(digits[c >> 4]);
    line.push_back(digits[c & 15]);
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
}

std::string utf8(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path from_utf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

int run(const std::vector<std::string>& args) {
  if (args.empty()) return 64;
  const std::string& mode = args[0];
  if (mode == "echo") {
    for (size_t i = 1; i < args.size(); ++i) put_hex(args[i]);
    return 0;
  }
  if (mode == "exit" && args.size() == 2) return std::atoi(args[1].c_str());
  if (mode == "sleep" && args.size() == 4) {
    std::ofstream(from_utf8(args[1])) << platform::current_process_id() << "\n";
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(args[3].c_str())));
    std::ofstream(from_utf8(args[2])) << "survived\n";
    return 0;
  }
  if (mode == "bytes") {
    std::fwrite("uno\r\ndos\xff\r\n", 1, 11, stdout);
    std::fwrite("aviso\r\n", 1, 7, stderr);
    return 0;
  }
  if (mode == "cwd") {
    put_hex(utf8(fs::current_path()));
    return 0;
  }
  if (mode == "exe") {
    put_hex(utf8(platform::executable_path()));
    return 0;
  }
  if (mode == "mutex" && args.size() == 2) {
#ifdef _WIN32
    std::u8string name(args[1].begin(), args[1].end());
    std::wstring wide = fs::path(name).wstring();
    HANDLE h = ::OpenMutexW(SYNCHRONIZE, FALSE, wide.c_str());
    if (!h) return 1;
    ::CloseHandle(h);
    return 0;
#else
    return 2;
#endif
  }
  if (mode == "atomic" && args.size() == 2) {
    const fs::path target = from_utf8(args[1]);
    // Big enough that a kill often lands inside a write.
    const std::string contents[2] = {std::string(1 << 18, 'a'), std::string(1 << 18, 'b')};
    for (unsigned long i = 0;; ++i) {
      base::write_file_atomic(target, contents[i % 2], [](const fs::path& temp) {
        platform::apply_file_access(temp, platform::FileAccess::OwnerOnly);
      });
    }
  }
  return 64;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(fs::path(argv[i])));
  // Bytes as written: text mode would turn each LF into CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int rc = run(args);
  std::fflush(stdout);
  return rc;
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = run(args);
  std::fflush(stdout);
  return rc;
}
#endif
