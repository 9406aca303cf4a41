// The page tools, the numbered DOM marks and the id tools through radaduv-tool --batch, on
// local pages in Debian's Chromium (headless). One browser serves the whole binary.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "support/batch_tool.h"
#include "support/page_server.h"
#include "support/temp_dir.h"
#include "tavro_agent/base/base64.h"
#include "tavro_agent/base/text.h"

namespace tavro_agent::testing {
namespace {

using base::Json;

// The reply expected whenever an element_id does not resolve to a stored element: an id beyond the
// stored list, a value that is not a positive whole number, an element removed from the page, or
// an id from the document shown before a navigation.
const char* const kNoId = "id no existe; llama browser_annotate primero";

// One browser serves every TEST_F of this suite: the temp home, the two page servers and the batch
// tool are static, made in SetUpTestSuite and deleted in TearDownTestSuite, so each test only
// navigates the open session and must not close it. other_ is a second server, so a page can embed
// a frame from another origin.
class BrowserPage : public ::testing::Test {
 protected:
  // The session is opened headless once here; every later test reaches pages through
  // browser_navigate (via show) and never has to start Chromium again.
  static void SetUpTestSuite() {
    home_ = new TempDir();
    server_ = new PageServer();
    other_ = new PageServer();
    tool_ = new BatchTool(home_->path());
    server_->page("/start", "<title>inicio</title><p>hola</p>");
    Json r = tool_->call("browser_open", {{"url", server_->url("/start")}, {"headless", true}});
    ASSERT_EQ(r.value("success", false), true) << r.dump();
  }
  // browser_close goes first, while the batch program still runs, so it ends the browser tree; the
  // tool is deleted before home_, whose directory holds the profile the browser wrote to.
  static void TearDownTestSuite() {
    if (tool_) tool_->call("browser_close");
    delete tool_;
    delete other_;
    delete server_;
    delete home_;
    tool_ = nullptr;
  }

  // Forwards to the shared batch tool and returns its JSON reply; calls run one after another on
  // the same browser.
  static Json call(const std::string& name, const Json& args = Json::object()) {
    return tool_->call(name, args);
  }
  // Serves `html` at `path` and shows it.
  static void show(const std::string& path, const std::string& html) {
    // The page is registered before the navigation, so the server already has it when the browser
    // asks.
    server_->page(path, html);
    Json r = call("browser_navigate", {{"url", server_->url(path)}});
    ASSERT_EQ(r.value("success", false), true) << r.dump();
  }
  // Yields the reply's "result" field, or a null Json when there is none, so a script without
  // return compares equal to nullptr; a failed call records a nonfatal failure naming the script.
  static Json js(const std::string& script) {
    Json r = call("browser_execute_js", {{"script", script}});
    EXPECT_EQ(r.value("success", false), true) << script << " -> " << r.dump();
    return r.value("result", Json());
  }
  // Returns the id of the first row whose text matches exactly; when no row matches it records a
  // failure and returns -1, which callers may compare against.
  static long long id_of(const Json& rows, const std::string& text) {
    for (const Json& row : rows) {
      if (row.value("text", "") == text) return row["id"].get<long long>();
    }
    ADD_FAILURE() << "no row with text " << text << " in " << rows.dump();
    return -1;
  }

