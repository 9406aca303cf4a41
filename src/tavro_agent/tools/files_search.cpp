// The recursive tools: find_files and search_in_files. Both walk the same pruned tree; the
// search reads and matches files on worker threads while the walk goes on, and merges what
// they find in walk order, so results and caps are the same as a walk done one file at a time.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tavro_agent/base/text.h"
#include "tavro_agent/tools/files.h"
#include "tavro_agent/tools/files_fs.h"
#include "tavro_agent/tools/files_regex.h"

namespace tavro_agent::tools {
namespace fs = std::filesystem;
using namespace files_detail;

namespace {

int64_t effective_cap(int64_t requested, int64_t ceiling) {
  int64_t cap = requested != 0 ? requested : ceiling;
  return std::clamp<int64_t>(cap, 1, ceiling);
}

struct Match {
  size_t line;
  std::string text;
};

struct FileResult {
  bool scanned = false;
  std::vector<Match> matches;
};

FileResult search_one(const std::string& path, const LineRegex& rx, size_t cap,
                      std::string& buf) {
  FileResult r;
  std::error_code ec;
  if (!read_head(from_utf8(path), kMaxReadBytes, buf, ec, nullptr, true)) return r;
  if (has_nul(buf, kSearchSniffBytes)) return r;
  r.scanned = true;
  make_valid_utf8(buf);
  rx.each_matching_line(buf, [&](size_t line, std::string_view text) {
    r.matches.push_back({line, base::head_chars(text, kMatchLineChars)});
    return r.matches.size() < cap;
  });
  return r;
}

// Walk, read and match in parallel; hand results back in walk order.
class SearchPipeline {
 public:
  SearchPipeline(std::string root, const ShellPattern& glob, const LineRegex& rx, size_t cap)
      : root_(std::move(root)), glob_(glob), rx_(rx), cap_(cap) {}

  /// Calls `take(path, result)` in walk order until it returns false or the walk ends.
  template <typename Take>
  void run(Take take) {
    unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::thread> threads;
    threads.emplace_back([this] { walk(); });
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([this] { work(); });
    for (size_t i = 0;; ++i) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] {
        return (i < results_.size() && results_[i].done) || (walk_done_ && i >= paths_.size());
      });
      if (i >= paths_.size()) break;
      FileResult r = std::move(results_[i].value);
      merged_ = i + 1;
      lock.unlock();
      space_.notify_all();
      if (!take(paths_at(i), r)) break;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    space_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  static constexpr size_t kAhead = 4096;  // paths the walk may run ahead of the merge

  struct Slot {
    bool done = false;
    FileResult value;
  };

  std::string paths_at(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_[i];
  }

  void walk() {
    walk_files(root_, [this](const std::string& dir, const std::string& name) {
      if (!glob_.matches(name)) return true;
      std::string full = join_path(dir, name);
      std::unique_lock<std::mutex> lock(mu_);
      space_.wait(lock, [&] { return stop_ || paths_.size() - merged_ < kAhead; });
      if (stop_) return false;
      paths_.push_back(std::move(full));
      results_.emplace_back();
      lock.unlock();
      cv_.notify_all();
      return true;
    });
    std::lock_guard<std::mutex> lock(mu_);
    walk_done_ = true;
    cv_.notify_all();
  }

  void work() {
    std::string buf;
    for (;;) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stop_ || next_ < paths_.size() || walk_done_; });
      if (stop_ || next_ >= paths_.size()) return;
      size_t i = next_++;
      std::string path = paths_[i];
      lock.unlock();
      FileResult r = search_one(path, rx_, cap_, buf);
      lock.lock();
      results_[i].value = std::move(r);
      results_[i].done = true;
      lock.unlock();
      cv_.notify_all();
    }
  }

  std::string root_;
  const ShellPattern& glob_;
  const LineRegex& rx_;
  size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_, space_;
  std::deque<std::string> paths_;
  std::deque<Slot> results_;
  size_t next_ = 0, merged_ = 0;
  bool walk_done_ = false, stop_ = false;
};

}  // namespace

Json find_files(std::string pattern, std::string path, int64_t max_results) {
  fs::path root = resolve_path(path);
  std::error_code ec;
  auto st = fs::status(root, ec);
  if (!fs::exists(st)) return failure("No existe: " + utf8(root));
  Json files = Json::array();
  Json r = Json::object();
  r["success"] = true;
  r["root"] = utf8(root);
  if (fs::is_regular_file(st)) {
    files.push_back(utf8(root));
    r["count"] = 1;
    r["files"] = std::move(files);
    return r;
  }
  size_t cap = static_cast<size_t>(effective_cap(max_results, kMaxFindResults));
  ShellPattern pat(pattern.empty() ? "*" : pattern);
  if (fs::is_directory(st)) {
    walk_files(utf8(root), [&](const std::string& dir, const std::string& name) {
      if (!pat.matches(name)) return true;
      files.push_back(join_path(dir, name));
      return files.size() < cap;
    });
  }
  r["count"] = files.size();
  r["truncated"] = files.size() >= cap;
  r["files"] = std::move(files);
  return r;
}

Json search_in_files(std::string pattern, std::string path, std::string glob, bool ignore_case,
                     int64_t max_results) {
  fs::path root = resolve_path(path);
  std::error_code ec;
  auto st = fs::status(root, ec);
  if (!fs::exists(st)) return failure("No existe: " + utf8(root));
  std::string error;
  std::unique_ptr<LineRegex> rx = LineRegex::compile(pattern, ignore_case, error);
  if (!rx) return failure("Regex invalida: " + error);
  size_t cap = static_cast<size_t>(effective_cap(max_results, kMaxSearchResults));

  Json matches = Json::array();
  int64_t scanned = 0;
  auto take = [&](const std::string& file, const FileResult& fr) {
    if (!fr.scanned) return true;
    ++scanned;
    for (const auto& m : fr.matches) {
      Json j = Json::object();
      j["file"] = file;
      j["line"] = m.line;
      j["text"] = m.text;
      matches.push_back(std::move(j));
      if (matches.size() >= cap) return false;
    }
    return true;
  };
  if (!fs::is_directory(st)) {
    std::string buf;
    take(utf8(root), search_one(utf8(root), *rx, cap, buf));
  } else {
    ShellPattern g(glob.empty() ? "*" : glob);
    SearchPipeline(utf8(root), g, *rx, cap).run(take);
  }
  Json r = Json::object();
  r["success"] = true;
  r["root"] = utf8(root);
  r["files_scanned"] = scanned;
  r["count"] = matches.size();
  r["truncated"] = matches.size() >= cap;
  r["matches"] = std::move(matches);
  return r;
}

}  // namespace tavro_agent::tools
