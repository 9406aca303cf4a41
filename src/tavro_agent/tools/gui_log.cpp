/*
 * Keeps the per-session action log on disk. The folder is made lazily by session_folder through
 * GuiSession::log_dir, so it is created once per session even under racing tools, and every file
 * name takes the step prefix from the session's current count, so the files of one action share a
 * prefix. mark_target never creates the folder: it reuses the cached one and the newest screenshot
 * found by name there. Each writer catches its exceptions and logs a warning, so a failed log
 * write never fails the action that asked for it.
 */
#include "tavro_agent/tools/gui_log.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>

#include "tavro_agent/base/atomic_file.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/base/time_format.h"
#include "tavro_agent/config.h"
#include "tavro_agent/image/draw.h"
#include "tavro_agent/image/image.h"

namespace tavro_agent::tools::gui::action_log {

namespace fs = std::filesystem;
using base::Json;

namespace {

// Counted in code points, not bytes, so a purpose in any script is cut at the same length.
constexpr size_t kPurposeChars = 40;
constexpr image::Color kRed{255, 0, 0};

std::shared_ptr<spdlog::logger> log() { return base::logger("gui"); }

// Only whole seconds appear: floor drops the fraction of started_at, e.g. 1700000000.9 is
// formatted as second 1700000000.
std::string local_stamp(double started_at) {
  return base::format_local_time(static_cast<long long>(std::floor(started_at)), "%Y%m%d_%H%M%S");
}

fs::path file_in(gui_session::GuiSession& session, const std::string& name) {
  return session_folder(session) / name;
}

// The latest screenshot by name: the step numbers are zero-padded, so name order is step order.
std::optional<fs::path> latest_screenshot(const fs::path& folder) {
  std::optional<fs::path> latest;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!base::ends_with(name, "_screenshot.png")) continue;
    if (!latest || name > latest->filename().string()) latest = it->path();
  }
  return latest;
}

// Throws runtime_error when the file cannot be opened; mark_target catches it together with decode
// errors and draws nothing.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("no se pudo abrir " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Invalid UTF-8 is decoded lossily first; e.g. purpose "Open mail: inbox" becomes
// "Open_mail__inbox". The loop stops once 40 cleaned code points are kept.
std::string folder_name(double started_at, const std::string& purpose) {
  std::u32string cleaned;
  for (char32_t cp : base::to_u32(base::decode_utf8_lossy(purpose))) {
    cleaned.push_back(base::is_letter(cp) || base::is_number(cp) ? cp : U'_');
    if (cleaned.size() == kPurposeChars) break;
  }
  return local_stamp(started_at) + "_" + base::to_utf8(cleaned);
}

fs::path create_folder(const fs::path& root, const std::string& name) {
  fs::create_directories(root);
  // Example: when "x" and "x_2" already exist, the loop tries "x", then "x_2", and makes "x_3".
  for (int n = 1;; ++n) {
    fs::path candidate = root / (n == 1 ? name : name + "_" + std::to_string(n));
    // create_directory is the test and the claim in one step: false means it was taken.
    if (fs::create_directory(candidate)) return candidate;
  }
}

// `create` runs only while the session has no folder cached; if it throws, nothing is cached and
// the next write tries again.
fs::path session_folder(gui_session::GuiSession& session) {
  return session.log_dir([&session] {
    fs::path dir =
        create_folder(APP_DIR() / "gui_sessions", folder_name(session.started_at, session.purpose));
    log()->info("GUI session log dir: {}", dir.string());
    return dir;
  });
}

// Example: step 7 gives "007_". The 16-byte buffer holds any int with this format.
std::string step_prefix(const gui_session::GuiSession& session) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03d_", session.steps_used());
  return buf;
}

// The members are copied after step, ts and action, so a member with one of those keys overrides
// it. ensure_ascii off keeps non-ASCII text as UTF-8. Any failure, including making the folder, is
// logged as a warning and swallowed.
void write_record(gui_session::GuiSession& session, const std::string& action,
                  const Json& members) {
  try {
    Json record = Json::object();
    record["step"] = session.steps_used();
    record["ts"] = base::utc_iso_micros(std::chrono::system_clock::now());
    record["action"] = action;
    for (const auto& [key, value] : members.items()) record[key] = value;
    base::DumpOptions options;
    options.indent = 2;
    options.ensure_ascii = false;
    base::write_file_atomic(file_in(session, step_prefix(session) + action + ".json"),
                            base::dumps(record, options));
  } catch (const std::exception& e) {
    log()->warn("failed to write action log: {}", e.what());
  }
}

void save_screenshot(gui_session::GuiSession& session, const std::string& png) {
  try {
    base::write_file_atomic(file_in(session, step_prefix(session) + "screenshot.png"), png);
  } catch (const std::exception& e) {
    log()->warn("failed to save screenshot: {}", e.what());
  }
}

// Needs both a capture in the session and a folder already made. The marks are drawn at the image
// coordinates as given, because the saved screenshot is the image the model saw. The label sits 22
// px right of and above the point, and the result reuses the current step's prefix.
void mark_target(gui_session::GuiSession& session, int x, int y, const std::string& label) {
  if (!session.last_capture()) return;
  std::optional<fs::path> folder = session.cached_log_dir();
  if (!folder) return;
  std::optional<fs::path> shot = latest_screenshot(*folder);
  if (!shot) return;
  platform::Image img;
  try {
    img = image::decode_png(read_all(*shot));
  } catch (const std::exception& e) {
    log()->debug("latest screenshot unreadable, no target drawn: {}", e.what());
    return;
  }
  try {
    image::draw_circle(img, x, y, 18, kRed, 4);
    image::draw_line(img, x - 30, y, x + 30, y, kRed, 2);
    image::draw_line(img, x, y - 30, x, y + 30, kRed, 2);
    image::draw_default_text(img, label, x + 22, y - 22, kRed);
    base::write_file_atomic(*folder / (step_prefix(session) + "target.png"),
                            image::encode_png(img, image::PngLevel::fast));
  } catch (const std::exception& e) {
    log()->warn("failed to write action log: {}", e.what());
  }
}

}  // namespace tavro_agent::tools::gui::action_log
