// The machine-transfer vocabulary shared by the source and target steps: the
// transfer document the operator hands over, the in-memory Transfer that
// signatures and the credential package are bound to, and the framing of the
// proof message.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace machinetransfer {

inline const core::ErrorKind ErrTransferDocumentTooLarge{
    "transfer JSON is too large"};

inline constexpr std::size_t kMaxTransferDocumentSize = 1'048'576;
inline constexpr std::string_view kProtocolTag = "orvaling-machine-transfer-v1";

// Connector states the tool acts on; the connector owns them.
inline constexpr std::string_view kStatePreparing = "PREPARING";
inline constexpr std::string_view kStateVerified = "VERIFIED";
inline constexpr std::string_view kStateCuttingOver = "CUTTING_OVER";
inline constexpr std::string_view kStateCompleted = "COMPLETED";
inline constexpr std::string_view kStateCanceled = "CANCELED";

// The "data" member of a transfer document. Every field is text as given;
// nothing here is checked.
struct TargetChallenge {
  std::string ID;
  std::string InstallationID;
  std::string Product;
  std::string State;
  std::string BackupDigest;
  std::string ManifestDigest;  // may be empty before the target has proved
  std::string TargetProofPublicKey;
  std::string TargetEncryptionPublicKey;
  std::string ProofNonce;

  bool operator==(const TargetChallenge&) const = default;
};

// What signatures and the credential package are bound to.
struct Transfer {
  std::string ID;
  std::string InstallationID;
  std::string Product;
  std::string BackupDigest;
  std::string ManifestDigest;
  std::string TargetProofPublicKey;       // public-key text
  std::string TargetEncryptionPublicKey;  // public-key text
  std::string ProofNonce;                 // standard Base64 of 32 bytes

  bool operator==(const Transfer&) const = default;
};

// Decodes a transfer document {"data": {...}} leniently: unknown members are
// ignored, missing or null ones read as empty. Input over
// kMaxTransferDocumentSize gives ErrTransferDocumentTooLarge; anything that
// is not such JSON gives the decoder's error.
TargetChallenge DecodeTransferDocument(std::string_view bytes);

// Reads the file whole and decodes it as above. A read failure is returned as
// it comes; a file over the limit is refused before it is parsed.
TargetChallenge ReadTransferDocument(const std::string& path);

// Each field as its length in an unsigned 32-bit big-endian integer followed
// by its bytes. Throws when a field does not fit the length.
std::string ProofFields(std::initializer_list<std::string_view> fields);

// The framed proof message of a transfer: the protocol tag, ID,
// InstallationID, Product, BackupDigest, ManifestDigest,
// TargetEncryptionPublicKey, ProofNonce and "READY". The proof key is not
// part of it.
std::string ProofMessage(const Transfer& t);

}  // namespace machinetransfer
