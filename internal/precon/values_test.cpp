/*
 * Pins the unit table, the quantity pattern, the validity rule for line input and the small word
 * sets. Most checks are tables of accepted and refused values, and the refused ones show that
 * nothing is trimmed or case-folded. The line input rule is tested by changing one valid input at
 * a time.
 */
#include "internal/precon/values.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/precon/model.h"

namespace precon {
namespace {

TEST(Values, UnitTable) {
  struct Case {
    const char* unit;
    const char* dimension;  // nullptr: not in the table
    const char* factor;
  };
  // "M" is a unit of its own with the same factor as "m", but that is no general case folding:
  // "Kg" and "KM" are unknown. "m2" with a plain digit is not "m²".
  const Case cases[] = {
      {"m", "LENGTH", "1"},         {"M", "LENGTH", "1"},
      {"km", "LENGTH", "1000"},     {"m²", "AREA", "1"},
      {"M²", "AREA", "1"},          {"mm²", "AREA", "0.000001"},
      {"mm³", "VOLUME", "0.000000001"}, {"M³", "VOLUME", "1"},
      {"g", "WEIGHT", "0.001"},     {"t", "WEIGHT", "1000"},
      {"m2", nullptr, nullptr},     {"M2", nullptr, nullptr},
      {"m3", nullptr, nullptr},     {"Kg", nullptr, nullptr},
      {"KM", nullptr, nullptr},     {" m", nullptr, nullptr},
      {"pcs", nullptr, nullptr},    {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const UnitFactor* f = LookupUnit(c.unit);
    if (c.dimension == nullptr) {
      EXPECT_EQ(f, nullptr) << c.unit;
      continue;
    }
    ASSERT_NE(f, nullptr) << c.unit;
    EXPECT_EQ(f->dimension, c.dimension) << c.unit;
    EXPECT_EQ(f->text, c.factor) << c.unit;
  }
  // The loop has already asserted that "mm³" and "km" are found, so both pointers can be read here
  // without another check.
  const UnitFactor* mm3 = LookupUnit("mm³");
  EXPECT_EQ(mm3->coefficient, 1);
  EXPECT_EQ(mm3->scale, 9);
  EXPECT_EQ(LookupUnit("km")->coefficient, 1000);
}

TEST(Values, QuantityPattern) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The length 2 is needed to keep the NUL in the string. The last row is a full-width digit,
  // which [0-9] does not match.
  const Case cases[] = {
      {"0", true},        {"0.0", true},      {"1.0", true},
      {"12.500", true},   {"10", true},       {"1234567890.0000001", true},
      {"", false},        {"01", false},      {"00", false},
      {"1.", false},      {".5", false},      {"+1", false},
      {"-1", false},      {"1e3", false},     {"1E3", false},
      {" 1", false},      {"1 ", false},      {"1\n", false},
      {"1,000", false},   {"1..0", false},    {"0x10", false},
      {std::string("1\0", 2), false},         {"１", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuantityMatches(c.text), c.ok) << "[" << c.text << "]";
  }
  // Linear time on long input.
  EXPECT_TRUE(QuantityMatches("1." + std::string(100000, '9')));
  // The mismatch sits at the very end, after 100000 digits have matched.
  EXPECT_FALSE(QuantityMatches(std::string(100000, '9') + "x"));
}

TEST(Values, LineInputValid) {
  LineInput base{"WORK_ITEM", "n", "", "m", std::nullopt, "s"};
  EXPECT_TRUE(Valid(base));

  // Each call changes a fresh copy of base, so one check cannot affect the next and a refusal
  // comes from the one changed member.
  auto with = [&](auto change) {
    LineInput in = base;
    change(in);
    return Valid(in);
  };
  EXPECT_TRUE(with([](LineInput& in) { in.level = "RESOURCE"; }));
  EXPECT_FALSE(with([](LineInput& in) { in.level = "work_item"; }));
  EXPECT_FALSE(with([](LineInput& in) { in.level = " WORK_ITEM"; }));
  EXPECT_TRUE(with([](LineInput& in) { in.quantity = "0"; }));
  EXPECT_FALSE(with([](LineInput& in) { in.quantity = " 1"; }));
  EXPECT_TRUE(with([](LineInput& in) { in.name = ""; in.unit = ""; in.scope = ""; }));
  // Bounded by what the database numeric holds.
  EXPECT_TRUE(with([](LineInput& in) { in.quantity = "0." + std::string(16383, '1'); }));
  // One decimal place more than the longest fraction accepted above.
  EXPECT_FALSE(with([](LineInput& in) { in.quantity = "0." + std::string(16384, '1'); }));
  // These digits fit the quantity pattern, so it is the length that is refused.
  EXPECT_FALSE(with([](LineInput& in) { in.quantity = std::string(131073, '1'); }));
  // The database cannot hold a NUL byte in text.
  EXPECT_FALSE(with([](LineInput& in) { in.name = std::string("a\0b", 3); }));
  EXPECT_FALSE(with([](LineInput& in) { in.scope = std::string("\0", 1); }));
}

TEST(Values, OtherSets) {
  EXPECT_TRUE(IsDisposition("SELF_PERFORMED"));
  EXPECT_TRUE(IsDisposition("NOT_SUBCONTRACTED"));
  EXPECT_FALSE(IsDisposition("self_performed"));
  EXPECT_FALSE(IsDisposition("SELF_PERFORMED "));
  EXPECT_EQ(LevelLabel("WORK_ITEM"), "工項");
  EXPECT_EQ(LevelLabel("RESOURCE"), "資源");
  EXPECT_EQ(LevelLabel("OTHER"), "");
  EXPECT_EQ(ReaderCommand("SPEC"), "spec");
  EXPECT_EQ(DocumentExtensions("LIST").size(), 2u);
  EXPECT_TRUE(DocumentExtensions("XLS").empty());
  EXPECT_EQ(TaskContracts().at("document_suggestions"), "document-suggestions-v1");
}

}  // namespace
}  // namespace precon
