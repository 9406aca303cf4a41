/*
 * Holds the Windows PowerShell scripts of the security tools and the functions that run them. Each
 * tool sends one fixed script, or for the event review one built from a clamped hour count,
 * through util::run_powershell. script_output turns what the script printed into JSON under a
 * member named for the tool. On other systems every tool returns the kWindowsOnly failure before
 * anything runs.
 */
#include "tavro_agent/tools/security.h"

#include <algorithm>

#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/base/text.h"

namespace tavro_agent::tools {

using base::Json;

// The first five scripts begin and end with a line break; leading blanks are part of lines.
const char* const kSecurityAuditScript = R"PS(
$o = [ordered]@{}
try { $d = Get-MpComputerStatus; $o.defender = @{ realtime=$d.RealTimeProtectionEnabled; antivirus=$d.AntivirusEnabled; sigAge=$d.AntivirusSignatureAge; lastQuickScan=$d.QuickScanEndTime } } catch { $o.defender = "n/d" }
try { $o.firewall = (Get-NetFirewallProfile | Select-Object Name,Enabled) } catch { $o.firewall = "n/d" }
try { $o.uac = (Get-ItemProperty 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System').EnableLUA } catch { $o.uac = "n/d" }
try { $o.bitlocker = (Get-BitLockerVolume | Select-Object MountPoint,ProtectionStatus,VolumeStatus) } catch { $o.bitlocker = "n/d (requiere admin/edicion Pro)" }
try { $o.admins = (Get-LocalGroupMember -SID 'S-1-5-32-544' | Select-Object -ExpandProperty Name) } catch { $o.admins = "n/d" }
$o | ConvertTo-Json -Depth 5 -Compress
)PS";

// A process that has exited leaves the process name empty instead of failing the row. Sort-Object
// -Unique on local keeps one row per local address and port.
const char* const kOpenPortsScript = R"PS(
Get-NetTCPConnection -State Listen | ForEach-Object {
  $p = (Get-Process -Id $_.OwningProcess -ErrorAction SilentlyContinue)
  [pscustomobject]@{ local="$($_.LocalAddress):$($_.LocalPort)"; pid=$_.OwningProcess; process=$p.ProcessName }
} | Sort-Object local -Unique | ConvertTo-Json -Depth 3 -Compress
)PS";

// Established connections are neither sorted nor limited. As with the listening script, a missing
// process leaves its name empty.
const char* const kNetworkConnectionsScript = R"PS(
Get-NetTCPConnection -State Established | ForEach-Object {
  $p = (Get-Process -Id $_.OwningProcess -ErrorAction SilentlyContinue)
  [pscustomobject]@{ remote="$($_.RemoteAddress):$($_.RemotePort)"; process=$p.ProcessName; pid=$_.OwningProcess }
} | ConvertTo-Json -Depth 3 -Compress
)PS";

// Every catch is empty, so a failing section simply leaves its key out. The PS* filter drops the
// properties PowerShell adds to Get-ItemProperty results, and tasks and services stop at 60
// entries each.
const char* const kPersistenceScript = R"PS(
$o = [ordered]@{}
try { $o.run_hklm = (Get-ItemProperty 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Run' -ErrorAction SilentlyContinue).PSObject.Properties | Where-Object {$_.Name -notlike 'PS*'} | ForEach-Object { @{name=$_.Name; cmd=$_.Value} } } catch {}
try { $o.run_hkcu = (Get-ItemProperty 'HKCU:\SOFTWARE\Microsoft\Windows\CurrentVersion\Run' -ErrorAction SilentlyContinue).PSObject.Properties | Where-Object {$_.Name -notlike 'PS*'} | ForEach-Object { @{name=$_.Name; cmd=$_.Value} } } catch {}
try { $o.tasks = (Get-ScheduledTask | Where-Object {$_.State -ne 'Disabled'} | Select-Object -First 60 TaskName,TaskPath) } catch {}
try { $o.autoservices = (Get-CimInstance Win32_Service | Where-Object {$_.StartMode -eq 'Auto'} | Select-Object -First 60 Name,PathName,StartName) } catch {}
$o | ConvertTo-Json -Depth 5 -Compress
)PS";

// Each section falls back to "n/d" on its own, so one failing section does not hide the other.
const char* const kLocalUsersScript = R"PS(
$o = [ordered]@{}
try { $o.users = (Get-LocalUser | Select-Object Name,Enabled,LastLogon,PasswordRequired,PasswordExpires) } catch { $o.users = "n/d" }
try { $o.admins = (Get-LocalGroupMember -SID 'S-1-5-32-544' | Select-Object -ExpandProperty Name) } catch { $o.admins = "n/d" }
$o | ConvertTo-Json -Depth 4 -Compress
)PS";

