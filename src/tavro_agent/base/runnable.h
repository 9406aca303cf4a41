#pragma once

namespace tavro_agent::base {

/// A long-lived piece of work that blocks its caller's thread in `run` until `stop`, which
/// any thread may call, also before `run`.
class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void run() = 0;
  virtual void stop() = 0;
};

}  // namespace tavro_agent::base
