/*
 * Finds a Chrome or Chromium executable and a ChromeDriver whose major version matches it, probing
 * through util::path_probe, util::which and the system registry so tests can replace each
 * facility. locate_browser takes the first browser candidate for the platform and reads its
 * version, from the version folders beside chrome.exe on Windows and from --version elsewhere. It
 * then tries every driver candidate in order until one reports the same major version. Each lookup
 * appends the places it tried to a `searched` list, which the Spanish error messages quote when
 * nothing fits; every failure is thrown as std::runtime_error.
 */
#include "tavro_agent/tools/browser_locate.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "tavro_agent/base/text.h"
#include "tavro_agent/config.h"
#include "tavro_agent/platform/registry.h"
#include "tavro_agent/tools/_util.h"

namespace tavro_agent::tools::browser {
namespace {

using base::Os;

bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// "156.0.8078.149" → {156, 0, 8078, 149}; empty when the text is not a dotted version.
std::vector<long long> components(const std::string& version) {
  std::vector<long long> parts;
  size_t i = 0;
  // Each pass reads one run of at most 12 digits, so std::stoll cannot overflow: a longer run
  // stops on a digit where a dot must follow and the whole text is rejected, as are leading,
  // trailing or doubled dots ("1..2" fails at the second dot).
  while (i < version.size()) {
    size_t start = i;
    while (i < version.size() && digit(version[i]) && i - start < 12) ++i;
    if (i == start) return {};
    parts.push_back(std::stoll(version.substr(start, i - start)));
    if (i == version.size()) break;
    if (version[i] != '.' || i + 1 == version.size()) return {};
    ++i;
  }
  // A single number such as "7" is not a version, so a folder named like that is skipped.
  return parts.size() >= 2 ? parts : std::vector<long long>{};
}

bool executable(const std::string& path) { return util::path_probe().is_executable_file(path); }

std::string join(const std::string& dir, const std::string& name, Os os) {
  return dir + (os == Os::Windows ? "\\" : "/") + name;
}

// Records the lookup as "name (PATH)" in the searched list; only a hit adds to found.
void on_path(const std::string& name, std::vector<std::string>& searched,
             std::vector<std::string>& found) {
  searched.push_back(name + " (PATH)");
  if (auto hit = util::which(name)) found.push_back(*hit);
}

// A fixed path counts as found only when the probe says it is an executable file.
void at(const std::string& path, std::vector<std::string>& searched,
        std::vector<std::string>& found) {
  searched.push_back(path);
  if (executable(path)) found.push_back(path);
}

const char* kAppPaths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";

std::vector<std::string> chrome_candidates(Os os, std::vector<std::string>& searched) {
  std::vector<std::string> found;
  auto& probe = util::path_probe();
  switch (os) {
    case Os::Windows: {
      // Installers register chrome.exe for the user or for the machine.
      for (auto [hive, name] : {std::pair{platform::RegistryHive::CurrentUser, "HKCU"},
                                std::pair{platform::RegistryHive::LocalMachine, "HKLM"}}) {
        // The key is listed as searched, with its hive, whether or not a value can be read.
        searched.push_back(std::string(name) + "\\" + kAppPaths);
        auto value = platform::system_registry().read_string(hive, kAppPaths, "");
        if (!value) continue;
        std::string path = base::trim(*value);
        // Surrounding double quotes are removed after trimming, so the executable check sees a
        // bare path.
        if (path.size() >= 2 && path.front() == '"' && path.back() == '"') {
          path = path.substr(1, path.size() - 2);
        }
        if (!path.empty() && executable(path)) found.push_back(path);
      }
      const std::pair<const char*, const char*> folders[] = {
          {"ProgramFiles", "C:\\Program Files"},
          {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
          {"LOCALAPPDATA", ""}};
      // Each variable falls back to the usual folder; LOCALAPPDATA has no fallback, so it is
      // skipped when unset.
      for (auto [var, fallback] : folders) {
        std::string dir = probe.env(var);
        if (dir.empty()) dir = fallback;
        if (dir.empty()) continue;
        at(join(dir, "Google\\Chrome\\Application\\chrome.exe", os), searched, found);
      }
      break;
    }
    case Os::MacOS: {
      static const char* bundles[] = {
          "Google Chrome.app/Contents/MacOS/Google Chrome",
          "Google Chrome for Testing.app/Contents/MacOS/Google Chrome for Testing",
          "Chromium.app/Contents/MacOS/Chromium",
      };
      std::vector<std::string> roots{"/Applications"};
      // The system /Applications is searched before the user's, and find_chrome takes the first
      // hit, so a system-wide install wins.
      if (std::string home = probe.env("HOME"); !home.empty())
        roots.push_back(home + "/Applications");
      for (const auto& root : roots) {
        for (const char* bundle : bundles) at(join(root, bundle, os), searched, found);
      }
      break;
    }
    // Other systems are searched only on PATH, in this order of names.
    default:
      for (const char* name :
           {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}) {
        on_path(name, searched, found);
      }
  }
  return found;
}

std::vector<std::string> driver_candidates(Os os, std::vector<std::string>& searched) {
  std::vector<std::string> found;
  const std::string name = os == Os::Windows ? "chromedriver.exe" : "chromedriver";
  // The bundled location is listed by its full path, while util::bundled decides whether it
  // counts.
  searched.push_back((BIN_DIR() / name).string());
  if (auto b = util::bundled(name)) found.push_back(*b);
  on_path(name, searched, found);
  // A desktop app on macOS starts with a search path that lacks Homebrew's folders.
  if (os == Os::MacOS) {
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"})
      at(join(dir, name, os), searched, found);
  }
  // One program reached by two routes is one candidate.
  std::vector<std::string> unique;
  // Order is kept, so the bundled driver stays first, then the PATH hit, then Homebrew's folders.
  for (const auto& f : found) {
    if (std::find(unique.begin(), unique.end(), f) == unique.end()) unique.push_back(f);
  }
  return unique;
}

std::string places(const std::vector<std::string>& searched) {
  std::string out;
  for (const auto& s : searched) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Runs `exe --version` for up to 30 seconds and returns the first dotted number in standard
// output; otherwise the error names the cause: a time-out (exit 124), no output at all, or the
// first 200 characters of what both streams printed.
std::string version_from_command(const std::string& exe, const std::string& what) {
  auto r = util::run_cmd({exe, "--version"}, 30);
  if (auto v = parse_version(r.out)) return *v;
  std::string said = base::trim(r.out + "\n" + r.err);
  throw std::runtime_error("No se pudo leer la versión de " + what + " (" + exe + " --version" +
                           (r.code == util::kTimeoutExit ? " no respondió a tiempo"
                            : said.empty()               ? " no mostró nada"
                                                         : " respondió: " + said.substr(0, 200)) +
                           ")");
}

// Chrome on Windows prints nothing for --version; its installation keeps a folder named after
// each version beside chrome.exe (two during an update: the newest is the one that starts).
std::string windows_chrome_version(const std::string& exe) {
  size_t slash = exe.find_last_of("\\/");
  // Without any separator the executable is taken to sit in the current folder.
  std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
  std::string best;
  std::vector<long long> best_parts;
  for (const auto& name : util::path_probe().list_directory(dir)) {
    auto parts = components(name);
    if (parts.empty() || parts < best_parts) continue;
    best = name;
    best_parts = parts;
  }
  if (best.empty()) {
    throw std::runtime_error(
        "No se pudo leer la versión de Chrome: no hay una carpeta con el "
        "número de versión junto a " +
        exe);
  }
  return best;
}

}  // namespace

// Returns the first dotted number in the text: a run of digits not preceded by a digit, extended
// across each dot that a digit follows. "ChromeDriver 126.0.6478.126 (refs)" gives
// "126.0.6478.126"; a lone number such as the 2 in "v2" is passed over and the scan goes on;
// "10.5.x" gives "10.5".
std::optional<std::string> parse_version(const std::string& output) {
  for (size_t i = 0; i < output.size(); ++i) {
    if (!digit(output[i]) || (i > 0 && digit(output[i - 1]))) continue;
    size_t end = i;
    bool dotted = false;
    while (end < output.size()) {
      size_t run = end;
      while (run < output.size() && digit(output[run])) ++run;
      if (run == end) break;
      end = run;
      if (end + 1 < output.size() && output[end] == '.' && digit(output[end + 1])) {
        dotted = true;
        ++end;
      } else {
        break;
      }
    }
    if (dotted) return output.substr(i, end - i);
  }
  return std::nullopt;
}

// Reads the leading digits: "126.0.6478" gives 126; text without a leading digit, or with more
// than 9 of them (which could overflow int), gives nothing.
std::optional<int> major_version(const std::string& version) {
  size_t n = 0;
  while (n < version.size() && digit(version[n])) ++n;
  if (n == 0 || n > 9) return std::nullopt;
  return std::stoi(version.substr(0, n));
}

// Returns the first candidate, so the platform's search order is the priority; searched keeps
// every place tried either way.
std::optional<std::string> find_chrome(base::Os os, std::vector<std::string>& searched) {
  auto found = chrome_candidates(os, searched);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::optional<std::string> find_driver(base::Os os, std::vector<std::string>& searched) {
  auto found = driver_candidates(os, searched);
  if (found.empty()) return std::nullopt;
  return found.front();
}

BrowserInstall locate_browser(base::Os os) {
  std::vector<std::string> searched;
  auto chrome = find_chrome(os, searched);
  if (!chrome) {
    throw std::runtime_error(
        "No se encontró Chrome ni Chromium en este equipo (buscado en: " + places(searched) +
        "). Instala Google Chrome para usar el navegador; el agente no descarga programas.");
  }
  BrowserInstall install;
  install.chrome = *chrome;
  install.chrome_version =
      os == Os::Windows ? windows_chrome_version(*chrome) : version_from_command(*chrome, "Chrome");
  // Without a readable major version want is -1, which no driver's major_version equals, so every
  // driver would be reported as mismatched.
  const int want = major_version(install.chrome_version).value_or(-1);
  const std::string chrome_text = "Chrome " + install.chrome_version + " (" + *chrome + ")";

  // Cleared so the driver error lists only the places searched for drivers.
  searched.clear();
  auto drivers = driver_candidates(os, searched);
  if (drivers.empty()) {
    throw std::runtime_error("No se encontró ChromeDriver (buscado en: " + places(searched) +
                             "). Hace falta el ChromeDriver " + std::to_string(want) + " para " +
                             chrome_text + "; el agente no descarga programas.");
  }
  // The first driver of the browser's major version wins: a stale bundled one does not hide a
  // matching one on the search path.
  std::string mismatched;
  for (const auto& driver : drivers) {
    std::string seen;
    // A driver whose --version fails is recorded by its error message, and the loop goes on to the
    // next candidate.
    try {
      std::string version = version_from_command(driver, "ChromeDriver");
      if (major_version(version) == want) {
        install.driver = driver;
        install.driver_version = version;
        return install;
      }
      seen = "ChromeDriver " + version + " (" + driver + ")";
    } catch (const std::runtime_error& e) {
      seen = e.what();
    }
    mismatched += (mismatched.empty() ? "" : "; ") + seen;
  }
  // Reached only after every candidate was tried; the message joins each one's version or failure
  // with semicolons.
  throw std::runtime_error("Las versiones no coinciden: " + chrome_text + " necesita un " +
                           "ChromeDriver " + std::to_string(want) + ", y se encontró " +
                           mismatched + ". Instala el ChromeDriver de la misma versión " +
                           "principal que Chrome.");
}

}  // namespace tavro_agent::tools::browser