  static TempDir* home_;
  static PageServer* server_;
  static PageServer* other_;
  static BatchTool* tool_;
};
TempDir* BrowserPage::home_ = nullptr;
PageServer* BrowserPage::server_ = nullptr;
PageServer* BrowserPage::other_ = nullptr;
BatchTool* BrowserPage::tool_ = nullptr;

// Without any browser_open, each page tool fails the same way; the two argument guards below
// answer before that check.
TEST(BrowserPageNoBrowser, EveryToolSaysSoAndTheGuardsComeFirst) {
  TempDir home;
  BatchTool tool(home.path());
  // Each tool gets the smallest valid arguments, so the only thing wrong is the missing browser.
  const std::pair<const char*, Json> calls[] = {
      {"browser_read_page", Json::object()},
      {"browser_screenshot", Json::object()},
      {"browser_click", {{"selector", "#a"}}},
      {"browser_type", {{"selector", "#a"}, {"text", "x"}}},
      {"browser_extract", {{"selectors", {{"a", "h1"}}}}},
      {"browser_get_links", Json::object()},
      {"browser_wait_for", {{"selector", "#a"}}},
      {"browser_execute_js", {{"script", "return 1"}}},
      {"browser_back", Json::object()},
      {"browser_forward", Json::object()},
      {"browser_refresh", Json::object()},
      {"browser_scroll", Json::object()},
      {"browser_annotate", Json::object()},
      {"browser_click_by_id", {{"element_id", 1}}},
      {"browser_type_by_id", {{"element_id", 1}, {"text", "x"}}},
  };
  for (const auto& [name, args] : calls) {
    EXPECT_EQ(tool.call(name, args),
              Json({{"success", false}, {"error", "browser no esta abierto"}}))
        << name;
  }
  // The password check inspects the text (here in capitals with an Ñ) before looking for a
  // browser, so its own error comes back even though no session exists.
  EXPECT_EQ(
      tool.call("browser_type_by_id", {{"element_id", 1}, {"text", "Mi CONTRASEÑA"}}),
      Json({{"success", false}, {"error", "Texto parece password; usa gui_request_password."}}));
  // A script of only spaces and a newline counts as empty, again ahead of the browser check.
  EXPECT_EQ(tool.call("browser_execute_js", {{"script", " \n "}}),
            Json({{"success", false}, {"error", "script vacio"}}));
}

TEST_F(BrowserPage, ReadScreenshotExtractAndLinks) {
  // 250 links and 3000 letters make the page far longer than any limit used below, so every cut
  // and cap shows.
  std::string links;
  for (int i = 0; i < 250; ++i)
    links += "<a href='/dest/" + std::to_string(i) + "'>enlace " + std::to_string(i) + "</a> ";
  const std::string words(3000, 'w');
  show("/read", "<title>Lectura</title><h1>  Hola  </h1><p>" + words + "</p>" + links);

  // A max_chars of 50 is raised to the floor of 1000 characters; char_count counts characters, not
  // bytes.
  Json r = call("browser_read_page", {{"max_chars", 50}});
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["url"], server_->url("/read"));
  EXPECT_EQ(r["title"], "Lectura");
  EXPECT_EQ(base::char_count(r["text"].get<std::string>()), 1000u);  // never below 1000
  // The default format gives text only, with html null.
  EXPECT_TRUE(r["html"].is_null());
  // The format is matched without regard to case; with "BOTH" each field is cut to 1500. The
  // page's text is ASCII, so byte size equals character count here.
  r = call("browser_read_page", {{"format", "BOTH"}, {"max_chars", 1500}});
  EXPECT_EQ(r["text"].get<std::string>().size(), 1500u);
  EXPECT_EQ(r["html"].get<std::string>().size(), 1500u);
  // The html is the document's root markup, which the browser wraps around the served fragment
  // even though the fragment starts with <title>.
  EXPECT_TRUE(base::starts_with(r["html"].get<std::string>(), "<html>"));
  // An unknown format yields neither text nor html; the call is not checked for failure here.
  r = call("browser_read_page", {{"format", "pdf"}});
  EXPECT_TRUE(r["text"].is_null() && r["html"].is_null()) << r.dump();

  r = call("browser_screenshot");
  EXPECT_EQ(r["_mime"], "image/png");
  // The image comes as base64 in _image; its decoded bytes must start with the eight-byte PNG
  // signature and match size_bytes.
  std::optional<std::string> png = base::base64_decode(r["_image"].get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(r["size_bytes"], png->size());
  EXPECT_EQ(r["title"], "Lectura");

  // The h1's surrounding spaces are trimmed to "Hola"; a selector that matches nothing becomes an
  // error string in its own field rather than failing the call.
  r = call("browser_extract", {{"selectors", {{"titulo", "h1"}, {"falta", "#nope"}}}});
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["fields"]["titulo"], "Hola");
  EXPECT_TRUE(base::starts_with(r["fields"]["falta"].get<std::string>(), "<error: no such element"))
      << r["fields"]["falta"];
  EXPECT_FALSE(r.contains("links"));
  // An empty selector map returns no fields key, while a plain string in place of the map fails
  // the call.
  r = call("browser_extract", {{"selectors", Json::object()}});
  EXPECT_FALSE(r.contains("fields"));
  EXPECT_EQ(call("browser_extract", {{"selectors", "h1"}})["success"], false);

