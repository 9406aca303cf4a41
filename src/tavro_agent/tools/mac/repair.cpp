/*
 * Carries out the macOS repair tools, each returning a JSON object with a "success" member. Work
 * that needs no privileges runs through run_cmd. Work that needs root is passed as one shell
 * string to run_osascript_sudo, which raises the administrator-password dialog. File cleanup goes
 * through the shared repair helpers with the kMac flavour. repair_rows hands all twelve functions
 * to the common table in a fixed order.
 */
#include "tavro_agent/tools/mac/repair.h"

#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/_util.h"
#include "tavro_agent/tools/repair_common.h"

namespace tavro_agent::tools::mac {

namespace fs = std::filesystem;
using repair::freed_mb;
using util::CommandResult;

namespace {

// This flavour is passed to every shared cleanup helper in this file, with delete_any_link
// switched off.
constexpr repair::PosixFlavour kMac{/*delete_any_link=*/false};

// Gives the numeric uid that addresses the user's launchd domain as "gui/<uid>". When current_uid
// yields nothing, it falls back to "0".
std::string uid_text() {
  auto uid = repair::current_uid();
  return uid ? std::to_string(*uid) : "0";
}

// Shapes a command result. code_member lets the caller name the exit-code member, for example
// "elevated_exit_code" in disable_hibernation. cut bounds the kept tail of the output or error
// text.
Json result_of(const CommandResult& r, const char* code_member, size_t cut) {
  Json out = Json::object();
  out["success"] = r.code == 0;
  out[code_member] = r.code;
  out["output"] = repair::out_or_err_tail(r, cut);
  return out;
}

// Like result_of, but it names the service instead of reporting the exit code, and it keeps a
// 500-character tail.
Json service_result(const std::string& name, const CommandResult& r) {
  Json out = Json::object();
  out["success"] = r.code == 0;
  out["service"] = name;
  out["output"] = repair::out_or_err_tail(r, 500);
  return out;
}

}  // namespace

Json clear_temp_files() {
  repair::CleanupRoots places = repair::cleanup_roots();
  // Only the user's Library/Caches and the temp root are cleared.
  return repair::clear_own_temp_files({places.home / "Library" / "Caches", places.tmp}, kMac);
}

Json restart_service(std::string service_name) {
  auto name = repair::safe_service_name(service_name);
  if (!name) return failure("Nombre invalido");
  // A user agent restarts in the user's domain without any dialog; a system daemon needs root.
  CommandResult user =
      util::run_cmd({"launchctl", "kickstart", "-k", "gui/" + uid_text() + "/" + *name}, 30);
  // When the user-domain kickstart succeeds, the root attempt is skipped, so the password dialog
  // appears only after that kickstart fails.
  if (user.code == 0) return result_of(user, "exit_code", 500);
  CommandResult root = util::run_osascript_sudo("launchctl kickstart -k system/" + *name, 30);
  Json out = Json::object();
  out["success"] = root.code == 0;
  out["exit_code"] = root.code;
  // Unlike the user path, this output is all of stdout followed by all of stderr, not a trimmed
  // tail.
  out["output"] = root.out + root.err;
  return out;
}

Json set_startup_item_disabled(std::string name) {
  if (name.empty()) return failure("name vacio");
  // One argument to launchctl, never a shell: the name needs no character rule here.
  CommandResult r = util::run_cmd({"launchctl", "disable", "gui/" + uid_text() + "/" + name}, 15);
  return service_result(name, r);
}

Json run_sfc_scannow() {
  // Checks the boot volume with a 900-second limit. The result keeps a 4000-character tail.
  CommandResult r = util::run_cmd({"diskutil", "verifyVolume", "/"}, 900);
  Json out = result_of(r, "exit_code", 4000);
  out["note"] = "diskutil verifyVolume es el equivalente mas cercano a sfc /scannow.";
  return out;
}

Json run_dism_restorehealth() {
  Json out = failure("Sin equivalente directo en macOS.");
  out["suggestion"] =
      "Para problemas del sistema, considera reiniciar en modo recovery (Cmd+R) y ejecutar "
      "First Aid desde Disk Utility.";
  return out;
}

Json flush_dns() {
  // Both commands run in one elevated shell string joined by ";", so each runs whatever the
  // previous one returned.
  return result_of(util::run_osascript_sudo(
                       "dscacheutil -flushcache; killall -HUP mDNSResponder; echo DONE", 30),
                   "exit_code", 500);
}

Json disable_hibernation() {
  // Sets hibernatemode and standby to 0 for every power source (-a) and removes the sleep image,
  // all in one elevated shell. The exit code is stored as "elevated_exit_code".
  return result_of(util::run_osascript_sudo(
                       "pmset -a hibernatemode 0; pmset -a standby 0; rm -f /var/vm/sleepimage; "
                       "echo OK",
                       30),
                   "elevated_exit_code", 500);
}

Json empty_recycle_bin() {
  fs::path trash = repair::cleanup_roots().home / ".Trash";
  return repair::empty_trash(trash, {trash}, kMac);
}

// Frees space in the user's Caches and Logs and in two system folders from cleanup_roots. Each
// folder is measured before and after its walk, so the reported megabytes are what actually
// disappeared.
Json run_disk_cleanup() {
  repair::CleanupRoots places = repair::cleanup_roots();
  const std::vector<fs::path> folders{places.home / "Library" / "Caches",
                                      places.home / "Library" / "Logs",
                                      places.mac_diagnostic_reports, places.mac_asl};
  uintmax_t total = 0;
  Json targets = Json::array();
  for (const auto& folder : folders) {
    std::error_code ec;
    // A missing folder is skipped and gets no entry in targets.
    if (!fs::exists(folder, ec)) continue;
    uintmax_t before = repair::regular_files_bytes(folder);
    repair::cleanup_walk(folder, [](const fs::path& p, fs::file_status own) {
      std::error_code e;
      // Removes regular files, and links whose target is a regular file. For a link, fs::remove
      // deletes the link itself. Directories and other kinds stay.
      if (fs::is_regular_file(own) || (fs::is_symlink(own) && fs::is_regular_file(p, e))) {
        fs::remove(p, e);  // what the agent may not delete simply stays
      }
      // Returning true keeps the walk going after every entry, whether or not it was removed.
      return true;
    });
    uintmax_t after = repair::regular_files_bytes(folder);
    // If the folder grew during the walk, freed is 0 instead of wrapping the unsigned value. For
    // example, 500 bytes before and 520 after gives 0.
    uintmax_t freed = before > after ? before - after : 0;
    total += freed;
    Json rec = Json::object();
    rec["path"] = folder.string();
    rec["freed_mb"] = freed_mb(freed);
    targets.push_back(rec);
  }
  Json out = Json::object();
  // Set to true even when nothing could be removed.
  out["success"] = true;
  out["freed_mb"] = freed_mb(total);
  out["targets"] = targets;
  return out;
}

// All arguments are ignored and the call always fails.
Json set_pagefile_size(bool, std::optional<int64_t>, std::optional<int64_t>) {
  return failure("macOS gestiona el swap automaticamente; no es configurable como en Windows.");
}

Json disable_service(std::string service_name) {
  auto name = repair::safe_service_name(service_name);
  if (!name) return failure("Nombre invalido");
  // Disables the system job and then unloads it. "|| true" keeps a bootout of a job that is not
  // loaded from failing the string.
  CommandResult r =
      util::run_osascript_sudo("launchctl disable system/" + *name + "; launchctl bootout system/" +
                                   *name + " || true; echo OK",
                               30);
  return service_result(*name, r);
}

Json clear_browser_cache(std::optional<std::string> browser) {
  const fs::path home = repair::cleanup_roots().home;
  const fs::path caches = home / "Library" / "Caches";
  const fs::path support = home / "Library" / "Application Support";
  // Each browser's cache folders under the user's Library. The optional browser name goes to
  // clear_browser_folders together with this table.
  const std::vector<repair::BrowserFolders> table{
      {"chrome",
       {caches / "Google" / "Chrome", support / "Google" / "Chrome" / "Default" / "Cache"}},
      {"edge", {caches / "Microsoft Edge", support / "Microsoft Edge" / "Default" / "Cache"}},
      {"firefox", {caches / "Firefox" / "Profiles"}},
      {"safari", {caches / "com.apple.Safari"}},
  };
  return repair::clear_browser_folders(browser, table, kMac);
}

std::vector<ToolRow> repair_rows() {
  return repair::repair_rows({&clear_temp_files, &restart_service, &set_startup_item_disabled,
                              &run_sfc_scannow, &run_dism_restorehealth, &flush_dns,
                              &disable_hibernation, &empty_recycle_bin, &run_disk_cleanup,
                              &set_pagefile_size, &disable_service, &clear_browser_cache});
}

}  // namespace tavro_agent::tools::mac
