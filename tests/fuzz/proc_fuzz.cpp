// The /proc parsers behind the Linux system metrics, on arbitrary file contents.
#include <string>

#include "fuzz_check.h"
#include "tavro_agent/platform/linux/proc_parsers.h"

namespace proc = tavro_agent::platform::linux_proc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::pieces(fuzz::bytes(data, size), 2);
  // The first piece is read as the list of filesystem types, and the second piece as the contents
  // of each of the other files.
  std::set<std::string> types = proc::physical_fstypes(p[0]);
  for (const auto& t : types) FUZZ_CHECK(!t.empty());
  // Adding ext4 lets mounts pass the filter even when the first piece yields no types.
  types.insert("ext4");
  for (const auto& part : proc::physical_mounts(p[1], types)) {
    FUZZ_CHECK(!part.device.empty() && part.device != "none" && types.count(part.fstype));
  }
  if (auto m = proc::parse_meminfo(p[1])) {
    FUZZ_CHECK(m->total > 0 && m->available <= m->total);
    FUZZ_CHECK(m->percent >= 0.0 && m->percent <= 100.0);
  }
  if (auto t = proc::parse_cpu_times(p[1])) FUZZ_CHECK(t->first <= t->second);
  // Only required not to crash or throw.
  proc::parse_boot_time(p[1]);
  return 0;
}
