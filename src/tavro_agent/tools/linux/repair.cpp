/*
 * Implements the twelve Linux repair tools. Service, package-verification and resolver commands
 * run as root through run_sudo_linux. Temp, cache and trash cleanups go through the shared repair
 * helpers with the kLinux flavour. Service names pass repair::safe_service_name before reaching a
 * root command line. The Windows-only tools (DISM, page file) answer with a failure plus a
 * suggestion. repair_rows hands the functions to the shared catalogue builder in a fixed order.
 */
#include "tavro_agent/tools/linux/repair.h"

#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/_util.h"
#include "tavro_agent/tools/repair_common.h"

namespace tavro_agent::tools::linux {

namespace fs = std::filesystem;
using util::CommandResult;

namespace {

// The flavour passed to every shared cleanup helper in this file.
constexpr repair::PosixFlavour kLinux{/*delete_any_link=*/true};

// systemctl as root for a name that passed the service-name rule.
Json systemctl(const std::string& verb, const std::string& given, const char* refusal,
               double timeout, bool with_exit_code) {
  // The checked name, not the given text, goes into the command and the reply. A refused name
  // returns failure(refusal) without running anything. verb is inserted as is, which lets "disable
  // --now" pass as two words.
  auto name = repair::safe_service_name(given);
  if (!name) return failure(refusal);
  CommandResult r = util::run_sudo_linux("systemctl " + verb + " " + *name, timeout);
  Json out = Json::object();
  out["success"] = r.code == 0;
  out["service"] = *name;
  if (with_exit_code) out["exit_code"] = r.code;
  out["output"] = repair::out_or_err_tail(r, 800);
  return out;
}

// One reply shape for several tools. code_member lets flush_dns report "exit_code" and
// disable_hibernation "elevated_exit_code", and the output tail is cut to `cut` characters.
Json result_of(const CommandResult& r, const char* code_member, size_t cut) {
  Json out = Json::object();
  out["success"] = r.code == 0;
  out[code_member] = r.code;
  out["output"] = repair::out_or_err_tail(r, cut);
  return out;
}

}  // namespace

// Cleans ~/.cache and the temp folder that cleanup_roots reports.
Json clear_temp_files() {
  repair::CleanupRoots places = repair::cleanup_roots();
  return repair::clear_own_temp_files({places.home / ".cache", places.tmp}, kLinux);
}

// Restart allows 60 seconds and reports the exit code; set_startup_item_disabled allows 30 seconds
// and does not.
Json restart_service(std::string service_name) {
  return systemctl("restart", service_name, "Nombre invalido", 60, true);
}

Json set_startup_item_disabled(std::string name) {
  return systemctl("disable", name, "name invalido", 30, false);
}

Json run_sfc_scannow() {
  // debsums is tried before rpm. -s reports only problems, and 900 seconds leaves room for a full
  // scan.
  if (util::which("debsums")) {
    CommandResult r = util::run_cmd({"debsums", "-s"}, 900);
    Json out = result_of(r, "exit_code", 4000);
    out["note"] = "debsums -s verifica checksums de ficheros de paquetes .deb.";
    return out;
  }
  if (util::which("rpm")) {
    // rpm -Va exits non-zero whenever it lists a changed file: the listing is the result.
    CommandResult r = util::run_cmd({"rpm", "-Va"}, 900);
    Json out = result_of(r, "exit_code", 4000);
    // success is forced to true, while exit_code still carries rpm's real status.
    out["success"] = true;
    out["note"] = "rpm -Va lista ficheros de paquetes modificados.";
    return out;
  }
  return failure("Sin equivalente: instala 'debsums' (Debian) o usa 'rpm -Va' (RHEL).");
}

Json run_dism_restorehealth() {
  Json out = failure("Sin equivalente directo en Linux.");
  out["suggestion"] = "Reinstala paquetes dañados con el gestor (apt/dnf reinstall).";
  return out;
}

Json flush_dns() {
  std::string command;
  if (util::which("resolvectl")) {
    // The trailing "echo OK" makes the shell's exit status that of echo, so success reflects the
    // sudo shell running rather than the flush's own status.
    command = "resolvectl flush-caches; echo OK";
  } else if (util::which("systemd-resolve")) {
    command = "systemd-resolve --flush-caches; echo OK";
  } else {
    return failure("No hay systemd-resolved; la caché DNS depende del resolver.");
  }
  return result_of(util::run_sudo_linux(command, 30), "exit_code", 500);
}

// Masks all four sleep targets in one root shell, with the same echo OK ending.
Json disable_hibernation() {
  return result_of(
      util::run_sudo_linux(
          "systemctl mask sleep.target suspend.target hibernate.target hybrid-sleep.target; "
          "echo OK",
          30),
      "elevated_exit_code", 500);
}

// Empties the files and info folders of the user's XDG trash.
Json empty_recycle_bin() {
  fs::path trash = repair::cleanup_roots().home / ".local" / "share" / "Trash";
  return repair::empty_trash(trash, {trash / "files", trash / "info"}, kLinux);
}

// At most one of apt-get or dnf runs, apt-get first. The journal vacuum's result is not checked,
// and its item only records the action. Top-level success is always true, and the user-cache part
// comes from clear_temp_files.
Json run_disk_cleanup() {
  Json system = Json::array();
  auto step = [&](const char* key, const std::string& command) {
    CommandResult r = util::run_sudo_linux(command, 300);
    Json item = Json::object();
    item[key] = r.code == 0;
    system.push_back(item);
  };
  if (util::which("apt-get")) {
    step("apt", "apt-get clean && apt-get autoremove -y; echo OK");
  } else if (util::which("dnf")) {
    step("dnf", "dnf clean all; echo OK");
  }
  if (util::which("journalctl")) {
    util::run_sudo_linux("journalctl --vacuum-time=7d", 120);
    Json item = Json::object();
    item["journal"] = "vacuum-7d";
    system.push_back(item);
  }
  Json out = Json::object();
  out["success"] = true;
  out["user_cache"] = clear_temp_files();
  out["system"] = system;
  return out;
}

Json set_pagefile_size(bool, std::optional<int64_t>, std::optional<int64_t>) {
  Json out =
      failure("El swap en Linux se gestiona con swapon/zram o /etc/fstab, no como en Windows.");
  out["suggestion"] = "Para crear swap: fallocate -l <N>G /swapfile && mkswap && swapon.";
  return out;
}

// "--now" also stops the unit as well as disabling it.
Json disable_service(std::string service_name) {
  return systemctl("disable --now", service_name, "Nombre invalido", 60, false);
}

// Each row names a browser and its cache folders; Firefox has only its ~/.cache folder. The
// browser argument selects rows inside the shared helper.
Json clear_browser_cache(std::optional<std::string> browser) {
  const fs::path home = repair::cleanup_roots().home;
  const fs::path cache = home / ".cache";
  const fs::path config = home / ".config";
  const std::vector<repair::BrowserFolders> table{
      {"chrome", {cache / "google-chrome", config / "google-chrome" / "Default" / "Cache"}},
      {"chromium", {cache / "chromium", config / "chromium" / "Default" / "Cache"}},
      {"edge", {cache / "microsoft-edge", config / "microsoft-edge" / "Default" / "Cache"}},
      {"firefox", {cache / "mozilla" / "firefox"}},
  };
  return repair::clear_browser_folders(browser, table, kLinux);
}

// The order must follow the catalogue order that the header promises.
std::vector<ToolRow> repair_rows() {
  return repair::repair_rows({&clear_temp_files, &restart_service, &set_startup_item_disabled,
                              &run_sfc_scannow, &run_dism_restorehealth, &flush_dns,
                              &disable_hibernation, &empty_recycle_bin, &run_disk_cleanup,
                              &set_pagefile_size, &disable_service, &clear_browser_cache});
}

}  // namespace tavro_agent::tools::linux
