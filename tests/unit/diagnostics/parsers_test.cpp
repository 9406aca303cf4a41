// The pure parsers of the platforms' outputs and the package-manager table.
#include <gtest/gtest.h>

#include "support.h"
#include "tavro_agent/tools/_diag.h"
#include "tavro_agent/tools/linux/_pkg.h"
#include "tavro_agent/tools/linux/diagnostics.h"
#include "tavro_agent/tools/mac/diagnostics.h"

namespace tavro_agent::tools {
namespace {

using base::Json;

// Each case pairs a command's output with the array json_list must return: a single object is
// wrapped into a one-element array, an array passes unchanged, and blank, non-JSON, truncated or
// scalar text all give an empty array rather than an error.
TEST(JsonList, OneObjectOrAListOrNothing) {
  struct Case {
    std::string text;
    Json expected;
  } cases[] = {
      {"", Json::array()},
      {"  \n", Json::array()},
      {R"({"Id":7})", Json::parse(R"([{"Id":7}])")},
      {R"([{"Id":1},{"Id":2}])", Json::parse(R"([{"Id":1},{"Id":2}])")},
      {"Get-WinEvent : No events were found", Json::array()},
      {R"({"Id":)", Json::array()},
      {"42", Json::array()},
  };
  // The input text is streamed into the failure message so a failing case names its own output.
  for (const auto& c : cases) EXPECT_EQ(diag::json_list(c.text), c.expected) << c.text;
}

TEST(SplitFields, WhitespaceRunsAndARestField) {
  using V = std::vector<std::string>;
  // The second argument caps the field count: with 3, splitting stops after two fields and the
  // third keeps the rest of the line with its inner space, while the outer runs of spaces and tabs
  // are dropped.
  EXPECT_EQ(diag::split_fields("  a \t b  c d  ", 3), (V{"a", "b", "c d"}));
  // Without a cap every whitespace run splits.
  EXPECT_EQ(diag::split_fields("a b"), (V{"a", "b"}));
  // Whitespace-only input gives no fields, not one empty field.
  EXPECT_EQ(diag::split_fields("   "), V{});
  EXPECT_EQ(diag::first_word("  ssh.service enabled enabled"), "ssh.service");
}

// Newline-delimited JSON records of the macOS log become objects with the keys TimeCreated, Id,
// LevelDisplayName, ProviderName and Message; blank and non-JSON lines are skipped.
TEST(MacLog, NdjsonRecordsBecomeEvents) {
  // 600 characters is past both cuts checked below: 80 for Id and 500 for Message.
  const std::string long_msg(600, 'x');
  const std::string out =
      R"({"timestamp":"2026-01-02 10:00:00.1+0100","messageType":16,"eventMessage":"disk full","subsystem":"com.apple.fs","processImagePath":"/usr/libexec/x"})"
      "\n\nnot json\n"
      R"({"timestamp":"t2","messageType":"Fault","eventMessage":")" + long_msg +
      R"(","subsystem":"","processImagePath":"/sbin/launchd"})"
      "\n"
      R"({"timestamp":"t3","eventMessage":"plain"})"
      "\n";
  // Of the five lines, the empty one and "not json" are dropped, which leaves three events.
  Json events = mac::parse_log_ndjson(out);
  ASSERT_EQ(events.size(), 3u);
  // A numeric messageType of 16 is reported as Error, Id repeats the message text, and the
  // subsystem fills ProviderName; comparing dump() also fixes the key order.
  EXPECT_EQ(events[0].dump(),
            R"({"TimeCreated":"2026-01-02 10:00:00.1+0100","Id":"disk full","LevelDisplayName":"Error","ProviderName":"com.apple.fs","Message":"disk full"})");
  // Id is the message cut to its first 80 characters.
  EXPECT_EQ(events[1]["Id"], std::string(80, 'x'));
  EXPECT_EQ(events[1]["Message"], std::string(500, 'x'));
  // An empty subsystem falls back to the process image path.
  EXPECT_EQ(events[1]["ProviderName"], "/sbin/launchd");
  EXPECT_EQ(events[1]["LevelDisplayName"], "Error");  // the type written by name
  EXPECT_EQ(events[2]["LevelDisplayName"], "Info");   // missing type counts as 0
  // With neither a subsystem nor a process path, ProviderName is the empty string.
  EXPECT_EQ(events[2]["ProviderName"], "");
}

