/*
 * Implements exact base-ten arithmetic on GMP integers, a value being coef_ divided by 10^scale_.
 * Parsing turns text into such a pair; sums and comparisons first bring both operands to the
 * larger scale and then work on whole numbers. Div and Round drop digits through one shared helper
 * that rounds halves away from zero. Computed results go through the two-argument constructor,
 * whose Check() enforces the size bounds. Results are not reduced: 2.5 * 2 is stored as 50 at
 * scale 1, and String() trims the zero.
 */
#include "internal/platform/decimal/decimal.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace decimal {

namespace {

// The argument is unsigned, so callers must pass a difference that cannot be negative.
mpz_class Pow10(unsigned long n) {
  mpz_class p;
  mpz_ui_pow_ui(p.get_mpz_t(), 10, n);
  return p;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Divides n by d (d != 0), rounding halves away from zero.
mpz_class DivRoundHalfAway(const mpz_class& n, const mpz_class& d) {
  // Truncation leaves q nearer to zero, so the correction steps away from it: -25 / 10 gives q =
  // -2, r = -5, and 10 >= 10 makes it -3. The step takes its sign from n and d because q may be 0,
  // as in -5 / 10, which becomes -1.
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
  mpz_class twice = abs(r) * 2;
  if (cmp(twice, abs(d)) >= 0) q += sgn(n) * sgn(d);
  return q;
}

// Quotes at most 40 bytes, so a huge input does not end up whole in the error message.
[[noreturn]] void Syntax(std::string_view text) {
  std::string shown(text.substr(0, 40));
  if (text.size() > 40) shown += "...";
  throw core::Error(ErrSyntax, fmt::format("invalid decimal \"{}\"", shown));
}

}  // namespace

Decimal::Decimal(int64_t v) : coef_(static_cast<long>(v)) {}

Decimal::Decimal(mpz_class coef, int scale)
    : coef_(std::move(coef)), scale_(scale) {
  Check();
}

void Decimal::Check() const {
  // In base 10 mpz_sizeinbase is exact or one too high, so an oversized coefficient is never let
  // through.
  if (scale_ < 0 || scale_ > kMaxScale ||
      mpz_sizeinbase(coef_.get_mpz_t(), 10) > kMaxDigits) {
    throw core::Error(ErrRange);
  }
}

Decimal Decimal::ParseQuantity(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsDigit(text[i])) ++i;
  // Testing i == 0 first keeps text[0] from being read on empty text. "0" passes with i == 1, "01"
  // fails with i == 2.
  if (i == 0 || (text[0] == '0' && i > 1)) Syntax(text);
  if (i < text.size()) {
    if (text[i] != '.' || i + 1 == text.size()) Syntax(text);
    for (size_t j = i + 1; j < text.size(); ++j) {
      if (!IsDigit(text[j])) Syntax(text);
    }
  }
  // This form is a subset of what Parse accepts, so from here only the size bounds can fail.
  return Parse(text);
}

Decimal Decimal::Parse(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  std::string_view int_part = s.substr(0, i);
  std::string_view frac_part;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && IsDigit(s[j])) ++j;
    frac_part = s.substr(i + 1, j - i - 1);
    i = j;
  }
  if (int_part.empty() && frac_part.empty()) Syntax(text);  // NaN, Infinity, ""
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::string_view e = s.substr(i + 1);
    bool exp_negative = false;
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
      exp_negative = e[0] == '-';
      e.remove_prefix(1);
    }
    if (e.empty() || !std::all_of(e.begin(), e.end(), IsDigit)) Syntax(text);
    while (e.size() > 1 && e[0] == '0') e.remove_prefix(1);
    // Six digits fit a long, so the conversion below cannot overflow. Zeros were stripped first so
    // that 1e0000002 is not refused for its length.
    if (e.size() > 6) throw core::Error(ErrRange);
    std::from_chars(e.data(), e.data() + e.size(), exponent);
    if (exp_negative) exponent = -exponent;
    i = s.size();
  }
  if (i != s.size()) Syntax(text);

  // Leading integer zeros and trailing fraction zeros carry no value; bound
  // the digits that do.
  while (!int_part.empty() && int_part[0] == '0') int_part.remove_prefix(1);
  while (!frac_part.empty() && frac_part.back() == '0')
    frac_part.remove_suffix(1);
  std::string digits;
  digits.reserve(int_part.size() + frac_part.size());
  digits.append(int_part).append(frac_part);
  // For 0.0015 digits is "0015" and lead is 2: the zeros after the point count in the scale but
  // not as digits. With no other digit the value is plain zero and the sign is dropped.
  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return Decimal();
  if (digits.size() - lead > kMaxDigits) throw core::Error(ErrRange);

  // The exponent moves the point: 1.5E-3 gives 1 + 3 = 4 with coefficient 15, and 1e2 gives -2.
  long scale = static_cast<long>(frac_part.size()) - exponent;
  if (scale > kMaxScale) throw core::Error(ErrRange);
  mpz_class coef(digits.c_str() + lead, 10);
  if (scale < 0) {
    // The final length is known before the power is built, so an oversized number costs nothing.
    // For 1e2 it is 2 + 1 = 3 digits, then 1 * 100 at scale 0.
    if (static_cast<size_t>(-scale) + digits.size() - lead > kMaxDigits) {
      throw core::Error(ErrRange);
    }
    coef *= Pow10(static_cast<unsigned long>(-scale));
    scale = 0;
  }
  if (negative) coef = -coef;
  return Decimal(std::move(coef), static_cast<int>(scale));
}

