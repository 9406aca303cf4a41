#include <gtest/gtest.h>

#include <string>

#include "tavro_agent/platform/input.h"
#include "tavro_agent/platform/keys.h"

namespace tavro_agent::platform {
namespace {

struct Case {
  std::string name;
  std::string canonical;
  uint32_t keysym;
  uint16_t vk;
  bool modifier;
};

TEST(Keys, NamesAndAliasesOfTheConsoleAndTheToolsResolve) {
  const Case cases[] = {
      {"enter", "enter", 0xff0d, 0x0D, false},       {"Return", "enter", 0xff0d, 0x0D, false},
      {"\n", "enter", 0xff0d, 0x0D, false},          {" tab ", "tab", 0xff09, 0x09, false},
      {" ", "space", 0x20, 0x20, false},             {"del", "delete", 0xffff, 0x2E, false},
      {"ESCAPE", "esc", 0xff1b, 0x1B, false},        {"pagedown", "pagedown", 0xff56, 0x22, false},
      {"f1", "f1", 0xffbe, 0x70, false},             {"f24", "f24", 0xffd5, 0x87, false},
      {"control", "ctrl", 0xffe3, 0xA2, true},       {"ctrlleft", "ctrl", 0xffe3, 0xA2, true},
      {"ctrlright", "ctrlright", 0xffe4, 0xA3, true}, {"option", "alt", 0xffe9, 0xA4, true},
      {"shiftleft", "shift", 0xffe1, 0xA0, true},    {"winleft", "win", 0xffeb, 0x5B, true},
      {"super", "win", 0xffeb, 0x5B, true},          {"command", "win", 0xffeb, 0x5B, true},
      {"cmd", "win", 0xffeb, 0x5B, true},            {"prtsc", "printscreen", 0xff61, 0x2C, false},
      {"volumeup", "volumeup", 0x1008ff13, 0xAF, false}, {"A", "a", 'a', 'A', false},
      {"7", "7", '7', '7', false},                   {"-", "-", '-', 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Key* k = find_key(c.name);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->name, c.canonical);
    EXPECT_EQ(k->x11_keysym, c.keysym);
    EXPECT_EQ(k->win_vk, c.vk);
    EXPECT_EQ(k->is_modifier, c.modifier);
  }
  // Arrows and the editing block need the extended flag on Windows; the left modifiers do not.
  EXPECT_TRUE(find_key("left")->win_extended);
  EXPECT_TRUE(find_key("delete")->win_extended);
  EXPECT_FALSE(find_key("ctrl")->win_extended);
  EXPECT_TRUE(find_key("ctrlright")->win_extended);
}

TEST(Keys, AnySingleCharacterIsAKeyThatTypesIt) {
  const Key* n = find_key("ñ");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->character, U'ñ');
  EXPECT_EQ(n->name, "ñ");
  EXPECT_EQ(find_key("Ñ"), n);  // lower-cased first, and the same key every time
  const Key* euro = find_key("€");
  ASSERT_NE(euro, nullptr);
  EXPECT_EQ(euro->character, U'€');
  EXPECT_EQ(find_key("a")->character, U'a');
  EXPECT_EQ(find_key("enter")->character, 0u);
}

TEST(Keys, UnknownNamesFailWithTheirName) {
  for (const char* name : {"", "  ", "enterr", "ctrl+c", "f25", "\x01", "ab", "\xff"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_key(name), nullptr);
    try {
      key_named(name);
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()), "tecla desconocida: " + std::string(name));
    }
  }
}

}  // namespace
}  // namespace tavro_agent::platform
