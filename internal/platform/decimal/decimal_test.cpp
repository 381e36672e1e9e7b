/*
 * Exercises the decimal type mainly by parsing text, applying an operation and comparing the
 * canonical text that comes back. Parsing and printing therefore underlie the arithmetic checks,
 * and a fault in either can show up in those as well. Tables pair inputs with expected results and
 * print the input on failure. The tests share no state and can run in any order.
 */
#include "internal/platform/decimal/decimal.h"
#include "tests/matchers/error_kind.h"

#include <gtest/gtest.h>

namespace decimal {
namespace {

// Goes through Parse, not ParseQuantity, so the tables may use signs and exponents; bad text
// throws.
Decimal D(std::string_view s) { return Decimal::Parse(s); }

TEST(DecimalTest, ParseAndCanonicalText) {
  struct Case {
    std::string in, want;
  };
  // "007.0100" loses zeros at both ends and is held as 701 at scale 2. The 39-digit number fits
  // neither an int64 nor a double exactly.
  const Case cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"-0.000", "0"},
      {"+1.50", "1.5"},
      {"12.5000", "12.5"},
      {"100", "100"},
      {"007.0100", "7.01"},
      {"-3.25", "-3.25"},
      {"0.0001", "0.0001"},
      {"1e2", "100"},
      {"1.5E-3", "0.0015"},
      {"-25e-1", "-2.5"},
      {".5", "0.5"},
      {"5.", "5"},
      {"123456789012345678901234567890.123456789",
       "123456789012345678901234567890.123456789"},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.in).String(), c.want) << c.in;

  // "1e" and "1e+" lack exponent digits, "1.2.3" and "1 " leave text behind the number, and "e5"
  // has no digits before the exponent.
  for (std::string_view bad :
       {"",          "-",   "+",  ".",   "NaN",   "nan",  "Infinity",
        "-Infinity", "inf", "1e", "1e+", "1e+-5", "1..2", "1.2.3",
        "0x10",      " 1",  "1 ", "1,5", "--1",   "e5"}) {
    EXPECT_THROW(D(bad), core::Error) << bad;
    EXPECT_FALSE(Decimal::TryParse(bad).has_value()) << bad;
  }
}

TEST(DecimalTest, QuantityForm) {
  for (std::string_view ok : {"0", "0.5", "10", "1.000000", "123.4567890123"}) {
    EXPECT_NO_THROW(Decimal::ParseQuantity(ok)) << ok;
  }
  // Parse takes "01", "-1", "1.", ".5" and "1e2"; the narrower quantity form must refuse them.
  for (std::string_view bad : {"", "01", "00", "-1", "+1", "1.", ".5", "1e2",
                               "1.2.3", "0x1", " 1", "NaN"}) {
    EXPECT_THROW(Decimal::ParseQuantity(bad), core::Error) << bad;
  }
}

TEST(DecimalTest, CostIsBounded) {
  // 1e1000000 needs 1000001 digits and 1e-1000001 that many places, each one past its bound. These
  // exponents have seven digits or more, so they fail before any power of ten is built.
  for (std::string_view huge : {"1e999999999", "1e-999999999", "1e1000000",
                                "1e-1000001", "1e99999999999999999999999"}) {
    EXPECT_KIND(D(huge), ErrRange);
  }
  EXPECT_THROW(D(std::string(kMaxDigits + 1, '7')), core::Error);
  EXPECT_THROW(Decimal::ParseQuantity("0." + std::string(kMaxScale + 1, '1')),
               core::Error);
  // Long but bounded numbers stay exact.
  std::string sevens(100000, '7');
  EXPECT_EQ(D(sevens).String(), sevens);
  // The product has scale 3. Rounding drops "777" and lifts the last of the remaining 99997 sevens
  // to 8.
  EXPECT_EQ((D(sevens) * D("0.001")).Round(0).String(),
            std::string(99996, '7') + "8");
  // Zeros carry no digits.
  EXPECT_EQ(D("0." + std::string(5000, '0')).String(), "0");
  EXPECT_EQ(D(std::string(5000, '0') + "1.5").String(), "1.5");
  EXPECT_EQ(D("1." + std::string(5000, '0')).String(), "1");
  // Repeated multiplication stops at the bound instead of growing forever.
  Decimal x = D("1234567890.123456789");
  EXPECT_THROW(
      {
        for (int i = 0; i < 100; ++i) x = x * x;
      },
      core::Error);
}

