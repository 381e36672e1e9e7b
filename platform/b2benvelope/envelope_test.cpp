/*
 * Exercises sealing, header parsing and opening with freshly generated keys, and pins the header
 * text, the errors and their order. Keys pairs two key pairs with a route whose key ids are
 * derived from them, so an untouched envelope opens. The table tests then change one aspect per
 * case and compare both the error kind and its full text through FailsWith. A header edit has to
 * be signed again with Resign to get past the signature check, which Open makes first; the cases
 * that expect ErrInvalidSignature leave that step out.
 */
#include "platform/b2benvelope/envelope.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/platform/crypto/curve25519.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"

namespace b2benvelope {
namespace {

// The one way these tests look at a failure: its kinds and its text.
template <typename F>
::testing::AssertionResult FailsWith(F&& f, const core::ErrorKind& kind,
                                     std::string_view text = {}) {
  // Only core::Error is caught here. Another exception type escapes to GoogleTest, which reports
  // the test as failed, so it cannot pass for the expected refusal.
  try {
    f();
  } catch (const core::Error& e) {
    if (!e.Is(kind)) {
      return ::testing::AssertionFailure() << "other error: " << e.Text();
    }
    // With the default empty text only the kind is compared; otherwise the whole message must
    // match, not just a part of it.
    if (!text.empty() && e.Text() != text) {
      return ::testing::AssertionFailure() << "text: " << e.Text();
    }
    return ::testing::AssertionSuccess();
  }
  // Reached when f returned normally, so a call that wrongly succeeds counts as a failure.
  return ::testing::AssertionFailure() << "no error";
}

// Spells the prefix out instead of taking it from ErrInvalidEnvelope, so rewording that kind
// breaks these tests. Detail("header") gives "invalid b2b envelope: header".
std::string Detail(std::string_view d) {
  return "invalid b2b envelope: " + std::string(d);
}

// The key pairs are member initialisers and so exist before the constructor body hashes their
// public halves into the route. Changing a key afterwards leaves the route naming the old one.
struct Keys {
  crypto::Ed25519KeyPair sender = crypto::Ed25519Generate();
  crypto::X25519KeyPair recipient = crypto::X25519Generate();
  Route route;

  Keys() {
    route.DocumentType = "rfq";
    route.DocumentID = "RFQ-2024-0007";
    // The sender is identified by its Ed25519 signing key and the recipient by its X25519
    // encryption key; swapping the two would make Seal refuse the route.
    route.Sender = {"6f1c2a64-8c1d-4c8e-9a53-2f1e0b7d4a10", "inst-a",
                    KeyID(sender.public_key)};
    route.Recipient = {"0b6a8e2c-3d4f-4a1b-8c9d-7e6f5a4b3c2d", "inst-b",
                       KeyID(recipient.public_key)};
  }
  Envelope Seal(std::string_view doc) const {
    return b2benvelope::Seal(doc, recipient.public_key,
                             sender.private_key.view(), route);
  }
  Opened Open(const Envelope& env) const {
    return b2benvelope::Open(env, sender.public_key, route.Recipient,
                             recipient.private_key.view());
  }
  // Replaces the header bytes and signs them again, as a sender would.
  void Resign(Envelope& env, std::string header) const {
    // The signature is computed over env.Header, after the move, because the parameter no longer
    // holds the text by then. The ciphertext stays as it was, so a case that alters it must also
    // replace the hash in the header.
    env.Header = std::move(header);
    env.Signature = crypto::Ed25519Sign(sender.private_key.view(), env.Header);
  }
};

// Changes the first match only. EXPECT_NE does not stop the test, but with no match the replace
// call throws std::out_of_range, so a case whose pattern has gone stale fails instead of running
// on an unchanged header.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  auto pos = s.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  return s.replace(pos, from.size(), to);
}

TEST(KeyIDTest, UnpaddedURLSafeDigest) {
  // A fixed vector pins the digest and the alphabet together: the '-' would be '+' in standard
  // Base64, and there is no '=' at the end.
  EXPECT_EQ(KeyID(std::string(32, '\0')),
            "Zmh6rfhivXdsj8GLjp-OIAiXFIVu4jOzkCpZHQ1fKSU");
  // A single digest may happen to contain neither of the two characters in which the Base64
  // alphabets differ, so several random keys are tried. The length is 43 because 256 bits at 6
  // bits per character need 42.67, rounded up.
  for (int i = 0; i < 20; ++i) {
    std::string id = KeyID(crypto::X25519Generate().public_key);
    ASSERT_EQ(id.size(), 43u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop"
                                   "qrstuvwxyz0123456789-_"),
              std::string::npos)
        << id;
  }
}

