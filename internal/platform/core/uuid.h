// UUIDs: random version-4 generation and parsing of the usual text forms.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace core {

inline const ErrorKind ErrInvalidUuid{"invalid UUID"};

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID.
  constexpr Uuid() : bytes_{} {}
  explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random version-4 UUID from the system's secure random source.
  static Uuid New();

  // Accepts the hyphenated 8-4-4-4-12 form, 32 hexadecimal digits, the
  // hyphenated form inside any two enclosing characters (braces as a rule)
  // and the hyphenated form behind "urn:uuid:" in any letter case.
  // Hexadecimal digits may be of either case. Throws ErrInvalidUuid.
  static Uuid Parse(std::string_view text);
  // Only the canonical 36-character lower-case hyphenated form.
  static Uuid ParseCanonical(std::string_view text);

  // Canonical 36-character lower-case hyphenated text.
  std::string String() const;
  bool IsNil() const { return *this == Uuid(); }
  const Bytes& AsBytes() const { return bytes_; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_;
};

}  // namespace core

template <>
struct std::hash<core::Uuid> {
  std::size_t operator()(const core::Uuid& u) const noexcept {
    std::size_t h = 0;
    for (auto b : u.AsBytes()) h = h * 131 + b;
    return h;
  }
};
