// A one-shot signal that any number of waiters may watch: the end of a
// tunnel process or of the public origin's server.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/platform/core/context.h"

namespace companyconnection {

class DoneSignal {
 public:
  // Later calls do nothing.
  void Fire() {
    std::vector<std::function<void()>> watchers;
    {
      std::lock_guard lock(mu_);
      if (fired_) return;
      fired_ = true;
      watchers.swap(watchers_);
      cv_.notify_all();
    }
    for (auto& w : watchers) w();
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
  // Runs `fn` once the signal fires, at once when it already has. `fn` must
  // be quick and must not touch this signal.
  void OnFire(std::function<void()> fn) const {
    {
      std::lock_guard lock(mu_);
      if (!fired_) {
        watchers_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  mutable std::vector<std::function<void()>> watchers_;
  bool fired_ = false;
};

// Waits until either signal fired, so that one task watches two resources;
// false when the context ended first.
inline bool WaitAny(const core::Context& ctx, const DoneSignal& a, const DoneSignal& b) {
  auto either = std::make_shared<DoneSignal>();
  a.OnFire([either] { either->Fire(); });
  b.OnFire([either] { either->Fire(); });
  return either->Wait(ctx);
}

}  // namespace companyconnection
