/*
 * Fetches a signed release document, proves it against a fixed public key and decides whether it
 * is an update. Check sends the request through the transport and hands the body to
 * VerifyManifest, which parses it, validates the fields, verifies the signature and compares the
 * target. The signature covers bytes rebuilt from the parsed fields, not the bytes received, so
 * CanonicalBytes must match the signer's output exactly. A manifest that passes is marked
 * verified, and DecideRelease refuses one without that mark before it compares versions.
 */
#include "platform/softwareupdate/release.h"

#include <charconv>

#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/text.h"
#include "internal/platform/crypto/curve25519.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/httpclient/url.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "platform/product/product.h"
#include "platform/softwareupdate/semver.h"

namespace softwareupdate {
namespace {

// 1,048,576 bytes. The built-in client gets this as its body limit, and Check tests it again
// because a caller's transport may have no limit.
constexpr size_t kMaxFeedBytes = 1 << 20;

core::Error Wrapped(const core::ErrorKind& kind, std::string_view detail) {
  return core::Error(kind, std::string(kind.Text()) + ": " + std::string(detail));
}

// An absolute https address with a host and no user information, fragment
// or opaque part.
bool HttpsAddress(std::string_view text, bool allow_query) {
  try {
    httpclient::URL u = httpclient::ParseURL(text);
    if (u.scheme != "https" || u.Hostname().empty() || !u.opaque.empty() || u.has_user ||
        u.has_fragment) {
      return false;
    }
    // A bare trailing "?" leaves raw_query empty and shows only in force_query, so both are
    // tested.
    if (!allow_query && (!u.raw_query.empty() || u.force_query)) return false;
    return true;
  } catch (const core::Error&) {
    return false;
  }
}

// Quotes as the signature's canonical form escapes: \b and \f as such, the
// rest as the JSON writer does.
void AppendCanonical(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  // Runs one step past the end so that the last stretch of ordinary text is flushed too. For a,
  // backspace, b it appends "a" at i = 1, then \b, then "b" at i = 3.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '\b' && s[i] != '\f') continue;
    std::string q = json::Quote(s.substr(start, i - start));
    // Drops the quotes that Quote puts around each piece; an empty piece is just two quotes and
    // adds nothing.
    out.append(q, 1, q.size() - 2);
    if (i < s.size()) out.append(s[i] == '\b' ? "\\b" : "\\f");
    start = i + 1;
  }
  out.push_back('"');
}

std::string DecodeSignature(std::string_view text) {
  std::string sig;
  try {
    sig = crypto::Base64Decode(crypto::Base64::kStd, text);
  } catch (const core::Error&) {
    throw core::Error(ErrInvalidSignature);
  }
  // Encoding the bytes again and comparing refuses any other spelling of the same signature, such
  // as one without padding.
  if (crypto::Base64Encode(crypto::Base64::kStd, sig) != text ||
      sig.size() != crypto::kEd25519SignatureSize) {
    throw core::Error(ErrInvalidSignature);
  }
  return sig;
}

// A missing member reads as empty text, which leaves the refusal to Validate or DecodeSignature.
std::string StringMember(const json::ObjectReader& o, std::string_view name) {
  return o.String(name).value_or("");
}

}  // namespace

// Stops at the first broken rule, so the order of the checks decides which error a manifest with
// several faults reports.
void ReleaseManifest::Validate() const {
  if (format != product::ReleaseFormat("release")) throw Wrapped(ErrInvalidManifest, "format");
  try {
    ParseSemanticVersion(version);
  } catch (const core::Error& e) {
    throw Wrapped(ErrInvalidManifestVer, e.Text());
  }
  if (!core::IsLowerHex(commit, 40)) throw Wrapped(ErrInvalidManifest, "commit");
  if (target != "macos-arm64" && target != "windows-x64") {
    throw Wrapped(ErrInvalidManifest, "target");
  }
  if (!HttpsAddress(packageUrl, true)) throw Wrapped(ErrInvalidManifest, "package URL");
  if (!core::IsLowerHex(packageSha256, 64)) throw Wrapped(ErrInvalidManifest, "package SHA-256");
  if (packageBytes <= 0) throw Wrapped(ErrInvalidManifest, "package size");
  try {
    core::ParseRFC3339(publishedAt);
  } catch (const core::Error&) {
    throw Wrapped(ErrInvalidManifest, "publishedAt");
  }
  SemanticVersion minimum;
  try {
    minimum = ParseSemanticVersion(minimumInstalledVersion);
  } catch (const core::Error& e) {
    throw Wrapped(ErrInvalidManifest, "minimumInstalledVersion: " + e.Text());
  }
  // The version was already parsed above, so parsing it again here does not fail. A minimum equal
  // to the release is accepted; 1.5.1 for release 1.5.0 is not.
  if (CompareSemanticVersion(minimum, ParseSemanticVersion(version)) > 0) {
    throw Wrapped(ErrInvalidManifest, "minimumInstalledVersion exceeds release version");
  }
}

