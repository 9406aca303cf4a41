// Processor counts, the process table, sensors and the battery on Linux. Processes come from
// /proc directly: libstatgrab's process table counts CPU time in whole seconds, too coarse
// for the share between two listings. Topology and battery from /sys, temperatures and fans
// from libsensors, the processor count from libstatgrab.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sensors/error.h>
#include <sensors/sensors.h>
#include <statgrab.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/host_metrics.h"
#include "tavro_agent/platform/linux/power_supply.h"

namespace tavro_agent::platform {
namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string first_line(const std::string& s) { return base::trim(s.substr(0, s.find('\n'))); }

template <typename T>
std::vector<T>& group_for(SensorGroups<T>& groups, const std::string& chip) {
  for (auto& g : groups) {
    if (g.first == chip) return g.second;
  }
  groups.push_back({chip, {}});
  return groups.back().second;
}

std::optional<double> sensor_value(const sensors_chip_name* c, const sensors_feature* f,
                                   sensors_subfeature_type type) {
  const sensors_subfeature* s = sensors_get_subfeature(c, f, type);
  if (!s || !(s->flags & SENSORS_MODE_R)) return std::nullopt;
  double v = 0;
  if (sensors_get_value(c, s->number, &v) < 0) return std::nullopt;
  return v;
}

std::string sensor_label(const sensors_chip_name* c, const sensors_feature* f) {
  char* l = sensors_get_label(c, f);
  std::string out = l ? l : "";
  std::free(l);
  return out;
}

class LinuxHostMetrics : public HostMetrics {
 public:
  LinuxHostMetrics() : ticks_(::sysconf(_SC_CLK_TCK)), page_(::sysconf(_SC_PAGESIZE)) {
    if (ticks_ <= 0) ticks_ = 100;
    if (page_ <= 0) page_ = 4096;
  }

  std::string sensors_facility() const override { return "libsensors"; }

  CpuCounts cpu_counts() override {
    CpuCounts c;
    static std::once_flag once;
    std::call_once(once, [] { sg_init(1); });
    size_t n = 0;
    sg_host_info* h = sg_get_host_info_r(&n);
    if (h && n > 0 && h->ncpus > 0) c.logical = static_cast<int>(h->ncpus);
    if (h) sg_free_stats_buf(h);
    c.physical = physical_cores();
    return c;
  }

  std::vector<ProcessSample> processes() override {
    std::vector<ProcessSample> out;
    DIR* d = ::opendir("/proc");
    if (!d) throw std::system_error(errno, std::generic_category(), "/proc");
    std::unordered_map<uid_t, std::string> users;
    std::string dir;
    while (dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      if (*n < '0' || *n > '9') continue;
      char* end = nullptr;
      long long pid = std::strtoll(n, &end, 10);
      if (*end) continue;
      dir.assign("/proc/").append(n);
      if (auto p = read_process(pid, dir, users)) out.push_back(std::move(*p));
    }
    ::closedir(d);
    return out;
  }

  SensorGroups<TemperatureReading> temperatures() override {
    SensorGroups<TemperatureReading> groups;
    walk_sensors([&](const std::string& chip, const sensors_chip_name* c,
                     const sensors_feature* f) {
      if (f->type != SENSORS_FEATURE_TEMP) return;
      auto input = sensor_value(c, f, SENSORS_SUBFEATURE_TEMP_INPUT);
      if (!input) return;
      TemperatureReading r;
      r.label = sensor_label(c, f);
      r.current = *input;
      r.high = sensor_value(c, f, SENSORS_SUBFEATURE_TEMP_MAX);
      r.critical = sensor_value(c, f, SENSORS_SUBFEATURE_TEMP_CRIT);
      group_for(groups, chip).push_back(std::move(r));
    });
    return groups;
  }

  SensorGroups<FanReading> fans() override {
    SensorGroups<FanReading> groups;
    walk_sensors([&](const std::string& chip, const sensors_chip_name* c,
                     const sensors_feature* f) {
      if (f->type != SENSORS_FEATURE_FAN) return;
      auto input = sensor_value(c, f, SENSORS_SUBFEATURE_FAN_INPUT);
      if (!input) return;
      group_for(groups, chip).push_back(FanReading{sensor_label(c, f), *input});
    });
    return groups;
  }

  std::optional<Battery> battery() override { return linux_power::read_battery(); }

 private:
  long ticks_;
  long page_;
  std::mutex sensors_mu_;  // libsensors keeps global state

  std::optional<int> physical_cores() {
    std::set<std::string> cores;
    for (int i = 0;; ++i) {
      const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(i) + "/topology/";
      auto t = read_small_file(dir + "core_cpus_list");
      if (!t) t = read_small_file(dir + "thread_siblings_list");
      if (!t) break;
      cores.insert(first_line(*t));
    }
    if (!cores.empty()) return static_cast<int>(cores.size());
    // Fallback: distinct (physical id, core id) pairs of /proc/cpuinfo.
    auto info = read_small_file("/proc/cpuinfo");
    if (!info) return std::nullopt;
    std::set<std::pair<std::string, std::string>> pairs;
    std::string phys, core;
    for (const auto& line : base::split_lines(*info + "\n\n")) {
      auto colon = line.find(':');
      std::string key = base::trim(line.substr(0, colon));
      std::string val = colon == std::string::npos ? "" : base::trim(line.substr(colon + 1));
      if (key == "physical id") phys = val;
      if (key == "core id") core = val;
      if (base::trim(line).empty()) {
        if (!core.empty()) pairs.insert({phys, core});
        phys.clear();
        core.clear();
      }
    }
    if (pairs.empty()) return std::nullopt;
    return static_cast<int>(pairs.size());
  }

