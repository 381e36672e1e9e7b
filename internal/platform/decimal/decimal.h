// Exact decimal numbers: an integer coefficient and a scale (number of
// fraction digits). Quantities and amounts never go through floating point.
#pragma once

#include <gmpxx.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace decimal {

inline const core::ErrorKind ErrSyntax{"invalid decimal"};
inline const core::ErrorKind ErrRange{"decimal out of range"};
inline const core::ErrorKind ErrDivisionByZero{"decimal division by zero"};

// Bounds far beyond any real quantity or amount; past them an operation fails
// with ErrRange instead of growing without limit.
inline constexpr int kMaxScale = 1000000;
inline constexpr size_t kMaxDigits = 1000000;

// Places of every division.
inline constexpr int kDivisionPlaces = 16;

class Decimal {
 public:
  Decimal() = default;  // zero
  Decimal(int64_t v);   // NOLINT(runtime/explicit): integers convert exactly

  // The typed-quantity form "^(0|[1-9][0-9]*)(\.[0-9]+)?$". Throws ErrSyntax.
  static Decimal ParseQuantity(std::string_view text);
  // Numeric text as a database or a JSON number writes it: optional sign,
  // digits, optional fraction, optional exponent. NaN and infinities are
  // refused with ErrSyntax; sizes past the bounds with ErrRange.
  static Decimal Parse(std::string_view text);
  static std::optional<Decimal> TryParse(std::string_view text);

  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  Decimal operator-() const;
  Decimal& operator+=(const Decimal& o) { return *this = *this + o; }
  Decimal& operator-=(const Decimal& o) { return *this = *this - o; }

  // a / b rounded to `places` decimal places (16 by default), halves away
  // from zero. Throws ErrDivisionByZero.
  static Decimal Div(const Decimal& a, const Decimal& b,
                     int places = kDivisionPlaces);

  // Rounded to `places` decimal places (>= 0), halves away from zero.
  Decimal Round(int places) const;
  // The smallest whole number not below this one.
  Decimal Ceil() const;
  // The largest whole number not above this one.
  Decimal Floor() const;

  int Sign() const { return sgn(coef_); }
  bool IsZero() const { return Sign() == 0; }
  bool IsInteger() const;

  // Numeric comparison: 12.5 == 12.5000.
  std::strong_ordering operator<=>(const Decimal& o) const;
  bool operator==(const Decimal& o) const { return (*this <=> o) == 0; }

  // Plain notation: no exponent, no trailing fraction zeros, no point when no
  // fraction is left, never "-0".
  std::string String() const;
  // Rounded to `places` and written with exactly that many fraction digits.
  std::string StringFixed(int places) const;

  // The value as int64 when it is a whole number in range, else nullopt.
  std::optional<int64_t> ToInt64() const;

  const mpz_class& coefficient() const { return coef_; }
  int scale() const { return scale_; }

 private:
  Decimal(mpz_class coef, int scale);
  void Check() const;
  // The coefficient at a larger scale.
  mpz_class Scaled(int to_scale) const;

  mpz_class coef_;
  int scale_ = 0;
};

}  // namespace decimal
