// The recursive tools: find_files and search_in_files. Both walk the same pruned tree; the
// search reads and matches files on worker threads while the walk goes on, and merges what
// they find in walk order, so results and caps are the same as a walk done one file at a time.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <atomic>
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

// What one searching thread reuses from file to file: the read buffer, the match state and
// the folder it last read from. Files are opened relative to that folder, which spares the
// system walking the whole path again for each file.
class Reader {
 public:
  explicit Reader(const LineRegex& rx) : scratch_(rx) {}
  ~Reader() {
#ifndef _WIN32
    close_dir();
#endif
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  /// The first `limit` bytes of `name` in `dir`, or false when it is no regular file or
  /// cannot be read.
  bool read(const std::string& dir, const std::string& name, size_t limit) {
#ifndef _WIN32
    if (dir != dir_path_) {
      close_dir();
      dir_path_ = dir;
      dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (dir_fd_ >= 0) return read_fd(::openat(dir_fd_, name.c_str(), kOpenFlags), limit);
#endif
    return read(join_path(dir, name), limit);
  }

  /// The same for a whole path.
  bool read(const std::string& path, size_t limit) {
#ifdef _WIN32
    size_ = 0;
    std::error_code ec;
    std::string out;
    if (!read_head(from_utf8(path), limit, out, ec, nullptr, true)) return false;
    reserve(out.size());
    std::copy(out.begin(), out.end(), data_.get());
    size_ = out.size();
    return true;
#else
    return read_fd(::open(path.c_str(), kOpenFlags), limit);
#endif
  }

  char* data() { return data_.get(); }
  size_t size() const { return size_; }
  LineRegex::Scratch& scratch() { return scratch_; }

 private:
#ifndef _WIN32
  // Not blocking: a fifo without a writer would hold the search forever.
  static constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

  bool read_fd(int fd, size_t limit) {
    size_ = 0;
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return false;
    }
    // Reading stops at the size the system reports, which saves a read that would only
    // find the end; a file that reports no size (some system files) is read to its end.
    auto reported = static_cast<uint64_t>(st.st_size);
    size_t goal = reported > 0 && reported < limit ? static_cast<size_t>(reported) : limit;
    reserve(reported > 0 ? goal : std::min<size_t>(limit, kMinBuffer));
    while (size_ < goal) {
      if (size_ == capacity_) reserve(std::min(goal, capacity_ * 2));
      ssize_t n = ::read(fd, data_.get() + size_, std::min(capacity_, goal) - size_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        size_ = 0;
        return false;
      }
      if (n == 0) break;
      size_ += static_cast<size_t>(n);
    }
    ::close(fd);
    return true;
  }

  void close_dir() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = -1;
  }

  std::string dir_path_;
  int dir_fd_ = -1;
#endif

  static constexpr size_t kMinBuffer = 64 * 1024;

  void reserve(size_t n) {  // keeps what was read
    if (n <= capacity_) return;
    n = std::max(n, kMinBuffer);
    std::unique_ptr<char[]> bigger(new char[n]);
    std::copy(data_.get(), data_.get() + size_, bigger.get());
    data_ = std::move(bigger);
    capacity_ = n;
  }

  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0, size_ = 0;
  LineRegex::Scratch scratch_;
};

FileResult search_read(const LineRegex& rx, size_t cap, Reader& reader) {
  FileResult r;
  if (has_nul(std::string_view(reader.data(), reader.size()), kSearchSniffBytes)) return r;
  r.scanned = true;
  rx.each_matching_line_in_bytes(
      reader.data(), reader.size(), reader.scratch(), [&](size_t line, std::string_view text) {
        r.matches.push_back({line, base::head_chars(text, kMatchLineChars)});
        return r.matches.size() < cap;
      });
  return r;
}

// Walk, read and match in parallel; hand results back in walk order. The walk hands paths
// over in batches and workers claim runs of them, so that threads meet on the lock a few
// times per batch rather than several times per file, and each wakes only who waits.
class SearchPipeline {
 public:
  SearchPipeline(std::string root, const ShellPattern& glob, const LineRegex& rx, size_t cap)
      : root_(std::move(root)), glob_(glob), rx_(rx), cap_(cap) {}

