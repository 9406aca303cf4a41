/*
 * Implements the controller's Window on Qt WebEngine. QtWindow builds a MainView holding an
 * AgentPage, injects the web channel's client script and registers a PageBridge as "api", through
 * which page calls reach the controller. Calls from other threads reach the GUI thread through the
 * parentless context object gui_: calls that need no answer are queued with post, and calls that
 * need an answer block in on_gui. Scripts for the page wait in waiting_ until a load has finished
 * and then run in order; after shut(), evaluate_js throws. AgentPage keeps the main frame on its
 * home page and hands clicked http, https and mailto links to the system browser.
 */
#include "tavro_agent/web_app/window_qt.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QEventLoop>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QThread>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include <cmath>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tavro_agent/base/logging.h"
#include "tavro_agent/web_app/api.h"

namespace tavro_agent::web_app {
namespace {

auto log() { return base::logger("web"); }

// Until a QCoreApplication exists, no thread counts as the GUI thread.
bool on_gui_thread() {
  return QCoreApplication::instance() != nullptr &&
         QThread::currentThread() == QCoreApplication::instance()->thread();
}

/// Runs `fn` on the GUI thread and waits for its value; directly when already there.
/// Exceptions travel back to the caller instead of into Qt's event loop.
template <typename T>
T on_gui(QObject* context, std::function<T()> fn) {
  // On the GUI thread, a blocking queued call would wait for itself forever, so fn runs inline
  // instead.
  if (on_gui_thread()) return fn();
  std::optional<T> value;
  std::exception_ptr error;
  // BlockingQueuedConnection parks the caller until the lambda has run on context's thread, so the
  // references the lambda captures stay valid. invokeMethod returns false when the call could not
  // be queued.
  bool ran = QMetaObject::invokeMethod(
      context,
      [&] {
        try {
          value = fn();
        } catch (...) {
          error = std::current_exception();
        }
      },
      Qt::BlockingQueuedConnection);
  if (!ran) throw std::runtime_error("the window is not available");
  if (error) std::rethrow_exception(error);
  if (!value) throw std::runtime_error("the window did not answer");
  return std::move(*value);
}

/// Queues `fn` on the GUI thread without waiting (runs it at once when already there only if
/// `direct` is set; otherwise keeps the order of everything queued before).
void post(QObject* context, std::function<void()> fn) {
  // Calls queued on the same context run in the order they were posted; evaluate_js relies on this
  // to keep scripts in order.
  QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

std::string str(const QString& s) { return s.toStdString(); }

/// An integer argument from the page: a number (cut toward zero) or a numeric text.
std::optional<long long> integer_arg(const QJsonValue& v) {
  // For example, 12.9 gives 12, -3.7 gives -3 and " 42 " gives 42. NaN, infinity, "4x", booleans
  // and every other JSON type give nothing.
  if (v.isDouble()) {
    double d = v.toDouble();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.isString()) {
    bool ok = false;
    long long n = v.toString().trimmed().toLongLong(&ok);
    if (ok) return n;
  }
  return std::nullopt;
}

/// A page that exists only to catch a window the main page asked for (a link with a target)
/// and hand its address to the system browser.
class PopupCatcher : public QWebEnginePage {
 public:
  PopupCatcher(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

 protected:
  // Each request hands its address on (for http, https and mailto only), schedules the page's
  // deletion and is refused, so the popup never loads or shows anything.
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    if (url.scheme() == "http" || url.scheme() == "https" || url.scheme() == "mailto") {
      QDesktopServices::openUrl(url);
    }
    deleteLater();
    return false;
  }
};

// On failure the error is logged and an empty script is injected as is; the page still loads.
QString qwebchannel_source() {
  QFile f(":/qtwebchannel/qwebchannel.js");
  if (!f.open(QIODevice::ReadOnly)) {
    log()->error("qwebchannel.js is missing from the Qt resources");
    return {};
  }
  return QString::fromUtf8(f.readAll());
}

}  // namespace

// ---------------------------------------------------------------------------- PageBridge

PageBridge::PageBridge(Api& api, QObject* parent) : QObject(parent), api_(api) {}

// Each slot runs on the GUI thread, turns QStrings into std::string and forwards to the
// controller.
void PageBridge::frontend_ready() { api_.frontend_ready(); }
void PageBridge::login(const QString& email, const QString& password) {
  api_.login(str(email), str(password));
}
void PageBridge::send(const QString& text) { api_.send(str(text)); }
void PageBridge::stop() { api_.stop(); }
void PageBridge::confirm(const QString& cid, bool approved) { api_.confirm(str(cid), approved); }
void PageBridge::new_conversation() { api_.new_conversation(); }
void PageBridge::history(const QString& kind) { api_.history(str(kind)); }
void PageBridge::resume(const QJsonValue& conversation_id) {
  // A non-numeric id is logged and dropped, so it never reaches the controller.
  if (auto id = integer_arg(conversation_id)) {
    api_.resume(*id);
  } else {
    log()->warn("resume ignored: the conversation id is not a number");
  }
}
void PageBridge::set_auto(bool on) { api_.set_auto(on); }
void PageBridge::set_mode(const QString& mode) { api_.set_mode(str(mode)); }
void PageBridge::set_unattended(bool on) { api_.set_unattended(on); }
QString PageBridge::pick_files() {
  // The chosen files are read on a thread of their own while this (GUI) thread keeps the
  // window drawing and answering; the dialog itself still opens here, asked for by that
  // thread. One pick at a time: a second click meanwhile gets nothing.
  if (picking_) return QStringLiteral("[]");
  // picking_ is set before the nested loop starts. While wait.exec() runs, the page can call
  // pick_files again on this same thread, and that re-entrant call gets the empty list.
  picking_ = true;
  QEventLoop wait;
  std::string result = "[]";
  // Any blocking on_gui call the controller makes from this reader thread is answered by the
  // nested loop below. Calling join() alone here, without the loop, would deadlock it.
  std::thread reader([&] {
    try {
      result = api_.pick_files().dump();
    } catch (const std::exception& e) {
      log()->error("pick_files failed: {}", e.what());
    }
    // The quit is queued, so it still takes effect when the reader finishes before wait.exec() has
    // started.
    QMetaObject::invokeMethod(&wait, &QEventLoop::quit, Qt::QueuedConnection);
  });
  wait.exec();
  // join makes the reader's write to result visible here and ends every use of the captured
  // locals.
  reader.join();
  picking_ = false;
  return QString::fromStdString(result);
}
QString PageBridge::add_pasted_image(const QString& name, const QString& data_url) {
  return QString::fromStdString(api_.add_pasted_image(str(name), str(data_url)).dump());
}
// Unlike resume, a non-numeric id is ignored without a log line.
void PageBridge::remove_attachment(const QJsonValue& att_id) {
  if (auto id = integer_arg(att_id)) api_.remove_attachment(*id);
}
void PageBridge::open_remote_console() { api_.open_remote_console(); }
void PageBridge::stop_gui_session() { api_.stop_gui_session(); }
void PageBridge::minimize() { api_.minimize(); }
void PageBridge::quit() { api_.quit(); }

// ---------------------------------------------------------------------------- AgentPage

AgentPage::AgentPage(const QUrl& home, QObject* parent)
    : QWebEnginePage(parent), home_(home) {}

bool AgentPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) {
  // Subframes may load only local files, about: and data: URLs; anything else is refused without a
  // log line.
  if (!main_frame) return url.isLocalFile() || url.scheme() == "about" || url.scheme() == "data";
  // Query and fragment are ignored, so index.html?x#y still counts as home; this keeps reloads and
  // in-page anchors working.
  if (url.adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery) == home_) return true;
  // Only clicked links go to the system browser; scripted or typed navigation elsewhere is refused
  // and logged.
  if (type == NavigationTypeLinkClicked &&
      (url.scheme() == "http" || url.scheme() == "https" || url.scheme() == "mailto")) {
    QDesktopServices::openUrl(url);
  } else {
    log()->warn("navigation away from the page refused");
  }
  return false;
}