  // The list stops at 200 whatever the limit says.
  r = call("browser_get_links", {{"limit", 5}});
  // Of 250 links, 200 come back although the limit asks for 5.
  ASSERT_EQ(r["links"].size(), 200u);
  // The href is absolute, resolved against the served page's origin.
  EXPECT_EQ(r["links"][0], Json({{"text", "enlace 0"}, {"href", server_->url("/dest/0")}}));
  EXPECT_EQ(r["title"], "Lectura");
}

TEST_F(BrowserPage, ClickWaitAndTheForcedClick) {
  show("/click", R"HTML(<title>c</title>
<button id="go" onclick="document.title='pulsado'">Ir</button>
<span onclick="window.quoted=1">It's "quoted"</span>
<p id="hidden" style="display:none">x</p><button id="off" disabled>no</button>
<div style="position:relative;width:200px;height:60px">
  <div id="pointer" role="button" style="position:absolute;inset:0">solo puntero</div>
  <div style="position:absolute;inset:0;background:#fff;z-index:5">tapa</div>
</div>
<script>
  window.events = [];
  const p = document.getElementById('pointer');
  for (const n of ['pointerover','pointerenter','mouseover','pointermove','mousemove',
                   'pointerdown','mousedown','pointerup','mouseup','click'])
    p.addEventListener(n, ev => events.push(n + (ev.pointerType ? ':' + ev.pointerType : '')));
  setTimeout(() => document.body.insertAdjacentHTML('beforeend', '<b id="late">ya</b>'), 700);
</script>)HTML");

  // The "id=" prefix picks the element by id; a successful click reports the URL shown afterwards.
  Json r = call("browser_click", {{"selector", "id=go"}});
  EXPECT_EQ(r, Json({{"success", true}, {"url", server_->url("/click")}}));
  EXPECT_EQ(js("return document.title"), "pulsado");
  // The text holds both an apostrophe and double quotes, so the text= lookup must quote them
  // correctly to find the span.
  EXPECT_EQ(call("browser_click", {{"selector", "text=It's \"quoted\""}})["success"], true);
  EXPECT_EQ(js("return window.quoted"), 1);

  // With no timeout given, the wait lasts long enough for the element the page inserts after 700
  // ms.
  r = call("browser_wait_for", {{"selector", "#late"}});
  EXPECT_EQ(r, Json({{"success", true}})) << "the element shows up after 0.7 s";

  struct Failing {
    const char* tool;
    Json args;
    const char* error;
  };
  // Blank selectors are rejected before any lookup. A timeout of 0 is still reported as 1 s, so
  // the wait is at least one second. The disabled button exists but never becomes clickable. The
  // hidden paragraph is present but never visible. "Present" in capitals selects the presence
  // condition, whose message differs from the visibility one.
  const Failing failing[] = {
      {"browser_click", {{"selector", ""}}, "selector invalido"},
      {"browser_wait_for", {{"selector", "  "}}, "selector invalido"},
      {"browser_click",
       {{"selector", "#nope"}, {"timeout", 0}},
       "tiempo agotado tras 1 s esperando a que '#nope' sea clickable"},
      {"browser_click",
       {{"selector", "#off"}, {"timeout", 1}},
       "tiempo agotado tras 1 s esperando a que '#off' sea clickable"},
      {"browser_wait_for",
       {{"selector", "#hidden"}, {"timeout", 1}},
       "tiempo agotado tras 1 s esperando a que '#hidden' este visible"},
      {"browser_wait_for",
       {{"selector", "#nope"}, {"timeout", 1}, {"condition", "Present"}},
       "tiempo agotado tras 1 s esperando a que '#nope' este presente en la pagina"},
  };
  for (const Failing& f : failing) {
    EXPECT_EQ(call(f.tool, f.args), Json({{"success", false}, {"error", f.error}}))
        << f.tool << " " << f.args.dump();
  }
  // With the presence condition, the display:none paragraph succeeds at once.
  EXPECT_EQ(call("browser_wait_for", {{"selector", "#hidden"}, {"condition", "present"}}),
            Json({{"success", true}}));

  // The cover takes a WebDriver click; the forced one reaches the pointer-only control.
  r = call("browser_click", {{"selector", "#pointer"}, {"timeout", 1}});
  // The white layer at z-index 5 receives the WebDriver click, so it fails as intercepted and the
  // covered div logs no event.
  EXPECT_EQ(r["success"], false);
  EXPECT_NE(r["error"].get<std::string>().find("click intercepted"), std::string::npos) << r;
  EXPECT_EQ(js("return events.length"), 0);
  EXPECT_EQ(call("browser_click", {{"selector", "#pointer"}, {"force_click", true}})["success"],
            true);
  // The forced click dispatches this exact sequence; pointer events carry pointerType "mouse", so
  // they get the suffix, while mouse events have none and stay bare.
  EXPECT_EQ(js("return events"), Json({"pointerover:mouse", "pointerenter:mouse", "mouseover",
                                       "pointermove:mouse", "mousemove", "pointerdown:mouse",
                                       "mousedown", "pointerup:mouse", "mouseup", "click"}));
}

// A field with a suggestion list that opens on input, moves on ArrowDown and picks on Enter;
// every Enter is counted.
const char* const kTypingPage = R"HTML(<title>t</title>
<input id="q" aria-label="Destino"><ul id="list"></ul>
<script>
  window.enters = 0;
  const q = document.getElementById('q'), list = document.getElementById('list');
  let at = -1;
  q.addEventListener('input', () => {
    list.innerHTML = q.value ? '<li>' + q.value + ' (ciudad)</li><li>otra</li>' : '';
    at = -1;
  });
  q.addEventListener('keydown', ev => {
    if (ev.key === 'ArrowDown') at++;
    if (ev.key === 'Enter') {
      enters++;
      if (at >= 0) { q.value = list.children[at].textContent; list.innerHTML = ''; }
    }
  });
</script>)HTML";

