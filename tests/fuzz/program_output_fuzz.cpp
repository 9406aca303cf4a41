// The pure parsers of other programs' output, on text decoded as the command utilities decode
// it: no exception, caps on counts and cut members, member order of the records, and nothing
// but well-formed text in what reaches a tool result.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "tavro_agent/identity.h"
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/_util.h"
#include "tavro_agent/tools/disk.h"
#include "tavro_agent/tools/linux/diagnostics.h"
#include "tavro_agent/tools/mac/diagnostics.h"

namespace base = tavro_agent::base;
namespace diag = tavro_agent::tools::diag;
namespace linux_diag = tavro_agent::tools::linux;
namespace mac = tavro_agent::tools::mac;
using fuzz::Json;

namespace {

// The six C whitespace characters, space through form feed.
bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool has_blank(const std::string& s) {
  for (char c : s)
    if (blank(c)) return true;
  return false;
}

// Shared checks for the journal and log parsers: at most kMaxEvents records, five members in a
// fixed order, a string Id of at most 80 characters, and a Message of at most 500. The level must
// be Error, or also Info for the mac log.
void check_events(const Json& events, bool mac_levels) {
  FUZZ_CHECK(events.is_array() && events.size() <= diag::kMaxEvents);
  static const std::vector<std::string> kOrder{"TimeCreated", "Id", "LevelDisplayName",
                                               "ProviderName", "Message"};
  for (const Json& e : events) {
    FUZZ_CHECK(fuzz::keys_of(e) == kOrder);
    if (e["Id"].is_string()) FUZZ_CHECK(base::char_count(e["Id"].get<std::string>()) <= 80);
    FUZZ_CHECK(base::char_count(e["Message"].get<std::string>()) <= 500);
    const std::string level = e["LevelDisplayName"];
    FUZZ_CHECK(level == "Error" || (mac_levels && level == "Info"));
  }
  FUZZ_CHECK(fuzz::all_text_valid(events));
}

// Each entry must be valid text with no whitespace inside it, and must be non-empty when
// `nonempty` is set.
void check_words(const Json& list, bool nonempty) {
  FUZZ_CHECK(list.is_array() && fuzz::all_text_valid(list));
  for (const Json& w : list) {
    const std::string s = w;
    FUZZ_CHECK(!has_blank(s));
    if (nonempty) FUZZ_CHECK(!s.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // pick % 12 chooses the parser and pick / 12 (0 to 21) gives cases 1, 5 and 11 an extra
  // parameter; for example pick 37 gives case 1 with stop 3.
  const unsigned pick = data[0];
  const std::string out = base::decode_output(fuzz::bytes(data + 1, size - 1));

  switch (pick % 12) {
    case 0: {
      Json list = diag::json_list(out);
      FUZZ_CHECK(list.is_array());
      break;
    }
    case 1: {
      // The callback stops the walk by returning false. With stop 3 it returns true, true, then
      // false, so seen never passes 3. With stop 0 the first call already returns false but leaves
      // seen at 1, which is why stop 0 is exempt.
      size_t seen = 0, stop = pick / 12;
      diag::for_each_json_line(out, [&](const Json& r) {
        FUZZ_CHECK(r.is_object());
        return ++seen < stop;
      });
      FUZZ_CHECK(seen <= stop || stop == 0);
      break;
    }
    case 2:
      check_events(linux_diag::parse_journal_json(out), false);
      break;
    case 3:
      check_events(mac::parse_log_ndjson(out), true);
      break;
    case 4:
      check_words(linux_diag::parse_unit_files(out), true);
      break;
    case 5: {
      static const char* kManagers[] = {"apt-get", "dnf", "yum", "pacman", "zypper", "other"};
      // For example pick 17 gives case 5 with (17 / 12) % 6 = 1, which is dnf.
      const std::string manager = kManagers[(pick / 12) % 6];
      Json pkgs = linux_diag::parse_pending_updates(manager, out);
      FUZZ_CHECK(pkgs.is_array() && fuzz::all_text_valid(pkgs));
      // Zypper entries are exempt from the word check because they may hold blanks; the "other"
      // manager must yield nothing.
      if (manager != "zypper") check_words(pkgs, true);
      if (manager == "other") FUZZ_CHECK(pkgs.empty());
      break;
    }
    case 6: {
      Json jobs = mac::parse_launchctl_list(out);
      FUZZ_CHECK(fuzz::all_text_valid(jobs));
      for (const Json& j : jobs) {
        FUZZ_CHECK(fuzz::keys_of(j) == (std::vector<std::string>{"pid", "status", "label"}));
        FUZZ_CHECK(!has_blank(j["pid"]) && !has_blank(j["status"]));
      }
      break;
    }
    case 7: {
      Json names = mac::parse_login_items(out);
      FUZZ_CHECK(fuzz::all_text_valid(names));
      for (const Json& n : names) {
        const std::string s = n;
        // Login item names must be non-empty, hold no comma, and already be trimmed.
        FUZZ_CHECK(!s.empty() && s.find(',') == std::string::npos && base::trim(s) == s);
      }
      break;
    }
    case 8: {
      Json updates = mac::parse_softwareupdate(out);
      FUZZ_CHECK(updates.is_array() && fuzz::all_text_valid(updates));
      break;
    }
    case 9: {
      for (const auto& [device, type] : tavro_agent::tools::parse_smart_scan(out)) {
        FUZZ_CHECK(!device.empty() && !type.empty() && !has_blank(device) && !has_blank(type));
        FUZZ_CHECK(base::is_valid_utf8(device) && base::is_valid_utf8(type));
      }
      break;
    }
    case 10: {
      std::string uuid = tavro_agent::parse_ioreg_platform_uuid(out);
      FUZZ_CHECK(base::is_valid_utf8(uuid));
      // A parsed UUID never keeps its surrounding quotes.
      FUZZ_CHECK(uuid.empty() || (uuid.front() != '"' && uuid.back() != '"'));
      // Only required not to throw.
      tavro_agent::tools::util::parse_exit_line(out);
      break;
    }
    case 11: {
      // A max_fields of 0 means no limit; for example pick 35 gives case 11 with at most 2 fields.
      const size_t max_fields = pick / 12;
      for (const auto& line : base::split_lines(out)) {
        auto f = diag::split_fields(line, max_fields);
        if (max_fields) FUZZ_CHECK(f.size() <= max_fields);
        for (size_t i = 0; i < f.size(); ++i) {
          FUZZ_CHECK(!f[i].empty() && base::is_valid_utf8(f[i]));
          // Every field is blank-free except the last field of a line cut at max_fields. That
          // field keeps the rest of the line, inner blanks included, but has trimmed ends: "a b c"
          // with max 2 must give "a" and "b c".
          if (i + 1 < f.size() || max_fields == 0 || f.size() < max_fields)
            FUZZ_CHECK(!has_blank(f[i]));
          else
            FUZZ_CHECK(!blank(f[i].front()) && !blank(f[i].back()));
        }
        std::string w = diag::first_word(line);
        // first_word must equal the first field of an unlimited split, or be empty when the line
        // has no fields.
        FUZZ_CHECK(w == (f.empty() ? "" : diag::split_fields(line)[0]));
      }
      break;
    }
  }
  return 0;
}
