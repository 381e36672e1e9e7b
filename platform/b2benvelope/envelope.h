// The B2B envelope "orvaling-b2b-envelope/1": a signed JSON header, a detached
// Ed25519 signature and an XChaCha20-Poly1305 ciphertext that only the
// recipient's X25519 key opens. Pure functions; safe on any number of threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace b2benvelope {

inline const core::ErrorKind ErrInvalidEnvelope{"invalid b2b envelope"};
inline const core::ErrorKind ErrInvalidSignature{
    "invalid b2b envelope signature"};
inline const core::ErrorKind ErrWrongRecipient{
    "b2b envelope is addressed to another installation or key"};
inline const core::ErrorKind ErrDecrypt{"b2b envelope cannot be decrypted"};
inline const core::ErrorKind ErrTooLarge{"b2b document exceeds the size limit"};

inline constexpr std::string_view kVersion = "orvaling-b2b-envelope/1";
inline constexpr std::string_view kDocumentTypeRFQ = "rfq";
inline constexpr std::string_view kDocumentTypeQuotation = "quotation";
inline constexpr std::size_t kMaxDocumentSize = 26'214'400;

// One side of an exchange; complete when every field is non-empty.
struct Party {
  std::string OrganizationID;  // canonical UUID text
  std::string InstallationID;
  // Sender: its Ed25519 signing key; recipient: its X25519 encryption key.
  std::string KeyID;

  bool operator==(const Party&) const = default;
};

struct Header {
  std::string Version;
  std::string DocumentType;
  std::string DocumentID;
  Party Sender;
  Party Recipient;
  std::string EphemeralPublicKey;  // unpadded URL-safe Base64 of 32 bytes
  std::string Nonce;               // unpadded URL-safe Base64 of 24 bytes
  std::string CiphertextSHA256;    // 64 lower-case hexadecimal characters

  bool operator==(const Header&) const = default;
};

// The three parts travel separately and are never joined.
struct Envelope {
  std::string Header;      // the exact header bytes that were signed
  std::string Signature;   // 64 bytes
  std::string Ciphertext;  // document length plus the 16-byte tag
};

struct Route {
  std::string DocumentType;
  std::string DocumentID;
  Party Sender;
  Party Recipient;
};

struct Opened {
  std::string Document;
  b2benvelope::Header Header;
};

// SHA-256 of the raw public key as unpadded URL-safe Base64 (43 characters);
// the same rule for X25519 and Ed25519 keys.
std::string KeyID(std::string_view public_key);

// The header's one serialisation: compact JSON, keys in the fixed order,
// every key present. Sender and receiver must agree on it byte for byte.
std::string SerializeHeader(const Header& h);

// Seals `document` for the recipient's X25519 public key, signed with the
// sender's 64-byte Ed25519 private key (seed then public key). ErrTooLarge
// above kMaxDocumentSize; ErrInvalidEnvelope ("keys do not match the route",
// "header fields"); a failing random source as it comes.
Envelope Seal(std::string_view document, std::string_view recipient_public_key,
              std::string_view sender_private_key, const Route& route);

// Decodes and checks the header and the ciphertext hash, without looking at
// the signature (the caller learns the sender from it). ErrInvalidEnvelope
// with "header", "header fields" or "ciphertext hash".
Header ParseHeader(const Envelope& envelope);

// Verifies, checks the addressing and decrypts. ErrInvalidSignature,
// ParseHeader's errors, ErrWrongRecipient, ErrInvalidEnvelope ("key
// material", "ephemeral key") or ErrDecrypt, checked in that order.
Opened Open(const Envelope& envelope, std::string_view sender_public_key,
            const Party& expected_recipient,
            std::string_view recipient_private_key);

}  // namespace b2benvelope