  std::optional<ProcessSample> read_process(long long pid, const std::string& dir,
                                            std::unordered_map<uid_t, std::string>& users) {
    int fd = ::open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;  // vanished or refused
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    struct stat st{};
    const bool have_owner = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    char* open_paren = std::strchr(buf, '(');
    char* close_paren = std::strrchr(buf, ')');
    if (!open_paren || !close_paren || close_paren < open_paren) return std::nullopt;

    ProcessSample p;
    p.pid = pid;
    p.name.assign(open_paren + 1, close_paren);
    // Fields after the name, numbered as proc(5) does: utime 14, stime 15, starttime 22,
    // rss 24 (pages).
    unsigned long long field[25] = {0};
    int index = 3;
    char* cursor = close_paren + 1;
    while (*cursor && index <= 24) {
      while (*cursor == ' ') ++cursor;
      char* tok_end = cursor;
      while (*tok_end && *tok_end != ' ') ++tok_end;
      if (index > 3) field[index] = std::strtoull(cursor, nullptr, 10);
      cursor = tok_end;
      ++index;
    }
    if (index > 24) {
      p.cpu_seconds = static_cast<double>(field[14] + field[15]) / static_cast<double>(ticks_);
      p.rss_bytes = field[24] * static_cast<unsigned long long>(page_);
      p.start_ticks = field[22];
    }
    // The kernel cuts names to 15 bytes; the program named in the command line is the full one.
    if (p.name.size() >= 15) {
      if (auto cmd = read_small_file(dir + "/cmdline"); cmd && !cmd->empty()) {
        std::string arg0 = cmd->substr(0, cmd->find('\0'));
        auto slash = arg0.rfind('/');
        std::string program = slash == std::string::npos ? arg0 : arg0.substr(slash + 1);
        if (program.rfind(p.name, 0) == 0) p.name = program;
      }
    }
    if (have_owner) p.user = user_name(st.st_uid, users);
    return p;
  }

  static std::string user_name(uid_t uid, std::unordered_map<uid_t, std::string>& cache) {
    auto it = cache.find(uid);
    if (it != cache.end()) return it->second;
    passwd pw{};
    passwd* result = nullptr;
    char buf[4096];
    std::string name;
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &result) == 0 && result) {
      name = result->pw_name;
    } else {
      name = std::to_string(uid);  // an owner without a name is still an owner
    }
    cache.emplace(uid, name);
    return name;
  }

  template <typename Fn>
  void walk_sensors(Fn&& fn) {
    std::lock_guard<std::mutex> lock(sensors_mu_);
    // Without a hardware-monitoring class in /sys there is nothing to read: no sensors.
    struct stat st{};
    if (::stat("/sys/class/hwmon", &st) != 0) return;
    int rc = sensors_init(nullptr);
    if (rc != 0) throw std::runtime_error(std::string("libsensors: ") + sensors_strerror(rc));
    struct Cleanup {
      ~Cleanup() { sensors_cleanup(); }
    } cleanup;
    int nr = 0;
    while (const sensors_chip_name* c = sensors_get_detected_chips(nullptr, &nr)) {
      std::string chip = c->prefix ? c->prefix : "";
      int fnr = 0;
      while (const sensors_feature* f = sensors_get_features(c, &fnr)) fn(chip, c, f);
    }
  }
};

}  // namespace

namespace linux_power {

std::optional<Battery> read_battery(const std::string& root) {
  DIR* d = ::opendir(root.c_str());
  if (!d) return std::nullopt;  // no power-supply class: nothing to report
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::optional<std::string> bat;
  std::optional<bool> mains_online;
  for (const auto& n : names) {
    const std::string dir = root + "/" + n;
    std::string type = first_line(read_small_file(dir + "/type").value_or(""));
    if (type == "Mains") {
      if (auto online = read_small_file(dir + "/online")) {
        mains_online = mains_online.value_or(false) || first_line(*online) == "1";
      }
    } else if (type == "Battery" && !bat) {
      // Batteries of attached devices (mice, headsets) report the scope "Device".
      if (first_line(read_small_file(dir + "/scope").value_or("")) == "Device") continue;
      bat = dir;
    }
  }
  if (!bat) return std::nullopt;
  auto number = [&](const std::string& file) -> std::optional<double> {
    auto t = read_small_file(*bat + "/" + file);
    if (!t) return std::nullopt;
    try {
      return std::stod(first_line(*t));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  Battery b;
  auto en = number("energy_now"), ef = number("energy_full");
  auto cn = number("charge_now"), cf = number("charge_full");
  if (en && ef && *ef > 0) {
    b.percent = 100.0 * *en / *ef;
  } else if (cn && cf && *cf > 0) {
    b.percent = 100.0 * *cn / *cf;
  } else if (auto cap = number("capacity")) {
    b.percent = *cap;
  } else {
    throw std::runtime_error("no se pudo leer la carga de la bateria en " + *bat);
  }
  b.percent = std::min(b.percent, 100.0);
  if (mains_online) {
    b.plugged = *mains_online;
  } else {
    std::string status = first_line(read_small_file(*bat + "/status").value_or(""));
    if (status == "Charging" || status == "Full") b.plugged = true;
    if (status == "Discharging") b.plugged = false;
  }
  return b;
}

}  // namespace linux_power

HostMetrics& native_host_metrics() {
  static LinuxHostMetrics metrics;
  return metrics;
}

}  // namespace tavro_agent::platform