TEST(MacLog, StopsAfterEightyEvents) {
  std::string out;
  // 120 records, all of the Error type.
  for (int i = 0; i < 120; ++i) out += R"({"messageType":16,"eventMessage":"e)" + std::to_string(i) + "\"}\n";
  Json events = mac::parse_log_ndjson(out);
  // Only the first 80 are kept, in input order, so the last kept is e79.
  ASSERT_EQ(events.size(), 80u);
  EXPECT_EQ(events[79]["Message"], "e79");
}

// MESSAGE may be a string, an array of byte values or null, and a line that is not JSON is
// skipped.
TEST(Journal, RecordsWithTextAndByteArrayMessages) {
  const std::string out =
      R"({"__REALTIME_TIMESTAMP":"1765800000000000","SYSLOG_IDENTIFIER":"kernel","MESSAGE":"I/O error, dev sda"})"
      "\n"
      R"({"__REALTIME_TIMESTAMP":"1765800000000001","_SYSTEMD_UNIT":"nginx.service","SYSLOG_IDENTIFIER":"nginx","MESSAGE":[98,97,100,255]})"
      "\n{broken\n"
      R"({"MESSAGE":null})"
      "\n";
  Json events = linux::parse_journal_json(out);
  ASSERT_EQ(events.size(), 3u);
  // SYSLOG_IDENTIFIER gives both Id and ProviderName here, and the level is reported as Error.
  EXPECT_EQ(events[0].dump(),
            R"({"TimeCreated":"1765800000000000","Id":"kernel","LevelDisplayName":"Error","ProviderName":"kernel","Message":"I/O error, dev sda"})");
  // When present, _SYSTEMD_UNIT takes precedence over SYSLOG_IDENTIFIER for ProviderName.
  EXPECT_EQ(events[1]["ProviderName"], "nginx.service");
  // A byte-array MESSAGE comes out as empty text.
  EXPECT_EQ(events[1]["Message"], "");
  // A missing timestamp stays JSON null, while missing identifiers become empty strings.
  EXPECT_EQ(events[2]["TimeCreated"], nullptr);
  EXPECT_EQ(events[2]["Id"], "");
  EXPECT_EQ(events[2]["ProviderName"], "");
}

// Rows split on tabs into pid, status and label; the heading row, the two-word line and the blank
// line give no job.
TEST(Launchctl, SkipsHeadingAndShortLines) {
  const std::string out =
      "PID\tStatus\tLabel\n"
      "-\t0\tcom.apple.SafariHistoryServiceAgent\n"
      "412\t0\tcom.example.agent with blanks\n"
      "bogus line\n"
      "\n";
  Json jobs = mac::parse_launchctl_list(out);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].dump(), R"({"pid":"-","status":"0","label":"com.apple.SafariHistoryServiceAgent"})");
  // Spaces inside the third field stay part of the label.
  EXPECT_EQ(jobs[1]["label"], "com.example.agent with blanks");
}

TEST(LoginItems, CommaSeparatedNames) {
  // Names are trimmed, and the empty entry between commas is dropped.
  EXPECT_EQ(mac::parse_login_items("Dropbox, Spotify,  ,Slack\n"),
            Json::parse(R"(["Dropbox","Spotify","Slack"])"));
  // A lone newline gives an empty list.
  EXPECT_EQ(mac::parse_login_items("\n"), Json::array());
}

TEST(SoftwareUpdate, StarAndDashLines) {
  // Only a line starting with "* " or an indented "- " yields an entry, the text after the marker;
  // "*nolabel" without the space and the tab-indented detail line are not taken.
  const std::string out =
      "Software Update Tool\n\nFinding available software\n"
      "Software Update found the following new or updated software:\n"
      "* Label: macOS Sonoma 14.2-23C64\n"
      "\tTitle: macOS Sonoma 14.2, Version: 14.2, Size: 1000K, Recommended: YES, Action: restart,\n"
      "   - Safari17.2\n"
      "*nolabel\n";
  EXPECT_EQ(mac::parse_softwareupdate(out),
            Json::parse(R"(["Label: macOS Sonoma 14.2-23C64","Safari17.2"])"));
}

TEST(UnitFiles, FirstWordOfEachLine) {
  // Blank lines are skipped, and leading spaces don't hide the first word.
  EXPECT_EQ(linux::parse_unit_files("cron.service enabled enabled\n\n  ssh.service enabled -\n"),
            Json::parse(R"(["cron.service","ssh.service"])"));
}

