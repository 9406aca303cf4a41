// Errors of the macOS unified log, read with `log show` as ndjson.
#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/mac/diagnostics.h"

namespace tavro_agent::tools::mac {

// Builds the `log show` predicate with messageType 16 and above, the values message_type gives
// Error and Fault. For "Security" it narrows further to subsystems containing "security" or
// "auth". Any other name, empty included, gets only the threshold.
std::string log_predicate(const std::string& log_name) {
  if (log_name == "Security") {
    return "messageType >= 16 AND (subsystem CONTAINS 'security' OR subsystem CONTAINS 'auth')";
  }
  return "messageType >= 16";
}

namespace {

// The log writes messageType as its number or, in the ndjson style, as the type's name.
int message_type(const Json& record) {
  auto it = record.find("messageType");
  if (it == record.end()) return 0;
  if (it->is_number()) return it->get<int>();
  if (!it->is_string()) return 0;
  const std::string s = base::to_lower(it->get<std::string>());
  if (s == "error") return 16;
  if (s == "fault") return 17;
  // A numeric string counts only when stoi consumes all of it: "16x" uses 2 of 3 characters and
  // gives 0. Non-numeric or out-of-range text throws and also gives 0.
  try {
    size_t used = 0;
    int n = std::stoi(s, &used);
    return used == s.size() ? n : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// Each ndjson line becomes one event. The title is the first 80 characters of eventMessage and the
// text is capped at 500. The level is "Error" for type 16 or more, otherwise "Info". The provider
// falls back from subsystem to processImagePath.
Json parse_log_ndjson(const std::string& output) {
  Json events = Json::array();
  diag::for_each_json_line(output, [&](const Json& r) {
    const std::string message = diag::text_member(r, "eventMessage");
    std::string provider = diag::text_member(r, "subsystem");
    if (provider.empty()) provider = diag::text_member(r, "processImagePath");
    events.push_back(diag::event_record(r.value("timestamp", Json(nullptr)),
                                        base::head_chars(message, 80),
                                        message_type(r) >= 16 ? "Error" : "Info", provider,
                                        base::head_chars(message, 500)));
    // Returning false stops the line walk once kMaxEvents records are collected.
    return events.size() < diag::kMaxEvents;
  });
  return events;
}

Json get_event_log_errors(int days_arg, std::string log_name) {
  // The days value is clamped once, so the `--last` window and the reported "days" agree.
  const int days = diag::clamp_days(days_arg);
  util::CommandResult r =
      util::run_cmd({"log", "show", "--style", "ndjson", "--last", std::to_string(days) + "d",
                     "--predicate", log_predicate(log_name), "--info"},
                    60);
  // A nonzero exit returns the shared failure record instead of parsing the output.
  if (r.code != 0) return diag::log_failure(r, log_name, days);
  Json events = parse_log_ndjson(r.out);
  Json result = Json::object();
  result["log_name"] = log_name;
  result["days"] = days;
  result["count"] = events.size();
  result["events"] = std::move(events);
  return result;
}

}  // namespace tavro_agent::tools::mac
