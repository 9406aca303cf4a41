#pragma once

#include <chrono>
#include <string>

namespace tavro_agent::base {

/// Seconds since the epoch in local time, through strftime's `strftime_format`.
std::string format_local_time(long long epoch_seconds, const char* strftime_format);

/// The current UTC time as "YYYY-MM-DDTHH:MM:SS".
std::string utc_now_iso();

/// `t` in UTC as "YYYY-MM-DDTHH:MM:SS", followed by ".ffffff" when its microseconds are not
/// zero (the form of a timestamp with microseconds and no zone designator).
std::string utc_iso_micros(std::chrono::system_clock::time_point t);

}  // namespace tavro_agent::base
