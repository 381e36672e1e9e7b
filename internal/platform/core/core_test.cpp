#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace core {
namespace {

inline const ErrorKind ErrTestNotFound{"not found"};
inline const ErrorKind ErrTestOther{"not found"};

TEST(ErrorTest, WrapKeepsKindsAndJoinsTexts) {
  Error base(ErrTestNotFound);
  Error wrapped = Error::Wrap("load user", Error::Wrap("query", base));
  EXPECT_EQ(wrapped.Text(), "load user: query: not found");
  EXPECT_TRUE(wrapped.Is(ErrTestNotFound));
  // Same text, different kind: identity decides.
  EXPECT_FALSE(wrapped.Is(ErrTestOther));
  Error plain = Error::Wrap("step", std::runtime_error("boom"));
  EXPECT_EQ(plain.Text(), "step: boom");
  EXPECT_TRUE(plain.Kinds().empty());
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context root;
  auto [parent, cancel_parent] = root.WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  static const ContextKey<int> key;
  Context valued = child.WithValue(key, 7);
  cancel_child();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(valued.Cancelled());
  EXPECT_FALSE(parent.Cancelled());
  auto [other, cancel_other] = parent.WithCancel();
  cancel_parent();
  EXPECT_TRUE(other.Cancelled());
  EXPECT_THROW(other.Check(), Error);
  ASSERT_NE(valued.Value(key), nullptr);
  EXPECT_EQ(*valued.Value(key), 7);
  EXPECT_EQ(root.Value(key), nullptr);
}

TEST(ContextTest, DeadlineIsEarliestAndEndsSleep) {
  Context root;
  Context ctx = root.WithTimeout(std::chrono::milliseconds(20));
  Context later = ctx.WithTimeout(std::chrono::hours(1));
  EXPECT_EQ(later.Deadline(), ctx.Deadline());
  EXPECT_FALSE(later.SleepFor(std::chrono::seconds(5)));
  try {
    later.Check();
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(ErrDeadlineExceeded));
  }
}

TEST(ContextTest, WithoutCancelKeepsValuesOnly) {
  static const ContextKey<int> key;
  auto [ctx, cancel] = Context().WithTimeout(std::chrono::hours(1)).WithValue(key, 3).WithCancel();
  Context detached = ctx.WithoutCancel();
  cancel();
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_FALSE(detached.Cancelled());
  EXPECT_FALSE(detached.Deadline().has_value());
  ASSERT_NE(detached.Value(key), nullptr);
  EXPECT_EQ(*detached.Value(key), 3);
  EXPECT_TRUE(detached.WithTimeout(std::chrono::seconds(2)).Deadline().has_value());
}

TEST(ContextTest, CancelWakesSleeper) {
  auto [ctx, cancel] = Context().WithCancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c();
  });
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(30)));
  t.join();
}

}  // namespace
}  // namespace core
