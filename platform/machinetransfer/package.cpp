/*
 * Signs the proofs for a machine transfer and turns the encrypted package it yields into checked
 * credentials. ParsePackageResponse checks only the outer shape of an answer; Open then ties the
 * package to the transfer and the private key, derives the content key, decrypts, and compares the
 * plaintext with the transfer again. Signing and opening both build on ProofMessage of a transfer
 * that Validate has passed. Failed checks give the one error ErrInvalidPackage without a reason,
 * except in the two public key functions, which have kinds of their own. Buffers that held secrets
 * are wiped along the way.
 */
#include "platform/machinetransfer/package.h"

#include <cctype>

#include "internal/platform/core/text.h"
#include "internal/platform/crypto/aead.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/crypto/secret.h"
#include "internal/platform/json/value.h"

namespace machinetransfer {
namespace {

constexpr std::size_t kMaxPublicKeyBytes = 256;
constexpr std::string_view kCredentialsContext = "|ONLINE_CREDENTIALS|";

[[noreturn]] void Invalid() { throw core::Error(ErrInvalidPackage); }

// Wipes the whole buffer, so bytes a short string kept inline go too.
void WipeAll(std::string& s) {
  crypto::Wipe(s.data(), s.capacity());
  // Comes after the wipe, since clear() on its own may only reset the length and leave the
  // characters in memory.
  s.clear();
}

void WipeTree(json::Value& v) {
  // Credentials hold no nesting; one level of members is all there is.
  for (json::Member& m : v.Members()) {
    if (m.value.IsString()) {
      // Text() refers to the value's own string; the cast lets the wipe reach that buffer, where a
      // copy would leave the original intact.
      WipeAll(const_cast<std::string&>(m.value.Text()));
    }
  }
}

// Accepts only the lower-case 8-4-4-4-12 form. Ids are later compared as text, so a second
// spelling of the same id must not get in.
bool Guid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Standard Base64 whose bytes encode back to exactly the same text.
std::optional<std::string> Decode64(std::string_view text) {
  try {
    std::string bytes = crypto::Base64Decode(crypto::Base64::kStd, text);
    // "QQ==" and "QR==" both carry the byte "A", but only the first encodes back to itself, so the
    // second is refused here even if the decoder lets it through.
    if (crypto::Base64Encode(crypto::Base64::kStd, bytes) != text) {
      return std::nullopt;
    }
    return bytes;
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> Decode64Exact(std::string_view text,
                                         std::size_t size) {
  auto b = Decode64(text);
  if (!b || b->size() != size) return std::nullopt;
  return b;
}

std::optional<crypto::EcPublicKey> PublicKeyFromText(std::string_view text) {
  // Four characters carry three bytes; longer texts are refused undecoded.
  if (text.size() > (kMaxPublicKeyBytes + 2) / 3 * 4) return std::nullopt;
  auto der = Decode64(text);
  // The text limit is (256 + 2) / 3 * 4 = 344 characters, which can still carry 258 bytes, so the
  // decoded size needs its own check.
  if (!der || der->size() > kMaxPublicKeyBytes) return std::nullopt;
  return crypto::EcPublicKey::ParseP256Der(*der);
}

void Validate(const Transfer& t) {
  if (!Guid(t.ID) || !Guid(t.InstallationID)) Invalid();
  if (t.Product != "RFQ" && t.Product != "QUOTATION") Invalid();
  if (!core::IsLowerHex(t.BackupDigest, 64) || !core::IsLowerHex(t.ManifestDigest, 64)) Invalid();
  // Comparing text is enough: the strict Base64 required below gives the same bytes one spelling
  // only.
  if (t.TargetProofPublicKey == t.TargetEncryptionPublicKey) Invalid();
  if (!PublicKeyFromText(t.TargetEncryptionPublicKey) ||
      !PublicKeyFromText(t.TargetProofPublicKey)) {
    Invalid();
  }
  if (!Decode64Exact(t.ProofNonce, 32)) Invalid();
}

// Refuses a key whose public half is not the one named in the transfer, as its signature could not
// be verified against that transfer.
std::string SignMessage(const crypto::EcPrivateKey& key, std::string_view msg,
                        const Transfer& t) {
  if (!key.IsP256() ||
      crypto::Base64Encode(crypto::Base64::kStd, key.PublicKeyDer()) !=
          t.TargetProofPublicKey) {
    Invalid();
  }
  return crypto::Base64Encode(crypto::Base64::kStd, crypto::P256Sign(key, msg));
}

// Appends "|purpose|hash" to the proof message. A fetch has an empty hash and so ends in
// "|FETCH|"; the purpose keeps one kind of proof from standing in for the other.
std::string Sign(const crypto::EcPrivateKey& key, std::string_view purpose,
                 std::string_view hash, const Transfer& t) {
  Validate(t);
  std::string msg = ProofMessage(t);
  msg.append("|").append(purpose).append("|").append(hash);
  return SignMessage(key, msg, t);
}

// An absent member becomes an empty string; for required credentials CheckCredentials refuses that
// later.
std::string Str(const json::ObjectReader& r, std::string_view name) {
  return r.String(name).value_or("");
}

// Strict decoding of the plaintext; the parsed copy is wiped before return.
Credentials DecodeCredentials(std::string_view plain) {
  Credentials c;
  json::Value v;
  try {
    v = json::Parse(plain);
    json::ObjectReader r(v, {"installationId", "product", "transferId",
                             "backupDigest", "tunnelToken",
                             "installationCredential", "gatewayCredential",
                             "lineCredential"});
    c.InstallationID = Str(r, "installationId");
    c.Product = Str(r, "product");
    c.TransferID = Str(r, "transferId");
    c.BackupDigest = Str(r, "backupDigest");
    c.TunnelToken = Str(r, "tunnelToken");
    c.InstallationCredential = Str(r, "installationCredential");
    c.GatewayCredential = Str(r, "gatewayCredential");
    // Kept optional, unlike the others, because absent is allowed while present but empty is not.
    c.LineCredential = r.String("lineCredential");
  } catch (const core::Error&) {
    // v is declared outside the try so that secrets parsed before a failure can be wiped here; the
    // destructor of c wipes the fields already copied.
    WipeTree(v);
    Invalid();
  }
  WipeTree(v);
  return c;
}

// The plaintext repeats the transfer's identity, and each part must match, so credentials issued
// for another transfer, product or backup are refused.
void CheckCredentials(const Credentials& c, const Transfer& t) {
  if (c.InstallationID != t.InstallationID || c.TransferID != t.ID ||
      c.Product != t.Product || c.BackupDigest != t.BackupDigest ||
      c.TunnelToken.empty() || c.InstallationCredential.empty() ||
      c.GatewayCredential.empty()) {
    Invalid();
  }
  // An absent line credential passes for both products; a present one must be non-empty and
  // belongs to QUOTATION only.
  if (c.LineCredential &&
      (c.LineCredential->empty() || t.Product != "QUOTATION")) {
    Invalid();
  }
}

}  // namespace

// Wipes the four secrets and leaves the identifying fields. It also runs during unwinding, so
// credentials that CheckCredentials refuses are wiped too.
Credentials::~Credentials() {
  WipeAll(TunnelToken);
  WipeAll(InstallationCredential);
  WipeAll(GatewayCredential);
  if (LineCredential) WipeAll(*LineCredential);
}

std::string ProofPublicKey(const crypto::EcPrivateKey& proof_key) {
  if (!proof_key.IsP256()) throw core::Error(ErrInvalidProofKey);
  return crypto::Base64Encode(crypto::Base64::kStd, proof_key.PublicKeyDer());
}

std::string EncryptionPublicKey(const crypto::EcPrivateKey& encryption_key) {
  if (!encryption_key.IsP256()) throw core::Error(ErrInvalidEncryptionKey);
  return crypto::Base64Encode(crypto::Base64::kStd,
                              encryption_key.PublicKeyDer());
}

std::string SignFetch(const crypto::EcPrivateKey& proof_key,
                      const Transfer& t) {
  return Sign(proof_key, "FETCH", "", t);
}

std::string SignImported(std::string_view package_hash,
                         const crypto::EcPrivateKey& proof_key,
                         const Transfer& t) {
  if (!core::IsLowerHex(package_hash, 64)) Invalid();
  std::string upper(package_hash);
  // The check above leaves only digits and a to f, so toupper never gets a negative char; "ab12"
  // becomes "AB12".
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  return Sign(proof_key, "IMPORTED", upper, t);
}

PackageResponse ParsePackageResponse(std::string_view response) {
  if (response.size() > kMaxPackageResponseSize) Invalid();
  PackageResponse out;
  try {
    json::Value v = json::Parse(response);
    json::ObjectReader top(v, {"data"});
    const json::Value* data = top.Object("data");
    // The handler below catches this throw as well and raises the same error again.
    if (data == nullptr) Invalid();
    json::ObjectReader d(*data, {"package", "sha256"});
    out.SHA256 = Str(d, "sha256");
    const json::Value* pkg = d.Object("package");
    // Without a package the version stays empty, and the suite check at the end refuses the
    // response.
    if (pkg != nullptr) {
      json::ObjectReader p(*pkg, {"version", "ephemeralPublicKey", "salt",
                                  "nonce", "ciphertext", "tag"});
      out.Package.Version = Str(p, "version");
      out.Package.EphemeralPublicKey = Str(p, "ephemeralPublicKey");
      out.Package.Salt = Str(p, "salt");
      out.Package.Nonce = Str(p, "nonce");
      out.Package.Ciphertext = Str(p, "ciphertext");
      out.Package.Tag = Str(p, "tag");
    }
  } catch (const core::Error&) {
    Invalid();
  }
  if (!core::IsLowerHex(out.SHA256, 64) || out.Package.Version != kPackageSuite) {
    Invalid();
  }
  return out;
}

Credentials Open(std::string_view expected_hash,
                 const crypto::EcPrivateKey& encryption_key, const Transfer& t,
                 const Package& package) {
  Validate(t);
  if (!encryption_key.IsP256() || package.Version != kPackageSuite) Invalid();
  if (!core::IsLowerHex(expected_hash, 64)) Invalid();
  if (EncryptionPublicKey(encryption_key) != t.TargetEncryptionPublicKey) {
    Invalid();
  }
  std::optional<crypto::EcPublicKey> ephemeral =
      PublicKeyFromText(package.EphemeralPublicKey);
  if (!ephemeral) Invalid();
  auto salt = Decode64Exact(package.Salt, 32);
  auto nonce = Decode64Exact(package.Nonce, crypto::kGcmNonceSize);
  auto tag = Decode64Exact(package.Tag, crypto::kAeadTagSize);
  std::optional<std::string> ciphertext;
  // Bounds the text before decoding, so an oversized one costs no decoding; ciphertext then stays
  // unset and is refused below.
  if (package.Ciphertext.size() <= (kMaxPackageCiphertextSize + 2) / 3 * 4) {
    ciphertext = Decode64(package.Ciphertext);
  }
  if (!salt || !nonce || !tag || !ciphertext || ciphertext->empty() ||
      ciphertext->size() > kMaxPackageCiphertextSize) {
    Invalid();
  }
  // Covers the decoded ciphertext only; the nonce and tag are left to the authenticated
  // decryption.
  if (crypto::Sha256Hex(*ciphertext) != expected_hash) Invalid();

  // The same context enters both the key derivation and the GCM open, so a package sealed under a
  // different context does not open.
  std::string context = ProofMessage(t);
  context.append(kCredentialsContext);
  crypto::Secret plain;
  {
    crypto::Secret key;
    try {
      crypto::Secret shared = crypto::P256Ecdh(encryption_key, *ephemeral);
      key = crypto::Secret(crypto::HkdfSha256(shared.view(), *salt, context,
                                              crypto::kAeadKeySize));
    } catch (const core::Error&) {
      Invalid();
    }
    // The shared secret is gone here; the key goes when this block ends.
    if (!crypto::Aes256GcmOpen(key.view(), *nonce, context, *ciphertext, *tag,
                               plain)) {
      Invalid();
    }
  }
  Credentials c = DecodeCredentials(plain.view());
  // Cleared once the fields are decoded and before the check that may still throw.
  plain.Clear();
  CheckCredentials(c, t);
  return c;
}

}  // namespace machinetransfer
