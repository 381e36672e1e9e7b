/*
 * Checks conversion and equality against exact decimal texts. Table conversions take their factors
 * from LookupUnit and pass through Factor into Convert, so a wrong table entry fails here as well
 * as wrong arithmetic.
 */
#include "internal/precon/units.h"

#include <gtest/gtest.h>

namespace precon {
namespace {

TEST(Units, ConvertsExactlyBetweenTableUnits) {
  struct Case {
    const char* value;
    const char* from;
    const char* to;
    const char* want;
  };
  // 3 M² become 3 × 1 ÷ 0.0001 = 30000 cm². The row wanting 0 is 10^-8 × 10^-9 = 10^-17 m³.
  const Case cases[] = {
      {"1200", "mm", "m", "1.2"},
      {"2500", "g", "t", "0.0025"},
      {"1", "km", "cm", "100000"},
      {"3", "M\u00b2", "cm\u00b2", "30000"},
      // The quotient is rounded to 16 places: this is below half a unit there.
      {"0.00000001", "mm\u00b3", "m\u00b3", "0"},
      {"1", "mm\u00b3", "m\u00b3", "0.000000001"},
      {"1", "cm", "km", "0.00001"},
  };
  for (const auto& c : cases) {
    const UnitFactor* from = LookupUnit(c.from);
    const UnitFactor* to = LookupUnit(c.to);
    ASSERT_TRUE(from && to) << c.from << " " << c.to;
    EXPECT_EQ(Convert(decimal::Decimal::Parse(c.value), Factor(*from), Factor(*to)).String(),
              c.want)
        << c.value << " " << c.from << " -> " << c.to;
  }
}

TEST(Units, DivisionRoundsHalfAwayFromZeroAtSixteenPlaces) {
  decimal::Decimal one(1), three(3);
  EXPECT_EQ(Convert(one, one, three).String(), "0.3333333333333333");
  // 5 × 10^-17 is exactly half a unit of the sixteenth place and moves up; 4 × 10^-17 falls short
  // and becomes 0.
  EXPECT_EQ(Convert(decimal::Decimal::Parse("0.00000000000000005"), one, one).String(),
            "0.0000000000000001");
  EXPECT_EQ(Convert(decimal::Decimal::Parse("0.00000000000000004"), one, one).String(), "0");
  // -1.5 × 10^-15 ÷ 10 is -1.5 × 10^-16, a tie that moves away from zero to -2 × 10^-16.
  EXPECT_EQ(Convert(decimal::Decimal::Parse("-0.0000000000000015"), one,
                    decimal::Decimal::Parse("10"))
                .String(),
            "-0.0000000000000002");
}

TEST(Units, SameDecimal) {
  using O = std::optional<std::string>;
  struct Case {
    O a, b;
    bool want;
  };
  // Identical "NaN" texts still compare unequal, because neither parses as a finite decimal.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true}, {"1", std::nullopt, false},
      {std::nullopt, "1", false},         {"1.0", "1", true},
      {"12.50", "12.5", true},            {"0", "0.000", true},
      {"1", "1.0000000000000001", false}, {"NaN", "NaN", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameDecimal(c.a, c.b), c.want) << c.a.value_or("<none>") << " "
                                             << c.b.value_or("<none>");
  }
}

}  // namespace
}  // namespace precon
