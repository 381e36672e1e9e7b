/*
 * Plays the connector against the target's code: it seals credentials for a made-up transfer and
 * gives the result to ParsePackageResponse and Open. Target supplies two fresh P-256 keys and a
 * valid Transfer, CredentialJson builds the plaintext, SealPackage encrypts it and ResponseJson
 * wraps it for the wire. The refusal tables let each row change its own copy of good input, and
 * Refused demands the same error whichever rule broke. Keys, salts and signatures are random, so
 * results are verified or opened rather than compared with fixed bytes.
 */
#include "platform/machinetransfer/package.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/platform/crypto/aead.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/crypto/random.h"
#include "internal/platform/json/writer.h"

namespace machinetransfer {
namespace {

using crypto::Base64;

::testing::AssertionResult Refused(const std::function<void()>& f,
                                   const core::ErrorKind& kind = ErrInvalidPackage) {
  // An exception that is not a core::Error passes through uncaught and fails the test, so a stray
  // standard-library exception does not count as a refusal.
  try {
    f();
  } catch (const core::Error& e) {
    // A matching kind is not enough. The text must equal the kind's own text, so an error that
    // added which rule had failed would be reported here.
    if (e.Is(kind) && e.Text() == kind.Text()) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "other error: " << e.Text();
  }
  return ::testing::AssertionFailure() << "accepted";
}

std::string B64(std::string_view b) { return crypto::Base64Encode(Base64::kStd, b); }

// Framing written out here on its own, so a fault in the module's framing
// cannot hide behind a shared helper.
std::string Frame(std::string_view f) {
  // The braces choose the initializer-list constructor, so the string starts as exactly four
  // characters, zero bytes included. The 28-byte protocol tag gets the prefix 00 00 00 1C.
  std::string out{static_cast<char>(f.size() >> 24), static_cast<char>(f.size() >> 16),
                  static_cast<char>(f.size() >> 8), static_cast<char>(f.size())};
  return out.append(f);
}

// Must keep the field order of ProofMessage. The closing purpose marker is appended without a
// length prefix, and SignTest cuts it off again to get the bare proof message.
std::string Context(const Transfer& t) {
  return Frame("orvaling-machine-transfer-v1") + Frame(t.ID) +
         Frame(t.InstallationID) + Frame(t.Product) + Frame(t.BackupDigest) +
         Frame(t.ManifestDigest) + Frame(t.TargetEncryptionPublicKey) +
         Frame(t.ProofNonce) + Frame("READY") + "|ONLINE_CREDENTIALS|";
}

// The hash covers the raw ciphertext bytes, while the package carries those bytes as Base64 text.
struct Sealed {
  Package package;
  std::string hash;
};

// What the connector does: a one-time P-256 key, ECDH with the target's
// encryption key, HKDF over the transfer's context, AES-256-GCM.
Sealed SealPackage(const Transfer& t, std::string_view plain) {
  // A new one-time key, salt and nonce for each call make two seals of the same plaintext differ,
  // so a test has to keep the package and hash of one call together.
  auto eph = crypto::EcPrivateKey::Generate();
  auto target = crypto::EcPublicKey::ParseP256Der(
      crypto::Base64Decode(Base64::kStd, t.TargetEncryptionPublicKey));
  EXPECT_TRUE(target.has_value());
  std::string ctx = Context(t);
  std::string salt = crypto::RandomBytes(32), nonce = crypto::RandomBytes(12);
  crypto::Secret shared = crypto::P256Ecdh(eph, *target);
  // The context goes into the key derivation here and is passed again as additional data below. A
  // transfer that differs in one framed field therefore yields another key as well as other
  // authenticated data. The 32 bytes are the key length of AES-256.
  std::string key = crypto::HkdfSha256(shared.view(), salt, ctx, 32);
  crypto::GcmSealed s = crypto::Aes256GcmSeal(key, nonce, ctx, plain);
  // Filled by position in the member order of Package. All six members are strings, so swapping
  // two of them would still compile and only show up as refused packages.
  return {{std::string(kPackageSuite), B64(eph.PublicKeyDer()), B64(salt),
           B64(nonce), B64(s.ciphertext), B64(s.tag)},
          crypto::Sha256Hex(s.ciphertext)};
}

// Plaintext values that a case can bend one at a time. The four identity members start empty and
// are filled by Target::Fields, while the three secrets have usable defaults.
struct CredentialFields {
  std::string installation, product, transfer, backup;
  std::string tunnel = "tunnel-token", installation_cred = "install-cred",
              gateway = "gateway-cred";
  std::optional<std::string> line;  // raw JSON value, e.g. "null"
  std::string extra;                // raw text added before the closing brace
};

std::string CredentialJson(const CredentialFields& f) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("installationId").String(f.installation);
  w.Key("product").String(f.product);
  w.Key("transferId").String(f.transfer);
  w.Key("backupDigest").String(f.backup);
  w.Key("tunnelToken").String(f.tunnel);
  w.Key("installationCredential").String(f.installation_cred);
  w.Key("gatewayCredential").String(f.gateway);
  // An unset optional leaves the member out, whereas the text null writes an explicit null. Raw
  // output also lets a case write a bare number such as 7, which String could not produce.
  if (f.line) w.Key("lineCredential").Raw(*f.line);
  w.EndObject();
  // Inserts in front of the last character, the closing brace, so the extra text must bring its
  // own comma: {"a":"b"} with ,"x":"y" becomes {"a":"b","x":"y"}.
  out.insert(out.size() - 1, f.extra);
  return out;
}

// One target machine with its keys and the transfer that names them. The keys are created by their
// member initializers before the constructor body runs, which is what lets the body derive both
// public-key texts from them.
struct Target {
  crypto::EcPrivateKey proof = crypto::EcPrivateKey::Generate();
  crypto::EcPrivateKey encryption = crypto::EcPrivateKey::Generate();
  Transfer t;

