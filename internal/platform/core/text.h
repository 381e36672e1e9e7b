// UTF-8 checks and repair (each invalid byte counts as one bad rune),
// Unicode white-space trimming, hexadecimal and percent codecs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core {

inline constexpr char32_t kRuneError = U'\uFFFD';

struct DecodedRune {
  char32_t rune;     // kRuneError for an invalid byte
  std::size_t size;  // bytes taken: 1 for an invalid byte, 0 at the end
};

// Decodes the character starting at `pos`. Overlong forms, surrogates, code
// points above U+10FFFF and truncated sequences give {kRuneError, 1}.
DecodedRune DecodeRune(std::string_view s, std::size_t pos = 0);

bool ValidUTF8(std::string_view s);

// Replaces every byte that is not part of a valid character by U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s);

// Number of characters; every invalid byte counts as one.
std::size_t RuneCount(std::string_view s);

// Appends the UTF-8 form of `r` (U+FFFD for a surrogate or out of range).
void AppendRune(std::string& out, char32_t r);

// White space: ASCII \t \n \v \f \r and space, U+0085, U+00A0 and the
// Unicode space separators (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool IsSpace(char32_t r);

// A C0 or C1 control character or DEL: U+0000..U+001F, U+007F..U+009F.
constexpr bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Whether any character of `s` is a control character.
bool HasControl(std::string_view s);

// Text a PostgreSQL text column can hold: valid UTF-8 without NUL.
bool StorableText(std::string_view s);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// The value of one hexadecimal digit of either case, or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when the text is exactly `size` lower-case hexadecimal digits.
constexpr bool IsLowerHex(std::string_view s, size_t size) {
  if (s.size() != size) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Equal but for the case of ASCII letters.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The text in double quotation marks for messages: quotation marks and
// backslashes escaped with a backslash, \a \b \f \n \r \t \v as such,
// other control bytes and bytes that are not valid UTF-8 as \xHH.
std::string QuoteText(std::string_view s);

// Decodes "%XX" escapes (and "+" as a blank when asked); nullopt when an
// escape is cut short or not hexadecimal.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

// Escapes every byte but ASCII letters, digits and the bytes of `keep` as
// "%XX" with upper-case digits.
std::string PercentEncode(std::string_view s, std::string_view keep);

// Two lower-case digits per byte.
std::string HexEncode(std::string_view bytes);
// Digits of either case, two per byte; nullopt for an odd length or a
// non-digit.
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace core
