// The calling convention on arbitrary JSON arguments, through a few representative
// signatures: only ToolArgumentError escapes, unknown members and missing required ones are
// refused, and what binds obeys the conversion rules.
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "tavro_agent/base/tool_args.h"

namespace base = tavro_agent::base;
using fuzz::Json;

namespace {

// Each bound function echoes its converted arguments into an object, so the harness can check what
// conversion produced.
Json texts(int64_t n, bool flag, std::string s, std::optional<std::string> o) {
  Json r = Json::object();
  r["n"] = n;
  r["flag"] = flag;
  r["s"] = s;
  r["o"] = o ? Json(*o) : Json();
  return r;
}

Json lists(int count, double ratio, std::vector<std::string> items, Json extra) {
  Json r = Json::object();
  r["count"] = count;
  // A non-finite ratio becomes the text "inf" instead of going into the result as a number.
  r["ratio"] = std::isfinite(ratio) ? Json(ratio) : Json("inf");
  r["items"] = items;
  r["extra"] = extra;
  return r;
}

Json optionals(std::optional<int64_t> limit, std::optional<bool> recursive) {
  Json r = Json::object();
  r["limit"] = limit ? Json(*limit) : Json();
  r["recursive"] = recursive ? Json(*recursive) : Json();
  return r;
}

// The parameter list is kept next to its runner so must_refuse can apply the rules to the same
// signature.
struct Bound {
  base::ToolRunner run;
  std::vector<base::Param> params;
};

// The three bindings are built once and reused for every input.
const std::vector<Bound>& bound() {
  static const std::vector<Bound> b = [] {
    std::vector<Bound> v;
    std::vector<base::Param> p1{base::required("n"), base::optional("flag", false),
                                base::optional("s", ""), base::optional("o")};
    v.push_back({base::bind_tool("texts", texts, p1), p1});
    std::vector<base::Param> p2{base::optional("count", 10), base::optional("ratio", 0.5),
                                base::optional("items", Json::array()), base::optional("extra")};
    v.push_back({base::bind_tool("lists", lists, p2), p2});
    std::vector<base::Param> p3{base::optional("limit"), base::optional("recursive")};
    v.push_back({base::bind_tool("optionals", optionals, p3), p3});
    return v;
  }();
  return b;
}

// Whether the rules say the call must be refused before any conversion.
bool must_refuse(const Json& args, const std::vector<base::Param>& params) {
  // Only null or an object is accepted as arguments, and null is treated as an empty object.
  if (!args.is_null() && !args.is_object()) return true;
  const Json a = args.is_null() ? Json::object() : args;
  std::set<std::string> names;
  for (const auto& p : params) names.insert(p.name);
  // Any member not named by a parameter means refusal.
  for (auto it = a.begin(); it != a.end(); ++it)
    if (!names.count(it.key())) return true;
  // A parameter without a default value must be present and must not be null.
  for (const auto& p : params)
    if (!p.default_value && (!a.contains(p.name) || a[p.name].is_null())) return true;
  return false;
}

// Strings that read as false once trimmed and lowercased: "false", "no", "0", or empty.
bool false_text(const Json& v) {
  if (!v.is_string()) return false;
  std::string t = base::to_lower(base::trim(v.get<std::string>()));
  return t == "false" || t == "no" || t == "0" || t.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input that is not JSON is skipped.
  Json args = base::parse_or_discarded(fuzz::bytes(data, size));
  if (args.is_discarded()) return 0;
  for (const Bound& b : bound()) {
    Json r;
    try {
      // Any exception other than ToolArgumentError escapes here and is recorded by the fuzzer as a
      // failure.
      r = b.run(args);
    } catch (const base::ToolArgumentError& e) {
      FUZZ_CHECK(base::is_valid_utf8(e.what()));
      continue;
    }
    // A call that ran must not be one the rules refuse.
    FUZZ_CHECK(!must_refuse(args, b.params));
    // A null argument set gives no members to compare.
    if (!args.is_object()) continue;
    if (args.contains("flag") && false_text(args["flag"])) FUZZ_CHECK(r["flag"] == false);
    // A float given for n must truncate toward zero, so 2.9 gives 2 and -2.9 gives -2; only values
    // under 9e18 in magnitude are checked, which keeps them inside int64.
    if (args.contains("n") && args["n"].is_number_float()) {
      double d = args["n"].get<double>();
      if (std::fabs(d) < 9e18)
        FUZZ_CHECK(r["n"].get<int64_t>() == static_cast<int64_t>(std::trunc(d)));
    }
    // An explicit null limit must stay null.
    if (args.contains("limit") && args["limit"].is_null()) FUZZ_CHECK(r["limit"].is_null());
    // A list of items keeps its length through conversion.
    if (args.contains("items") && args["items"].is_array())
      FUZZ_CHECK(r["items"].size() == args["items"].size());
  }
  return 0;
}
