// The maker's release feed: one signed document naming the newest release
// for a platform target, its validation, the Ed25519 signature over the
// manifest's canonical bytes, and the decision against the installed version.
// Nothing is downloaded or installed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/httpclient/client.h"

namespace softwareupdate {

inline const core::ErrorKind ErrReleaseFeedNotConfigured{"release feed is not configured"};
inline const core::ErrorKind ErrReleaseFeedInvalid{"release feed is invalid"};
inline const core::ErrorKind ErrReleaseCheckFailed{"release check failed"};
inline const core::ErrorKind ErrStaleFeed{"release feed publishedAt is older than last accepted"};
inline const core::ErrorKind ErrInvalidManifest{"invalid release manifest"};
inline const core::ErrorKind ErrInvalidSignature{"invalid release signature"};
inline const core::ErrorKind ErrTargetMismatch{"release target does not match installed target"};
inline const core::ErrorKind ErrMinimumVersion{"installed version is below the release minimum"};
inline const core::ErrorKind ErrVersionDowngrade{"release version is older than installed version"};
inline const core::ErrorKind ErrInvalidInstalledVer{"invalid installed version"};
inline const core::ErrorKind ErrInvalidManifestVer{"invalid manifest version"};

// Build settings: the feed address and the 44-character Base64 Ed25519 key.
// Empty values leave updates unconfigured.
#ifndef BH_RELEASE_FEED_URL
#define BH_RELEASE_FEED_URL ""
#endif
#ifndef BH_RELEASE_PUBLIC_KEY
#define BH_RELEASE_PUBLIC_KEY ""
#endif
inline constexpr std::string_view kReleaseFeedURL = BH_RELEASE_FEED_URL;
inline constexpr std::string_view kReleasePublicKeyBase64 = BH_RELEASE_PUBLIC_KEY;

struct ReleaseManifest {
  std::string format;
  std::string version;
  std::string commit;
  std::string target;
  std::string packageUrl;
  std::string packageSha256;
  std::int64_t packageBytes = 0;
  std::string publishedAt;
  std::string minimumInstalledVersion;

  // The rules of every field; ErrInvalidManifest or ErrInvalidManifestVer.
  void Validate() const;
  // The signed form: compact JSON, the nine keys in order.
  std::string CanonicalBytes() const;
};

struct ReleaseEnvelope {
  ReleaseManifest manifest;
  std::string signature;  // standard Base64 of 64 bytes

  // Validation, then the signature over the canonical bytes.
  void Verify(std::string_view public_key) const;
};

struct VerifiedManifest {
  ReleaseManifest manifest;
  bool verified = false;
};

// The 32-byte key of canonical Base64 text; ErrReleaseFeedInvalid otherwise.
std::string DecodeReleasePublicKey(std::string_view text);

// Strict decoding (unknown keys refused, nothing after the value), then
// validation and the signature's form.
ReleaseEnvelope ParseManifest(std::string_view bytes);
// ParseManifest, Verify and the target check.
VerifiedManifest VerifyManifest(std::string_view bytes, std::string_view public_key,
                                std::string_view installed_target);

// "UP_TO_DATE" or "AVAILABLE"; an error otherwise.
std::string DecideRelease(std::string_view installed_version, const VerifiedManifest& m);

// "scheme://host:port" in lower case with the default port filled in.
std::string ReleaseOrigin(std::string_view url);

// Sends one request and returns the answer (redirects already followed).
using Transport =
    std::function<httpclient::Response(const core::Context&, const httpclient::Request&)>;

class ReleaseChecker {
 public:
  // The address is trimmed; empty address or key: ErrReleaseFeedNotConfigured;
  // anything but an https address with a host and no user, query, fragment
  // or opaque part, or a key that is not 32 bytes: ErrReleaseFeedInvalid.
  // Without a transport an HTTP client with a 10-second limit and the
  // same-origin redirect rule is used.
  ReleaseChecker(std::string_view feed_url, std::string public_key,
                 Transport transport = nullptr);

  struct Checked {
    VerifiedManifest manifest;
    std::string envelope;  // the body exactly as received
  };
  // One fetch and verification; every failure is ErrReleaseCheckFailed.
  Checked Check(const core::Context& ctx, std::string_view installed_target) const;
  VerifiedManifest VerifyEnvelope(std::string_view bytes, std::string_view installed_target) const;

  // Follows only same-origin redirects, refusing the tenth.
  static httpclient::RedirectRule RedirectRule(std::string feed_url);

 private:
  std::string url_;
  std::string key_;
  Transport transport_;
};

}  // namespace softwareupdate
