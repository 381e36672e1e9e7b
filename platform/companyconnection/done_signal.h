// A one-shot signal that any number of waiters may watch: the end of a
// tunnel process or of the public origin's server.
#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/platform/core/context.h"

namespace companyconnection {

class DoneSignal {
 public:
  // Later calls do nothing.
  void Fire() {
    std::lock_guard lock(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  // Waits until fired; false when the context ended first.
  bool Wait(const core::Context& ctx) const {
    std::unique_lock lock(mu_);
    auto fired = [this] { return fired_; };
    if (auto deadline = ctx.Deadline()) {
      return cv_.wait_until(lock, ctx.StopToken(), *deadline, fired);
    }
    return cv_.wait(lock, ctx.StopToken(), fired);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ = false;
};

}  // namespace companyconnection
