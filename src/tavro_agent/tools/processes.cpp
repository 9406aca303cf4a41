/*
 * Lists host processes with a CPU percentage and resident memory in megabytes. The CPU share is
 * the CPU time a process used since the previous call, divided by the wall time since that call.
 * The previous call's readings sit in a mutex-guarded map from pid to Seen, and each call replaces
 * that map with one holding only the processes it just sampled. Rows are then stable-sorted in
 * descending order and cut to the clamped limit.
 */
#include "tavro_agent/tools/processes.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tavro_agent/platform/host_metrics.h"
#include "tavro_agent/tools/system_units.h"

namespace tavro_agent::tools {

using base::Json;

namespace {

// What the previous listing saw of each process: the CPU share of the next listing is the
// CPU time used in between over the wall time in between.
struct Seen {
  // A pid that was reused by a new process shows a different start_ticks, so its stale reading is
  // ignored and it gets 0.0.
  uint64_t start_ticks;
  double cpu_seconds;
  // Seconds on the steady clock, so wall-clock jumps cannot make the interval negative.
  double at;
};

std::mutex g_seen_mu;
std::unordered_map<int64_t, Seen> g_seen;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Row {
  int64_t pid;
  std::string name;
  std::string user;
  double cpu;
  double mem;
};

}  // namespace

Json list_processes(std::string sort_by, int64_t limit) {
  // For example, 0 becomes 1 and 200 becomes 50.
  limit = std::clamp<int64_t>(limit, 1, 50);
  std::vector<platform::ProcessSample> samples = platform::host_metrics().processes();
  const double at = now_seconds();

  std::vector<Row> rows;
  rows.reserve(samples.size());
  {
    std::lock_guard<std::mutex> lock(g_seen_mu);
    std::unordered_map<int64_t, Seen> next;
    next.reserve(samples.size());
    for (const auto& s : samples) {
      double cpu = 0.0;
      // A process with no CPU reading shows 0.0 and is left out of the next map.
      if (s.cpu_seconds) {
        auto it = g_seen.find(s.pid);
        if (it != g_seen.end() && it->second.start_ticks == s.start_ticks && at > it->second.at) {
          // Clamped at zero in case the reported CPU time goes backwards.
          const double used = std::max(0.0, *s.cpu_seconds - it->second.cpu_seconds);
          // Example: 0.5 s of CPU over 2 s of wall time gives 100 × 0.5 / 2 = 25.0. Nothing caps
          // the result at 100.
          cpu = round_to(100.0 * used / (at - it->second.at), 1);
        }
        next[s.pid] = Seen{s.start_ticks, *s.cpu_seconds, at};
      }
      rows.push_back(Row{s.pid, s.name.empty() ? "?" : s.name, s.user, cpu,
                         s.rss_bytes ? to_mb(*s.rss_bytes) : 0.0});
    }
    // Replacing the whole map forgets processes that have exited, so the map cannot grow without
    // bound.
    g_seen = std::move(next);
  }

  const bool by_memory = sort_by == "memory";
  // Because the sort is stable, rows with equal values keep their sampling order, as on a first
  // call where every CPU value is 0.0.
  std::stable_sort(rows.begin(), rows.end(), [by_memory](const Row& a, const Row& b) {
    return by_memory ? a.mem > b.mem : a.cpu > b.cpu;
  });

  Json list = Json::array();
  for (size_t i = 0; i < rows.size() && i < static_cast<size_t>(limit); ++i) {
    Json p = Json::object();
    p["pid"] = rows[i].pid;
    p["name"] = rows[i].name;
    p["user"] = rows[i].user;
    p["cpu_percent"] = rows[i].cpu;
    p["memory_mb"] = rows[i].mem;
    list.push_back(std::move(p));
  }
  Json out = Json::object();
  // Echoes the request as given, even when anything other than "memory" caused a sort by CPU.
  out["sorted_by"] = sort_by;
  out["processes"] = std::move(list);
  return out;
}

}  // namespace tavro_agent::tools
