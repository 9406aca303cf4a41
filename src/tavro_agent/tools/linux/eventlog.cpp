// Errors of the systemd journal, read as JSON records.
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/linux/diagnostics.h"

namespace tavro_agent::tools::linux {

// Each output line is read as a JSON record. The callback answers whether there is still room,
// which keeps the list within diag::kMaxEvents. The unit name falls back to SYSLOG_IDENTIFIER when
// _SYSTEMD_UNIT is absent or empty.
Json parse_journal_json(const std::string& output) {
  Json events = Json::array();
  diag::for_each_json_line(output, [&](const Json& r) {
    const std::string ident = diag::text_member(r, "SYSLOG_IDENTIFIER");
    std::string provider = diag::text_member(r, "_SYSTEMD_UNIT");
    if (provider.empty()) provider = ident;
    // MESSAGE that is not valid text arrives as an array of bytes: it is left out.
    events.push_back(diag::event_record(r.value("__REALTIME_TIMESTAMP", Json(nullptr)),
                                        base::head_chars(ident, 80), "Error", provider,
                                        base::head_chars(diag::text_member(r, "MESSAGE"), 500)));
    return events.size() < diag::kMaxEvents;
  });
  return events;
}

// days is clamped once and used both in --since and in the reply. Without journalctl the reply is
// an error object that still echoes log_name and days.
Json get_event_log_errors(int days_arg, std::string log_name) {
  const int days = diag::clamp_days(days_arg);
  if (!util::which("journalctl")) {
    Json j = Json::object();
    j["error"] = "journalctl no disponible (¿sistema sin systemd?)";
    j["log_name"] = log_name;
    j["days"] = days;
    return j;
  }
  std::vector<std::string> argv{"journalctl", "-p",   "err",       "--since",
                                std::to_string(days) + " days ago", "-o", "json", "--no-pager"};
  // "Security" narrows to the ssh, sshd and sudo units. Any other log name reads the whole journal
  // at priority err and above.
  if (log_name == "Security") {
    for (const char* unit : {"ssh", "sshd", "sudo"}) {
      argv.push_back("-u");
      argv.push_back(unit);
    }
  }
  util::CommandResult r = util::run_cmd(argv, 60);
  // A non-zero exit returns log_failure rather than parsing whatever output came back.
  if (r.code != 0) return diag::log_failure(r, log_name, days);
  Json events = parse_journal_json(r.out);
  Json result = Json::object();
  result["log_name"] = log_name;
  result["days"] = days;
  result["count"] = events.size();
  result["events"] = std::move(events);
  return result;
}

}  // namespace tavro_agent::tools::linux
