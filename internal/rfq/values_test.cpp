/*
 * Pins the edges of the quantity patterns and the value sets, running each text through both
 * patterns so that their one difference, the limit on decimals, shows.
 */
#include "internal/rfq/values.h"

#include <gtest/gtest.h>

namespace rfq {
namespace {

TEST(Values, QuantityPatterns) {
  struct Case {
    const char* text;
    bool source;
    bool quantity;
  };
  // The two texts with seven decimals are the only ones on which the patterns differ. A trailing
  // newline must fail too.
  const Case cases[] = {
      {"0", true, true},          {"12", true, true},         {"1.123456", true, true},
      {"1.1234567", true, false}, {"0.0000001", true, false}, {"01", false, false},
      {"1.", false, false},       {".5", false, false},       {"-1", false, false},
      {"+1", false, false},       {"1e3", false, false},      {" 1", false, false},
      {"1\n", false, false},      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesSourceQuantity(c.text), c.source) << c.text;
    EXPECT_EQ(MatchesQuantity(c.text), c.quantity) << c.text;
  }
}

TEST(Values, SetsAreExact) {
  // The empty string is a listed item kind, but not a contact kind.
  EXPECT_TRUE(IsItemKind(""));
  EXPECT_TRUE(IsItemKind("MATERIAL_AND_LABOR"));
  EXPECT_FALSE(IsItemKind("labor"));
  EXPECT_FALSE(IsItemKind("MATERIAL"));
  EXPECT_TRUE(IsContactChannel("LINE"));
  EXPECT_FALSE(IsContactChannel("line"));
  EXPECT_TRUE(IsContactKind("REPLY_RECEIVED"));
  EXPECT_FALSE(IsContactKind(""));
}

}  // namespace
}  // namespace rfq
