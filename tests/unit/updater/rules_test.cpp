// The pure rules: version order and the transport rule.
#include <gtest/gtest.h>

#include "tavro_agent/updater.h"

namespace tavro_agent::updater {
namespace {

TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Each piece yields the number formed by all its digits ("3rc1" is 31, "1-beta" is 1, no digits
  // is 0); with equal pieces the version with more pieces is larger ("1.2.0" > "1.2"), and "" is a
  // single piece of 0.
  const Case cases[] = {
      {"1.10", "1.9", 1},
      {"1.2.0", "1.2", 1},
      {"1.2", "1.2.0", -1},
      {"2.0.1-beta", "2.0.1", 0},
      {"3rc1", "31", 0},
      {"3rc1", "4", 1},
      {"1.4.6", "1.4.6", 0},
      {"1.4.5", "1.4.6", -1},
      {"01.002", "1.2", 0},   // leading zeros
      {"1.010", "1.9", 1},    // 010 is ten
      {"1..2", "1.0.2", 0},   // an empty piece is 0
      {"1.x.2", "1.0.2", 0},  // a piece without digits is 0
      {"", "0", 0},
      {"", "0.0", -1},
      {"v2", "1.99", 1},
      // Longer than any integer type: compared as numbers, not wrapped or saturated.
      {"1.99999999999999999999999999", "1.99999999999999999999999998", 1},
      {"1.100000000000000000000", "1.99999999999999999999", 1},
      {"18446744073709551616", "18446744073709551615", 1},
      {"0000000000000000000000000000007", "7", 0},
  };
  for (const auto& c : cases) {
    // Each pair is also checked in reverse, where the result must flip sign.
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(AllowedUrl, Table) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://updates.example.com/pkg.AppImage", true},
      {"HTTPS://updates.example.com/x", true},
      {"https://10.0.0.5:8443/x", true},
      {"http://127.0.0.1:8765/download/x", true},
      {"http://127.9.8.7/x", true},
      {"http://localhost:80/x", true},
      {"http://LOCALHOST/x", true},
      {"http://[::1]:8765/x", true},
      {"http://updates.example.com/x", false},
      {"http://10.0.0.5/x", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://127.0.0.1@evil.example/x", false},  // user info, then the real host
      {"http://evil.example/127.0.0.1", false},
      {"http://localhost.evil.example/x", false},
      {"http://128.0.0.1/x", false},
      {"http://127.0.0.256/x", false},
      {"http://[::2]/x", false},
      {"http://127.0.0.1\\@evil.example/x", false},
      {"http://127.0.0.1 /x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"https:///x", false},
      {"https://", false},
      {"127.0.0.1/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_url(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace tavro_agent::updater
