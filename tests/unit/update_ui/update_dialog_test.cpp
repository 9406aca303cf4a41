// The update dialog offscreen, and the start-up step driven by a fake updater: what the user
// reads at each stage, how long the outcome stays, and the progress crossing to the GUI thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavro_agent/ui/update_dialog.h"
#include "tavro_agent/version.h"

// Failures print the text, not its UTF-16 units.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace tavro_agent::ui {
namespace {

// Bytes in one mebibyte. The progress text shows sizes as whole multiples of this, so the progress
// cases below are built from it.
constexpr std::int64_t kMiB = 1024 * 1024;

// Creates one QApplication for the whole test binary on the first call and returns that same
// object on every later call. The offscreen platform is set before construction, so no display is
// needed.
QApplication* app() {
  static QApplication* instance = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // argc, argv and the name they point at are static because QApplication keeps referring to
    // them for as long as it lives, which is longer than this lambda runs.
    static int argc = 1;
    static char name[] = "update_dialog_test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return instance;
}

class UpdateDialogTest : public ::testing::Test {
 protected:
  // Widgets can only be built once an application exists, so each fixture test makes sure of it
  // here before its body runs.
  void SetUp() override { app(); }
};

// Builds the offer used by the step tests. It has version 2.0.0, a loopback download address, a
// digest of 64 'a' characters, and the given notes, which may be absent.
updater::UpdateInfo offer(std::optional<std::string> notes = "Mejoras") {
  updater::UpdateInfo info;
  info.version = "2.0.0";
  info.download_url = "http://127.0.0.1:1/download/x";
  info.sha256 = std::string(64, 'a');
  info.notes = std::move(notes);
  return info;
}

// Checks the dialog as built: title, window flags, modality, size, each label's text and format,
// the idle progress bar, and the order of the widgets in its layout.
TEST_F(UpdateDialogTest, ShowsTheVersionsTextsAndLookInOneColumn) {
  UpdateDialog d("1.4.6", "2.0.0", QString("Corrige la bandeja"));
  EXPECT_EQ(d.windowTitle(), "RadadUV - Actualizacion disponible");
  EXPECT_TRUE(d.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(d.isModal());
  EXPECT_EQ(d.size(), QSize(420, 220));
  EXPECT_EQ(d.title_label()->text(), "<b>Nueva version disponible: 2.0.0</b> (actual 1.4.6)");
  EXPECT_EQ(d.title_label()->textFormat(), Qt::RichText);
  ASSERT_NE(d.notes_label(), nullptr);
  EXPECT_EQ(d.notes_label()->text(), "Corrige la bandeja");
  EXPECT_EQ(d.info_label()->text(), "Se descargara, verificara y reinstalara automaticamente.");
  EXPECT_EQ(d.progress_bar()->minimum(), 0);
  EXPECT_EQ(d.progress_bar()->maximum(), 100);
  EXPECT_EQ(d.progress_bar()->value(), 0);
  EXPECT_EQ(d.progress_bar()->text(), "preparando 0%");
  EXPECT_EQ(d.status_label()->text(), "");
  EXPECT_EQ(d.status_label()->styleSheet(), "color:#555;");

  // Top to bottom, as laid out.
  std::vector<QWidget*> order;
  // Collects each layout item's widget in layout order, so the comparison below checks the
  // vertical order and not just which widgets are present.
  for (int i = 0; i < d.layout()->count(); ++i) order.push_back(d.layout()->itemAt(i)->widget());
  EXPECT_EQ(order, (std::vector<QWidget*>{d.title_label(), d.notes_label(), d.info_label(),
                                          d.progress_bar(), d.status_label()}));

  d.set_status("Descargando...");
  EXPECT_EQ(d.status_label()->text(), "Descargando...");
}

// Absent notes, a null QString and an empty QString all drop the notes label. The layout then
// holds four items, and only three QLabel children exist.
TEST_F(UpdateDialogTest, OmitsTheNotesLabelWhenThereAreNone) {
  for (const std::optional<QString>& notes :
       {std::optional<QString>(), std::optional(QString()), std::optional(QString(""))}) {
    UpdateDialog d("1.4.6", "2.0.0", notes);
    EXPECT_EQ(d.notes_label(), nullptr);
    EXPECT_EQ(d.layout()->count(), 4);
    EXPECT_EQ(d.findChildren<QLabel*>().size(), 3);
  }
}

// Texts from the manifest are never taken as markup. The version is escaped inside the rich-text
// title, and the notes and status are plain text, so their tags appear literally.
TEST_F(UpdateDialogTest, ManifestTextsShowAsWritten) {
  UpdateDialog d("1.4.6", "2.0<b>x</b>", QString("<img src=x> & <i>nada</i>"));
  EXPECT_EQ(d.title_label()->text(),
            "<b>Nueva version disponible: 2.0&lt;b&gt;x&lt;/b&gt;</b> (actual 1.4.6)");
  EXPECT_EQ(d.notes_label()->textFormat(), Qt::PlainText);
  d.set_status("a <b>b</b>");
  EXPECT_EQ(d.status_label()->textFormat(), Qt::PlainText);
}

// The expected values follow truncating division. For example, done = kMiB-1 and total = 2*kMiB
// give (kMiB-1)*100/(2*kMiB), which is 49.99 and becomes 49. The megabytes show 0 / 2, not 1 / 2.
TEST_F(UpdateDialogTest, ProgressInWholePercentAndWholeMebibytes) {
  struct Case {
    std::int64_t done, total;
    int value;
    const char* text;
  };
  const Case cases[] = {
      {0, 10 * kMiB, 0, "0 / 10 MB (0%)"},
      {kMiB - 1, 2 * kMiB, 49, "0 / 2 MB (49%)"},  // both truncated, not rounded
      {3 * kMiB - 1, 256 * kMiB, 1, "2 / 256 MB (1%)"},
      {199, 200, 99, "0 / 0 MB (99%)"},
      {256 * kMiB, 256 * kMiB, 100, "256 / 256 MB (100%)"},
      {5LL * 1024 * kMiB, 8LL * 1024 * kMiB, 62, "5120 / 8192 MB (62%)"},  // past 32-bit sizes
  };
  // A fresh dialog for each case, so no earlier value carries over into the bar.
  for (const Case& c : cases) {
    UpdateDialog d("1.4.6", "2.0.0", std::nullopt);
    d.set_progress(c.done, c.total);
    EXPECT_EQ(d.progress_bar()->value(), c.value) << c.done << "/" << c.total;
    EXPECT_EQ(d.progress_bar()->text(), c.text) << c.done << "/" << c.total;
  }

  // An unknown total leaves what the bar shows.
  UpdateDialog d("1.4.6", "2.0.0", std::nullopt);
  for (std::int64_t total : {0LL, -1LL}) d.set_progress(5, total);
  EXPECT_EQ(d.progress_bar()->text(), "preparando 0%");
  d.set_progress(kMiB, 4 * kMiB);
  // A zero total after a valid 1 of 4 MB leaves the bar at 25%, even though done has grown to 3
  // MB.
  d.set_progress(3 * kMiB, 0);
  EXPECT_EQ(d.progress_bar()->value(), 25);
  EXPECT_EQ(d.progress_bar()->text(), "1 / 4 MB (25%)");
}

// The relay gets a poster, which here collects callables in a vector, and an applier. While one
// delivery is pending, further pushes only replace the stored pair. So 10000 pushes queue a single
// callable, and that callable applies the last pair.
TEST(ProgressRelayTest, KeepsOneDeliveryOutstandingAndDeliversTheLatestPair) {
  std::vector<std::function<void()>> queued;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> applied;
  ProgressRelay relay([&](std::function<void()> fn) { queued.push_back(std::move(fn)); },
                      [&](std::uint64_t d, std::uint64_t t) { applied.emplace_back(d, t); });

  for (std::uint64_t i = 1; i <= 10000; ++i) relay.push(i, 10000);
  ASSERT_EQ(queued.size(), 1u);
  // Running the queued callable applies whatever pair is stored when it runs, here the last one
  // pushed.
  queued[0]();
  EXPECT_EQ(applied, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10000, 10000}}));

  // Once delivered, the next pair posts again.
  relay.push(7, 9);
  ASSERT_EQ(queued.size(), 2u);
  queued[1]();
  EXPECT_EQ(applied.back(), (std::pair<std::uint64_t, std::uint64_t>{7, 9}));
}

