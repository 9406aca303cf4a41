// The embedded interpreter and the loaded table of custom tools.
//
// The interpreter starts once, in isolated mode: environment variables such as PYTHONPATH
// and PYTHONHOME and the user's site folder are ignored, so nothing outside the agent
// decides what code a tool imports. Files are compiled from their source every time (no
// bytecode cache), because a cache checked by whole seconds could serve an older version
// of a file rewritten within the same second. After start-up the interpreter lock is
// released and taken only around Python work, so C++ tools on other threads never wait.
#include <pybind11/embed.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/custom.h"
#include "tavro_agent/tools/files_fs.h"

namespace py = pybind11;

#if defined(__GNUC__)
#define TAVRO_HIDDEN __attribute__((visibility("hidden")))
#else
#define TAVRO_HIDDEN
#endif

namespace tavro_agent::tools {
namespace fs = std::filesystem;

namespace {

constexpr const char* kModulePrefix = "zoduzod_oruvev_";

// Helpers that run inside the interpreter. Results cross as JSON text, and every text that
// leaves is valid UTF-8: a lone surrogate (a bad escape in a description, the undecodable
// bytes of a file name) becomes U+FFFD.
constexpr const char* kHostCode = R"PY(
import importlib.util, json, os, re, sys, traceback

_LONE = re.compile('[\ud800-\udfff]')

def _text(s):
    return _LONE.sub('\ufffd', s)

def _describe(e):
    try:
        return str(e)
    except BaseException:
        return type(e).__name__

def load(modname, path, source):
    modname, path = os.fsdecode(modname), os.fsdecode(path)
    try:
        found = importlib.util.spec_from_file_location(modname, path)
        if found is None or found.loader is None:
            raise ImportError("no module loader for this file")
        mod = importlib.util.module_from_spec(found)
        sys.modules[modname] = mod
        code = found.loader.source_to_code(source, path)
        exec(code, mod.__dict__)
        meta = getattr(mod, "__radaduv_tool__", None)
        if not isinstance(meta, dict) or not callable(getattr(mod, "run", None)):
            raise ValueError("falta __radaduv_tool__ o funcion run()")
        return mod, _text(json.dumps(meta, ensure_ascii=False, default=repr)), None
    except BaseException as e:
        return None, None, _text(f"{_describe(e)}\n{traceback.format_exc()[-400:]}")

def call(fn, args_text):
    kwargs = json.loads(args_text)
    try:
        result = fn(**kwargs)
    except BaseException as e:
        return _text(json.dumps({"success": False, "error": _describe(e),
                                 "traceback": traceback.format_exc()[-1200:]},
                                ensure_ascii=False))
    try:
        return _text(json.dumps(result, ensure_ascii=False, allow_nan=False))
    except BaseException as e:
        return _text(json.dumps({"success": False,
                                 "error": "El resultado de la tool no se puede representar como JSON: "
                                          + _describe(e)}, ensure_ascii=False))
)PY";

// A Python object whose last owner may be any thread: its reference count changes under
// the interpreter lock.
using PyRef = std::shared_ptr<py::object>;
PyRef make_ref(py::object o) {
  return PyRef(new py::object(std::move(o)), [](py::object* p) {
    py::gil_scoped_acquire gil;
    delete p;
  });
}

struct Host {
  py::object load;
  py::object call;
};

std::atomic<bool> g_started{false};

Host* host() {
  static Host* h = [] {
    // UTF-8 mode whatever the process's locale: open(), the standard streams and file
    // names are UTF-8 for a tool under radaduv-tool as in the window.
    PyPreConfig pre;
    PyPreConfig_InitIsolatedConfig(&pre);
    pre.utf8_mode = 1;
    PyStatus status = Py_PreInitialize(&pre);
    if (PyStatus_Exception(status)) {
      throw std::runtime_error(std::string("no se pudo iniciar Python: ") +
                               (status.err_msg ? status.err_msg : "error"));
    }
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;
    config.write_bytecode = 0;
    py::initialize_interpreter(&config, 0, nullptr, false);
    auto* made = new Host();
    {
      py::dict scope;
      py::exec(kHostCode, scope);
      made->load = scope["load"];
      made->call = scope["call"];
    }
    PyEval_SaveThread();  // from here on the lock is taken only around Python work
    g_started = true;
    return made;
  }();
  return h;
}

std::atomic<std::chrono::milliseconds> g_load_limit{std::chrono::seconds(10)};

// Raises TimeoutError in the loading thread when a file's top-level code runs past the
// limit: a loop there would otherwise hold the reload at the start of every turn for ever.
// Code blocked inside a C call that never returns is beyond its reach.
class LoadWatchdog {
 public:
  LoadWatchdog(unsigned long python_thread, std::chrono::milliseconds limit)
      : worker_([this, python_thread, limit] {
          std::unique_lock<std::mutex> lock(mu_);
          if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
          fired_ = true;
          lock.unlock();
          PyGILState_STATE state = PyGILState_Ensure();
          PyThreadState_SetAsyncExc(python_thread, PyExc_TimeoutError);
          PyGILState_Release(state);
        }) {}
  ~LoadWatchdog() {
    if (worker_.joinable()) finish();
  }
  LoadWatchdog(const LoadWatchdog&) = delete;
  LoadWatchdog& operator=(const LoadWatchdog&) = delete;

