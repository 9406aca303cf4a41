/*
 * Runs a background reporter that posts a machine health record to the backend at a fixed
 * interval. MetricsReporter owns a shared State holding the endpoint, token, interval and the
 * stopped/running flags, all guarded by one mutex and condition variable. The reporting thread
 * holds its own reference to State, so it can outlive the reporter. start launches State::loop,
 * which waits kFirstWait and then alternates post_once with interval waits until stop sets the
 * flag; join waits on the same condition variable for running to clear.
 */
#include "tavro_agent/monitor.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/base/tool_args.h"
#include "tavro_agent/net/http.h"
#include "tavro_agent/platform/system_metrics.h"
#include "tavro_agent/platform/wmi.h"

namespace tavro_agent {

using base::Json;

namespace {

// The bit that antivirus_enabled tests in each productState value.
constexpr int64_t kEnabledBit = 0x1000;

// Rounds to one decimal: 42.36 gives 42.4, and 7.04 gives 7.0.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace

struct MetricsReporter::State {
  std::string base_url;
  std::string token;
  std::string machine_id;
  // Whole seconds between posts; the constructor never lets it drop below kMinInterval.
  int64_t interval = kDefaultInterval;

  std::mutex mu;
  std::condition_variable cv;
  // stopped is set by stop and never cleared; running is true from start until loop returns. Both
  // are read and written only under mu.
  bool stopped = false;
  bool running = false;

  /// Waits up to `d`; true when the stop event is set.
  bool wait(std::chrono::duration<double> d) {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate lets a stop that came before the wait return at once and absorbs spurious
    // wake-ups. The result is false when the full duration passed without a stop.
    return cv.wait_for(lock, d, [this] { return stopped; });
  }
  bool is_stopped() {
    std::lock_guard<std::mutex> lock(mu);
    return stopped;
  }

  void post_once() {
    Json record = collect_metrics();
    // An empty record means the system-metrics facility is missing, so no request is made.
    if (record.empty()) return;
    record["machine_id"] = machine_id;
    try {
      net::Request req;
      req.method = "POST";
      req.url = base_url + "/v1/agents/metrics";
      req.headers = {{"Authorization", "Bearer " + token},
                     {"Content-Type", "application/json"}};
      req.body = base::dumps(record);
      req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPostTimeout);
      // Any exception from building or sending the request is logged and swallowed, so one failed
      // post never ends the loop.
      net::request(req);  // the answer is not examined
    } catch (const std::exception& e) {
      base::logger("monitor")->warn("metrics post failed: {}", e.what());
    }
  }

  void loop() {
    // A stop during the first wait skips posting entirely. A later stop ends the loop at its next
    // wait, while a post already under way still runs, bounded by kPostTimeout.
    if (!wait(kFirstWait)) {
      while (!is_stopped()) {
        post_once();
        if (wait(std::chrono::seconds(interval))) break;
      }
    }
    // Clearing running and notifying under mu is what lets join's wait return true and lets start
    // launch a fresh thread.
    std::lock_guard<std::mutex> lock(mu);
    running = false;
    cv.notify_all();
  }
};

MetricsReporter::MetricsReporter(std::string base_url, std::string token, std::string machine_id,
                                 double interval_seconds)
    : state_(std::make_shared<State>()) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  state_->base_url = std::move(base_url);
  state_->token = std::move(token);
  state_->machine_id = std::move(machine_id);
  state_->interval = std::max<int64_t>(static_cast<int64_t>(interval_seconds), kMinInterval);
}

MetricsReporter::~MetricsReporter() {
  stop();
  // The thread shares the state, so it may finish its wait or its post on its own.
  if (thread_.joinable()) thread_.detach();
}

void MetricsReporter::start() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // running is checked and set under the same lock, so a second start while the thread is alive
  // does nothing. After stop, a new thread ends at once because stopped stays set.
  if (state_->running) return;
  if (thread_.joinable()) thread_.detach();  // a thread that has already ended
  state_->running = true;
  // The lambda copies the shared_ptr, keeping State alive for the thread after the reporter is
  // gone.
  thread_ = std::thread([state = state_] { state->loop(); });
}

void MetricsReporter::stop() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->stopped = true;
  state_->cv.notify_all();
}

bool MetricsReporter::join(std::chrono::milliseconds limit) {
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    // Returns false once limit passes with the loop still running. The thread is joined only after
    // running has cleared, when loop is at most releasing its lock.
    if (!state_->cv.wait_for(lock, limit, [this] { return !state_->running; })) return false;
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

void MetricsReporter::post_once() { state_->post_once(); }

int64_t MetricsReporter::interval() const { return state_->interval; }
const std::string& MetricsReporter::base_url() const { return state_->base_url; }

// A productState of 4096 returns true, while 256 alone does not. Entries that are not objects,
// lack the key, or hold a value that to_whole_number rejects are passed over.
bool antivirus_enabled(const std::vector<Json>& products) {
  for (const auto& p : products) {
    if (!p.is_object() || !p.contains("productState")) continue;
    int64_t state = 0;
    try {
      state = base::to_whole_number(p["productState"], "productState");
    } catch (const std::exception&) {
      continue;  // not an integer: this product tells nothing
    }
    if (state & kEnabledBit) return true;
  }
  return false;
}

Json MetricsReporter::collect_metrics() {
  Json m = Json::object();
  platform::SystemMetrics* metrics = platform::system_metrics();
  if (!metrics) return m;

  try {
    // CPU use is sampled over a 1000 ms window, so collecting a record takes at least that long
    // when the reading succeeds.
    m["cpu_pct"] = round1(metrics->cpu_percent(std::chrono::milliseconds(1000)));
  } catch (const std::exception&) {
  }
  try {
    m["ram_pct"] = round1(metrics->memory().percent);
  } catch (const std::exception&) {
  }
  try {
    Json disks = Json::array();
    // disk_pct is the largest rounded percentage among readable partitions: mounts at 40.2 and
    // 91.7 give 91.7. When no partition can be read, both disks and disk_pct are omitted.
    double top = 0.0;
    for (const auto& p : metrics->partitions()) {
      platform::DiskUsage u;
      try {
        u = metrics->disk_usage(p.mountpoint);
      } catch (const std::exception&) {
        continue;
      }
      Json d = Json::object();
      d["mount"] = p.mountpoint;
      d["pct"] = round1(u.percent);
      d["free_gb"] = round1(static_cast<double>(u.free) / 1073741824.0);
      top = std::max(top, round1(u.percent));
      disks.push_back(std::move(d));
    }
    if (!disks.empty()) {
      m["disks"] = std::move(disks);
      m["disk_pct"] = top;
    }
  } catch (const std::exception&) {
  }
  try {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Seconds since the epoch minus boot_time, truncated to whole seconds.
    m["uptime_s"] = static_cast<int64_t>(now - metrics->boot_time());
  } catch (const std::exception&) {
  }
  if (base::is_win()) {
    try {
      auto products = platform::system_wmi().query("root\\SecurityCenter2",
                                                   "SELECT * FROM AntiVirusProduct");
      // When the query throws, av_enabled is left out instead of reported as false.
      m["av_enabled"] = antivirus_enabled(products);
    } catch (const std::exception&) {
      // No Security Center (server editions) or no access: the state cannot be told.
    }
  }
  return m;
}

}  // namespace tavro_agent