TEST(HeaderTest, SerialisationIsPinned) {
  Header h;
  h.Version = std::string(kVersion);
  h.DocumentType = "quotation";
  h.DocumentID = "Q<1>&\"x\"\xe2\x80\xa8";
  h.Sender = {"org-s", "inst-s", "kid-s"};
  // The empty installation id, like the unset ciphertext hash, must still appear as a key with an
  // empty text. SerializeHeader therefore does not check fields; that is left to Seal and
  // ParseHeader.
  h.Recipient = {"org-r", "", "kid-r"};
  h.EphemeralPublicKey = "EPK";
  h.Nonce = "N";
  EXPECT_EQ(SerializeHeader(h),
            R"({"version":"orvaling-b2b-envelope/1","documentType":"quotation",)"
            R"("documentId":"Q\u003c1\u003e\u0026\"x\"\u2028",)"
            R"("sender":{"organizationId":"org-s","installationId":"inst-s","keyId":"kid-s"},)"
            R"("recipient":{"organizationId":"org-r","installationId":"","keyId":"kid-r"},)"
            R"("ephemeralPublicKey":"EPK","nonce":"N","ciphertextSha256":""})");
}

TEST(SealTest, RoundTripsAcrossSizes) {
  Keys k;
  // Covers the empty document, a single byte, a middle size and exactly the limit, which must
  // still be accepted; one byte more is refused in RefusesBadInputs.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4096},
                        kMaxDocumentSize}) {
    SCOPED_TRACE(n);
    std::string doc(n, '\0');
    // Scatters differing bytes without filling the whole buffer. The cast keeps the low byte:
    // index 4093 (0xffd) gets 0xfd and index 8186 (0x1ffa) gets 0xfa.
    for (std::size_t i = 0; i < n; i += 4093) doc[i] = static_cast<char>(i);
    Envelope env = k.Seal(doc);
    // The 16 extra bytes are the Poly1305 tag, so even an empty document has a 16-byte ciphertext.
    EXPECT_EQ(env.Ciphertext.size(), n + 16);
    EXPECT_EQ(env.Signature.size(), 64u);
    Header h = ParseHeader(env);
    EXPECT_EQ(SerializeHeader(h), env.Header);  // the serialisation is stable
    EXPECT_EQ(h.Version, kVersion);
    EXPECT_EQ(h.Sender, k.route.Sender);
    EXPECT_EQ(h.Recipient, k.route.Recipient);
    EXPECT_EQ(h.EphemeralPublicKey.size(), 43u);
    // 24 bytes are 192 bits and fill exactly 32 Base64 characters; the 32-byte key above needs 43.
    EXPECT_EQ(h.Nonce.size(), 32u);
    EXPECT_EQ(h.CiphertextSHA256, crypto::Sha256Hex(env.Ciphertext));
    Opened o = k.Open(env);
    // Compared as a bool because EXPECT_EQ would print both documents on a mismatch, and the
    // largest has 26,214,400 bytes.
    EXPECT_TRUE(o.Document == doc);
    EXPECT_EQ(o.Header, h);
  }
}

TEST(SealTest, EverySealIsFresh) {
  Keys k;
  Envelope a = k.Seal("same"), b = k.Seal("same");
  Header ha = ParseHeader(a), hb = ParseHeader(b);
  EXPECT_NE(ha.EphemeralPublicKey, hb.EphemeralPublicKey);
  EXPECT_NE(ha.Nonce, hb.Nonce);
  EXPECT_NE(a.Ciphertext, b.Ciphertext);
  // Ed25519 signatures are deterministic, so these differ because the signed headers do, not
  // through randomness in the signing.
  EXPECT_NE(a.Signature, b.Signature);
}

