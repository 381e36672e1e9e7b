/*
 * Exercises the failure window, the slots held by running checks and the waiting in Begin.
 * Recorded failures age by a fake clock that moves only when a test moves it, while Begin measures
 * its wait on the real steady clock. The threaded tests therefore run with a frozen window, and
 * their outcome depends on how the running attempts end.
 */
#include "platform/localadmin/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace localadmin {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

core::Time Start() { return core::Time(std::chrono::hours(24 * 20000)); }

TEST(FailureLimiterTest, SlidingWindow) {
  core::FakeClock clock(Start());
  FailureLimiter limiter(clock);
  // Failures land at 0, 10, 20 and 30 seconds, and the fifth at 40, so that they later leave the
  // window one at a time.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(limiter.RecordFailure());
    clock.Advance(seconds(10));
  }
  EXPECT_FALSE(limiter.Limited());
  EXPECT_TRUE(limiter.RecordFailure());  // the fifth
  EXPECT_TRUE(limiter.Limited());

  // The oldest failure was at Start(); at exactly five minutes it no longer
  // counts.
  clock.Set(Start() + minutes(5) - seconds(1));
  EXPECT_TRUE(limiter.Limited());
  clock.Set(Start() + minutes(5));
  EXPECT_FALSE(limiter.Limited());
  // One more failure refuses again until the next oldest leaves.
  EXPECT_TRUE(limiter.RecordFailure());
  EXPECT_TRUE(limiter.Limited());
  // The cutoff is now Start() plus 10 seconds, which drops the second failure and leaves those at
  // 20, 30 and 40 seconds and at five minutes: four, below the limit.
  clock.Set(Start() + minutes(5) + seconds(10));
  EXPECT_FALSE(limiter.Limited());
}

TEST(FailureLimiterTest, ResetForgetsEveryFailure) {
  core::FakeClock clock(Start());
  FailureLimiter limiter(clock);
  for (int i = 0; i < 5; ++i) limiter.RecordFailure();
  EXPECT_TRUE(limiter.Limited());
  limiter.Reset();
  EXPECT_FALSE(limiter.Limited());
  EXPECT_FALSE(limiter.RecordFailure());
}

TEST(FailureLimiterTest, AttemptsCountChecksInFlight) {
  core::FakeClock clock(Start());
  FailureLimiter limiter(clock);
  limiter.RecordFailure();
  limiter.RecordFailure();
  // Growing the vector moves the attempts; a moved-from attempt is closed, so destroying it does
  // not free a slot that is still in use.
  std::vector<FailureLimiter::Attempt> running;
  for (int i = 0; i < 3; ++i) {
    running.push_back(limiter.Begin());
    EXPECT_TRUE(running.back().Admitted());
  }
  // Two failures and three checks running: no further check may start.
  EXPECT_FALSE(limiter.Begin(std::chrono::milliseconds(0)).Admitted());
  EXPECT_FALSE(limiter.Limited());  // only two failures are on record

  running.pop_back();  // abandoned (e.g. a database error): frees its slot
  // This temporary attempt is destroyed at the end of the statement, so two checks are running
  // again afterwards.
  EXPECT_TRUE(limiter.Begin().Admitted());

  EXPECT_FALSE(running[0].Failed());  // third failure
  EXPECT_FALSE(running[0].Failed());  // already ended: counted once only
  // Success clears the three failures as well as its own slot, so the loop below starts from zero.
  running[1].Succeeded();
  EXPECT_FALSE(limiter.Limited());
  for (int i = 0; i < 4; ++i) {
    auto a = limiter.Begin();
    ASSERT_TRUE(a.Admitted());
    EXPECT_FALSE(a.Failed());
  }
  auto fifth = limiter.Begin();
  ASSERT_TRUE(fifth.Admitted());
  EXPECT_TRUE(fifth.Failed());
  EXPECT_FALSE(limiter.Begin().Admitted());
}

TEST(FailureLimiterTest, ConcurrentWrongPasswordsNeverPassTheLimit) {
  core::FakeClock clock(Start());
  FailureLimiter limiter(clock);
  std::atomic<int> checked{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // All 32 threads fail their check, so each slot given back becomes a failure and no sixth check
  // can start. Once five failures are on record the waiters are refused at once, without using up
  // their wait.
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      auto a = limiter.Begin();
      if (!a.Admitted()) return;
      checked.fetch_add(1);
      std::this_thread::yield();
      a.Failed();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(checked.load(), 5);
  EXPECT_TRUE(limiter.Limited());
}

TEST(FailureLimiterTest, ACheckBeyondTheBudgetWaitsForARunningOne) {
  core::FakeClock clock(Start());
  FailureLimiter limiter(clock);
  for (int i = 0; i < 4; ++i) limiter.RecordFailure();
  auto running = limiter.Begin();
  ASSERT_TRUE(running.Admitted());
  std::atomic<bool> admitted{false};
  std::thread waiter([&] {
    auto a = limiter.Begin();
    admitted = a.Admitted();
    a.Succeeded();
  });
  // Gives the waiter time to reach Begin. Four failures and one running check fill the limit, so
  // it cannot be admitted however the threads are scheduled.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(admitted.load());
  running.Succeeded();  // the right password: the waiter may now check
  waiter.join();
  EXPECT_TRUE(admitted.load());

  // A running check that fails reaches the limit: the waiter is refused.
  for (int i = 0; i < 4; ++i) limiter.RecordFailure();
  auto last = limiter.Begin();
  ASSERT_TRUE(last.Admitted());
  // The flag is still true from the first half, so finding it false at the end shows that this
  // thread was refused.
  std::thread refused([&] { admitted = limiter.Begin().Admitted(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(last.Failed());
  refused.join();
  EXPECT_FALSE(admitted.load());
}

TEST(FailureLimiterTest, ConcurrentRightPasswordsAreNeverRefused) {
  core::FakeClock clock(Start());
  FailureLimiter limiter(clock);
  std::atomic<int> admitted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Eight checks exceed the five slots, so some must wait. Each holds its slot for about 20
  // milliseconds, far below the default wait of ten seconds, and no failure is ever recorded.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      auto a = limiter.Begin();
      if (!a.Admitted()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      admitted.fetch_add(1);
      a.Succeeded();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 8);
}

}  // namespace
}  // namespace localadmin
