/*
 * Checks the release feed code from the signed byte form up to the fetching checker, without any
 * network access. A test signer makes real signatures, so each refused envelope can differ from a
 * good one in a single respect. The expected error texts are compared in full in many cases, which
 * makes the wording part of what is tested. The checker test uses a transport that returns a
 * prepared answer, and calls the redirect rule directly with made-up hops.
 */
#include "platform/softwareupdate/release.h"

#include <gtest/gtest.h>

#include "internal/rfqproduct/rfqproduct.h"
#include "platform/softwareupdate/testfeed.h"
#include "tests/matchers/error_kind.h"

namespace softwareupdate {
namespace {

using testing::Manifest;
using testing::Signer;

class ReleaseTest : public ::testing::Test {
 protected:
  // Runs once before the tests because Validate compares the format with a value from the product
  // settings.
  static void SetUpTestSuite() { rfqproduct::Configure(); }
  Signer signer_;
};

TEST_F(ReleaseTest, CanonicalBytesEscapeAndSign) {
  ReleaseManifest m = Manifest();
  m.publishedAt = "2026-12-01T08:00:00Z";
  m.packageUrl = "https://d.test/p?a=<1>&b=\b\f\x01";
  EXPECT_EQ(m.CanonicalBytes(),
            "{\"format\":\"orvaling-rfq-release/v1\",\"version\":\"1.5.0\",\"commit\":\"" +
                std::string(40, 'a') +
                "\",\"target\":\"windows-x64\",\"packageUrl\":\"https://d.test/"
                "p?a=\\u003c1\\u003e\\u0026b=\\b\\f\\u0001\",\"packageSha256\":\"" +
                std::string(64, 'b') +
                "\",\"packageBytes\":123456,\"publishedAt\":\"2026-12-01T08:00:00Z\","
                "\"minimumInstalledVersion\":\"1.0.0\"}");
}

TEST_F(ReleaseTest, EnvelopeVerification) {
  ReleaseManifest m = Manifest();
  std::string good = signer_.Envelope(m);
  EXPECT_TRUE(VerifyManifest(good, signer_.PublicKey(), "windows-x64").verified);

  // Another key order and spacing in the feed: the canonical bytes are signed.
  std::string respaced =
      "{ \"signature\" : \"" + signer_.Signature(m) + "\",\n \"manifest\": {" +
      "\"minimumInstalledVersion\":\"1.0.0\", \"publishedAt\":\"2026-12-01T08:00:00Z\"," +
      "\"packageBytes\":123456,\"packageSha256\":\"" + m.packageSha256 + "\",\"packageUrl\":\"" +
      "https://downloads.example.test/rfq/RFQ-1.5.0.msi?a=1&b=2\",\"target\":\"windows-x64\"," +
      "\"commit\":\"" + m.commit + "\",\"version\":\"1.5.0\",\"format\":\"" + m.format + "\"}}";
  // Empty text means that nothing was thrown. The signature was made over the canonical form, so
  // this different layout must still verify.
  EXPECT_EQ(bhtest::ErrorText([&] { VerifyManifest(respaced, signer_.PublicKey(), "windows-x64"); }), "");

  // A signature over the ampersand written plainly does not verify.
  std::string raw = m.CanonicalBytes();
  std::string plain = raw;
  plain.replace(plain.find("\\u0026"), 6, "&");
  std::string sig_over_plain_amp = signer_.SignBytes(plain);
  std::string sig64 = signer_.Signature(m);
  // Both altered signatures are encoded again as proper Base64, so the length check refuses them
  // and not the decoder.
  std::string sig63 = crypto::Base64Encode(
      crypto::Base64::kStd, crypto::Base64Decode(crypto::Base64::kStd, sig64).substr(0, 63));
  std::string sig65 = crypto::Base64Encode(
      crypto::Base64::kStd, crypto::Base64Decode(crypto::Base64::kStd, sig64) + "x");
  // 64 bytes end in two "=" characters; cutting at the first leaves 86 of the 88 characters.
  std::string unpadded = sig64.substr(0, sig64.find('='));
  // Puts the unchanged manifest next to a chosen signature, so only the signature can cause the
  // refusal.
  auto with_signature = [&](const std::string& sig) {
    return "{\"manifest\":" + raw + ",\"signature\":\"" + sig + "\"}";
  };
  // Correctly signed for the other platform, so the case using it gets past the signature and
  // fails on the target alone.
  ReleaseManifest other_target = Manifest("1.5.0", "macos-arm64");

  // An empty text means that only the error kind is compared. The extra manifest key is added by
  // cutting the closing brace off the canonical text and appending the key with a new brace.
  struct Case {
    std::string name, body, target;
    const core::ErrorKind* kind;
    std::string text;
  } cases[] = {
      {"extra key", "{\"manifest\":" + raw + ",\"signature\":\"" + sig64 + "\",\"x\":1}",
       "windows-x64", &ErrInvalidManifest, ""},
      {"extra manifest key", signer_.Envelope(m, raw.substr(0, raw.size() - 1) + ",\"x\":1}"),
       "windows-x64", &ErrInvalidManifest, ""},
      {"second value", good + " {}", "windows-x64", &ErrInvalidManifest,
       "invalid release manifest: trailing JSON"},
      {"63-byte signature", with_signature(sig63), "windows-x64", &ErrInvalidSignature,
       "invalid release signature"},
      {"65-byte signature", with_signature(sig65), "windows-x64", &ErrInvalidSignature, ""},
      {"no padding", with_signature(unpadded), "windows-x64", &ErrInvalidSignature, ""},
      {"ampersand signed unescaped", with_signature(sig_over_plain_amp), "windows-x64",
       &ErrInvalidSignature, ""},
      {"wrong signature", with_signature(signer_.Signature(Manifest("1.5.1"))), "windows-x64",
       &ErrInvalidSignature, ""},
      {"target", signer_.Envelope(other_target), "windows-x64", &ErrTargetMismatch, ""},
      {"bad version", signer_.Envelope(Manifest("v1.5.0")), "windows-x64", &ErrInvalidManifestVer,
       "invalid manifest version: numeric version is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      VerifyManifest(c.body, signer_.PublicKey(), c.target);
      // Reached only if nothing was thrown; without it a wrongly accepted envelope would pass
      // unnoticed.
      ADD_FAILURE() << "verified";
    } catch (const core::Error& e) {
      EXPECT_TRUE(e.Is(*c.kind)) << e.Text();
      if (!c.text.empty()) EXPECT_EQ(e.Text(), c.text);
    }
  }
}

// Each case breaks one field of a manifest that is otherwise valid, because Validate reports only
// the first fault. The commit of 40 capital letters has the right length and fails on case alone.
TEST_F(ReleaseTest, ValidationRules) {
  struct Case {
    std::function<void(ReleaseManifest&)> change;
    std::string text;
  } cases[] = {
      {[](ReleaseManifest& m) { m.format = "orvaling-rfq-release/v2"; },
       "invalid release manifest: format"},
      {[](ReleaseManifest& m) { m.commit = std::string(40, 'A'); }, "invalid release manifest: commit"},
      {[](ReleaseManifest& m) { m.target = "linux-x64"; }, "invalid release manifest: target"},
      {[](ReleaseManifest& m) { m.packageUrl = "http://d.test/p"; },
       "invalid release manifest: package URL"},
      {[](ReleaseManifest& m) { m.packageUrl = "https://u@d.test/p"; },
       "invalid release manifest: package URL"},
      {[](ReleaseManifest& m) { m.packageUrl = "https://d.test/p#f"; },
       "invalid release manifest: package URL"},
      {[](ReleaseManifest& m) { m.packageSha256 = "ab"; },
       "invalid release manifest: package SHA-256"},
      {[](ReleaseManifest& m) { m.packageBytes = 0; }, "invalid release manifest: package size"},
      {[](ReleaseManifest& m) { m.publishedAt = "2026-12-01"; },
       "invalid release manifest: publishedAt"},
      {[](ReleaseManifest& m) { m.minimumInstalledVersion = "1.0"; },
       "invalid release manifest: minimumInstalledVersion: version must have major, minor, and "
       "patch"},
      {[](ReleaseManifest& m) { m.minimumInstalledVersion = "1.5.1"; },
       "invalid release manifest: minimumInstalledVersion exceeds release version"},
  };
  for (const Case& c : cases) {
    ReleaseManifest m = Manifest();
    c.change(m);
    EXPECT_EQ(bhtest::ErrorText([&] { m.Validate(); }), c.text);
  }
}

// Covers each outcome of the version comparison. The release candidate 1.5.0-rc.1 still counts as
// newer than 1.4.0, and the minimum 1.4.1 blocks 1.4.0 although 1.5.0 would be an update.
TEST_F(ReleaseTest, Decision) {
  struct Case {
    std::string installed, release, minimum, answer;
    const core::ErrorKind* kind;
  } cases[] = {
      {"1.4.0", "1.4.0", "1.0.0", "UP_TO_DATE", nullptr},
      {"1.4.0", "1.5.0-rc.1", "1.0.0", "AVAILABLE", nullptr},
      {"1.4.0", "1.3.9", "1.0.0", "", &ErrVersionDowngrade},
      {"1.4.0", "1.5.0", "1.4.1", "", &ErrMinimumVersion},
      {"development", "1.5.0", "1.0.0", "", &ErrInvalidInstalledVer},
  };
  for (const Case& c : cases) {
    ReleaseManifest m = Manifest(c.release);
    m.minimumInstalledVersion = c.minimum;
    // The mark is set by hand so that the decision can be tested without a signature.
    VerifiedManifest v{m, true};
    try {
      EXPECT_EQ(DecideRelease(c.installed, v), c.answer) << c.release;
      // Fails when an answer came back for a case that should have thrown.
      EXPECT_EQ(c.kind, nullptr);
    } catch (const core::Error& e) {
      ASSERT_NE(c.kind, nullptr) << e.Text();
      EXPECT_TRUE(e.Is(*c.kind)) << e.Text();
    }
  }
  // The manifest itself is valid here, so the missing mark alone causes the refusal.
  EXPECT_TRUE(bhtest::ErrorText([] { DecideRelease("1.0.0", {Manifest(), false}); }) ==
              "invalid release signature");
}

TEST_F(ReleaseTest, CheckerSettingsFetchAndRedirects) {
  std::string key = signer_.PublicKey();
  EXPECT_EQ(bhtest::ErrorText([&] { ReleaseChecker(" ", key); }), "release feed is not configured");
  EXPECT_EQ(bhtest::ErrorText([&] { ReleaseChecker("https://f.test/latest.json", ""); }),
            "release feed is not configured");
  // The second address has only a bare "?", which still counts as a query; the last has no host.
  for (const char* bad : {"http://f.test/l.json", "https://f.test/l.json?", "https://u@f.test/l",
                          "https://f.test/l#x", "https:opaque"}) {
    EXPECT_EQ(bhtest::ErrorText([&] { ReleaseChecker(bad, key); }), "release feed is invalid") << bad;
  }
  EXPECT_EQ(bhtest::ErrorText([&] { ReleaseChecker("https://f.test/l", "short"); }),
            "release feed is invalid");
  EXPECT_EQ(bhtest::ErrorText([&] { DecodeReleasePublicKey(signer_.PublicKeyBase64()); }), "");
  // 43 characters is one short of the full encoding, with its padding cut off.
  EXPECT_EQ(bhtest::ErrorText([&] { DecodeReleasePublicKey(signer_.PublicKeyBase64().substr(0, 43)); }),
            "release feed is invalid");

  httpclient::Response answer;
  answer.status = 200;
  answer.body = signer_.Envelope(Manifest());
  std::vector<std::string> asked;
  ReleaseChecker checker("  https://f.test/rfq-releases/windows-x64/latest.json ", key,
                         [&](const core::Context&, const httpclient::Request& r) {
                           asked.push_back(r.method + " " + r.url);
                           return answer;
                         });
  ReleaseChecker::Checked c = checker.Check(core::Context(), "windows-x64");
  EXPECT_TRUE(c.manifest.verified);
  EXPECT_EQ(c.envelope, answer.body);
  // Shows that the surrounding spaces were trimmed and that one check sends exactly one request.
  EXPECT_EQ(asked,
            std::vector<std::string>{"GET https://f.test/rfq-releases/windows-x64/latest.json"});
  // The target mismatch is folded into the general "verify" failure.
  EXPECT_EQ(bhtest::ErrorText([&] { checker.Check(core::Context(), "macos-arm64"); }),
            "release check failed: verify");
  // The body is still a good envelope, so the refusal comes from the status alone.
  answer.status = 404;
  EXPECT_EQ(bhtest::ErrorText([&] { checker.Check(core::Context(), "windows-x64"); }),
            "release check failed: status");

  httpclient::RedirectRule rule = ReleaseChecker::RedirectRule("https://F.test/l.json");
  // Nine earlier addresses are the most the rule accepts. The capital F and the explicit port 443
  // must not count as another origin.
  std::vector<std::string> via(9, "https://f.test/l.json");
  EXPECT_TRUE(rule("https://f.test:443/other", via));
  EXPECT_EQ(bhtest::ErrorText([&] { rule("https://g.test/l.json", via); }),
            "release check failed: redirect origin");
  // Same host, but plain http changes both the scheme and the default port, from 443 to 80.
  EXPECT_EQ(bhtest::ErrorText([&] { rule("http://f.test/l.json", via); }),
            "release check failed: redirect origin");
  // This makes ten. The next address has the right origin, so only the limit can refuse it.
  via.push_back("https://f.test/again");
  EXPECT_EQ(bhtest::ErrorText([&] { rule("https://f.test/l.json", via); }),
            "release check failed: redirect limit");
}

}  // namespace
}  // namespace softwareupdate
