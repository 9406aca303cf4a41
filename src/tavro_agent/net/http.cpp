/*
 * Implements blocking HTTP over libcurl's multi interface. Each call builds a CurlStream, which
 * configures an easy handle from the Request, adds it to a multi handle and drives I/O in drive.
 * on_header collects headers, and on_body fills a bounded buffer that read hands to the caller.
 * open_stream returns once the final headers are in, and request, download, upload_multipart and
 * Stream::open build on it. KeepAliveConnection lends one handle pair to successive streams so the
 * connection cache survives between calls. A shared Wake lets cancellation interrupt a blocked
 * poll.
 */
#include "tavro_agent/net/http.h"

#include <curl/curl.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

namespace tavro_agent::net {
namespace {

// Connections are made close-on-exec (libcurl's own are not), so a program that a tool
// starts never holds the agent's stream to the backend open.
curl_socket_t open_private_socket(void*, curlsocktype, struct curl_sockaddr* a) {
#if defined(_WIN32)
  return ::WSASocketW(a->family, a->socktype, a->protocol, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#elif defined(SOCK_CLOEXEC)
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
#else
  int fd = ::socket(a->family, a->socktype, a->protocol);
  // Without SOCK_CLOEXEC, the flag is set after creation. A failed socket call's negative
  // descriptor is returned unchanged to libcurl.
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

// Pieces larger than this are left in the socket until the reader asks again.
constexpr size_t kBufferHigh = 64 * 1024;

void global_init() {
  static std::once_flag once;
  // curl_global_init must not run concurrently, so call_once makes whichever stream or
  // KeepAliveConnection comes first initialise it, once per process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

// on_header stores names already lower-cased, so lowering only the query gives a case-insensitive
// lookup. When a name repeats, the first occurrence wins.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  std::string key = lower(std::string(name));
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

// "Text/HTML; charset=UTF-8" gives "text/html", and a missing Content-Type gives "".
std::string media_type_of(const Headers& headers) {
  auto ct = find_header(headers, "content-type");
  if (!ct) return {};
  std::string v = *ct;
  auto semi = v.find(';');
  if (semi != std::string::npos) v.resize(semi);
  return lower(trim(v));
}

// Shared with the cancellation callback, which may run on another thread after the transfer
// is gone: it only wakes the multi handle while the transfer still holds it.
struct Wake {
  // mu guards multi, which close clears. cancelled is atomic so drive can test it without taking
  // the lock.
  std::mutex mu;
  CURLM* multi = nullptr;
  std::atomic<bool> cancelled{false};
};

// The handles of a KeepAliveConnection, lent to one transfer at a time: the connection cache
// lives in the multi handle, so a finished transfer leaves its connection there for the next.
struct SharedHandles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

class CurlStream final : public Stream {
 public:
  // For shared handles, curl_easy_reset clears the previous transfer's options while the multi
  // handle keeps its connection cache. Owned handles are created here and freed in close.
  CurlStream(const Request& req, const std::vector<MultipartPart>* parts,
             SharedHandles* shared = nullptr)
      : url_(req.url), token_(req.cancel), wake_(std::make_shared<Wake>()) {
    global_init();
    owned_ = shared == nullptr;
    if (owned_) {
      easy_ = curl_easy_init();
      multi_ = curl_multi_init();
    } else {
      easy_ = shared->easy;
      multi_ = shared->multi;
      curl_easy_reset(easy_);
    }
    if (!easy_ || !multi_) throw TransportError("libcurl could not be initialised", false);
    errbuf_[0] = 0;
    configure(req, parts);
    curl_multi_add_handle(multi_, easy_);
    added_ = true;
    {
      std::lock_guard<std::mutex> lock(wake_->mu);
      // multi is published before the callback is registered, so a token that has already fired
      // can wake the poll straight away.
      wake_->multi = multi_;
    }
    auto wake = wake_;
    // The callback captures only the shared Wake, never this, so it stays valid if it runs on
    // another thread after the stream is destroyed. Once close clears wake->multi, it only sets
    // the flag.
    cancel_id_ = token_.on_cancel([wake] {
      wake->cancelled = true;
      std::lock_guard<std::mutex> lock(wake->mu);
      if (wake->multi) curl_multi_wakeup(wake->multi);
    });
  }

  ~CurlStream() override { close(); }

  // Drives until the final headers arrive or the transfer ends. An error result throws through
  // fail, and a clean end with no completed header block counts as no response.
  void wait_headers() {
    while (!headers_done_ && !finished_) drive(true);
    if (finished_ && result_ != CURLE_OK) fail();
    if (!headers_done_) throw TransportError("no response from " + url_, false);
  }

  long status() const override { return status_; }
  const Headers& headers() const override { return headers_; }
  std::optional<std::string> header(std::string_view name) const override {
    return find_header(headers_, name);
  }
  std::string media_type() const override { return media_type_of(headers_); }
  const std::string& url() const override { return url_; }

  // -1 when no Content-Length is known or the stream is closed.
  int64_t content_length() const {
    curl_off_t n = -1;
    if (easy_) curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n);
    return n;
  }

  // Hands back everything buffered since the last call as one chunk, swapping instead of copying.
  // A transfer that on_body paused is resumed only after the buffer has been emptied, then the
  // loop drives again.
  bool read(std::string& chunk) override {
    chunk.clear();
    if (closed_) return false;
    while (buffer_.empty()) {
      if (finished_) {
        if (result_ != CURLE_OK) fail();
        return false;
      }
      if (paused_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
        continue;
      }
      drive(false);
    }
    chunk.swap(buffer_);
    return true;
  }

  // Keeps reading past limit and discards the excess, so the transfer still completes and its
  // errors still surface. With limit 10 and pieces of 6 and 8 bytes, 6 + 4 bytes are kept.
  std::string read_all(size_t limit) override {
    std::string out, piece;
    while (read(piece)) {
      if (out.size() < limit) out.append(piece, 0, std::min(piece.size(), limit - out.size()));
    }
    return out;
  }

  // The cancellation callback is removed and wake->multi cleared before the multi handle can be
  // freed, so a late callback never touches a freed handle. Shared handles are only detached from
  // the multi handle, not freed.
  void close() override {
    if (closed_) return;
    closed_ = true;
    token_.remove_callback(cancel_id_);
    {
      std::lock_guard<std::mutex> lock(wake_->mu);
      wake_->multi = nullptr;
    }
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (owned_) {
      if (easy_) curl_easy_cleanup(easy_);
      if (multi_) curl_multi_cleanup(multi_);
    }
    if (header_list_) curl_slist_free_all(header_list_);
    if (mime_) curl_mime_free(mime_);
    easy_ = nullptr;
    multi_ = nullptr;
    header_list_ = nullptr;
    mime_ = nullptr;
    buffer_.clear();
  }

 private:
  void configure(const Request& req, const std::vector<MultipartPart>* parts) {
    curl_easy_setopt(easy_, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &open_private_socket);
    curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, 1L);
    // One connection per call, unless the handles belong to a kept-alive connection.
    if (owned_) curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    // An empty proxy overrides the proxy variables of the environment.
    if (req.no_proxy) curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    curl_easy_setopt(easy_, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    // The starting URL is limited to http and https; redirect targets use
    // Request::redirect_protocols, which defaults to the same two.
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR,
                     req.redirect_protocols.empty() ? "http,https" : req.redirect_protocols.c_str());
    if (req.follow_redirects) {
      curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    }
    // Time limits are set only when positive; zero leaves libcurl's default in place.
    if (req.timeout.count() > 0)
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (req.connect_timeout.count() > 0)
      curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(req.connect_timeout.count()));
    // Checked in `drive` against the last byte seen: libcurl's low-speed limit is an average
    // over its window, which a stream of small keep-alives stays under.
    read_timeout_ = req.read_timeout;
    // The read time-out counts from here, so connecting and waiting for the first byte fall under
    // it as well.
    last_byte_ = std::chrono::steady_clock::now();
    if (req.tcp_keepalive) {
      curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, 30L);
      curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, 10L);
    }

