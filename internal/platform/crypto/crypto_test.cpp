/*
 * Checks the crypto helpers against published vectors, round trips and deliberately damaged input.
 * Where output is deterministic the exact bytes are pinned; with random keys or signatures the
 * tests rely on properties instead, such as both sides reaching the same secret. Refusal takes
 * several shapes across these functions (a thrown Error, false, an absent key, an empty optional),
 * and each test expects the shape its function uses.
 */
#include <gtest/gtest.h>

#include "internal/platform/crypto/aead.h"
#include "internal/platform/crypto/curve25519.h"
#include "internal/platform/crypto/ec.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/crypto/random.h"
#include "tests/matchers/error_kind.h"

namespace crypto {
namespace {

std::string Hex(std::string_view s) { return HexEncode(s); }

TEST(HashTest, Sha256KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);

  std::string big(100000, 'x');
  // A NUL inside the data shows that the length, not a terminator, decides how much is hashed.
  big[5000] = '\0';
  Sha256Hasher h;
  // Uneven pieces with an empty one between them must give the same digest as a single pass, so
  // chunk borders may not matter.
  h.Update(big.substr(0, 3));
  h.Update("");
  h.Update(big.substr(3));
  EXPECT_EQ(Hex(h.Finish()), Sha256Hex(big));
  // Starts over after Finish.
  h.Update("abc");
  EXPECT_EQ(h.Finish(), Sha256("abc"));
}

TEST(HashTest, HmacAndHkdfKnownAnswers) {
  // RFC 4231 test case 2.
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is legal in HMAC, which pads short keys with zeros to the block size.
  EXPECT_EQ(Hex(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // RFC 4231 test case 6: a key longer than a block is hashed first.
  EXPECT_EQ(Hex(HmacSha256(std::string(131, '\xaa'),
                           "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // RFC 5869 test cases 1 and 3.
  std::string ikm(22, '\x0b');
  EXPECT_EQ(Hex(HkdfSha256(ikm, HexDecode("000102030405060708090a0b0c"),
                           HexDecode("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
            "34007208d5b887185865");
  // With empty salt and info the output still has to match a fixed vector, so both count as valid
  // input and not as errors.
  EXPECT_EQ(Hex(HkdfSha256(ikm, "", "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
            "9d201395faa4b61a96c8");
  // HKDF numbers its blocks with one byte starting at 1, so SHA-256 output ends at 255 * 32 = 8160
  // bytes. The tests ask for 8161 and for zero, and both must throw.
  EXPECT_THROW(HkdfSha256(ikm, "", "", 0), core::Error);
  EXPECT_THROW(HkdfSha256(ikm, "", "", 255 * 32 + 1), core::Error);
}

TEST(RandomTest, BytesDifferAndCompareInConstantTime) {
  std::string a = RandomBytes(32), b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two equal draws of 32 random bytes are so improbable that a match would point to a broken
  // source.
  EXPECT_NE(a, b);
  EXPECT_TRUE(RandomBytes(0).empty());
  // The copy sits in its own buffer, so the contents are compared and not the address.
  EXPECT_TRUE(ConstantTimeEqual(a, std::string(a)));
  EXPECT_FALSE(ConstantTimeEqual(a, b));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

TEST(EncodingTest, Base64VariantsRoundTrip) {
  struct Case {
    std::string data, std, raw_std, url, raw_url;
  };
  // Lengths of one, two and three bytes cover two, one and no padding characters. The bytes fb ff
  // bf split into the 6-bit values 62, 63, 62, 63, the only two on which the standard and URL
  // alphabets differ.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {std::string("\0\xfe", 2), "AP4=", "AP4", "AP4=", "AP4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64Encode(Base64::kStd, c.data), c.std);
    EXPECT_EQ(Base64Encode(Base64::kRawStd, c.data), c.raw_std);
    EXPECT_EQ(Base64Encode(Base64::kURL, c.data), c.url);
    EXPECT_EQ(Base64Encode(Base64::kRawURL, c.data), c.raw_url);
    EXPECT_EQ(Base64Decode(Base64::kStd, c.std), c.data);
    EXPECT_EQ(Base64Decode(Base64::kRawStd, c.raw_std), c.data);
    EXPECT_EQ(Base64Decode(Base64::kURL, c.url), c.data);
    EXPECT_EQ(Base64Decode(Base64::kRawURL, c.raw_url), c.data);
  }
  // 1000 is 333 * 3 + 1, so the text ends in a partial group without padding.
  std::string blob = RandomBytes(1000);
  EXPECT_EQ(Base64Decode(Base64::kRawURL, Base64Encode(Base64::kRawURL, blob)),
            blob);
}

TEST(EncodingTest, Base64RefusesNonCanonicalText) {
  // In "QR==" the R stands for 17, binary 010001: its top two bits complete the byte 'A' and the
  // low four, 0001, are left over. If they were ignored, "QQ==" and "QR==" would decode to the
  // same byte, and one value would have several texts.
  const std::pair<Base64, std::string> refused[] = {
      {Base64::kStd, "QR=="},       // unused bits set ("QQ==" is canonical)
      {Base64::kStd, "Zm9="},       // likewise for two bytes
      {Base64::kRawURL, "QR"},
      {Base64::kStd, "Zg"},         // padding missing
      {Base64::kStd, "Zg="},
      {Base64::kStd, "Zg==="},
      {Base64::kRawStd, "Zg=="},    // padding where none belongs
      {Base64::kStd, "-_-_"},       // wrong alphabet
      {Base64::kRawURL, "+/+/"},
      {Base64::kStd, "Zm9v\n"},     // no white space
      {Base64::kStd, " Zm9v"},
      {Base64::kRawStd, "Z"},       // a lone character carries no byte
      {Base64::kRawStd, std::string("Zm\0v", 4)},
      {Base64::kStd, "Zm9v\xc3\xa9"},
      {Base64::kStd, "Zg==Zg=="},
  };
  for (const auto& [variant, text] : refused) {
    SCOPED_TRACE(text);
    EXPECT_KIND(Base64Decode(variant, text), ErrInvalidBase64);
  }
}

TEST(EncodingTest, HexStrict) {
  // The explicit length keeps the leading zero byte, which would otherwise end the literal at
  // once.
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  // Decoding takes digits of either case, although encoding writes lower case only.
  EXPECT_EQ(HexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  // Covers an odd digit count, non-digits, and white space on either side.
  for (const char* bad : {"0", "0g", "zz", " 00", "00 "}) {
    EXPECT_THROW(HexDecode(bad), core::Error) << bad;
  }
}

TEST(HashTest, HkdfRfc5869LongCase) {
  // RFC 5869 test case 2 (80-byte inputs, 82-byte output).
  std::string ikm, salt, info;
  // The three inputs are consecutive byte runs: 00 to 4f, 60 to af and b0 to ff, the last ending
  // at 0xb0 + 79 = 0xff.
  for (int i = 0; i < 80; ++i) {
    ikm.push_back(static_cast<char>(i));
    salt.push_back(static_cast<char>(0x60 + i));
    info.push_back(static_cast<char>(0xb0 + i));
  }
  // 82 bytes take three 32-byte blocks with the last cut to 18, so block chaining and truncation
  // are both covered.
  EXPECT_EQ(Hex(HkdfSha256(ikm, salt, info, 82)),
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
            "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
            "cc30c58179ec3e87c14c01d5c1f3434f1d87");
}

TEST(Curve25519Test, X25519Rfc7748) {
  // Section 5.2, first vector.
  EXPECT_EQ(
      Hex(X25519(HexDecode("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                 HexDecode("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))
              .str()),
      "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // Section 6.1.
  std::string alice = HexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  std::string bob = HexDecode("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(Hex(X25519PublicKey(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(X25519PublicKey(bob)),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared =
      "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must arrive at
  // the same value.
  EXPECT_EQ(Hex(X25519(alice, X25519PublicKey(bob)).str()), shared);
  EXPECT_EQ(Hex(X25519(bob, X25519PublicKey(alice)).str()), shared);
  // A low-order point gives the all-zero secret, which is refused.
  EXPECT_THROW(X25519(alice, std::string(32, '\0')), core::Error);
  EXPECT_THROW(X25519(alice, "short"), core::Error);
  X25519KeyPair kp = X25519Generate();
  // Generated keys have no fixed answer, so the public half is derived again from the private one
  // and compared.
  EXPECT_EQ(X25519PublicKey(kp.private_key.view()), kp.public_key);
}

TEST(Curve25519Test, Ed25519Rfc8032) {
  struct Case {
    const char *seed, *pub, *msg, *sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pub);
    Ed25519KeyPair kp = Ed25519FromSeed(HexDecode(c.seed));
    EXPECT_EQ(Hex(kp.public_key), c.pub);
    // The 64-byte private key is the seed followed by the public key, so the public half starts at
    // offset 32.
    EXPECT_EQ(kp.private_key.view().substr(32), kp.public_key);
    // This recomputes the public key from the seed half, where the line above reads the stored
    // copy.
    EXPECT_EQ(Ed25519PublicKeyOfSeed(kp.private_key.view()), kp.public_key);
    std::string msg = HexDecode(c.msg);
    std::string sig = Ed25519Sign(kp.private_key.view(), msg);
    EXPECT_EQ(Hex(sig), c.sig);
    EXPECT_TRUE(Ed25519Verify(kp.public_key, msg, sig));
    // One flipped bit must be enough to fail verification. A 63-byte signature must also give
    // false, not an exception.
    sig[10] ^= 1;
    EXPECT_FALSE(Ed25519Verify(kp.public_key, msg, sig));
    EXPECT_FALSE(Ed25519Verify(kp.public_key, msg, sig.substr(1)));
  }
}

TEST(AeadTest, XChaCha20Poly1305DraftVector) {
  // draft-irtf-cfrg-xchacha, section A.3.1.
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one "
      "tip for the future, sunscreen would be it.";
  const std::string ad = HexDecode("50515253c0c1c2c3c4c5c6c7");
  const std::string key = HexDecode(
      "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::string nonce =
      HexDecode("404142434445464748494a4b4c4d4e4f5051525354555657");
  std::string sealed = XChaCha20Poly1305Seal(key, nonce, ad, plain);
  // The plaintext is 114 bytes, so the first four lines are ciphertext (32 + 32 + 32 + 18) and the
  // last is the 16-byte tag.
  EXPECT_EQ(Hex(sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
            "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
            "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
            "21f9664c97637da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  std::string out(plain.size(), '\0');
  ASSERT_TRUE(XChaCha20Poly1305Open(key, nonce, ad, sealed, out.data()));
  EXPECT_EQ(out, plain);
  // The last byte belongs to the tag, so the ciphertext itself is intact here and opening must
  // still fail.
  sealed.back() ^= 1;
  EXPECT_FALSE(XChaCha20Poly1305Open(key, nonce, ad, sealed, out.data()));
  // Five bytes cannot hold a tag, so this is refused before any decryption. A 23-byte nonce, by
  // contrast, is a caller's mistake and throws.
  EXPECT_FALSE(XChaCha20Poly1305Open(key, nonce, ad, "short", out.data()));
  EXPECT_THROW(XChaCha20Poly1305Seal(key, nonce.substr(1), ad, plain),
               core::Error);
}

TEST(AeadTest, Aes256GcmRoundTripAndTamper) {
  const std::string key(32, 'k'), nonce(12, 'n');
  GcmSealed s = Aes256GcmSeal(key, nonce, "ad", "credentials");
  EXPECT_EQ(s.ciphertext.size(), 11u);
  Secret plain;
  ASSERT_TRUE(Aes256GcmOpen(key, nonce, "ad", s.ciphertext, s.tag, plain));
  EXPECT_EQ(plain.view(), "credentials");
  // Only the associated data differs. `plain` still holds the text of the successful call above,
  // so finding it empty afterwards shows that a failed open clears the old contents as well.
  EXPECT_FALSE(Aes256GcmOpen(key, nonce, "ae", s.ciphertext, s.tag, plain));
  EXPECT_TRUE(plain.empty());
  s.tag[0] ^= 1;
  EXPECT_FALSE(Aes256GcmOpen(key, nonce, "ad", s.ciphertext, s.tag, plain));
}

TEST(EcTest, P256AgreementSignatureAndEncoding) {
  EcPrivateKey a = EcPrivateKey::Generate(), b = EcPrivateKey::Generate();
  ASSERT_TRUE(a.IsP256());
  std::string der = a.PublicKeyDer();
  // An uncompressed P-256 point is 65 bytes (a marker byte, x and y), and the key information
  // wrapped around it adds 26.
  EXPECT_EQ(der.size(), 91u);
  auto pa = EcPublicKey::ParseP256Der(der);
  auto pb = EcPublicKey::ParseP256Der(b.PublicKeyDer());
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->Der(), der);
  EXPECT_EQ(P256Ecdh(a, *pb).view(), P256Ecdh(b, *pa).view());

  std::string s1 = P256Sign(a, "message"), s2 = P256Sign(a, "message");
  EXPECT_EQ(s1.size(), 64u);
  // Each signature draws a fresh random value, so the same message gives different bytes. That is
  // why signatures are checked by verifying them and not against a fixed string.
  EXPECT_NE(s1, s2);
  EXPECT_TRUE(P256Verify(*pa, "message", s1));
  EXPECT_TRUE(P256Verify(*pa, "message", s2));
  EXPECT_FALSE(P256Verify(*pa, "massage", s1));
  EXPECT_FALSE(P256Verify(*pb, "message", s1));

  EcPrivateKey other = EcPrivateKey::Generate("P-384");
  EXPECT_TRUE(other.present());
  EXPECT_FALSE(other.IsP256());
  EXPECT_FALSE(EcPrivateKey().present());
  // The P-384 key is well-formed DER and is refused for its curve alone. The next two cases are
  // one byte too long and one byte too short.
  EXPECT_FALSE(EcPublicKey::ParseP256Der(other.PublicKeyDer()));
  EXPECT_FALSE(EcPublicKey::ParseP256Der(der + "x"));
  EXPECT_FALSE(EcPublicKey::ParseP256Der(der.substr(0, 90)));
  std::string off_curve = der;
  // The encoding ends with y, so this changes y by one while x stays, which takes the point off
  // the curve.
  off_curve.back() ^= 1;
  EXPECT_FALSE(EcPublicKey::ParseP256Der(off_curve));
  EXPECT_THROW(P256Sign(other, "m"), core::Error);
  // A default-constructed key is absent, and using it must throw rather than reach OpenSSL.
  EXPECT_THROW(P256Ecdh(EcPrivateKey(), *pa), core::Error);
}

TEST(EcTest, P256PrivateKeyForms) {
  EcPrivateKey a = EcPrivateKey::Generate();
  // SEC 1: version 1, the named curve and the public key make 121 bytes.
  crypto::Secret sec1 = a.Sec1Der();
  EXPECT_EQ(sec1.size(), 121u);
  EcPrivateKey back = EcPrivateKey::ParseSec1Der(sec1.view());
  ASSERT_TRUE(back.IsP256());
  EXPECT_EQ(back.PublicKeyDer(), a.PublicKeyDer());
  EXPECT_FALSE(EcPrivateKey::ParseSec1Der(sec1.str() + "x").present());
  EXPECT_FALSE(EcPrivateKey::ParseSec1Der("").present());
  // ParseSec1Der does not restrict the curve, so the P-384 key is tested with IsP256 and not with
  // present().
  EXPECT_FALSE(EcPrivateKey::ParseSec1Der(EcPrivateKey::Generate("P-384").Sec1Der().view()).IsP256());

  crypto::Secret scalar = a.P256Scalar();
  EXPECT_EQ(scalar.size(), 32u);
  // Only the scalar is handed over; the public key has to be recomputed from it, and must match
  // the original.
  EcPrivateKey from = EcPrivateKey::FromP256Scalar(scalar.view());
  EXPECT_EQ(from.PublicKeyDer(), a.PublicKeyDer());
  auto pa = EcPublicKey::ParseP256Der(a.PublicKeyDer());
  auto pb = EcPublicKey::ParseP256Der(EcPrivateKey::Generate().PublicKeyDer());
  EXPECT_EQ(P256Ecdh(from, *pb).view(), P256Ecdh(a, *pb).view());
  EXPECT_TRUE(P256Verify(*pa, "m", P256Sign(from, "m")));
  // Zero, the group order and anything but 32 bytes are refused.
  const std::string order = HexDecode(
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  // Valid scalars run from 1 to the order minus 1, so zero and the order are the nearest values
  // outside. The 31-byte string fails on length alone.
  for (const std::string& bad : {std::string(32, '\0'), order, std::string(31, '\1')}) {
    EXPECT_THROW(EcPrivateKey::FromP256Scalar(bad), core::Error);
  }
  std::string one(32, '\0');
  // The scalar is big-endian, so setting the last byte gives 1, the smallest value allowed.
  one.back() = 1;
  EXPECT_TRUE(EcPrivateKey::FromP256Scalar(one).IsP256());
}

TEST(SecretTest, WipedWhenClearedAndMovedFrom) {
  // 40 characters are more than common strings store inline. A short string could be copied on a
  // move, and the pointer comparison below would then fail.
  Secret s(std::string(40, 'x'));
  const char* p = s.data();
  Secret t = std::move(s);
  EXPECT_EQ(t.data(), p);  // the buffer moved, no copy left behind
  EXPECT_TRUE(s.empty());
  t.Clear();
  EXPECT_TRUE(t.empty());
  std::string raw(40, 'y');
  Wipe(raw);
  // Wipe overwrites the contents in place and keeps the length, unlike Clear, which leaves the
  // Secret empty.
  EXPECT_EQ(raw, std::string(40, '\0'));
}

}  // namespace
}  // namespace crypto