// With no offer, the step returns false, calls check once with a limit of 4, never calls apply,
// and adds no top-level window. The window count is compared before and after.
TEST_F(UpdateDialogTest, NoOfferShowsNothingAndAppliesNothing) {
  const auto before = QApplication::topLevelWidgets().size();
  std::vector<double> limits;
  bool applied = false;
  UpdateStepDeps deps;
  deps.check = [&](double s) -> std::optional<updater::UpdateInfo> {
    limits.push_back(s);
    return std::nullopt;
  };
  deps.apply = [&](const updater::UpdateInfo&, const net::ProgressFn&) {
    applied = true;
    return updater::ApplyResult{true, "ok"};
  };
  EXPECT_FALSE(run_update_step(deps));
  EXPECT_EQ(limits, std::vector<double>{4});
  EXPECT_FALSE(applied);
  EXPECT_EQ(QApplication::topLevelWidgets().size(), before);

  // A check that raises counts as no offer too.
  deps.check = [](double) -> std::optional<updater::UpdateInfo> {
    throw std::runtime_error("sin red");
  };
  EXPECT_FALSE(run_update_step(deps));
  EXPECT_FALSE(applied);
}

/// What the user saw during one run of the step.
struct Seen {
  bool returned = false;
  QString status_during;  // while the download reported progress
  bool visible_during = false;
  int deliveries = 0;   // progress updates that reached the dialog
  QString status, bar;  // the outcome
  // Interval of the running close timer at the outcome, in milliseconds. It stays -1 when no such
  // timer is found or it is not active.
  int close_ms = -1;
  // True only when the dialog was both visible and modal at the outcome.
  bool visible_at_outcome = false;
  // The version that reached apply, which shows the offer from check was passed on.
  std::string applied_version;
};