// Every new window the page asks for gets a throwaway PopupCatcher that never shows.
QWebEnginePage* AgentPage::createWindow(WebWindowType) {
  return new PopupCatcher(profile(), this);
}

void AgentPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level,
                                         const QString& message, int line,
                                         const QString& source) {
  // Info messages are dropped; other levels go to the log with the script's file name and line.
  if (level == InfoMessageLevel) return;
  log()->warn("page: {} ({}:{})", message.toStdString(),
                 QUrl(source).fileName().toStdString(), line);
}

// ---------------------------------------------------------------------------- MainView

MainView::MainView() = default;

// closed is emitted only when the close was accepted, so the loop ends only when the main view
// really closes.
void MainView::closeEvent(QCloseEvent* event) {
  QWebEngineView::closeEvent(event);
  if (event->isAccepted()) emit closed();
}

void MainView::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  const std::pair<QWebEnginePage::WebAction, const char*> actions[] = {
      {QWebEnginePage::Cut, "Cortar"},
      {QWebEnginePage::Copy, "Copiar"},
      {QWebEnginePage::Paste, "Pegar"},
      {QWebEnginePage::SelectAll, "Seleccionar todo"},
  };
  for (const auto& [id, text] : actions) {
    // The page's own actions are reused, so their enabled state follows the selection and
    // clipboard; only their text is replaced.
    QAction* a = page()->action(id);
    a->setText(QString::fromUtf8(text));
    menu.addAction(a);
  }
  menu.exec(event->globalPos());
}