TEST_F(BrowserPage, TypingClearsSubmitsAndPicksASuggestionWithOneEnter) {
  show("/type", kTypingPage);
  const char* value = "return document.getElementById('q').value";
  Json r = call("browser_type", {{"selector", "#q"}, {"text", "Madrid"}});
  // typed_chars counts characters: "Madrid" is 6.
  EXPECT_EQ(r, Json({{"success", true}, {"typed_chars", 6}}));
  // "Ñandú" is 5 characters though more bytes; clear defaults to true, so it replaces "Madrid".
  EXPECT_EQ(call("browser_type", {{"selector", "#q"}, {"text", "Ñandú"}})["typed_chars"], 5);
  EXPECT_EQ(js(value), "Ñandú");
  // With clear false the text is appended, giving "Ñandúma"; submit presses Enter once, so enters
  // goes to 1.
  call("browser_type", {{"selector", "#q"}, {"text", "ma"}, {"clear", false}, {"submit", true}});
  EXPECT_EQ(js(value), "Ñandúma");
  EXPECT_EQ(js("return enters"), 1);

  // Typing "Lima" shows the list; select_suggestion sends ArrowDown then Enter, picking the first
  // item "Lima (ciudad)". Submit adds no second Enter, so enters is 2, not 3.
  r = call("browser_type",
           {{"selector", "#q"}, {"text", "Lima"}, {"submit", true}, {"select_suggestion", true}});
  EXPECT_EQ(r, Json({{"success", true},
                     {"typed_chars", 4},
                     {"note", "Sugerencia seleccionada con teclado (ArrowDown+Enter)."}}));
  EXPECT_EQ(js(value), "Lima (ciudad)");
  EXPECT_EQ(js("return enters"), 2) << "one Enter for the suggestion, none for submit";

  // A phrase that merely contains "Contraseña" is refused; this tool words its error differently
  // from browser_type_by_id.
  EXPECT_EQ(call("browser_type", {{"selector", "#q"}, {"text", "la Contraseña es 1"}}),
            Json({{"success", false},
                  {"error", "Texto sospechoso de contener password; usa gui_request_password."}}));
  EXPECT_EQ(call("browser_type", {{"selector", ""}, {"text", "x"}})["error"], "selector invalido");

  // The same through the marks.
  r = call("browser_annotate");
  long long id = id_of(r["elements"], "Destino");
  r = call("browser_type_by_id",
           {{"element_id", id}, {"text", "Quito"}, {"select_suggestion", true}, {"submit", true}});
  // The id tool echoes the id and, as browser_type, counts typed characters and notes the picked
  // suggestion; enters rises to 3.
  EXPECT_EQ(r, Json({{"success", true},
                     {"id", id},
                     {"typed_chars", 5},
                     {"note", "Sugerencia seleccionada con teclado (ArrowDown+Enter)."}}));
  EXPECT_EQ(js(value), "Quito (ciudad)");
  EXPECT_EQ(js("return enters"), 3);
}