// Runs the step with an offer that always exists and the given apply body. Hooks record what the
// dialog shows when progress reaches it and again at the outcome. Close delays of 15 and 25 ms
// keep each run short and let the two outcomes be told apart by interval alone.
Seen run_step(std::function<updater::ApplyResult(const net::ProgressFn&)> apply,
              std::optional<std::string> notes = "Mejoras") {
  Seen seen;
  UpdateStepDeps deps;
  deps.check = [&](double) { return std::optional(offer(notes)); };
  deps.apply = [&](const updater::UpdateInfo& info, const net::ProgressFn& progress) {
    seen.applied_version = info.version;
    return apply(progress);
  };
  // A fixed log path, so the failure text, which names the log, can be compared exactly.
  deps.log_path = [] { return std::filesystem::path("/datos/updater.log"); };
  deps.success_close = std::chrono::milliseconds(15);
  deps.failure_close = std::chrono::milliseconds(25);
  deps.on_progress_shown = [&](UpdateDialog& d) {
    ++seen.deliveries;
    seen.status_during = d.status_label()->text();
    seen.visible_during = d.isVisible();
  };
  deps.on_outcome = [&](UpdateDialog& d) {
    seen.status = d.status_label()->text();
    seen.bar = d.progress_bar()->text();
    seen.visible_at_outcome = d.isVisible() && d.isModal();
    // The timer is found by its object name. Its interval, read while active, shows which of the
    // two delays was chosen.
    if (auto* t = d.findChild<QTimer*>("close_timer"); t && t->isActive()) {
      seen.close_ms = t->interval();
    }
  };
  seen.returned = run_update_step(deps);
  return seen;
}

