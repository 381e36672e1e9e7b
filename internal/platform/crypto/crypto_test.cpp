#include <gtest/gtest.h>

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
  big[5000] = '\0';
  Sha256Hasher h;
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
  EXPECT_EQ(Hex(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // RFC 5869 test cases 1 and 3.
  std::string ikm(22, '\x0b');
  EXPECT_EQ(Hex(HkdfSha256(ikm, HexDecode("000102030405060708090a0b0c"),
                           HexDecode("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
            "34007208d5b887185865");
  EXPECT_EQ(Hex(HkdfSha256(ikm, "", "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
            "9d201395faa4b61a96c8");
  EXPECT_THROW(HkdfSha256(ikm, "", "", 0), core::Error);
  EXPECT_THROW(HkdfSha256(ikm, "", "", 255 * 32 + 1), core::Error);
}

TEST(RandomTest, BytesDifferAndCompareInConstantTime) {
  std::string a = RandomBytes(32), b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(RandomBytes(0).empty());
  EXPECT_TRUE(ConstantTimeEqual(a, std::string(a)));
  EXPECT_FALSE(ConstantTimeEqual(a, b));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

TEST(EncodingTest, Base64VariantsRoundTrip) {
  struct Case {
    std::string data, std, raw_std, url, raw_url;
  };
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
  std::string blob = RandomBytes(1000);
  EXPECT_EQ(Base64Decode(Base64::kRawURL, Base64Encode(Base64::kRawURL, blob)),
            blob);
}

TEST(EncodingTest, Base64RefusesNonCanonicalText) {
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
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(HexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  for (const char* bad : {"0", "0g", "zz", " 00", "00 "}) {
    EXPECT_THROW(HexDecode(bad), core::Error) << bad;
  }
}

}  // namespace
}  // namespace crypto
