// Authenticated encryption: XChaCha20-Poly1305 (libsodium, IETF variant) and
// AES-256-GCM (OpenSSL). The 16-byte tag follows the ciphertext for the first;
// it travels apart for the second.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/crypto/secret.h"

namespace crypto {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kXChaChaNonceSize = 24;
inline constexpr std::size_t kGcmNonceSize = 12;

// Writes plain.size() + 16 bytes to `out`. Throws on a wrong key or nonce size.
void XChaCha20Poly1305Seal(std::string_view key, std::string_view nonce,
                           std::string_view ad, std::string_view plain,
                           char* out);
std::string XChaCha20Poly1305Seal(std::string_view key, std::string_view nonce,
                                  std::string_view ad, std::string_view plain);
// Writes sealed.size() - 16 bytes to `out`; false when the tag does not
// authenticate (then `out` holds nothing of the plaintext). Throws on a wrong
// key or nonce size.
bool XChaCha20Poly1305Open(std::string_view key, std::string_view nonce,
                           std::string_view ad, std::string_view sealed,
                           char* out);

struct GcmSealed {
  std::string ciphertext;
  std::string tag;
};

GcmSealed Aes256GcmSeal(std::string_view key, std::string_view nonce,
                        std::string_view ad, std::string_view plain);
// False when the tag does not authenticate; the plaintext is then wiped.
bool Aes256GcmOpen(std::string_view key, std::string_view nonce,
                   std::string_view ad, std::string_view ciphertext,
                   std::string_view tag, Secret& plain);

}  // namespace crypto