    for (const auto& [name, value] : req.headers) {
      // "Name;" is libcurl's form for a header with an empty value; "Name:" would instead remove
      // that header.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    // A body is sent at once: waiting for "100 Continue" costs a round trip per call.
    header_list_ = curl_slist_append(header_list_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);

    std::string method = req.method;
    // Upper-casing makes "post" and "POST" take the same branch below.
    for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (parts) {
      mime_ = curl_mime_init(easy_);
      for (const auto& p : *parts) {
        curl_mimepart* part = curl_mime_addpart(mime_);
        curl_mime_name(part, p.name.c_str());
        curl_mime_data(part, p.data.data(), p.data.size());
        if (p.filename) curl_mime_filename(part, p.filename->c_str());
        if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
      }
      curl_easy_setopt(easy_, CURLOPT_MIMEPOST, mime_);
      // CURLOPT_MIMEPOST makes the request a POST; any method other than POST or GET is then sent
      // with its own verb over the same body.
      if (method != "POST" && method != "GET")
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
      // An empty POST, PUT or PATCH still sends a zero-length body. body_ keeps a copy because the
      // data pointer given to CURLOPT_POSTFIELDS must stay valid for the whole transfer.
      if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        body_ = req.body;
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
      }
      // PUT, PATCH, DELETE and other verbs are sent as a custom request line over the same
      // settings.
      if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlStream::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlStream::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    // on_header reads follow_ to tell a redirect's header block apart from the final one.
    follow_ = req.follow_redirects;
  }

