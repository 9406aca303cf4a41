/*
 * Turns loosely typed JSON tool arguments into the C++ types a tool declares. resolve first checks
 * the whole args object against the declared parameters and picks, for each parameter, its member
 * or its default. The to_* converters then coerce each value, accepting numeric text, numbers as
 * text and spelled-out flags. Every refusal is a ToolArgumentError that names the parameter and,
 * through type_name, the kind of value that was received.
 */
#include "tavro_agent/base/tool_args.h"

#include <charconv>

#include "tavro_agent/base/text.h"

namespace tavro_agent::base {
namespace {

// Every numeric kind (integer, unsigned, float), and any kind not listed, is reported as "numero"
// in the user-facing messages.
std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "booleano";
    case Json::value_t::string: return "texto";
    case Json::value_t::array: return "lista";
    case Json::value_t::object: return "objeto";
    default: return "numero";
  }
}

int64_t clamp_to_int64(double d) {
  // Values at or beyond ±9.2e18 saturate, so the cast below only ever sees a double inside int64's
  // range.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);  // truncates toward zero
}

}  // namespace

int64_t to_whole_number(const Json& v, const std::string& param) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  // Unsigned values above INT64_MAX saturate instead of wrapping into negatives.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // NaN and infinities fall through to the error at the end.
    if (std::isfinite(d)) return clamp_to_int64(d);
  }
  if (v.is_string()) {
    std::string t = trim(v.get_ref<const std::string&>());
    // from_chars accepts no leading '+', so it is dropped first: "  +42 " trims to "+42", becomes
    // "42", and gives 42.
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The integer parse must consume the whole text. "3.9" stops at '.', and
    // "99999999999999999999" fails as out of range, so both go on to the floating parse.
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) return n;
    double d = 0;
    auto [dend, dec] = std::from_chars(t.data(), t.data() + t.size(), d);
    // Example: "3.9" gives 3, "-2.5" gives -2 and "1e3" gives 1000. The 20-digit text above reads
    // as 1e20 and clamps to INT64_MAX.
    if (!t.empty() && dec == std::errc() && dend == t.data() + t.size() && std::isfinite(d))
      return clamp_to_int64(d);
  }
  throw ToolArgumentError("Argumento '" + param + "' invalido: se esperaba un numero entero (" +
                          type_name(v) + ")");
}

double to_real_number(const Json& v, const std::string& param) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string t = trim(v.get_ref<const std::string&>());
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    double d = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    // Only text that parses completely is accepted. "2.5x" stops early and is refused.
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) return d;
  }
  throw ToolArgumentError("Argumento '" + param + "' invalido: se esperaba un numero (" +
                          type_name(v) + ")");
}

std::string to_text(const Json& v, const std::string& param) {
  if (v.is_string()) return v.get<std::string>();
  // dump renders the JSON form: 3 becomes "3", 2.5 becomes "2.5" and true becomes "true". Null,
  // lists and objects are refused.
  if (v.is_number() || v.is_boolean()) return v.dump();
  throw ToolArgumentError("Argumento '" + param + "' invalido: se esperaba un texto (" +
                          type_name(v) + ")");
}

bool to_flag(const Json& v, const std::string& param) {
  if (v.is_null()) return false;
  if (v.is_boolean() || v.is_number()) return truthy(v);
  if (v.is_string()) {
    // Matching happens after trimming and lowercasing, so " TRUE " counts as true and
    // whitespace-only text, which trims to "", counts as false.
    std::string t = to_lower(trim(v.get_ref<const std::string&>()));
    for (const char* yes : {"true", "si", "s\xC3\xAD", "yes", "1"}) {
      if (t == yes) return true;
    }
    for (const char* no : {"false", "no", "0", ""}) {
      if (t == no) return false;
    }
    // The rejected text is echoed back, decoded lossily and cut to 40 characters plus "..." so
    // that a long value cannot flood the message.
    std::string shown = decode_utf8_lossy(v.get_ref<const std::string&>());
    if (char_count(shown) > 40) shown = head_chars(shown, 40) + "...";
    throw ToolArgumentError("Argumento '" + param +
                            "' invalido: se esperaba true o false (o si/no, 1/0), no '" +
                            shown + "'");
  }
  throw ToolArgumentError("Argumento '" + param + "' invalido: se esperaba true o false (" +
                          type_name(v) + ")");
}

std::vector<std::string> to_text_list(const Json& v, const std::string& param) {
  std::vector<std::string> out;
  // A single string is taken as a one-element list.
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
    return out;
  }
  if (!v.is_array()) {
    throw ToolArgumentError("Argumento '" + param + "' invalido: se esperaba una lista (" +
                            type_name(v) + ")");
  }
  // Each element goes through to_text, so numbers become text. An error names the list's
  // parameter, not the element's position.
  for (const auto& e : v) out.push_back(to_text(e, param));
  return out;
}

void require_args_object(const std::string& tool, const Json& args) {
  // Null stands for "no arguments" and passes.
  if (!args.is_null() && !args.is_object()) {
    throw ToolArgumentError("Argumentos de " + tool + " invalidos: se esperaba un objeto JSON (" +
                            type_name(args) + ")");
  }
}

namespace detail {

std::vector<Json> resolve(const std::string& tool, const std::vector<Param>& params,
                          const Json& args, const std::vector<bool>& nullable) {
  // Static, so that the reference `a` can bind to an empty object when args is null.
  static const Json kNoArgs = Json::object();
  require_args_object(tool, args);
  const Json& a = args.is_null() ? kNoArgs : args;
  // Unknown members are checked before missing ones, so a misspelt name is reported even when
  // required parameters are also missing.
  for (auto it = a.begin(); it != a.end(); ++it) {
    bool known = false;
    for (const auto& p : params) known = known || p.name == it.key();
    if (!known) {
      throw ToolArgumentError("Argumento desconocido para " + tool + ": '" + it.key() + "'");
    }
  }
  std::vector<std::string> missing;
  std::vector<Json> values;
  values.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    auto it = a.find(p.name);
    // An explicit null counts as absent unless the parameter is a std::optional, whose converter
    // turns null into nullopt. For any other parameter, null falls back to the default or counts
    // as missing.
    if (it != a.end() && (!it->is_null() || nullable[i])) {
      values.push_back(*it);
    } else if (p.default_value) {
      values.push_back(*p.default_value);
    } else {
      missing.push_back(p.name);
      // A placeholder keeps `values` aligned with `params` by index while the remaining parameters
      // are checked.
      values.emplace_back(nullptr);
    }
  }
  if (!missing.empty()) {
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) {
      // Example: for a, b and c, i=1 adds ", " and i=2 adds " y ", which gives 'a', 'b' y 'c'.
      if (i) names += i + 1 == missing.size() ? " y " : ", ";
      names += "'" + missing[i] + "'";
    }
    throw ToolArgumentError((missing.size() > 1 ? "Faltan argumentos obligatorios de "
                                                : "Falta el argumento obligatorio de ") +
                            tool + ": " + names);
  }
  return values;
}

}  // namespace detail
}  // namespace tavro_agent::base
