// Unit conversion of measured quantities and the numeric equality of
// quantity texts, all in exact decimals.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/decimal/decimal.h"
#include "internal/precon/values.h"

namespace precon {

// The unit's factor to its dimension's base unit, exactly.
decimal::Decimal Factor(const UnitFactor& unit);

// `value` given in a unit of factor `from`, expressed in a unit of factor
// `to`: value × from ÷ to, the quotient rounded to 16 decimal places with
// halves away from zero. `to` must not be zero.
decimal::Decimal Convert(const decimal::Decimal& value, const decimal::Decimal& from,
                         const decimal::Decimal& to);

// A finite decimal text as a database or a person writes it; nullopt for
// anything else (NaN included).
std::optional<decimal::Decimal> FiniteDecimal(std::string_view text);

// Equal when both are absent, unequal when one is, else numerically equal
// (1.0 equals 1). A text that is not a decimal equals nothing.
bool SameDecimal(const std::optional<std::string>& a, const std::optional<std::string>& b);

}  // namespace precon
