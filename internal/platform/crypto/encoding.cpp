/*
 * Turns bytes into Base64 or hexadecimal text and back. Base64 runs on libsodium, with one helper
 * mapping the variant to the library's constant for both directions; hexadecimal goes to the core
 * text helpers. Bad input to either decoder ends in a thrown error, not in an empty or partial
 * result.
 */
#include "internal/platform/crypto/encoding.h"

#include <sodium.h>

#include "internal/platform/core/text.h"

namespace crypto {
namespace {

int SodiumVariant(Base64 variant) {
  switch (variant) {
    case Base64::kStd:
      return sodium_base64_VARIANT_ORIGINAL;
    case Base64::kRawStd:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::kURL:
      return sodium_base64_VARIANT_URLSAFE;
    case Base64::kRawURL:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  // Reached only by a value outside the four enumerators, such as a cast integer.
  return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::string Base64Encode(Base64 variant, std::string_view data) {
  int v = SodiumVariant(variant);
  std::string out(sodium_base64_encoded_len(data.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(),
                    reinterpret_cast<const unsigned char*>(data.data()),
                    data.size(), v);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string Base64Decode(Base64 variant, std::string_view text) {
  // Room for the largest result: 7 unpadded characters get 7 / 4 * 3 + 3 = 6 bytes for the 5 they
  // decode to, and `len` trims the rest.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  // No characters are ignored and the whole text must be consumed; libsodium
  // also refuses non-zero unused trailing bits.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()),
                        out.size(), text.data(), text.size(), nullptr, &len,
                        nullptr, SodiumVariant(variant)) != 0) {
    throw core::Error(ErrInvalidBase64);
  }
  out.resize(len);
  return out;
}

std::string HexEncode(std::string_view data) { return core::HexEncode(data); }

std::string HexDecode(std::string_view text) {
  auto out = core::HexDecode(text);
  if (!out) throw core::Error(ErrInvalidHex);
  return *out;
}

}  // namespace crypto
