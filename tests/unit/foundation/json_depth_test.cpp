// Deeply nested JSON from a peer or a file is refused at parse time: copying or writing it
// would recurse once per level and overflow the stack.
#include <gtest/gtest.h>

#include <string>

#include "tavro_agent/api_client.h"
#include "tavro_agent/base/json.h"
#include "tavro_agent/identity.h"

namespace tavro_agent {
namespace {

std::string nested(size_t depth, const std::string& open, const std::string& close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonDepth, DeepDocumentsAreRefusedWhereTheyEnter) {
  const std::string deep = nested(200000, "[", "]");
  EXPECT_TRUE(base::parse_or_discarded(deep).is_discarded());
  EXPECT_FALSE(turn_event_object(R"({"type": "plan", "tasks": )" + deep + "}"));
  EXPECT_FALSE(parse_identity_file(R"({"machine_id": "m", "jwt_token": )" + deep + "}"));
  // Up to the limit, and brackets inside strings, are ordinary JSON.
  EXPECT_TRUE(base::parse_or_discarded(nested(1000, "[", "]")).is_array());
  EXPECT_TRUE(base::parse_or_discarded(nested(1001, "[", "]")).is_discarded());
  base::Json text = base::parse_or_discarded("{\"s\": \"" + std::string(5000, '[') + "\\\"[\"}");
  ASSERT_TRUE(text.is_object());
  EXPECT_EQ(text["s"].get<std::string>().size(), 5002u);
}

}  // namespace
}  // namespace tavro_agent
