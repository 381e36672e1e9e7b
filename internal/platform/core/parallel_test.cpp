#include "internal/platform/core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/core/cpus.h"
#include "internal/platform/core/error.h"

namespace core {
namespace {

TEST(ParallelForTest, RunsEveryItemOnceOnAtMostTheThreadsAsked) {
  for (size_t max_threads : {size_t{0}, size_t{1}, size_t{3}, size_t{64}}) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{500}}) {
      SCOPED_TRACE(std::to_string(max_threads) + " threads, " + std::to_string(count) + " items");
      std::vector<std::atomic<int>> runs(count);
      std::atomic<int> running{0}, most{0};
      std::mutex mu;
      std::set<std::thread::id> threads;
      ParallelFor(count, max_threads, [&](size_t i) {
        int now = ++running;
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        std::this_thread::yield();
        ++runs[i];
        --running;
      });
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
      size_t cap = std::max<size_t>(1, std::min<size_t>(max_threads, UsableCpus()));
      EXPECT_LE(threads.size(), cap);
      EXPECT_LE(static_cast<size_t>(most.load()), cap);
    }
  }
}

// The failure answered is the first in item order, even when a later item
// failed first; every item before it has run, and with one thread nothing
// after it has begun.
TEST(ParallelForTest, RethrowsTheFirstFailureInItemOrder) {
  struct Case {
    size_t max_threads;
    std::set<size_t> failing;
    size_t first;
  };
  const Case cases[] = {
      {1, {3, 7}, 3}, {4, {3, 7}, 3}, {8, {40, 9}, 9}, {8, {0}, 0}, {8, {199}, 199},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_threads) + " threads, first failure " +
                 std::to_string(c.first));
    constexpr size_t kCount = 200;
    std::vector<std::atomic<bool>> ran(kCount);
    std::atomic<bool> later_failed{false};
    const size_t last = *c.failing.rbegin();
    try {
      ParallelFor(kCount, c.max_threads, [&](size_t i) {
        ran[i] = true;
        if (!c.failing.contains(i)) return;
        if (i == last) {
          later_failed = true;
        } else {
          // Give the later failure, when it runs beside this one, the chance
          // to come first; the answer must not change.
          for (int n = 0; n < 200 && !later_failed; ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
        throw Error(ErrInvalidInput, "item " + std::to_string(i));
      });
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.Text(), "item " + std::to_string(c.first));
      EXPECT_TRUE(e.Is(ErrInvalidInput));
    }
    for (size_t i = 0; i <= c.first; ++i) EXPECT_TRUE(ran[i]) << i;
    if (c.max_threads == 1) {
      for (size_t i = c.first + 1; i < kCount; ++i) EXPECT_FALSE(ran[i]) << i;
    }
  }
}

// Whatever is thrown comes back as it was.
TEST(ParallelForTest, AnyThrownValueComesBack) {
  EXPECT_THROW(ParallelFor(50, 4, [](size_t i) { if (i == 20) throw 7; }), int);
  EXPECT_THROW(ParallelFor(50, 4, [](size_t i) { if (i >= 10) throw std::bad_alloc(); }),
               std::bad_alloc);
}

}  // namespace
}  // namespace core
