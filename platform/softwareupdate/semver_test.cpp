/*
 * Checks version ordering and the parser's refusals by passing text through the public functions,
 * so the ordering checks exercise the parser as well.
 */
#include "platform/softwareupdate/semver.h"

#include <gtest/gtest.h>

#include "internal/platform/core/error.h"

namespace softwareupdate {
namespace {

int Compare(std::string_view a, std::string_view b) {
  return CompareSemanticVersion(ParseSemanticVersion(a), ParseSemanticVersion(b));
}

TEST(SemverTest, Precedence) {
  // Listed from lowest to highest. Neighbours are compared in both directions, which catches a
  // comparison that is right one way only. Plain text ordering would fail on "beta.2" before
  // "beta.11" and on "1.9.0" before "1.10.0".
  const char* increasing[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                              "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",     "1.0.0",
                              "1.2.3",       "1.2.4",         "1.9.0",          "1.10.0"};
  for (size_t i = 0; i + 1 < std::size(increasing); ++i) {
    EXPECT_EQ(Compare(increasing[i], increasing[i + 1]), -1) << increasing[i];
    EXPECT_EQ(Compare(increasing[i + 1], increasing[i]), 1) << increasing[i];
  }
  EXPECT_EQ(Compare("1.0.0+build.5", "1.0.0"), 0);
  // As doubles both majors would round to the same value, so this needs exact 64-bit comparison.
  EXPECT_EQ(Compare("18446744073709551615.0.0", "18446744073709551614.9.9"), 1);
}

TEST(SemverTest, Refusals) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"01.2.3", "numeric version has a leading zero or is empty"},
      {"1..3", "numeric version has a leading zero or is empty"},
      {"1.2", "version must have major, minor, and patch"},
      {"1.2.3.4", "version must have major, minor, and patch"},
      {"1.2.3-01", "invalid prerelease"},
      {"1.2.3-a..b", "invalid prerelease"},
      {"1.2.3+", "invalid build metadata"},
      {"1.2.3+a_b", "invalid build metadata"},
      {"v1.2.3", "numeric version is out of range"},
      {"1.2.99999999999999999999", "numeric version is out of range"},
      {"1.2.3 ", "invalid semantic version"},
      {"", "invalid semantic version"},
  };
  for (const Case& c : cases) {
    try {
      ParseSemanticVersion(c.text);
      ADD_FAILURE() << c.text << " parsed";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.Text(), c.error) << c.text;
    }
  }
  // The cut is made at the first hyphen, so the later one stays inside "a-b". A lone "0" is
  // accepted, while "01" is refused above.
  EXPECT_EQ(ParseSemanticVersion("1.2.3-0.a-b+x.y").prerelease,
            (std::vector<std::string>{"0", "a-b"}));
}

}  // namespace
}  // namespace softwareupdate
