#include "tavro_agent/web_app/remote_starter.h"

#include "tavro_agent/base/logging.h"

namespace tavro_agent::web_app {

namespace {
auto log() { return base::logger("web"); }
}  // namespace

PresenceRemoteStarter::PresenceRemoteStarter(PresenceDeps presence, MetricsFactory make_metrics)
    : presence_deps_(std::move(presence)), make_metrics_(std::move(make_metrics)) {
  if (!make_metrics_)
    make_metrics_ = [](const std::string& url, const std::string& token, const std::string& mid) {
      return std::make_unique<MetricsReporter>(url, token, mid);
    };
}

PresenceRemoteStarter::~PresenceRemoteStarter() {
  std::unique_ptr<PresenceClient> presence;
  std::unique_ptr<MetricsReporter> metrics;
  {
    std::lock_guard<std::mutex> lock(mu_);
    presence = std::move(presence_);
    metrics = std::move(metrics_);
  }
  if (metrics) metrics->stop();
  presence.reset();  // stops the channel and waits for its thread
}

void PresenceRemoteStarter::start(const RemoteContext& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (presence_) {
    log()->warn("remote components already started");
    return;
  }
  PresenceDeps deps = presence_deps_;
  deps.registry = ctx.registry;
  deps.pool = ctx.pool;
  auto presence = std::make_unique<PresenceClient>(
      ctx.backend_url, ctx.token, ctx.machine_id, ctx.callbacks.confirm, ctx.callbacks.notify,
      ctx.callbacks.session, ctx.callbacks.approval, std::move(deps));
  presence->start();
  presence_ = std::move(presence);

  try {
    auto metrics = make_metrics_(ctx.backend_url, ctx.token, ctx.machine_id);
    if (!metrics) throw std::runtime_error("no reporter");
    metrics->start();
    metrics_ = std::move(metrics);
  } catch (const std::exception& e) {
    log()->error("metrics reporter not started\n{}", base::describe_exception(e));
  }
}

PresenceClient* PresenceRemoteStarter::presence() const {
  std::lock_guard<std::mutex> lock(mu_);
  return presence_.get();
}

MetricsReporter* PresenceRemoteStarter::metrics() const {
  std::lock_guard<std::mutex> lock(mu_);
  return metrics_.get();
}

}  // namespace tavro_agent::web_app
