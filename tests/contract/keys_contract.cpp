// The key sender: SendInput's Unicode records reach the focused window as the characters typed.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "contract/contract_platform.h"
#include "tavro_agent/tools/_util.h"

namespace tavro_agent::contract {
namespace {

TEST(KeysContract, TypedTextArrivesWhole) {
  if (!kHasKeySender) {
    EXPECT_THROW(tools::util::type_unicode("hola"), std::runtime_error);
    return;
  }
  // A surrogate pair (the emoji) must arrive as one character, not two halves or none.
  const std::string text = "Hola, ñandú \xE2\x82\xAC \xF0\x9F\x98\x80 a&b%^\"'";
  std::string got = typed_into_window([&] { tools::util::type_unicode(text + "\n"); });
  EXPECT_EQ(got, text);
}

}  // namespace
}  // namespace tavro_agent::contract
