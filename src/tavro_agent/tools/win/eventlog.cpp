// Errors and critical events of a Windows event log, read with Get-WinEvent.
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/win/diagnostics.h"

namespace tavro_agent::tools::win {

std::string event_log_name(const std::string& log_name) {
  // The match is exact and case-sensitive, so "system" becomes "System" and an unknown name also
  // falls back to "System".
  if (log_name == "System" || log_name == "Application" || log_name == "Security") return log_name;
  return "System";
}

std::string event_log_script(int days, const std::string& log_name) {
  // Level=1,2 selects critical and error events. The clamped day count is inserted as a decimal,
  // e.g. 7 gives AddDays(-7).
  return "$start = (Get-Date).AddDays(-" + std::to_string(days) +
         "); Get-WinEvent -FilterHashtable @{LogName='" + log_name +
         "'; Level=1,2; StartTime=$start} -ErrorAction SilentlyContinue | Select-Object "
         "TimeCreated, Id, LevelDisplayName, ProviderName, Message | ConvertTo-Json -Depth 3 "
         "-Compress";
}

Json get_event_log_errors(int days_arg, std::string log_name_arg) {
  const int days = diag::clamp_days(days_arg);
  // Only the three fixed names ever reach the script text.
  const std::string log_name = event_log_name(log_name_arg);
  util::CommandResult r = util::run_powershell(event_log_script(days, log_name), 45);
  // A nonzero exit returns the log failure reply naming the log and the day count.
  if (r.code != 0) return diag::log_failure(r, log_name, days);
  Json events = diag::json_list(r.out);
  Json result = Json::object();
  result["log_name"] = log_name;
  result["days"] = days;
  // count is the full number of events, while the list itself is cut to kMaxEvents.
  result["count"] = events.size();
  result["events"] = diag::first_n(events, diag::kMaxEvents);
  return result;
}

}  // namespace tavro_agent::tools::win
