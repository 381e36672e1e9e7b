// The process-wide record of recent failed password checks. It is not keyed
// by caller: every failure counts against every caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "internal/platform/core/clock.h"

namespace localadmin {

class FailureLimiter {
 public:
  static constexpr std::chrono::minutes kWindow{5};
  static constexpr size_t kLimit = 5;
  // How long a check waits for a running one to end before it is refused.
  static constexpr std::chrono::seconds kMaxWait{10};

  explicit FailureLimiter(const core::Clock& clock = core::SystemClock::Instance())
      : clock_(clock) {}
  FailureLimiter(const FailureLimiter&) = delete;
  FailureLimiter& operator=(const FailureLimiter&) = delete;

  // True while kLimit or more failures lie inside the window.
  bool Limited();
  // Records one failure now; true when the limit is now reached.
  bool RecordFailure();
  // Forgets every recorded failure.
  void Reset();

  // One password check, admitted under the lock together with the checks
  // still running, so that concurrent wrong passwords can never get more than
  // kLimit verifications into one window. Exactly one of Failed, Succeeded
  // or (by destruction) abandonment ends it.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept
        : limiter_(other.limiter_), open_(other.open_) {
      other.open_ = false;
    }
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();

    // False when the limit was reached before this check: answer "limited"
    // without checking the password.
    bool Admitted() const { return open_; }
    // The password was wrong; true when the limit is now reached. Once the
    // attempt has ended it records nothing more.
    bool Failed();
    // The password was right: every recorded failure is forgotten.
    void Succeeded();

   private:
    friend class FailureLimiter;
    Attempt(FailureLimiter* limiter, bool open)
        : limiter_(limiter), open_(open) {}
    FailureLimiter* limiter_;
    bool open_;
  };

  // Refused (not admitted) at once while kLimit failures are on record.
  // While recorded failures plus checks in flight reach the limit, waits up
  // to `max_wait` for a running check to end, since a running check may yet
  // succeed; refused only if none ends in time.
  Attempt Begin(std::chrono::milliseconds max_wait = kMaxWait);

 private:
  void PruneLocked(core::Time now);
  void EndLocked();

  std::mutex mu_;
  std::condition_variable ended_;
  const core::Clock& clock_;
  std::deque<core::Time> failures_;
  size_t in_flight_ = 0;
};

}  // namespace localadmin
