#include "tavro_agent/tools/disk.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/_util.h"
#include "tavro_agent/tools/system_units.h"

namespace tavro_agent::tools {

using base::Json;
namespace fs = std::filesystem;

namespace {

constexpr size_t kReportChars = 6000;

std::string utf8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

fs::path from_utf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The text an operating-system error carries in results: "[Errno 13] Permission denied: 'x'".
std::string os_error_text(const std::error_code& ec, const std::string& path) {
  std::error_condition cond = ec.default_error_condition();
  std::string message = cond.category() == std::generic_category()
                            ? std::generic_category().message(cond.value())
                            : ec.message();
  return "[Errno " + std::to_string(cond.value()) + "] " + message + ": '" + path + "'";
}

}  // namespace

// ---- S.M.A.R.T. ---------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> parse_smart_scan(const std::string& output) {
  static const std::regex line_re(R"(^(\S+)\s+-d\s+(\S+))");
  std::vector<std::pair<std::string, std::string>> disks;
  for (const auto& line : base::split_lines(output)) {
    std::smatch m;
    if (std::regex_search(line, m, line_re)) disks.emplace_back(m[1].str(), m[2].str());
  }
  return disks;
}

Json get_disk_smart() {
  Json out = Json::object();
  auto smartctl = util::locate("smartctl.exe");
  if (!smartctl) {
    out["available"] = false;
    out["reason"] = "smartctl no encontrado (bin/smartctl.exe ni PATH)";
    return out;
  }
  util::CommandResult scan = util::run_cmd({*smartctl, "--scan"}, 20);
  out["available"] = true;
  // Status 4 means some command to a device failed; the listing itself is still good.
  if (scan.code != 0 && scan.code != 4) {
    out["scan_error"] = scan.err.empty() ? scan.out : scan.err;
    return out;
  }
  Json disks = Json::array();
  for (const auto& [device, type] : parse_smart_scan(scan.out)) {
    util::CommandResult r = util::run_cmd({*smartctl, "-a", "-d", type, device}, 30);
    Json d = Json::object();
    d["device"] = device;
    d["type"] = type;
    d["exit_code"] = r.code;
    d["report"] = base::head_chars(r.out, kReportChars);
    disks.push_back(std::move(d));
  }
  out["disks"] = std::move(disks);
  return out;
}

// ---- Folder walk --------------------------------------------------------------------------

std::vector<uint64_t> folder_sizes(const std::vector<std::string>& folders,
                                   const FolderWalkOptions& options) {
  std::function<double()> clock = options.clock ? options.clock : steady_seconds;
  unsigned threads = options.threads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);

  struct Top {
    double start = 0;
    bool expired = false;
    uint64_t total = 0;
  };
  std::vector<Top> tops(folders.size());
  struct Item {
    std::string dir;
    size_t top;
  };
  std::vector<Item> stack;  // depth first, as a top-down walk visits folders
  size_t next_top = 0;
  unsigned active = 0;
  std::mutex mu;
  std::condition_variable cv;

  // Workers share one stack; when it runs dry they open the next top-level folder, whose
  // clock starts then. A folder's subfolders are queued only while its budget lasts.
  auto worker = [&] {
    std::vector<std::string> subdirs;
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      Item item;
      if (!stack.empty()) {
        item = std::move(stack.back());
        stack.pop_back();
        if (tops[item.top].expired) continue;
      } else if (next_top < folders.size()) {
        item = Item{folders[next_top], next_top};
        tops[next_top].start = clock();
        ++next_top;
      } else if (active == 0) {
        cv.notify_all();
        return;
      } else {
        cv.wait(lock);
        continue;
      }
      ++active;
      lock.unlock();

      uint64_t bytes = 0;
      subdirs.clear();
      read_folder(item.dir, bytes, subdirs);  // an unreadable folder adds nothing

      lock.lock();
      --active;
      Top& top = tops[item.top];
      top.total += bytes;
      if (!top.expired) {
        if (clock() - top.start > options.budget_seconds) {
          top.expired = true;
        } else {
          for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) {
            stack.push_back(Item{std::move(*it), item.top});
          }
        }
      }
      cv.notify_all();
    }
  };

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();

  std::vector<uint64_t> sizes;
  sizes.reserve(tops.size());
  for (const auto& t : tops) sizes.push_back(t.total);
  return sizes;
}

// ---- Largest folders and files ------------------------------------------------------------

Json get_disk_usage_top(std::string path, int64_t limit) {
  limit = std::clamp<int64_t>(limit, 1, 50);
  const fs::path root = from_utf8(path);
  std::error_code ec;
  if (!fs::exists(root, ec)) {
    Json out = Json::object();
    out["error"] = "Ruta no existe: " + path;
    return out;
  }

  struct Entry {
    std::string path;
    uint64_t size;
  };
  std::vector<Entry> files;
  std::vector<std::string> folder_paths;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
      Json out = Json::object();
      out["error"] = os_error_text(ec, path);
      return out;
    }
    throw std::runtime_error(os_error_text(ec, path));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    std::error_code sec;
    fs::file_status st = e.symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      folder_paths.push_back(utf8(e.path()));
    } else if (fs::is_regular_file(st)) {
      uint64_t size = e.file_size(sec);
      if (!sec) files.push_back(Entry{utf8(e.path()), size});
    }
  }

  std::vector<uint64_t> sizes = folder_sizes(folder_paths);
  std::vector<Entry> folders;
  for (size_t i = 0; i < folder_paths.size(); ++i) folders.push_back({folder_paths[i], sizes[i]});

  auto top = [limit](std::vector<Entry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.size > b.size; });
    Json list = Json::array();
    for (size_t i = 0; i < entries.size() && i < static_cast<size_t>(limit); ++i) {
      Json item = Json::object();
      item["path"] = entries[i].path;
      item["size_mb"] = to_mb(entries[i].size);
      list.push_back(std::move(item));
    }
    return list;
  };
  Json out = Json::object();
  out["path"] = path;
  out["top_folders"] = top(folders);
  out["top_files"] = top(files);
  return out;
}

}  // namespace tavro_agent::tools