// Key order, spacing and escaping are part of what is signed: changing any of them makes existing
// signatures fail. Keys are written without escaping, so they must stay plain literals. Nothing is
// validated here.
std::string ReleaseManifest::CanonicalBytes() const {
  std::string out = "{";
  auto text = [&](std::string_view key, std::string_view value, bool comma = true) {
    out.push_back('"');
    out.append(key);
    out.append("\":");
    AppendCanonical(out, value);
    if (comma) out.push_back(',');
  };
  text("format", format);
  text("version", version);
  text("commit", commit);
  text("target", target);
  text("packageUrl", packageUrl);
  text("packageSha256", packageSha256);
  out.append("\"packageBytes\":" + std::to_string(packageBytes) + ",");
  text("publishedAt", publishedAt);
  text("minimumInstalledVersion", minimumInstalledVersion, false);
  out.push_back('}');
  return out;
}

// Fields are validated before the signature, so a malformed manifest reports its field error even
// when the signature is wrong too.
void ReleaseEnvelope::Verify(std::string_view public_key) const {
  manifest.Validate();
  if (public_key.size() != crypto::kEd25519PublicKeySize) {
    throw Wrapped(ErrInvalidSignature, "public key length");
  }
  std::string sig = DecodeSignature(signature);
  std::string canonical;
  try {
    canonical = manifest.CanonicalBytes();
  } catch (const core::Error& e) {
    throw Wrapped(ErrInvalidManifest, "canonical manifest: " + e.Text());
  }
  if (!crypto::Ed25519Verify(public_key, canonical, sig)) throw core::Error(ErrInvalidSignature);
}

std::string DecodeReleasePublicKey(std::string_view text) {
  std::string key;
  try {
    key = crypto::Base64Decode(crypto::Base64::kStd, text);
  } catch (const core::Error&) {
    throw core::Error(ErrReleaseFeedInvalid);
  }
  // 32 bytes encode to 44 characters including one "=". The comparison also refuses text that
  // decodes to the right bytes but is not their standard encoding.
  if (text.size() != 44 || crypto::Base64Encode(crypto::Base64::kStd, key) != text ||
      key.size() != crypto::kEd25519PublicKeySize) {
    throw core::Error(ErrReleaseFeedInvalid);
  }
  return key;
}

ReleaseEnvelope ParseManifest(std::string_view bytes) {
  json::ParseOptions opts;
  opts.detect_duplicates = false;
  json::Value doc;
  try {
    doc = json::Parse(bytes, opts);
  } catch (const core::Error& e) {
    // The second parse only picks the message. If the input parses once trailing data is allowed,
    // as "{} {}" does, the error is "trailing JSON"; otherwise the first parse's error is
    // reported.
    opts.allow_trailing = true;
    bool first_value_ok = true;
    try {
      json::Parse(bytes, opts);
    } catch (const core::Error&) {
      first_value_ok = false;
    }
    if (first_value_ok) throw Wrapped(ErrInvalidManifest, "trailing JSON");
    throw Wrapped(ErrInvalidManifest, "decode envelope: " + e.Text());
  }
  ReleaseEnvelope env;
  try {
    json::ObjectReader top(doc, {"manifest", "signature"});
    env.signature = StringMember(top, "signature");
    // A missing or null manifest is read as an empty object, so it fails in Validate and not as a
    // decoding error.
    static const json::Value kEmpty = json::Value::MakeObject();
    const json::Value* m = top.Find("manifest");
    if (m != nullptr && !m->IsNull() && !m->IsObject()) {
      throw core::Error("json: manifest is not an object");
    }
    json::ObjectReader o(m != nullptr && !m->IsNull() ? *m : kEmpty,
                         {"format", "version", "commit", "target", "packageUrl", "packageSha256",
                          "packageBytes", "publishedAt", "minimumInstalledVersion"});
    ReleaseManifest& r = env.manifest;
    r.format = StringMember(o, "format");
    r.version = StringMember(o, "version");
    r.commit = StringMember(o, "commit");
    r.target = StringMember(o, "target");
    r.packageUrl = StringMember(o, "packageUrl");
    r.packageSha256 = StringMember(o, "packageSha256");
    r.packageBytes = o.Int("packageBytes").value_or(0);
    r.publishedAt = StringMember(o, "publishedAt");
    r.minimumInstalledVersion = StringMember(o, "minimumInstalledVersion");
  } catch (const core::Error& e) {
    throw Wrapped(ErrInvalidManifest, "decode envelope: " + e.Text());
  }
  env.manifest.Validate();
  // Checks only the form of the signature and drops the bytes; no key is known here, so the result
  // is still unverified.
  DecodeSignature(env.signature);
  return env;
}

VerifiedManifest VerifyManifest(std::string_view bytes, std::string_view public_key,
                                std::string_view installed_target) {
  ReleaseEnvelope env = ParseManifest(bytes);
  env.Verify(public_key);
  // Compared after the signature, so a target mismatch is reported only for a manifest that was
  // really signed with this key.
  if (env.manifest.target != installed_target) throw core::Error(ErrTargetMismatch);
  return {std::move(env.manifest), true};
}

