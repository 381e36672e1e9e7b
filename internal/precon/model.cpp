/*
 * Decides whether a line's input may be stored: Valid checks the level and texts itself and passes
 * a quantity, if present, to StorableQuantity, which checks its form and then its digit counts.
 */
#include "internal/precon/model.h"

#include <algorithm>

#include "internal/platform/decimal/decimal.h"
#include "internal/precon/values.h"

namespace precon {
namespace {

// What the database numeric holds (131072 integer and 16383 fraction digits),
// kept within what exact arithmetic on quantities accepts.
constexpr size_t kMaxIntegerDigits = std::min<size_t>(131072, decimal::kMaxDigits);
constexpr size_t kMaxFractionDigits =
    std::min<size_t>(16383, static_cast<size_t>(decimal::kMaxScale));
constexpr size_t kMaxDigits = decimal::kMaxDigits;

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

bool StorableQuantity(std::string_view q) {
  // Must come first: the counts below take every character except the point for a digit.
  if (!QuantityMatches(q)) return false;
  size_t point = q.find('.');
  size_t integer = point == std::string_view::npos ? q.size() : point;
  // For "12.50" the point is at 2, giving 2 integer and 5 - 2 - 1 = 2 fraction digits.
  size_t fraction = point == std::string_view::npos ? 0 : q.size() - point - 1;
  return integer <= kMaxIntegerDigits && fraction <= kMaxFractionDigits &&
         integer + fraction <= kMaxDigits;
}

bool Valid(const LineInput& in) {
  if (in.level != "WORK_ITEM" && in.level != "RESOURCE") return false;
  // An absent quantity passes.
  if (in.quantity && !StorableQuantity(*in.quantity)) return false;
  // The level needs no NUL check, having already equalled one of two literals.
  for (const std::string* s : {&in.name, &in.specification, &in.unit, &in.scope}) {
    if (HasNul(*s)) return false;
  }
  return true;
}

}  // namespace precon
