// The program a contract test registers as a service: hosts the contract's service named by
// its first argument through the system's dispatcher. Exit code 3 when that fails.
#include <cstdio>
#include <string>

#include "contract/service_platform.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::wstring w(argv[1]);
  std::string name(w.begin(), w.end());  // ASCII names only
  auto native = tavro_agent::platform::open_native_service_control();
  if (!native.control) return 3;
  try {
    tavro_agent::contract::host_contract_service(*native.control, name);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
  return 0;
}
