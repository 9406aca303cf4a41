// The numbered marks: the interactive elements of a window drawn as numbered boxes on a fresh
// capture of monitor 1, and the tools that act on them by id.
#include <array>
#include <mutex>

#include "tavro_agent/base/base64.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/image/draw.h"
#include "tavro_agent/image/image.h"
#include "tavro_agent/tools/gui.h"
#include "tavro_agent/tools/gui_capture.h"
#include "tavro_agent/tools/tool.h"
#include "tavro_agent/tools/ui_auto_internal.h"

namespace tavro_agent::tools::ui_auto::detail {
namespace {

// Returned when collection finished but produced an empty table, before any capture is taken.
constexpr const char* kNoElements =
    "No se detectaron elementos interactivos. Asegurate de que la ventana objetivo esta "
    "enfocada.";
constexpr const char* kNoId = "id no existe; llama ui_annotate_screen primero";
constexpr const char* kInstruction =
    "Cada elemento clickable lleva un numero coloreado en la imagen y aparece en 'elements'. "
    "Llama ui_click_by_id(id) o ui_type_by_id(id, text). NO devuelvas coordenadas — solo el id.";
// Caps only the rows listed in the reply's 'elements'. element_count still reports every drawn id,
// and the stored table keeps every id, so an id past the first 200 can still be clicked or typed
// into.
constexpr size_t kPublicRows = 200;

// The colour is picked by (id - 1) modulo 6, so ids 1, 7 and 13 share the first entry.
const std::array<const char*, 6> kPalette{"#ff3b30", "#34c759", "#007aff",
                                          "#ff9500", "#af52de", "#5ac8fa"};
constexpr image::Color kWhite{255, 255, 255};
constexpr int kOutline = 2;
constexpr int kLabelPad = 8;
// The label box starts at the element's top-left corner, 22 px tall, with the number drawn 4 px in
// and 2 px down.
constexpr int kLabelHeight = 22;
constexpr int kCharWidth = 9;  // when the label font cannot be loaded

// The label font, loaded once; a font serves one thread at a time.
std::mutex g_font_mu;
// The function-local static is initialised once, even with several threads. The pointer may be
// null when loading fails, and draw_marks then falls back to the default text routine. Callers
// hold g_font_mu while using it.
image::Font* label_font() {
  static std::unique_ptr<image::Font> font = image::load_font("arial.ttf", 16);
  return font.get();
}

// The encoded image, the capture geometry it was drawn against, and the ids that received a box,
// in table order.
struct Drawn {
  std::string png;
  gui_session::Capture capture;
  std::vector<int> ids;
};

// Captures monitor 1 and maps each rectangle into image pixels by subtracting the monitor offset
// and scaling. Example: with logical 1280x720, an image of 2560x1440 (fx = fy = 2) and a zero
// offset, the rect [100,50,300,90] becomes a box from 200,100 to 600,180.
Drawn draw_marks(const gui_session::Annotation& table) {
  gui::CapturedImage shot = gui::capture_png(1);
  platform::Image& img = shot.rgb;
  const gui_session::Capture& cap = shot.capture;
  // Element rectangles are in the input facility's coordinates: taken relative to monitor 1's
  // corner (not the origin on X11 when the primary sits elsewhere), then image over logical.
  const double fx = cap.logical_w > 0 ? double(img.width) / cap.logical_w : 1.0;
  // A zero or negative logical size leaves the scale at 1, so the coordinates are used unscaled.
  const double fy = cap.logical_h > 0 ? double(img.height) / cap.logical_h : 1.0;
  Drawn out;
  // Held for the whole loop, because every label goes through the one shared font.
  std::lock_guard lock(g_font_mu);
  image::Font* font = label_font();
  for (const auto& [id, m] : table) {
    // An element without a rectangle gets no box and no entry in ids, so it is not listed in the
    // reply, although it stays in the stored table.
    if (!m.rect) continue;
    const auto& r = *m.rect;
    int x1 = static_cast<int>((r[0] - cap.offset_x) * fx);
    int y1 = static_cast<int>((r[1] - cap.offset_y) * fy);
    int x2 = static_cast<int>((r[2] - cap.offset_x) * fx);
    int y2 = static_cast<int>((r[3] - cap.offset_y) * fy);
    // Rectangles that are empty or inverted after truncation to whole pixels, such as a zero-width
    // one, are skipped.
    if (x2 <= x1 || y2 <= y1) continue;
    image::Color c = image::parse_color(kPalette[static_cast<size_t>(id - 1) % kPalette.size()]);
    image::draw_rect(img, x1, y1, x2, y2, c, kOutline);
    std::string label = std::to_string(id);
    int width = font ? font->text_width(label) : kCharWidth * static_cast<int>(label.size());
    // The background is sized to the text plus 8 px, so numbers with more digits get wider boxes.
    image::fill_rect(img, x1, y1, x1 + width + kLabelPad, y1 + kLabelHeight, c);
    if (font) {
      font->draw(img, label, x1 + 4, y1 + 2, kWhite);
    } else {
      image::draw_default_text(img, label, x1 + 4, y1 + 2, kWhite);
    }
    out.ids.push_back(id);
  }
  // Encoded only after every box is drawn. The capture is kept so later input can be mapped
  // against the same geometry.
  out.png = image::encode_png(img, image::PngLevel::small);
  out.capture = cap;
  return out;
}

// Works on the session's current table snapshot. It returns nullopt for no session, no table, an
// empty table or an unknown id, and otherwise a copy of the element.
std::optional<gui_session::MarkedElement> resolve(const gui_session::SessionPtr& session, int id) {
  if (!session) return std::nullopt;
  std::shared_ptr<const gui_session::Annotation> table = session->annotation();
  if (!table || table->empty()) return std::nullopt;
  auto it = table->find(id);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

Json id_failure(const std::string& error, int id) {
  Json j = failure(error);
  j["id"] = id;
  return j;
}

}  // namespace

// Order matters: gate, collect the elements for the platform, draw them, confirm the session is
// still current, and only then store the capture and table and build the reply.
Json ui_annotate_screen(std::optional<std::string> app, int max_depth) {
  auto g = gui_session::gate(kNoSession, "ui_annotate app=" + or_absent(app));
  if (g.refusal) return *g.refusal;
  gui_session::Annotation table;
  // Each platform lambda reports success. Any other reply from on_platform is returned as it is.
  Json refused = on_platform(
      [&](UiAutomation& ua) {
        table = model::collect(ua, app, max_depth);
        return Json{{"success", true}};
      },
      [&](MacAccessibility& ax) {
        table = mac::collect(ax, app, max_depth);
        return Json{{"success", true}};
      });
  if (!refused.value("success", false)) return refused;
  if (table.empty()) return failure(kNoElements);
  Drawn drawn = draw_marks(table);
  // The table and capture belong to the session that admitted this call: when that one has
  // ended (and perhaps another begun), nothing is written anywhere.
  if (gui_session::current() != g.session) return failure("Sin sesion");
  Json rows = Json::array();
  for (int id : drawn.ids) {
    if (rows.size() >= kPublicRows) break;
    // This cannot throw, since every id in drawn.ids came from iterating this same table.
    const auto& m = table.at(id);
    Json row = Json::object();
    row["id"] = id;
    row["role"] = m.role;
    row["name"] = m.name;
    rows.push_back(std::move(row));
  }
  g.session->set_last_capture(drawn.capture);
  g.session->set_annotation(std::move(table));
  Json r = Json::object();
  r["success"] = true;
  r["_image"] = base::base64_encode(drawn.png);
  r["_mime"] = "image/png";
  // Counts every drawn id, which may exceed the number of rows listed.
  r["element_count"] = drawn.ids.size();
  r["elements"] = std::move(rows);
  r["instruction"] = kInstruction;
  return r;
}

// With an automation element, it clicks once or twice with a 0.1 argument and reports the
// rectangle. With an accessibility handle, it presses once whatever double_click says, and no rect
// is added.
Json ui_click_by_id(int element_id, bool double_click) {
  auto g = gui_session::gate(kNoSession, "ui_click_by_id " + std::to_string(element_id));
  if (g.refusal) return *g.refusal;
  std::optional<gui_session::MarkedElement> m = resolve(g.session, element_id);
  if (!m) return failure(kNoId);
  Json r = Json::object();
  if (m->element) {
    try {
      // Any exception from the click becomes a failure that carries the id.
      model::click(*m->element, double_click ? 2 : 1, 0.1);
    } catch (const std::exception& ex) {
      return id_failure(ex.what(), element_id);
    }
    r["success"] = true;
  } else if (m->ax) {
    bool ok = platform::mac_accessibility()->press(*m->ax);
    r["success"] = ok;
    if (!ok) r["error"] = "No se pudo pulsar el elemento";
  } else {
    // An entry with neither handle is treated like an unknown id.
    return failure(kNoId);
  }
  r["id"] = element_id;
  r["role"] = m->role;
  r["name"] = m->name;
  if (m->element) {
    r["rect"] = m->rect ? Json::array({(*m->rect)[0], (*m->rect)[1], (*m->rect)[2], (*m->rect)[3]})
                        : Json(nullptr);
  }
  return r;
}

Json ui_type_by_id(int element_id, std::string text) {
  // Counted before the gate, so the gate's log line carries the length and never the text itself.
  const size_t typed = base::char_count(text);
  auto g = gui_session::gate(
      kNoSession, "ui_type_by_id " + std::to_string(element_id) + " len=" + std::to_string(typed));
  if (g.refusal) return *g.refusal;
  // Checked after the gate but before any element is resolved or touched.
  if (has_password_word(text)) return failure(kPasswordText);
  std::optional<gui_session::MarkedElement> m = resolve(g.session, element_id);
  if (!m) return failure(kNoId);
  Json r = Json::object();
  if (m->element) {
    try {
      // Clicks to focus the element first. The text then goes through the session's typing path,
      // not straight into the element.
      model::click(*m->element, 1, 0.05);
      gui::type_for_session(*g.session, text, 0.005);
    } catch (const std::exception& ex) {
      return id_failure(ex.what(), element_id);
    }
    r["success"] = true;
  } else if (m->ax) {
    // The accessibility path sets the value directly, without a click.
    bool ok = platform::mac_accessibility()->set_value(*m->ax, text);
    r["success"] = ok;
    if (!ok) r["error"] = "No se pudo escribir en el elemento";
  } else {
    return failure(kNoId);
  }
  r["id"] = element_id;
  r["typed"] = typed;
  return r;
}

}  // namespace tavro_agent::tools::ui_auto::detail