TEST_F(BrowserPage, ScriptResultsScrollAndHistory) {
  show("/a", "<title>A</title><a id='next' href='/b'>b</a><div style='height:5000px'></div>");
  server_->page("/b", "<title>B</title>");
  // Numbers, strings and nested arrays and objects come back as JSON; a statement without return
  // gives null.
  const std::pair<const char*, Json> results[] = {
      {"return 1 + 1", 2},
      {"return 'a'", "a"},
      {"return [1, {b: [true, null]}]", Json::array({1, {{"b", {true, nullptr}}}})},
      {"document.title = 'x'", nullptr},
  };
  for (const auto& [script, want] : results) EXPECT_EQ(js(script), want) << script;
  // Element references, at any depth, as text.
  Json refs = js("return [document.body, {deep: [document.getElementById('next')]}]");
  ASSERT_TRUE(refs[0].is_string()) << refs;
  EXPECT_TRUE(base::starts_with(refs[0].get<std::string>(), "<element ")) << refs;
  EXPECT_TRUE(base::starts_with(refs[1]["deep"][0].get<std::string>(), "<element ")) << refs;
  // A thrown error fails the call, and its message is carried in the error.
  Json r = call("browser_execute_js", {{"script", "throw new Error('se rompio')"}});
  EXPECT_EQ(r["success"], false);
  EXPECT_NE(r["error"].get<std::string>().find("se rompio"), std::string::npos) << r;

  // The direction defaults to down, so 300 gives scrollY 300.
  EXPECT_EQ(call("browser_scroll", {{"amount", 300}}), Json({{"success", true}}));
  EXPECT_EQ(js("return window.scrollY"), 300);
  // From 300, up 100 gives 200; "DOWN" is not the exact word "down", so it scrolls up another 50,
  // ending at 150.
  call("browser_scroll", {{"direction", "up"}, {"amount", 100}});
  call("browser_scroll", {{"direction", "DOWN"}, {"amount", 50}});  // only "down" goes down
  EXPECT_EQ(js("return window.scrollY"), 150);

  // The click leads from /a to /b, which was registered earlier; back, forward and refresh each
  // report the URL they land on.
  call("browser_click", {{"selector", "#next"}});
  EXPECT_EQ(call("browser_back"), Json({{"success", true}, {"url", server_->url("/a")}}));
  EXPECT_EQ(call("browser_forward"), Json({{"success", true}, {"url", server_->url("/b")}}));
  EXPECT_EQ(call("browser_refresh"), Json({{"success", true}, {"url", server_->url("/b")}}));
}

