/*
 * Formats epoch seconds and system_clock instants as text. format_local_time goes through the
 * local zone and a pattern the caller gives. The two UTC functions share utc_seconds for the
 * seconds part, and utc_iso_micros adds a six-digit fraction only when one is left.
 */
#include "tavro_agent/base/time_format.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tavro_agent::base {

namespace {

std::string utc_seconds(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string format_local_time(long long epoch_seconds, const char* strftime_format) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[64];
  // strftime returns 0 when the text does not fit in 64 bytes, so an overlong result comes back as
  // an empty string rather than a cut one.
  size_t n = std::strftime(buf, sizeof buf, strftime_format, &tm);
  return std::string(buf, n);
}

std::string utc_now_iso() {
  return utc_seconds(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

std::string utc_iso_micros(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  // Floor division, so an instant before the epoch keeps a positive fraction.
  long long secs = us / 1000000;
  long long frac = us % 1000000;
  // Example: -1,500,000 us gives secs -1 and frac -500000, which is corrected to secs -2 and frac
  // 500000, so the result is 1969-12-31T23:59:58.500000.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::string out = utc_seconds(static_cast<std::time_t>(secs));
  if (frac != 0) {
    // Seven characters plus the terminator. frac is below 1000000 after the correction, so its six
    // digits always fit.
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%06lld", frac);
    out += buf;
  }
  return out;
}

}  // namespace tavro_agent::base
