/*
 * Windows repair tools, each returning a Json reply with a success flag. They take one of three
 * routes: a command or PowerShell line run directly with the agent's own rights, a file walk
 * through repair::cleanup_walk that removes regular files and counts the freed bytes, or an
 * elevated run whose reply combines the outer PowerShell's exit code with the elevated process's
 * exit code read back from its output. Startup items are changed through the registry interface
 * instead. repair_rows hands the twelve public functions to the shared table builder, so a new
 * tool appears only once it is added there.
 */
#include "tavro_agent/tools/win/repair.h"

#include <cmath>

#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/registry.h"
#include "tavro_agent/tools/_util.h"
#include "tavro_agent/tools/repair_common.h"

namespace tavro_agent::tools::win {

namespace fs = std::filesystem;
using repair::freed_mb;
using util::CommandResult;

namespace {

// The same Run subkey is searched under both the current-user and the local-machine hive.
constexpr const char* kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// A script as a single-quoted here-string: the elevated PowerShell gets it literally.
std::string here_string(const std::string& script) { return "@'\n" + script + "\n'@"; }

// Builds an -ArgumentList array of quoted flags. The script expression is appended unquoted, so
// PowerShell evaluates it, e.g. a here-string literal.
std::string elevated_powershell_args(const std::string& script_expression) {
  return "'-NoProfile','-NonInteractive','-Command'," + script_expression;
}

// `powershell -Command` takes its exit status from the last statement alone, so a failed
// Set-Service or .Put() followed by Write-Output would end in 0. The elevated script stops at
// the first error, leaves its text in a temporary file and exits 1; the outer script passes
// that text on as its own error output (the elevated window's streams are not ours).
util::ElevatedRun run_elevated_stopping_on_error(const std::string& body, double timeout) {
  // The '__ERR__' placeholder is replaced at run time by the temporary file path. Single quotes in
  // that path are doubled first because it lands inside a single-quoted literal, so a folder named
  // a'b becomes a''b.
  const std::string inner = "$ErrorActionPreference = 'Stop'; try { " + body +
                            " } catch { $_.Exception.Message | Out-File -LiteralPath '__ERR__' "
                            "-Encoding UTF8; exit 1 }";
  // The temporary file is created before the elevated run. Because it always exists, Get-Content
  // has a file to read even when the inner script wrote nothing, and it then outputs nothing.
  const std::string script =
      "$e = [System.IO.Path]::GetTempFileName(); " +
      util::runas_wrapper("powershell.exe",
                          elevated_powershell_args("(" + here_string(inner) +
                                                   ").Replace('__ERR__', $e.Replace('''', "
                                                   "''''''))")) +
      "; Get-Content -LiteralPath $e | ForEach-Object { [Console]::Error.WriteLine($_) }; "
      "Remove-Item -LiteralPath $e -Force -ErrorAction SilentlyContinue";
  util::ElevatedRun r;
  r.outer = util::run_powershell(script, timeout);
  // The elevated exit code is read from a line in the outer output. When no such line is found, it
  // is left empty and reported as null.
  r.elevated_exit_code = util::parse_exit_line(r.outer.out);
  return r;
}

// Success is exit code 0.
Json command_result(const CommandResult& r) {
  Json out = Json::object();
  out["success"] = r.code == 0;
  out["exit_code"] = r.code;
  return out;
}

Json exit_code_or_null(const std::optional<long long>& code) {
  return code ? Json(*code) : Json(nullptr);
}

// Allows up to 1800 s for these long system checks and keeps the last 4000 characters of output,
// or of the error output.
Json system_check(const std::vector<std::string>& argv) {
  CommandResult r = util::run_cmd(argv, 1800);
  Json out = command_result(r);
  out["output"] = repair::out_or_err_tail(r, 4000);
  return out;
}

}  // namespace

Json clear_temp_files() {
  // TEMP comes first when it is set, then the Windows temp folder.
  repair::CleanupRoots places = repair::cleanup_roots();
  std::vector<fs::path> roots;
  if (places.temp_env) roots.push_back(*places.temp_env);
  roots.push_back(places.windows_temp);

  long long removed = 0;
  uintmax_t bytes = 0;
  std::vector<std::string> errors;
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::exists(root, ec)) continue;
    repair::cleanup_walk(root, [&](const fs::path& p, fs::file_status) {
      std::error_code e;
      if (!fs::is_regular_file(p, e)) return true;
      // The size is taken before removal so the freed bytes can be counted. A failure of either
      // step counts as one error.
      uintmax_t size = fs::file_size(p, e);
      if (!e) fs::remove(p, e);
      if (e) {
        errors.push_back(repair::entry_error(p, e));
        // A root full of locked files is given up on; the next root starts afresh.
        return errors.size() <= 20;
      }
      ++removed;
      bytes += size;
      return true;
    });
  }
  if (errors.size() > 20) errors.resize(20);
  Json out = Json::object();
  out["removed_files"] = removed;
  out["freed_mb"] = freed_mb(bytes);
  out["errors_sample"] = errors;
  return out;
}

