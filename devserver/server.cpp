// The public face of the reference backend: start, stop and the control operations.
#include "server.h"

#include <sys/socket.h>

#include "impl.h"

namespace radaduv::devserver {

// Users are added in the given order through an upsert, so a repeated email ends up with the
// password of its last pair. Releases are published before any listener exists.
DevServer::DevServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  for (const auto& [email, password] : impl_->opts.users) impl_->store.upsert_user(email, password);
  for (auto& r : impl_->opts.releases) impl_->publish(std::move(r));
  impl_->opts.releases.clear();  // their bytes now live in the packages only
}

// The destructor goes through stop(), so a server that was started is always stopped and joined
// before Impl is freed.
DevServer::~DevServer() { stop(); }

// Binding sets reuse_address first, then reads the port back from the acceptor, so a configured
// port of 0 still gives port() and url() the real one. accept_next() queues work before io.run()
// starts, so run() has a pending handler to wait on.
void DevServer::start() {
  Impl& im = *impl_;
  tcp::endpoint ep(asio::ip::make_address(im.opts.host), im.opts.port);
  im.acceptor.emplace(im.io);
  im.acceptor->open(ep.protocol());
  im.acceptor->set_option(asio::socket_base::reuse_address(true));
  im.acceptor->bind(ep);
  im.acceptor->listen(asio::socket_base::max_listen_connections);
  im.bound_port = im.acceptor->local_endpoint().port();
  im.accept_next();
  // The thread holds a reference to Impl. stop() joins it before impl_ can be destroyed.
  im.accept_thread = std::thread([&im] { im.io.run(); });
}

// The order matters: mark stopping, queue the acceptor close on the io thread, stop and join that
// thread, then wake cv waiters. Only after that are the connection threads dealt with. Calling
// stop() when the server never started, or a second time, finds accept_thread not joinable and
// returns.
void DevServer::stop() {
  Impl& im = *impl_;
  if (!im.accept_thread.joinable()) return;
  im.stopping = true;
  asio::post(im.io, [&im] {
    beast::error_code ec;
    im.acceptor->close(ec);
  });
  im.io.stop();
  im.accept_thread.join();
  im.cv.notify_all();
  // The list is taken out under conns_mu, so the shutdowns and joins below run without holding
  // that lock.
  std::list<std::unique_ptr<Impl::Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(im.conns_mu);
    conns.swap(im.conns);
  }
  // Blocked reads wake up when their socket is shut down.
  for (auto& c : conns)
    if (!c->done) ::shutdown(c->sock.native_handle(), SHUT_RDWR);
  // Joining starts only after every live socket was shut down, so one blocked reader cannot delay
  // the shutdown of the others.
  for (auto& c : conns) c->thread.join();
}

// This is only meaningful after start(); it is the bound port, not the configured one.
uint16_t DevServer::port() const { return impl_->bound_port; }
std::string DevServer::url() const {
  return "http://" + impl_->opts.host + ":" + std::to_string(impl_->bound_port);
}
void DevServer::script_next_turn(Json script) { impl_->push_script(std::move(script)); }
Json DevServer::posted() const { return impl_->posted(); }
int64_t DevServer::wait_posted(const std::string& kind, int64_t at_least,
                               std::chrono::milliseconds limit) const {
  // The predicate writes the count into n on every check, so a timeout still returns the last
  // count seen rather than zero.
  std::unique_lock<std::mutex> lock(impl_->mu);
  int64_t n = 0;
  // Result and approval handlers notify after storing their post.
  impl_->cv.wait_for(lock, limit, [&] { return (n = impl_->store.post_count(kind)) >= at_least; });
  return n;
}
Json DevServer::turns() const { return impl_->turns(); }
bool DevServer::push_presence(const std::string& machine_id, Json event) {
  return impl_->push(machine_id, std::move(event));
}
bool DevServer::drop_presence(const std::string& machine_id) { return impl_->drop(machine_id); }
Json DevServer::listeners() const { return impl_->listeners_json(); }
Json DevServer::live_listeners() const { return impl_->live_listeners_json(); }
int64_t DevServer::revoke_device_tokens(const std::string& machine_id) {
  return impl_->revoke(machine_id);
}
// release_of is cleared under the same lock as the manifest swap, so no reader sees the new
// manifest with the old mapping.
void DevServer::set_manifest(Json manifest) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->manifest = std::move(manifest);
  impl_->release_of.clear();
}
Json DevServer::publish_release(Release release) {
  Json entry = impl_->publish(std::move(release));
  // The entry's relative URL becomes absolute by prefixing the base URL. That is why the header
  // asks for this to be called after start().
  entry["url"] = impl_->base_url(nullptr) + entry["url"].get<std::string>();
  return entry;
}
Json DevServer::downloads() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return Json(impl_->download_log);
}
std::string DevServer::offer_transfer(const std::string& machine_id, std::string bytes) {
  return impl_->new_transfer(machine_id, false, std::move(bytes));
}
std::string DevServer::expect_upload(const std::string& machine_id) {
  return impl_->new_transfer(machine_id, true, {});
}
std::optional<std::string> DevServer::uploaded(const std::string& token) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->transfers.find(token);
  // Returns nothing for an unknown token, a download token, or an upload token that has not been
  // used yet.
  if (it == impl_->transfers.end() || !it->second.upload || !it->second.used) return std::nullopt;
  return it->second.bytes;
}
Json DevServer::stream_state(const std::string& machine_id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->stream_json(machine_id);
}
std::optional<std::string> DevServer::last_frame(const std::string& machine_id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->screens.find(machine_id);
  // A machine that is known but has sent no frame yet also gives nullopt.
  if (it == impl_->screens.end() || it->second.frames == 0) return std::nullopt;
  return it->second.last_frame;
}
bool DevServer::wait_stream(const std::string& machine_id, int64_t frames, int64_t messages,
                            std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // The return value is the predicate's result at wake-up: false on timeout, true once both counts
  // are reached.
  return impl_->cv.wait_for(lock, limit, [&] {
    auto it = impl_->screens.find(machine_id);
    return it != impl_->screens.end() && it->second.frames >= frames &&
           it->second.messages_seen >= messages;
  });
}
bool DevServer::drop_stream(const std::string& machine_id) {
  return impl_->drop_screen(machine_id);
}
void DevServer::fail_next(const std::string& method, const std::string& path, int status, Json body,
                          int count) {
  impl_->add_fault(method, path, status, std::move(body), count);
}

}  // namespace radaduv::devserver
