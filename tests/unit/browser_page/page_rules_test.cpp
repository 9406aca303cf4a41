// The pure rules of the page and id tools: selector forms, the password guard and which raw
// JSON values name a marked element.
#include <gtest/gtest.h>

#include "tavro_agent/tools/browser_marks.h"
#include "tavro_agent/tools/browser_page.h"

namespace tavro_agent::tools::browser {
namespace {

namespace wd = net::webdriver;

TEST(ParseSelector, FormsAndKinds) {
  struct Case {
    const char* selector;
    const char* by;
    std::optional<wd::Locator> want;
  };
  const Case cases[] = {
      {"#go", "css", wd::css("#go")},
      {"css=#go", "xpath", wd::css("#go")},
      {"xpath=//a[@x='1']", "css", wd::xpath("//a[@x='1']")},
      {"id=a\"b", "css", wd::attribute_equals("id", "a\"b")},
      {"name=q", "css", wd::attribute_equals("name", "q")},
      // A CSS attribute test holding "=" stays CSS; only the five lower-case kinds count.
      {"input[name=q]", "css", wd::css("input[name=q]")},
      {"ID=x", "css", wd::css("ID=x")},
      {"a[href='x=y']", "css", wd::css("a[href='x=y']")},
      // The default kind, lower-cased; an unknown one is CSS.
      {"//button", "XPath", wd::xpath("//button")},
      {"main", "ID", wd::attribute_equals("id", "main")},
      {"q", "name", wd::attribute_equals("name", "q")},
      {"Entrar", "text", wd::xpath("//*[normalize-space(text())='Entrar']")},
      {"div > p", "link text", wd::css("div > p")},
      // text=: a literal that stays valid with either quote, and with both.
      {"text=It's", "css", wd::xpath("//*[normalize-space(text())=\"It's\"]")},
      {"text=say \"hi\"", "css", wd::xpath("//*[normalize-space(text())='say \"hi\"']")},
      {"text='a' \"b\"", "css",
       wd::xpath("//*[normalize-space(text())=concat(\"'\", 'a', \"'\", ' \"b\"')]")},
      {"text=it''s \"x\"", "css",
       wd::xpath("//*[normalize-space(text())=concat('it', \"'\", \"'\", 's \"x\"')]")},
      // Nothing to look for.
      {"", "css", std::nullopt},
      {"   ", "css", std::nullopt},
      {"css=", "css", std::nullopt},
      {"text=", "css", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_selector(c.selector, c.by), c.want) << c.selector << " by " << c.by;
  }
}

TEST(PasswordGuard, CatchesThePasswordWordsInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"mi password es x", true}, {"PassWord123", true},  {"la contrasena: 1234", true},
      {"CONTRASEÑA nueva", true}, {"Contraseña", true},   {"Madrid", false},
      {"pass word", false},       {"contra seña", false}, {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(looks_like_password(text), want) << text;
}

TEST(MarkedId, OnlyPositiveWholeNumbersNameAnElement) {
  const std::pair<Json, std::optional<long long>> cases[] = {
      {30, 30},         {Json(30.0), 30},  {1, 1},     {Json(30.5), {}}, {"30", {}},
      {0, {}},          {-3, {}},          {true, {}}, {nullptr, {}},    {Json::array({30}), {}},
      {Json(-0.0), {}}, {Json(1e300), {}},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(marked_id(raw), want) << raw.dump();
}

}  // namespace
}  // namespace tavro_agent::tools::browser
