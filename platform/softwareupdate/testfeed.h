// Test helpers: a release signing key, manifests and signed envelopes.
#pragma once

#include <string>

#include "internal/platform/crypto/curve25519.h"
#include "internal/platform/crypto/encoding.h"
#include "platform/product/product.h"
#include "platform/softwareupdate/release.h"

namespace softwareupdate::testing {

// The defaults describe a release that the installed tests can accept: newer than 1.4.0, with a
// lower minimum version and the same target. The package URL keeps 1.5.0 whatever version is
// passed.
inline ReleaseManifest Manifest(std::string version = "1.5.0", std::string target = "windows-x64") {
  ReleaseManifest m;
  m.format = product::ReleaseFormat("release");
  m.version = std::move(version);
  m.commit = std::string(40, 'a');
  m.target = std::move(target);
  m.packageUrl = "https://downloads.example.test/rfq/RFQ-1.5.0.msi?a=1&b=2";
  m.packageSha256 = std::string(64, 'b');
  m.packageBytes = 123456;
  m.publishedAt = "2026-12-01T08:00:00Z";
  m.minimumInstalledVersion = "1.0.0";
  return m;
}

// Each Signer makes its own key pair, so an envelope verifies only against the public key of the
// signer that made it.
class Signer {
 public:
  Signer() : keys_(crypto::Ed25519Generate()) {}
  const std::string& PublicKey() const { return keys_.public_key; }
  std::string PublicKeyBase64() const {
    return crypto::Base64Encode(crypto::Base64::kStd, keys_.public_key);
  }
  std::string Signature(const ReleaseManifest& m) const { return SignBytes(m.CanonicalBytes()); }
  std::string SignBytes(std::string_view bytes) const {
    return crypto::Base64Encode(crypto::Base64::kStd,
                                crypto::Ed25519Sign(keys_.private_key.view(), bytes));
  }
  // The envelope as a feed would serve it: the manifest's canonical bytes
  // (or `manifest_json` when given) and the signature.
  std::string Envelope(const ReleaseManifest& m, std::string manifest_json = "") const {
    // The signature covers the canonical bytes of m even when other JSON is given, so a test can
    // pair it with text that differs from what was signed.
    if (manifest_json.empty()) manifest_json = m.CanonicalBytes();
    return "{\"manifest\":" + manifest_json + ",\"signature\":\"" + Signature(m) + "\"}";
  }

 private:
  crypto::Ed25519KeyPair keys_;
};

}  // namespace softwareupdate::testing
