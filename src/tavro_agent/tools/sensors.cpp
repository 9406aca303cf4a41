/*
 * Builds the get_sensor_readings reply from platform::host_metrics(). On Linux, temperatures and
 * fans are grouped into arrays by chip. Each group has its own try block, so a failing group
 * becomes an empty object plus an error text while the other still reports. The battery is read on
 * every system, and a note naming the host's sensor facility is added when both groups end up
 * empty.
 */
#include "tavro_agent/tools/sensors.h"

#include <exception>

#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/platform/host_metrics.h"

namespace tavro_agent::tools {

using base::Json;

namespace {

Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json get_sensor_readings() {
  platform::HostMetrics& host = platform::host_metrics();
  Json temps = Json::object();
  Json fans = Json::object();
  std::optional<std::string> temps_error, fans_error;

  // Only Linux exposes temperature and fan sensors to us; elsewhere the groups stay empty.
  if (base::is_linux()) {
    try {
      for (const auto& [chip, readings] : host.temperatures()) {
        // operator[] creates the chip's entry and it becomes an array the first time, so a
        // repeated chip name appends to the same list.
        Json& list = temps[chip];
        if (!list.is_array()) list = Json::array();
        for (const auto& r : readings) {
          Json t = Json::object();
          t["label"] = r.label;
          t["current"] = r.current;
          t["high"] = optional_number(r.high);
          t["critical"] = optional_number(r.critical);
          list.push_back(std::move(t));
        }
      }
    } catch (const std::exception& e) {
      // Readings added before the throw are discarded, so each group is either complete or empty.
      temps = Json::object();
      temps_error = e.what();
    }
    try {
      for (const auto& [chip, readings] : host.fans()) {
        Json& list = fans[chip];
        if (!list.is_array()) list = Json::array();
        for (const auto& r : readings) {
          Json f = Json::object();
          f["label"] = r.label;
          f["current"] = r.current;
          list.push_back(std::move(f));
        }
      }
    } catch (const std::exception& e) {
      fans = Json::object();
      fans_error = e.what();
    }
  }

  std::optional<platform::Battery> battery = host.battery();  // not guarded: failures escape

  Json out = Json::object();
  // Computed before temps and fans are moved out. Off Linux both are always empty, so the note is
  // always added there.
  const bool none = temps.empty() && fans.empty();
  out["temperatures"] = std::move(temps);
  out["fans"] = std::move(fans);
  if (battery) {
    Json b = Json::object();
    b["percent"] = battery->percent;
    b["plugged"] = battery->plugged ? Json(*battery->plugged) : Json(nullptr);
    out["battery"] = std::move(b);
  } else {
    out["battery"] = nullptr;
  }
  if (temps_error) out["temperatures_error"] = *temps_error;
  if (fans_error) out["fans_error"] = *fans_error;
  if (none) {
    out["note"] =
        host.sensors_facility() + " no expone sensores en este sistema; considera LibreHardwareMonitor.";
  }
  return out;
}

}  // namespace tavro_agent::tools