  // Each status line starts a new block and drops the headers collected so far, so after redirects
  // or 1xx responses only the last response's headers remain. For example, "HTTP/1.1 302" with a
  // Location header keeps waiting when redirects are followed, while "HTTP/2 200" is marked done
  // at its blank line.
  static size_t on_header(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlStream*>(self_ptr);
    self->last_byte_ = std::chrono::steady_clock::now();
    std::string_view line(data, size * n);
    if (line.substr(0, 5) == "HTTP/") {
      self->headers_.clear();
      self->headers_done_ = false;
      auto sp = line.find(' ');
      self->status_ =
          sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
      bool interim = self->status_ < 200;
      bool redirect = self->follow_ && self->status_ >= 300 && self->status_ < 400 &&
                      find_header(self->headers_, "location");
      if (!interim && !redirect) self->headers_done_ = true;
    } else {
      auto colon = line.find(':');
      if (colon != std::string_view::npos)
        self->headers_.emplace_back(lower(trim(line.substr(0, colon))),
                                    trim(line.substr(colon + 1)));
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlStream*>(self_ptr);
    // Refusing with CURL_WRITEFUNC_PAUSE makes libcurl keep this piece and deliver it again once
    // read resumes the transfer. This caps the buffer at roughly kBufferHigh plus one piece.
    if (self->buffer_.size() >= kBufferHigh) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Any body byte also means the headers are complete, in case their blank line was never seen
    // as such.
    self->headers_done_ = true;
    self->last_byte_ = std::chrono::steady_clock::now();
    self->buffer_.append(data, size * n);
    return size * n;
  }

  // One round of I/O: perform what is ready, then wait for the socket, a time-out or a wake.
  void drive(bool want_headers) {
    // Checked both before and after the poll, so a cancellation that fires while not polling is
    // still noticed on the next round.
    if (wake_->cancelled || token_.cancelled()) throw_cancelled();
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) throw TransportError(curl_multi_strerror(mc), false);
    int queued = 0;
    // Every queued message is drained. Each multi handle carries only this stream's easy handle,
    // so a DONE message always concerns this transfer.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    if (finished_ || !buffer_.empty() || (want_headers && headers_done_)) return;
    // While paused, libcurl delivers no body, so polling would only sleep; read resumes the
    // transfer instead.
    if (paused_) return;
    // libcurl shortens the poll for its own timers and a cancellation wakes it, so the poll
    // needs no short period of its own: an idle stream costs no wake-ups.
    int wait_ms = kIdlePollMs;
    if (read_timeout_.count() > 0) {
      auto quiet = std::chrono::steady_clock::now() - last_byte_;
      // With a 30000 ms read time-out and 12.3456 s of silence, 17655 ms remain, so the poll waits
      // min(60000, 17655). Once no time is left, the stream fails.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(read_timeout_ - quiet);
      if (left.count() <= 0) fail_idle();
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
    }
    curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    if (wake_->cancelled || token_.cancelled()) throw_cancelled();
  }

  [[noreturn]] void fail_idle() {
    // Rounds up to whole seconds: a 1500 ms time-out is reported as "2 s".
    const long long secs = (read_timeout_.count() + 999) / 1000;
    close();
    throw TransportError("no data for " + std::to_string(secs) + " s from " + url_, true);
  }

  [[noreturn]] void throw_cancelled() {
    close();
    throw Cancelled();
  }

  // libcurl refuses a redirect to a scheme it was not allowed with "unsupported protocol";
  // the redirect's own headers are still the last ones received.
  std::optional<std::string> refused_redirect() const {
    // Applies only when a followed 3xx ended in "unsupported protocol". In that case the headers
    // still belong to the refused redirect.
    if (result_ != CURLE_UNSUPPORTED_PROTOCOL || !follow_ || status_ < 300 || status_ >= 400)
      return std::nullopt;
    auto location = find_header(headers_, "location");
    if (!location) return std::nullopt;
    char* base = nullptr;
    if (easy_) curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &base);
    std::string out = *location;
    if (CURLU* u = curl_url()) {
      char* resolved = nullptr;
      if ((!base || curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK) &&
          curl_url_set(u, CURLUPART_URL, location->c_str(), 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_URL, &resolved, 0) == CURLUE_OK) {
        out = resolved;
      }
      curl_free(resolved);
      curl_url_cleanup(u);
    }
    return out;
  }

