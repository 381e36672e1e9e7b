/*
 * Converts quantities through unit factors and compares quantity texts by value; FiniteDecimal is
 * the parser behind the comparison.
 */
#include "internal/precon/units.h"

namespace precon {

decimal::Decimal Factor(const UnitFactor& unit) { return decimal::Decimal::Parse(unit.text); }

decimal::Decimal Convert(const decimal::Decimal& value, const decimal::Decimal& from,
                         const decimal::Decimal& to) {
  // Multiplying first leaves a single rounding, in the division: 1200 mm to m is 1200 × 0.001 ÷ 1
  // = 1.2.
  return decimal::Decimal::Div(value * from, to);
}

std::optional<decimal::Decimal> FiniteDecimal(std::string_view text) {
  return decimal::Decimal::TryParse(text);
}

bool SameDecimal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  auto x = FiniteDecimal(*a);
  auto y = FiniteDecimal(*b);
  return x && y && *x == *y;
}

}  // namespace precon
