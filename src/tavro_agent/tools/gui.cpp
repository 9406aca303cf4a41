#include "tavro_agent/tools/gui.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "tavro_agent/base/base64.h"
#include "tavro_agent/base/logging.h"
#include "tavro_agent/base/platform_flags.h"
#include "tavro_agent/platform/screen.h"
#include "tavro_agent/tools/gui_capture.h"
#include "tavro_agent/tools/gui_internal.h"
#include "tavro_agent/tools/gui_log.h"

namespace tavro_agent::tools::gui {

using base::Json;
using platform::Point;

namespace detail {
namespace {
std::atomic<base::Clock*> g_clock{nullptr};
}  // namespace

base::Clock& clock() {
  base::Clock* c = g_clock.load();
  return c ? *c : base::Clock::steady();
}

void sleep_seconds(double seconds) {
  if (!(seconds > 0)) return;
  base::CancellationToken never;
  clock().sleep_for(std::chrono::milliseconds(std::llround(seconds * 1000)), never);
}

std::shared_ptr<spdlog::logger> log() { return base::logger("gui"); }

Input::Input() : device(platform::open_input_device()), actions(*device, clock()) {}

Point map_point(const gui_session::GuiSession* session, int x, int y) {
  if (!session) return {x, y};
  std::optional<gui_session::Capture> cap = session->last_capture();
  if (!cap) return {x, y};
  // Truncation toward zero, as the model's coordinates are mapped everywhere.
  return {static_cast<int>(cap->offset_x + x * cap->scale_x()),
          static_cast<int>(cap->offset_y + y * cap->scale_y())};
}

}  // namespace detail

using namespace detail;

StoppedError::StoppedError() : std::runtime_error(gui_session::kStoppedRefusal) {}

base::Clock& desktop_clock() { return detail::clock(); }

ScopedClockForTesting::ScopedClockForTesting(base::Clock& clock)
    : previous_(g_clock.exchange(&clock)) {}
ScopedClockForTesting::~ScopedClockForTesting() { g_clock.store(previous_); }

Point image_to_screen(int x, int y) {
  gui_session::SessionPtr s = gui_session::current();
  return map_point(s.get(), x, y);
}

namespace {

constexpr const char* kNoSessionScreenshot = "Sin sesion activa. Llama gui_session_start primero.";
constexpr const char* kMacPermissionHint =
    "macOS no esta permitiendo mover el cursor. Ve a Ajustes -> Privacidad y Seguridad -> "
    "Accesibilidad y anade 'VuruzAZ_Idove.app'. Tras una actualizacion automatica suele "
    "perderse el permiso.";
constexpr const char* kStartHint =
    "Tras cada gui_screenshot las coordenadas que pases a gui_click/move/drag son DEL ESPACIO "
    "DE LA IMAGEN. El agente las escala automaticamente a las coordenadas que espera la "
    "entrada de raton y teclado del sistema (campo 'input_size' en el calibrado).";
constexpr const char* kScreenshotHint =
    "Las siguientes coordenadas (gui_click/move/drag) deben darse en el espacio de la imagen "
    "devuelta. El agente las escalara automaticamente.";

double round_to(double v, int digits) {
  double f = std::pow(10.0, digits);
  return std::round(v * f) / f;
}

Json monitor_list() {
  Json list = Json::array();
  std::vector<platform::Rect> monitors = logical_monitors();
  for (size_t i = 0; i < monitors.size(); ++i) {
    const platform::Rect& m = monitors[i];
    list.push_back({{"index", static_cast<int>(i) + 1},
                    {"left", m.left},
                    {"top", m.top},
                    {"width", m.width},
                    {"height", m.height}});
  }
  return list;
}

// Checks that the system lets the agent move the pointer, and records what the input facility
// and the capture say about monitor 1's size.
Json calibrate() {
  Input in;
  platform::Size input = in.actions.screen_size();
  platform::Image grab;
  platform::Rect listed;
  {
    std::unique_ptr<platform::Screen> screen = platform::open_screen();
    std::vector<platform::Rect> monitors = screen->monitors();
    if (monitors.empty()) throw platform::ScreenError("no hay ningun monitor");
    listed = monitors.front();
    screen->grab(listed, grab);
  }
  Json rec = Json::object();
  rec["input_size"] = pair(input.width, input.height);
  rec["capture_physical_size"] = pair(grab.width, grab.height);
  Point p1, p2;
  try {
    Point home = in.actions.position();
    in.actions.move_to({100, 100});
    sleep_seconds(0.1);
    p1 = in.actions.position();
    in.actions.move_to({500, 500});
    sleep_seconds(0.1);
    p2 = in.actions.position();
    in.actions.move_to(home);
  } catch (const std::exception& e) {
    rec["platform"] = base::platform_id();
    rec["control_ok"] = false;
    rec["error"] = e.what();
    return rec;
  }
  bool ok = p1 != p2;
  rec["capture_logical_size"] = pair(listed.width, listed.height);
  rec["retina_factor_x"] =
      input.width ? Json(round_to(double(grab.width) / input.width, 3)) : Json(nullptr);
  rec["retina_factor_y"] =
      input.height ? Json(round_to(double(grab.height) / input.height, 3)) : Json(nullptr);
  rec["platform"] = base::platform_id();
  rec["control_ok"] = ok;
  rec["probe_p1"] = pair(p1);
  rec["probe_p2"] = pair(p2);
  rec["permission_hint"] = (!ok && base::is_mac()) ? Json(kMacPermissionHint) : Json(nullptr);
  return rec;
}

constexpr const char* kAlreadyOpen = "Ya hay una sesion activa. Cierrala primero.";

Json gui_session_start(std::string purpose, int max_steps) {
  if (gui_session::is_active()) return failure(kAlreadyOpen);
  max_steps = std::clamp(max_steps, 1, 200);
  Json calibration = calibrate();
  if (!calibration.value("control_ok", false)) {
    const Json& hint =
        calibration.contains("permission_hint") ? calibration["permission_hint"] : Json(nullptr);
    Json out = failure("El sistema operativo NO esta permitiendo controlar el raton. " +
                       (hint.is_string() ? hint.get<std::string>()
                                         : std::string("Revisa los permisos del agente.")));
    out["calibration"] = calibration;
    return out;
  }
  // Listing the monitors comes first: a failure there opens no session.
  Json monitors = monitor_list();
  gui_session::SessionPtr session = gui_session::start_if_none(purpose, max_steps);
  if (!session) return failure(kAlreadyOpen);
  Json log_dir = nullptr;
  try {
    log_dir = action_log::session_folder(*session).string();
  } catch (const std::exception& e) {
    log()->warn("failed to write action log: {}", e.what());
  }
  Json out = Json::object();
  out["success"] = true;
  out["purpose"] = purpose;
  out["max_steps"] = max_steps;
  out["monitors"] = monitors;
  out["calibration"] = calibration;
  out["log_dir"] = log_dir;
  out["coordinate_hint"] = kStartHint;
  return out;
}

Json gui_session_end(std::string summary) {
  if (!gui_session::is_active()) return {{"success", true}, {"note", "no habia sesion"}};
  gui_session::end(summary.empty() ? "completed" : summary);
  return {{"success", true}, {"summary", summary}};
}

Json gui_list_monitors() {
  return {{"success", true}, {"monitors", monitor_list()}, {"primary_index", 1}};
}

Json gui_get_size() {
  Input in;
  platform::Size s = in.actions.screen_size();
  return {{"success", true}, {"width", s.width}, {"height", s.height}};
}

Json gui_screenshot(int monitor_index) {
  gui_session::Gate g = gui_session::gate(kNoSessionScreenshot, "screenshot");
  if (g.refusal) return *g.refusal;
  CapturedImage shot = capture_png(monitor_index);
  const gui_session::Capture& c = shot.capture;
  g.session->set_last_capture(c);
  action_log::save_screenshot(*g.session, shot.png);
  Json input_size = pair(0, 0);
  try {
    Input in;
    platform::Size s = in.actions.screen_size();
    input_size = pair(s.width, s.height);
  } catch (const std::exception& e) {
    log()->debug("input size unreadable: {}", e.what());
  }
  Json out = Json::object();
  out["success"] = true;
  out["_image"] = base::base64_encode(shot.png);
  out["_mime"] = "image/png";
  out["summary"] = "screenshot";
  out["monitor_index"] = c.monitor_index;
  out["image_size"] = pair(c.image_w, c.image_h);
  out["logical_screen_size"] = pair(c.logical_w, c.logical_h);
  out["physical_screen_size"] = pair(c.physical_w, c.physical_h);
  out["input_size"] = input_size;
  out["offset"] = pair(c.offset_x, c.offset_y);
  out["scale"] = Json::array({round_to(c.scale_x(), 4), round_to(c.scale_y(), 4)});
  out["coordinate_hint"] = kScreenshotHint;
  return out;
}

std::vector<ToolRow> rows() {
  return {
      tool_row("gui_session_start", true, "Iniciar sesion de automatizacion de pantalla",
               &gui_session_start, {required("purpose"), optional("max_steps", 100)}),
      tool_row("gui_session_end", false, "Terminar sesion de automatizacion", &gui_session_end,
               {optional("summary", "")}),
      tool_row("gui_screenshot", false, "Captura de pantalla", &gui_screenshot,
               {optional("monitor_index", 1)}),
      tool_row("gui_list_monitors", false, "Listar monitores", &gui_list_monitors, {}),
      tool_row("gui_get_size", false, "Resolucion de pantalla", &gui_get_size, {}),
      tool_row(
          "gui_click", false, "Click del raton", &detail::gui_click,
          {required("x"), required("y"), optional("button", "left"), optional("double", false)}),
      tool_row("gui_move", false, "Mover cursor", &detail::gui_move,
               {required("x"), required("y"), optional("duration", 0.2)}),
      tool_row("gui_type", false, "Escribir texto", &detail::gui_type,
               {required("text"), optional("interval", 0.03)}),
      tool_row("gui_press", false, "Pulsar tecla o combinacion", &detail::gui_press,
               {required("keys")}),
      tool_row("gui_scroll", false, "Scroll de la rueda", &detail::gui_scroll,
               {optional("direction", "down"), optional("amount", 5)}),
      tool_row("gui_drag", false, "Arrastrar el raton", &detail::gui_drag,
               {required("x1"), required("y1"), required("x2"), required("y2"),
                optional("duration", 0.5)}),
      tool_row("gui_wait", false, "Esperar N segundos", &detail::gui_wait, {required("seconds")}),
      tool_row("gui_open_app", false, "Lanzar aplicacion", &detail::gui_open_app,
               {required("name")}),
      tool_row("gui_request_password", false, "Pedir password al usuario y teclearla",
               &detail::gui_request_password, {required("field_description")}),
  };
}

}  // namespace

void require_desktop() {
  platform::open_input_device();
  platform::open_screen();
}

ToolGroup gui_group() {
  ToolGroup g;
  g.name = "gui";
  g.desktop = true;
  g.load = [](base::Os) {
    require_desktop();
    platform::set_input_pause(0.15);
    static std::once_flag once;
    std::call_once(once, [] {
      gui_session::add_listener([](const std::string& event, const Json&) {
        if (event == "ended") release_capture_memory();
      });
    });
    return rows();
  };
  for (const ToolRow& r : rows())
    g.declared.push_back({r.name, r.requires_confirmation, r.description});
  return g;
}

}  // namespace tavro_agent::tools::gui
