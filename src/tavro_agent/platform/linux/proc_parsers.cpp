/*
 * Turns the text of /proc files into values: every public function splits its input with lines_of
 * and fields_of and picks out the lines it knows. None reads a file itself, so callers pass the
 * text. A short or unknown line is skipped, and a wanted value that is never found gives nullopt
 * rather than an exception. physical_fstypes builds the set that physical_mounts filters by.
 */
#include "tavro_agent/platform/linux/proc_parsers.h"

#include <algorithm>
#include <sstream>

namespace tavro_agent::platform::linux_proc {
namespace {

// A final line without '\n' is still returned. A trailing '\n' adds no empty line, but each blank
// line inside the text gives an empty view.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Splits on any run of whitespace, so tabs and repeated spaces never make empty fields.
std::vector<std::string> fields_of(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

// /proc/mounts writes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Decodes only when three octal digits follow, so "\040" becomes a space (4*8+0 = 32). A
    // backslash with too few characters after it, or with non-octal digits, is copied as it
    // stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      bool octal = true;
      int v = 0;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        octal = octal && c >= '0' && c <= '7';
        v = v * 8 + (c - '0');
      }
      if (octal) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::set<std::string> physical_fstypes(std::string_view proc_filesystems) {
  std::set<std::string> out;
  for (auto line : lines_of(proc_filesystems)) {
    auto f = fields_of(line);
    // One field means the line has no "nodev" prefix; zfs is the only nodev type kept.
    if (f.size() == 1)
      out.insert(f[0]);
    else if (f.size() == 2 && f[0] == "nodev" && f[1] == "zfs")
      out.insert(f[1]);
  }
  return out;
}

std::vector<Partition> physical_mounts(std::string_view proc_mounts,
                                       const std::set<std::string>& fstypes) {
  std::vector<Partition> out;
  for (auto line : lines_of(proc_mounts)) {
    auto f = fields_of(line);
    if (f.size() < 3) continue;
    std::string device = unescape(f[0]);
    // The type in f[2] is compared raw, while the device and mount point are decoded.
    if (device.empty() || device == "none" || !fstypes.count(f[2])) continue;
    out.push_back(Partition{device, unescape(f[1]), f[2]});
  }
  return out;
}

std::optional<MemoryInfo> parse_meminfo(std::string_view meminfo) {
  std::optional<uint64_t> total, available;
  for (auto line : lines_of(meminfo)) {
    auto f = fields_of(line);
    if (f.size() < 2) continue;
    uint64_t kb = std::strtoull(f[1].c_str(), nullptr, 10);
    // Values are in kB: "MemTotal: 1000 kB" gives 1024000 bytes.
    if (f[0] == "MemTotal:") total = kb * 1024;
    if (f[0] == "MemAvailable:") available = kb * 1024;
  }
  // A zero total is refused, which keeps the division below from dividing by zero.
  if (!total || !available || *total == 0) return std::nullopt;
  MemoryInfo m;
  m.total = *total;
  // Clamped so that used memory cannot go negative. For example, a total of 1000 kB with 250 kB
  // available gives 75 percent.
  m.available = std::min(*available, *total);
  m.percent = static_cast<double>(m.total - m.available) * 100.0 / static_cast<double>(m.total);
  return m;
}

std::optional<std::pair<uint64_t, uint64_t>> parse_cpu_times(std::string_view proc_stat) {
  for (auto line : lines_of(proc_stat)) {
    auto f = fields_of(line);
    // Only the aggregate "cpu" line is used; per-core lines such as "cpu0" fail the exact match.
    if (f.empty() || f[0] != "cpu" || f.size() < 5) continue;
    // user nice system idle iowait irq softirq steal [guest guest_nice]; guest time is
    // already counted in user and nice.
    uint64_t total = 0, idle = 0;
    // Stops at steal, the eighth field, so guest time is not counted twice.
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {
      // strtoull wraps a "-" value round; such a field counts as 0, and sums saturate.
      uint64_t v = f[i][0] == '-' ? 0 : std::strtoull(f[i].c_str(), nullptr, 10);
      total = total > UINT64_MAX - v ? UINT64_MAX : total + v;
      // Idle plus iowait. "cpu 10 0 5 80 5" gives total 100, idle 85, busy 15.
      if (i == 4 || i == 5) idle = idle > UINT64_MAX - v ? UINT64_MAX : idle + v;
    }
    idle = std::min(idle, total);
    return std::make_pair(total - idle, total);
  }
  return std::nullopt;
}

std::optional<double> parse_boot_time(std::string_view proc_stat) {
  for (auto line : lines_of(proc_stat)) {
    auto f = fields_of(line);
    // btime is seconds since the epoch; strtod gives 0 for text that is not a number.
    if (f.size() == 2 && f[0] == "btime") return std::strtod(f[1].c_str(), nullptr);
  }
  return std::nullopt;
}

}  // namespace tavro_agent::platform::linux_proc
