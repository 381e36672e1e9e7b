// X25519 key agreement and Ed25519 signatures over libsodium. Keys and
// signatures are raw byte strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/crypto/secret.h"

namespace crypto {

inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 64;  // seed, public key
inline constexpr std::size_t kEd25519SignatureSize = 64;

struct X25519KeyPair {
  std::string public_key;
  Secret private_key;
};

// A fresh key pair from the secure random source.
X25519KeyPair X25519Generate();
// The public key of a 32-byte private key; throws on another size.
std::string X25519PublicKey(std::string_view private_key);
// The shared secret; throws when either key is not 32 bytes or the result is
// all zeros (a low-order public key).
Secret X25519(std::string_view private_key, std::string_view public_key);

struct Ed25519KeyPair {
  std::string public_key;
  Secret private_key;  // 64 bytes: seed followed by public key
};

Ed25519KeyPair Ed25519Generate();
// Throws when the seed is not 32 bytes.
Ed25519KeyPair Ed25519FromSeed(std::string_view seed);
// The public key a 64-byte private key's seed gives; throws on another size.
std::string Ed25519PublicKeyOfSeed(std::string_view private_key);
// Plain Ed25519 over `message`; throws when the key is not 64 bytes.
std::string Ed25519Sign(std::string_view private_key, std::string_view message);
// False for a wrong size of key or signature as well as a bad signature.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

}  // namespace crypto
