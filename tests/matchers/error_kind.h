// The one check for "fails with an error of kind K" in every test:
//
//   EXPECT_THAT([&] { store.Get(ctx, id); }, bhtest::ThrowsKind(ErrNotFound));
//   EXPECT_KIND(store.Get(ctx, id), ErrNotFound);  // the same, shorter
//   EXPECT_THAT(err, bhtest::HasKind(ErrNotFound));  // a caught core::Error
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <ostream>

#include "internal/platform/core/error.h"

namespace bhtest {

// Matches a core::Error that carries `kind` (also through wrapping).
class HasKindMatcher {
 public:
  using is_gtest_matcher = void;
  explicit HasKindMatcher(const core::ErrorKind& kind) : kind_(kind) {}

  bool MatchAndExplain(const core::Error& e, ::testing::MatchResultListener* out) const {
    *out << "the error is \"" << e.Text() << "\"";
    return e.Is(kind_);
  }
  void DescribeTo(std::ostream* os) const {
    *os << "is an error of kind \"" << kind_.Text() << "\"";
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is not an error of kind \"" << kind_.Text() << "\"";
  }

 private:
  const core::ErrorKind& kind_;
};

inline ::testing::Matcher<const core::Error&> HasKind(const core::ErrorKind& kind) {
  return HasKindMatcher(kind);
}

// Matches a callable that throws a core::Error carrying `kind`.
inline auto ThrowsKind(const core::ErrorKind& kind) {
  return ::testing::Throws<core::Error>(HasKind(kind));
}

}  // namespace bhtest

// Runs `stmt` and expects a core::Error carrying `kind`.
#define EXPECT_KIND(stmt, kind) EXPECT_THAT([&] { stmt; }, ::bhtest::ThrowsKind(kind))
#define ASSERT_KIND(stmt, kind) ASSERT_THAT([&] { stmt; }, ::bhtest::ThrowsKind(kind))

namespace bhtest {

// The core::Error that `fn` throws, or nullopt when it returns; for tests
// that look into the error further.
template <class F>
std::optional<core::Error> Caught(F&& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e;
  }
  return std::nullopt;
}

// The text of the core::Error that `fn` throws, or "" when it returns; for
// tests that pin a message as well as a kind.
template <class F>
std::string ErrorText(F&& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.Text();
  }
  return "";
}

}  // namespace bhtest