  /// Call without holding the interpreter lock. True when the limit passed.
  bool finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    worker_.join();
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread worker_;  // last: starts once the members above exist
};

// A file's bytes, read only when it is a regular file: a fifo named "x.py" would block the
// reload (and with it the start of every turn) until some writer opened it. Nothing for
// what is not a regular file; `error` is set when a regular file cannot be read.
std::optional<std::string> read_tool_source(const fs::path& path, std::string& error) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return std::nullopt;
#ifdef _WIN32
  std::FILE* f = ::_wfopen(path.c_str(), L"rbN");
  if (!f) {
    error = std::string("no se pudo leer el fichero: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    error = "no se pudo leer el fichero";
    return std::nullopt;
  }
  return bytes;
#else
  // Swapped for a fifo since the check: the descriptor opens without waiting and fstat
  // tells the truth about what was opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("no se pudo leer el fichero: ") + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::string("no se pudo leer el fichero: ") + std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
#endif
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

// Hidden like the interpreter types it holds.
struct TAVRO_HIDDEN CustomTools::Impl {
  struct Entry {
    std::string key;
    PyRef module;
    Json meta;
    fs::path path;
    fs::file_time_type mtime;
  };
  struct Stalled {
    fs::file_time_type mtime;
    std::string error;
  };
  std::mutex mu;
  std::vector<Entry> table;  // insertion order
  // Files whose top-level code ran past the limit, by key.
  std::map<std::string, Stalled> stalled;

  // Executes one file's source as its module. Top-level code that runs past the limit is
  // interrupted and reported as this file's failure.
  void load_one(const std::string& key, const fs::path& path, const std::string& source,
                py::object& module, std::string& meta_text, std::string& error, bool& timed_out) {
    Host* h = host();
    unsigned long thread = 0;
    {
      py::gil_scoped_acquire gil;
      thread = PyThread_get_thread_ident();
    }
    LoadWatchdog watchdog(thread, g_load_limit.load());
    {
      py::gil_scoped_acquire gil;
      try {
        py::tuple r = h->load(py::bytes(kModulePrefix + key), py::bytes(files_detail::utf8(path)),
                              py::bytes(source));
        if (r[2].is_none()) {
          module = r[0];
          meta_text = r[1].cast<std::string>();
        } else {
          error = r[2].cast<std::string>();
        }
      } catch (const std::exception& e) {
        module = py::object();
        error = "no se pudo cargar la tool: " + base::decode_utf8_lossy(e.what());
      }
    }
    timed_out = watchdog.finish();  // without the interpreter lock: the watchdog may want it
    if (!timed_out) return;
    py::gil_scoped_acquire gil;
    PyThreadState_SetAsyncExc(thread, nullptr);  // fired just as the code ended: drop it
    module = py::object();
    meta_text.clear();
    error = "la carga no termino en " + std::to_string(g_load_limit.load().count()) +
            " ms: el codigo de nivel superior se interrumpio; no se vuelve a ejecutar hasta que "
            "el fichero cambie";
  }

  Entry* find(const std::string& key) {
    for (auto& e : table) {
      if (e.key == key) return &e;
    }
    return nullptr;
  }

  Json reload_locked() {
    Json errors = Json::array();
    int loaded = 0;
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(CUSTOM_DIR(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".py") files.push_back(it->path());
    }
    for (const auto& path : files) {
      std::string key = files_detail::utf8(path.stem());
      auto mtime = fs::last_write_time(path, ec);
      if (ec) continue;  // gone meanwhile
      Entry* old = find(key);
      if (old && old->mtime == mtime) continue;
      std::string error, meta_text;
      auto source = read_tool_source(path, error);
      if (!source && error.empty()) continue;  // not a regular file: not a tool
      auto hung = stalled.find(key);
      if (hung != stalled.end() && hung->second.mtime == mtime) {
        error = hung->second.error;  // not run again until the file changes
        source.reset();
      }
      py::object module;
      if (source) {
        bool timed_out = false;
        try {
          load_one(key, path, *source, module, meta_text, error, timed_out);
        } catch (const std::exception& e) {  // the interpreter itself did not start
          error = base::decode_utf8_lossy(e.what());
        }
        if (timed_out) {
          stalled[key] = Stalled{mtime, error};
        } else {
          stalled.erase(key);
        }
      }
      if (!error.empty()) {
        Json err = Json::object();
        err["file"] = files_detail::utf8(path);
        err["error"] = error;
        errors.push_back(std::move(err));
        continue;  // an earlier good version stays in the table
      }
      Json meta = base::parse_or_discarded(meta_text);
      if (meta.is_discarded() || !meta.is_object()) meta = Json::object();
      Entry fresh{key, make_ref(std::move(module)), std::move(meta), path, mtime};
      if (old) {
        *old = std::move(fresh);
      } else {
        table.push_back(std::move(fresh));
      }
      ++loaded;
    }
    Json r = Json::object();
    r["loaded_count"] = loaded;
    r["total_active"] = table.size();
    r["errors"] = std::move(errors);
    return r;
  }
};

bool custom_interpreter_started() { return g_started.load(); }

void set_custom_load_limit_for_testing(std::chrono::milliseconds limit) { g_load_limit = limit; }

CustomTools::CustomTools() : impl_(new Impl()) {}

CustomTools& CustomTools::instance() {
  static CustomTools* t = new CustomTools();  // never destroyed: interpreter objects inside
  return *t;
}

Json CustomTools::reload() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->reload_locked();
}

std::optional<CustomTool> CustomTools::get_custom(const std::string& name) {
  std::string slug = custom_slug(name);
  std::lock_guard<std::mutex> lock(impl_->mu);
  Impl::Entry* e = impl_->find(slug);
  if (!e) {
    impl_->reload_locked();
    e = impl_->find(slug);
  }
  if (!e) return std::nullopt;
  PyRef run;
  {
    Host* h = host();
    (void)h;
    py::gil_scoped_acquire gil;
    py::object fn = e->module->attr("run");  // `run` as the module holds it now
    run = make_ref(std::move(fn));
  }
  CustomTool tool;
  tool.runner = [run](const Json& args) -> Json {
    base::DumpOptions opts;
    opts.ensure_ascii = false;
    std::string args_text = base::dumps(args.is_null() ? Json::object() : args, opts);
    if (!args.is_null() && !args.is_object()) {
      throw base::ToolArgumentError("args debe ser un objeto JSON");
    }
    std::string result_text;
    {
      Host* h = host();
      py::gil_scoped_acquire gil;
      try {
        result_text = h->call(*run, args_text).cast<std::string>();
      } catch (const std::exception& e) {
        // What the helper could not turn into a result (SystemExit in a finally, say).
        return failure("La tool fallo: " + base::decode_utf8_lossy(e.what()));
      }
    }
    Json result = base::parse_or_discarded(result_text);
    if (result.is_discarded()) {
      return failure("El resultado de la tool no se puede representar como JSON");
    }
    return result;
  };
  auto rc = e->meta.find("requires_confirm");
  tool.requires_confirm = rc != e->meta.end() && base::truthy(*rc);
  auto d = e->meta.find("description");
  tool.description = d != e->meta.end() ? text_of(*d) : slug;
  tool.meta = e->meta;
  return tool;
}

Json CustomTools::list_loaded() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Json tools = Json::array();
  for (const auto& e : impl_->table) {
    Json t = Json::object();
    auto name = e.meta.find("name");
    t["name"] = (name != e.meta.end() && base::truthy(*name)) ? *name : Json(e.key);
    auto d = e.meta.find("description");
    t["description"] = d != e.meta.end() ? *d : Json("");
    auto rc = e.meta.find("requires_confirm");
    t["requires_confirm"] = rc != e.meta.end() && base::truthy(*rc);
    auto p = e.meta.find("parameters");
    t["parameters"] = p != e.meta.end() ? *p : Json::object();
    t["path"] = files_detail::utf8(e.path);
    t["loaded_at"] = files_detail::local_iso_time(e.mtime);
    tools.push_back(std::move(t));
  }
  return tools;
}

bool CustomTools::is_loaded(const std::string& slug) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->find(slug) != nullptr;
}

bool CustomTools::remove_tool(const std::string& slug) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  fs::path file = CUSTOM_DIR() / (slug + ".py");
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return false;
  fs::remove(file);
  auto& t = impl_->table;
  t.erase(std::remove_if(t.begin(), t.end(), [&](const Impl::Entry& e) { return e.key == slug; }),
          t.end());
  return true;
}

}  // namespace tavro_agent::tools