std::string DecideRelease(std::string_view installed_version, const VerifiedManifest& m) {
  if (!m.verified) throw core::Error(ErrInvalidSignature);
  m.manifest.Validate();
  SemanticVersion installed;
  try {
    installed = ParseSemanticVersion(installed_version);
  } catch (const core::Error& e) {
    throw Wrapped(ErrInvalidInstalledVer, e.Text());
  }
  SemanticVersion minimum;
  try {
    minimum = ParseSemanticVersion(m.manifest.minimumInstalledVersion);
  } catch (const core::Error& e) {
    throw Wrapped(ErrInvalidManifest, e.Text());
  }
  // The minimum comes before the update decision: installed 1.4.0 with minimum 1.4.1 is an error
  // even if the release is 1.5.0.
  if (CompareSemanticVersion(installed, minimum) < 0) throw core::Error(ErrMinimumVersion);
  SemanticVersion release;
  try {
    release = ParseSemanticVersion(m.manifest.version);
  } catch (const core::Error& e) {
    throw Wrapped(ErrInvalidManifestVer, e.Text());
  }
  int c = CompareSemanticVersion(release, installed);
  if (c == 0) return "UP_TO_DATE";
  if (c > 0) return "AVAILABLE";
  throw core::Error(ErrVersionDowngrade);
}

std::string ReleaseOrigin(std::string_view url) {
  httpclient::URL u = httpclient::ParseURL(url);
  std::string host = u.Hostname();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : (u.scheme == "http" ? "80" : "");
  // A colon inside the host means an IPv6 address; the brackets keep it apart from the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return u.scheme + "://" + host + ":" + port;
}

// The feed's origin is computed once and copied into the rule, so each hop is compared with the
// feed itself and not with the previous hop. Refusals are thrown; the rule does not return false.
httpclient::RedirectRule ReleaseChecker::RedirectRule(std::string feed_url) {
  std::string origin = ReleaseOrigin(feed_url);
  return [origin](const std::string& next, const std::vector<std::string>& via) {
    if (via.size() >= 10) throw Wrapped(ErrReleaseCheckFailed, "redirect limit");
    std::string to;
    try {
      to = ReleaseOrigin(next);
    } catch (const core::Error&) {
      throw Wrapped(ErrReleaseCheckFailed, "redirect origin");
    }
    if (to != origin) throw Wrapped(ErrReleaseCheckFailed, "redirect origin");
    return true;
  };
}

ReleaseChecker::ReleaseChecker(std::string_view feed_url, std::string public_key,
                               Transport transport)
    : url_(core::TrimSpace(feed_url)), key_(std::move(public_key)), transport_(std::move(transport)) {
  // Tested before the format checks so that an unset build setting reports "not configured" and
  // not "invalid".
  if (url_.empty() || key_.empty()) throw core::Error(ErrReleaseFeedNotConfigured);
  if (!HttpsAddress(url_, false) || key_.size() != crypto::kEd25519PublicKeySize) {
    throw core::Error(ErrReleaseFeedInvalid);
  }
  if (!transport_) {
    httpclient::Options opts;
    opts.timeout = std::chrono::seconds(10);
    opts.max_body = kMaxFeedBytes;
    opts.redirect = RedirectRule(url_);
    auto client = std::make_shared<httpclient::Client>(opts);
    // The shared pointer keeps the client alive as long as any copy of the transport, and copies
    // share that one client.
    transport_ = [client](const core::Context& ctx, const httpclient::Request& r) {
      return client->Do(ctx, r);
    };
  }
}

// Replaces each core::Error from the transport or the verification with a short stage word, so the
// underlying cause is not passed on.
ReleaseChecker::Checked ReleaseChecker::Check(const core::Context& ctx,
                                              std::string_view installed_target) const {
  httpclient::Request req;
  req.method = "GET";
  req.url = url_;
  httpclient::Response resp;
  try {
    resp = transport_(ctx, req);
  } catch (const core::Error& e) {
    if (e.Is(httpclient::ErrBodyTooLarge)) throw Wrapped(ErrReleaseCheckFailed, "response");
    throw Wrapped(ErrReleaseCheckFailed, "fetch");
  }
  if (resp.status != 200) throw Wrapped(ErrReleaseCheckFailed, "status");
  if (resp.body.size() > kMaxFeedBytes) throw Wrapped(ErrReleaseCheckFailed, "response");
  Checked out;
  try {
    out.manifest = VerifyManifest(resp.body, key_, installed_target);
  } catch (const core::Error&) {
    throw Wrapped(ErrReleaseCheckFailed, "verify");
  }
  // Moved only after verification, which reads the body through a view. Keeping the exact bytes
  // lets VerifyEnvelope check them again.
  out.envelope = std::move(resp.body);
  return out;
}

// Unlike Check, this lets the specific error kinds through.
VerifiedManifest ReleaseChecker::VerifyEnvelope(std::string_view bytes,
                                                std::string_view installed_target) const {
  return VerifyManifest(bytes, key_, installed_target);
}

}  // namespace softwareupdate
