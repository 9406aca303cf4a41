// The Qt window with a real web view (offscreen): event scripts that arrive before the page
// has loaded, from several threads, the page's calls through the web channel with their
// return values, and navigation that must stay on the agent's page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QVariant>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "tavro_agent/web_app/api.h"
#include "tavro_agent/web_app/window_qt.h"

namespace tavro_agent::web_app {
namespace {

using testing::TempDir;

QApplication* app() {
  static QApplication* instance = [] {
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "window_test";
    static char* argv[] = {name, nullptr};
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return new QApplication(argc, argv);
  }();
  return instance;
}

/// Spins the event loop until `done` or the time runs out.
bool spin_until(const std::function<bool()>& done, int ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

QVariant run_js(QtWindow& w, const QString& script) {
  QVariant out;
  bool got = false;
  w.view()->page()->runJavaScript(script, [&](const QVariant& v) {
    out = v;
    got = true;
  });
  EXPECT_TRUE(spin_until([&] { return got; })) << script.toStdString();
  return out;
}

const char* kPage = R"(<!DOCTYPE html><html><body><script>
  window.got = [];
  window.onPyEvent = (e) => window.got.push(e);
  window.answers = [];
  new QWebChannel(qt.webChannelTransport, (ch) => {
    window.api = ch.objects.api;
    window.channelReady = true;
  });
</script></body></html>)";

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    testing::write_bytes(dir_ / "index.html", kPage);
    ApiDeps deps;
    deps.load_identity = [] { return Identity{}; };
    deps.save_identity = [](const Identity&) {};
    api_ = std::make_unique<Api>(std::move(deps));
    window_ = std::make_unique<QtWindow>(*api_, dir_ / "index.html", "RadadUV v0");
  }
  void TearDown() override {
    api_.reset();
    window_.reset();
  }

  TempDir dir_;
  std::unique_ptr<Api> api_;
  std::unique_ptr<QtWindow> window_;
};

TEST_F(WindowTest, ScriptsBeforeLoadArriveAfterItFromEveryThreadInTheirOrder) {
  EXPECT_EQ(window_->view()->windowTitle().toStdString(), "RadadUV v0");
  EXPECT_EQ(window_->view()->minimumSize(), QSize(420, 560));
  EXPECT_EQ(window_->view()->size(), QSize(500, 780));

  // Pushed while the page is still loading (nothing has run the event loop yet).
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        window_->evaluate_js("window.onPyEvent({\"t\":" + std::to_string(t) +
                             ",\"i\":" + std::to_string(i) + ",\"s\":\"¿Qué? ⏹\"})");
      }
    });
  }
  for (auto& th : threads) th.join();

  ASSERT_TRUE(spin_until([&] {
    return run_js(*window_, "window.got ? window.got.length : -1").toInt() == kThreads * kEach;
  }));
  // Each thread's events in the order it pushed them, text intact.
  QVariant ordered = run_js(*window_, R"((() => {
      const last = {};
      for (const e of window.got) {
        if (e.s !== "¿Qué? ⏹") return "bad text";
        if ((last[e.t] ?? -1) !== e.i - 1) return "out of order";
        last[e.t] = e.i;
      }
      return "ok";
    })())");
  EXPECT_EQ(ordered.toString().toStdString(), "ok");

  // Once the loop has ended, scripts are refused so the controller logs and drops them.
  window_->shut();
  EXPECT_THROW(window_->evaluate_js("1"), std::exception);
}

TEST_F(WindowTest, PageCallsReachTheControllerAndReturnValuesComeBack) {
  ASSERT_TRUE(spin_until([&] { return run_js(*window_, "!!window.channelReady").toBool(); }));
  // A pasted image: the chip comes back as the call's result; an undecodable one gives null.
  run_js(*window_, R"(
      api.add_pasted_image("", "data:;base64,iVBORw0KGgo=", (r) => window.answers.push(JSON.parse(r)));
      api.add_pasted_image("x.png", "no comma here", (r) => window.answers.push(JSON.parse(r)));
      api.add_pasted_image("y.png", "data:image/jpeg;base64,/9j/4A==", (r) => window.answers.push(JSON.parse(r)));
      true)");
  ASSERT_TRUE(
      spin_until([&] { return run_js(*window_, "window.answers.length").toInt() == 3; }));
  QString answers = run_js(*window_, "JSON.stringify(window.answers)").toString();
  EXPECT_EQ(answers.toStdString(),
            R"([{"id":1,"name":"imagen.png","mime":"image/png","size":8,"kind":"image"},)"
            R"(null,)"
            R"({"id":2,"name":"y.png","mime":"image/jpeg","size":4,"kind":"image"}])");

  // A removed attachment's id is not reused; ids from the page may arrive as numbers.
  run_js(*window_, R"(api.remove_attachment(2); api.remove_attachment(1.0);
      api.add_pasted_image("z.png", "data:image/png;base64,AAAA", (r) => window.answers.push(JSON.parse(r)));
      true)");
  ASSERT_TRUE(
      spin_until([&] { return run_js(*window_, "window.answers.length").toInt() == 4; }));
  EXPECT_EQ(run_js(*window_, "window.answers[3].id").toInt(), 3);

  // Events the controller pushes reach the page's onPyEvent.
  api_->attach(window_.get());
  api_->set_mode("programmer");
  ASSERT_TRUE(spin_until([&] {
    return run_js(*window_, "JSON.stringify(window.got)").toString() ==
           R"([{"type":"agent_mode","mode":"programmer"}])";
  }));
}

TEST_F(WindowTest, ThePageCannotNavigateAwayFromItself) {
  ASSERT_TRUE(spin_until([&] { return run_js(*window_, "!!window.channelReady").toBool(); }));
  const QUrl home = window_->view()->url();
  run_js(*window_, "location.href = 'https://example.invalid/'; true");
  run_js(*window_, "window.open('https://example.invalid/popup'); true");
  // Give a refused navigation time to have happened if it were allowed.
  QElapsedTimer t;
  t.start();
  spin_until([&] { return t.elapsed() > 1500; });
  EXPECT_EQ(window_->view()->url(), home);
  EXPECT_TRUE(run_js(*window_, "!!window.channelReady").toBool()) << "the page was replaced";
}

}  // namespace
}  // namespace tavro_agent::web_app
