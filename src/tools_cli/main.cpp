// radaduv-tool: runs one tool of the registry in this process, with the agent's configuration.
//   radaduv-tool --list
//   radaduv-tool NAME [ARGS_JSON | -]
//   radaduv-tool --batch < calls.jsonl
#include <iostream>
#include <iterator>
#include <string>

#include "tavro_agent/base/exit_hooks.h"
#include "tavro_agent/base/json.h"
#include "tavro_agent/tools/registry.h"
#include "tools_cli/batch.h"

namespace {

using tavro_agent::base::Json;

// ensure_ascii off writes non-ASCII text in results as UTF-8 rather than as escapes; endl ends
// each document with its own line and flushes it.
void print(const Json& value) {
  tavro_agent::base::DumpOptions opts;
  opts.ensure_ascii = false;
  std::cout << tavro_agent::base::dumps(value, opts) << std::endl;
}

// Errors go to standard output as a JSON object, like a result, so a reader of stdout always gets
// JSON; exit code 1 tells them apart from success (0) and usage errors (2).
int fail(const std::string& error) {
  Json j = Json::object();
  j["error"] = error;
  print(j);
  return 1;
}

int usage() {
  std::cerr << "usage: radaduv-tool --list\n"
               "       radaduv-tool NAME [ARGS_JSON | -]\n"
               "       radaduv-tool --batch\n"
               "Runs one agent tool in this process and prints its JSON result.\n"
               "ARGS_JSON is a JSON object (default {}); '-' reads it from standard input.\n"
               "--batch reads one call per line from standard input, in one process:\n"
               "  {\"tool\": NAME, \"args\": {...}}                 (the next line waits for it)\n"
               "  {\"tool\": NAME, \"args\": {...}, \"wait\": false}  (the next line starts at once)\n"
               "and prints {\"line\": N, \"ms\": M, \"result\": ...} or {..., \"error\": ...} per call.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // No argument at all is a usage error (exit 2); asking for help prints the same text but exits
  // 0.
  if (argc < 2) return usage();
  std::string first = argv[1];
  if (first == "-h" || first == "--help") {
    usage();
    return 0;
  }
  try {
    // Everything from here runs inside the try, so an exception from the registry, the batch
    // runner or a tool becomes an {"error": ...} line with exit 1.
    auto& reg = tavro_agent::tools::registry();
    if (first == "--list") {
      Json list = Json::array();
      for (const auto& row : reg.rows()) {
        Json item = Json::object();
        item["name"] = row.name;
        item["requires_confirmation"] = row.requires_confirmation;
        item["description"] = row.description;
        list.push_back(item);
      }
      print(list);
      return 0;
    }
    if (first == "--batch") {
      // The batch's own code is returned, after the exit hooks have run.
      int code = tavro_agent::tools_cli::run_batch(reg, std::cin, std::cout);
      tavro_agent::base::run_exit_hooks();
      return code;
    }
    auto entry = reg.get(first);
    if (!entry) return fail("Tool desconocida: " + first);
    // With no second argument the tool gets {}; "-" reads standard input to its end, as in `echo
    // '{"a":1}' | radaduv-tool NAME -`.
    std::string text = argc > 2 ? argv[2] : "{}";
    if (text == "-") {
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    // parse_or_discarded marks text that is not JSON as discarded instead of throwing; unparseable
    // text and valid JSON that is not an object, such as [1] or 3, get the same error.
    Json args = tavro_agent::base::parse_or_discarded(text);
    if (args.is_discarded()) return fail("Argumentos no validos: se esperaba un objeto JSON");
    if (!args.is_object()) return fail("Argumentos no validos: se esperaba un objeto JSON");
    // Whatever the runner returns is printed with exit 0; only an exception from it leads to exit
    // 1.
    Json result = entry->runner(args);
    print(result);
    return 0;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