// ---------------------------------------------------------------------------- QtWindow

QtWindow::QtWindow(Api& api, const std::filesystem::path& page, const QString& title) {
  gui_ = new QObject();  // parentless: outlives the view for calls queued late
  // The view is a top-level window with no parent; only the destructor deletes it.
  view_ = new MainView();
  const QUrl home = QUrl::fromLocalFile(QString::fromStdString(page.string()));
  auto* agent_page = new AgentPage(home, view_);
  view_->setPage(agent_page);

  QWebEngineSettings* settings = agent_page->settings();
  // The local page gets no access to remote URLs, cannot open windows from script and runs no
  // plugins.
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);

  // The channel's client script, before any script of the page runs.
  QWebEngineScript channel_js;
  channel_js.setName("qwebchannel");
  // Injecting at DocumentCreation in the main world defines QWebChannel before the page's own
  // scripts run; subframes do not get it.
  channel_js.setInjectionPoint(QWebEngineScript::DocumentCreation);
  channel_js.setWorldId(QWebEngineScript::MainWorld);
  channel_js.setRunsOnSubFrames(false);
  channel_js.setSourceCode(qwebchannel_source());
  agent_page->scripts().insert(channel_js);

  // The bridge is a child of the view and the channel a child of the page, so both go with the
  // view.
  bridge_ = new PageBridge(api, view_);
  auto* channel = new QWebChannel(agent_page);
  channel->registerObject(QStringLiteral("api"), bridge_);
  agent_page->setWebChannel(channel);

  // gui_ is the context object, so the handlers run on the GUI thread and stop once the destructor
  // deletes gui_, before the view.
  QObject::connect(agent_page, &QWebEnginePage::loadStarted, gui_,
                   [this] { on_load_started(); });
  QObject::connect(agent_page, &QWebEnginePage::loadFinished, gui_,
                   [this](bool ok) { on_load_finished(ok); });

  view_->setWindowTitle(title);
  view_->resize(500, 780);
  view_->setMinimumSize(420, 560);

  // A missing page is only logged; the view still loads it, and the failed load still flushes the
  // waiting scripts.
  if (!std::filesystem::exists(page)) log()->error("page not found: {}", page.string());
  view_->load(home);
}

QtWindow::~QtWindow() {
  // The desktop process never gets here; tests do. Calls still queued for the window go
  // with their context.
  delete gui_;
  delete view_;
}

void QtWindow::shut() { shut_ = true; }

