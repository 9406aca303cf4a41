// A window module of the tests: records its calls (one line each) in the file named by
// FAKE_WINDOW_RECORD; the prompt answers FAKE_PROMPT_ANSWER, the window FAKE_WINDOW_CODE.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tavro_agent/version.h"

#ifndef FAKE_VERSION
#define FAKE_VERSION tavro_agent::kVersion
#endif

namespace {

void record(const char* what, int argc, char** argv) {
  const char* file = std::getenv("FAKE_WINDOW_RECORD");
  if (!file) return;
  if (FILE* f = std::fopen(file, "a")) {
    std::fprintf(f, "%s", what);
    for (int i = 1; i < argc; ++i) std::fprintf(f, " %s", argv[i]);
    std::fprintf(f, "\n");
    std::fclose(f);
  }
}

int env_int(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* radaduv_window_version() { return FAKE_VERSION; }

__attribute__((visibility("default"))) int radaduv_run_update_prompt(int argc, char** argv) {
  record("prompt", argc, argv);
  return env_int("FAKE_PROMPT_ANSWER");
}

#ifndef FAKE_WITHOUT_WINDOW
__attribute__((visibility("default"))) int radaduv_run_window(int argc, char** argv) {
  record("window", argc, argv);
  return env_int("FAKE_WINDOW_CODE");
}
#endif
}