  // The values follow the member order of Transfer. The backup and manifest digests use different
  // letters, so code that mixed up the two would not go unnoticed. The nonce of 32 bytes encodes
  // to 44 characters, the last one a padding sign.
  explicit Target(std::string product = "RFQ") {
    t = {"3f2b8c1e-5a4d-4e6f-9b7a-0c1d2e3f4a5b",
         "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d",
         std::move(product),
         std::string(64, 'b'),
         std::string(64, 'd'),
         ProofPublicKey(proof),
         EncryptionPublicKey(encryption),
         B64(std::string(32, 'n'))};
  }
  // Copies the identity values from the transfer, so credentials built from the result match it
  // until a case changes them.
  CredentialFields Fields() const {
    CredentialFields f;
    f.installation = t.InstallationID;
    f.product = t.Product;
    f.transfer = t.ID;
    f.backup = t.BackupDigest;
    return f;
  }
};

// Sets bits that canonical Base64 leaves zero in the last character.
std::string NonZeroPadding(std::string text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t last = text.find_last_not_of('=');
  // Needs text that ends in padding, since only then does the last character have spare bits. For
  // 32 bytes of 'n' that character is '4', index 56; setting the low bit gives 57, '5'. A lenient
  // decoder would still return the same 32 bytes, so a refusal shows that the canonical form is
  // enforced.
  text[last] = kAlphabet[kAlphabet.find(text[last]) | 1];
  return text;
}

TEST(PublicKeyTest, TextsAndRefusals) {
  Target tg;
  // A P-256 SubjectPublicKeyInfo with an uncompressed point takes 91 bytes, which Base64 turns
  // into 31 groups of four characters.
  EXPECT_EQ(tg.t.TargetProofPublicKey.size(), 124u);
  EXPECT_EQ(crypto::Base64Decode(Base64::kStd, tg.t.TargetProofPublicKey),
            tg.proof.PublicKeyDer());
  EXPECT_NE(tg.t.TargetProofPublicKey, tg.t.TargetEncryptionPublicKey);
  auto p384 = crypto::EcPrivateKey::Generate("P-384");
  // A default-constructed key stands for an absent one, and the P-384 key is a real key on the
  // wrong curve. Both must give the error of the function called, not the general package error.
  EXPECT_TRUE(Refused([&] { ProofPublicKey(crypto::EcPrivateKey()); }, ErrInvalidProofKey));
  EXPECT_TRUE(Refused([&] { ProofPublicKey(p384); }, ErrInvalidProofKey));
  EXPECT_TRUE(Refused([&] { EncryptionPublicKey(crypto::EcPrivateKey()); },
                      ErrInvalidEncryptionKey));
  EXPECT_TRUE(Refused([&] { EncryptionPublicKey(p384); }, ErrInvalidEncryptionKey));
}

TEST(SignTest, FetchAndImportedSignTheFramedMessage) {
  Target tg;
  auto pub = crypto::EcPublicKey::ParseP256Der(tg.proof.PublicKeyDer());
  ASSERT_TRUE(pub);
  std::string base = Context(tg.t);
  // Drops the 20-character purpose marker and leaves the nine framed fields, to which each
  // signature adds a marker of its own.
  base.resize(base.size() - std::string_view("|ONLINE_CREDENTIALS|").size());

  std::string a = SignFetch(tg.proof, tg.t), b = SignFetch(tg.proof, tg.t);
  // The fixed 64 bytes of r and s always encode to 88 characters, whereas a DER signature would
  // vary in length.
  EXPECT_EQ(a.size(), 88u);
  // The signature uses fresh randomness, so equal input gives different text. Code that stores or
  // compares signatures must not expect them to repeat.
  EXPECT_NE(a, b);
  for (const auto& s : {a, b}) {
    EXPECT_TRUE(crypto::P256Verify(*pub, base + "|FETCH|",
                                   crypto::Base64Decode(Base64::kStd, s)));
  }
  // Holds letters on purpose, so that its upper-case form differs and the test can tell which of
  // the two was signed.
  const std::string hash =
      "00aa11bb22cc33dd44ee55ff66778899aabbccddeeff00112233445566778899";
  std::string imported = SignImported(hash, tg.proof, tg.t);
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(crypto::P256Verify(*pub, base + "|IMPORTED|" + upper,
                                 crypto::Base64Decode(Base64::kStd, imported)));

  // Upper case is what gets signed, yet it is not accepted as input. The next call passes 63
  // characters to check the length.
  EXPECT_TRUE(Refused([&] { SignImported(upper, tg.proof, tg.t); }));
  EXPECT_TRUE(Refused([&] { SignImported(hash.substr(1), tg.proof, tg.t); }));
  EXPECT_TRUE(Refused([&] { SignFetch(tg.encryption, tg.t); }));  // not the proof key
  EXPECT_TRUE(Refused([&] { SignFetch(crypto::EcPrivateKey(), tg.t); }));
  EXPECT_TRUE(Refused(
      [&] { SignFetch(crypto::EcPrivateKey::Generate("P-384"), tg.t); }));
}

// Reaches the transfer rules through SignFetch, which must check the whole transfer before
// signing, including the encryption key that signing uses only as text.
TEST(ValidateTest, EveryRuleRefuses) {
  Target tg;
  auto p384 = crypto::EcPrivateKey::Generate("P-384");
  struct Case {
    const char* name;
    std::function<void(Transfer&)> change;
    bool ok;
  };
  // Several rows isolate one rule. Moving the hyphen keeps the length and the characters of the
  // id, so only its position is wrong. Equal key texts leave two valid P-256 keys, so only the
  // demand that they differ can refuse them. The non-canonical nonce still stands for the same 32
  // bytes.
  const Case cases[] = {
      {"as made", [](Transfer&) {}, true},
      {"upper-case id",
       [](Transfer& t) { t.ID = "3F2B8C1E-5A4D-4E6F-9B7A-0C1D2E3F4A5B"; }, false},
      {"id hyphen moved", [](Transfer& t) { std::swap(t.ID[8], t.ID[9]); }, false},
      {"installation id short", [](Transfer& t) { t.InstallationID.pop_back(); }, false},
      {"product", [](Transfer& t) { t.Product = "rfq"; }, false},
      {"quotation product", [](Transfer& t) { t.Product = "QUOTATION"; }, true},
      {"backup digest upper", [](Transfer& t) { t.BackupDigest = std::string(64, 'B'); }, false},
      {"manifest digest empty", [](Transfer& t) { t.ManifestDigest.clear(); }, false},
      {"same key texts",
       [](Transfer& t) { t.TargetEncryptionPublicKey = t.TargetProofPublicKey; }, false},
      {"encryption key on P-384",
       [&](Transfer& t) { t.TargetEncryptionPublicKey = B64(p384.PublicKeyDer()); }, false},
      {"encryption key with line break",
       [](Transfer& t) { t.TargetEncryptionPublicKey += "\n"; }, false},
      {"proof key not a key", [](Transfer& t) { t.TargetProofPublicKey = B64("junk"); }, false},
      {"proof key over 256 bytes",
       [](Transfer& t) { t.TargetProofPublicKey = B64(std::string(257, 'k')); }, false},
      {"nonce of 31 bytes", [](Transfer& t) { t.ProofNonce = B64(std::string(31, 'n')); }, false},
      {"nonce non-canonical", [](Transfer& t) { t.ProofNonce = NonZeroPadding(t.ProofNonce); }, false},
      {"nonce unpadded", [](Transfer& t) { t.ProofNonce.pop_back(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer t = tg.t;
    c.change(t);
    if (c.ok) {
      EXPECT_NO_THROW(SignFetch(tg.proof, t));
    } else {
      EXPECT_TRUE(Refused([&] { SignFetch(tg.proof, t); }));
    }
  }
}

// The extra texts are raw JSON with a leading comma. They are named from the outermost object
// inwards, although the innermost one is written first.
std::string ResponseJson(const Package& p, std::string_view hash,
                         std::string_view extra_top = "",
                         std::string_view extra_data = "",
                         std::string_view extra_pkg = "") {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("data").BeginObject().Key("package").BeginObject();
  w.Key("version").String(p.Version);
  w.Key("ephemeralPublicKey").String(p.EphemeralPublicKey);
  w.Key("salt").String(p.Salt);
  w.Key("nonce").String(p.Nonce);
  w.Key("ciphertext").String(p.Ciphertext);
  w.Key("tag").String(p.Tag);
  // The writer appends to this same string, so text added between its calls lands inside the
  // object that is still open, here after the tag member.
  out += extra_pkg;
  w.EndObject();
  w.Key("sha256").String(hash);
  out += extra_data;
  w.EndObject();
  out += extra_top;
  w.EndObject();
  return out;
}

TEST(PackageResponseTest, StrictReading) {
  Target tg;
  Sealed s = SealPackage(tg.t, CredentialJson(tg.Fields()));
  PackageResponse r = ParsePackageResponse(ResponseJson(s.package, s.hash));
  EXPECT_EQ(r.Package, s.package);
  EXPECT_EQ(r.SHA256, s.hash);

  std::string padded = ResponseJson(s.package, s.hash);
  // Trailing spaces are valid JSON whitespace, so the response can be grown to exactly 98,304
  // bytes without changing its meaning. One more space must then be refused for size alone.
  padded.resize(kMaxPackageResponseSize, ' ');
  EXPECT_NO_THROW(ParsePackageResponse(padded));
  padded.push_back(' ');
  EXPECT_TRUE(Refused([&] { ParsePackageResponse(padded); }));

  std::string upper = s.hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  Package other_suite = s.package;
  other_suite.Version = "P256-HKDF-SHA256-AES128-GCM-v1";
  // The first three entries add an unknown member at each of the three levels, and the next two
  // put text after the complete document. The remaining ones break the hash, the suite name or the
  // shape.
  const std::string refused[] = {
      ResponseJson(s.package, s.hash, R"(,"x":1)"),
      ResponseJson(s.package, s.hash, "", R"(,"x":1)"),
      ResponseJson(s.package, s.hash, "", "", R"(,"x":"")"),
      ResponseJson(s.package, s.hash) + " {}",
      ResponseJson(s.package, s.hash) + "]",
      ResponseJson(s.package, upper),
      ResponseJson(s.package, s.hash.substr(1)),
      ResponseJson(other_suite, s.hash),
      R"({"data":{"package":"x","sha256":")" + s.hash + R"("}})",
      R"({"data":null})",
      "[]",
      "",
  };
  for (const auto& text : refused) {
    // Cuts the label to 80 characters because a full response would flood the failure output. The
    // empty entry is fine, as substr accepts a start equal to the length.
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_TRUE(Refused([&] { ParsePackageResponse(text); }));
  }
}

TEST(OpenTest, OpensAPackageSealedForTheTransfer) {
  Target tg;
  Sealed s = SealPackage(tg.t, CredentialJson(tg.Fields()));
  // Takes the package through its wire form first, so the test covers the same two steps, reading
  // and opening, in their real order.
  PackageResponse r = ParsePackageResponse(ResponseJson(s.package, s.hash));
  Credentials c = Open(r.SHA256, tg.encryption, tg.t, r.Package);
  EXPECT_EQ(c.InstallationID, tg.t.InstallationID);
  EXPECT_EQ(c.TransferID, tg.t.ID);
  EXPECT_EQ(c.Product, "RFQ");
  EXPECT_EQ(c.BackupDigest, tg.t.BackupDigest);
  EXPECT_EQ(c.TunnelToken, "tunnel-token");
  EXPECT_EQ(c.InstallationCredential, "install-cred");
  EXPECT_EQ(c.GatewayCredential, "gateway-cred");
  EXPECT_FALSE(c.LineCredential.has_value());
  // The proof key is not bound into the package.
  Transfer other_proof = tg.t;
  other_proof.TargetProofPublicKey =
      B64(crypto::EcPrivateKey::Generate().PublicKeyDer());
  // The replacement is another P-256 key that differs from the encryption key, so the transfer
  // stays valid and just the binding is tested.
  EXPECT_NO_THROW(Open(s.hash, tg.encryption, other_proof, s.package));
}

// The altered credentials are sealed correctly for the transfer, so decryption succeeds and a
// refusal has to come from the checks on the plaintext.
TEST(OpenTest, CredentialsMustMatchTheTransfer) {
  struct Case {
    const char* name;
    std::string product;
    std::function<void(CredentialFields&)> change;
    bool ok;
  };
  // An explicit null line credential counts as none. A value is accepted for QUOTATION alone and
  // must be a non-empty string. The other transfer id and the other product are well formed, so
  // they fail by comparison with the transfer, not by their form.
  const Case cases[] = {
      {"line credential null", "RFQ", [](auto& f) { f.line = "null"; }, true},
      {"line credential empty", "RFQ", [](auto& f) { f.line = R"("")"; }, false},
      {"line credential empty, quotation", "QUOTATION",
       [](auto& f) { f.line = R"("")"; }, false},
      {"line credential for RFQ", "RFQ", [](auto& f) { f.line = R"("lc")"; }, false},
      {"line credential for quotation", "QUOTATION",
       [](auto& f) { f.line = R"("lc")"; }, true},
      {"line credential a number", "QUOTATION", [](auto& f) { f.line = "7"; }, false},
      {"other installation", "RFQ",
       [](auto& f) { f.installation = "00000000-0000-4000-8000-000000000000"; }, false},
      {"other transfer", "RFQ", [](auto& f) { f.transfer[0] = 'a'; }, false},
      {"other product", "RFQ", [](auto& f) { f.product = "QUOTATION"; }, false},
      {"other backup", "RFQ", [](auto& f) { f.backup = std::string(64, 'c'); }, false},
      {"no tunnel token", "RFQ", [](auto& f) { f.tunnel.clear(); }, false},
      {"no installation credential", "RFQ", [](auto& f) { f.installation_cred.clear(); }, false},
      {"no gateway credential", "RFQ", [](auto& f) { f.gateway.clear(); }, false},
      {"extra member", "RFQ", [](auto& f) { f.extra = R"(,"x":"y")"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses the case's product for the transfer too, so the product matches unless the row changes
    // it.
    Target tg(c.product);
    CredentialFields f = tg.Fields();
    c.change(f);
    Sealed s = SealPackage(tg.t, CredentialJson(f));
    if (c.ok) {
      EXPECT_NO_THROW(Open(s.hash, tg.encryption, tg.t, s.package));
    } else {
      EXPECT_TRUE(Refused([&] { Open(s.hash, tg.encryption, tg.t, s.package); }));
    }
  }
  Target tg;
  // These plaintexts decrypt as well, but are wrong as a whole: a second value after the object,
  // no JSON, and an array.
  for (std::string plain : {CredentialJson(tg.Fields()) + " {}", std::string("not json"),
                            std::string("[]")}) {
    Sealed s = SealPackage(tg.t, plain);
    EXPECT_TRUE(Refused([&] { Open(s.hash, tg.encryption, tg.t, s.package); })) << plain;
  }
}

TEST(OpenTest, CiphertextSizeLimit) {
  Target tg;
  std::string plain = CredentialJson(tg.Fields());
  // GCM ciphertext is as long as its plaintext, so padding the JSON with spaces to 65,536 bytes
  // gives a ciphertext exactly at the limit. The extra space makes 65,537, with hash and tag still
  // correct.
  plain.resize(kMaxPackageCiphertextSize, ' ');
  Sealed s = SealPackage(tg.t, plain);
  EXPECT_NO_THROW(Open(s.hash, tg.encryption, tg.t, s.package));
  plain.push_back(' ');
  s = SealPackage(tg.t, plain);
  EXPECT_TRUE(Refused([&] { Open(s.hash, tg.encryption, tg.t, s.package); }));
}

TEST(OpenTest, EveryMalformedFieldRefuses) {
  Target tg;
  const Sealed good = SealPackage(tg.t, CredentialJson(tg.Fields()));
  auto other_p256 = crypto::EcPrivateKey::Generate();
  auto p384 = crypto::EcPrivateKey::Generate("P-384");
  const crypto::EcPrivateKey absent;

  // The key is passed as a reference to a pointer, so a row can point it at another key while the
  // target's own stays untouched.
  struct Case {
    const char* name;
    std::function<void(Package&, std::string& hash, Transfer&,
                       const crypto::EcPrivateKey*& key)>
        change;
  };
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(c));
    return s;
  };
  // Changes one bit of the first byte and encodes again. Length and Base64 form stay valid, so the
  // altered value itself must cause the refusal.
  auto flip = [](std::string text) {
    std::string b = crypto::Base64Decode(Base64::kStd, text);
    b[0] ^= 1;
    return B64(b);
  };
  // The transfer rows near the end put in values that are still well formed, such as '0' in an id
  // or 'a' in a digest, so the form checks alone cannot explain their refusal.
  const Case cases[] = {
      {"version", [](Package& p, auto&, auto&, auto&) { p.Version += "x"; }},
      {"hash upper-case", [&](auto&, std::string& h, auto&, auto&) { h = upper(h); }},
      {"hash of other bytes", [](auto&, std::string& h, auto&, auto&) { h[0] = h[0] == 'a' ? 'b' : 'a'; }},
      {"hash empty", [](auto&, std::string& h, auto&, auto&) { h.clear(); }},
      {"key absent", [&](auto&, auto&, auto&, const crypto::EcPrivateKey*& k) { k = &absent; }},
      {"key on P-384", [&](auto&, auto&, auto&, const crypto::EcPrivateKey*& k) { k = &p384; }},
      {"key not the transfer's", [&](auto&, auto&, auto&, const crypto::EcPrivateKey*& k) { k = &other_p256; }},
      {"transfer invalid", [](auto&, auto&, Transfer& t, auto&) { t.ID[0] = 'F'; }},
      {"ephemeral key on P-384",
       [&](Package& p, auto&, auto&, auto&) { p.EphemeralPublicKey = B64(p384.PublicKeyDer()); }},
      {"ephemeral key with line break", [](Package& p, auto&, auto&, auto&) { p.EphemeralPublicKey += "\n"; }},
      {"ephemeral key not a key", [](Package& p, auto&, auto&, auto&) { p.EphemeralPublicKey = B64("key"); }},
      {"salt with line break", [](Package& p, auto&, auto&, auto&) { p.Salt += "\n"; }},
      {"salt padding bits", [](Package& p, auto&, auto&, auto&) { p.Salt = NonZeroPadding(p.Salt); }},
      {"salt of 31 bytes", [](Package& p, auto&, auto&, auto&) { p.Salt = B64(std::string(31, 's')); }},
      {"salt changed", [&](Package& p, auto&, auto&, auto&) { p.Salt = flip(p.Salt); }},
      {"nonce of 11 bytes", [](Package& p, auto&, auto&, auto&) { p.Nonce = B64(std::string(11, 'n')); }},
      {"nonce changed", [&](Package& p, auto&, auto&, auto&) { p.Nonce = flip(p.Nonce); }},
      {"tag of 15 bytes", [](Package& p, auto&, auto&, auto&) { p.Tag = B64(std::string(15, 't')); }},
      {"tag changed", [&](Package& p, auto&, auto&, auto&) { p.Tag = flip(p.Tag); }},
      {"ciphertext empty", [](Package& p, auto&, auto&, auto&) { p.Ciphertext.clear(); }},
      {"ciphertext unpadded", [](Package& p, auto&, auto&, auto&) {
         while (p.Ciphertext.back() == '=') p.Ciphertext.pop_back();
         // Without padding to strip, the loop changes nothing: 300 bytes encode to 400 characters
         // with no '='. Dropping one more leaves 399, so the text is malformed for each ciphertext
         // length.
         if (p.Ciphertext.size() % 4 == 0) p.Ciphertext.pop_back();
       }},
      {"ciphertext changed, hash matching",
       [&](Package& p, std::string& h, auto&, auto&) {
         p.Ciphertext = flip(p.Ciphertext);
         // The hash is computed anew over the changed bytes, so the hash check passes and the
         // refusal must come from the GCM tag.
         h = crypto::Sha256Hex(crypto::Base64Decode(Base64::kStd, p.Ciphertext));
       }},
      // Each proof-message field enters the key and the additional data.
      {"installation id", [](auto&, auto&, Transfer& t, auto&) { t.InstallationID[0] = '0'; }},
      {"transfer id", [](auto&, auto&, Transfer& t, auto&) { t.ID[0] = '0'; }},
      {"product", [](auto&, auto&, Transfer& t, auto&) { t.Product = "QUOTATION"; }},
      {"backup digest", [](auto&, auto&, Transfer& t, auto&) { t.BackupDigest[0] = 'a'; }},
      {"manifest digest", [](auto&, auto&, Transfer& t, auto&) { t.ManifestDigest[0] = 'a'; }},
      {"proof nonce", [](auto&, auto&, Transfer& t, auto&) { t.ProofNonce = B64(std::string(32, 'm')); }},
      {"encryption key text", [&](auto&, auto&, Transfer& t, auto&) {
         t.TargetEncryptionPublicKey = B64(other_p256.PublicKeyDer());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Package p = good.package;
    std::string hash = good.hash;
    Transfer t = tg.t;
    const crypto::EcPrivateKey* key = &tg.encryption;
    c.change(p, hash, t, key);
    EXPECT_TRUE(Refused([&] { Open(hash, *key, t, p); }));
  }
  // Opens the untouched package last, which shows that the refusals above came from the changes
  // and not from a bad seal.
  EXPECT_NO_THROW(Open(good.hash, tg.encryption, tg.t, good.package));
}

}  // namespace
}  // namespace machinetransfer
