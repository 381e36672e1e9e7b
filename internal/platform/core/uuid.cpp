/*
 * Makes random UUIDs and converts them between 16 bytes and text. The hyphenated layout lives in
 * one offset table, used for both reading and writing. Parse accepts four lengths and strips any
 * wrapping before handing 36 characters to ParseHyphenated; ParseCanonical takes just the form
 * that String writes. Bad text ends in an ErrInvalidUuid exception.
 */
#include "internal/platform/core/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/core/text.h"

namespace core {
namespace {

[[noreturn]] void Invalid(std::string_view text) {
  // The text is outside input: say only how long it was.
  throw Error(ErrInvalidUuid,
              "invalid UUID (length " + std::to_string(text.size()) + ")");
}

// Positions of the byte pairs in the hyphenated form.
constexpr int kHyphenatedOffsets[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                        19, 21, 24, 26, 28, 30, 32, 34};

// `s` must hold at least 36 characters, which callers ensure by length. `full` is the text as
// given, used only for the length in the error.
Uuid ParseHyphenated(std::string_view full, std::string_view s) {
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    Invalid(full);
  }
  Uuid::Bytes b;
  for (int i = 0; i < 16; ++i) {
    // Offsets skip the hyphens: byte 3 is read at 6 and 7, byte 4 at 9 and 10.
    int hi = HexDigitValue(s[kHyphenatedOffsets[i]]);
    int lo = HexDigitValue(s[kHyphenatedOffsets[i] + 1]);
    if (hi < 0 || lo < 0) Invalid(full);
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return Uuid(b);
}

}  // namespace

Uuid Uuid::New() {
  Bytes b;
  size_t got = 0;
  while (got < b.size()) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop fills the
    // remainder.
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("read random bytes: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  // The masks keep the random low bits: AB becomes 4B here, and FF becomes BF in byte 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(b);
}

Uuid Uuid::Parse(std::string_view text) {
  switch (text.size()) {
    case 36:
      return ParseHyphenated(text, text);
    case 38:
      // The enclosing characters are not checked.
      return ParseHyphenated(text, text.substr(1, 36));
    case 45:
      // The prefix, in any case, is 9 characters, leaving 36.
      if (!EqualFoldASCII(text.substr(0, 9), "urn:uuid:")) Invalid(text);
      return ParseHyphenated(text, text.substr(9));
    case 32: {
      Bytes b;
      for (int i = 0; i < 16; ++i) {
        int hi = HexDigitValue(text[2 * i]);
        int lo = HexDigitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) Invalid(text);
        b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
      }
      return Uuid(b);
    }
    default:
      Invalid(text);
  }
}

Uuid Uuid::ParseCanonical(std::string_view text) {
  if (text.size() != 36) Invalid(text);
  for (char c : text) {
    // Upper-case digits are refused here because HexDigitValue would accept them; other bad
    // characters fail in ParseHyphenated.
    if (c >= 'A' && c <= 'F') Invalid(text);
  }
  return ParseHyphenated(text, text);
}

std::string Uuid::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Prefilled with hyphens; the offsets never touch 8, 13, 18 and 23, so those remain.
  std::string out(36, '-');
  for (int i = 0; i < 16; ++i) {
    out[kHyphenatedOffsets[i]] = kDigits[bytes_[i] >> 4];
    out[kHyphenatedOffsets[i] + 1] = kDigits[bytes_[i] & 0x0f];
  }
  return out;
}

}  // namespace core
