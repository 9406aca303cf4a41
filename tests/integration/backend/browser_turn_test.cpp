// The scripted assistant's browser requests, with the agent's results scripted: each request's
// call, what the summary says, and a field found by its label in the conversation's newest
// marking of the page.
#include "fixture.h"

namespace tavro_agent::testing {
namespace {

using base::Json;

using BrowserTurnTest = ChatTurnTest;

Json ok(Json more = Json::object()) {
  more["success"] = true;
  return more;
}

Json marking(Json rows) {
  Json r = ok({{"_image", "iVBORw0KGgo="}, {"_mime", "image/png"}, {"url", "http://x/demo/"},
               {"title", "Viajes"}});
  r["elements"] = rows;
  r["count"] = rows.size();
  return r;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(BrowserTurnTest, EachRequestCallsItsTool) {
  struct Case {
    const char* request;
    const char* tool;
    Json args;
  } cases[] = {
      // The address as given (the agent completes the scheme), one word or a quoted text.
      {"abre la web 127.0.0.1:8080/demo/reserva.html", "browser_open",
       {{"url", "127.0.0.1:8080/demo/reserva.html"}}},
      {"Abre la página web \"HTTPS://Example.com/Ruta?q=1\" por favor", "browser_open",
       {{"url", "HTTPS://Example.com/Ruta?q=1"}}},
      {"abre la web example.com.", "browser_open", {{"url", "example.com"}}},
      {"abre la web example.com y mira", "browser_open", {{"url", "example.com"}}},
      {"Marca la página", "browser_annotate", Json::object()},
      {"lee la pagina, por favor", "browser_read_page", {{"format", "text"}}},
      {"pulsa el número 12", "browser_click_by_id", {{"element_id", 12}}},
      // A number of the page's marks, not a button of a window called "la pagina".
      {"pulsa el numero 3 en la pagina", "browser_click_by_id", {{"element_id", 3}}},
      {"cierra el navegador", "browser_close", Json::object()},
  };
  for (const auto& c : cases) {
    calls.clear();
    run(c.request, [](const Json&) { return ok(); });
    ASSERT_EQ(names(), std::vector<std::string>{c.tool}) << c.request;
    EXPECT_EQ(calls[0]["args"], c.args) << c.request;
    EXPECT_EQ(calls[0]["requires_confirm"], false) << c.request;
  }
}

TEST_F(BrowserTurnTest, SummariesSayWhatHappened) {
  Json many = Json::array();
  for (int i = 1; i <= 200; ++i) many.push_back({{"id", i}, {"tag", "a"}, {"text", "Enlace"}});
  Json big = marking(many);
  big["count"] = 250;
  std::string ene(400 * 2, '\0');
  for (size_t i = 0; i < ene.size(); i += 2) ene.replace(i, 2, "\xc3\xb1");

  struct Case {
    const char* request;
    std::optional<Json> result;
    std::string said;
  } cases[] = {
      {"abre la web x/demo/reserva.html",
       ok({{"url", "http://x/demo/reserva.html"}, {"title", "Viajes Alborada"}}),
       "He abierto \"Viajes Alborada\" (http://x/demo/reserva.html)."},
      {"abre la web x", ok({{"url", "https://x/"}, {"title", "X"}, {"note", "..."}}),
       "se detuvo la carga"},
      {"marca la pagina",
       marking({{{"id", 1}, {"tag", "input"}, {"text", "Destino"}},
                {{"id", 2}, {"tag", "input"}, {"text", "Fechas"}, {"value", "ayer"}},
                {{"id", 3}, {"tag", "button"}, {"text", ""}}}),
       "He marcado 3 elementos en la pagina \"Viajes\": 1 \"Destino\", 2 \"Fechas\", 3 "
       "\"(button)\"."},
      {"marca la pagina", big, "He marcado 250 elementos en la pagina \"Viajes\""},
      {"marca la pagina", big, "12 \"Enlace\" y 238 mas."},
      {"lee la pagina", ok({{"title", "T"}, {"text", "Hola\n\n   mundo "}}),
       "La pagina \"T\" dice: Hola mundo"},
      // Cut by characters: a byte cut would break the letter and the event with it.
      {"lee la pagina", ok({{"title", "T"}, {"text", ene}}),
       "dice: " + ene.substr(0, 300 * 2) + "..."},
      {"lee la pagina", ok({{"url", "about:blank"}, {"text", ""}}),
       "La pagina about:blank no tiene texto visible."},
      {"pulsa el numero 4", ok({{"id", 4}, {"url", "http://x/b"}}),
       "He pulsado el elemento 4; la pagina es ahora http://x/b."},
      {"cierra el navegador", ok(), "He cerrado el navegador."},
      {"cierra el navegador", ok({{"note", "no habia sesion"}}),
       "No habia ningun navegador abierto."},
      // Failures say the tool's error.
      {"abre la web x",
       Json{{"success", false}, {"error", "timeout cargando https://x (la pagina no respondio)"}},
       "La herramienta browser_open fallo: timeout cargando https://x (la pagina no "
       "respondio)."},
      {"pulsa el numero 9",
       Json{{"success", false}, {"error", "id no existe; llama browser_annotate primero"}, {"id", 9}},
       "fallo: id no existe; llama browser_annotate primero."},
      {"abre la web x", std::nullopt, "no he ejecutado browser_open: la accion fue cancelada"},
  };
  for (const auto& c : cases) {
    std::string said = run(c.request, [&](const Json&) { return c.result; });
    EXPECT_TRUE(has(said, c.said)) << c.request << "\n" << said;
  }
}

TEST_F(BrowserTurnTest, TypesIntoTheFieldLabelledInTheNewestMarking) {
  auto answer = [](const Json& c) -> std::optional<Json> {
    return ok({{"id", c["args"]["element_id"]}, {"typed_chars", 6}});
  };
  // Nothing marked yet: no call, and the way forward.
  std::string said = run("escribe Madrid en el campo Destino", answer);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(has(said, "pideme \"marca la pagina\" primero")) << said;

  // An older marking, the newest that worked, and a failed one after it.
  run("marca la pagina", [](const Json&) {
    return marking({{{"id", 1}, {"tag", "input"}, {"text", "Destino"}}});
  });
  run("marca la pagina", [](const Json&) {
    return marking({{{"id", 5}, {"tag", "input"}, {"text", "Fechas"}, {"value", "Madrid"}},
                    {{"id", 6}, {"tag", "input"}, {"text", "Destino de vuelta"}},
                    {{"id", 7}, {"tag", "input"}, {"text", "Destino"}, {"name", "destino"}},
                    {{"id", 9}, {"tag", "select"}, {"text", "Número de viajeros"}}});
  });
  run("marca la pagina", [](const Json&) {
    return Json{{"success", false}, {"error", "browser no esta abierto"}};
  });

  struct Case {
    const char* request;
    Json args;  // null: no call
    std::string said;
  } cases[] = {
      {"escribe Madrid en el campo Destino", {{"element_id", 7}, {"text", "Madrid"}},
       "He escrito \"Madrid\" en el campo \"Destino\" (elemento 7)."},
      // Case and accents aside, on both sides; the text keeps its own.
      {"Escribe \"San Sebastián\" en el campo DESTÍNO.",
       {{"element_id", 7}, {"text", "San Sebastián"}}, "en el campo \"DESTÍNO\" (elemento 7)"},
      {"escribe 2 en el campo numero de viajeros", {{"element_id", 9}, {"text", "2"}},
       "(elemento 9)"},
      // The label whole, not a part of another.
      {"escribe 3 en el campo Fecha", nullptr, "No he encontrado ningun campo \"Fecha\""},
      {"escribe Roma en el campo Origen", nullptr, "No he encontrado ningun campo \"Origen\""},
  };
  for (const auto& c : cases) {
    calls.clear();
    said = run(c.request, answer);
    if (c.args.is_null()) {
      EXPECT_TRUE(calls.empty()) << c.request;
    } else {
      ASSERT_EQ(names(), std::vector<std::string>{"browser_type_by_id"}) << c.request;
      EXPECT_EQ(calls[0]["args"], c.args) << c.request;
    }
    EXPECT_TRUE(has(said, c.said)) << c.request << "\n" << said;
  }

  // The agent's refusal is said as it is.
  calls.clear();
  said = run("escribe mipassword en el campo Destino", [](const Json&) {
    return Json{{"success", false},
                {"error", "Texto parece password; usa gui_request_password."},
                {"id", 7}};
  });
  EXPECT_TRUE(has(said, "fallo: Texto parece password; usa gui_request_password.")) << said;

  // Another conversation's marking is not this one's.
  conversation = client->start_conversation("m1");
  calls.clear();
  said = run("escribe Madrid en el campo Destino", answer);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(has(said, "marca la pagina")) << said;
}

}  // namespace
}  // namespace tavro_agent::testing
