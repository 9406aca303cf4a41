/*
 * Turns a Spanish request into an ordered list of tool calls, and turns each call's result payload
 * back into one Spanish sentence. plan_calls first gives browser requests to plan_browser_calls,
 * then tries a fixed order of patterns and keeps only the first branch that matches. A chain of
 * calls carries flags (needs_previous, finally, element_named) that the code running the plan
 * reads. For each step, succeeded says whether its result counts as a success, and derive_args
 * fills an element id from an earlier marking. summarise words the result, and small_talk answers
 * requests that name no tool.
 */
#include "assistant.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>

#include "assistant_browser.h"

namespace radaduv::devserver {
namespace {

// Strips the given characters from both ends. A string made only of those characters gives an
// empty result, for example trim("  a b ") is "a b" and trim(" \t") is "".
std::string trim(const std::string& s, const char* chars = " \t\r\n") {
  auto b = s.find_first_not_of(chars);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// One decimal, as used in every number in the summaries: 12.345 becomes "12.3".
std::string fmt1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// A missing key, a non-object or a non-number all read as 0.0, so a sparse result gives "0.0" in a
// sentence instead of throwing.
double num(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number()) return 0.0;
  return j[key].get<double>();
}

// Like num: anything but a string under the key reads as empty, which the summaries then replace
// with a fallback.
std::string str(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return {};
  return j[key].get<std::string>();
}

// A planned call with its offset in the matched string, so calls can be put in the order the
// request names them.
struct Match {
  size_t pos;
  PlannedCall call;
};

}  // namespace

// A quoted argument ends at the matching closing quote and drops whatever follows: "'mi
// fichero.txt' ahora" gives "mi fichero.txt".
std::string tail_argument(const std::string& rest) {
  std::string s = trim(rest);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'')) {
    auto end = s.find(s.front(), 1);
    if (end != std::string::npos) return s.substr(1, end - 1);
  }
  // No usable quotes, including an opening quote with no closing one: blanks and the punctuation
  // .,;!?"' are cut from both ends, so "/tmp/x.log." gives "/tmp/x.log".
  s = trim(s, " \t\r\n.,;!?\"'");
  return s;
}

