/*
 * Checks the password rules, the derivation and the strict reading of stored hash texts. A key
 * computed outside this code pins the Argon2id parameters, because a round trip through
 * HashPassword and VerifyPassword would still pass if both changed together. The remaining tests
 * are tables and round trips that need no shared state. Each derivation uses the real 64 MiB cost.
 */
#include "platform/localadmin/password.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/crypto/encoding.h"

namespace localadmin {
namespace {

// Computed independently with the reference argon2 command-line tool:
//   echo -n "correct horse battery" |
//     argon2 saltsaltsaltsalt -id -t 3 -m 16 -p 4 -l 32 -e
constexpr const char* kPinnedHash =
    "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHRzYWx0c2FsdA$"
    "sZAsNK5gGhQ9XCl86YZ48p29sjS3kOLiDzh53ydZrNE";

std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(PasswordTest, KnownAnswerPinsTheParameters) {
  std::string key = DeriveKey("correct horse battery", "saltsaltsaltsalt");
  EXPECT_EQ(crypto::Base64Encode(crypto::Base64::kRawStd, key),
            "sZAsNK5gGhQ9XCl86YZ48p29sjS3kOLiDzh53ydZrNE");
  EXPECT_TRUE(VerifyPassword("correct horse battery", kPinnedHash));
  // Only the case of the last letter differs, which must be enough to change the key.
  EXPECT_FALSE(VerifyPassword("correct horse batterY", kPinnedHash));
}

TEST(PasswordTest, Rules) {
  struct Case {
    std::string password;
    bool valid;
  };
  // The rows sit on both sides of each limit and show that code points are counted, not bytes: 64
  // four-byte characters pass at 256 bytes. The malformed rows hold a byte that never occurs in
  // UTF-8, a two-byte sequence cut short and an encoded surrogate, the last with enough letters
  // after it that length is not the reason.
  const Case cases[] = {
      {Repeat("a", 7), false},
      {Repeat("a", 8), true},
      {Repeat("a", 64), true},
      {Repeat("a", 65), false},
      {Repeat("\xc3\xa9", 8), true},   // 16 bytes, 8 code points
      {Repeat("\xc3\xa9", 7), false},  // 14 bytes, 7 code points
      {Repeat("\xf0\x9f\x94\x91", 64), true},  // 256 bytes
      {Repeat("\xf0\x9f\x94\x91", 65), false},
      {"abcdefg\xff", false},
      {"abcdefg\xc3", false},
      {"\xed\xa0\x80" + Repeat("a", 8), false},  // surrogate
      {"  spaces  ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidPassword(c.password), c.valid) << c.password;
  }
}

TEST(PasswordTest, HashAndVerify) {
  std::string a = HashPassword("pässwörd-1");
  std::string b = HashPassword("pässwörd-1");
  EXPECT_NE(a, b);  // fresh salt
  // 31 characters of prefix, 22 for the 16-byte salt, one '$' and 43 for the 32-byte key, both in
  // unpadded base64.
  EXPECT_EQ(a.size(), 97u);
  EXPECT_TRUE(a.starts_with(kPasswordHashPrefix));
  EXPECT_TRUE(VerifyPassword("pässwörd-1", a));
  EXPECT_TRUE(VerifyPassword("pässwörd-1", b));
  // Taken exactly as received: no trimming or case folding.
  EXPECT_FALSE(VerifyPassword(" pässwörd-1", a));
  EXPECT_FALSE(VerifyPassword("PÄSSWÖRD-1", a));
  // Passwords outside the rules never match, and are refused by hashing.
  EXPECT_FALSE(VerifyPassword("short", a));
  // Eight good letters come before the bad byte, so the encoding and not the length rules this one
  // out.
  EXPECT_FALSE(VerifyPassword("abcdefgh\xff", a));
  for (std::string bad : {"short", "abcdefgh\xff"}) {
    try {
      HashPassword(bad);
      // Reached only when HashPassword returns instead of throwing.
      ADD_FAILURE() << "hashed " << bad;
    } catch (const core::Error& e) {
      EXPECT_TRUE(e.Is(ErrInvalidPassword));
      EXPECT_EQ(e.Text(), "password must contain 8 to 64 Unicode code points");
    }
  }
}

TEST(PasswordTest, HashTextTable) {
  const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA";
  const std::string key = "sZAsNK5gGhQ9XCl86YZ48p29sjS3kOLiDzh53ydZrNE";
  struct Case {
    std::string text;
    bool parses;
  };
  // The refused rows vary the parameters, their order, the number of fields, the padding, the
  // alphabet and the decoded lengths. Even a reordered but equivalent parameter list is refused,
  // because that field is compared as text. Twenty base64 characters carry 120 bits, hence the
  // 15-byte salt.
  const Case cases[] = {
      {kPinnedHash, true},
      {"$argon2id$v=19$m=65536,t=2,p=4$" + salt + "$" + key, false},
      {"$argon2id$v=19$m=65536,t=3,p=1$" + salt + "$" + key, false},
      {"$argon2id$v=19$m=4096,t=3,p=4$" + salt + "$" + key, false},
      {"$argon2id$v=19$t=3,m=65536,p=4$" + salt + "$" + key, false},
      {"$argon2id$v=16$m=65536,t=3,p=4$" + salt + "$" + key, false},
      {"$argon2i$v=19$m=65536,t=3,p=4$" + salt + "$" + key, false},
      {"$argon2id$m=65536,t=3,p=4$" + salt + "$" + key, false},
      {"argon2id$v=19$m=65536,t=3,p=4$" + salt + "$" + key, false},
      {"x$argon2id$v=19$m=65536,t=3,p=4$" + salt + "$" + key, false},
      {"$argon2id$v=19$m=65536,t=3,p=4$" + salt + "==$" + key, false},
      {"$argon2id$v=19$m=65536,t=3,p=4$" + salt + "$" + key + "=", false},
      {"$argon2id$v=19$m=65536,t=3,p=4$" + salt + "$" + key + "$", false},
      {"$argon2id$v=19$m=65536,t=3,p=4$" + salt.substr(0, 20) + "$" + key,
       false},  // 15-byte salt
      {"$argon2id$v=19$m=65536,t=3,p=4$" + salt + "$" + key.substr(0, 42),
       false},  // 31-byte key
      {"$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHRzYWx0c2Fsd+/" + std::string("$") +
           key,
       false},  // stray low bits
      {"$argon2id$v=19$m=65536,t=3,p=4$" + salt + "$" +
           "sZAsNK5gGhQ9XCl86YZ48p29sjS3kOLiDzh53ydZrN-",
       false},  // URL-safe alphabet
      {"", false},
  };
  for (const auto& c : cases) {
    if (c.parses) {
      EXPECT_NO_THROW(ParsePasswordHash(c.text)) << c.text;
      continue;
    }
    // The first pass calls the parser directly and the second goes through VerifyPassword, which
    // must let the same error out and not report a plain mismatch.
    for (int verify = 0; verify < 2; ++verify) {
      try {
        if (verify) {
          VerifyPassword("correct horse battery", c.text);
        } else {
          ParsePasswordHash(c.text);
        }
        ADD_FAILURE() << "accepted " << c.text;
      } catch (const core::Error& e) {
        EXPECT_TRUE(e.Is(ErrInvalidPasswordHash)) << c.text;
        EXPECT_EQ(e.Text(), "stored password hash is invalid");
      }
    }
  }
}

}  // namespace
}  // namespace localadmin