  /// Calls `take(path, result)` in walk order until it returns false or the walk ends.
  template <typename Take>
  void run(Take take) {
    workers_ = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::thread> threads;
    threads.emplace_back([this] { walk(); });
    for (unsigned i = 0; i < workers_; ++i) threads.emplace_back([this] { work(); });
    std::vector<std::pair<std::string, FileResult>> ready;
    for (size_t i = 0;;) {
      bool ended;
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (!(i < files_.size() && files_[i].done) && !(walk_done_ && i >= files_.size())) {
          merge_waits_for_ = i;
          merge_cv_.wait(lock, [&] {
            return (i < files_.size() && files_[i].done) || (walk_done_ && i >= files_.size());
          });
          merge_waits_for_ = kNone;
        }
        for (; i < files_.size() && files_[i].done; ++i) {
          File& f = files_[i];
          ready.emplace_back(join_path(*f.dir, f.name), std::move(f.result));
        }
        ended = walk_done_ && i >= files_.size();
        merged_ = i;
        if (walk_waits_ && files_.size() - merged_ < kAhead) space_cv_.notify_one();
      }
      bool enough = false;
      for (auto& [path, result] : ready) {
        if (!take(path, result)) {
          enough = true;
          break;
        }
      }
      ready.clear();
      if (enough || ended) break;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    space_cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  static constexpr size_t kAhead = 4096;  // paths the walk may run ahead of the merge
  static constexpr size_t kBatch = 64;    // paths the walk hands over at once
  static constexpr size_t kClaim = 16;    // most paths a worker takes at once
  static constexpr size_t kNone = SIZE_MAX;

  struct File {
    const std::string* dir;
    std::string name;
    bool done = false;
    FileResult result;
  };

  void walk() {
    std::vector<std::pair<const std::string*, std::string>> batch;
    const std::string* dir = nullptr;
    auto hand_over = [&] {
      std::unique_lock<std::mutex> lock(mu_);
      walk_waits_ = true;
      space_cv_.wait(lock, [&] { return stop_ || files_.size() - merged_ < kAhead; });
      walk_waits_ = false;
      if (stop_) return false;
      for (auto& [d, name] : batch) files_.push_back(File{d, std::move(name)});
      batch.clear();
      if (idle_ > 0) work_cv_.notify_all();
      return true;
    };
    walk_files(root_, [&](const std::string& d, const std::string& name) {
      if (!glob_.matches(name)) return true;
      if (!dir || *dir != d) dir = &dirs_.emplace_back(d);  // a deque keeps earlier ones in place
      batch.emplace_back(dir, name);
      if (batch.size() < kBatch && idle_.load(std::memory_order_relaxed) == 0) return true;
      return hand_over();
    });
    if (!batch.empty()) hand_over();
    std::lock_guard<std::mutex> lock(mu_);
    walk_done_ = true;
    work_cv_.notify_all();
    merge_cv_.notify_one();
  }

  void work() {
    Reader reader(rx_);
    std::vector<std::pair<const std::string*, const std::string*>> mine;
    std::vector<FileResult> results;
    for (;;) {
      size_t first;
      {
        std::unique_lock<std::mutex> lock(mu_);
        while (!stop_ && next_ >= files_.size() && !walk_done_) {
          ++idle_;
          work_cv_.wait(lock);
          --idle_;
        }
        if (stop_ || next_ >= files_.size()) return;
        size_t ahead = files_.size() - next_;
        size_t n = std::clamp<size_t>(ahead / (2 * workers_), 1, kClaim);
        first = next_;
        next_ += n;
        mine.clear();
        for (size_t k = first; k < next_; ++k) mine.emplace_back(files_[k].dir, &files_[k].name);
      }
      results.clear();
      for (auto& [dir, name] : mine) {
        bool read = reader.read(*dir, *name, kMaxReadBytes);
        results.push_back(read ? search_read(rx_, cap_, reader) : FileResult{});
      }
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t k = 0; k < results.size(); ++k) {
        files_[first + k].result = std::move(results[k]);
        files_[first + k].done = true;
      }
      size_t wanted = merge_waits_for_;
      if (wanted != kNone && wanted >= first && wanted < first + results.size())
        merge_cv_.notify_one();
    }
  }

  std::string root_;
  const ShellPattern& glob_;
  const LineRegex& rx_;
  size_t cap_;
  unsigned workers_ = 1;
  std::mutex mu_;
  std::condition_variable work_cv_, merge_cv_, space_cv_;
  std::deque<std::string> dirs_;  // the walk's own
  std::deque<File> files_;
  size_t next_ = 0, merged_ = 0, merge_waits_for_ = kNone;
  std::atomic<unsigned> idle_{0};
  bool walk_done_ = false, walk_waits_ = false, stop_ = false;
};

}  // namespace

Json find_files(std::string pattern, std::string path, int64_t max_results) {
  fs::path root = resolve_path(path);
  std::error_code ec;
  auto st = fs::status(root, ec);
  if (!fs::exists(st)) return failure("No existe: " + shown(root));
  Json files = Json::array();
  Json r = Json::object();
  r["success"] = true;
  r["root"] = shown(root);
  if (fs::is_regular_file(st)) {
    files.push_back(shown(root));
    r["count"] = 1;
    r["files"] = std::move(files);
    return r;
  }
  size_t cap = static_cast<size_t>(effective_cap(max_results, kMaxFindResults));
  ShellPattern pat(pattern.empty() ? "*" : pattern);
  if (fs::is_directory(st)) {
    walk_files(utf8(root), [&](const std::string& dir, const std::string& name) {
      if (!pat.matches(name)) return true;
      files.push_back(shown(join_path(dir, name)));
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
  if (!fs::exists(st)) return failure("No existe: " + shown(root));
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
      j["file"] = shown(file);
      j["line"] = m.line;
      j["text"] = m.text;
      matches.push_back(std::move(j));
      if (matches.size() >= cap) return false;
    }
    return true;
  };
  if (!fs::is_directory(st)) {
    Reader reader(*rx);
    if (reader.read(utf8(root), kMaxReadBytes)) take(utf8(root), search_read(*rx, cap, reader));
  } else {
    ShellPattern g(glob.empty() ? "*" : glob);
    SearchPipeline(utf8(root), g, *rx, cap).run(take);
  }
  Json r = Json::object();
  r["success"] = true;
  r["root"] = shown(root);
  r["files_scanned"] = scanned;
  r["count"] = matches.size();
  r["truncated"] = matches.size() >= cap;
  r["matches"] = std::move(matches);
  return r;
}

}  // namespace tavro_agent::tools
