#pragma once
/// The Qt WebEngine window and its page bridge. Every Qt object here lives on the GUI thread;
/// the `Window` operations, which the controller calls from any thread, reach it queued.

#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <atomic>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "tavro_agent/web_app/window_interface.h"

namespace tavro_agent::web_app {

class Api;

/// The object the page's script calls through the web channel (registered as "api"). Each
/// operation forwards to the controller, which returns at once; only `pick_files` waits, for
/// the file dialog (modal, on this GUI thread) and the reading of the chosen files (on a thread
/// of its own, while this one keeps serving the window). Values go back to the page as JSON
/// text, which keeps the controller's member order (Qt's JSON and variant maps sort keys, and
/// the channel of Qt 6.4 sends a returned QJsonValue as an empty array).
class PageBridge : public QObject {
  Q_OBJECT
 public:
  explicit PageBridge(Api& api, QObject* parent = nullptr);

  Q_INVOKABLE void frontend_ready();
  Q_INVOKABLE void login(const QString& email, const QString& password);
  Q_INVOKABLE void send(const QString& text);
  Q_INVOKABLE void stop();
  Q_INVOKABLE void confirm(const QString& cid, bool approved);
  Q_INVOKABLE void new_conversation();
  Q_INVOKABLE void history(const QString& kind);
  Q_INVOKABLE void resume(const QJsonValue& conversation_id);
  Q_INVOKABLE void set_auto(bool on);
  Q_INVOKABLE void set_mode(const QString& mode);
  Q_INVOKABLE void set_unattended(bool on);
  Q_INVOKABLE QString pick_files();
  Q_INVOKABLE QString add_pasted_image(const QString& name, const QString& data_url);
  Q_INVOKABLE void remove_attachment(const QJsonValue& att_id);
  Q_INVOKABLE void open_remote_console();
  Q_INVOKABLE void stop_gui_session();
  Q_INVOKABLE void minimize();
  Q_INVOKABLE void quit();

 private:
  Api& api_;
  bool picking_ = false;  // GUI thread only
};

/// The page of the main window: keeps navigation on the agent's own page and hands links to
/// the system browser, so a link in an assistant message never replaces the chat.
class AgentPage : public QWebEnginePage {
  Q_OBJECT
 public:
  AgentPage(const QUrl& home, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;

 private:
  QUrl home_;
};

/// The main window's view: ends the user-interface loop when closed, and offers only the
/// editing actions in its context menu (no reload or navigation).
class MainView : public QWebEngineView {
  Q_OBJECT
 public:
  MainView();

 signals:
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
};

/// `Window` for the controller, on top of the main view.
class QtWindow : public Window {
 public:
  /// Builds the main window on the GUI thread (the caller's) and starts loading `page`.
  QtWindow(Api& api, const std::filesystem::path& page, const QString& title);
  ~QtWindow() override;

  void evaluate_js(const std::string& script) override;
  void show() override;
  void hide() override;
  void minimize() override;
  void close() override;
  std::vector<std::filesystem::path> open_file_dialog() override;
  bool open_window(const std::string& title, const std::string& url, int width, int height,
                   bool maximized) override;
  bool open_in_browser(const std::string& url) override;

  MainView* view() const { return view_; }
  /// Called once the user-interface loop has ended; later scripts are refused.
  void shut();

 private:
  void on_load_started();
  void on_load_finished(bool ok);
  void run_script(const QString& script);

  // GUI thread only.
  MainView* view_ = nullptr;
  PageBridge* bridge_ = nullptr;
  bool loaded_ = false;
  std::deque<QString> waiting_;
  // Context of the queued calls; never destroyed before the process ends.
  QObject* gui_ = nullptr;
  std::atomic<bool> shut_{false};
};

}  // namespace tavro_agent::web_app