// Runs with the agent's own rights, not elevated. The validated name sits inside single quotes. On
// success error is null, otherwise it holds the error output.
Json restart_service(std::string service_name) {
  auto name = repair::safe_service_name(service_name);
  if (!name) return failure("Nombre de servicio invalido");
  CommandResult r = util::run_powershell("Restart-Service -Name '" + *name + "' -Force", 60);
  Json out = command_result(r);
  out["output"] = r.out;
  out["error"] = r.code != 0 ? Json(r.err) : Json(nullptr);
  return out;
}

// Backslash, slash and double quote are refused, and matching ignores case. HKCU is searched
// before HKLM, and the first match is deleted and returned, so a same-named value under HKLM stays
// when HKCU held one. The value's data is never read.
Json set_startup_item_disabled(std::string name) {
  if (name.empty() || name.find_first_of("\\/\"") != std::string::npos) {
    return failure("Nombre invalido");
  }
  platform::Registry& reg = platform::system_registry();
  const std::string wanted = base::to_lower(name);
  const std::pair<platform::RegistryHive, const char*> hives[] = {
      {platform::RegistryHive::CurrentUser, "HKCU\\"},
      {platform::RegistryHive::LocalMachine, "HKLM\\"}};
  for (const auto& [hive, prefix] : hives) {
    for (const auto& [value, data] : reg.list_values(hive, kRunKey)) {
      (void)data;
      if (base::to_lower(value) != wanted) continue;
      std::string error;
      if (!reg.delete_value(hive, kRunKey, value, &error)) {
        return failure(std::string("Sin permisos para ") + kRunKey + ": " + error);
      }
      Json out = Json::object();
      out["success"] = true;
      out["removed_from"] = std::string(prefix) + kRunKey;
      out["name"] = name;
      return out;
    }
  }
  return failure("No encontrado en claves Run: " + name);
}

// Runs sfc /scannow through system_check.
Json run_sfc_scannow() { return system_check({"sfc", "/scannow"}); }

Json run_dism_restorehealth() {
  return system_check({"DISM", "/Online", "/Cleanup-Image", "/RestoreHealth"});
}

// stdout is reported, or stderr when stdout is empty.
Json flush_dns() {
  CommandResult r = util::run_cmd({"ipconfig", "/flushdns"}, 15);
  Json out = command_result(r);
  out["output"] = r.out.empty() ? r.err : r.out;
  return out;
}

Json empty_recycle_bin() {
  // Errors from Clear-RecycleBin are silenced and the line ends with Write-Output, so the exit
  // code shows whether PowerShell ran rather than whether the bin was emptied.
  CommandResult r = util::run_powershell(
      "Clear-RecycleBin -Force -ErrorAction SilentlyContinue; Write-Output 'OK'", 60);
  Json out = command_result(r);
  out["output"] = repair::out_or_err_tail(r, 1000);
  return out;
}

Json disable_hibernation() {
  // powercfg is launched elevated with its two arguments given as an array literal.
  util::ElevatedRun r = util::run_elevated_windows("powercfg.exe", "'/hibernate','off'", 60);
  Json out = Json::object();
  out["success"] = r.ok();
  out["elevated_exit_code"] = exit_code_or_null(r.elevated_exit_code);
  out["powershell_exit_code"] = r.outer.code;
  out["stderr"] = base::tail_chars(r.outer.err, 500);
  out["note"] = "Si el usuario rechazo UAC, success=false.";
  return out;
}

