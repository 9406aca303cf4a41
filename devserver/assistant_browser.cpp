/*
 * Plans and words the browser requests, in the same PlannedCall form as the general assistant.
 * plan_browser_calls tries six patterns in a fixed order and returns at most one call. A non-empty
 * result makes plan_calls use it outright. Typing into a field leaves element_id empty for
 * derive_args to fill from the newest page marking. summarise_browser gives a sentence only for
 * browser tools and returns none otherwise, so summarise can go on to its own cases.
 */
#include "assistant_browser.h"

#include <regex>

namespace radaduv::devserver {
namespace {

std::string str(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return {};
  return j[key].get<std::string>();
}

// Any JSON number is read as long long; a missing key or another type reads as 0.
long long integer(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number()) return 0;
  return j[key].get<long long>();
}

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

// An address is one word, or a quoted text: "abre la web x.com y ..." opens x.com.
std::string address_argument(const std::string& rest) {
  // Blank input gives an empty address, which makes the caller plan nothing.
  auto b = rest.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  if (rest[b] == '"' || rest[b] == '\'') return tail_argument(rest.substr(b));
  auto e = rest.find_first_of(" \t\r\n", b);
  // An unquoted word still goes through tail_argument, so closing punctuation falls away:
  // "ejemplo.org." gives "ejemplo.org".
  return tail_argument(rest.substr(b, e == std::string::npos ? std::string::npos : e - b));
}

// Runs of blanks and line ends as one space, for a sentence in the chat.
std::string one_line(const std::string& s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    bool is_blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (is_blank) {
      // Blanks before the first character are dropped, and a space is added only before the next
      // non-blank character, so trailing blanks vanish: "  a \n\n b  " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// A quoted title if there is one, else the URL, else the word "actual".
std::string page_name(const Json& r) {
  std::string title = str(r, "title");
  if (!title.empty()) return in_quotes(title);
  std::string url = str(r, "url");
  return url.empty() ? "actual" : url;
}

// A call with no confirmation and every other field left at its default.
PlannedCall single(std::string title, std::string tool, Json args) {
  return PlannedCall{std::move(title), std::move(tool), std::move(args), false};
}

}  // namespace

std::string cut_chars(const std::string& text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes are not counted, so only a character's first byte is counted.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    // The cut falls just before the first byte of character number max_chars+1, so a letter is
    // never split: "abcdef" with 3 gives "abc...". Text of max_chars characters or fewer is
    // returned whole, without the dots.
    if (chars++ == max_chars) return text.substr(0, i) + "...";
  }
  return text;
}

std::vector<PlannedCall> plan_browser_calls(const std::string& text) {
  // Matched on the original text (arguments keep their case), so accented letters are spelt
  // out in both cases.
  static const auto icase = std::regex::icase;
  static const std::regex open(
      R"((?:^|\s)(?:abre|abrir|(?:a|á)breme|navega\s+a|ve\s+a)\s+(?:la\s+)?(?:web|p(?:a|á|Á)gina(?:\s+web)?|url|direcci(?:o|ó|Ó)n)\s+(?:de\s+)?(\S.*)$)",
      icase);
  static const std::regex mark(
      R"((?:^|\s)(?:marca|marcar|m(?:a|á)rcame|numera|numerar)\s+(?:los\s+elementos\s+de\s+)?(?:la\s+|esta\s+)?(?:p(?:a|á|Á)gina|web)(?:\s|[.,;!?]|$))",
      icase);
  static const std::regex read(
      R"((?:^|\s)(?:lee|leer|l(?:e|é)eme|resume|resumir)\s+(?:la\s+|esta\s+)?(?:p(?:a|á|Á)gina|web)(?:\s|[.,;!?]|$))",
      icase);
  static const std::regex click(
      R"((?:^|\s)(?:pulsa|pulsar|presiona|presionar|haz\s+cli(?:c|ck)\s+en)\s+(?:en\s+)?(?:el\s+)?(?:n(?:u|ú|Ú)mero|elemento)\s+(\d{1,9})(?!\d))",
      icase);
  static const std::regex type(
      R"((?:^|\s)(?:escribe|escribir|teclea|teclear|introduce|introducir)\s+(.+?)\s+en\s+el\s+campo\s+(\S.*)$)",
      icase);
  static const std::regex close(
      R"((?:^|\s)(?:cierra|cerrar|ci(?:e|é)rrame)\s+(?:el\s+)?(?:navegador|browser|chrome))",
      icase);

  std::smatch m;
  std::vector<PlannedCall> out;
  // Typing is tried first, because its text may contain words of the other patterns. Only the
  // first matching branch adds a call.
  if (std::regex_search(text, m, type)) {
    // The lazy group takes the shortest text before " en el campo ": "escribe hola en el campo
    // Nombre" gives "hola" and the field label "Nombre".
    std::string typed = tail_argument(m[1].str());
    std::string label = tail_argument(m[2].str());
    if (typed.empty() || label.empty()) return out;
    // The id goes first, where the marking puts it; the marks fill it in.
    PlannedCall call =
        single("Escribir en el campo " + label, "browser_type_by_id",
               Json{{"element_id", nullptr}, {"text", typed}});
    call.element_named = label;
    call.match = PlannedCall::Match::kTextEquals;
    // The label must equal a field's text, read from the newest successful page marking rather
    // than from a previous step.
    call.elements_from = "browser_annotate";
    call.not_found = "No he encontrado ningun campo " + in_quotes(label) +
                     " en la pagina marcada; vuelve a pedirme \"marca la pagina\" si ha cambiado.";
    call.nothing_marked = "Antes de escribir en el campo " + in_quotes(label) +
                          " tengo que marcar la pagina: pideme \"marca la pagina\" primero.";
    out.push_back(std::move(call));
  } else if (std::regex_search(text, m, open)) {
    std::string url = address_argument(m[1].str());
    if (url.empty()) return out;
    out.push_back(single("Abrir " + url, "browser_open", Json{{"url", url}}));
  } else if (std::regex_search(text, m, click)) {
    // The pattern allows at most nine digits, with no digit after them, so stoll cannot overflow;
    // a longer number does not match.
    long long id = std::stoll(m[1].str());
    out.push_back(single("Pulsar el numero " + std::to_string(id), "browser_click_by_id",
                         Json{{"element_id", id}}));
  } else if (std::regex_search(text, m, mark)) {
    out.push_back(single("Marcar los elementos de la pagina", "browser_annotate", Json::object()));
  } else if (std::regex_search(text, m, read)) {
    out.push_back(single("Leer la pagina", "browser_read_page", Json{{"format", "text"}}));
  } else if (std::regex_search(text, m, close)) {
    out.push_back(single("Cerrar el navegador", "browser_close", Json::object()));
  }
  return out;
}

// r is the tool's own result, already known to have succeeded.
std::optional<std::string> summarise_browser(const PlannedCall& call, const Json& r) {
  const std::string& tool = call.tool_name;
  if (tool == "browser_open") {
    std::string url = str(r, "url");
    std::string title = str(r, "title");
    std::string s = "He abierto " + (title.empty() ? url : in_quotes(title) + " (" + url + ")") + ".";
    if (r.contains("note"))
      s += " La pagina tardo demasiado en terminar de cargar y se detuvo la carga, pero ya se "
           "puede usar.";
    return s;
  }
  if (tool == "browser_annotate") {
    long long count = integer(r, "count");
    if (count == 0)
      return "No he encontrado elementos que marcar en la pagina " + page_name(r) + ".";
    std::string s = "He marcado " + std::to_string(count) +
                    (count == 1 ? " elemento" : " elementos") + " en la pagina " + page_name(r);
    // Only the first 12 rows are listed, each label on one line and cut to 40 characters; a row
    // without text shows its tag in parentheses.
    const Json rows = r.contains("elements") && r["elements"].is_array() ? r["elements"]
                                                                        : Json::array();
    constexpr size_t kListed = 12;
    for (size_t i = 0; i < rows.size() && i < kListed; ++i) {
      std::string label = cut_chars(one_line(str(rows[i], "text")), 40);
      if (label.empty()) label = "(" + str(rows[i], "tag") + ")";
      s += (i ? ", " : ": ") + std::to_string(integer(rows[i], "id")) + " " + in_quotes(label);
    }
    // The remainder counts from the result's "count", not from the rows: with a count of 20 and 5
    // rows it says " y 15 mas".
    if (static_cast<long long>(std::min(rows.size(), kListed)) < count)
      s += " y " + std::to_string(count - static_cast<long long>(std::min(rows.size(), kListed))) +
           " mas";
    return s + ".";
  }
  if (tool == "browser_read_page") {
    std::string text = one_line(str(r, "text"));
    if (text.empty()) return "La pagina " + page_name(r) + " no tiene texto visible.";
    return "La pagina " + page_name(r) + " dice: " + cut_chars(text, 300);
  }
  if (tool == "browser_click_by_id") {
    std::string s = "He pulsado el elemento " + std::to_string(integer(r, "id"));
    std::string url = str(r, "url");
    return s + (url.empty() ? "." : "; la pagina es ahora " + url + ".");
  }
  if (tool == "browser_type_by_id") {
    // The typed text comes from the planned arguments, because the result wording uses only its id
    // and note.
    std::string typed = call.args.is_object() ? str(call.args, "text") : "";
    std::string s = "He escrito " + in_quotes(typed) + " en el campo " + in_quotes(call.element_named) +
                    " (elemento " + std::to_string(integer(r, "id")) + ")";
    if (r.contains("note")) s += " y he elegido la primera sugerencia";
    return s + ".";
  }
  // A note in the result means no browser was open to close.
  if (tool == "browser_close")
    return r.contains("note") ? std::string("No habia ningun navegador abierto.")
                              : std::string("He cerrado el navegador.");
  return std::nullopt;
}

}  // namespace radaduv::devserver
