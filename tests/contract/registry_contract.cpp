// The registry's promises: the system's on Windows, the stand-in's elsewhere.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "contract/contract_platform.h"

namespace tavro_agent::contract {
namespace {
using platform::RegistryHive;

// Path of the Run key; the second test only touches it under the CurrentUser hive.
const char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// MachineGuid must read back in the 8-4-4-4-12 hex form, while a missing value and a missing key
// must both come back as an empty optional rather than throwing.
TEST(RegistryContract, MachineGuidReads) {
  auto guid = registry().read_string(RegistryHive::LocalMachine,
                                     "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
  ASSERT_TRUE(guid.has_value());
  EXPECT_TRUE(
      std::regex_match(*guid, std::regex("[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}")))
      << *guid;
  EXPECT_FALSE(registry().read_string(RegistryHive::LocalMachine,
                                      "SOFTWARE\\Microsoft\\Cryptography", "NoSuchValue4711"));
  EXPECT_FALSE(registry().read_string(RegistryHive::LocalMachine, "SOFTWARE\\NoSuchKey4711", "x"));
}

TEST(RegistryContract, RunValuesListedAndDeleted) {
  std::random_device rd;
  // A random tag makes the value names unique, so a run never meets values left behind by an
  // earlier, failed run.
  const std::string tag = std::to_string(rd());
  // Non-ASCII names and data must survive the UTF-16 round trip both ways.
  const std::string plain = "TavroContrato" + tag;
  const std::string accented = "Ñandú \xF0\x9F\x98\x80 " + tag;
  const std::string data = "\"C:\\Program Files\\Ñ\\app.exe\" --arranque";
  put_string(RegistryHive::CurrentUser, kRunKey, plain, "C:\\x.exe");
  put_string(RegistryHive::CurrentUser, kRunKey, accented, data);

  // Counts listed entries that match both name and data, so a value listed twice shows as 2 and a
  // broken data round trip shows as 0.
  auto count = [&](const std::string& name, const std::string& want) {
    int n = 0;
    for (const auto& [k, v] : registry().list_values(RegistryHive::CurrentUser, kRunKey))
      n += k == name && v == want;
    return n;
  };
  EXPECT_EQ(count(plain, "C:\\x.exe"), 1);
  EXPECT_EQ(count(accented, data), 1);

  // Deleting the accented value must leave the plain one in place; the plain one is then deleted,
  // and a second delete of it must fail.
  std::string error;
  EXPECT_TRUE(registry().delete_value(RegistryHive::CurrentUser, kRunKey, accented, &error))
      << error;
  EXPECT_EQ(count(accented, data), 0);
  EXPECT_EQ(count(plain, "C:\\x.exe"), 1) << "only the named value goes";
  EXPECT_TRUE(registry().delete_value(RegistryHive::CurrentUser, kRunKey, plain, &error)) << error;

  // Cleared so that a message left over from an earlier call cannot satisfy the non-empty check.
  error.clear();
  EXPECT_FALSE(registry().delete_value(RegistryHive::CurrentUser, kRunKey, plain, &error));
  EXPECT_FALSE(error.empty()) << "a failed delete says why";
}

}  // namespace
}  // namespace tavro_agent::contract
