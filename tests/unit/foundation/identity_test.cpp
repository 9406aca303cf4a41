/*
 * Tests the agent identity record. It covers the exact JSON text and 0600 permissions of the saved
 * file, and the tolerant reader's rules for bad or mistyped fields. It checks that saves survive a
 * crash whole, and that the machine identity file is provisioned and cleared. It checks machine-id
 * seeding per platform through an in-memory registry and a fake command runner, the ioreg output
 * parser, and how directories and the backend URL come from the environment.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <map>

#include "support/fake_runner.h"
#include "support/temp_dir.h"
#include "tavro_agent/base/atomic_file.h"
#include "tavro_agent/config.h"
#include "tavro_agent/identity.h"
#include "tavro_agent/platform/standin/in_memory_registry.h"

namespace tavro_agent {
namespace {

namespace fs = std::filesystem;
using base::Os;
using base::ScopedPlatformForTesting;
using testing::read_bytes;
using testing::write_bytes;

// 64 lowercase hex characters, the same shape compute_machine_id returns.
constexpr char kId[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(IdentityFile, IsWrittenByteForByte) {
  Identity id;
  id.machine_id = kId;
  id.jwt_token = "tok";
  id.user_email = "jos\xC3\xA9\xF0\x9F\x98\x80@example.com";  // é and 😀
  id.auto_mode = true;
  const std::string expected =
      "{\n"
      "  \"machine_id\": \"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\",\n"
      "  \"jwt_token\": \"tok\",\n"
      "  \"user_email\": \"jos\\u00e9\\ud83d\\ude00@example.com\",\n"
      "  \"auto_mode\": true,\n"
      "  \"unattended_enabled\": false,\n"
      "  \"device_token\": null,\n"
      "  \"unattended_code\": null,\n"
      "  \"unattended_gui\": false\n"
      "}";
  EXPECT_EQ(identity_file_text(id), expected);
  save_identity(id);
  EXPECT_EQ(read_bytes(IDENTITY_FILE()), expected);
  // Owner read and write only, with no group or other bits.
  EXPECT_EQ(fs::status(IDENTITY_FILE()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The saved text reads back to an equal record.
  EXPECT_EQ(load_identity(), id);
}

TEST(IdentityFile, ReaderToleranceRules) {
  // The fallback used when machine_id is missing, empty or null.
  const std::string computed = compute_machine_id();
  struct Case {
    std::string text;
    bool has_record;
    std::string machine_id;
    bool auto_mode;
  } cases[] = {
      {"[1, 2]", false, "", false},
      {"{broken", false, "", false},
      {"", false, "", false},
      {"\"text\"", false, "", false},
      {R"({"machine_id": ""})", true, computed, false},
      {R"({"machine_id": null, "auto_mode": 1})", true, computed, true},
      {R"({"machine_id": "m", "auto_mode": ""})", true, "m", false},
      {R"({"machine_id": "m", "auto_mode": []})", true, "m", false},
      {R"({"machine_id": "m", "auto_mode": "no"})", true, "m", true},
      {R"({"extra": {"x": 1}, "machine_id": "m"})", true, "m", false},
      {R"({})", true, computed, false},
  };
  // Anything that is not a JSON object yields no record. Otherwise auto_mode follows truthiness: 1
  // and the non-empty "no" are true, while "" and [] are false.
  for (const auto& c : cases) {
    auto id = parse_identity_file(c.text);
    ASSERT_EQ(id.has_value(), c.has_record) << c.text;
    if (!id) continue;
    EXPECT_EQ(id->machine_id, c.machine_id) << c.text;
    EXPECT_EQ(id->auto_mode, c.auto_mode) << c.text;
    // No case sets jwt_token, so it stays unset.
    EXPECT_FALSE(id->jwt_token.has_value());
  }
  auto flags = parse_identity_file(
      R"({"unattended_enabled": [0], "unattended_gui": 0.0, "device_token": "d", "unattended_code": "c"})");
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->unattended_enabled);
  EXPECT_FALSE(flags->unattended_gui);
  EXPECT_EQ(flags->device_token, "d");
  EXPECT_EQ(flags->unattended_code, "c");
}

TEST(IdentityFile, UnusableFileReadsAsFreshRecordAndTheNextSaveRepairsIt) {
  write_bytes(IDENTITY_FILE(), "[\"not an object\"]");
  Identity id = load_identity();
  EXPECT_EQ(id.machine_id, compute_machine_id());
  EXPECT_FALSE(id.jwt_token);
  EXPECT_EQ(read_bytes(IDENTITY_FILE()), "[\"not an object\"]") << "loading writes nothing";
  write_bytes(IDENTITY_FILE(), R"({"machine_id": "keep", "jwt_token": "t", "junk": 1})");
  id = load_identity();
  // The save writes only known fields, so "junk" disappears while "keep" survives.
  save_identity(id);
  EXPECT_EQ(read_bytes(IDENTITY_FILE()).find("junk"), std::string::npos);
  EXPECT_EQ(load_identity().machine_id, "keep");
}

TEST(IdentityFile, InterruptedSaveLeavesTheOldOrTheNewRecord) {
  Identity old_id;
  old_id.machine_id = "old";
  old_id.jwt_token = "secret-token";
  save_identity(old_id);
  Identity new_id = old_id;
  new_id.machine_id = "new";
  // A crash between writing the temporary file and the rename: the old record survives whole.
  base::set_atomic_write_hook_for_testing(+[](const fs::path&) {
    throw std::runtime_error("simulated crash");
  });
  EXPECT_THROW(save_identity(new_id), std::runtime_error);
  // Cleared before loading so later saves in this test proceed normally.
  base::set_atomic_write_hook_for_testing(nullptr);
  EXPECT_EQ(load_identity(), old_id);
  // A crash at any point in a child process: the file is always one of the two records.
  for (int delay_us : {0, 50, 200, 1000, 3000}) {
    // The child saves alternating records forever until it is killed mid-write.
    pid_t pid = ::fork();
    if (pid == 0) {
      try {
        for (int i = 0;; ++i) {
          Identity id = old_id;
          id.machine_id = (i % 2) ? "new" : "old";
          save_identity(id);
        }
      } catch (...) {
      }
      ::_exit(1);
    }
    ::usleep(static_cast<useconds_t>(2000 + delay_us));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto loaded = read_identity_file(IDENTITY_FILE());
    // Parsing must succeed: a half-written file would yield no record.
    ASSERT_TRUE(loaded) << read_bytes(IDENTITY_FILE());
    EXPECT_TRUE(loaded->machine_id == "old" || loaded->machine_id == "new");
    // Both records carry the same token, so it must survive every kill.
    EXPECT_EQ(loaded->jwt_token, "secret-token");
  }
}

TEST(MachineIdentity, ProvisionWritesOnlyTheDeviceTokenAndClearForgetsIt) {
  // The single true flag appears in the loaded record as both auto_mode and unattended_enabled,
  // while jwt_token stays unset.
  provision_machine_identity(kId, "device-tok", std::string("u@x.es"), true);
  auto m = load_machine_identity();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->machine_id, kId);
  EXPECT_EQ(m->device_token, "device-tok");
  EXPECT_EQ(m->user_email, "u@x.es");
  EXPECT_TRUE(m->auto_mode);
  EXPECT_TRUE(m->unattended_enabled);
  EXPECT_FALSE(m->jwt_token);
  EXPECT_FALSE(m->unattended_gui);
  EXPECT_EQ(fs::status(MACHINE_IDENTITY_FILE()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  clear_machine_identity();
  EXPECT_FALSE(load_machine_identity());
  // Clearing an absent file is not an error.
  clear_machine_identity();  // absent: no error
}

TEST(MachineId, SeedsByPlatform) {
  const std::string host_seed_id = compute_machine_id();
  EXPECT_EQ(host_seed_id.size(), 64u);
  EXPECT_EQ(host_seed_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  {
    // With an empty registry the Windows path falls back to the host seed.
    ScopedPlatformForTesting win(Os::Windows);
    platform::InMemoryRegistry reg;
    platform::ScopedRegistryForTesting scope(reg);
    EXPECT_EQ(compute_machine_id(), host_seed_id) << "no MachineGuid: host seed";
    reg.set(platform::RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
            "abc");
    // SHA-256 of "abc"
    EXPECT_EQ(compute_machine_id(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
  {
    ScopedPlatformForTesting mac(Os::MacOS);
    testing::ScopedFakeRunner fake;
    // Fake ioreg output: exit code 0 and a line holding the quoted platform UUID.
    fake.fake.on("ioreg", {0, "  | \"IOPlatformUUID\" = \"abc\"\n", ""});
    EXPECT_EQ(compute_machine_id(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The call must use exactly these arguments and a 5-second timeout.
    EXPECT_EQ(fake.fake.only_call().argv,
              (std::vector<std::string>{"ioreg", "-d2", "-c", "IOPlatformExpertDevice"}));
    EXPECT_EQ(fake.fake.only_call().timeout, 5);
    fake.fake.on("ioreg", {0, "\"IOPlatformUUID\" = \"\"\n", ""});
    EXPECT_EQ(compute_machine_id(), host_seed_id) << "empty value falls through";
    // A non-zero exit, here 124, also falls back to the host seed.
    fake.fake.on("ioreg", {124, "", "timeout"});
    EXPECT_EQ(compute_machine_id(), host_seed_id);
  }
}

TEST(MachineId, IoregParsing) {
  // The value is taken from between the quotes after "=".
  EXPECT_EQ(parse_ioreg_platform_uuid("+-o Root\n    \"IOPlatformUUID\" = \"1234-AB\"\n"), "1234-AB");
  // Without quotes, everything after the first "=" is kept as it stands.
  EXPECT_EQ(parse_ioreg_platform_uuid("\"IOPlatformUUID\"=x=y"), "x=y");
  // With no key present, the result is empty.
  EXPECT_EQ(parse_ioreg_platform_uuid("nothing here"), "");
}

TEST(Config, DirectoriesFromTheEnvironment) {
  // Builds a getenv-like lookup that returns nullptr for any name not in vars.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* n) -> const char* {
      auto it = vars.find(n);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  };
  // An empty LOCALAPPDATA with the false flag gives the home-based .radaduv folder and
  // /var/lib/radaduv.
  Config c = compute_config(env({{"LOCALAPPDATA", ""}}), "/home/u", "/opt/app", false);
  EXPECT_EQ(c.app_dir, fs::path("/home/u/.radaduv"));
  EXPECT_EQ(c.identity_file, fs::path("/home/u/.radaduv/agent.json"));
  EXPECT_EQ(c.program_data_dir, fs::path("/var/lib/radaduv"));
  EXPECT_EQ(c.backend_url, default_backend_url());
  // bin_dir is the application root joined with "bin".
  EXPECT_EQ(c.bin_dir, fs::path("/opt/app/bin"));
  Config w = compute_config(env({{"LOCALAPPDATA", "C:/Users/u/AppData/Local"},
                                 {"RADADUV_BACKEND", "http://127.0.0.1:9/"}}),
                            "C:/Users/u", "C:/app", true);
  // A Windows-style LOCALAPPDATA with the true flag gives a RadadUV folder under it.
  EXPECT_EQ(w.app_dir, fs::path("C:/Users/u/AppData/Local/RadadUV"));
  EXPECT_EQ(w.program_data_dir, w.app_dir) << "Windows without ProgramData";
  EXPECT_EQ(w.backend_url, "http://127.0.0.1:9/") << "used unchanged";
  // When ProgramData is set, the machine identity file lives under it in RadadUV, even with the
  // false flag.
  Config p = compute_config(env({{"ProgramData", "/pd"}}), "/h", "/a", false);
  EXPECT_EQ(p.machine_identity_file, fs::path("/pd/RadadUV/agent.json"));
}

}  // namespace
}  // namespace tavro_agent
