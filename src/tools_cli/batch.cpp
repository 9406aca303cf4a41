/*
 * Reads tool calls line by line, checks each one and runs it, either on the reading thread or,
 * when "wait" is false, on a new thread. One Printer, shared by every thread, writes each outcome
 * as a JSON line; its mutex keeps lines whole, though lines from background calls can come out of
 * input order. Every started thread is joined before run_batch returns.
 */
#include "tools_cli/batch.h"

#include <chrono>
#include <exception>
#include <istream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tavro_agent/base/json.h"
#include "tavro_agent/base/text.h"

namespace tavro_agent::tools_cli {
namespace {

using base::Json;
using Clock = std::chrono::steady_clock;

struct Printer {
  std::ostream& out;
  Clock::time_point began;
  std::mutex mu;

  // ms is measured and the text built before the lock is taken, so only the write and flush are
  // serialized. ensure_ascii off keeps non-ASCII text as it is.
  void print(long line, const char* key, Json value) {
    Json j = Json::object();
    j["line"] = line;
    j["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    j[key] = std::move(value);
    base::DumpOptions opts;
    opts.ensure_ascii = false;
    std::string text = base::dumps(j, opts);
    std::lock_guard lock(mu);
    out << text << '\n' << std::flush;
  }
};

void run_call(Printer& printer, long line, const tools::ToolEntry& entry, const Json& args) {
  try {
    printer.print(line, "result", entry.runner(args));
  } catch (const std::exception& e) {
    printer.print(line, "error", e.what());
  } catch (...) {
    printer.print(line, "error", "error desconocido");
  }
}

}  // namespace

int run_batch(tools::Registry& registry, std::istream& in, std::ostream& out) {
  Printer printer{out, Clock::now(), {}};
  std::vector<std::thread> running;
  std::string text;
  long line = 0;
  // line counts every input line, blank and invalid ones included, so the reported numbers match
  // the input.
  while (std::getline(in, text)) {
    ++line;
    if (base::trim(text).empty()) continue;
    Json call = base::parse_or_discarded(text);
    if (call.is_discarded() || !call.is_object()) {
      printer.print(line, "error", "Linea no valida: se esperaba un objeto JSON");
      continue;
    }
    auto tool = call.find("tool");
    if (tool == call.end() || !tool->is_string()) {
      printer.print(line, "error", "Linea no valida: falta \"tool\"");
      continue;
    }
    // A missing or null "args" becomes an empty object; any other non-object is an error for the
    // line.
    Json args = call.value("args", Json::object());
    if (args.is_null()) args = Json::object();
    if (!args.is_object()) {
      printer.print(line, "error", "Argumentos no validos: se esperaba un objeto JSON");
      continue;
    }
    auto entry = registry.get(tool->get<std::string>());
    if (!entry) {
      printer.print(line, "error", "Tool desconocida: " + tool->get<std::string>());
      continue;
    }
    auto wait = call.find("wait");
    // Only a literal false starts a background call; a missing "wait", true or a non-boolean runs
    // the call inline.
    if (wait != call.end() && wait->is_boolean() && !wait->get<bool>()) {
      // The entry and args are moved or copied into the thread, since both locals are replaced on
      // the next line; printer outlives the thread because of the joins below.
      running.emplace_back(
          [&printer, line, e = *entry, a = std::move(args)] { run_call(printer, line, e, a); });
    } else {
      run_call(printer, line, *entry, args);
    }
  }
  // Background calls are awaited however the input ended; the exit code is 0 even when lines or
  // calls failed.
  for (auto& t : running) t.join();
  return 0;
}

}  // namespace tavro_agent::tools_cli
