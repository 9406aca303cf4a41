/*
 * Tests read_battery against fake power-supply trees built under a temporary root, one
 * subdirectory per supply holding one value per file. The cases cover a missing directory, mains
 * only, a device battery that must be skipped, and energy, then charge, then capacity as sources
 * of the charge. They also check the plugged flag taken from a mains supply or from the status,
 * and a battery with no readable charge, which throws.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/temp_dir.h"
#include "tavro_agent/platform/linux/power_supply.h"

namespace tavro_agent::platform::linux_power {
namespace {

namespace fs = std::filesystem;

// Each value is written followed by a newline, so the reader must trim it.
void supply(const fs::path& root, const std::string& name,
            const std::map<std::string, std::string>& files) {
  fs::create_directories(root / name);
  for (const auto& [file, value] : files) std::ofstream(root / name / file) << value << "\n";
}

TEST(PowerSupply, BatteryChargeAndMains) {
  testing::TempDir t;
  EXPECT_FALSE(read_battery((t / "absent").string())) << "no power-supply class";
  supply(t.path(), "AC", {{"type", "Mains"}, {"online", "0"}});
  EXPECT_FALSE(read_battery(t.path().string())) << "mains only: no battery";

  // A mouse battery (listed first) is not the machine's.
  supply(t.path(), "AAA-mouse", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "5"}});
  // The AAA-mouse supply sorts before BAT0, so the reader cannot simply take the first battery it
  // finds.
  supply(t.path(), "BAT0", {{"type", "Battery"}, {"energy_now", "30000000"},
                            {"energy_full", "40000000"}, {"capacity", "70"},
                            {"status", "Charging"}});
  auto b = read_battery(t.path().string());
  ASSERT_TRUE(b);
  // 30000000 / 40000000 gives 75 percent, preferred to the capacity file's 70.
  EXPECT_DOUBLE_EQ(b->percent, 75.0) << "energy ratio before the rounded capacity";
  EXPECT_EQ(b->plugged, false) << "the mains supply's flag wins over the status";
}

TEST(PowerSupply, FallbacksForChargeAndPluggedAndAnUnreadableBattery) {
  testing::TempDir t;
  // With no energy files, charge_now / charge_full gives 1500 / 2000, which is 75 percent.
  supply(t.path(), "BAT1", {{"type", "Battery"}, {"charge_now", "1500"}, {"charge_full", "2000"},
                            {"status", "Discharging"}});
  auto b = read_battery(t.path().string());
  ASSERT_TRUE(b);
  EXPECT_DOUBLE_EQ(b->percent, 75.0);
  // There is no mains supply here, so the Discharging status decides.
  EXPECT_EQ(b->plugged, false);

  testing::TempDir u;
  supply(u.path(), "BAT0", {{"type", "Battery"}, {"capacity", "42"}, {"status", "Unknown"}});
  b = read_battery(u.path().string());
  ASSERT_TRUE(b);
  // Only capacity is present, so it is used as it stands.
  EXPECT_DOUBLE_EQ(b->percent, 42.0);
  EXPECT_FALSE(b->plugged.has_value()) << "the system cannot tell";

  testing::TempDir v;
  supply(v.path(), "BAT0", {{"type", "Battery"}, {"status", "Full"}});
  // A battery with neither energy, charge nor capacity makes the reader throw instead of returning
  // nothing.
  EXPECT_THROW(read_battery(v.path().string()), std::runtime_error);
}

}  // namespace
}  // namespace tavro_agent::platform::linux_power