// A new load, a reload included, holds back scripts until it finishes, so no script runs in a
// half-built document.
void QtWindow::on_load_started() { loaded_ = false; }

void QtWindow::on_load_finished(bool ok) {
  if (!ok) log()->error("the page did not load");
  // loaded_ is set even after a failed load, so waiting scripts never pile up; they run against
  // whatever the page then holds.
  loaded_ = true;
  while (!waiting_.empty()) {
    QString s = std::move(waiting_.front());
    waiting_.pop_front();
    view_->page()->runJavaScript(s);
  }
}

void QtWindow::run_script(const QString& script) {
  // A script also waits while older ones are still queued, so it cannot overtake them.
  if (!loaded_ || !waiting_.empty()) {
    waiting_.push_back(script);
    return;
  }
  view_->page()->runJavaScript(script);
}

void QtWindow::evaluate_js(const std::string& script) {
  // shut_ is atomic because any thread may call here while run_window sets it after exec()
  // returns.
  if (shut_) throw std::runtime_error("the window is closed");
  // Always queued, even from the GUI thread, so that scripts keep the order they were given in.
  QString s = QString::fromStdString(script);
  // The lambda owns its copy of the script, because the caller's string may be gone before the GUI
  // thread runs it.
  post(gui_, [this, s = std::move(s)] {
    if (view_) run_script(s);
  });
}

void QtWindow::show() {
  post(gui_, [this] {
    // Clearing only the minimized bit keeps a maximized or full-screen state; raise and
    // activateWindow bring the window to the front.
    view_->setWindowState(view_->windowState() & ~Qt::WindowMinimized);
    view_->show();
    view_->raise();
    view_->activateWindow();
  });
}

void QtWindow::hide() {
  post(gui_, [this] { view_->hide(); });
}

void QtWindow::minimize() {
  post(gui_, [this] { view_->showMinimized(); });
}

void QtWindow::close() {
  // From the GUI thread (the page's `quit`) the window must be closed before the process ends.
  if (on_gui_thread()) {
    // Closing directly emits closed at once; a queued close would run only after the current call
    // has returned.
    view_->close();
    return;
  }
  post(gui_, [this] { view_->close(); });
}

std::vector<std::filesystem::path> QtWindow::open_file_dialog() {
  return on_gui<std::vector<std::filesystem::path>>(gui_, [this] {
    // The dialog is parented to the main view, so it is modal over it; a cancel yields an empty
    // list and so an empty vector.
    QStringList names =
        QFileDialog::getOpenFileNames(view_, QString::fromUtf8("Adjuntar archivos"));
    std::vector<std::filesystem::path> paths;
    paths.reserve(static_cast<size_t>(names.size()));
    for (const QString& n : names) paths.emplace_back(n.toStdString());
    return paths;
  });
}

bool QtWindow::open_window(const std::string& title, const std::string& url, int width,
                           int height, bool maximized) {
  const QString qtitle = QString::fromStdString(title);
  // StrictMode rejects a malformed address here, on the caller's thread, before the GUI thread is
  // asked.
  const QUrl qurl(QString::fromStdString(url), QUrl::StrictMode);
  if (!qurl.isValid()) return false;
  return on_gui<bool>(gui_, [=] {
    // Each console is a top-level window that deletes itself when closed; nothing else keeps a
    // pointer to it.
    auto* console = new QWebEngineView();
    console->setAttribute(Qt::WA_DeleteOnClose);
    console->setWindowTitle(qtitle);
    console->resize(width, height);
    console->load(qurl);
    if (maximized) {
      console->showMaximized();
    } else {
      console->show();
    }
    return true;
  });
}

bool QtWindow::open_in_browser(const std::string& url) {
  const QUrl qurl(QString::fromStdString(url), QUrl::StrictMode);
  if (!qurl.isValid()) return false;
  // The result is QDesktopServices' own answer: false when the URL could not be opened.
  return on_gui<bool>(gui_, [=] { return QDesktopServices::openUrl(qurl); });
}

}  // namespace tavro_agent::web_app
