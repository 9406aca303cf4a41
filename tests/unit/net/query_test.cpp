#include <gtest/gtest.h>

#include "tavro_agent/net/http.h"

namespace tavro_agent::net {
namespace {

TEST(Query, EscapesNamesAndValues) {
  EXPECT_EQ(url_escape("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(url_escape("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(with_query("http://h/p", {{"machine_id", "m 1"}, {"limit", "5"}}),
            "http://h/p?machine_id=m%201&limit=5");
  EXPECT_EQ(with_query("http://h/p?a=1", {{"b", "2"}}), "http://h/p?a=1&b=2");
}

TEST(Http, RefusedConnectionIsATransportError) {
  Request r;
  r.url = "http://127.0.0.1:1/";
  r.timeout = std::chrono::seconds(5);
  try {
    request(r);
    FAIL() << "no error";
  } catch (const Cancelled&) {
    FAIL() << "not a cancellation";
  } catch (const TransportError& e) {
    EXPECT_FALSE(e.timed_out());
    EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
  }
}

TEST(Http, AlreadyCancelledTokenAbortsBeforeConnecting) {
  Request r;
  r.url = "http://127.0.0.1:1/";
  r.cancel.cancel();
  EXPECT_THROW(request(r), Cancelled);
}

}  // namespace
}  // namespace tavro_agent::net
