// Elliptic-curve keys over OpenSSL for P-256 ECDH and ECDSA. Public keys
// travel as DER SubjectPublicKeyInfo.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/crypto/secret.h"

namespace crypto {

class EcPublicKey;

// An elliptic-curve private key on any named curve; a default-constructed
// key is absent.
class EcPrivateKey {
 public:
  EcPrivateKey();
  ~EcPrivateKey();
  EcPrivateKey(EcPrivateKey&&) noexcept;
  EcPrivateKey& operator=(EcPrivateKey&&) noexcept;

  // A fresh key; `curve` is "P-256" or another name OpenSSL knows.
  static EcPrivateKey Generate(std::string_view curve = "P-256");

  bool present() const;
  // Present and on P-256.
  bool IsP256() const;
  // DER SubjectPublicKeyInfo with the point uncompressed; throws when absent.
  std::string PublicKeyDer() const;

  // The SEC 1 private key structure (RFC 5915 DER: version 1, named curve,
  // public key included); throws when absent.
  Secret Sec1Der() const;
  // Exactly one SEC 1 structure; an absent key for anything else. The curve
  // is the caller's to check.
  static EcPrivateKey ParseSec1Der(std::string_view der);
  // The 32-byte big-endian private scalar of a P-256 key; throws otherwise.
  Secret P256Scalar() const;
  // A P-256 key from its 32-byte scalar (1 to n-1); throws for anything else.
  static EcPrivateKey FromP256Scalar(std::string_view scalar);

 private:
  friend class EcPublicKey;
  friend Secret P256Ecdh(const EcPrivateKey&, const EcPublicKey&);
  friend std::string P256Sign(const EcPrivateKey&, std::string_view);
  struct Key;
  std::unique_ptr<Key> key_;
};

class EcPublicKey {
 public:
  EcPublicKey();
  ~EcPublicKey();
  EcPublicKey(EcPublicKey&&) noexcept;
  EcPublicKey& operator=(EcPublicKey&&) noexcept;

  // A P-256 public key from exactly one DER SubjectPublicKeyInfo whose point
  // lies on the curve; nullopt for anything else.
  static std::optional<EcPublicKey> ParseP256Der(std::string_view der);
  std::string Der() const;

 private:
  friend Secret P256Ecdh(const EcPrivateKey&, const EcPublicKey&);
  friend bool P256Verify(const EcPublicKey&, std::string_view,
                         std::string_view);
  struct Key;
  std::unique_ptr<Key> key_;
};

// The 32-byte x-coordinate of the shared point; throws when either key is
// absent or not on P-256.
Secret P256Ecdh(const EcPrivateKey& priv, const EcPublicKey& pub);
// ECDSA over SHA-256 of `message` with fresh randomness; r and s as 32-byte
// big-endian numbers, 64 bytes. Throws when the key is not on P-256 or the
// random source fails.
std::string P256Sign(const EcPrivateKey& key, std::string_view message);
bool P256Verify(const EcPublicKey& key, std::string_view message,
                std::string_view signature);

}  // namespace crypto