// Success gives the install text and the 15 ms delay. Every failure names its reason, or a
// placeholder for an empty one or the exception text, states the running version, appends the log
// path, and uses the 25 ms delay.
TEST_F(UpdateDialogTest, OutcomeTextsAndHowLongTheyStay) {
  // The running version that the failure text says is kept.
  const std::string v = kVersion;
  struct Case {
    const char* name;
    std::function<updater::ApplyResult()> apply;
    bool ok;
    std::string status;
  };
  const Case cases[] = {
      {"handed over",
       [] {
         return updater::ApplyResult{true, "ok"};
       },
       true, "Instalando y reiniciando..."},
      {"download failed",
       [] {
         return updater::ApplyResult{false, "descarga: timeout"};
       },
       false,
       "Actualizacion fallida (descarga: timeout). Sigo con v" + v + ".\nLog: /datos/updater.log"},
      {"no reason",
       [] {
         return updater::ApplyResult{false, ""};
       },
       false,
       "Actualizacion fallida (razon desconocida). Sigo con v" + v + ".\nLog: /datos/updater.log"},
      {"raised", []() -> updater::ApplyResult { throw std::runtime_error("disco lleno"); }, false,
       "Actualizacion fallida (excepcion: disco lleno). Sigo con v" + v +
           ".\nLog: /datos/updater.log"},
  };
  for (const Case& c : cases) {
    const Seen seen = run_step([&](const net::ProgressFn&) { return c.apply(); });
    EXPECT_EQ(seen.returned, c.ok) << c.name;
    EXPECT_EQ(seen.applied_version, "2.0.0") << c.name;
    EXPECT_EQ(seen.status.toStdString(), c.status) << c.name;
    EXPECT_EQ(seen.close_ms, c.ok ? 15 : 25) << c.name;
    EXPECT_TRUE(seen.visible_at_outcome) << c.name;
    // No total was ever announced: the bar keeps its first text.
    EXPECT_EQ(seen.bar, "preparando 0%") << c.name;
  }
  // The dialog is gone once the step returns.
  app()->processEvents();
  // After pending events are processed, no top-level widget may still be an UpdateDialog.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    EXPECT_EQ(dynamic_cast<UpdateDialog*>(w), nullptr);
  }
}

// Calls progress 20000 times from the thread running apply while the GUI thread is held busy. Once
// released, only one update may reach the dialog, and it must carry the final 80 of 80 MB.
TEST_F(UpdateDialogTest, ThousandsOfProgressCallsReachTheDialogCoalesced) {
  constexpr int kCalls = 20000;
  constexpr std::uint64_t kTotal = 80 * kMiB;
  std::thread::id progress_thread;
  Seen seen = run_step([&](const net::ProgressFn& progress) {
    // Recorded to show that apply ran on a thread other than the one calling run_update_step.
    progress_thread = std::this_thread::get_id();
    // Hold the GUI thread while every callback arrives, so what it receives afterwards is
    // exactly what was queued for it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    std::future<void> held = holding.get_future();
    // Queues a task on the application's thread that signals it has started and then blocks until
    // released. Waiting on held ensures the GUI thread is blocked before the first progress call.
    QMetaObject::invokeMethod(
        app(),
        [&holding, released] {
          holding.set_value();
          released.wait();
        },
        Qt::QueuedConnection);
    held.wait();
    // kTotal*i/kCalls equals kTotal exactly at i = kCalls, so the last pair pushed is 80 MiB of 80
    // MiB.
    for (int i = 1; i <= kCalls; ++i) progress(kTotal * i / kCalls, kTotal);
    release.set_value();
    return updater::ApplyResult{true, "ok"};
  });
  EXPECT_NE(progress_thread, std::this_thread::get_id());
  EXPECT_TRUE(seen.returned);
  EXPECT_EQ(seen.status_during, "Descargando...");
  EXPECT_TRUE(seen.visible_during);
  // One delivery for 20000 calls, because every call arrived while the GUI thread could not run
  // the first queued delivery.
  EXPECT_EQ(seen.deliveries, 1);
  EXPECT_EQ(seen.bar, "80 / 80 MB (100%)");
}

}  // namespace
}  // namespace tavro_agent::ui