TEST_F(BrowserPage, ThreeHundredCandidatesKeepTwoHundredFiftyAndTheLastResolve) {
  // Small fixed-size buttons keep all 300 on screen, so the cap, not the viewport, limits what is
  // marked.
  std::string html =
      "<title>muchos</title><style>button{width:40px;height:20px;margin:1px;"
      "padding:0;font-size:9px}</style>";
  for (int i = 1; i <= 300; ++i) {
    html += "<button onclick='window.hit=" + std::to_string(i) + "'>B" + std::to_string(i) +
            "</button>";
  }
  show("/many", html);
  Json r = call("browser_annotate");
  ASSERT_EQ(r["success"], true) << r;
  // 250 elements are marked and counted, but the returned table lists only the first 200, numbered
  // from 1; a button without a type attribute reports type "submit".
  EXPECT_EQ(r["count"], 250);
  ASSERT_EQ(r["elements"].size(), 200u);
  EXPECT_EQ(r["elements"][199],
            Json({{"id", 200}, {"tag", "button"}, {"text", "B200"}, {"type", "submit"}}));
  EXPECT_EQ(r["_mime"], "image/png");
  EXPECT_EQ(r["title"], "muchos");
  // The drawn marks are gone from the page by the time the reply returns, while the stored list
  // keeps all 250.
  EXPECT_EQ(js("return document.querySelectorAll('.__radaduv_mark__').length"), 0);
  EXPECT_EQ(js("return window.__radaduv_elems__.length"), 250);
  // Ids 201 and 250 are absent from the table yet still resolve through the stored list.
  for (int id : {201, 250}) {
    EXPECT_EQ(call("browser_click_by_id", {{"element_id", id}}),
              Json({{"success", true}, {"id", id}, {"url", server_->url("/many")}}));
    EXPECT_EQ(js("return window.hit"), id);
  }
  // 251 lies past the list; a string, a fraction, zero and a boolean are not positive whole
  // numbers; each gets the same error.
  for (const Json& bad : {Json(251), Json("201"), Json(201.5), Json(0), Json(true)}) {
    EXPECT_EQ(call("browser_click_by_id", {{"element_id", bad}}),
              Json({{"success", false}, {"error", kNoId}}))
        << bad;
  }
}

TEST_F(BrowserPage, WhatIsMarkedAndHowFieldsAreDescribed) {
  const std::string x79(79, 'x');
  // Of this page, only seven controls are marked. A failing page script does not stop the marking.
  // Controls off-screen, hidden, transparent or 1-pixel are left out, as are frames and the closed
  // shadow root. The covered role=button div is kept, and open shadow roots are searched, nested
  // ones included.
  show("/marks", R"HTML(<title>m</title>
<script>window.clicks = []; throw new Error('a page script that fails');</script>
<button onclick="clicks.push('ok'); throw new Error('handler fails')">ok</button>
<button style="position:absolute;top:3000px">far</button>
<button style="position:absolute;left:-500px">left</button>
<button style="visibility:hidden">hid</button><button style="display:none">none</button>
<button style="opacity:0">transp</button>
<button style="width:1px;height:1px;padding:0;border:0;overflow:hidden">tiny</button>
<div style="position:relative;width:120px;height:30px">
  <div id="pointer" role="button" style="position:absolute;inset:0"
       onpointerdown="clicks.push('pointer')">pointer</div>
  <div style="position:absolute;inset:0;background:#eee;z-index:3"></div>
</div>
<label for="f">Fechas</label><input id="f" name="print-Fechas" value="Barcelona">
<table><tr><td role="gridcell" aria-label="15 de marzo de 2026" onclick="clicks.push(15)">15</td></tr></table>
<button aria-label=")HTML" +
                     x79 + R"HTML(😀tail">ok2</button>
<iframe src=")HTML" + other_->url("/frame") +
                     R"HTML("></iframe>
<iframe srcdoc="<button>inframe2</button>"></iframe>
<div id="open"></div><div id="closed"></div>
<script>
  const s = document.getElementById('open').attachShadow({mode: 'open'});
  s.innerHTML = '<form><span id="lb">Destino</span><input id="d" aria-labelledby="lb">' +
                '<div id="inner"></div></form>';
  s.getElementById('inner').attachShadow({mode: 'open'}).innerHTML =
      '<input id="c" placeholder="Ciudad">';
  document.getElementById('closed').attachShadow({mode: 'closed'}).innerHTML =
      '<button>closed</button>';
</script>)HTML");
  other_->page("/frame", "<button>inframe</button>");
  Json r = call("browser_annotate");
  ASSERT_EQ(r["success"], true) << r;
  const Json& rows = r["elements"];
  std::vector<std::string> texts;
  for (const Json& row : rows) texts.push_back(row["text"]);
  const std::string emoji_label = x79 + "😀";  // 80 characters, the pair kept whole
  EXPECT_EQ(texts, (std::vector<std::string>{"ok", "pointer", "Fechas", "15 de marzo de 2026",
                                             emoji_label, "Destino", "Ciudad"}));
  EXPECT_EQ(r["count"], 7);
  // A field's row takes its text from the associated label and adds its type, current value and
  // name.
  EXPECT_EQ(rows[2], Json({{"id", 3},
                           {"tag", "input"},
                           {"text", "Fechas"},
                           {"type", "text"},
                           {"value", "Barcelona"},
                           {"name", "print-Fechas"}}));
  // Without a form tag type, the row's type is the element's role.
  EXPECT_EQ(rows[1], Json({{"id", 2}, {"tag", "div"}, {"text", "pointer"}, {"type", "button"}}));
  EXPECT_EQ(rows[3]["type"], "gridcell");

  // A page's failing handler is its own business; a covered control takes a forced click.
  EXPECT_EQ(call("browser_click_by_id", {{"element_id", 1}})["success"], true);
  // A covered element fails its id click as intercepted, and the error reply still carries the id.
  r = call("browser_click_by_id", {{"element_id", 2}});
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["id"], 2);
  EXPECT_NE(r["error"].get<std::string>().find("click intercepted"), std::string::npos) << r;
  EXPECT_EQ(call("browser_click_by_id", {{"element_id", 2}, {"force_click", true}}),
            Json({{"success", true},
                  {"id", 2},
                  {"url", server_->url("/marks")},
                  {"note", "Click forzado con secuencia pointer/mousedown."}}));
  // The gridcell takes a plain click; the log then holds the three clicks in order.
  EXPECT_EQ(call("browser_click_by_id", {{"element_id", 4}})["success"], true);
  EXPECT_EQ(js("return clicks"), Json({"ok", "pointer", 15}));

  // The shadow-root form filled by id.
  EXPECT_EQ(call("browser_type_by_id", {{"element_id", 6}, {"text", "Madrid"}}),
            Json({{"success", true}, {"id", 6}, {"typed_chars", 6}}));
  EXPECT_EQ(call("browser_type_by_id", {{"element_id", 7}, {"text", "Sevilla"}})["success"], true);
  EXPECT_EQ(js("const s = document.getElementById('open').shadowRoot;"
               "return [s.getElementById('d').value,"
               "        s.getElementById('inner').shadowRoot.getElementById('c').value]"),
            Json({"Madrid", "Sevilla"}));
}

