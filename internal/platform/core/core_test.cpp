/*
 * Tests error wrapping, context propagation, host and port splitting, and the hex and percent
 * codecs. The context tests build short parent-child chains, cancel or time out one link and check
 * which others notice.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/hostport.h"
#include "internal/platform/core/text.h"

namespace core {
namespace {

// Two kinds with equal text, so that a comparison by text instead of identity would be caught.
inline const ErrorKind ErrTestNotFound{"not found"};
inline const ErrorKind ErrTestOther{"not found"};

TEST(ErrorTest, WrapKeepsKindsAndJoinsTexts) {
  Error base(ErrTestNotFound);
  Error wrapped = Error::Wrap("load user", Error::Wrap("query", base));
  EXPECT_EQ(wrapped.Text(), "load user: query: not found");
  EXPECT_TRUE(wrapped.Is(ErrTestNotFound));
  // Same text, different kind: identity decides.
  EXPECT_FALSE(wrapped.Is(ErrTestOther));
  // An exception that is not an Error passes on its text but brings no kind.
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
  // The context made by WithValue shares its parent's stop source, so it is cancelled together
  // with the child.
  cancel_child();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(valued.Cancelled());
  EXPECT_FALSE(parent.Cancelled());
  // A sibling that was never cancelled itself, so its cancelled state can only have come from the
  // parent.
  auto [other, cancel_other] = parent.WithCancel();
  cancel_parent();
  EXPECT_TRUE(other.Cancelled());
  EXPECT_THROW(other.Check(), Error);
  // Values stay readable after cancellation.
  ASSERT_NE(valued.Value(key), nullptr);
  EXPECT_EQ(*valued.Value(key), 7);
  EXPECT_EQ(root.Value(key), nullptr);
}

TEST(ContextTest, DeadlineIsEarliestAndEndsSleep) {
  Context root;
  Context ctx = root.WithTimeout(std::chrono::milliseconds(20));
  // Asks for an hour but keeps the parent's 20 ms, which is why the five-second sleep below ends
  // early.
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
  // The chain has a deadline, a value and a cancellation, so the detached child has something to
  // drop as well as something to keep.
  auto [ctx, cancel] = Context().WithTimeout(std::chrono::hours(1)).WithValue(key, 3).WithCancel();
  Context detached = ctx.WithoutCancel();
  cancel();
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_FALSE(detached.Cancelled());
  EXPECT_FALSE(detached.Deadline().has_value());
  ASSERT_NE(detached.Value(key), nullptr);
  EXPECT_EQ(*detached.Value(key), 3);
  // A detached context can still be given a deadline of its own.
  EXPECT_TRUE(detached.WithTimeout(std::chrono::seconds(2)).Deadline().has_value());
}

TEST(ContextTest, CancelWakesSleeper) {
  auto [ctx, cancel] = Context().WithCancel();
  // The thread takes its own copy of the cancel function, and cancels while the main thread is
  // asleep in SleepFor.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c();
  });
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(30)));
  t.join();
}

}  // namespace
}  // namespace core


namespace core {
namespace {

TEST(HostPortTest, SplitsHostAndPort) {
  struct Case {
    std::string_view in;
    std::optional<std::pair<std::string, std::string>> split;  // host, port
    std::string without_port;
  };
  // Extra colons outside brackets, stray text after a bracket and unmatched brackets all refuse to
  // split, and HostWithoutPort then returns the input unchanged. Brackets are dropped only along
  // with a port: "[::1]:80" gives "::1", but "[::1]" stays as it is.
  const Case cases[] = {
      {"127.0.0.1:18092", std::pair<std::string, std::string>{"127.0.0.1", "18092"}, "127.0.0.1"},
      {"localhost", std::pair<std::string, std::string>{"localhost", ""}, "localhost"},
      {"[::1]:80", std::pair<std::string, std::string>{"::1", "80"}, "::1"},
      {"[::1]", std::pair<std::string, std::string>{"::1", ""}, "[::1]"},
      {"::1", std::nullopt, "::1"},
      {"a:1:2", std::nullopt, "a:1:2"},
      {"[::1]x", std::nullopt, "[::1]x"},
      {"[::1]:1:2", std::nullopt, "[::1]:1:2"},
      {"[::1", std::nullopt, "[::1"},
      {"a]:1", std::nullopt, "a]:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto hp = SplitHostPort(c.in);
    ASSERT_EQ(hp.has_value(), c.split.has_value());
    if (hp) {
      EXPECT_EQ(hp->host, c.split->first);
      EXPECT_EQ(hp->port, c.split->second);
    }
    EXPECT_EQ(HostWithoutPort(c.in), c.without_port);
  }
}

TEST(CodecTest, HexAndPercent) {
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x1a", 3)), "00ff1a");
  EXPECT_EQ(HexDecode("00FF1a"), std::string("\x00\xff\x1a", 3));
  // An odd number of digits and a non-hex character are both refused, while either letter case is
  // accepted above.
  EXPECT_EQ(HexDecode("abc"), std::nullopt);
  EXPECT_EQ(HexDecode("zz"), std::nullopt);
  EXPECT_EQ(PercentEncode("a b%/\xe5", "-."), "a%20b%25%2F%E5");
  EXPECT_EQ(PercentDecode(PercentEncode("a b%/\xe5", ""), false), "a b%/\xe5");
  EXPECT_TRUE(StorableText("caf\xc3\xa9"));
  // A zero byte inside the text and a byte that is not valid UTF-8 are both refused.
  EXPECT_FALSE(StorableText(std::string("a\0b", 3)));
  EXPECT_FALSE(StorableText("\xff"));
}

}  // namespace
}  // namespace core
