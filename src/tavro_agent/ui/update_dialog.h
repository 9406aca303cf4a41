#pragma once
/// The start-up update dialog (Qt widgets) and the step that drives it: check, download on a
/// worker thread with its progress shown, and the outcome shown for a moment before it closes.

#include <QDialog>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "tavro_agent/net/http.h"
#include "tavro_agent/updater.h"

class QLabel;
class QProgressBar;

namespace tavro_agent::ui {

/// The small always-on-top modal window that reports an update's download and outcome. It has
/// no buttons and closes itself (accept); the user cannot dismiss it while the update runs.
class UpdateDialog : public QDialog {
 public:
  /// `notes` empty or absent: no notes label.
  UpdateDialog(const QString& current, const QString& remote, const std::optional<QString>& notes,
               QWidget* parent = nullptr);

  /// Ignored when `total` is 0 or less; otherwise the bar shows the whole percent and
  /// "{done} / {total} MB ({pct}%)" in whole mebibytes.
  void set_progress(std::int64_t done, std::int64_t total);
  void set_status(const QString& text);

  QLabel* title_label() const { return title_; }
  QLabel* notes_label() const { return notes_; }  ///< null when omitted
  QLabel* info_label() const { return info_; }
  QProgressBar* progress_bar() const { return bar_; }
  QLabel* status_label() const { return status_; }

  void reject() override {}  // Escape and the window's close button do nothing

 private:
  QLabel* title_ = nullptr;
  QLabel* notes_ = nullptr;
  QLabel* info_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* status_ = nullptr;
};

/// Carries progress from the download's thread to the GUI thread, coalesced: the latest
/// (done, total) pair wins, and at most one delivery is outstanding at any time, so thousands
/// of callbacks cost the GUI thread a handful of updates.
class ProgressRelay {
 public:
  /// `post` queues a call on the GUI thread; `apply` runs there with the latest pair.
  using Post = std::function<void(std::function<void()>)>;
  using Apply = std::function<void(std::uint64_t done, std::uint64_t total)>;
  ProgressRelay(Post post, Apply apply) : post_(std::move(post)), apply_(std::move(apply)) {}

  /// From any thread; returns at once.
  void push(std::uint64_t done, std::uint64_t total);

 private:
  void deliver();

  Post post_;
  Apply apply_;
  std::mutex mutex_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  std::atomic<bool> pending_{false};
};

/// What the start-up step needs; update_step_deps() fills it from an Updater.
struct UpdateStepDeps {
  std::function<std::optional<updater::UpdateInfo>(double timeout_seconds)> check;
  std::function<updater::ApplyResult(const updater::UpdateInfo&, const net::ProgressFn&)> apply;
  std::function<std::filesystem::path()> log_path;
  std::string running_version;  ///< "": the build's version
  std::chrono::milliseconds success_close{1500};
  std::chrono::milliseconds failure_close{3500};
  /// Called on the GUI thread after each progress update reaches the dialog (tests).
  std::function<void(UpdateDialog&)> on_progress_shown;
  /// Called on the GUI thread once the outcome is in the status label and the dialog's
  /// "close_timer" runs (tests).
  std::function<void(UpdateDialog&)> on_outcome;
};

/// The failure status: "Actualizacion fallida ({reason}). Sigo con v{version}.\nLog: {path}".
QString failure_status(const std::string& reason, const std::string& version,
                       const std::filesystem::path& log_path);

/// Checks with a 4 s limit; with no offer returns false at once and shows nothing. Otherwise
/// needs a QApplication and runs show_update().
bool run_update_step(const UpdateStepDeps& deps);

/// Shows the dialog for `offer`, applies it on a worker thread and shows the outcome until the
/// dialog closes itself. True: the external updater has started and the process must end.
bool show_update(const UpdateStepDeps& deps, const updater::UpdateInfo& offer);

}  // namespace tavro_agent::ui
