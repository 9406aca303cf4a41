/*
 * Tests MetricsReporter: reading system metrics into a JSON record from a fake metrics facility,
 * reading the Windows antivirus state from a scripted WMI, and posting the record over HTTP to a
 * loopback Listener. Scoped test objects replace the platform facilities for the length of a test.
 * So each test first sets its fake readings and then calls collect_metrics, post_once, or the
 * start/stop/join thread controls. The Listener answers every request with a 500, and the tests
 * look only at what was sent.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/loopback.h"
#include "support/temp_dir.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/monitor.h"
#include "tavro_agent/platform/standin/fake_system_metrics.h"
#include "tavro_agent/platform/standin/scripted_wmi.h"

namespace tavro_agent {
namespace {

using base::Json;
using platform::FakeSystemMetrics;

// A one-request-per-connection HTTP listener on loopback that records what it received.
class Listener {
 public:
  Listener() {
    fd_ = testing::listen_loopback(port_, 8);
    // serve runs on its own thread, reading one request per accepted connection until the
    // destructor stops it.
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    // stop_ is set first, and shutdown plus close then make a blocked accept return an error. That
    // lets serve return, so join does not hang.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      // need stays npos until the blank line after the headers arrives. Then it becomes the header
      // length plus the Content-Length body; without that header, the body length is taken as 0.
      size_t need = std::string::npos;
      while (true) {
        auto end = data.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          // The match is case-sensitive, and stoul stops at the CR after the number.
          auto cl = data.find("Content-Length: ");
          size_t body = cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16));
          need = end + 4 + body;
        }
        if (need != std::string::npos && data.size() >= need) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // A closed connection or an error ends the read with whatever has arrived, and that is
        // still recorded.
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(data);
      }
      // Every request gets the same 500 answer, and the connection is closed after it.
      const char* reply = "HTTP/1.1 500 Oops\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      ::send(c, reply, std::strlen(reply), 0);
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string body_of(const std::string& request) {
  return request.substr(request.find("\r\n\r\n") + 4);
}

// The fake reports cpu 12.34, memory readings, a boot time of 1000, and three partitions, of which
// /secret fails with a permission error. Sizes are bytes built by shifts; for example, 39ull << 30
// is 39 GiB.
FakeSystemMetrics& typical(FakeSystemMetrics& m) {
  m.cpu = 12.34;
  m.memory_info = {16ull << 30, 4ull << 30, 74.96};
  m.boot = 1000.0;
  m.add_partition({"/dev/sda1", "/", "ext4"}, {100ull << 30, 61ull << 30, 39ull << 30, 61.04});
  m.add_partition({"/dev/sdb1", "/secret", "ext4"}, {}, FakeSystemMetrics::Failure::Permission);
  m.add_partition({"/dev/sdc1", "/data", "xfs"}, {10ull << 30, 9ull << 30, (1ull << 30) / 4, 97.26});
  return m;
}

TEST(MetricsReporter, IntervalIsWholeSecondsAndAtLeastSixty) {
  // The default is 300. Values below 60 are raised to 60, and fractions are dropped, so 90.9
  // becomes 90. Trailing slashes are stripped from the base URL.
  EXPECT_EQ(MetricsReporter("http://x", "t", "m").interval(), 300);
  EXPECT_EQ(MetricsReporter("http://x", "t", "m", 10).interval(), 60);
  EXPECT_EQ(MetricsReporter("http://x", "t", "m", 90.9).interval(), 90);
  EXPECT_EQ(MetricsReporter("http://x//", "t", "m").base_url(), "http://x");
}

TEST(CollectMetrics, EachReadingIsGuardedByItself) {
  FakeSystemMetrics m;
  typical(m);
  platform::ScopedSystemMetricsForTesting scope(&m);
  Json r = MetricsReporter::collect_metrics();
  // Percentages are rounded to one decimal: 12.34 becomes 12.3, and 74.96 becomes 75.0.
  EXPECT_EQ(r["cpu_pct"], 12.3);
  EXPECT_EQ(r["ram_pct"], 75.0);
  // The unreadable /secret is left out. A quarter GiB free shows as 0.3, and disk_pct is the
  // highest disk percentage, 97.3.
  EXPECT_EQ(r["disks"], Json::parse(R"([{"mount": "/", "pct": 61.0, "free_gb": 39.0},
                                        {"mount": "/data", "pct": 97.3, "free_gb": 0.3}])"));
  EXPECT_EQ(r["disk_pct"], 97.3);
  // With boot at 1000, uptime_s counts from that time, so under the current clock it exceeds
  // 1700000000.
  EXPECT_GT(r["uptime_s"].get<int64_t>(), 1700000000);
  EXPECT_FALSE(r.contains("av_enabled")) << "Linux never reports the antivirus";
  std::vector<std::string> order;
  for (auto it = r.begin(); it != r.end(); ++it) order.push_back(it.key());
  // The key order of the record is checked as well as its contents.
  EXPECT_EQ(order, (std::vector<std::string>{"cpu_pct", "ram_pct", "disks", "disk_pct", "uptime_s"}));

  m.fail_memory = true;
  FakeSystemMetrics none_readable;
  none_readable.add_partition({"/dev/x", "/x", "ext4"}, {}, FakeSystemMetrics::Failure::Other);
  // The second scope replaces m, so m's failing memory does not affect this reading. The only
  // partition of none_readable fails, so no disk entries can be made.
  platform::ScopedSystemMetricsForTesting scope2(&none_readable);
  Json partial = MetricsReporter::collect_metrics();
  EXPECT_FALSE(partial.contains("disks"));
  EXPECT_FALSE(partial.contains("disk_pct"));
  EXPECT_TRUE(partial.contains("cpu_pct"));
}

TEST(CollectMetrics, MemoryFailureLeavesOutOnlyRamPct) {
  FakeSystemMetrics m;
  typical(m).fail_memory = true;
  platform::ScopedSystemMetricsForTesting scope(&m);
  Json r = MetricsReporter::collect_metrics();
  EXPECT_FALSE(r.contains("ram_pct"));
  EXPECT_TRUE(r.contains("cpu_pct"));
  EXPECT_TRUE(r.contains("disks"));
  EXPECT_TRUE(r.contains("uptime_s"));
}

TEST(CollectMetrics, WindowsAntivirusStates) {
  // This test runs as if on Windows, so the antivirus query is made.
  base::ScopedPlatformForTesting windows(base::Os::Windows);
  FakeSystemMetrics m;
  platform::ScopedSystemMetricsForTesting scope(&m);
  struct Case {
    const char* what;
    std::optional<std::vector<Json>> products;  // nullopt: the query fails
    std::optional<bool> expected;               // nullopt: left out
  };
  const std::vector<Case> cases = {
      {"Defender on", std::vector<Json>{Json{{"displayName", "Windows Defender"}, {"productState", 397568}}}, true},
      {"registered, off", std::vector<Json>{Json{{"displayName", "Windows Defender"}, {"productState", 393472}}}, false},
      {"nothing registered", std::vector<Json>{}, false},
      {"state not a number is skipped", std::vector<Json>{Json{{"productState", "on"}}, Json{{"productState", 262144}}}, false},
      {"one of two enabled", std::vector<Json>{Json{{"productState", "n/a"}}, Json{{"productState", 266240}}}, true},
      {"query fails", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    platform::ScriptedWmi wmi;
    if (c.products) {
      // The scripted WMI answers this namespace and class with the case's product list, or fails
      // when the case has none.
      wmi.answer("root\\SecurityCenter2", "AntiVirusProduct", *c.products);
    } else {
      wmi.fail("root\\SecurityCenter2", "AntiVirusProduct", "Invalid namespace");
    }
    platform::ScopedWmiForTesting wscope(wmi);
    Json r = MetricsReporter::collect_metrics();
    if (c.expected) {
      EXPECT_EQ(r["av_enabled"], *c.expected) << c.what;
    } else {
      EXPECT_FALSE(r.contains("av_enabled")) << c.what;
    }
    // Each collection makes exactly one WMI query, to the SecurityCenter2 namespace.
    ASSERT_EQ(wmi.queries().size(), 1u);
    EXPECT_EQ(wmi.queries()[0].first, "root\\SecurityCenter2");
  }
}

TEST(MetricsReporter, PostsTheRecordWithMachineIdAndBearerToken) {
  FakeSystemMetrics m;
  typical(m);
  platform::ScopedSystemMetricsForTesting scope(&m);
  Listener l;
  // The trailing slash in the URL checks that the path is joined without a double slash.
  MetricsReporter r(l.url() + "/", "tok-123", "machine-9");
  r.post_once();  // the 500 answer is not examined
  auto reqs = l.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].rfind("POST /v1/agents/metrics HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_NE(reqs[0].find("Authorization: Bearer tok-123\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("Content-Type: application/json\r\n"), std::string::npos);
  Json body = Json::parse(body_of(reqs[0]));
  EXPECT_EQ(body["machine_id"], "machine-9");
  EXPECT_EQ(body["cpu_pct"], 12.3);
  // machine_id is added after the metrics, as the last key of the body.
  EXPECT_EQ(std::prev(body.end()).key(), "machine_id");
}

TEST(MetricsReporter, NoFacilityPostsNothing) {
  // With no metrics facility, the record is empty and post_once sends nothing.
  platform::ScopedSystemMetricsForTesting none(nullptr);
  EXPECT_TRUE(MetricsReporter::collect_metrics().empty());
  Listener l;
  MetricsReporter(l.url(), "t", "m").post_once();
  EXPECT_TRUE(l.requests().empty());
}

TEST(MetricsReporter, StopDuringTheFirstWaitEndsWithoutAPost) {
  FakeSystemMetrics m;
  typical(m);
  platform::ScopedSystemMetricsForTesting scope(&m);
  Listener l;
  MetricsReporter r(l.url(), "t", "m");
  r.start();
  // A second start while the thread is alive must not spawn another thread.
  r.start();  // already alive: no second thread
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  r.stop();
  // join returns true once the thread has ended within the timeout. The default interval is 300
  // seconds, so only the stop can end the wait this soon.
  EXPECT_TRUE(r.join(std::chrono::seconds(3))) << "the wait ends on the stop event";
  EXPECT_TRUE(l.requests().empty());
  // After a stop, a new start ends at once because the stop event is never cleared.
  r.start();  // the stop event is never cleared
  EXPECT_TRUE(r.join(std::chrono::seconds(3)));
  EXPECT_TRUE(l.requests().empty());
}

TEST(MetricsReporter, FailedPostIsLoggedUnderMonitor) {
  FakeSystemMetrics m;
  typical(m);
  platform::ScopedSystemMetricsForTesting scope(&m);
  testing::TempDir t;
  // Logging goes to a file in a temporary folder so the message can be read back.
  base::init_logging(t / "agent.log");
  // A port nobody listens on: the connection is refused at once.
  const int port = testing::free_loopback_port();
  MetricsReporter("http://127.0.0.1:" + std::to_string(port), "secret-token", "m").post_once();
  base::logger("monitor")->flush();
  std::ifstream in(t / "agent.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The failure is logged under the monitor logger's name, and the bearer token never appears in
  // the log.
  EXPECT_NE(log.find(" tavro_agent.monitor: metrics post failed: "), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace tavro_agent
