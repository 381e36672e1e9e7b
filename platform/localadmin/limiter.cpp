/*
 * Decides whether a password check may start, from the failures recorded in the last window and
 * the checks still running, both guarded by one mutex. Begin reserves a slot, and the Attempt it
 * returns gives the slot back through Failed, Succeeded or its destructor, which wakes the waiters
 * in Begin. The limiter must outlive its attempts, since they hold a plain pointer to it.
 */
#include "platform/localadmin/limiter.h"

namespace localadmin {

void FailureLimiter::PruneLocked(core::Time now) {
  const core::Time cutoff = now - kWindow;
  while (!failures_.empty() && failures_.front() <= cutoff) {
    failures_.pop_front();
  }
}

bool FailureLimiter::Limited() {
  std::lock_guard lock(mu_);
  PruneLocked(clock_.Now());
  return failures_.size() >= kLimit;
}

bool FailureLimiter::RecordFailure() {
  std::lock_guard lock(mu_);
  core::Time now = clock_.Now();
  PruneLocked(now);
  failures_.push_back(now);
  return failures_.size() >= kLimit;
}

void FailureLimiter::Reset() {
  std::lock_guard lock(mu_);
  failures_.clear();
  ended_.notify_all();
}

FailureLimiter::Attempt FailureLimiter::Begin(std::chrono::milliseconds max_wait) {
  const auto give_up = std::chrono::steady_clock::now() + max_wait;
  std::unique_lock lock(mu_);
  for (;;) {
    PruneLocked(clock_.Now());
    if (failures_.size() >= kLimit) return Attempt(this, false);
    if (failures_.size() + in_flight_ < kLimit) break;
    // Failures that age out wake nobody, so the timeout branch prunes and counts once more before
    // it refuses.
    if (ended_.wait_until(lock, give_up) == std::cv_status::timeout) {
      PruneLocked(clock_.Now());
      if (failures_.size() + in_flight_ < kLimit) break;
      return Attempt(this, false);
    }
  }
  ++in_flight_;
  return Attempt(this, true);
}

void FailureLimiter::EndLocked() {
  --in_flight_;
  ended_.notify_all();
}

bool FailureLimiter::Attempt::Failed() {
  if (!open_) return limiter_->Limited();  // already ended: nothing to record
  open_ = false;
  std::lock_guard lock(limiter_->mu_);
  // The slot turns into a failure under one lock: with 3 on record and 2 running the sum stays 5,
  // so no waiter sees a gap.
  limiter_->EndLocked();
  core::Time now = limiter_->clock_.Now();
  limiter_->PruneLocked(now);
  limiter_->failures_.push_back(now);
  return limiter_->failures_.size() >= kLimit;
}

void FailureLimiter::Attempt::Succeeded() {
  if (!open_) return;
  open_ = false;
  std::lock_guard lock(limiter_->mu_);
  limiter_->EndLocked();
  limiter_->failures_.clear();
}

FailureLimiter::Attempt::~Attempt() {
  if (!open_) return;
  std::lock_guard lock(limiter_->mu_);
  limiter_->EndLocked();
}

}  // namespace localadmin
