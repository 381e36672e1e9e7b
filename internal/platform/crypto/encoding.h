// Base64 (standard and URL-safe alphabets, with and without padding) and
// hexadecimal. Decoding is strict: only the alphabet, padding exactly as the
// variant wants it, and unused trailing bits zero, so each byte string has
// exactly one accepted text.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace crypto {

inline const core::ErrorKind ErrInvalidBase64{"invalid base64 text"};
inline const core::ErrorKind ErrInvalidHex{"invalid hexadecimal text"};

enum class Base64 {
  kStd,     // "+/" with "=" padding
  kRawStd,  // "+/" without padding
  kURL,     // "-_" with "=" padding
  kRawURL,  // "-_" without padding
};

std::string Base64Encode(Base64 variant, std::string_view data);
// Throws ErrInvalidBase64.
std::string Base64Decode(Base64 variant, std::string_view text);

// Lower-case, two digits per byte, high half first.
std::string HexEncode(std::string_view data);
// Digits of either case; throws ErrInvalidHex.
std::string HexDecode(std::string_view text);

}  // namespace crypto
