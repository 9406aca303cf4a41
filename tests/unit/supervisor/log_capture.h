#pragma once
// The process's log lines during a test: a log file of the test's own, read back.
#include <string>

#include "support/temp_dir.h"
#include "tavro_agent/base/logging.h"

namespace tavro_agent::testing {

class LogCapture {
 public:
  LogCapture() { base::init_logging(dir_ / "service.log"); }
  std::string text() const {
    for (const char* name : {"session", "supervisor"}) base::logger(name)->flush();
    return read_bytes(dir_ / "service.log");
  }
  bool has(const std::string& piece) const { return text().find(piece) != std::string::npos; }

 private:
  TempDir dir_;
};

}  // namespace tavro_agent::testing
