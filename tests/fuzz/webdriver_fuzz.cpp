// The driver's answers and the attribute selectors built from page or model text: an answer
// is a value only when it is a W3C success, otherwise exactly a WebDriverError (its code and
// text well-formed); a selector's value stays one CSS string whatever the text holds.
#include <string>

#include "fuzz_check.h"
#include "tavro_agent/base/json.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/net/webdriver.h"

namespace wd = tavro_agent::net::webdriver;
namespace base = tavro_agent::base;

namespace {

void check_answer(long status, const std::string& body) {
  const fuzz::Json doc = base::parse_or_discarded(body);
  try {
    fuzz::Json value = wd::read_answer(status, body);
    FUZZ_CHECK(status < 400 && !doc.is_discarded() && doc.is_object() && doc.contains("value"));
    FUZZ_CHECK(value == doc["value"]);
    std::vector<fuzz::Json> items;
    if (value.is_array())
      items.assign(value.begin(), value.end());
    else
      items.push_back(value);
    for (const auto& item : items) {
      if (auto e = wd::element_from(item)) {
        FUZZ_CHECK(item.is_object() && item[wd::kElementKey].get<std::string>() == e->id);
        FUZZ_CHECK(wd::element_from(e->to_json())->id == e->id);
      }
    }
  } catch (const wd::WebDriverError& e) {
    FUZZ_CHECK(!e.code().empty());
    FUZZ_CHECK(base::is_valid_utf8(e.code()) && base::is_valid_utf8(e.what()));
    const bool success =
        status < 400 && !doc.is_discarded() && doc.is_object() && doc.contains("value");
    FUZZ_CHECK(!success);
    // The driver's own code is kept when it sent one; its stack trace never becomes the text.
    if (!doc.is_discarded() && doc.is_object() && doc.contains("value") &&
        doc["value"].is_object() && doc["value"].contains("error") &&
        doc["value"]["error"].is_string()) {
      const fuzz::Json& v = doc["value"];
      FUZZ_CHECK(e.code() == v["error"].get<std::string>());
      const bool has_message = v.contains("message") && v["message"].is_string();
      FUZZ_CHECK(e.what() == (has_message ? v["message"] : v["error"]).get<std::string>());
    }
  }
}

void check_selector(const std::string& attribute, const std::string& value) {
  const std::string sel = wd::attribute_equals(attribute, value).value;
  const std::string head = "[" + attribute + "=\"";
  FUZZ_CHECK(sel.rfind(head, 0) == 0 && sel.size() >= head.size() + 2);
  FUZZ_CHECK(sel.compare(sel.size() - 2, 2, "\"]") == 0);
  // Inside the quotes: no raw control byte, every quote and backslash escaped.
  const std::string inner = sel.substr(head.size(), sel.size() - head.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(inner[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    FUZZ_CHECK(c != '"');
    if (c == '\\') {
      FUZZ_CHECK(i + 1 < inner.size());
      ++i;  // the escaped character, or the first hex digit of a control escape
    }
  }
  // Well-formed text in gives well-formed text out (a NUL becomes U+FFFD).
  if (base::is_valid_utf8(value) && base::is_valid_utf8(attribute))
    FUZZ_CHECK(base::is_valid_utf8(sel));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string in = fuzz::bytes(data + 1, size - 1);
  static const long kStatuses[] = {200, 200, 200, 201, 204, 302, 400, 404, 500, 0};
  if (data[0] & 0x80) {
    auto p = fuzz::pieces(in, 2);
    check_selector(p[0], p[1]);
  } else {
    check_answer(kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])], in);
  }
  return 0;
}
