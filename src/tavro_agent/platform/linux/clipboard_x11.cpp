// The CLIPBOARD selection on X11 without a toolkit: an unmapped window of our own connection
// owns the selection and a thread of ours answers every request for it (TARGETS, UTF8_STRING,
// TEXT, STRING, large texts in INCR chunks), and reads another owner's text with a time limit.
// The thread is the only user of the connection; callers hand it commands and wait.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tavro_agent/base/text.h"
#include "tavro_agent/platform/linux/x11_connection.h"
#include "tavro_agent/platform/native_desktop.h"

namespace tavro_agent::platform {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Another owner that stops answering (or stops sending INCR chunks) for this long fails the read.
constexpr std::chrono::seconds kReadLimit{3};
// Texts above this go to requestors in INCR chunks of this size.
constexpr size_t kChunk = 256 * 1024;
// A requestor that stops taking INCR chunks for this long is dropped.
constexpr std::chrono::seconds kTransferLimit{10};

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) base::append_utf8(out, c);
  return out;
}

std::string utf8_to_latin1(std::string_view s) {
  std::string out;
  for (char32_t c : base::to_u32(base::decode_utf8_lossy(s))) {
    out.push_back(c < 0x100 ? static_cast<char>(c) : '?');
  }
  return out;
}

class Server {
 public:
  Server() : conn_(std::make_unique<x11::Connection>()) {
    Display* dpy = conn_->display();
    win_ = XCreateSimpleWindow(dpy, conn_->root(), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(dpy, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy, "UTF8_STRING", False);
    targets_ = XInternAtom(dpy, "TARGETS", False);
    incr_ = XInternAtom(dpy, "INCR", False);
    text_ = XInternAtom(dpy, "TEXT", False);
    timestamp_ = XInternAtom(dpy, "TIMESTAMP", False);
    property_ = XInternAtom(dpy, "TAVRO_SELECTION", False);
    stamp_ = XInternAtom(dpy, "TAVRO_TIMESTAMP", False);
    std::string failure = conn_->failure();
    if (!failure.empty()) throw std::runtime_error(failure);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { run(); });
  }

  ~Server() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  bool dead() const { return dead_.load(); }

  std::optional<std::string> read() {
    auto p = std::make_shared<std::promise<std::optional<std::string>>>();
    auto f = p->get_future();
    post([this, p] { start_read(p); });
    if (f.wait_for(kReadLimit * 4) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

  bool write(const std::string& text) {
    auto p = std::make_shared<std::promise<bool>>();
    auto f = p->get_future();
    post([this, p, text] { p->set_value(take_ownership(text)); });
    if (f.wait_for(kReadLimit) != std::future_status::ready) return false;
    return f.get();
  }

 private:
  struct Read {
    std::shared_ptr<std::promise<std::optional<std::string>>> promise;
    Atom target = None;
    bool incr = false;
    std::string data;
    SteadyTime deadline;
  };
  struct Transfer {  // one INCR answer to another client
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> data;
    size_t offset = 0;
    bool finished = false;  // the closing zero-length chunk went out
    SteadyTime deadline;
  };

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (!finished_) {
        jobs_.push_back(std::move(job));
        wake();
        return;
      }
    }
    job();  // the thread is gone: the job sees the lost connection and fails at once
  }

  void wake() {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }

