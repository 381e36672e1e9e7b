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

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0f];
  }
  return out;
}

std::string HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) throw core::Error(ErrInvalidHex);
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = core::HexDigitValue(text[2 * i]);
    int lo = core::HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) throw core::Error(ErrInvalidHex);
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace crypto