// Single quotes only: the elevated powershell.exe reads its command line with the C
// runtime's rules, which would swallow double quotes.
const std::string& disk_cleanup_script() {
  // Each step sits in its own try, so one failing step still lets the rest run, and each adds a
  // line to the report. The update services are stopped before the download cache is measured and
  // emptied, and restarted after. The size is rounded to one decimal in MB.
  static const std::string script =
      "$report = @()\n"
      "try {\n"
      "  Stop-Service wuauserv -Force -ErrorAction SilentlyContinue\n"
      "  Stop-Service bits -Force -ErrorAction SilentlyContinue\n"
      "  $wu = 'C:\\Windows\\SoftwareDistribution\\Download'\n"
      "  if (Test-Path -LiteralPath $wu) {\n"
      "    $size = (Get-ChildItem -LiteralPath $wu -Recurse -Force -File -ErrorAction "
      "SilentlyContinue | Measure-Object -Property Length -Sum).Sum\n"
      "    Get-ChildItem -LiteralPath $wu -Force -ErrorAction SilentlyContinue | Remove-Item "
      "-Recurse -Force -ErrorAction SilentlyContinue\n"
      "    $report += ('WindowsUpdateCache: ' + [math]::Round($size / 1MB, 1) + ' MB')\n"
      "  }\n"
      "  Start-Service bits -ErrorAction SilentlyContinue\n"
      "  Start-Service wuauserv -ErrorAction SilentlyContinue\n"
      "} catch { $report += ('WUcache_err: ' + $_) }\n"
      "try {\n"
      "  $thumbs = Join-Path $env:LOCALAPPDATA 'Microsoft\\Windows\\Explorer'\n"
      "  if (Test-Path -LiteralPath $thumbs) {\n"
      "    Remove-Item -Path (Join-Path $thumbs 'thumbcache_*.db') -Force -ErrorAction "
      "SilentlyContinue\n"
      "    $report += 'ThumbnailCache: cleared'\n"
      "  }\n"
      "} catch { $report += ('thumb_err: ' + $_) }\n"
      "try {\n"
      "  $null = & dism.exe /online /Cleanup-Image /StartComponentCleanup /Quiet 2>&1\n"
      "  $report += ('DISM: exit=' + $LASTEXITCODE)\n"
      "} catch { $report += ('dism_err: ' + $_) }\n"
      "try {\n"
      "  $do = Join-Path $env:WINDIR 'SoftwareDistribution\\DeliveryOptimization\\Cache'\n"
      "  if (Test-Path -LiteralPath $do) {\n"
      "    Get-ChildItem -LiteralPath $do -Force -ErrorAction SilentlyContinue | Remove-Item "
      "-Recurse -Force -ErrorAction SilentlyContinue\n"
      "    $report += 'DeliveryOptimization: cleared'\n"
      "  }\n"
      "} catch { $report += ('do_err: ' + $_) }\n"
      "$report | ForEach-Object { Write-Output $_ }";
  return script;
}

// Allows up to 600 s. The script is passed literally as a here-string expression.
Json run_disk_cleanup() {
  util::ElevatedRun r = util::run_elevated_windows(
      "powershell.exe", elevated_powershell_args(here_string(disk_cleanup_script())), 600);
  Json out = Json::object();
  out["success"] = r.ok();
  out["elevated_exit_code"] = exit_code_or_null(r.elevated_exit_code);
  out["stdout"] = base::tail_chars(r.outer.out, 3000);
  out["stderr"] = base::tail_chars(r.outer.err, 500);
  return out;
}

Json set_pagefile_size(bool automatic, std::optional<int64_t> initial_mb,
                       std::optional<int64_t> maximum_mb) {
  std::string script;
  if (automatic) {
    script =
        "$cs = Get-WmiObject Win32_ComputerSystem -EnableAllPrivileges; "
        "$cs.AutomaticManagedPagefile = $true; $cs.Put(); Write-Output 'automatic_enabled'";
  } else {
    // Manual sizing needs both values, and neither may be zero.
    if (!initial_mb || !maximum_mb || *initial_mb == 0 || *maximum_mb == 0) {
      return failure("initial_mb y maximum_mb requeridos si automatic=false");
    }
    // The sizes are inserted as decimal integers, e.g. 4096. When no page file setting exists, one
    // is created for C:\pagefile.sys before the sizes are set.
    script =
        "$cs = Get-WmiObject Win32_ComputerSystem -EnableAllPrivileges; "
        "$cs.AutomaticManagedPagefile = $false; $cs.Put() | Out-Null; "
        "$pf = Get-WmiObject Win32_PageFileSetting; "
        "if (-not $pf) { $pf = ([wmiclass]'Win32_PageFileSetting').CreateInstance(); "
        "$pf.Name = 'C:\\pagefile.sys' }; "
        "$pf.InitialSize = " +
        std::to_string(*initial_mb) + "; $pf.MaximumSize = " + std::to_string(*maximum_mb) +
        "; $pf.Put(); Write-Output 'pagefile_set'";
  }
  // The stopping wrapper is used so that a failed Put() ends with exit 1 instead of the status of
  // the last Write-Output.
  util::ElevatedRun r = run_elevated_stopping_on_error(script, 60);
  Json out = Json::object();
  out["success"] = r.ok();
  out["elevated_exit_code"] = exit_code_or_null(r.elevated_exit_code);
  out["note"] = "Requiere reinicio para aplicar.";
  out["stderr"] = base::tail_chars(r.outer.err, 500);
  return out;
}

