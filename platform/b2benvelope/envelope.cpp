/*
 * Seals a document for one recipient and opens it again. Seal derives a one-time content key from
 * a fresh X25519 pair, encrypts the document with the header as associated data, then puts the
 * ciphertext hash into the header and signs the header. The signature thus covers the ciphertext
 * through its hash. Open goes the other way: signature, header, hash, parties, key, decryption.
 * Both sides must serialize the header to the same bytes, so SerializeHeader and ContentKey are
 * shared ground and a change to either breaks existing envelopes.
 */
#include "platform/b2benvelope/envelope.h"

#include <exception>
#include <future>
#include <optional>

#include "internal/platform/crypto/aead.h"
#include "internal/platform/crypto/curve25519.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/crypto/random.h"
#include "internal/platform/crypto/secret.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"

namespace b2benvelope {
namespace {

// Above this the ciphertext hash runs beside the decryption.
constexpr std::size_t kParallelHashFrom = 1 << 20;

// The kind stays ErrInvalidEnvelope, so callers can match on it while the text tells which check
// failed.
[[noreturn]] void Invalid(std::string_view detail) {
  throw core::Error(ErrInvalidEnvelope,
                    std::string(ErrInvalidEnvelope.Text()) + ": " +
                        std::string(detail));
}

void WriteParty(json::Writer& w, const Party& p) {
  w.BeginObject();
  w.Key("organizationId").String(p.OrganizationID);
  w.Key("installationId").String(p.InstallationID);
  w.Key("keyId").String(p.KeyID);
  w.EndObject();
}

bool Complete(const Party& p) {
  return !p.OrganizationID.empty() && !p.InstallationID.empty() &&
         !p.KeyID.empty();
}

// The ciphertext hash is left out on purpose: Seal calls this before the ciphertext exists. On
// reading, an empty hash fails later in CheckHash.
bool ValidHeader(const Header& h) {
  return h.Version == kVersion &&
         (h.DocumentType == kDocumentTypeRFQ ||
          h.DocumentType == kDocumentTypeQuotation) &&
         !h.DocumentID.empty() && Complete(h.Sender) && Complete(h.Recipient) &&
         !h.EphemeralPublicKey.empty() && !h.Nonce.empty();
}

std::string Str(const json::ObjectReader& r, std::string_view name) {
  return r.String(name).value_or("");
}

Party ReadParty(const json::ObjectReader& r, std::string_view name) {
  Party p;
  const json::Value* v = r.Find(name);
  // An absent or null party comes back empty, and ValidHeader then refuses it, so the error is
  // "header fields" and not "header".
  if (v == nullptr || v->IsNull()) return p;
  json::ObjectReader pr(*v, {"organizationId", "installationId", "keyId"});
  p.OrganizationID = Str(pr, "organizationId");
  p.InstallationID = Str(pr, "installationId");
  p.KeyID = Str(pr, "keyId");
  return p;
}

// Steps before the hash: strict decoding, then the field rules.
Header DecodeHeader(std::string_view bytes) {
  Header h;
  try {
    json::ParseOptions opts;
    opts.max_depth = 3;
    json::Value v = json::Parse(bytes, opts);
    json::ObjectReader r(v, {"version", "documentType", "documentId", "sender",
                             "recipient", "ephemeralPublicKey", "nonce",
                             "ciphertextSha256"});
    h.Version = Str(r, "version");
    h.DocumentType = Str(r, "documentType");
    h.DocumentID = Str(r, "documentId");
    h.Sender = ReadParty(r, "sender");
    h.Recipient = ReadParty(r, "recipient");
    h.EphemeralPublicKey = Str(r, "ephemeralPublicKey");
    h.Nonce = Str(r, "nonce");
    h.CiphertextSHA256 = Str(r, "ciphertextSha256");
  } catch (const core::Error&) {
    // Parse errors, wrong types and other core errors from the reader all become this one answer.
    Invalid("header");
  }
  if (!ValidHeader(h)) Invalid("header fields");
  return h;
}

void CheckHash(const Header& h, const std::string& actual_hex) {
  // An exact text comparison, so the header must spell the hash just as Sha256Hex does, letter
  // case included.
  if (h.CiphertextSHA256 != actual_hex) Invalid("ciphertext hash");
}

// X25519, then HKDF-SHA-256 salted with both public keys; the shared secret
// is wiped as soon as the key exists.
crypto::Secret ContentKey(std::string_view private_key,
                          std::string_view public_key,
                          std::string_view ephemeral_public,
                          std::string_view recipient_public) {
  // Both sides reach the same secret: the sender combines the ephemeral private key with the
  // recipient's public key, the recipient its own private key with the ephemeral public key.
  crypto::Secret shared = crypto::X25519(private_key, public_key);
  std::string salt;
  salt.reserve(ephemeral_public.size() + recipient_public.size());
  // The order is fixed, ephemeral first, and the same for both sides; swapping it on one side
  // would give a different key.
  salt.append(ephemeral_public).append(recipient_public);
  // kVersion goes into the derivation, so another version string yields another key from the same
  // key pairs.
  return crypto::Secret(crypto::HkdfSha256(shared.view(), salt, kVersion,
                                           crypto::kAeadKeySize));
}

}  // namespace

// The id is a hash of the key itself, so a key can be checked against a route or header without a
// lookup.
std::string KeyID(std::string_view public_key) {
  return crypto::Base64Encode(crypto::Base64::kRawURL,
                              crypto::Sha256(public_key));
}

// The member order is part of the format: these bytes are signed and, with an empty hash, serve as
// associated data.
std::string SerializeHeader(const Header& h) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("version").String(h.Version);
  w.Key("documentType").String(h.DocumentType);
  w.Key("documentId").String(h.DocumentID);
  w.Key("sender");
  WriteParty(w, h.Sender);
  w.Key("recipient");
  WriteParty(w, h.Recipient);
  w.Key("ephemeralPublicKey").String(h.EphemeralPublicKey);
  w.Key("nonce").String(h.Nonce);
  w.Key("ciphertextSha256").String(h.CiphertextSHA256);
  w.EndObject();
  return out;
}