// apt-get keeps the second word of lines starting with "Inst " at column zero; dnf and yum keep
// the package.arch rows, indented ones included, but not the metadata line, the heading or the
// Security notice; pacman takes each first word; zypper takes the trimmed third column of "v |"
// rows that have all their columns.
TEST(PendingUpdates, EachManagersListing) {
  struct Case {
    std::string manager, output;
    Json expected;
  } cases[] = {
      {"apt-get",
       "Reading package lists...\n"
       "Inst libssl3 [3.0.11-1] (3.0.13-1 Debian-Security:12/stable-security [amd64])\n"
       "Conf libssl3 (3.0.13-1 Debian-Security:12/stable-security [amd64])\n"
       " Inst indented\n"
       "Inst tzdata [2024a-0] (2024b-0 Debian:12.8/stable [all])\n",
       Json::parse(R"(["libssl3","tzdata"])")},
      {"dnf",
       "Last metadata expiration check: 0:12:01 ago.\n\n"
       "kernel.x86_64    6.5.6-300.fc39   updates\n"
       "Obsoleting Packages\n"
       "  vim-minimal.x86_64  2:9.0-1.fc39  updates\n"
       "Security: kernel-core is an installed security update\n",
       Json::parse(R"(["kernel.x86_64","vim-minimal.x86_64"])")},
      {"yum", "bash.x86_64 5.1-2 baseos\n", Json::parse(R"(["bash.x86_64"])")},
      {"pacman", "linux 6.6.1-1 -> 6.6.2-1\n\n  glibc 2.38-7 -> 2.38-8\n",
       Json::parse(R"(["linux","glibc"])")},
      {"zypper",
       "Loading repository data...\n"
       "S | Repository | Name | Current | Available | Arch\n"
       "--+------------+------+---------+-----------+-----\n"
       "v | Main       | curl | 8.0.1   | 8.1.0     | x86_64\n"
       "v | Main\n"
       "v |  Update  |  libzypp  | 17 | 18 | x86_64\n",
       Json::parse(R"(["curl","libzypp"])")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linux::parse_pending_updates(c.manager, c.output), c.expected) << c.manager;
  }
}

TEST(PackageManager, CommandLinesOfTheTable) {
  struct Case {
    std::string manager, install, remove;
  } cases[] = {
      {"apt-get", "DEBIAN_FRONTEND=noninteractive apt-get install -y smartmontools clamav",
       "DEBIAN_FRONTEND=noninteractive apt-get remove -y vlc"},
      {"dnf", "dnf install -y smartmontools clamav", "dnf remove -y vlc"},
      {"yum", "yum install -y smartmontools clamav", "yum remove -y vlc"},
      {"pacman", "pacman -S --noconfirm smartmontools clamav", "pacman -R --noconfirm vlc"},
      {"zypper", "zypper --non-interactive install smartmontools clamav",
       "zypper --non-interactive remove vlc"},
      {"apk", "apk install smartmontools clamav", "apk remove vlc"},
  };
  for (const auto& c : cases) {
    // Several packages are joined with spaces in the given order, after each manager's own
    // non-interactive flag; apt-get gets an environment prefix instead, and apk gets no flag.
    EXPECT_EQ(linux::install_cmd(c.manager, {"smartmontools", "clamav"}), c.install);
    EXPECT_EQ(linux::remove_cmd(c.manager, "vlc"), c.remove);
  }
}

TEST(PackageManager, FirstFoundInTheFixedOrder) {
  {
    // Each ProgramsOnPath sits in its own block so its probe scope ends before the next one is
    // installed.
    testing::ProgramsOnPath path({"zypper", "yum", "dnf"});
    // The order in which programs appear on the path doesn't count: dnf is chosen over yum and
    // zypper.
    EXPECT_EQ(linux::pkg_manager(), "dnf");
  }
  {
    testing::ProgramsOnPath path({"pacman", "apt-get"});
    // apt-get is chosen over pacman.
    EXPECT_EQ(linux::pkg_manager(), "apt-get");
  }
  // rpm alone is not a manager in the table, so nothing is found.
  testing::ProgramsOnPath none({"rpm"});
  EXPECT_EQ(linux::pkg_manager(), std::nullopt);
}

// Accepted names start with a letter or digit and add letters, digits and a few marks such as + :
// . _ @; refused are empty text, a leading dash that would read as an option, whitespace, shell
// metacharacters, slashes, a leading dot or underscore, and non-ASCII letters.
TEST(PackageName, PlainNamesOnly) {
  for (const char* ok : {"vlc", "g++", "libc6:amd64", "python3.11", "foo_bar", "node@18", "7zip"}) {
    EXPECT_TRUE(linux::is_package_name(ok)) << ok;
  }
  for (const char* bad : {"", "-y", "--purge", "vlc firefox", "vlc\nrm", "a*", "*", "a;b",
                          "$(id)", "a'b", ".hidden", "_x", "ñandu", "a/b"}) {
    EXPECT_FALSE(linux::is_package_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavro_agent::tools
