/*
 * Exercises Python tools created at runtime through the same registry the agent uses: `get` finds
 * an entry by name and its runner executes it, and `create` drives the create_custom_tool tool.
 * Every test shares CUSTOM_DIR() and the process-wide CustomTools instance with its embedded
 * interpreter, so order matters: the first test must run before anything starts the interpreter,
 * and tests remove the files they drop into the directory so later reloads do not see them. The
 * tests cover name slugs and generated source, reload decided by modification time, error and
 * trace trimming, UTF-8 handling, concurrent calls, a load time limit, and persistence across
 * separate processes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "support/temp_dir.h"
#include "tavro_agent/base/text.h"
#include "tavro_agent/config.h"
#include "tavro_agent/tools/custom.h"
#include "tavro_agent/tools/files.h"

namespace tavro_agent::tools {
namespace {
namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Throws instead of returning a null entry, so a missing tool fails the test with its name rather
// than crashing on a null runner.
Json call(const std::string& name, const Json& args = Json::object()) {
  auto entry = get(name);
  if (!entry) throw std::runtime_error("no tool " + name);
  return entry->runner(args);
}

// A null `params` leaves the "parameters" key out entirely, so these calls also exercise creation
// without a schema.
Json create(const std::string& name, const std::string& code, const Json& params = nullptr,
            const std::string& description = "una tool") {
  Json args = {{"name", name}, {"description", description}, {"code", code}};
  if (!params.is_null()) args["parameters"] = params;
  return call("create_custom_tool", args);
}

// First in this file: nothing before it has started the interpreter in this process.
TEST(CustomHost, SpecialFilesAreSkippedAndDoNotStartTheInterpreter) {
  // A fifo named like a tool: opening it for reading blocks until a writer appears, so the listing
  // must skip it by file type and never open it.
  const fs::path fifo = CUSTOM_DIR() / "zz.py";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A directory with a tool-like name must be skipped too.
  fs::create_directories(CUSTOM_DIR() / "carpeta.py");
  // Runs the listing on its own thread so that a blocked open shows up as a 10-second timeout
  // instead of hanging the whole test binary.
  auto listing = std::async(std::launch::async, [] { return call("list_custom_tools"); });
  if (listing.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "listing blocked on the fifo";
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the blocked reader go
    if (w >= 0) ::close(w);
  }
  Json listed = listing.get();
  // Neither special file counts as a tool.
  EXPECT_EQ(listed, Json::parse(R"({"success": true, "count": 0, "tools": []})"));
  EXPECT_EQ(CustomTools::instance().reload()["errors"], Json::array());
  EXPECT_FALSE(get("zz"));
  EXPECT_FALSE(custom_interpreter_started());
  // Removed so that reloads in later tests do not meet these special files.
  fs::remove(fifo);
  fs::remove(CUSTOM_DIR() / "carpeta.py");
}

TEST(CustomFormat, SlugsAndSignatures) {
  struct Case {
    std::string name, slug;
  } cases[] = {{"  Mi Herramienta! ", "mi_herramienta"},
               {"___", "tool"},
               {std::string(60, 'Q'), std::string(48, 'q')},
               {"Disco--Libre (GB)", "disco_libre_gb"},
               {"ñandú", "and"}};
  // The cases show that names are trimmed and lowercased, runs of other characters become one
  // underscore with none at the ends, a name with nothing left becomes "tool", the result is cut
  // to 48 characters, and non-ASCII letters are dropped, so "ñandú" keeps only "and".
  for (const auto& c : cases) EXPECT_EQ(custom_slug(c.name), c.slug) << c.name;
  // Each schema property becomes a keyword defaulting to None, in the order listed; a null schema
  // or empty properties gives **kwargs instead.
  EXPECT_EQ(custom_signature(Json::parse(R"({"properties": {"path": {}, "limit": {}}})")),
            "path=None, limit=None");
  EXPECT_EQ(custom_signature(nullptr), "**kwargs");
  EXPECT_EQ(custom_signature(Json::parse(R"({"type": "object", "properties": {}})")), "**kwargs");
  EXPECT_EQ(python_repr(R"({"a": "it's \"x\"\n"})"), R"('{"a": "it\'s \\"x\\"\\n"}')");
  EXPECT_EQ(python_repr("ñ\u2028"), "'ñ\\u2028'");
}

TEST(CustomFormat, FileLineByLine) {
  Json meta = Json::parse(R"({"name": "t", "description": "Año", "parameters": {"type": "object",
      "properties": {"x": {}}, "required": []}, "requires_confirm": false,
      "created_at": "2026-01-01T00:00:00"})");
  // The generated file holds the metadata as a JSON string loaded at import, then `def run` with
  // the schema's signature; each body line gains four spaces, so "    return" becomes eight spaces
  // deep, and the whitespace-only line "  " becomes an empty line.
  EXPECT_EQ(custom_tool_file(meta, "if x:\n  \n    return {'ok': x}\nreturn {}"),
            "\"\"\"Custom tool generated at runtime.\"\"\"\n"
            "import json as _json\n"
            "__radaduv_tool__ = _json.loads('{\"name\": \"t\", \"description\": \"Año\", "
            "\"parameters\": {\"type\": \"object\", \"properties\": {\"x\": {}}, \"required\": []}, "
            "\"requires_confirm\": false, \"created_at\": \"2026-01-01T00:00:00\"}')\n"
            "\n\n"
            "def run(x=None):\n"
            "    if x:\n"
            "\n"
            "        return {'ok': x}\n"
            "    return {}\n");
}

TEST(CustomTools, CreateCallListDelete) {
  // The 300-character description is stored cut to 240, as both the entry and the listing check
  // below.
  Json r = create("Suma Dos", "return {'success': True, 'total': a + b, 'texto': 'ñ'}",
                  Json::parse(R"({"type": "object", "properties": {"a": {}, "b": {}}})"),
                  std::string(300, 'd'));
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["name"], "suma_dos");
  EXPECT_EQ(r["path"], (CUSTOM_DIR() / "suma_dos.py").string());
  EXPECT_EQ(r["active"], true);
  // Called by its display name with a space: the lookup reaches the same "suma_dos" entry, and the
  // non-ASCII text in the result comes back unchanged.
  EXPECT_EQ(call("suma dos", {{"a", 2}, {"b", 40}}),
            Json::parse(R"({"success": true, "total": 42, "texto": "ñ"})"));
  auto entry = get("suma_dos");
  EXPECT_EQ(entry->description, std::string(240, 'd'));
  EXPECT_FALSE(entry->requires_confirmation);
  Json listed = call("list_custom_tools");
  bool found = false;
  for (auto& t : listed["tools"]) {
    if (t["name"] != "suma_dos") continue;
    found = true;
    EXPECT_EQ(t["description"], std::string(240, 'd'));
    EXPECT_EQ(t["parameters"]["properties"].size(), 2u);
    // loaded_at is a 19-character timestamp, seconds precision without a zone.
    EXPECT_EQ(t["loaded_at"].get<std::string>().size(), 19u);
  }
  EXPECT_TRUE(found) << listed;
  EXPECT_EQ(listed["count"], listed["tools"].size());
  EXPECT_EQ(call("delete_custom_tool", {{"name", "Suma Dos"}}), Json::parse(R"({"success": true})"));
  EXPECT_FALSE(get("suma_dos"));
  // A second delete of the same tool reports an error rather than succeeding silently.
  EXPECT_EQ(call("delete_custom_tool", {{"name", "Suma Dos"}})["error"], "tool no existe");
  // Code that is only whitespace is refused with an error.
  EXPECT_EQ(create("vacia", " \n\t")["error"], "code vacio");
}

TEST(CustomTools, BrokenCodeIsRemovedAndTheLastGoodVersionStays) {
  // An unterminated expression fails to compile, so creation reports one detail naming the file
  // and removes that file.
  Json bad = create("rota", "return (");
  EXPECT_EQ(bad["error"], "El codigo tiene errores; tool no creada.");
  ASSERT_EQ(bad["details"].size(), 1u);
  EXPECT_EQ(bad["details"][0]["file"], (CUSTOM_DIR() / "rota.py").string());
  EXPECT_FALSE(fs::exists(CUSTOM_DIR() / "rota.py"));

  ASSERT_EQ(create("version", "return {'v': 1}")["success"], true);
  Json again = create("version", "raise RuntimeError('al cargar')\nreturn {'v': 2}");
  // A body that raises only when called loads fine; this one fails at load time instead:
  EXPECT_EQ(again["success"], true);
  // The stray indented line makes the file fail when loaded; its file is removed, yet the version
  // loaded before it stays registered, callable and listed.
  Json broken = create("version", "return {'v': 3}\n  mal indentado");
  EXPECT_EQ(broken["success"], false);
  EXPECT_FALSE(fs::exists(CUSTOM_DIR() / "version.py"));
  Json result = call("version");
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["error"], "al cargar");  // the version before the broken one
  bool listed = false;
  Json all = call("list_custom_tools");
  for (auto& t : all["tools"]) listed = listed || t["name"] == "version";
  EXPECT_TRUE(listed);
}

TEST(CustomTools, ReloadErrorsCarryTheTailOfTheTrace) {
  // One file without a run function and one that raises at import, both written directly rather
  // than through create.
  write_bytes(CUSTOM_DIR() / "sin_run.py", "__radaduv_tool__ = {}\n");
  write_bytes(CUSTOM_DIR() / "explota.py", "raise ValueError('x' * 1000)\n");
  Json report = CustomTools::instance().reload();
  std::map<std::string, std::string> errors;
  // Errors are keyed by file stem, so each file's error can be found whatever order the report
  // uses.
  for (auto& e : report["errors"]) errors[fs::path(e["file"].get<std::string>()).stem().string()] = e["error"];
  EXPECT_TRUE(base::starts_with(errors["sin_run"], "falta __radaduv_tool__ o funcion run()\n"));
  const std::string& boom = errors["explota"];
  // The error starts with the exception's own message in full, then a newline, then a trace tail
  // capped at 400 characters: 1000 + 1 + 400 = 1401 characters.
  EXPECT_EQ(boom.substr(0, 1001), std::string(1000, 'x') + "\n");
  EXPECT_EQ(base::char_count(boom), 1001u + 400u);
  fs::remove(CUSTOM_DIR() / "sin_run.py");
  fs::remove(CUSTOM_DIR() / "explota.py");
}

TEST(CustomTools, SameModificationTimeIsNotReloaded) {
  ASSERT_EQ(create("fija", "return {'v': 'uno'}")["success"], true);
  fs::path file = CUSTOM_DIR() / "fija.py";
  auto mtime = fs::last_write_time(file);
  std::string text = read_bytes(file);
  // The content changes, but the old modification time is restored, so a reload judged by time
  // must ignore the file.
  write_bytes(file, base::replace_all(text, "'uno'", "'dos'"));
  fs::last_write_time(file, mtime);
  // Nothing is reloaded and the first body still answers "uno".
  EXPECT_EQ(CustomTools::instance().reload()["loaded_count"], 0);
  EXPECT_EQ(call("fija")["v"], "uno");
  // Moving the time forward is enough: listing the tools triggers the reload, with no explicit
  // reload call, and the new body answers "dos".
  fs::last_write_time(file, mtime + std::chrono::seconds(2));
  EXPECT_EQ(call("list_custom_tools")["success"], true);
  EXPECT_EQ(call("fija")["v"], "dos");
}

TEST(CustomTools, RaisesAndUnrepresentableResultsBecomeFailures) {
  ASSERT_EQ(create("falla", "return 1 / 0")["success"], true);
  Json r = call("falla");
  EXPECT_EQ(r["success"], false);
  // The error is the exception's message, and its type appears only in the traceback.
  EXPECT_EQ(r["error"], "division by zero");
  EXPECT_NE(r["traceback"].get<std::string>().find("ZeroDivisionError"), std::string::npos);
  ASSERT_EQ(create("larga", "raise ValueError('é' * 2000)")["success"], true);
  std::string trace = call("larga")["traceback"];
  EXPECT_EQ(base::char_count(trace), 1200u);  // characters, not bytes
  // The traceback keeps its last 1200 characters; "ValueError: " plus 2000 é and a newline is
  // already 2013 characters, so the kept tail lies wholly inside that final line.
  EXPECT_EQ(trace, base::tail_chars("ValueError: " + base::replace_all(std::string(2000, '#'), "#", "é") + "\n", 1200));
  ASSERT_EQ(create("conjunto", "return {'s': {1, 2}}")["success"], true);
  Json s = call("conjunto");
  EXPECT_EQ(s["success"], false);
  // A set has no JSON form, so the result turns into a failure rather than an exception in C++.
  EXPECT_TRUE(base::starts_with(s["error"].get<std::string>(),
                                "El resultado de la tool no se puede representar como JSON"));
  // An argument that run does not take is the tool's own failure, not a crash.
  ASSERT_EQ(create("sin_args", "return {'ok': True}", Json::parse(R"({"properties": {"a": {}}})"))["success"], true);
  // Passing "b" to a run that takes only "a" makes Python raise a TypeError, which is reported as
  // the tool's failure.
  EXPECT_EQ(call("sin_args", {{"b", 1}})["success"], false);
}

TEST(CustomTools, ABuiltInNameIsListedButNeverCalled) {
  // The custom file is created and listed, but lookup by this name still returns the built-in
  // read_file, whose description and behaviour the next checks show.
  ASSERT_EQ(create("read_file", "return {'custom': True}")["success"], true);
  auto entry = get("read_file");
  EXPECT_EQ(entry->description,
            "Leer el contenido de un fichero (opcionalmente una ventana de lineas)");
  EXPECT_EQ(call("read_file", {{"path", "/nonexistent-path"}})["error"], "No existe: /nonexistent-path");
  bool listed = false;
  Json all = call("list_custom_tools");
  for (auto& t : all["tools"]) listed = listed || t["name"] == "read_file";
  EXPECT_TRUE(listed);
  // Removes the file so the clashing name does not linger in the shared directory.
  call("delete_custom_tool", {{"name", "read_file"}});
}

TEST(CustomTools, ThreadsRunToolsTogetherAndALoopDoesNotBlockFileTools) {
  TempDir t;
  std::string stop = (t / "stop").string();
  // The loop polls for the stop file for up to 30 seconds and reports whether the file, rather
  // than the deadline, ended it.
  ASSERT_EQ(create("espera", "import os, time\nend = time.time() + 30\n"
                             "while time.time() < end:\n    if os.path.exists(stop):\n"
                             "        return {'success': True, 'stopped': True}\n"
                             "return {'success': True, 'stopped': False}",
                   Json::parse(R"({"properties": {"stop": {}}})"))["success"], true);
  ASSERT_EQ(create("cuadrado", "return {'v': n * n}", Json::parse(R"({"properties": {"n": {}}})"))["success"], true);
  auto loop = get("espera");
  auto square = get("cuadrado");
  Json loop_result;
  // loop_result is written only on this thread and read after join.
  std::thread looping([&] { loop_result = loop->runner({{"stop", stop}}); });
  std::atomic<int> sum{0};
  std::vector<std::thread> others;
  for (int i = 1; i <= 2; ++i) {
    // Two other Python calls run while the loop is still going; the atomic sum takes both results,
    // 1·1 + 2·2 = 5.
    others.emplace_back([&, i] { sum += square->runner({{"n", i}})["v"].get<int>(); });
  }
  for (auto& th : others) th.join();
  EXPECT_EQ(sum, 5);
  // A file tool runs while Python is busy on the other thread; it is what ends the loop.
  EXPECT_EQ(write_file(stop, "x", true)["success"], true);
  // If the calls had waited for the loop, the stop file would have come too late and "stopped"
  // would be false.
  looping.join();
  EXPECT_EQ(loop_result["stopped"], true) << loop_result;
}

TEST(CustomTools, TextThatIsNotUtf8CrossesWithReplacementCharacters) {
  TempDir t;
  // The byte 0xFF cannot appear in UTF-8, so the name os.listdir returns cannot be passed on as it
  // is.
  write_bytes(t / "bad\xff" "name.txt", "");
  // A description with a lone surrogate, placed by hand beside the other tools.
  struct Remove {
    // The destructor removes both files even when an assertion leaves the test early.
    ~Remove() {
      for (const char* name : {"mala.py", "nombres.py"}) fs::remove(CUSTOM_DIR() / name);
    }
  } remove_files;
  // Written by hand with surrogate escapes in both the metadata description and the returned
  // string.
  write_bytes(CUSTOM_DIR() / "mala.py",
              "__radaduv_tool__ = {'description': 'mal \\udcff'}\n"
              "def run(**kw):\n    return {'success': True, 's': '\\ud800x'}\n");
  ASSERT_EQ(create("nombres", "import os\nreturn {'success': True, 'names': os.listdir(folder)}",
                   Json::parse(R"({"properties": {"folder": {}}})"))["success"], true);
  Json names = call("nombres", {{"folder", t.path().string()}});
  // The invalid byte reaches JSON as U+FFFD.
  EXPECT_EQ(names["names"], Json::array({"bad\uFFFDname.txt"})) << names;
  EXPECT_EQ(call("mala"), Json::parse(R"({"success": true, "s": "\uFFFDx"})"));
  // The lone surrogate in the description is replaced the same way, while the file stays loadable.
  EXPECT_EQ(get("mala")->description, "mal \uFFFD");
  // The other tools, unknown names and creation are not affected by that file.
  EXPECT_FALSE(get("no_existe_ninguna"));
  // A broken file is still refused and removed while this odd file sits in the directory.
  Json broken = create("rota_tambien", "return (");
  EXPECT_EQ(broken["error"], "El codigo tiene errores; tool no creada.");
  EXPECT_FALSE(fs::exists(CUSTOM_DIR() / "rota_tambien.py"));
  EXPECT_EQ(call("list_custom_tools")["success"], true);
}

TEST(CustomTools, TheInterpreterReadsAndWritesUtf8WhateverTheLocale) {
  TempDir t;
  ASSERT_EQ(create("clave",
                   "import sys\np = folder + '/clave.txt'\n"
                   "with open(p, 'w') as f:\n    f.write('Contraseña')\n"
                   "with open(p) as f:\n    text = f.read()\n"
                   "return {'success': True, 'text': text, 'bytes': len(open(p, 'rb').read()),"
                   " 'fs': sys.getfilesystemencoding()}",
                   Json::parse(R"({"properties": {"folder": {}}})"))["success"], true);
  Json r = call("clave", {{"folder", t.path().string()}});
  // "Contraseña" is 10 characters but 11 bytes, because ñ takes two bytes in UTF-8, so the write
  // really used UTF-8.
  EXPECT_EQ(r, Json::parse(R"({"success": true, "text": "Contraseña", "bytes": 11, "fs": "utf-8"})"));
  call("delete_custom_tool", {{"name", "clave"}});
}

TEST(CustomTools, TopLevelCodeThatNeverEndsIsInterruptedOnceAndNotRunAgain) {
  TempDir t;
  const fs::path runs = t / "runs";
  const fs::path file = CUSTOM_DIR() / "bucle.py";
  // The top level appends one "x" to the runs file each time it executes, then loops forever;
  // python_repr embeds the path as a literal.
  write_bytes(file, "open(" + python_repr(runs.string()) + ", 'a').write('x')\nwhile True:\n    pass\n");
  // Lowered so the loop is cut after 300 ms; it is raised back to 10 s at the end of the test.
  set_custom_load_limit_for_testing(std::chrono::milliseconds(300));
  // Returns this file's error from a reload report, or an empty string when it has none.
  auto error_of = [&](const Json& report) {
    for (const auto& e : report["errors"]) {
      if (e["file"] == file.string()) return e["error"].get<std::string>();
    }
    return std::string();
  };
  const std::string first = error_of(CustomTools::instance().reload());
  EXPECT_TRUE(base::starts_with(first, "la carga no termino en 300 ms")) << first;
  // The second reload reports the same error without executing the file again, as the single "x"
  // confirms.
  EXPECT_EQ(error_of(CustomTools::instance().reload()), first);
  EXPECT_EQ(read_bytes(runs), "x") << "the looping file ran again";
  // Once the file changes it is loaded again, and other tools are unaffected meanwhile.
  ASSERT_EQ(create("vecina", "return {'success': True}")["success"], true);
  write_bytes(file, "__radaduv_tool__ = {}\ndef run():\n    return {'v': 1}\n");
  // The time is pushed forward so the rewritten file counts as changed and is loaded again.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(2));
  EXPECT_EQ(error_of(CustomTools::instance().reload()), "");
  EXPECT_EQ(call("bucle"), Json::parse(R"({"v": 1})"));
  set_custom_load_limit_for_testing(std::chrono::seconds(10));
  call("delete_custom_tool", {{"name", "bucle"}});
  call("delete_custom_tool", {{"name", "vecina"}});
}

std::string run_tool_process(const std::string& name, const std::string& args,
                             const fs::path& local) {
  // LOCALAPPDATA points at the given directory; the tool name and the single-quoted JSON go in as
  // arguments, and stderr is discarded so that only the JSON answer is captured.
  std::string cmd = "LOCALAPPDATA='" + local.string() + "' '" +
                    (testing::app_dir() / "radaduv-tool").string() + "' " + name + " '" + args +
                    "' 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Each step is a new process sharing only the directory under LOCALAPPDATA, so the tool must be
// saved to disk on creation and loaded again from there.
TEST(CustomTools, PersistAcrossProcesses) {
  TempDir local;
  Json made = Json::parse(run_tool_process(
      "create_custom_tool",
      R"({"name": "Hola Mundo", "description": "saluda", "code": "return {\"success\": True, \"saludo\": \"hola \" + quien}", "parameters": {"properties": {"quien": {}}}})",
      local.path()));
  EXPECT_EQ(made["success"], true) << made;
  Json called = Json::parse(run_tool_process("hola_mundo", R"({"quien": "Ana"})", local.path()));
  EXPECT_EQ(called, Json::parse(R"({"success": true, "saludo": "hola Ana"})"));
  Json listed = Json::parse(run_tool_process("list_custom_tools", "{}", local.path()));
  // The fresh directory holds only the tool made here.
  EXPECT_EQ(listed["count"], 1);
}

}  // namespace
}  // namespace tavro_agent::tools