TEST_F(BrowserPage, ScrollToIdMarksThePageAfterTheScroll) {
  // 31 buttons fill the viewport, so the 30th of the first marking sits near its bottom; more
  // follow below.
  std::string html = "<title>largo</title><body style='margin:0'>";
  // Each button is floor(innerHeight / 31) pixels tall, so B30 starts about 29/31 of the way down
  // the first viewport.
  for (int i = 1; i <= 90; ++i) {
    html += "<button style='display:block;margin:0'>B" + std::to_string(i) + "</button>";
  }
  html +=
      "<script>for (const b of document.querySelectorAll('button'))"
      "  b.style.height = Math.floor(innerHeight / 31) + 'px';</script>";
  show("/tall", html);
  // Only a positive whole number scrolls.
  for (const Json& no : {Json("30"), Json(30.5), Json(0), Json(true), Json(nullptr)}) {
    Json r = call("browser_annotate", {{"scroll_to_id", no}});
    ASSERT_EQ(r["success"], true) << r;
    EXPECT_EQ(r["elements"][0]["text"], "B1") << no;
    EXPECT_EQ(js("return window.scrollY"), 0) << no;
  }
  // Scrolling to id 30 moves the page more than 0.3 of a viewport; the marking is then taken after
  // the scroll, so the first row is no longer B1 but B30 is still listed.
  Json r = call("browser_annotate", {{"scroll_to_id", 30}});
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_GT(js("return window.scrollY / innerHeight").get<double>(), 0.3);
  const Json& rows = r["elements"];
  EXPECT_NE(rows[0]["text"], "B1");
  EXPECT_NE(id_of(rows, "B30"), -1);
  // Fewer than 200 buttons fit after the scroll, so the count equals the rows returned.
  EXPECT_EQ(r["count"], rows.size());
  // The stored list is the one of the table.
  EXPECT_EQ(js("return window.__radaduv_elems__.map(e => e.textContent)").size(), rows.size());
  EXPECT_EQ(js("return window.__radaduv_elems__[0].textContent"), rows[0]["text"]);
}