TEST(SealTest, RefusesBadInputs) {
  Keys k;
  crypto::Ed25519KeyPair other_signer = crypto::Ed25519Generate();
  // The size limit comes before any key check.
  EXPECT_TRUE(FailsWith(
      [&] { Seal(std::string(kMaxDocumentSize + 1, 'x'), "", "", Route{}); },
      ErrTooLarge, "b2b document exceeds the size limit"));

  // A low-order recipient key gives no content key; nothing is sealed.
  std::string zero_key(32, '\0');
  // The route names the id of the substituted key, so the refusal cannot come from a key id
  // mismatch.
  Route to_zero = k.route;
  to_zero.Recipient.KeyID = KeyID(zero_key);
  EXPECT_THROW(Seal("doc", zero_key, k.sender.private_key.view(), to_zero),
               core::Error);

  struct Case {
    const char* name;
    std::function<void(Keys&, std::string&, std::string&)> change;
    std::string detail;
  };
  const Case cases[] = {
      {"sender key id", [](Keys& k, auto&, auto&) { k.route.Sender.KeyID = "x"; },
       "keys do not match the route"},
      {"recipient key id",
       [](Keys& k, auto&, auto&) { k.route.Recipient.KeyID = KeyID("x"); },
       "keys do not match the route"},
      {"recipient key size",
       [](Keys& k, std::string& rpk, auto&) {
         // The id is recomputed for the 33-byte key, so it matches the route and the size alone is
         // wrong.
         rpk = k.recipient.public_key + "x";
         k.route.Recipient.KeyID = KeyID(rpk);
       },
       "keys do not match the route"},
      {"signing key size", [](Keys&, auto&, std::string& sk) { sk.pop_back(); },
       "keys do not match the route"},
      {"public half not of the seed",
       [&](Keys&, auto&, std::string& sk) {
         // The size is still 64 and the public half still hashes to the sender's key id. The
         // mismatch shows only when the public key is derived again from the seed.
         sk = other_signer.private_key.str().substr(0, 32) + sk.substr(32);
       },
       "keys do not match the route"},
      {"document type",
       [](Keys& k, auto&, auto&) { k.route.DocumentType = "invoice"; },
       "header fields"},
      {"document id", [](Keys& k, auto&, auto&) { k.route.DocumentID.clear(); },
       "header fields"},
      {"incomplete party",
       [](Keys& k, auto&, auto&) { k.route.Recipient.InstallationID.clear(); },
       "header fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New keys per case, since a change may edit the route in place. Both key strings are copied
    // out before the change runs, so a case can alter them independently of the key pairs.
    Keys kk;
    std::string rpk = kk.recipient.public_key;
    std::string sk = kk.sender.private_key.str();
    c.change(kk, rpk, sk);
    EXPECT_TRUE(FailsWith([&] { Seal("doc", rpk, sk, kk.route); },
                          ErrInvalidEnvelope, Detail(c.detail)));
  }
}

TEST(OpenTest, TamperTable) {
  Keys k;
  const Envelope good = k.Seal("the quotation");
  const Header gh = ParseHeader(good);
  crypto::X25519KeyPair newer_key = crypto::X25519Generate();
  crypto::Ed25519KeyPair stranger = crypto::Ed25519Generate();

  struct Case {
    const char* name;
    std::function<void(Envelope&, Party&, std::string& sender_pub,
                       std::string& recipient_priv)>
        change;
    // A reference is enough because the kinds are namespace-scope constants that outlive the
    // table.
    const core::ErrorKind& kind;
    std::string text;
  };
  // Signature failures carry the bare kind text with no detail, so the caller cannot tell which of
  // the checks refused.
  const std::string sig_text(ErrInvalidSignature.Text());
  const Case cases[] = {
      {"header byte",
       [](Envelope& e, auto&, auto&, auto&) { e.Header[20] ^= 1; },
       ErrInvalidSignature, sig_text},
      {"header keys reordered",
       [&](Envelope& e, auto&, auto&, auto&) {
         // The JSON means the same, but the signature covers the exact bytes, so reordering alone
         // breaks it.
         e.Header = Replace(e.Header,
                            R"("documentType":"rfq","documentId":"RFQ-2024-0007")",
                            R"("documentId":"RFQ-2024-0007","documentType":"rfq")");
       },
       ErrInvalidSignature, sig_text},
      {"signature byte",
       [](Envelope& e, auto&, auto&, auto&) { e.Signature[0] ^= 1; },
       ErrInvalidSignature, sig_text},
      {"sender key of wrong size",
       [](Envelope&, auto&, std::string& spk, auto&) { spk.pop_back(); },
       ErrInvalidSignature, sig_text},
      {"signed by a key the header does not name",
       [&](Envelope& e, auto&, std::string& spk, auto&) {
         // This signature does verify under the key handed to Open. The refusal rests on the
         // sender key id in the header, which still names the original key.
         e.Signature = crypto::Ed25519Sign(stranger.private_key.view(), e.Header);
         spk = stranger.public_key;
       },
       ErrInvalidSignature, sig_text},
      {"ciphertext byte",
       [](Envelope& e, auto&, auto&, auto&) { e.Ciphertext[3] ^= 1; },
       ErrInvalidEnvelope, Detail("ciphertext hash")},
      {"upper-case hash",
       [&](Envelope& e, auto&, auto&, auto&) {
         // The digest is the same number in other letters; the comparison is on the lower-case
         // text, so it must fail although the ciphertext is intact.
         std::string up = gh.CiphertextSHA256;
         for (char& c : up) c = static_cast<char>(std::toupper(c));
         k.Resign(e, Replace(e.Header, gh.CiphertextSHA256, up));
       },
       ErrInvalidEnvelope, Detail("ciphertext hash")},
      {"extra header key",
       [&](Envelope& e, auto&, auto&, auto&) {
         k.Resign(e, Replace(e.Header, R"("nonce":)", R"("extra":"1","nonce":)"));
       },
       ErrInvalidEnvelope, Detail("header")},
      {"extra party key",
       [&](Envelope& e, auto&, auto&, auto&) {
         // The match on "inst-b" puts the extra key inside the recipient object, showing that
         // unknown keys are refused in nested objects as well as at the top.
         k.Resign(e, Replace(e.Header, R"("installationId":"inst-b")",
                             R"("installationId":"inst-b","x":"")"));
       },
       ErrInvalidEnvelope, Detail("header")},
      {"data after the header",
       [&](Envelope& e, auto&, auto&, auto&) { k.Resign(e, e.Header + "}"); },
       ErrInvalidEnvelope, Detail("header")},
      {"unknown document type",
       [&](Envelope& e, auto&, auto&, auto&) {
         // Seal refuses this type itself, so a header carrying it can only be made by editing and
         // signing again.
         k.Resign(e, Replace(e.Header, R"("rfq")", R"("invoice")"));
       },
       ErrInvalidEnvelope, Detail("header fields")},
      {"wrong version",
       [&](Envelope& e, auto&, auto&, auto&) {
         k.Resign(e, Replace(e.Header, "envelope/1", "envelope/2"));
       },
       ErrInvalidEnvelope, Detail("header fields")},
      {"another installation",
       [](Envelope&, Party& p, auto&, auto&) { p.InstallationID = "inst-c"; },
       ErrWrongRecipient, std::string(ErrWrongRecipient.Text())},
      {"sealed to an older encryption key",
       [&](Envelope&, Party& p, auto&, std::string& rk) {
         // The expected id and the private key belong together here; what differs is the recipient
         // key id written in the header when it was sealed.
         p.KeyID = KeyID(newer_key.public_key);
         rk = newer_key.private_key.str();
       },
       ErrWrongRecipient, std::string(ErrWrongRecipient.Text())},
      {"private key not of the expected key id",
       [&](Envelope&, auto&, auto&, std::string& rk) {
         // The reverse of the case before: the header and the expected party agree, but the
         // private key's public half hashes to another id.
         rk = newer_key.private_key.str();
       },
       ErrWrongRecipient, std::string(ErrWrongRecipient.Text())},
      {"no private key",
       [](Envelope&, auto&, auto&, std::string& rk) { rk.clear(); },
       ErrWrongRecipient, std::string(ErrWrongRecipient.Text())},
      {"nonce not base64",
       [&](Envelope& e, auto&, auto&, auto&) {
         // Four characters are swapped for four, so the length stays at 32 and the alphabet is
         // what fails.
         k.Resign(e, Replace(e.Header, gh.Nonce, "!!!!" + gh.Nonce.substr(4)));
       },
       ErrInvalidEnvelope, Detail("key material")},
      {"nonce of 23 bytes",
       [&](Envelope& e, auto&, auto&, auto&) {
         // Well-formed Base64 that decodes to one byte too few, which tests the size check rather
         // than the decoder.
         k.Resign(e, Replace(e.Header, gh.Nonce, crypto::Base64Encode(
                                                     crypto::Base64::kRawURL,
                                                     std::string(23, 'n'))));
       },
       ErrInvalidEnvelope, Detail("key material")},
      {"short ephemeral key",
       [&](Envelope& e, auto&, auto&, auto&) {
         // Decodes without error to 3 bytes. The nonce is still good, so the check reported as
         // "key material" passes and the ephemeral key is named.
         k.Resign(e, Replace(e.Header, gh.EphemeralPublicKey, "AAAA"));
       },
       ErrInvalidEnvelope, Detail("ephemeral key")},
      {"low-order ephemeral key",
       [&](Envelope& e, auto&, auto&, auto&) {
         k.Resign(e, Replace(e.Header, gh.EphemeralPublicKey,
                             crypto::Base64Encode(crypto::Base64::kRawURL,
                                                  std::string(32, '\0'))));
       },
       ErrDecrypt, std::string(ErrDecrypt.Text())},
      {"ciphertext changed and hash re-signed",
       [&](Envelope& e, auto&, auto&, auto&) {
         // With hash and signature both matching the altered bytes, the authentication tag is the
         // one check left to notice the change.
         e.Ciphertext[0] ^= 1;
         k.Resign(e, Replace(e.Header, gh.CiphertextSHA256,
                             crypto::Sha256Hex(e.Ciphertext)));
       },
       ErrDecrypt, std::string(ErrDecrypt.Text())},
      {"document id changed and re-signed",
       [&](Envelope& e, auto&, auto&, auto&) {
         // The ciphertext, its hash, the nonce and the ephemeral key are all unchanged, so this
         // holds only while decryption also depends on the document id.
         k.Resign(e, Replace(e.Header, "RFQ-2024-0007", "RFQ-2024-0008"));
       },
       ErrDecrypt, std::string(ErrDecrypt.Text())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope env = good;
    Party expected = k.route.Recipient;
    std::string spk = k.sender.public_key;
    std::string rk = k.recipient.private_key.str();
    // The change receives copies in the order envelope, party, sender key, private key, whereas
    // Open takes the sender key before the party.
    c.change(env, expected, spk, rk);
    EXPECT_TRUE(FailsWith([&] { Open(env, spk, expected, rk); }, c.kind, c.text));
  }
  // Confirms that the cases worked on copies and that the shared envelope still opens once they
  // have all run.
  EXPECT_EQ(k.Open(good).Document, "the quotation");
}

TEST(OpenTest, HashErrorWinsOverLaterFailuresForLargeCiphertexts) {
  // Large ciphertexts hash beside decryption; the order of errors holds.
  Keys k;
  Envelope env = k.Seal(std::string(3 << 20, 'd'));
  // Flips a byte in the middle, so a hash over just the start or the end of the 3 MiB ciphertext
  // would miss it.
  env.Ciphertext[env.Ciphertext.size() / 2] ^= 1;
  EXPECT_TRUE(FailsWith([&] { ParseHeader(env); }, ErrInvalidEnvelope,
                        Detail("ciphertext hash")));
  Party elsewhere = k.route.Recipient;
  // The addressing is now wrong too and would give ErrWrongRecipient by itself; the hash error has
  // to be reported first.
  elsewhere.InstallationID = "inst-z";
  EXPECT_TRUE(FailsWith(
      [&] {
        Open(env, k.sender.public_key, elsewhere, k.recipient.private_key.view());
      },
      ErrInvalidEnvelope, Detail("ciphertext hash")));
  // With the right recipient the altered ciphertext would also fail its tag, yet the result must
  // be the hash error and not ErrDecrypt.
  EXPECT_TRUE(FailsWith([&] { k.Open(env); }, ErrInvalidEnvelope,
                        Detail("ciphertext hash")));
}

}  // namespace
}  // namespace b2benvelope