TEST(DecimalTest, Arithmetic) {
  EXPECT_EQ((D("1.25") + D("2.755")).String(), "4.005");
  EXPECT_EQ((D("1.25") - D("2.755")).String(), "-1.505");
  EXPECT_EQ((D("2.5") * D("10.25")).String(), "25.625");
  EXPECT_EQ((D("-0.5") * D("0")).String(), "0");
  EXPECT_EQ((-D("3")).String(), "-3");
  // Parse strips the trailing zeros, so both sides already have scale 1 when they are compared.
  EXPECT_EQ(D("12.5"), D("12.5000"));
  EXPECT_LT(D("-1"), D("0.0001"));
  EXPECT_GT(D("10"), D("9.9999999"));
  EXPECT_EQ(Decimal(42), D("42.00"));
  EXPECT_TRUE(D("3.000").IsInteger());
  EXPECT_FALSE(D("3.001").IsInteger());
  EXPECT_EQ(D("42.000").ToInt64(), 42);
  EXPECT_EQ(D("42.5").ToInt64(), std::nullopt);
  EXPECT_EQ(D("99999999999999999999").ToInt64(), std::nullopt);
}

TEST(DecimalTest, DivisionRoundsTo16PlacesHalfAway) {
  struct Case {
    std::string a, b, want;
  };
  // Results are held at scale 16 and trimmed by String(), hence "15" and "0.125". For 1e-16 / 2, n
  // is 10^16 and d is 2 * 10^16: the quotient is 0, but twice the remainder equals d, so it steps
  // to 1.
  const Case cases[] = {
      {"1", "3", "0.3333333333333333"},
      {"2", "3", "0.6666666666666667"},
      {"-2", "3", "-0.6666666666666667"},
      {"2", "-3", "-0.6666666666666667"},
      {"100", "1.05", "95.2380952380952381"},
      {"1575", "105", "15"},
      {"1", "8", "0.125"},
      // 5e-17 is exactly half of the last place: away from zero.
      {"0.0000000000000001", "2", "0.0000000000000001"},
      {"-0.0000000000000001", "2", "-0.0000000000000001"},
      {"0.0000000000000001", "3", "0"},
      {"1.5", "0.0001", "15000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decimal::Div(D(c.a), D(c.b)).String(), c.want)
        << c.a << "/" << c.b;
  }
  // "0.00" parses to zero, so it is the division that throws here.
  EXPECT_THROW(Decimal::Div(D("1"), D("0.00")), core::Error);
}

TEST(DecimalTest, RoundingHalfAwayFromZero) {
  struct Case {
    std::string in;
    int places;
    std::string want;
  };
  // 12.34565 at 4 places leaves remainder 5 of 10, a half, and rounds up; 12.34564999 leaves 4999
  // of 10000 and does not. 99.9999 carries through every digit, and -0.4 must lose its sign.
  const Case cases[] = {
      {"2.5", 0, "3"},
      {"-2.5", 0, "-3"},
      {"2.4999", 0, "2"},
      {"1.5", 0, "2"},
      {"0.5", 0, "1"},
      {"-0.5", 0, "-1"},
      {"-0.4", 0, "0"},
      {"25.625", 0, "26"},
      {"1.3", 0, "1"},
      {"99.9999", 0, "100"},
      {"12.34565", 4, "12.3457"},
      {"-12.34565", 4, "-12.3457"},
      {"12.34564999", 4, "12.3456"},
      {"95.2380952380952381", 4, "95.2381"},
      {"7", 4, "7"},
      {"1.25", 1, "1.3"},
      {"14.2857142857142857", 0, "14"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.in).Round(c.places).String(), c.want)
        << c.in << " @" << c.places;
  }
  // A division result is rounded twice: 0.44999999999999999 gives 0.45 at 16
  // places, which then rounds to 0.5 (once rounded it would be 0.4).
  Decimal twice = Decimal::Div(D("0.44999999999999999"), D("1")).Round(1);
  EXPECT_EQ(twice.String(), "0.5");
  // Short fractions are padded, long ones rounded first, and the sign is taken after rounding;
  // with 0 places no point is written.
  EXPECT_EQ(D("200").StringFixed(4), "200.0000");
  EXPECT_EQ(D("95.23809").StringFixed(4), "95.2381");
  EXPECT_EQ(D("-0.00001").StringFixed(4), "0.0000");
  EXPECT_EQ(D("0.5").StringFixed(0), "1");
}

TEST(DecimalTest, CeilAndFloor) {
  struct Case {
    std::string in, ceil, floor;
  };
  // The negative rows show that both follow the number line, not the magnitude: -2.1 goes up to -2
  // and down to -3.
  const Case cases[] = {
      {"2.1", "3", "2"},   {"-2.1", "-2", "-3"}, {"5", "5", "5"},
      {"5.000", "5", "5"}, {"-0.5", "0", "-1"},  {"0.0001", "1", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.in).Ceil().String(), c.ceil) << c.in;
    EXPECT_EQ(D(c.in).Floor().String(), c.floor) << c.in;
  }
}

}  // namespace
}  // namespace decimal
