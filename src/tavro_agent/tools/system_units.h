#pragma once
/// Units of the system tools and the metrics record: `_gb` members hold bytes / 2^30 with
/// 2 decimals, `_mb` members bytes / 2^20 with 1 decimal.

#include <cmath>
#include <cstdint>

namespace tavro_agent::tools {

/// Rounded to `digits` decimals, halves away from zero.
inline double round_to(double value, int digits) {
  if (!std::isfinite(value)) return value;
  const double scale = std::pow(10.0, digits);
  return std::round(value * scale) / scale;
}

inline double to_gb(uint64_t bytes) {
  return round_to(static_cast<double>(bytes) / 1073741824.0, 2);
}
inline double to_mb(uint64_t bytes) { return round_to(static_cast<double>(bytes) / 1048576.0, 1); }

}  // namespace tavro_agent::tools
