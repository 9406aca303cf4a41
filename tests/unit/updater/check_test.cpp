// check_for_update: which manifests offer an update, through the fetch seam and over a real
// loopback server.
#include <gtest/gtest.h>

#include <chrono>

#include "fixture.h"
#include "support/loopback.h"
#include "tavro_agent/base/platform_flags.h"

namespace tavro_agent::updater {
namespace {

using testing::RawRoutes;
using testing::UpdaterSetup;

// Runs check_for_update against a fetch that returns the given status and body, with no network
// involved, under the given platform key. The fixture's running version is 1.4.6.
std::optional<UpdateInfo> check_with(const std::string& body, long status = 200,
                                     std::optional<std::string> platform = "linux") {
  UpdaterSetup s;
  auto deps = s.deps();
  deps.platform_key = platform;
  deps.fetch = [&](const net::Request&) {
    net::Response r;
    r.status = status;
    r.body = body;
    return r;
  };
  return Updater(deps).check_for_update();
}

// Each of these bodies must give no offer. They cover malformed JSON, a non-object, no entry or a
// non-object entry for the platform, a version that is missing, empty or not a string, and a
// version not newer than 1.4.6.
TEST(CheckForUpdate, ManifestsThatOfferNothing) {
  const char* none[] = {
      "",
      "not json",
      "[]",
      R"("linux")",
      R"({})",
      R"({"windows":{"version":"9.0","url":"https://x/y"}})",  // no entry for this platform
      R"({"linux":null})",
      R"({"linux":"9.0"})",
      R"({"linux":["9.0"]})",
      R"({"linux":{}})",
      R"({"linux":{"version":""}})",
      R"({"linux":{"version":9}})",
      R"({"linux":{"version":null}})",
      R"({"linux":{"version":"1.4.6"}})",       // same
      R"({"linux":{"version":"1.4.5"}})",       // older
      R"({"linux":{"version":"1.4"}})",         // 1.4 is older than 1.4.6
      R"({"linux":{"version":"1.4.6.0-rc"}})",  // 1.4.6.0 is newer: see the next test
  };
  // The loop stops before the last entry, which the line after it expects to be offered.
  for (size_t i = 0; i + 1 < std::size(none); ++i) {
    EXPECT_FALSE(check_with(none[i])) << none[i];
  }
  EXPECT_TRUE(check_with(none[std::size(none) - 1]));
  // A non-200 status, or a platform key with no entry, offers nothing even for version 9.0.
  EXPECT_FALSE(check_with(R"({"linux":{"version":"9.0"}})", 404));
  EXPECT_FALSE(check_with(R"({"linux":{"version":"9.0"}})", 200, "beos"));
}

// Only the version decides the offer. A url, sha256, size or notes of the wrong type comes back
// empty or absent, and the entry is still accepted.
TEST(CheckForUpdate, NewerEntryWithMembersOfWrongTypeTakenAsAbsent) {
  auto info = check_with(
      R"({"linux":{"version":"1.10.0","url":7,"sha256":["x"],"size":"12","notes":false}})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "1.10.0");
  EXPECT_EQ(info->download_url, "");
  EXPECT_EQ(info->sha256, "");
  EXPECT_FALSE(info->size);
  EXPECT_FALSE(info->notes);

  info = check_with(
      R"({"linux":{"version":"2.0","url":"https://h/p","sha256":"AB","size":123,"notes":"N"}})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->download_url, "https://h/p");
  EXPECT_EQ(info->sha256, "AB");
  EXPECT_EQ(info->size, 123);
  EXPECT_EQ(info->notes, "N");
  // A size that is a fraction or below zero bounds nothing.
  EXPECT_FALSE(check_with(R"({"linux":{"version":"2.0","size":1.5}})")->size);
  EXPECT_FALSE(check_with(R"({"linux":{"version":"2.0","size":-1}})")->size);
}

// With platform_key cleared, the key comes from the operating system in effect. An operating
// system outside the three known ones finds no entry and gives no offer.
TEST(CheckForUpdate, PlatformKeyFollowsTheSystem) {
  const std::string manifest =
      R"({"windows":{"version":"2.0"},"macos":{"version":"3.0"},"linux":{"version":"4.0"}})";
  struct Case {
    base::Os os;
    const char* version;
  };
  for (const auto& c : {Case{base::Os::Windows, "2.0"}, Case{base::Os::MacOS, "3.0"},
                        Case{base::Os::Linux, "4.0"}, Case{base::Os::Other, nullptr}}) {
    // Pretends to run on c.os only until this object goes out of scope at the end of the
    // iteration.
    base::ScopedPlatformForTesting pretend(c.os);
    UpdaterSetup s;
    auto deps = s.deps();
    deps.platform_key.reset();
    deps.fetch = [&](const net::Request&) {
      net::Response r;
      r.status = 200;
      r.body = manifest;
      return r;
    };
    auto info = Updater(deps).check_for_update();
    if (c.version) {
      ASSERT_TRUE(info);
      EXPECT_EQ(info->version, c.version);
    } else {
      EXPECT_FALSE(info);
    }
  }
}

// Checks the request itself: the URL is the backend plus the manifest path, the user agent carries
// the running version, and a limit of 3 becomes a 3000 ms timeout.
TEST(CheckForUpdate, RealRequestAndFailures) {
  RawRoutes server;
  server.set("/download/manifest.json",
             RawRoutes::with_length(R"({"linux":{"version":"2.0","url":"https://h/p"}})"));
  UpdaterSetup s;
  auto deps = s.deps();
  deps.backend_url = server.url("/");  // the trailing "/" is dropped
  std::vector<net::Request> seen;
  deps.fetch = [&](const net::Request& req) {
    seen.push_back(req);
    return net::request(req);
  };
  auto info = Updater(deps).check_for_update(3);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "2.0");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].url, server.url("/download/manifest.json"));
  EXPECT_EQ(seen[0].headers, (net::Headers{{"User-Agent", "RadadUV/1.4.6"}}));
  EXPECT_EQ(seen[0].timeout, std::chrono::milliseconds(3000));

  // Nobody listening, a server that never answers, and plain http away from loopback.
  deps.fetch = nullptr;
  // A free loopback port with nothing bound to it, so the connection is refused.
  deps.backend_url = "http://127.0.0.1:" + std::to_string(testing::free_loopback_port());
  EXPECT_FALSE(Updater(deps).check_for_update(2));

  testing::RawHttpServer silent("/", [](const testing::RawRequest&, testing::RawConnection& c) {
    c.hold([] { return false; });
  });
  deps.backend_url = silent.url();
  auto start = std::chrono::steady_clock::now();
  // The silent server holds the connection open. A half-second limit must end the check well
  // within five seconds.
  EXPECT_FALSE(Updater(deps).check_for_update(0.5));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  int fetched = 0;
  deps.fetch = [&](const net::Request&) {
    ++fetched;
    return net::Response{};
  };
  // A plain http backend away from loopback is refused before fetch is ever called, so the counter
  // stays 0.
  deps.backend_url = "http://updates.example.com";
  EXPECT_FALSE(Updater(deps).check_for_update());
  EXPECT_EQ(fetched, 0);
}

}  // namespace
}  // namespace tavro_agent::updater
