/*
 * Looks values up by exact, case-sensitive search of the fixed arrays, and checks quantity syntax
 * with two RE2 patterns, each compiled once on first use.
 */
#include "internal/rfq/values.h"

#include <algorithm>

#include <re2/re2.h>

namespace rfq {
namespace {

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

bool IsContactKind(std::string_view s) { return In(kContactKinds, s); }
bool IsContactChannel(std::string_view s) { return In(kContactChannels, s); }
bool IsItemKind(std::string_view s) { return In(kItemKinds, s); }

bool MatchesSourceQuantity(std::string_view s) {
  static const RE2 pattern(R"((0|[1-9][0-9]*)(\.[0-9]+)?)");
  return RE2::FullMatch(s, pattern);
}

bool MatchesQuantity(std::string_view s) {
  // Seven decimals, as in 1.1234567, fail here but pass MatchesSourceQuantity.
  static const RE2 pattern(R"((0|[1-9][0-9]*)(\.[0-9]{1,6})?)");
  return RE2::FullMatch(s, pattern);
}

}  // namespace rfq