  [[noreturn]] void fail() {
    // A cancellation wins over whatever error the aborted transfer produced.
    if (wake_->cancelled) throw_cancelled();
    std::string text = errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(result_);
    bool timed_out = result_ == CURLE_OPERATION_TIMEDOUT;
    CURLcode code = result_;
    // The redirect target is read before close, because close releases the easy handle it needs.
    std::optional<std::string> refused = refused_redirect();
    close();
    if (code == CURLE_ABORTED_BY_CALLBACK) throw Cancelled();
    if (refused) throw RedirectRefused(*refused);
    throw TransportError(text, timed_out);
  }

  static constexpr int kIdlePollMs = 60'000;

  std::string url_;
  std::chrono::milliseconds read_timeout_{0};
  std::chrono::steady_clock::time_point last_byte_;
  base::CancellationToken token_;
  std::shared_ptr<Wake> wake_;
  size_t cancel_id_ = 0;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_mime* mime_ = nullptr;
  // Registered through CURLOPT_ERRORBUFFER and emptied at construction, so an empty buffer means
  // libcurl wrote no detail and fail falls back to curl_easy_strerror.
  char errbuf_[CURL_ERROR_SIZE];
  std::string body_;
  bool added_ = false;
  bool owned_ = true;
  bool follow_ = false;
  bool closed_ = false;
  bool finished_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  long status_ = 0;
  bool headers_done_ = false;
  Headers headers_;
  std::string buffer_;
};

std::unique_ptr<CurlStream> open_stream(const Request& req, const std::vector<MultipartPart>* parts,
                                        SharedHandles* shared = nullptr) {
  auto s = std::make_unique<CurlStream>(req, parts, shared);
  // A stream that fails here is destroyed by the unique_ptr, so the transfer is closed before the
  // exception leaves.
  s->wait_headers();
  return s;
}

Response collect(CurlStream& s) {
  Response r;
  // SIZE_MAX keeps the whole body.
  r.body = s.read_all(SIZE_MAX);
  r.status = s.status();
  r.headers = s.headers();
  return r;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

std::string Response::media_type() const { return media_type_of(headers); }

HttpStatusError::HttpStatusError(long status, std::string url, std::string body)
    : std::runtime_error("HTTP " + std::to_string(status) + " for url " + url),
      status_(status),
      url_(std::move(url)),
      body_(std::move(body)) {}

Response request(const Request& req) {
  auto s = open_stream(req, nullptr);
  return collect(*s);
}

struct KeepAliveConnection::Impl {
  SharedHandles handles;
  // Frees the lent handles here, since streams built on them have owned_ false and never free
  // them.
  ~Impl() {
    if (handles.easy) curl_easy_cleanup(handles.easy);
    if (handles.multi) curl_multi_cleanup(handles.multi);
  }
};

KeepAliveConnection::KeepAliveConnection() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->handles.easy = curl_easy_init();
  impl_->handles.multi = curl_multi_init();
  if (!impl_->handles.easy || !impl_->handles.multi)
    throw TransportError("libcurl could not be initialised", false);
}

KeepAliveConnection::~KeepAliveConnection() = default;

Response KeepAliveConnection::request(const Request& req) {
  // The stream gives the handles back (removed from the multi handle) when it closes, also
  // when it throws; an aborted transfer's connection is closed by libcurl, not reused.
  auto s = open_stream(req, nullptr, &impl_->handles);
  return collect(*s);
}

std::unique_ptr<Stream> Stream::open(const Request& req) { return open_stream(req, nullptr); }

Response download(const Request& req, const SinkFn& sink, const ProgressFn& progress) {
  auto s = open_stream(req, nullptr);
  if (s->status() >= 400) {
    // Up to 64 KiB of the error body goes into the exception; the rest is read and dropped, and
    // the sink sees nothing.
    std::string body = s->read_all(64 * 1024);
    throw HttpStatusError(s->status(), req.url, std::move(body));
  }
  int64_t length = s->content_length();
  // A missing (-1) or zero Content-Length leaves total at 0, so progress is never called.
  uint64_t total = length > 0 ? static_cast<uint64_t>(length) : 0;
  uint64_t received = 0;
  std::string chunk;
  while (s->read(chunk)) {
    received += chunk.size();
    if (sink) sink(chunk);
    if (progress && total > 0) progress(received, total);
  }
  Response r;
  r.status = s->status();
  r.headers = s->headers();
  return r;
}

Response upload_multipart(const Request& req, const std::vector<MultipartPart>& parts) {
  auto s = open_stream(req, &parts);
  return collect(*s);
}

// Every byte outside the unreserved set becomes %XX in upper-case hex, so "a b/é" in UTF-8 gives
// "a%20b%2F%C3%A9".
std::string url_escape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string with_query(const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out = url;
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : params) {
    out += sep;
    out += url_escape(k) + "=" + url_escape(v);
    sep = '&';
  }
  return out;
}

}  // namespace tavro_agent::net