// Each table entry maps a multi-byte sequence to one ASCII letter, so the output can be shorter
// than the input.
std::string fold_spanish(const std::string& text) {
  static const std::pair<const char*, const char*> accents[] = {
      {"\xc3\xa1", "a"}, {"\xc3\xa9", "e"}, {"\xc3\xad", "i"}, {"\xc3\xb3", "o"}, {"\xc3\xba", "u"},
      {"\xc3\xbc", "u"}, {"\xc3\xb1", "n"}, {"\xc3\x81", "a"}, {"\xc3\x89", "e"}, {"\xc3\x8d", "i"},
      {"\xc3\x93", "o"}, {"\xc3\x9a", "u"}, {"\xc3\x91", "n"}, {"\xc3\x9c", "u"}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    // At each position the table is tried entry by entry; the first entry whose bytes match is
    // replaced, and the scan skips all of its bytes.
    for (const auto& [from, to] : accents) {
      size_t n = std::char_traits<char>::length(from);
      if (text.compare(i, n, from) == 0) {
        out += to;
        i += n;
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Only ASCII bytes are lowered; any other byte not covered by the table is copied unchanged,
    // so other accented letters stay as they are.
    out += (c < 128) ? static_cast<char>(std::tolower(c)) : text[i];
    ++i;
  }
  return out;
}

// A browser request that gives any call wins outright; otherwise exactly one of the branches below
// adds calls, or none does and the result is empty.
std::vector<PlannedCall> plan_calls(const std::string& text) {
  // Every accented letter folds to one byte, so positions in `low` differ from `text` only
  // by those letters; arguments are cut from the original to keep their case.
  if (auto browser = plan_browser_calls(text); !browser.empty()) return browser;
  std::string low = fold_spanish(text);
  std::vector<Match> found;
  std::smatch m;

  static const std::regex del(
      R"((?:^|\s)(?:borra|borrar|elimina|eliminar)\s+(?:el\s+|la\s+)?(?:fichero|archivo|directorio|carpeta)?\s*(\S.*)$)",
      std::regex::icase);
  static const std::regex read(
      R"((?:^|\s)(?:lee|leer|muestra|mostrar|abre)\s+(?:el\s+)?(?:contenido\s+de(?:l)?\s+)?(?:fichero|archivo)\s+(\S.*)$)",
      std::regex::icase);
  static const std::regex run(R"((?:^|\s)(?:ejecuta|ejecutar|lanza)\s+(?:el\s+comando\s+)?(\S.*)$)",
                              std::regex::icase);
  // Asking for a screenshot ("haz una captura de pantalla", "captura la pantalla"), not
  // speaking of one ("mira la captura").
  static const std::regex shoot(
      R"((?:^|\s)(?:haz|hacer|hazme|toma|tomar|saca|sacar|sacame)\s+(?:una?\s+)?(?:captura|pantallazo|screenshot)|(?:^|\s)captura\s+(?:de\s+)?(?:la\s+)?pantalla)");
  // "pulsa el boton Aceptar en Prueba": the button's text, then the window's name.
  static const std::regex press(
      R"((?:^|\s)(?:pulsa|pulsar|presiona|presionar|haz\s+clic\s+en|haz\s+click\s+en)\s+(?:en\s+)?(?:el\s+)?(?:bot(?:o|ó|Ó)n\s+)?(.+?)\s+en\s+(?:la\s+ventana\s+(?:de\s+)?|la\s+aplicaci(?:o|ó)n\s+)?(.+)$)",
      std::regex::icase);

  // The checks run in this order, and a later pattern is tried only when every earlier one failed,
  // so "pulsa ... en ..." is read as a button press before it could be read as anything else.
  if (std::regex_search(text, m, press)) {
    std::string button = tail_argument(m[1].str());
    std::string app = tail_argument(m[2].str());
    // All four calls share one offset, and the stable sort below keeps their push order: open,
    // mark, press, close.
    size_t at = static_cast<size_t>(m.position(0));
    Json start = Json::object();
    start["purpose"] = "Pulsar el boton " + button + " en " + app;
    start["max_steps"] = 10;
    // Only the session start needs confirmation. The marking and the click need every earlier step
    // to succeed, and the close runs whenever the start ran.
    found.push_back({at, {"Abrir la sesion de automatizacion", "gui_session_start", start, true}});
    PlannedCall annotate{"Marcar los elementos de " + app, "ui_annotate_screen",
                         Json{{"app", app}}, false};
    annotate.needs_previous = true;
    found.push_back({at, annotate});
    PlannedCall click{"Pulsar " + button, "ui_click_by_id", Json::object(), false};
    // The click's element_id is filled by derive_args from the marking's "elements", the first row
    // whose folded name contains the button text.
    click.element_named = button;
    click.needs_previous = true;
    found.push_back({at, click});
    PlannedCall end{"Cerrar la sesion", "gui_session_end",
                    Json{{"summary", "Boton " + button + " en " + app}}, false};
    end.finally = true;
    found.push_back({at, end});
  } else if (std::regex_search(text, m, del)) {
    std::string path = tail_argument(m[1].str());
    found.push_back({static_cast<size_t>(m.position(0)),
                     {"Borrar " + path, "delete_path", Json{{"path", path}}, true}});
  } else if (std::regex_search(text, m, read)) {
    std::string path = tail_argument(m[1].str());
    found.push_back({static_cast<size_t>(m.position(0)),
                     {"Leer " + path, "read_file", Json{{"path", path}}, false}});
  } else if (std::regex_search(text, m, run)) {
    std::string cmd = tail_argument(m[1].str());
    found.push_back({static_cast<size_t>(m.position(0)),
                     {"Ejecutar " + cmd, "execute_shell_command", Json{{"command", cmd}}, true}});
  } else if (std::regex_search(low, m, shoot)) {
    size_t at = static_cast<size_t>(m.position(0));
    Json start = Json::object();
    start["purpose"] = "Captura de pantalla";
    start["max_steps"] = 5;
    found.push_back({at, {"Abrir la sesion de automatizacion", "gui_session_start", start, true}});
    PlannedCall shot{"Capturar la pantalla", "gui_screenshot", Json::object(), false};
    shot.needs_previous = true;
    found.push_back({at, shot});
    PlannedCall end{"Cerrar la sesion", "gui_session_end",
                    Json{{"summary", "Captura de pantalla"}}, false};
    end.finally = true;
    found.push_back({at, end});
  } else {
    // The fallback can plan both a process list and an inventory. Offsets come from the folded
    // text, so both are comparable.
    auto p = low.find("proceso");
    if (p != std::string::npos) {
      // A process request that mentions memory sorts by memory; otherwise it sorts by CPU.
      bool memory =
          low.find("memoria") != std::string::npos || low.find("ram") != std::string::npos;
      Json args = Json::object();
      args["sort_by"] = memory ? "memory" : "cpu";
      args["limit"] = 10;
      found.push_back({p, {"Listar procesos", "list_processes", args, false}});
    }
    size_t inv = std::string::npos;
    for (const char* w : {"disco", "espacio", "inventario", "memoria", "equipo"}) {
      auto q = low.find(w);
      // "memoria" counts toward the inventory only when no "proceso" was found. The inventory
      // takes the earliest keyword's offset: in "revisa el equipo y lista los procesos" inv is 10
      // and p is 29, so the inventory comes first.
      if (q != std::string::npos && (p == std::string::npos || std::string(w) != "memoria"))
        inv = std::min(inv, q);
    }
    if (inv != std::string::npos)
      found.push_back({inv, {"Revisar el equipo", "get_system_inventory", Json::object(), false}});
  }
  // Stable sorting keeps calls that share an offset in the order they were pushed; an unstable
  // sort could reorder the press chain.
  std::stable_sort(found.begin(), found.end(),
                   [](const Match& a, const Match& b) { return a.pos < b.pos; });
  std::vector<PlannedCall> out;
  for (auto& f : found) out.push_back(std::move(f.call));
  return out;
}

// The payload needs success true and a "result". A result fails only if it is an object whose own
// "success" is exactly false; a result without that key counts as success.
bool succeeded(const Json& payload) {
  if (!payload.is_object() || !payload.value("success", false) || !payload.contains("result"))
    return false;
  const Json& r = payload["result"];
  return !(r.is_object() && r.contains("success") && r["success"] == false);
}

// why must point to a string whenever element_named is set, because every failure path writes the
// sentence to say into it.
std::optional<Json> derive_args(const PlannedCall& call, const Json& previous, std::string* why) {
  if (call.element_named.empty()) return call.args;
  std::string needle = fold_spanish(call.element_named);
  const Json* elements = nullptr;
  if (previous.is_object() && previous.contains("result") && previous["result"].is_object() &&
      previous["result"].contains("elements") && previous["result"]["elements"].is_array())
    elements = &previous["result"]["elements"];
  // No "elements" array in previous["result"]: the nothing_marked sentence when one is set,
  // otherwise the search is skipped and the not-found sentence below is used.
  if (!elements && !call.nothing_marked.empty()) {
    *why = call.nothing_marked;
    return std::nullopt;
  }
  // kTextEquals compares the trimmed, folded "text" for equality; kNameContains looks for the
  // folded needle inside the folded "name".
  bool equal = call.match == PlannedCall::Match::kTextEquals;
  if (equal) needle = trim(needle);
  if (elements) {
    for (const auto& e : *elements) {
      // Rows without an integer "id" are never chosen, even if their text matches.
      if (!e.is_object() || !e.contains("id") || !e["id"].is_number_integer()) continue;
      std::string have = fold_spanish(str(e, equal ? "text" : "name"));
      if (equal ? trim(have) != needle : have.find(needle) == std::string::npos) continue;
      Json args = call.args;
      // The first matching row wins; its id replaces any element_id already in the copied
      // arguments.
      args["element_id"] = e["id"];
      return args;
    }
  }
  *why = !call.not_found.empty() ? call.not_found
                                 : "No he encontrado ningun elemento llamado \"" +
                                       call.element_named + "\" en la pantalla marcada.";
  // Reached both when the array held no match and when it was absent with no nothing_marked
  // sentence.
  return std::nullopt;
}

// Checks run in order: did the tool run, did it report its own failure, is it a browser tool, then
// one case per known tool, with a generic sentence last.
std::string summarise(const PlannedCall& call, const Json& payload) {
  const std::string& tool = call.tool_name;
  std::string error = str(payload, "error");
  bool ran = payload.is_object() && payload.value("success", false) && payload.contains("result");
  if (!ran) {
    // A declined call is worded as cancelled rather than as an error.
    if (error == "user_declined")
      return "De acuerdo, no he ejecutado " + tool + ": la accion fue cancelada.";
    return "No se pudo ejecutar " + tool + ": " + (error.empty() ? "error desconocido" : error) +
           ".";
  }
  const Json& r = payload["result"];
  // The outer payload can succeed while the tool reports success false inside its result. That
  // case gets its own sentence, with the result's "error" or "sin detalle".
  if (r.is_object() && r.contains("success") && r["success"] == false) {
    std::string e = str(r, "error");
    return "La herramienta " + tool + " fallo: " + (e.empty() ? "sin detalle" : e) + ".";
  }
  // summarise_browser gives no sentence for tools it does not know, and the checks below go on.
  if (auto s = summarise_browser(call, r)) return *s;

  if (tool == "list_processes") {
    const Json procs = r.is_object() && r.contains("processes") && r["processes"].is_array()
                           ? r["processes"]
                           : Json::array();
    // The sort is read from the result's "sorted_by", not from the planned arguments.
    bool memory = str(r, "sorted_by") == "memory";
    std::string s = procs.size() == 1
                        ? std::string("Hay 1 proceso en la lista")
                        : "Hay " + std::to_string(procs.size()) + " procesos en la lista";
    if (!procs.empty()) {
      s += memory ? "; los que mas memoria usan: " : "; los que mas CPU usan: ";
      // At most the first three processes are named, each with memory in MB or CPU percent to one
      // decimal.
      for (size_t i = 0; i < procs.size() && i < 3; ++i) {
        if (i) s += ", ";
        std::string name = str(procs[i], "name");
        s += (name.empty() ? "?" : name) + " (" +
             (memory ? fmt1(num(procs[i], "memory_mb")) + " MB"
                     : fmt1(num(procs[i], "cpu_percent")) + "%") +
             ")";
      }
    }
    return s + ".";
  }
  if (tool == "get_system_inventory") {
    std::string s;
    if (r.contains("disks") && r["disks"].is_array() && !r["disks"].empty()) {
      s = "Espacio en disco:";
      bool first = true;
      for (const auto& d : r["disks"]) {
        std::string where = str(d, "mountpoint");
        // A disk without a mount point is named by its device, and an empty "disks" array gets a
        // sentence of its own.
        if (where.empty()) where = str(d, "device");
        s += std::string(first ? " " : "; ") + where + " tiene " + fmt1(num(d, "free_gb")) +
             " GB libres de " + fmt1(num(d, "total_gb")) + " GB";
        first = false;
      }
      s += ".";
    } else {
      s = "No he encontrado particiones que leer.";
    }
    if (r.contains("ram_total_gb"))
      s += " Memoria: " + fmt1(num(r, "ram_total_gb")) + " GB, " + fmt1(num(r, "ram_percent")) +
           "% en uso.";
    return s;
  }
  if (tool == "gui_session_start") return "He abierto una sesion de automatizacion de pantalla.";
  if (tool == "gui_session_end") return "He cerrado la sesion de automatizacion.";
  if (tool == "gui_screenshot") {
    // The size is given only for a two-number array; anything else gives the sentence without
    // dimensions.
    const Json size = r.contains("image_size") ? r["image_size"] : Json();
    if (size.is_array() && size.size() == 2 && size[0].is_number() && size[1].is_number())
      return "He hecho una captura de pantalla de " + std::to_string(size[0].get<long long>()) +
             "x" + std::to_string(size[1].get<long long>()) + " pixeles.";
    return "He hecho una captura de pantalla.";
  }
  if (tool == "ui_annotate_screen") {
    long long n = static_cast<long long>(num(r, "element_count"));
    return "He marcado " + std::to_string(n) + (n == 1 ? " elemento" : " elementos") +
           " en la pantalla.";
  }
  if (tool == "ui_click_by_id") {
    std::string name = str(r, "name");
    // The result's name is preferred; when it is empty, the text the request asked for is used.
    return "He pulsado \"" + (name.empty() ? call.element_named : name) + "\" (elemento " +
           std::to_string(static_cast<long long>(num(r, "id"))) + ").";
  }
  if (tool == "delete_path") {
    std::string path = str(r, "path");
    // A result without a path falls back to the path that was planned.
    if (path.empty()) path = str(call.args, "path");
    return "He borrado " + path + ".";
  }
  if (tool == "read_file") {
    std::string content = str(r, "content");
    content = cut_chars(content, 200);  // never inside a letter: the event must stay UTF-8
    return "El fichero " + str(r, "path") + " tiene " +
           std::to_string(static_cast<long long>(num(r, "total_lines"))) +
           " lineas. Empieza asi: " + content;
  }
  if (tool == "execute_shell_command") {
    std::string out = str(r, "stdout");
    // At most 300 characters of the standard output are kept, cut on a character boundary like the
    // file content above.
    out = cut_chars(out, 300);
    return "El comando termino con codigo " +
           std::to_string(static_cast<long long>(num(r, "exit_code"))) + ". Salida: " + out;
  }
  return "La herramienta " + tool + " termino correctamente.";
}

// "hola" or "buenas" anywhere in the folded text, even inside a longer word, gives the greeting;
// every other text gets the list of example requests.
std::string small_talk(const std::string& text) {
  std::string low = fold_spanish(text);
  if (low.find("hola") != std::string::npos || low.find("buenas") != std::string::npos)
    return "Hola, soy el asistente de soporte de RadadUV. Puedo listar los procesos, revisar "
           "cuanto disco queda, leer o borrar ficheros, ejecutar comandos, hacer capturas de "
           "pantalla, pulsar botones en este equipo y manejar paginas web en el navegador.";
  return "Entendido. Puedo ayudarte con tareas como \"lista los procesos\", \"cuanto disco "
         "queda\", \"lee el fichero X\", \"borra el fichero X\", \"ejecuta COMANDO\", \"haz una "
         "captura de pantalla\", \"pulsa el boton X en Y\", \"abre la web X\", \"marca la pagina\" "
         "o \"escribe TEXTO en el campo X\".";
}

}  // namespace radaduv::devserver
