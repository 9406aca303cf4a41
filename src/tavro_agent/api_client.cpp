/*
 * Implements the backend client. Each REST call builds a net::Request through make_request, which
 * joins the base URL and path, sets a JSON content type and adds the bearer token read under its
 * mutex. The call then sends the request, throws HttpStatusError for any status of 400 or more,
 * and parses the body as JSON. stream_message instead opens a net::Stream and wraps it in a
 * TurnStream, whose Impl feeds an SseReader and hands out only event data that parses as an
 * object. The Impl's mutex and its reading and closed flags let close run on one thread while next
 * reads on another.
 */
#include "tavro_agent/api_client.h"

#include <atomic>

#include "tavro_agent/config.h"
#include "tavro_agent/net/sse.h"

namespace tavro_agent {

using base::Json;
using namespace std::chrono_literals;

namespace {

std::string strip_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// An error body is cut to 64 × 1024 = 65536 bytes, for both buffered responses and the streamed
// turn.
constexpr size_t kErrorBodyLimit = 64 * 1024;

}  // namespace

Json ChatAttachment::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["mime"] = mime;
  j["data"] = data;
  return j;
}

std::optional<Json> turn_event_object(const std::string& data) {
  if (data.empty()) return std::nullopt;
  // Bad JSON comes back as a discarded value instead of an exception, so "abc" and "[1]" both give
  // nullopt.
  Json j = base::parse_or_discarded(data);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// ---- TurnStream ----------------------------------------------------------------------------

struct TurnStream::Impl {
  // The reader pulls chunks through this->stream, so stream must stay declared before reader,
  // because members are initialised in declaration order. The caller's token is forwarded to
  // closer, which the request carries, so either token aborts the transfer; the callback captures
  // a copy of closer, not this.
  Impl(std::unique_ptr<net::Stream> s, base::CancellationToken closer,
       base::CancellationToken external)
      : stream(std::move(s)),
        closer(std::move(closer)),
        external(std::move(external)),
        reader([this](std::string& chunk) { return stream->read(chunk); }) {
    auto c = this->closer;
    external_cb = this->external.on_cancel([c] { c.cancel(); });
  }
  // Unhooks the forwarding callback so the caller's token no longer holds it once the turn is
  // gone.
  ~Impl() { external.remove_callback(external_cb); }

  std::unique_ptr<net::Stream> stream;
  base::CancellationToken closer;    // aborts the transfer (ours: close, or the caller's token)
  base::CancellationToken external;  // the caller's token
  size_t external_cb = 0;
  net::SseReader reader;
  std::mutex mu;
  // True while a thread is inside next(); close() uses it to choose between closing the stream
  // itself and waking the reader.
  bool reading = false;
  bool closed = false;
};

TurnStream::TurnStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TurnStream::TurnStream(TurnStream&&) noexcept = default;
// The stream held before is closed before the other's is taken, so the replaced turn's connection
// ends. Self-assignment is skipped so a stream never closes itself.
TurnStream& TurnStream::operator=(TurnStream&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
TurnStream::~TurnStream() { close(); }

std::optional<Json> TurnStream::next() {
  if (!impl_) return std::nullopt;
  Impl& im = *impl_;
  {
    // The reading flag is set under the lock, but the read itself runs unlocked, so close() from
    // another thread can take the lock meanwhile.
    std::lock_guard<std::mutex> lock(im.mu);
    if (im.closed) return std::nullopt;
    im.reading = true;
  }
  // finish clears the reading flag and carries out a close() that arrived during the read.
  auto finish = [&im] {
    std::lock_guard<std::mutex> lock(im.mu);
    im.reading = false;
    if (im.closed) im.stream->close();
  };
  try {
    while (auto ev = im.reader.next()) {
      std::optional<Json> j = turn_event_object(ev->data);
      if (!j) continue;
      finish();
      return j;
    }
  } catch (const net::Cancelled&) {
    bool closed_by_us;
    {
      std::lock_guard<std::mutex> lock(im.mu);
      closed_by_us = im.closed && !im.external.cancelled();
    }
    finish();
    if (closed_by_us) return std::nullopt;
    throw;
  } catch (...) {
    finish();
    throw;
  }
  // The backend ended the event stream. The connection is closed only later, by close() or the
  // destructor.
  finish();
  return std::nullopt;
}

// This can run many times, from the destructor, move assignment or another thread; only the first
// call acts.
void TurnStream::close() {
  if (!impl_) return;
  Impl& im = *impl_;
  std::lock_guard<std::mutex> lock(im.mu);
  if (im.closed) return;
  im.closed = true;
  // The transfer belongs to the reading thread: wake it, and it closes on its way out.
  if (im.reading) {
    im.closer.cancel();
  } else {
    im.stream->close();
  }
}

// ---- BackendClient -------------------------------------------------------------------------

BackendClient::BackendClient(std::string base_url, std::optional<std::string> token)
    : base_url_(strip_slashes(std::move(base_url))), token_(std::move(token)) {}

// BACKEND_URL() is stripped of trailing slashes like any other base URL, and the client starts
// with no token.
BackendClient::BackendClient() : BackendClient(BACKEND_URL()) {}

std::optional<std::string> BackendClient::token() const {
  // A copy is returned under the lock, so a concurrent set_token cannot change it while it is
  // read.
  std::lock_guard<std::mutex> lock(token_mu_);
  return token_;
}

void BackendClient::set_token(std::optional<std::string> token) {
  std::lock_guard<std::mutex> lock(token_mu_);
  token_ = std::move(token);
}

std::string BackendClient::url(const std::string& path) const { return base_url_ + path; }

// Every request declares a JSON body, GETs included. The token is read once here, so a later
// set_token does not change a request already built.
net::Request BackendClient::make_request(const std::string& method, const std::string& path,
                                         std::chrono::milliseconds timeout, bool authorised) const {
  net::Request r;
  r.method = method;
  r.url = url(path);
  r.timeout = timeout;
  r.headers.emplace_back("Content-Type", "application/json");
  if (authorised) {
    auto t = token();
    if (t && !t->empty()) r.headers.emplace_back("Authorization", "Bearer " + *t);
  }
  return r;
}

namespace {

void raise_for_status(const net::Response& resp, const std::string& url) {
  // Statuses below 400, redirects included, pass unchecked.
  if (resp.status >= 400) {
    std::string body = resp.body.substr(0, kErrorBodyLimit);
    throw HttpStatusError(resp.status, url, std::move(body));
  }
}

Json decode(const net::Response& resp, const std::string& url) {
  Json j = base::parse_or_discarded(resp.body);
  if (j.is_discarded()) throw BadResponseError("invalid JSON in the response of " + url);
  return j;
}

}  // namespace

// These requests carry no cancellation token, so only their time limit ends them.
Json BackendClient::call_json(const net::Request& req) {
  net::Response resp = net::request(req);
  raise_for_status(resp, req.url);
  return decode(resp, req.url);
}

Json BackendClient::agent_login(const std::string& email, const std::string& password) {
  net::Request req = make_request("POST", "/v1/auth/agent_login", 15s, false);
  Json body = Json::object();
  body["email"] = email;
  body["password"] = password;
  req.body = body.dump();
  net::Response resp = net::request(req);
  // 401 is checked before raise_for_status, so it becomes AuthError and not HttpStatusError.
  if (resp.status == 401) throw AuthError("Credenciales invalidas");
  raise_for_status(resp, req.url);
  Json data = decode(resp, req.url);
  if (!data.is_object() || !data.contains("access_token") || !data["access_token"].is_string())
    throw BadResponseError("no access_token in the response of " + req.url);
  // The token is replaced only after access_token proved to be a string, so a malformed reply
  // keeps the previous token.
  set_token(data["access_token"].get<std::string>());
  return data;
}

Json BackendClient::me(base::CancellationToken cancel) {
  net::Request req = make_request("GET", "/v1/auth/me", 10s);
  req.cancel = std::move(cancel);
  net::Response resp = net::request(req);
  if (resp.status == 401 || resp.status == 403) throw AuthError("Token expirado o invalido");
  raise_for_status(resp, req.url);
  return decode(resp, req.url);
}

bool BackendClient::handshake(const std::string& machine_id, base::CancellationToken cancel) {
  net::Request req = make_request("POST", "/v1/machines/handshake", 10s);
  req.cancel = std::move(cancel);
  req.body = Json{{"machine_id", machine_id}}.dump();
  net::Response resp = net::request(req);
  if (resp.status == 401 || resp.status == 403) throw AuthError("Auth fallo en handshake");
  raise_for_status(resp, req.url);
  Json data = decode(resp, req.url);
  // A missing or false "registered" gives false, not an error.
  return data.is_object() && data.contains("registered") && base::truthy(data["registered"]);
}

void BackendClient::register_machine(const Json& inventory, base::CancellationToken cancel) {
  net::Request req = make_request("POST", "/v1/machines/register", 30s);
  req.cancel = std::move(cancel);
  req.body = inventory.dump();
  // Only the status matters; the response body is never read.
  raise_for_status(net::request(req), req.url);
}

int64_t BackendClient::start_conversation(const std::string& machine_id,
                                          std::optional<int64_t> conversation_id) {
  // A conversation_id given by the caller is returned as it is, with no request sent.
  if (conversation_id) return *conversation_id;
  net::Request req = make_request("POST", "/v1/chat/conversations", 10s);
  req.url = net::with_query(req.url, {{"machine_id", machine_id}});
  Json data = call_json(req);
  const Json* id =
      data.is_object() && data.contains("conversation_id") ? &data["conversation_id"] : nullptr;
  if (id && id->is_number_integer()) return id->get<int64_t>();
  if (id && id->is_number_float()) return static_cast<int64_t>(id->get<double>());
  // An integer, a float truncated toward zero (12.9 gives 12) or a fully numeric string is
  // accepted. For "42", used is 2 and the value is 42. For "42x", used is 2 against a length of 3,
  // so the id is rejected. Both rejected strings and the exceptions that stoll throws fall through
  // to the throw below.
  if (id && id->is_string()) {
    try {
      size_t used = 0;
      std::string text = id->get<std::string>();
      int64_t v = std::stoll(text, &used);
      if (used == text.size()) return v;
    } catch (const std::exception&) {
    }
  }
  throw BadResponseError("no conversation_id in the response of " + req.url);
}

Json BackendClient::list_conversations(int limit) {
  net::Request req = make_request("GET", "/v1/chat/conversations", 10s);
  req.url = net::with_query(req.url, {{"limit", std::to_string(limit)}});
  return call_json(req);
}

Json BackendClient::get_conversation_messages(int64_t conversation_id) {
  return call_json(make_request(
      "GET", "/v1/chat/conversations/" + std::to_string(conversation_id) + "/messages", 10s));
}

Json BackendClient::list_my_actions(int limit) {
  net::Request req = make_request("GET", "/v1/agents/actions", 10s);
  req.url = net::with_query(req.url, {{"limit", std::to_string(limit)}});
  return call_json(req);
}

void BackendClient::post_tool_result(const Json& payload, base::CancellationToken cancel) {
  net::Request req = make_request("POST", "/v1/chat/tool_result", 30s);
  req.cancel = std::move(cancel);
  req.body = payload.dump();
  raise_for_status(net::request(req), req.url);
}

TurnStream BackendClient::stream_message(int64_t conversation_id, const std::string& content,
                                         const std::string& agent_mode,
                                         const std::vector<ChatAttachment>& attachments,
                                         base::CancellationToken cancel) {
  // A time limit of 0 ms stands for the unlimited turn that the header describes.
  net::Request req = make_request(
      "POST", "/v1/chat/conversations/" + std::to_string(conversation_id) + "/messages", 0ms);
  req.headers.emplace_back("Accept", "text/event-stream");
  req.tcp_keepalive = true;
  Json body = Json::object();
  body["content"] = content;
  body["agent_mode"] = agent_mode;
  body["attachments"] = Json::array();
  for (const auto& a : attachments) body["attachments"].push_back(a.to_json());
  req.body = body.dump();

  // closer belongs to this turn alone, so close() can abort the transfer without firing the
  // caller's token. During open the caller's token reaches closer through the temporary early
  // callback, which is removed on both the failure path and the success path.
  base::CancellationToken closer;
  req.cancel = closer;
  // The caller's token aborts the request even while it is still connecting.
  size_t early = cancel.on_cancel([closer] { closer.cancel(); });
  std::unique_ptr<net::Stream> stream;
  try {
    stream = net::Stream::open(req);
  } catch (...) {
    cancel.remove_callback(early);
    throw;
  }
  cancel.remove_callback(early);
  if (stream->status() >= 400) {
    std::string text = stream->read_all(kErrorBodyLimit);
    throw HttpStatusError(stream->status(), req.url, std::move(text));
  }
  // A reply of "application/json", for example, fails with got "application/json"; a missing type
  // reads as "no content type".
  if (stream->media_type() != "text/event-stream") {
    std::string type = stream->media_type();
    throw BadResponseError("expected an event stream from " + req.url + ", got \"" +
                           (type.empty() ? "no content type" : type) + "\"");
  }
  return TurnStream(std::make_unique<TurnStream::Impl>(std::move(stream), closer, cancel));
}

}  // namespace tavro_agent
