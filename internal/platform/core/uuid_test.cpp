/*
 * Drives the UUID type from outside: text goes in through the two parsers and comes back out
 * through String, so every accepted spelling is compared in one canonical form. Refused text must
 * surface as a thrown Error. Generated values are checked through their text, through a second
 * parse and through the ordering a set relies on.
 */
#include "internal/platform/core/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace core {
namespace {

constexpr std::string_view kCanonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(UuidTest, ParseAcceptsTheUsualForms) {
  const char* accepted[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}",
      "(6ba7b810-9dad-11d1-80b4-00c04fd430c8]",  // enclosers are not checked
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6ba7b8109dad11d180b400c04fd430c8",
  };
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Uuid::Parse(text).String(), kCanonical);
  }
}

TEST(UuidTest, ParseRefusesEverythingElse) {
  // std::string keeps the entry with an embedded NUL at its full 36 bytes; as a C string it would
  // end at 35 and merely repeat the length case.
  const std::string refused[] = {
      "",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c",     // 35
      "6ba7b810-9dad-11d1-80b4-00c04fd430c80",   // 37
      "6ba7b810x9dad-11d1-80b4-00c04fd430c8",    // hyphen misplaced
      "6ba7b810-9dad-11d1-80b4-00c04fd430cg",    // not hex
      "6ba7b810-9dad-11d1-80b4-00c04fd430c\xc3", // stray byte
      std::string("6ba7b810-9dad-11d1-80b4-00c04fd430c\0", 36),
      "urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6ba7b8109dad11d180b400c04fd430cz",
      " 6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      std::string(1 << 20, 'a'),
  };
  for (const auto& text : refused) {
    // The last entry is 1048576 characters long, so the trace shows only a prefix.
    SCOPED_TRACE(text.substr(0, 50));
    try {
      Uuid::Parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(ErrInvalidUuid));
    }
  }
}

TEST(UuidTest, ParseCanonicalTakesOnlyLowerCaseHyphenated) {
  EXPECT_EQ(Uuid::ParseCanonical(kCanonical).String(), kCanonical);
  for (const char* text : {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                           "6ba7b8109dad11d180b400c04fd430c8",
                           "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_THROW(Uuid::ParseCanonical(text), Error) << text;
  }
}

TEST(UuidTest, NewIsRandomVersion4) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    Uuid u = Uuid::New();
    std::string s = u.String();
    // Offset 14 opens the third group (8+1+4+1) and holds the version. Offset 19 opens the fourth,
    // where the fixed top bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(s[14], '4');
    EXPECT_TRUE(s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
    EXPECT_EQ(Uuid::Parse(s), u);
    EXPECT_FALSE(u.IsNil());
    seen.insert(u);
  }
  // A set drops equal values, so a full count means no duplicates.
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_TRUE(Uuid().IsNil());
  EXPECT_EQ(Uuid().String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Uuid::Parse("00000000000000000000000000000000").IsNil());
}

}  // namespace
}  // namespace core
