#pragma once
/// The desktop process's remote starter: once the user is signed in and a conversation is
/// open, it starts the presence channel with the controller's registry and callbacks, then the
/// metrics reporter. Both live as long as the starter, which the controller keeps for the life
/// of the process; dropping it (tests only) stops them.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tavro_agent/monitor.h"
#include "tavro_agent/presence_client.h"
#include "tavro_agent/web_app/remote_hooks.h"

namespace tavro_agent::web_app {

class PresenceRemoteStarter : public RemoteStarter {
 public:
  using MetricsFactory = std::function<std::unique_ptr<MetricsReporter>(
      const std::string& backend_url, const std::string& token, const std::string& machine_id)>;

  /// `presence`: the channel's dependencies besides the registry and pool, which come from
  /// the controller. `make_metrics` null: the real reporter.
  explicit PresenceRemoteStarter(PresenceDeps presence = {}, MetricsFactory make_metrics = {});
  /// Stops the channel (waiting for its thread) and the reporter.
  ~PresenceRemoteStarter() override;

  /// Throws when the channel cannot be created or started; a reporter that cannot is left out
  /// with a log line. A second call does nothing.
  void start(const RemoteContext& context) override;

  /// What runs; null before `start` (and for a reporter that was left out).
  PresenceClient* presence() const;
  MetricsReporter* metrics() const;

 private:
  PresenceDeps presence_deps_;
  MetricsFactory make_metrics_;
  mutable std::mutex mu_;
  std::unique_ptr<PresenceClient> presence_;
  std::unique_ptr<MetricsReporter> metrics_;
};

}  // namespace tavro_agent::web_app
