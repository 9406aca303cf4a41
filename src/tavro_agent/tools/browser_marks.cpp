// The numbered DOM marks and the tools that act by id. The ids and the scroll target come as
// raw JSON: only a positive whole number names an element (30 does; 30.5, "30", 0 and true do
// not), which the binding's whole-number conversion would not refuse.
#include "tavro_agent/tools/browser_marks.h"

#include <cmath>
#include <exception>

#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/browser_page.h"
#include "tavro_agent/tools/browser_page_internal.h"
#include "tavro_agent/tools/browser_scripts.h"

namespace tavro_agent::tools::browser {

namespace wd = net::webdriver;

namespace {

constexpr size_t kPublicRows = 200;
constexpr const char* kNoId = "id no existe; llama browser_annotate primero";
constexpr const char* kInstruction =
    "Cada elemento clickable lleva un numero coloreado encima en la imagen. Para identificar un "
    "campo usa SU 'label'/'name' (p.ej. 'Destino', 'print-Fechas'), NO su posicion ni su "
    "'value' actual: el 'value' es lo que ya hay escrito y puede estar mal de un intento "
    "previo. Llama 'browser_click_by_id(id)' o 'browser_type_by_id(id, text)' con el id "
    "elegido. Si el campo despliega sugerencias (origen/destino/marca/modelo), usa "
    "browser_type_by_id con select_suggestion=true. Un campo cuyo label sea de fecha "
    "('Fechas', un calendario) NO admite texto libre: no escribas el destino ahi. Tras "
    "escribir, vuelve a llamar 'browser_annotate' si la pagina cambio.";

}  // namespace

std::optional<long long> marked_id(const Json& v) {
  if (v.is_number_integer()) {
    long long n =
        v.is_number_unsigned()
            ? static_cast<long long>(std::min<uint64_t>(v.get<uint64_t>(), uint64_t(INT64_MAX)))
            : v.get<long long>();
    if (n > 0) return n;
    return std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d >= 1 && d < 9e15 && std::floor(d) == d) {
      return static_cast<long long>(d);
    }
  }
  return std::nullopt;
}

namespace {

// The id as the result echoes it: the number when it is one, else what was sent.
Json id_json(const Json& raw, std::optional<long long> id) { return id ? Json(*id) : raw; }

Json id_failure(const std::string& error, const Json& id) {
  Json r = failure(error);
  r["id"] = id;
  return r;
}

// The driver hands objects back with their members sorted; the rows keep the table's order.
Json marking(wd::Client& d) {
  Json raw = d.execute(std::string(scripts::annotate));
  Json rows = Json::array();
  if (!raw.is_array()) return rows;
  for (const Json& r : raw) {
    Json row = Json::object();
    for (const char* k : {"id", "tag", "text", "type", "value", "name"}) {
      if (auto it = r.find(k); it != r.end()) row[k] = *it;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void remove_marks(wd::Client& d) {
  try {
    d.execute(std::string(scripts::annotate_cleanup));
  } catch (const std::exception&) {
    // The marks ignore the pointer and go with the next navigation.
  }
}

Json annotate(Json scroll_to_id) {
  Held held = hold();
  wd::Client* d = held.driver();
  if (!d) return not_open();
  try {
    dismiss_cookies(held);
    Json rows = marking(*d);
    if (std::optional<long long> target = marked_id(scroll_to_id)) {
      d->execute("const e = window.__radaduv_elems__[" + std::to_string(*target - 1) +
                 "];if (e) e.scrollIntoView({behavior:'instant', block:'center'});");
      // The table, the marks and the stored list describe the page after the scroll.
      rows = marking(*d);
    }
    std::string png = d->screenshot_base64();
    // The cleanup reads the address and the title on its way out: one round trip, not three.
    Json page = d->execute(std::string(scripts::annotate_cleanup) +
                           "\nreturn [document.URL, document.title];");
    Json r = Json{{"success", true}};
    r["_image"] = std::move(png);
    r["_mime"] = "image/png";
    if (page.is_array() && page.size() == 2 && page[0].is_string() && page[1].is_string()) {
      r["url"] = page[0];
      r["title"] = page[1];
    } else {
      r["url"] = d->current_url();
      r["title"] = d->title();
    }
    const size_t count = rows.size();
    if (count > kPublicRows) rows.erase(rows.begin() + kPublicRows, rows.end());
    r["elements"] = std::move(rows);
    r["count"] = count;
    r["instruction"] = kInstruction;
    return r;
  } catch (const std::exception& ex) {
    remove_marks(*d);
    return failure(ex.what());
  }
}

Json click_by_id(Json element_id, bool forced) {
  Held held = hold();
  wd::Client* d = held.driver();
  if (!d) return not_open();
  std::optional<long long> id = marked_id(element_id);
  Json echo = id_json(element_id, id);
  std::optional<wd::Element> e = id ? resolve_browser_id(held, *id) : std::nullopt;
  if (!e) return failure(kNoId);
  try {
    Json r = Json{{"success", true}};
    r["id"] = echo;
    if (forced) {
      force_click(held, *e);
      r["url"] = d->current_url();
      r["note"] = "Click forzado con secuencia pointer/mousedown.";
      return r;
    }
    d->execute(detail::kScrollToCentre, Json::array({e->to_json()}));
    d->click(*e);
    r["url"] = d->current_url();
    return r;
  } catch (const std::exception& ex) {
    return id_failure(ex.what(), echo);
  }
}

Json type_by_id(Json element_id, std::string text, bool submit, bool clear,
                bool select_suggestion) {
  if (looks_like_password(text)) {
    return failure("Texto parece password; usa gui_request_password.");
  }
  Held held = hold();
  wd::Client* d = held.driver();
  if (!d) return not_open();
  std::optional<long long> id = marked_id(element_id);
  Json echo = id_json(element_id, id);
  std::optional<wd::Element> e = id ? resolve_browser_id(held, *id) : std::nullopt;
  if (!e) return failure(kNoId);
  try {
    d->execute(detail::kScrollToCentre, Json::array({e->to_json()}));
    d->click(*e);
    bool picked = type_into(held, *e, text, submit, clear, select_suggestion);
    Json r = Json{{"success", true}};
    r["id"] = echo;
    r["typed_chars"] = base::char_count(text);
    if (picked) r["note"] = detail::kSuggestionNote;
    return r;
  } catch (const std::exception& ex) {
    return id_failure(ex.what(), echo);
  }
}

}  // namespace

std::optional<wd::Element> resolve_browser_id(Held& held, long long id) {
  wd::Client* d = held.driver();
  if (!d || id < 1) return std::nullopt;
  try {
    return wd::element_from(d->execute(
        "return (window.__radaduv_elems__ || [])[arguments[0]] || null;", Json::array({id - 1})));
  } catch (const std::exception&) {
    // A removed element cannot be handed back ("stale element reference"): no such id.
    return std::nullopt;
  }
}

std::vector<ToolRow> marks_rows() {
  return {
      tool_row("browser_annotate", false,
               "Set-of-Mark sobre el DOM: capturar pantalla con elementos clickables numerados",
               &annotate, {optional("scroll_to_id")}),
      tool_row("browser_click_by_id", false, "Click por id devuelto en la ultima browser_annotate",
               &click_by_id, {required("element_id"), optional("force_click", false)}),
      tool_row("browser_type_by_id", false, "Escribir en un input por id de browser_annotate",
               &type_by_id,
               {required("element_id"), required("text"), optional("submit", false),
                optional("clear", true), optional("select_suggestion", false)}),
  };
}

}  // namespace tavro_agent::tools::browser
