// Feeds arbitrary bytes, split at fuzzer-chosen points, through the SSE decoder and checks what
// it promises: no crash, caps respected, and the same events however the input is split.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavro_agent/net/sse.h"

using tavro_agent::net::SseEvent;
using tavro_agent::net::SseLimitError;
using tavro_agent::net::SseLimits;
using tavro_agent::net::SseParser;

namespace {

struct Outcome {
  std::vector<std::string> datas;
  bool limit_hit = false;
};

Outcome run(const uint8_t* data, size_t size, size_t piece, const SseLimits& limits) {
  Outcome out;
  SseParser p(limits);
  try {
    for (size_t i = 0; i < size; i += piece) {
      size_t n = piece < size - i ? piece : size - i;
      p.feed(std::string_view(reinterpret_cast<const char*>(data) + i, n));
      while (auto e = p.pop()) {
        if (e->data.size() > limits.max_event) std::abort();
        out.datas.push_back(std::move(e->data));
      }
    }
  } catch (const SseLimitError&) {
    out.limit_hit = true;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte picks a piece size; small caps make the limits reachable.
  size_t piece = 1 + data[0] % 17;
  SseLimits limits{64, 256};
  Outcome whole = run(data + 1, size - 1, size, limits);
  Outcome split = run(data + 1, size - 1, piece, limits);
  if (whole.limit_hit != split.limit_hit) std::abort();
  if (!whole.limit_hit && whole.datas != split.datas) std::abort();
  return 0;
}
