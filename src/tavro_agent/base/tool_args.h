#pragma once
/// The tool calling convention, written once: a tool is a plain function with typed
/// parameters, and `bind_tool` turns a call's `args` object into its arguments.
///
/// - `args` null means no arguments; any other non-object is refused.
/// - A member the tool does not declare, or a missing required parameter, raises
///   ToolArgumentError naming it, before the tool runs.
/// - Whole numbers accept integers, floats cut toward zero and numeric text.
/// - Flags: JSON true/false, a number's truth value; text by its meaning (trimmed, any case:
///   "true", "si", "sí", "yes", "1" / "false", "no", "0", ""); other text, lists and objects
///   are refused, so that "false" can never read as true.
/// - null: a std::optional parameter receives nullopt; any other parameter takes its default
///   (and a required one is refused).

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavro_agent/base/json.h"

namespace tavro_agent::base {

class ToolArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using ToolRunner = std::function<Json(const Json& args)>;

struct Param {
  std::string name;
  std::optional<Json> default_value;  ///< nullopt: required
};

inline Param required(std::string name) { return Param{std::move(name), std::nullopt}; }
inline Param optional(std::string name, Json default_value = nullptr) {
  return Param{std::move(name), std::move(default_value)};
}

/// Conversions shared by the binding and by tools that read nested members.
/// Throws ToolArgumentError unless `args` is an object or null (no arguments).
void require_args_object(const std::string& tool, const Json& args);

int64_t to_whole_number(const Json& v, const std::string& param);
double to_real_number(const Json& v, const std::string& param);
std::string to_text(const Json& v, const std::string& param);
bool to_flag(const Json& v, const std::string& param);
std::vector<std::string> to_text_list(const Json& v, const std::string& param);

template <typename T>
struct ArgConverter;

template <>
struct ArgConverter<int64_t> {
  static int64_t from(const Json& v, const std::string& p) { return to_whole_number(v, p); }
};
template <>
struct ArgConverter<int> {
  static int from(const Json& v, const std::string& p) {
    int64_t n = to_whole_number(v, p);
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<int>(n);
  }
};
template <>
struct ArgConverter<double> {
  static double from(const Json& v, const std::string& p) { return to_real_number(v, p); }
};
template <>
struct ArgConverter<bool> {
  static bool from(const Json& v, const std::string& p) { return to_flag(v, p); }
};
template <>
struct ArgConverter<std::string> {
  static std::string from(const Json& v, const std::string& p) { return to_text(v, p); }
};
template <>
struct ArgConverter<std::vector<std::string>> {
  static std::vector<std::string> from(const Json& v, const std::string& p) {
    return to_text_list(v, p);
  }
};
template <>
struct ArgConverter<Json> {
  static Json from(const Json& v, const std::string&) { return v; }
};
template <typename T>
struct ArgConverter<std::optional<T>> {
  static std::optional<T> from(const Json& v, const std::string& p) {
    if (v.is_null()) return std::nullopt;
    return ArgConverter<T>::from(v, p);
  }
};

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

/// Checks the members of `args` against the parameters and returns, for each parameter,
/// the value to convert (the member, or the default).
std::vector<Json> resolve(const std::string& tool, const std::vector<Param>& params,
                          const Json& args, const std::vector<bool>& nullable);

template <typename... A, size_t... I>
Json call(Json (*fn)(A...), const std::vector<Json>& values, const std::vector<Param>& params,
          std::index_sequence<I...>) {
  return fn(ArgConverter<std::decay_t<A>>::from(values[I], params[I].name)...);
}

}  // namespace detail

/// Builds the runner of a tool function. `params` names the function's parameters in order.
template <typename... A>
ToolRunner bind_tool(std::string tool, Json (*fn)(A...), std::vector<Param> params) {
  if (params.size() != sizeof...(A)) {
    throw std::logic_error("bind_tool(" + tool + "): parameter count mismatch");
  }
  std::vector<bool> nullable{detail::is_optional<std::decay_t<A>>::value...};
  return [tool = std::move(tool), fn, params = std::move(params),
          nullable = std::move(nullable)](const Json& args) -> Json {
    std::vector<Json> values = detail::resolve(tool, params, args, nullable);
    return detail::call(fn, values, params, std::index_sequence_for<A...>{});
  };
}

}  // namespace tavro_agent::base