Envelope Seal(std::string_view document, std::string_view recipient_public_key,
              std::string_view sender_private_key, const Route& route) {
  if (document.size() > kMaxDocumentSize) throw core::Error(ErrTooLarge);
  // The sizes are checked first, as the substr below relies on a full-length private key.
  if (recipient_public_key.size() != crypto::kX25519KeySize ||
      sender_private_key.size() != crypto::kEd25519PrivateKeySize ||
      KeyID(recipient_public_key) != route.Recipient.KeyID) {
    Invalid("keys do not match the route");
  }
  // An Ed25519 private key is held here as the seed followed by its public half.
  std::string_view signing_public =
      sender_private_key.substr(crypto::kEd25519SeedSize);
  // A public half that the seed does not give would sign envelopes no
  // recipient can verify.
  if (KeyID(signing_public) != route.Sender.KeyID ||
      crypto::Ed25519PublicKeyOfSeed(sender_private_key) != signing_public) {
    Invalid("keys do not match the route");
  }

  // A new pair and nonce for each call, so sealing the same document twice gives different
  // ciphertexts.
  crypto::X25519KeyPair ephemeral = crypto::X25519Generate();
  std::string nonce = crypto::RandomBytes(crypto::kXChaChaNonceSize);
  crypto::Secret key;
  try {
    key = ContentKey(ephemeral.private_key.view(), recipient_public_key,
                     ephemeral.public_key, recipient_public_key);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("derive b2b content key", e);
  }
  // Once the content key exists the ephemeral private key has no further use, and it is cleared
  // before the rest of the work.
  ephemeral.private_key.Clear();

  Header h;
  h.Version = kVersion;
  h.DocumentType = route.DocumentType;
  h.DocumentID = route.DocumentID;
  h.Sender = route.Sender;
  h.Recipient = route.Recipient;
  h.EphemeralPublicKey =
      crypto::Base64Encode(crypto::Base64::kRawURL, ephemeral.public_key);
  h.Nonce = crypto::Base64Encode(crypto::Base64::kRawURL, nonce);
  // Catches an unknown document type or an empty id in the route before anything is encrypted.
  if (!ValidHeader(h)) Invalid("header fields");
  // Taken while CiphertextSHA256 is still empty, since the hash depends on the encryption that
  // uses this text. Open has to blank the field to get the same bytes.
  const std::string ad = SerializeHeader(h);

  Envelope env;
  // The lambda's own length argument is not used: g++ 12 passes the
  // capacity there.
  const std::size_t sealed_size = document.size() + crypto::kAeadTagSize;
  env.Ciphertext.resize_and_overwrite(sealed_size, [&](char* p, std::size_t) {
    crypto::XChaCha20Poly1305Seal(key.view(), nonce, ad, document, p);
    return sealed_size;
  });
  key.Clear();
  h.CiphertextSHA256 = crypto::Sha256Hex(env.Ciphertext);
  // The second serialization now carries the hash. It must follow the encryption and come before
  // the signature, which covers exactly these bytes.
  env.Header = SerializeHeader(h);
  env.Signature = crypto::Ed25519Sign(sender_private_key, env.Header);
  return env;
}

// Checks the form and the hash but not the signature, so the result does not prove who sent the
// envelope.
Header ParseHeader(const Envelope& envelope) {
  Header h = DecodeHeader(envelope.Header);
  CheckHash(h, crypto::Sha256Hex(envelope.Ciphertext));
  return h;
}

