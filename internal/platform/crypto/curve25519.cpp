/*
 * Runs key generation, key agreement and signatures through libsodium. Each operation makes sure
 * the library is initialised, checks the sizes of what it was given, and lets libsodium fill a
 * buffer allocated at its full size beforehand. Private keys and shared secrets are held in
 * Secret, public keys and signatures in plain strings. A wrong key size throws everywhere except
 * in verification, which answers false.
 */
#include "internal/platform/crypto/curve25519.h"

#include "internal/platform/core/error.h"
#include "internal/platform/crypto/sodium_init.h"

namespace crypto {
namespace {

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(char* p) { return reinterpret_cast<unsigned char*>(p); }

// libsodium takes bare pointers and assumes fixed key sizes, so a short view would be read past
// its end. This has to run before the key's pointer is passed on; `what` becomes the prefix of the
// error message.
void RequireSize(std::string_view what, std::string_view s, std::size_t n) {
  if (s.size() != n) throw core::Error(std::string(what) + ": wrong key size");
}

}  // namespace

X25519KeyPair X25519Generate() {
  internal::EnsureSodium();
  X25519KeyPair kp{std::string(kX25519KeySize, '\0'), Secret(kX25519KeySize)};
  crypto_box_keypair(U(kp.public_key.data()), U(kp.private_key.data()));
  return kp;
}

std::string X25519PublicKey(std::string_view private_key) {
  internal::EnsureSodium();
  RequireSize("x25519", private_key, kX25519KeySize);
  std::string pub(kX25519KeySize, '\0');
  crypto_scalarmult_base(U(pub.data()), U(private_key));
  return pub;
}

Secret X25519(std::string_view private_key, std::string_view public_key) {
  internal::EnsureSodium();
  RequireSize("x25519", private_key, kX25519KeySize);
  RequireSize("x25519", public_key, kX25519KeySize);
  Secret shared(kX25519KeySize);
  // libsodium refuses an all-zero result.
  if (crypto_scalarmult(U(shared.data()), U(private_key), U(public_key)) != 0) {
    throw core::Error("x25519: low-order public key");
  }
  return shared;
}

Ed25519KeyPair Ed25519Generate() {
  internal::EnsureSodium();
  Ed25519KeyPair kp{std::string(kEd25519PublicKeySize, '\0'),
                    Secret(kEd25519PrivateKeySize)};
  crypto_sign_keypair(U(kp.public_key.data()), U(kp.private_key.data()));
  return kp;
}

Ed25519KeyPair Ed25519FromSeed(std::string_view seed) {
  internal::EnsureSodium();
  RequireSize("ed25519", seed, kEd25519SeedSize);
  Ed25519KeyPair kp{std::string(kEd25519PublicKeySize, '\0'),
                    Secret(kEd25519PrivateKeySize)};
  // Deterministic: the same seed gives the same pair, so storing the seed is enough to restore it.
  crypto_sign_seed_keypair(U(kp.public_key.data()), U(kp.private_key.data()),
                           U(seed));
  return kp;
}

std::string Ed25519PublicKeyOfSeed(std::string_view private_key) {
  RequireSize("ed25519", private_key, kEd25519PrivateKeySize);
  // Only the seed half is used and the stored public half is ignored, so a caller can compare the
  // result with that half to find a key whose parts do not belong together.
  return Ed25519FromSeed(private_key.substr(0, kEd25519SeedSize)).public_key;
}

std::string Ed25519Sign(std::string_view private_key,
                        std::string_view message) {
  internal::EnsureSodium();
  RequireSize("ed25519", private_key, kEd25519PrivateKeySize);
  std::string sig(kEd25519SignatureSize, '\0');
  // The null argument skips the reported length, which is fixed at 64 bytes for a detached
  // signature.
  crypto_sign_detached(U(sig.data()), nullptr, U(message), message.size(),
                       U(private_key));
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  internal::EnsureSodium();
  // The sizes must be settled before the pointers reach libsodium, which cannot check them itself.
  if (public_key.size() != kEd25519PublicKeySize ||
      signature.size() != kEd25519SignatureSize) {
    return false;
  }
  return crypto_sign_verify_detached(U(signature), U(message), message.size(),
                                     U(public_key)) == 0;
}

}  // namespace crypto