  void run() {
    Display* dpy = conn_->display();
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
      while (!conn_->lost() && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(ev);
      }
      expire();
      XFlush(dpy);
      conn_->failure(false);  // errors about vanished requestors concern nobody
      if (conn_->lost()) break;
      // Idle, the thread sleeps until the server or a caller has something; a read or an
      // INCR answer in progress wakes it to check its time limit.
      ::poll(fds, 2, read_ || !transfers_.empty() ? 100 : -1);
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
    }
    // Whatever still waits learns that it failed.
    if (read_) read_->promise->set_value(std::nullopt);
    read_.reset();
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      dead_.store(true);
      for (auto& job : jobs_) job();
      jobs_.clear();
    }
    // Closed on this thread: after a lost server Xlib's locks are left as this thread had them,
    // and another thread closing the display would wait on them for ever.
    if (!conn_->lost()) XDestroyWindow(conn_->display(), win_);
    conn_.reset();
  }

  // ---- owning the selection ---------------------------------------------------------------

  // A server timestamp for the ownership, as the conventions ask (not CurrentTime): the time of
  // a property change on our own window.
  Time server_time() {
    Display* dpy = conn_->display();
    unsigned char nothing = 0;
    XChangeProperty(dpy, win_, stamp_, XA_STRING, 8, PropModeAppend, &nothing, 0);
    XSync(dpy, False);
    XEvent ev;
    auto is_stamp = [](Display*, XEvent* e, XPointer arg) -> Bool {
      auto* self = reinterpret_cast<Server*>(arg);
      return e->type == PropertyNotify && e->xproperty.window == self->win_ &&
             e->xproperty.atom == self->stamp_;
    };
    if (XCheckIfEvent(dpy, &ev, is_stamp, reinterpret_cast<XPointer>(this))) {
      return ev.xproperty.time;
    }
    return CurrentTime;
  }

  bool usable() const { return conn_ && !conn_->lost(); }

  bool take_ownership(const std::string& text) {
    if (!usable()) return false;
    Display* dpy = conn_->display();
    conn_->clear_error();
    owned_ = std::make_shared<const std::string>(text);
    owned_since_ = server_time();
    XSetSelectionOwner(dpy, clipboard_, win_, owned_since_);
    bool ok = XGetSelectionOwner(dpy, clipboard_) == win_;
    return ok && conn_->failure().empty();
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest: answer(ev.xselectionrequest); break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_) owned_.reset();
        break;
      case SelectionNotify: selection_arrived(ev.xselection); break;
      case PropertyNotify: property_changed(ev.xproperty); break;
      default: break;
    }
  }

  void answer(const XSelectionRequestEvent& req) {
    Display* dpy = conn_->display();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    // Obsolete clients give no property: the target names it then.
    Atom property = req.property == None ? req.target : req.property;
    bool ours = owned_ && req.selection == clipboard_ &&
                (req.time == CurrentTime || owned_since_ == CurrentTime || req.time >= owned_since_);
    if (ours) {
      if (req.target == targets_) {
        Atom list[] = {targets_, timestamp_, utf8_, text_, XA_STRING};
        XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 5);
        reply.property = property;
      } else if (req.target == timestamp_) {
        long t = static_cast<long>(owned_since_);
        XChangeProperty(dpy, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        reply.property = property;
      } else if (req.target == utf8_ || req.target == text_ || req.target == XA_STRING) {
        Atom type = req.target == XA_STRING ? XA_STRING : utf8_;
        auto data = type == XA_STRING
                        ? std::make_shared<const std::string>(utf8_to_latin1(*owned_))
                        : owned_;
        send_text(req.requestor, property, type, std::move(data));
        reply.property = property;
      }
    }
    XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  void send_text(Window requestor, Atom property, Atom type,
                 std::shared_ptr<const std::string> data) {
    Display* dpy = conn_->display();
    if (data->size() <= kChunk) {
      XChangeProperty(dpy, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()),
                      static_cast<int>(data->size()));
      return;
    }
    // INCR: announce the size; each deletion of the property by the requestor asks for the
    // next chunk, and a zero-length one ends the transfer.
    XSelectInput(dpy, requestor, PropertyChangeMask);
    long size = static_cast<long>(data->size());
    XChangeProperty(dpy, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    transfers_.push_back({requestor, property, type, std::move(data), 0, false,
                          std::chrono::steady_clock::now() + kTransferLimit});
  }

  void next_chunk(Transfer& t) {
    Display* dpy = conn_->display();
    size_t n = std::min(kChunk, t.data->size() - t.offset);
    XChangeProperty(dpy, t.requestor, t.property, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.data->data() + t.offset),
                    static_cast<int>(n));
    t.offset += n;
    if (n == 0) t.finished = true;
    t.deadline = std::chrono::steady_clock::now() + kTransferLimit;
  }

  void property_changed(const XPropertyEvent& e) {
    if (e.state == PropertyDelete) {
      for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
        if (it->requestor != e.window || it->property != e.atom) continue;
        if (it->finished) {
          transfers_.erase(it);
        } else {
          next_chunk(*it);
        }
        return;
      }
      return;
    }
    // A new chunk of an INCR read.
    if (read_ && read_->incr && e.window == win_ && e.atom == property_ &&
        e.state == PropertyNewValue) {
      std::optional<std::string> chunk = take_property(nullptr);
      if (!chunk) return;
      if (chunk->empty()) {
        finish_read(std::move(read_->data));
        return;
      }
      read_->data += *chunk;
      read_->deadline = std::chrono::steady_clock::now() + kReadLimit;
    }
  }

  void expire() {
    auto now = std::chrono::steady_clock::now();
    transfers_.remove_if([now](const Transfer& t) { return t.deadline < now; });
    if (read_ && read_->deadline < now) {
      read_->promise->set_value(std::nullopt);
      read_.reset();
    }
  }

  // ---- reading another owner's text -------------------------------------------------------

  void start_read(std::shared_ptr<std::promise<std::optional<std::string>>> promise) {
    if (!usable()) {
      promise->set_value(std::nullopt);
      return;
    }
    if (read_) {  // callers are serialised; an abandoned read that timed out on their side
      read_->promise->set_value(std::nullopt);
      read_.reset();
    }
    Display* dpy = conn_->display();
    Window owner = XGetSelectionOwner(dpy, clipboard_);
    if (!usable()) {  // the server went away while we asked
      promise->set_value(std::nullopt);
      return;
    }
    if (owner == None) {
      promise->set_value(std::string());
      return;
    }
    if (owner == win_ && owned_) {
      promise->set_value(*owned_);
      return;
    }
    read_ = Read{std::move(promise), utf8_, false, {}, {}};
    request(utf8_);
  }

  void request(Atom target) {
    Display* dpy = conn_->display();
    read_->target = target;
    read_->deadline = std::chrono::steady_clock::now() + kReadLimit;
    XDeleteProperty(dpy, win_, property_);
    XConvertSelection(dpy, clipboard_, target, property_, win_, CurrentTime);
  }

  void selection_arrived(const XSelectionEvent& e) {
    if (!read_ || read_->incr || e.requestor != win_ || e.selection != clipboard_) return;
    if (e.property == None) {
      // No UTF-8 text: perhaps Latin-1; with neither the clipboard holds no text.
      if (read_->target == utf8_) {
        request(XA_STRING);
      } else {
        finish_read(std::string());
      }
      return;
    }
    Atom type = None;
    std::optional<std::string> data = take_property(&type);
    if (!data) {
      finish_read(std::nullopt);
      return;
    }
    if (type == incr_) {
      read_->incr = true;
      read_->deadline = std::chrono::steady_clock::now() + kReadLimit;
      return;
    }
    finish_read(std::move(*data));
  }

  // Reads and deletes our property (deleting it is what asks an INCR owner for more).
  std::optional<std::string> take_property(Atom* type_out) {
    Display* dpy = conn_->display();
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* bytes = nullptr;
    if (XGetWindowProperty(dpy, win_, property_, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                           &format, &items, &after, &bytes) != Success) {
      return std::nullopt;
    }
    std::string out;
    if (bytes) {
      size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
      out.assign(reinterpret_cast<char*>(bytes), items * unit);
      XFree(bytes);
    }
    if (type_out) *type_out = type;
    if (type == XA_STRING) out = latin1_to_utf8(out);
    return out;
  }

  void finish_read(std::optional<std::string> text) {
    read_->promise->set_value(std::move(text));
    read_.reset();
  }

  std::unique_ptr<x11::Connection> conn_;
  Window win_ = 0;
  Atom clipboard_, utf8_, targets_, incr_, text_, timestamp_, property_, stamp_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  bool finished_ = false;
  std::atomic<bool> dead_{false};
  std::thread thread_;
  // Touched by the thread only.
  std::shared_ptr<const std::string> owned_;
  Time owned_since_ = CurrentTime;
  std::list<Transfer> transfers_;
  std::optional<Read> read_;
};

class X11Clipboard : public Clipboard {
 public:
  std::optional<std::string> read_text() override {
    std::lock_guard lock(mu_);
    Server* s = server();
    return s ? s->read() : std::nullopt;
  }

  bool write_text(const std::string& text) override {
    std::lock_guard lock(mu_);
    Server* s = server();
    return s && s->write(text);
  }

 private:
  // The serving connection, opened again after the X server went away or when there was none.
  Server* server() {
    if (server_ && server_->dead()) server_.reset();
    if (!server_) {
      try {
        server_ = std::make_unique<Server>();
      } catch (const std::exception&) {
        return nullptr;
      }
    }
    return server_.get();
  }

  std::mutex mu_;
  std::unique_ptr<Server> server_;
};

}  // namespace

Clipboard& native_clipboard() {
  static X11Clipboard clipboard;
  return clipboard;
}

}  // namespace tavro_agent::platform
