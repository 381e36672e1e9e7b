/*
 * Checks the text helpers with tables of inputs and expected results, chosen around the edges:
 * overlong and cut sequences, surrogates, the ends of ranges, embedded NULs and empty text. Where
 * several functions rest on the same decoding, one row is run through all of them, so a
 * disagreement between them shows. Non-ASCII bytes are mostly spelled as escapes to make the exact
 * sequences visible.
 */
#include "internal/platform/core/text.h"

#include <gtest/gtest.h>

namespace core {
namespace {

struct Utf8Case {
  std::string in;
  bool valid;
  std::string replaced;
  // Each invalid byte counts as one, so this is also the count for `replaced`.
  size_t runes;
};

TEST(TextTest, Utf8ValidationAndReplacement) {
  const std::string kFffd = "\xEF\xBF\xBD";
  // Some literals are split, as in "a\xFF" "b", because a hex escape would otherwise swallow the
  // following "b" as another digit. The row with an embedded NUL gives its length, since a plain
  // literal would end there.
  const Utf8Case cases[] = {
      {"", true, "", 0},
      {"plain", true, "plain", 5},
      {"\xE5\xB7\xA5\xE7\xA8\x8B", true, "\xE5\xB7\xA5\xE7\xA8\x8B", 2},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80", 1},  // U+1F600
      {std::string("a\0b", 3), true, std::string("a\0b", 3), 3},
      {"a\xFF" "b", false, "a" + kFffd + "b", 3},
      // Overlong "/" and overlong NUL: each byte replaced.
      {"\xC0\xAF", false, kFffd + kFffd, 2},
      {"\xE0\x80\xAF", false, kFffd + kFffd + kFffd, 3},
      // Surrogate U+D800 and U+110000 are not characters.
      {"\xED\xA0\x80", false, kFffd + kFffd + kFffd, 3},
      {"\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd, 4},
      // Truncated sequence followed by ASCII, and at the end.
      {"\xE2\x82" "a", false, kFffd + kFffd + "a", 3},
      {"x\xE2\x82", false, "x" + kFffd + kFffd, 3},
      {"\x80", false, kFffd, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(ValidUTF8(c.in), c.valid);
    EXPECT_EQ(ReplaceInvalidUTF8(c.in), c.replaced);
    EXPECT_EQ(RuneCount(c.in), c.runes);
    // Repaired text must itself be valid, whatever the input was.
    EXPECT_TRUE(ValidUTF8(ReplaceInvalidUTF8(c.in)));
  }
}

TEST(TextTest, AppendRuneRoundTrips) {
  // Covers all four encoded lengths, including the largest three-byte and four-byte values, U+FFFF
  // and U+10FFFF.
  for (char32_t r : {U'\0', U'A', U'\u00E9', U'\u3000', U'\uFFFF',
                     U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    AppendRune(s, r);
    DecodedRune d = DecodeRune(s);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.size, s.size());
  }
  std::string s;
  // A surrogate and the first value past the Unicode range must each append U+FFFD.
  AppendRune(s, 0xD800);
  AppendRune(s, 0x110000);
  EXPECT_EQ(s, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextTest, TrimSpaceUsesUnicodeWhiteSpace) {
  // The last rows mix spaces with broken sequences: trimming may remove whole spaces only. In the
  // final row the first three bytes form U+3000 and go, leaving a stray 80 that must stay.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u3000\u5DE5\u3000", "\u5DE5"},                 // ideographic space
      {"\u00A0x\u0085", "x"},                           // NBSP and NEL
      {"\u2000\u200A\u2028\u2029\u202F\u205F\u1680y", "y"},
      {"\u200Bz\u200B", "\u200Bz\u200B"},               // zero width: not space
      {"\u180Ez", "\u180Ez"},                           // no longer a space
      {" \xFF ", "\xFF"},                               // invalid byte kept
      {" a\xE3\x80", "a\xE3\x80"},                      // cut U+3000 kept
      {"\xE3\x80\x80\x80", "\x80"},                 // leading U+3000 goes
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(TrimSpace(in), want) << testing::PrintToString(in);
  }
  EXPECT_TRUE(IsSpace(U'\u3000'));
  EXPECT_FALSE(IsSpace(U'\u200B'));
}

TEST(TextTest, HasControlFindsC0DelAndC1) {
  // The one-byte view needs its length, or "\0" would be empty. C1 characters appear in their
  // two-byte form, C2 85 and C2 9F.
  for (std::string_view s : {std::string_view("a\tb"), std::string_view("\x7f"), std::string_view("x\xc2\x85"),
                             std::string_view("\xc2\x9f"), std::string_view("\0", 1)}) {
    EXPECT_TRUE(HasControl(s)) << s;
  }
  // U+00A0 follows the C1 range; an invalid byte is not a control character.
  for (std::string_view s : {"", "plain", "\xc2\xa0", "\xe4\xb8\xad", "\x9f", "\xff"}) {
    EXPECT_FALSE(HasControl(s)) << s;
  }
}

TEST(TextTest, PercentDecode) {
  struct Case {
    std::string_view in;
    bool plus_is_space;
    std::optional<std::string> want;
  };
  // `want` is optional so that the empty input, which decodes to an empty string, is told apart
  // from a refused one. The cut escapes stop after zero or one digit; the bad ones fail in the
  // first or the second digit.
  const Case cases[] = {
      {"a%2Fb%2fc", false, "a/b/c"},
      {"%00%ff", false, std::string("\0\xff", 2)},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"", false, ""},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"ab%", false, std::nullopt},
      {"%g0", false, std::nullopt},
      {"%0G", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentDecode(c.in, c.plus_is_space), c.want) << c.in;
  }
}


TEST(TextTest, EqualFoldASCII) {
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("abc", "abd"));
  EXPECT_FALSE(EqualFoldASCII("abc", "ab"));
  // '[' and '{' differ by 0x20, just as 'A' and 'a' do, so folding by that bit alone would wrongly
  // match them. The same holds for 89 and A9 in the next check.
  EXPECT_FALSE(EqualFoldASCII("[", "{"));          // no folding outside letters
  EXPECT_FALSE(EqualFoldASCII("\xC3\x89", "\xC3\xA9"));  // non-ASCII left alone
}

}  // namespace
}  // namespace core