TEST_F(BrowserPage, OldIdsAfterANavigationOrARemoval) {
  server_->page("/next", "<title>n</title>");
  show("/old", "<a href='/next'>siguiente</a><input id='i' placeholder='campo'>");
  // The link is id 1 and the input id 2.
  ASSERT_EQ(call("browser_annotate")["count"], 2);
  // Removing the input leaves its id stored but detached, so typing into it fails.
  js("document.getElementById('i').remove()");
  EXPECT_EQ(call("browser_type_by_id", {{"element_id", 2}, {"text", "x"}}),
            Json({{"success", false}, {"error", kNoId}}));
  // This click navigates to /next; the stored ids belong to the old document, so the same id then
  // fails.
  EXPECT_EQ(call("browser_click_by_id", {{"element_id", 1}})["success"], true);
  EXPECT_EQ(call("browser_click_by_id", {{"element_id", 1}}),
            Json({{"success", false}, {"error", kNoId}}));
}

// The marks go in as markup; a page that enforces Trusted Types refuses that, and gets them
// element by element. Either way every mark and the style reach the page.
TEST_F(BrowserPage, MarksAreDrawnStyledWhateverThePageRefuses) {
  // What the page holds of the marks while they are shown: each box and label laid out fixed,
  // nothing else.
  const std::string html = R"HTML(<title>tt</title><button>a</button><button>b</button>
<script>
  window.marks = [];
  new MutationObserver(ms => { for (const m of ms) for (const n of m.addedNodes) {
    if (!n.classList || !n.classList.contains('__radaduv_mark__') || !n.isConnected) continue;
    const s = getComputedStyle(n);
    marks.push(n.tagName === 'DIV' ? s.position : n.tagName);
  } }).observe(document.documentElement, {childList: true, subtree: true});
</script>)HTML";
  // Two buttons give four mark nodes, a box and a label each, and every one must be a DIV whose
  // computed position is fixed; an absent style would show a different position.
  const Json fixed4 = {"fixed", "fixed", "fixed", "fixed"};
  struct Case {
    const char* policy;  // Content-Security-Policy
    Json marks;
  } cases[] = {
      {"", fixed4},
      // Markup from text refused: the marks are made one by one.
      {"require-trusted-types-for 'script'", fixed4},
      // Inline styles refused: a style element and style attributes would do nothing.
      {"script-src 'unsafe-inline'; style-src 'self'", fixed4},
  };
  for (const Case& c : cases) {
    // The route is set again for each case with that case's policy header; the navigation and
    // checks happen within the same iteration.
    server_->route("/tt", [&](const PageRequest&) {
      PageResponse r;
      r.body = html;
      // An empty policy sends no header at all.
      if (*c.policy) r.headers = {{"Content-Security-Policy", c.policy}};
      return r;
    });
    ASSERT_EQ(call("browser_navigate", {{"url", server_->url("/tt")}})["success"], true);
    Json r = call("browser_annotate");
    ASSERT_EQ(r["success"], true) << r;
    EXPECT_EQ(r["count"], 2) << c.policy;
    EXPECT_EQ(js("return marks"), c.marks) << c.policy;
    // Whatever the policy, the marks are removed again before the reply.
    EXPECT_EQ(js("return document.querySelectorAll('.__radaduv_mark__').length"), 0) << c.policy;
  }
}

TEST_F(BrowserPage, ADocumentWithoutBodyIsMarked) {
  // An SVG served as image/svg+xml has no body element, yet its link is marked and no mark stays
  // behind.
  server_->page("/plain.svg",
                "<svg xmlns='http://www.w3.org/2000/svg' width='300' height='100'>"
                "<a href='/x'><text x='10' y='40'>enlace svg</text></a></svg>",
                "image/svg+xml");
  ASSERT_EQ(call("browser_navigate", {{"url", server_->url("/plain.svg")}})["success"], true);
  Json r = call("browser_annotate");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["count"], 1);
  EXPECT_EQ(r["elements"][0]["text"], "enlace svg");
  EXPECT_EQ(js("return document.body === null && "
               "document.querySelectorAll('.__radaduv_mark__').length === 0"),
            true);
}

}  // namespace
}  // namespace tavro_agent::testing