Json disable_service(std::string service_name) {
  auto name = repair::safe_service_name(service_name);
  if (!name) return failure("Nombre de servicio invalido");
  // The name passed the character rule, so nothing in it can expand inside the quotes.
  const std::string script = "Stop-Service -Name '" + *name +
                             "' -Force -ErrorAction SilentlyContinue; Set-Service -Name '" + *name +
                             "' -StartupType Disabled; Write-Output 'disabled'";
  // Stop-Service errors are silenced, but a Set-Service failure stops the script and sets exit 1.
  util::ElevatedRun r = run_elevated_stopping_on_error(script, 60);
  Json out = Json::object();
  out["success"] = r.ok();
  out["service"] = *name;
  out["elevated_exit_code"] = exit_code_or_null(r.elevated_exit_code);
  out["stderr"] = base::tail_chars(r.outer.err, 500);
  return out;
}

Json clear_browser_cache(std::optional<std::string> browser) {
  // The name is lowercased and defaults to "all". A name that matches no table entry returns a
  // failure before anything is removed.
  const std::string wanted = browser ? base::to_lower(*browser) : "all";
  repair::CleanupRoots places = repair::cleanup_roots();
  struct Target {
    std::string browser;
    fs::path path;
    bool known;  // false when its environment variable is not set
  };
  auto under = [](const char* browser, const std::optional<fs::path>& base,
                  std::initializer_list<const char*> parts) {
    // With the environment base missing, the path holds only the parts, and the target is skipped
    // as known=false.
    fs::path p = base.value_or(fs::path());
    for (const char* part : parts) p /= part;
    return Target{browser, p, base.has_value()};
  };
  const std::vector<Target> table{
      under("chrome", places.local_appdata, {"Google", "Chrome", "User Data", "Default", "Cache"}),
      under("chrome", places.local_appdata,
            {"Google", "Chrome", "User Data", "Default", "Code Cache"}),
      under("edge", places.local_appdata, {"Microsoft", "Edge", "User Data", "Default", "Cache"}),
      under("edge", places.local_appdata,
            {"Microsoft", "Edge", "User Data", "Default", "Code Cache"}),
      under("firefox", places.appdata, {"Mozilla", "Firefox", "Profiles"}),
  };
  std::vector<Target> targets;
  for (const auto& t : table) {
    if (wanted == "all" || wanted == t.browser) targets.push_back(t);
  }
  if (targets.empty()) return failure("browser desconocido: " + wanted);

  Json records = Json::array();
  double total = 0;
  auto purge = [&](const fs::path& folder) {
    uintmax_t bytes = 0;
    long long errors = 0;
    repair::cleanup_walk(folder, [&](const fs::path& p, fs::file_status) {
      std::error_code e;
      if (!fs::is_regular_file(p, e)) return true;
      uintmax_t size = fs::file_size(p, e);
      if (!e) fs::remove(p, e);
      if (e) {
        ++errors;
      } else {
        bytes += size;
      }
      return true;
    });
    Json rec = Json::object();
    rec["path"] = folder.string();
    rec["freed_mb"] = freed_mb(bytes);
    rec["errors"] = errors;
    // The total adds each folder's rounded MB figure as read back from its record.
    total += rec["freed_mb"].get<double>();
    records.push_back(rec);
  };
  for (const auto& t : targets) {
    std::error_code ec;
    if (!t.known || !fs::exists(t.path, ec)) {
      Json rec = Json::object();
      rec["path"] = t.path.string();
      rec["status"] = "skipped (no existe)";
      records.push_back(rec);
      continue;
    }
    // A target counts as Firefox when "firefox" was asked for or when a path component equals
    // "Firefox". Its folder holds profiles, not a cache.
    bool firefox = wanted == "firefox";
    for (const auto& part : t.path) firefox = firefox || part == "Firefox";
    if (!firefox) {
      purge(t.path);
      continue;
    }
    // Firefox keeps its cache in each profile's cache2 folder.
    std::vector<fs::path> caches;
    // An error opening or reading Profiles ends the scan quietly. A profile without cache2 adds no
    // record.
    for (fs::directory_iterator it(t.path, ec), end; !ec && it != end; it.increment(ec)) {
      fs::path cache2 = it->path() / "cache2";
      std::error_code e;
      if (fs::is_directory(cache2, e)) caches.push_back(cache2);
    }
    for (const auto& c : caches) purge(c);
  }
  Json out = Json::object();
  out["success"] = true;
  // The total is rounded to one decimal; e.g. 1.2 + 2.4 gives 3.6.
  out["freed_mb"] = std::nearbyint(total * 10.0) / 10.0;
  out["targets"] = records;
  return out;
}

// Registers the twelve public tools with the shared repair table builder.
std::vector<ToolRow> repair_rows() {
  return repair::repair_rows({&clear_temp_files, &restart_service, &set_startup_item_disabled,
                              &run_sfc_scannow, &run_dism_restorehealth, &flush_dns,
                              &disable_hibernation, &empty_recycle_bin, &run_disk_cleanup,
                              &set_pagefile_size, &disable_service, &clear_browser_cache});
}

}  // namespace tavro_agent::tools::win
