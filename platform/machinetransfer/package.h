// The machine-transfer credential package: signing the FETCH and IMPORTED
// messages with the target's proof key, reading the connector's package
// answer and opening the package with the target's encryption key. Pure
// functions apart from the random source; safe on any number of threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"
#include "internal/platform/crypto/ec.h"
#include "platform/machinetransfer/transfer.h"

namespace machinetransfer {

// Every check of a transfer, package or credentials fails with this one
// error, so no answer tells which rule failed.
inline const core::ErrorKind ErrInvalidPackage{
    "invalid machine transfer package"};
inline const core::ErrorKind ErrInvalidProofKey{"invalid transfer proof key"};
inline const core::ErrorKind ErrInvalidEncryptionKey{
    "invalid transfer encryption key"};

inline constexpr std::string_view kPackageSuite =
    "P256-HKDF-SHA256-AES256-GCM-v1";
inline constexpr std::size_t kMaxPackageResponseSize = 98'304;
inline constexpr std::size_t kMaxPackageCiphertextSize = 65'536;

// The connector's sealed package; every member is text as received.
struct Package {
  std::string Version;
  std::string EphemeralPublicKey;  // public-key text
  std::string Salt;                // canonical Base64, 32 bytes
  std::string Nonce;               // canonical Base64, 12 bytes
  std::string Ciphertext;          // canonical Base64, 1 to 65,536 bytes
  std::string Tag;                 // canonical Base64, 16 bytes

  bool operator==(const Package&) const = default;
};

struct PackageResponse {
  machinetransfer::Package Package;
  std::string SHA256;  // of the decoded ciphertext, lower-case hexadecimal
};

// The online credentials inside a package. The secret members are wiped when
// the record goes away.
struct Credentials {
  std::string InstallationID;
  std::string Product;
  std::string TransferID;
  std::string BackupDigest;
  std::string TunnelToken;
  std::string InstallationCredential;
  std::string GatewayCredential;
  std::optional<std::string> LineCredential;  // only for "QUOTATION"

  Credentials() = default;
  Credentials(const Credentials&) = default;
  Credentials(Credentials&&) noexcept = default;
  Credentials& operator=(const Credentials&) = default;
  Credentials& operator=(Credentials&&) noexcept = default;
  ~Credentials();
};

// Standard Base64 of the key's DER SubjectPublicKeyInfo (124 characters).
// ErrInvalidProofKey / ErrInvalidEncryptionKey when absent or not on P-256.
std::string ProofPublicKey(const crypto::EcPrivateKey& proof_key);
std::string EncryptionPublicKey(const crypto::EcPrivateKey& encryption_key);

// ECDSA P-256 signature (r and s, 64 bytes, standard Base64) of the proof
// message followed by "|FETCH|". ErrInvalidPackage when the transfer is not
// valid or the key is not the transfer's proof key; a failing random source
// as it comes.
std::string SignFetch(const crypto::EcPrivateKey& proof_key, const Transfer& t);

// Signs the proof message followed by "|IMPORTED|" and the package hash in
// upper case; the hash must be 64 lower-case hexadecimal characters.
std::string SignImported(std::string_view package_hash,
                         const crypto::EcPrivateKey& proof_key,
                         const Transfer& t);

// Reads the connector's answer {"data": {"package": {...}, "sha256": "..."}}
// strictly. ErrInvalidPackage for anything else.
PackageResponse ParsePackageResponse(std::string_view response);

// Opens the package for this transfer with the target's encryption key and
// checks the credentials against the transfer. ErrInvalidPackage for every
// failure. Shared secret, content key and plaintext are wiped on every path.
Credentials Open(std::string_view expected_hash,
                 const crypto::EcPrivateKey& encryption_key, const Transfer& t,
                 const Package& package);

}  // namespace machinetransfer
