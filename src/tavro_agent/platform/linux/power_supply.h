#pragma once
/// The battery as Linux's power-supply class shows it, read from a folder laid out like
/// /sys/class/power_supply (so that tests can give one of their own).

#include <optional>
#include <string>

#include "tavro_agent/platform/host_metrics.h"

namespace tavro_agent::platform::linux_power {

/// The first system battery (type "Battery", scope not "Device") in name order: percent from
/// energy_now/energy_full, else charge_now/charge_full, else capacity; plugged from any
/// "Mains" supply's online flag, else from the battery's status (Charging/Full, Discharging).
/// nullopt without a battery; throws when a battery exists but its charge cannot be read.
std::optional<Battery> read_battery(const std::string& root = "/sys/class/power_supply");

}  // namespace tavro_agent::platform::linux_power
