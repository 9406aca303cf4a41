/*
 * Records everything the controller asks of its window so tests can check it afterwards. Each call
 * appends to one of four lists guarded by one mutex. Events, opened windows and browser URLs also
 * wake the condition variable, so a test can wait for them. Scripts are parsed back into JSON
 * events, and next hands them out through a forward-only cursor that skip_all and rest also use.
 * Tests set the public fields to choose what the operations return or whether hide throws.
 */
#pragma once
// A window that records what the controller asks of it, with waits for the events it gets.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavro_agent/base/json.h"
#include "tavro_agent/web_app/window_interface.h"

namespace tavro_agent::testing {

using base::Json;

class RecordingWindow : public web_app::Window {
 public:
  // One record per open_window call, holding the arguments exactly as given.
  struct OpenedWindow {
    std::string title, url;
    int width = 0, height = 0;
    bool maximized = false;
  };

  // Accepts only scripts of the form window.onPyEvent(<json>). The 17-character prefix must start
  // at position 0, and the script must end in ')'. The text between is parsed as one event. A
  // script of any other shape fails the assertion, which returns from this function before
  // anything is recorded.
  void evaluate_js(const std::string& script) override {
    static const std::string kPrefix = "window.onPyEvent(";
    ASSERT_EQ(script.rfind(kPrefix, 0), 0u) << script;
    ASSERT_EQ(script.back(), ')') << script;
    Json ev = Json::parse(script.substr(kPrefix.size(), script.size() - kPrefix.size() - 1));
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(ev));
    // Wakes any next or wait_until that is waiting, so it can see the new event.
    cv_.notify_all();
  }
  void show() override { op("show"); }
  void hide() override {
    op("hide");
    // The hide is recorded before the throw, so ops() still lists a hide that failed.
    if (fail_hide) throw std::runtime_error("hide failed");
  }
  void minimize() override { op("minimize"); }
  void close() override { op("close"); }
  std::vector<std::filesystem::path> open_file_dialog() override {
    op("dialog");
    return dialog_paths;
  }
  bool open_window(const std::string& title, const std::string& url, int w, int h,
                   bool maximized) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The request is recorded even when open_window_ok is false, so a test can compare its URL
    // with the browser fallback.
    opened_.push_back({title, url, w, h, maximized});
    cv_.notify_all();
    return open_window_ok;
  }
  bool open_in_browser(const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu_);
    browsed_.push_back(url);
    cv_.notify_all();
    return browser_ok;
  }

  /// The first event of `type` after the previous one taken; null (and a failure) on time-out.
  Json next(const std::string& type, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    // The search starts at cursor_ and moves the cursor just past the match. Earlier events of
    // other types are skipped for good. With events [busy, bubble, busy], next("bubble") sets the
    // cursor to 2, and a later next("busy") returns index 2, never index 0. On time-out, found
    // stays null and a non-fatal failure lists every event.
    std::unique_lock<std::mutex> lock(mu_);
    Json found;
    bool ok = cv_.wait_for(lock, timeout, [&] {
      for (size_t i = cursor_; i < events_.size(); ++i) {
        if (events_[i]["type"] == type) {
          found = events_[i];
          cursor_ = i + 1;
          return true;
        }
      }
      return false;
    });
    if (!ok) ADD_FAILURE() << "no \"" << type << "\" event; got " << Json(events_).dump();
    return found;
  }

  /// Waits until `pred` holds for the recorded events.
  bool wait_until(const std::function<bool(const std::vector<Json>&)>& pred,
                  std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate runs with mu_ held, both on every notify and on time-out. Calling this
    // window's locking methods from inside it would deadlock on the non-recursive std::mutex.
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }

  std::vector<Json> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  /// Events from the cursor on (those not yet taken by `next`).
  std::vector<Json> rest() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Copies the events from the cursor to the end and leaves the cursor where it is.
    return {events_.begin() + static_cast<long>(cursor_), events_.end()};
  }
  void skip_all() {
    std::lock_guard<std::mutex> lock(mu_);
    // Later calls to next see only events recorded after this point.
    cursor_ = events_.size();
  }
  std::vector<std::string> ops() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ops_;
  }
  std::vector<OpenedWindow> opened() const {
    std::lock_guard<std::mutex> lock(mu_);
    return opened_;
  }
  std::vector<std::string> browsed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return browsed_;
  }

  // Results that the operations above return. A test sets them before it triggers the operation.
  std::vector<std::filesystem::path> dialog_paths;
  bool open_window_ok = true;
  bool browser_ok = true;
  bool fail_hide = false;

 private:
  // Does not notify cv_, so window operations can be read through ops() but cannot be waited for.
  void op(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    ops_.push_back(name);
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> events_;
  // Index of the first event next will look at. Only next and skip_all move it, and only forward.
  size_t cursor_ = 0;
  std::vector<std::string> ops_;
  std::vector<OpenedWindow> opened_;
  std::vector<std::string> browsed_;
};

/// An event object with members in the given order.
inline Json ev(std::initializer_list<std::pair<std::string, Json>> members) {
  // Members are added in the order given. A repeated key overwrites the earlier value.
  Json j = Json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j;
}

}  // namespace tavro_agent::testing