// Syntax and range failures both become nullopt; a caller that must tell them apart needs Parse.
std::optional<Decimal> Decimal::TryParse(std::string_view text) {
  try {
    return Parse(text);
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

// Requires to_scale >= scale_; callers pass the larger scale of two operands. 12.5 at scale 4 is
// 125 * 1000.
mpz_class Decimal::Scaled(int to_scale) const {
  if (to_scale == scale_) return coef_;
  return coef_ * Pow10(static_cast<unsigned long>(to_scale - scale_));
}

Decimal Decimal::operator+(const Decimal& o) const {
  int s = std::max(scale_, o.scale_);
  return Decimal(Scaled(s) + o.Scaled(s), s);
}

Decimal Decimal::operator-(const Decimal& o) const {
  int s = std::max(scale_, o.scale_);
  return Decimal(Scaled(s) - o.Scaled(s), s);
}

// The scales add up: 25 * 1025 = 25625 at scale 1 + 2, which is 25.625.
Decimal Decimal::operator*(const Decimal& o) const {
  return Decimal(coef_ * o.coef_, scale_ + o.scale_);
}

Decimal Decimal::operator-() const { return Decimal(-coef_, scale_); }

Decimal Decimal::Div(const Decimal& a, const Decimal& b, int places) {
  if (b.IsZero()) throw core::Error(ErrDivisionByZero);
  if (places < 0 || places > kMaxScale) throw core::Error(ErrRange);
  // a/b = (A·10^sb) / (B·10^sa); scaled by 10^places before the rounding.
  mpz_class n = a.coef_ * Pow10(static_cast<unsigned long>(b.scale_ + places));
  mpz_class d = b.coef_ * Pow10(static_cast<unsigned long>(a.scale_));
  return Decimal(DivRoundHalfAway(n, d), places);
}

Decimal Decimal::Round(int places) const {
  if (places < 0) throw core::Error(ErrRange, "negative rounding places");
  // A shorter value keeps its own scale and is not padded; StringFixed depends on knowing this.
  if (scale_ <= places) return *this;
  return Decimal(DivRoundHalfAway(
                     coef_, Pow10(static_cast<unsigned long>(scale_ - places))),
                 places);
}

Decimal Decimal::Ceil() const {
  if (scale_ == 0) return *this;
  mpz_class q;
  mpz_class d = Pow10(static_cast<unsigned long>(scale_));
  mpz_cdiv_q(q.get_mpz_t(), coef_.get_mpz_t(), d.get_mpz_t());
  return Decimal(std::move(q), 0);
}

Decimal Decimal::Floor() const {
  if (scale_ == 0) return *this;
  mpz_class q;
  mpz_class d = Pow10(static_cast<unsigned long>(scale_));
  mpz_fdiv_q(q.get_mpz_t(), coef_.get_mpz_t(), d.get_mpz_t());
  return Decimal(std::move(q), 0);
}

bool Decimal::IsInteger() const {
  if (scale_ == 0) return true;
  // The scale alone does not decide: 50 at scale 1 is the whole number 5.
  mpz_class d = Pow10(static_cast<unsigned long>(scale_));
  return mpz_divisible_p(coef_.get_mpz_t(), d.get_mpz_t()) != 0;
}

std::strong_ordering Decimal::operator<=>(const Decimal& o) const {
  int s = std::max(scale_, o.scale_);
  int c = cmp(Scaled(s), o.Scaled(s));
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

std::string Decimal::String() const {
  if (IsZero()) return "0";
  std::string digits = mpz_class(abs(coef_)).get_str();
  int scale = scale_;
  // The coefficient is not zero here, so a nonzero digit stops the loop before digits runs empty.
  while (scale > 0 && digits.back() == '0') {
    digits.pop_back();
    --scale;
  }
  std::string out = Sign() < 0 ? "-" : "";
  if (scale == 0) return out + digits;
  if (digits.size() <= static_cast<size_t>(scale)) {
    // Leaves one zero before the point: "15" at scale 4 gets 4 - 2 + 1 = 3 zeros, "00015", and is
    // cut into "0.0015".
    digits.insert(0, static_cast<size_t>(scale) - digits.size() + 1, '0');
  }
  size_t point = digits.size() - static_cast<size_t>(scale);
  out.append(digits, 0, point).append(".").append(digits, point);
  return out;
}

std::string Decimal::StringFixed(int places) const {
  Decimal r = Round(places);
  std::string digits = mpz_class(abs(r.coef_)).get_str();
  // Round never returns a scale above places, so the count is not negative; 200 at 4 places gains
  // four zeros.
  digits.append(static_cast<size_t>(places - r.scale_), '0');
  if (digits.size() <= static_cast<size_t>(places)) {
    digits.insert(0, static_cast<size_t>(places) - digits.size() + 1, '0');
  }
  // The sign comes from the rounded value, so -0.00001 at 4 places prints "0.0000".
  std::string out = r.Sign() < 0 ? "-" : "";
  size_t point = digits.size() - static_cast<size_t>(places);
  out.append(digits, 0, point);
  if (places > 0) out.append(".").append(digits, point);
  return out;
}

std::optional<int64_t> Decimal::ToInt64() const {
  if (!IsInteger()) return std::nullopt;
  // IsInteger() has passed, so this division leaves no remainder.
  mpz_class whole =
      scale_ == 0
          ? coef_
          : mpz_class(coef_ / Pow10(static_cast<unsigned long>(scale_)));
  if (!whole.fits_slong_p()) return std::nullopt;
  return static_cast<int64_t>(whole.get_si());
}

}  // namespace decimal