// hours is pasted as digits into AddHours, so callers pass the clamped value. The query stops at
// 200 events and keeps the first line of each message. -ErrorAction Stop sends both "no events"
// and "access refused" to the fixed catch text.
std::string security_events_script(int64_t hours) {
  return "$ids=4625,4720,4728,4732,4756;$start=(Get-Date).AddHours(-" + std::to_string(hours) +
         ");try { Get-WinEvent -FilterHashtable @{LogName='Security';Id=$ids;StartTime=$start} "
         "-MaxEvents 200 -ErrorAction Stop | Select-Object "
         "TimeCreated,Id,@{n='msg';e={$_.Message.Split([Environment]::NewLine)[0]}} | "
         "ConvertTo-Json -Depth 3 -Compress } catch { 'sin eventos o sin permisos' }";
}

namespace {

constexpr const char* kWindowsOnly = "Tool de seguridad disponible solo en Windows por ahora.";

// The platform check comes first, so nothing is started off Windows. success is always true once
// the script ran; errors show up only inside member.
Json run_script(const std::string& member, const std::string& script, double timeout) {
  if (!base::is_win()) return failure(kWindowsOnly);
  Json out = Json::object();
  out["success"] = true;
  out[member] = script_output(util::run_powershell(script, timeout));
  return out;
}

}  // namespace

// Printed output wins over the exit status, even for a failed run. Trimmed text is parsed, so "
// {\"a\":1}\n" gives {"a":1}. Empty output with code 1 and err "denied" gives {"_error":"denied"}.
Json script_output(const util::CommandResult& result) {
  const std::string out = base::trim(result.out);
  if (!out.empty()) {
    Json parsed = base::parse_or_discarded(out);
    if (!parsed.is_discarded()) return parsed;
    Json raw = Json::object();
    raw["_raw"] = base::head_chars(out, 6000);
    return raw;
  }
  if (result.code != 0) {
    Json err = Json::object();
    err["_error"] = base::head_chars(base::trim(result.err), 500);
    return err;
  }
  return nullptr;
}

int64_t clamp_event_hours(std::optional<int64_t> hours) {
  // For example, nullopt or 0 gives 24, -5 gives 1, 500 gives 168 and 48 stays 48.
  if (!hours || *hours == 0) return 24;
  return std::clamp<int64_t>(*hours, 1, 168);
}

Json security_audit() { return run_script("audit", kSecurityAuditScript, 60); }
Json list_open_ports() { return run_script("listening", kOpenPortsScript, 60); }
Json list_network_connections() {
  return run_script("connections", kNetworkConnectionsScript, 60);
}
// The persistence scan gets 90 seconds, the other fixed scripts 60.
Json list_persistence() { return run_script("persistence", kPersistenceScript, 90); }
Json list_local_users() { return run_script("accounts", kLocalUsersScript, 60); }

// Unlike run_script, the reply also carries the hour count actually used.
Json review_security_events(std::optional<int64_t> hours) {
  if (!base::is_win()) return failure(kWindowsOnly);
  const int64_t h = clamp_event_hours(hours);
  Json out = Json::object();
  out["success"] = true;
  out["hours"] = h;
  out["events"] = script_output(util::run_powershell(security_events_script(h), 90));
  return out;
}

ToolGroup security_group() {
  return ToolGroup{
      "security", [](base::Os) {
        return std::vector<ToolRow>{
            tool_row("security_audit", false,
                     "Auditar postura de seguridad (Defender, firewall, UAC, BitLocker, admins)",
                     &security_audit, {}),
            tool_row("list_open_ports", false, "Listar puertos a la escucha y su proceso",
                     &list_open_ports, {}),
            tool_row("list_network_connections", false, "Listar conexiones de red establecidas",
                     &list_network_connections, {}),
            tool_row("list_persistence", false,
                     "Listar vectores de persistencia (Run, tareas, servicios auto)",
                     &list_persistence, {}),
            tool_row("list_local_users", false, "Listar usuarios locales y administradores",
                     &list_local_users, {}),
            tool_row("review_security_events", false,
                     "Revisar eventos de seguridad recientes del Visor de eventos",
                     &review_security_events, {optional("hours", 24)}),
        };
      }};
}

}  // namespace tavro_agent::tools
