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
#include <mutex>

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

// Helpers that run inside the interpreter. Results cross as JSON text.
constexpr const char* kHostCode = R"PY(
import importlib.util, json, sys, traceback

def load(modname, path):
    try:
        found = importlib.util.spec_from_file_location(modname, path)
        if found is None or found.loader is None:
            raise ImportError("no loader for " + path)
        mod = importlib.util.module_from_spec(found)
        sys.modules[modname] = mod
        code = found.loader.source_to_code(found.loader.get_data(path), path)
        exec(code, mod.__dict__)
        meta = getattr(mod, "__radaduv_tool__", None)
        if not isinstance(meta, dict) or not callable(getattr(mod, "run", None)):
            raise ValueError("falta __radaduv_tool__ o funcion run()")
        return mod, json.dumps(meta, ensure_ascii=False, default=repr), None
    except BaseException as e:
        return None, None, f"{e}\n{traceback.format_exc()[-400:]}"

def call(fn, args_text):
    kwargs = json.loads(args_text)
    try:
        result = fn(**kwargs)
    except BaseException as e:
        return json.dumps({"success": False, "error": str(e),
                           "traceback": traceback.format_exc()[-1200:]}, ensure_ascii=False)
    try:
        return json.dumps(result, ensure_ascii=False, allow_nan=False)
    except (TypeError, ValueError, RecursionError) as e:
        return json.dumps({"success": False,
                           "error": "El resultado de la tool no se puede representar como JSON: "
                                    + str(e)}, ensure_ascii=False)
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

Host* host() {
  static Host* h = [] {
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
    return made;
  }();
  return h;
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
  std::mutex mu;
  std::vector<Entry> table;  // insertion order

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
      Host* h = host();
      py::gil_scoped_acquire gil;
      std::string error, meta_text;
      py::object module;
      try {
        py::tuple r = h->load(kModulePrefix + key, files_detail::utf8(path));
        if (r[2].is_none()) {
          module = r[0];
          meta_text = r[1].cast<std::string>();
        } else {
          error = r[2].cast<std::string>();
        }
      } catch (const py::error_already_set& e) {
        error = e.what();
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
      result_text = h->call(*run, args_text).cast<std::string>();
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