Opened Open(const Envelope& envelope, std::string_view sender_public_key,
            const Party& expected_recipient,
            std::string_view recipient_private_key) {
  // The signature is checked over the header bytes as received, before they are parsed.
  if (sender_public_key.size() != crypto::kEd25519PublicKeySize ||
      !crypto::Ed25519Verify(sender_public_key, envelope.Header,
                             envelope.Signature)) {
    throw core::Error(ErrInvalidSignature);
  }
  Opened out;
  out.Header = DecodeHeader(envelope.Header);
  const Header& h = out.Header;

  // The hash check comes first in the order of errors, but for a large
  // ciphertext it runs beside the later steps; their outcome is held back
  // until the hash is known.
  std::future<std::string> hash_later;
  std::string hash_now;
  if (envelope.Ciphertext.size() >= kParallelHashFrom) {
    // The task reads the envelope by reference. That holds because each error below is caught and
    // the result is collected before the function returns.
    hash_later = std::async(std::launch::async, [&envelope] {
      return crypto::Sha256Hex(envelope.Ciphertext);
    });
  } else {
    hash_now = crypto::Sha256Hex(envelope.Ciphertext);
    CheckHash(h, hash_now);
  }

  // Keeps the first error of the later steps. A large envelope with both a wrong hash and a wrong
  // recipient thus reports the hash, as a small one does.
  std::exception_ptr failure;
  try {
    // The signature fits the given key, but the header must also name that key as its sender.
    if (KeyID(sender_public_key) != h.Sender.KeyID) {
      throw core::Error(ErrInvalidSignature);
    }
    // The whole party is compared, so the right key under another organization or installation is
    // still the wrong recipient.
    if (recipient_private_key.empty() || !(h.Recipient == expected_recipient)) {
      throw core::Error(ErrWrongRecipient);
    }
    std::string recipient_public;
    try {
      recipient_public = crypto::X25519PublicKey(recipient_private_key);
    } catch (const core::Error&) {
      throw core::Error(ErrWrongRecipient);
    }
    // The private key must belong to the expected key id; otherwise the mistake would only show up
    // as a failed decryption.
    if (KeyID(recipient_public) != expected_recipient.KeyID) {
      throw core::Error(ErrWrongRecipient);
    }
    std::string ephemeral, nonce;
    try {
      ephemeral =
          crypto::Base64Decode(crypto::Base64::kRawURL, h.EphemeralPublicKey);
      nonce = crypto::Base64Decode(crypto::Base64::kRawURL, h.Nonce);
    } catch (const core::Error&) {
      Invalid("key material");
    }
    // Valid Base64 may still decode to the wrong length, and the cipher and key exchange need
    // exact sizes.
    if (nonce.size() != crypto::kXChaChaNonceSize) Invalid("key material");
    if (ephemeral.size() != crypto::kX25519KeySize) Invalid("ephemeral key");
    crypto::Secret key;
    try {
      key = ContentKey(recipient_private_key, ephemeral, ephemeral,
                       recipient_public);
    } catch (const core::Error&) {
      throw core::Error(ErrDecrypt);
    }
    // Rebuilds the associated data that Seal used by emptying the hash in a copy; the header
    // returned to the caller keeps its hash.
    Header unsigned_header = h;
    unsigned_header.CiphertextSHA256.clear();
    const std::string ad = SerializeHeader(unsigned_header);
    // Guards the subtraction below, which would wrap around to a huge size for a ciphertext
    // shorter than the tag.
    if (envelope.Ciphertext.size() < crypto::kAeadTagSize) {
      throw core::Error(ErrDecrypt);
    }
    bool ok = true;
    const std::size_t plain_size =
        envelope.Ciphertext.size() - crypto::kAeadTagSize;
    out.Document.resize_and_overwrite(plain_size, [&](char* p, std::size_t) {
      ok = crypto::XChaCha20Poly1305Open(key.view(), nonce, ad,
                                         envelope.Ciphertext, p);
      // Returning 0 on failure leaves the document empty, so no unauthenticated bytes stay in the
      // result.
      return ok ? plain_size : 0;
    });
    if (!ok) throw core::Error(ErrDecrypt);
  } catch (...) {
    failure = std::current_exception();
  }
  if (hash_later.valid()) {
    std::string actual = hash_later.get();
    if (h.CiphertextSHA256 != actual) {
      // Decryption can succeed even though the hash is wrong, because the hash is not in the
      // associated data. The plain text is therefore wiped before the error is thrown.
      crypto::Wipe(out.Document);
      Invalid("ciphertext hash");
    }
  }
  // Reached only when the hash is right, for small and large ciphertexts alike.
  if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace b2benvelope
