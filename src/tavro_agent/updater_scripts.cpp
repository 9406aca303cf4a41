#include "tavro_agent/updater_scripts.h"

#include <vector>

namespace tavro_agent::updater {
namespace {

std::string join_lines(const std::vector<std::string>& lines, std::string_view eol) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += eol;
  }
  return out;
}

// The script's first lines, shared by the macOS and the Linux form.
std::vector<std::string> wait_for_agent(const std::string& log, long pid) {
  return {
      "#!/bin/bash",
      "exec >> " + shell_quote(log) + " 2>&1",
      "echo \"[$(date)] updater started\"",
      "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 1; done",
      "sleep 1",
  };
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string windows_script() {
  // Read by delayed expansion, after the line is parsed: "&", "%" or parentheses of a path are
  // never taken for syntax, and the value is not scanned again.
  const std::string log = std::string("\"!") + kWinLogVar + "!\"";
  const std::string installer = std::string("\"!") + kWinInstallerVar + "!\"";
  return join_lines(
      {
          "@echo off",
          "setlocal EnableDelayedExpansion",
          "echo [%TIME%] launching installer>> " + log,
          "timeout /t 1 /nobreak >NUL",
          installer + " /SILENT /NORESTART /CLOSEAPPLICATIONS /RESTARTAPPLICATIONS >> " + log +
              " 2>&1",
          "set RC=%ERRORLEVEL%",
          // Redirection first: "rc=0>>" would read the digit as a handle number.
          ">> " + log + " echo [%TIME%] installer rc=%RC%",
          "del /q " + installer + " >NUL 2>&1",
          "exit /b %RC%",
      },
      "\r\n");
}

std::string windows_command_line(std::string_view cmd_exe, std::string_view script) {
  std::string out = "\"";
  out += cmd_exe;
  out += "\" /s /c \"\"";
  out += script;
  out += "\"\"";
  return out;
}

std::string mac_script(const MacScriptValues& v) {
  const std::filesystem::path target(v.target_app);
  const std::string dir = target.parent_path().string();
  const std::string name = target.filename().string();
  std::vector<std::string> lines = wait_for_agent(v.log, v.pid);
  std::vector<std::string> rest = {
      "DMG=" + shell_quote(v.dmg),
      "MNT=" + shell_quote(v.mount),
      "TARGET=" + shell_quote(v.target_app),
      "STAGED=" + shell_quote(dir + "/." + name + ".new"),
      "OLD=" + shell_quote(dir + "/." + name + ".old"),
      "reopen() { echo \"$1\"; open \"$TARGET\"; exit 1; }",
      "if ! hdiutil attach \"$DMG\" -mountpoint \"$MNT\" -nobrowse -quiet; then",
      "    reopen \"hdiutil attach failed\"",
      "fi",
      std::string("if [ ! -d \"$MNT/") + kMacBundleName + "\" ]; then",
      "    hdiutil detach \"$MNT\" -quiet",
      "    reopen \"no .app inside DMG\"",
      "fi",
      "rm -rf \"$STAGED\"",
      std::string("if ! cp -R \"$MNT/") + kMacBundleName + "\" \"$STAGED\"; then",
      "    rm -rf \"$STAGED\"",
      "    hdiutil detach \"$MNT\" -quiet",
      "    reopen \"copy failed\"",
      "fi",
      "hdiutil detach \"$MNT\" -quiet",
      "rm -rf \"$OLD\"",
      "if ! mv \"$TARGET\" \"$OLD\"; then",
      "    rm -rf \"$STAGED\"",
      "    reopen \"swap failed\"",
      "fi",
      "if ! mv \"$STAGED\" \"$TARGET\"; then",
      "    mv \"$OLD\" \"$TARGET\"",
      "    reopen \"swap failed\"",
      "fi",
      "rm -rf \"$OLD\"",
      "open \"$TARGET\"",
      "rm -f \"$DMG\"",
      "echo \"done\"",
  };
  lines.insert(lines.end(), rest.begin(), rest.end());
  return join_lines(lines, "\n");
}

std::string appimage_script(const AppImageScriptValues& v) {
  std::vector<std::string> lines = wait_for_agent(v.log, v.pid);
  std::vector<std::string> rest = {
      "PKG=" + shell_quote(v.package),
      "TARGET=" + shell_quote(v.target),
      "STAGED=",
      "restart_old() {",
      "    echo \"$1\"",
      "    if [ -n \"$STAGED\" ]; then rm -f \"$STAGED\"; fi",
      "    \"$TARGET\" </dev/null >/dev/null 2>&1 &",
      "    exit 1",
      "}",
      // A fresh name beside the target, so the rename stays on one file system.
      "STAGED=$(mktemp \"$TARGET.XXXXXX\") || restart_old \"cannot create the new file\"",
      "cat \"$PKG\" > \"$STAGED\" || restart_old \"copy failed\"",
      "chmod 0755 \"$STAGED\" || restart_old \"chmod failed\"",
      "mv -f \"$STAGED\" \"$TARGET\" || restart_old \"rename failed\"",
      "\"$TARGET\" </dev/null >/dev/null 2>&1 &",
      "rm -f \"$PKG\"",
      "echo \"done\"",
  };
  lines.insert(lines.end(), rest.begin(), rest.end());
  return join_lines(lines, "\n");
}

std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& executable) {
  for (auto p = executable.parent_path(); !p.empty(); p = p.parent_path()) {
    const std::string name = p.filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) return p;
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace tavro_agent::updater
