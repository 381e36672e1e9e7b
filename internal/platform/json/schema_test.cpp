/*
 * Compiles JSON schemas and checks which instances they accept and where failures are reported.
 * The location cases run against one large schema whose deliberate unknown keyword first proves
 * that compiling refuses it; WithoutElseTypo then cuts that keyword out so that TestSchema can
 * compile the rest once and share it. Doc builds a valid instance with room for a variation, and
 * Locations reduces a validation to a sorted list of pointers. The other tests compile small
 * schemas of their own for formats, depth, number equality, references and patterns.
 */
#include "internal/platform/json/schema.h"
#include "tests/matchers/error_kind.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace json {
namespace {

// The `else` branch of "leaf" holds the one unknown keyword, so this text must not compile as it
// stands. "node" and "group" refer to each other, which lets instances nest to any depth, and the
// property "a/b~c" is there because both of its special characters need escaping in a JSON
// Pointer.
constexpr std::string_view kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://example.test/thing.json",
  "type": "object",
  "additionalProperties": false,
  "required": ["id", "kind", "items"],
  "properties": {
    "id": {"$ref": "#/$defs/uuid"},
    "kind": {"enum": ["A", "B"]},
    "version": {"const": "1.0"},
    "day": {"type": "string", "format": "date"},
    "at": {"type": "string", "format": "date-time"},
    "name": {"type": "string", "minLength": 2, "description": "two characters or more"},
    "qty": {"type": "string", "pattern": "^(0|[1-9][0-9]*)(\\.[0-9]{1,6})?$"},
    "days": {"type": "integer", "minimum": 1},
    "a/b~c": {"type": "boolean"},
    "items": {"type": "array", "minItems": 1, "items": {"$ref": "#/$defs/node"}}
  },
  "$defs": {
    "uuid": {"type": "string", "format": "uuid"},
    "node": {"oneOf": [{"$ref": "#/$defs/leaf"}, {"$ref": "#/$defs/group"}]},
    "leaf": {
      "type": "object", "additionalProperties": false, "required": ["t"],
      "properties": {"t": {"const": "LEAF"}, "status": {"enum": ["ON", "OFF"]}, "v": {"type": "string"}},
      "if": {"required": ["status"], "properties": {"status": {"const": "ON"}}},
      "then": {"required": ["v"]},
      "else": {"not_a_keyword_here": true}
    },
    "group": {
      "type": "object", "additionalProperties": false, "required": ["t", "children"],
      "properties": {"t": {"const": "GROUP"}, "children": {"type": "array", "items": {"$ref": "#/$defs/node"}}}
    }
  }
})";

// Both raw literals must match kSchema byte for byte, line break and indentation included. If
// kSchema is reformatted, find gives npos and erase throws std::out_of_range, so the tests that
// use this schema fail loudly and do not run on the wrong text.
std::string WithoutElseTypo() {
  std::string s(kSchema);
  auto pos = s.find(R"(,
      "else": {"not_a_keyword_here": true})");
  s.erase(pos, std::string_view(R"(,
      "else": {"not_a_keyword_here": true})")
                   .size());
  return s;
}

// Compiled on the first call and kept for the whole run, so the tests that share it must not
// depend on changing it.
const Schema& TestSchema() {
  static const Schema s = Schema::Compile(WithoutElseTypo());
  return s;
}

// Validate reports in evaluation order; sorting makes the expected lists independent of the order
// in which keywords are evaluated. Repeats are kept, because the number of leaves at one location
// is part of what is tested.
std::vector<std::string> Locations(std::string_view instance,
                                   const Schema& s = TestSchema()) {
  std::vector<std::string> out;
  for (const auto& e : s.Validate(Parse(instance)))
    out.push_back(e.instance_location);
  std::sort(out.begin(), out.end());
  return out;
}

using V = std::vector<std::string>;
// The last digit is an upper-case B among lower-case ones, so each use of Doc also needs the uuid
// format to accept mixed case.
constexpr std::string_view kId = "0b5d0e3c-3b0e-4b7e-9a1f-2c3d4e5f6a7B";

// `extra` is pasted before the closing brace, so it is either empty or starts with a comma, as in
// `,"days":0`. With an empty `extra` the result satisfies the schema, hence any reported location
// comes from the addition.
std::string Doc(std::string_view extra) {
  return std::string(R"({"id":")") + std::string(kId) +
         R"(","kind":"A","items":[{"t":"LEAF"}])" + std::string(extra) + "}";
}

TEST(SchemaTest, CompileRefusesWhatItDoesNotKnow) {
  EXPECT_THROW(Schema::Compile(kSchema),
               core::Error);  // unknown keyword in else
  // Each text breaks one rule: the draft, a missing or non-local reference, a pattern, a type
  // name, a count that is negative, fractional or too large, a format, an unsupported keyword or a
  // root that is not an object. `maxLength` sits inside a property, so subschemas have to be
  // checked as well as the root.
  for (std::string_view bad : {
           R"({"$schema":"http://json-schema.org/draft-07/schema#"})",
           R"({"$ref":"#/$defs/missing"})",
           R"({"$ref":"other.json#/x"})",
           R"({"pattern":"(unclosed"})",
           R"({"type":"text"})",
           R"({"minLength":-1})",
           R"({"minLength":1.5})",
           R"({"minItems":1e10})",
           R"({"format":"email"})",
           R"({"properties":{"a":{"maxLength":3}}})",
           R"([])",
       }) {
    EXPECT_KIND(Schema::Compile(bad), ErrSchema);
  }
  // Formats off: unknown formats are annotations only.
  SchemaOptions off;
  off.assert_formats = false;
  Schema s = Schema::Compile(R"({"type":"string","format":"email"})", off);
  EXPECT_TRUE(s.IsValid(Parse(R"("not an address")")));
  // Counts may be written in any integer form.
  Schema two = Schema::Compile(R"({"minLength":2e0,"minItems":0.2e1})");
  // The two counts apply to different kinds: "a" fails on length, "ab" passes although `minItems`
  // is also 2, and [1] fails on its item count. 0.2e1 is 2 once the exponent is applied.
  EXPECT_FALSE(two.IsValid(Parse(R"("a")")));
  EXPECT_TRUE(two.IsValid(Parse(R"("ab")")));
  EXPECT_FALSE(two.IsValid(Parse(R"([1])")));
  Schema at_most_two = Schema::Compile(R"({"maxItems":2})");
  EXPECT_TRUE(at_most_two.IsValid(Parse("[1,2]")));
  EXPECT_FALSE(at_most_two.IsValid(Parse("[1,2,3]")));
  EXPECT_EQ(TestSchema().id(), "https://example.test/thing.json");
}

TEST(SchemaTest, LeavesAndTheirLocations) {
  // `want` has to be written in sorted order, since Locations sorts what it returns; an empty list
  // means the instance is valid.
  struct Case {
    std::string instance;
    V want;
  };
  // In the long case, item 1 has status ON but no "v". As a leaf it fails once, on `then`; as a
  // group it lacks "children", has an unknown "status" and has the wrong "t". That gives
  // "/items/1" three times and "/items/1/t" once. Item 2 fails as a leaf on "children" and "t",
  // and as a group through its child, which in turn reports the leaves of both alternatives.
  const Case cases[] = {
      {Doc(""), {}},
      {"[]", {"/"}},
      {"{}", {"/"}},                    // three missing members: one leaf
      {Doc(R"(,"x":1,"y":2)"), {"/"}},  // two unknown members: one leaf
      {Doc(R"(,"a/b~c":"no")"), {"/a~1b~0c"}},
      {Doc(R"(,"version":"1.00")"), {"/version"}},
      {Doc(R"(,"name":"\u00e9")"), {"/name"}},  // one code point
      {Doc(R"(,"name":"\u00e9\u00e9")"), {}},
      {Doc(R"(,"qty":"1.0000001")"), {"/qty"}},
      {Doc(R"(,"qty":"01")"), {"/qty"}},
      {Doc(R"(,"qty":"12.000001")"), {}},
      {Doc(R"(,"days":0)"), {"/days"}},
      {Doc(R"(,"days":1.5)"), {"/days"}},
      {Doc(R"(,"days":1.0)"), {}},
      {Doc(R"(,"days":1e1)"), {}},
      {Doc(R"(,"days":"1")"), {"/days"}},
      {R"({"id":"nope","kind":"C","items":[]})", {"/id", "/items", "/kind"}},
      {Doc(R"(,"at":"2024-02-29T10:00:00Z")"), {}},
      // Each node of the array reports at its own index; a node that fits
      // neither alternative reports the leaves of both.
      {R"({"id":")" + std::string(kId) +
           R"(","kind":"B","items":[{"t":"LEAF"},{"t":"LEAF","status":"ON"},{"t":"GROUP","children":[{"t":"X"}]}]})",
       {"/items/1", "/items/1", "/items/1", "/items/1/t", "/items/2",
        "/items/2/children/0", "/items/2/children/0/t", "/items/2/children/0/t",
        "/items/2/t"}},
      {R"({"id":")" + std::string(kId) +
           R"(","kind":"B","items":[{"t":"LEAF","status":"OFF"}]})",
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Locations(c.instance), c.want) << c.instance;
  }
}

TEST(SchemaTest, Formats) {
  Schema uuid = Schema::Compile(R"({"format":"uuid"})");
  Schema date = Schema::Compile(R"({"format":"date"})");
  Schema dt = Schema::Compile(R"({"format":"date-time"})");
  // Holds a pointer to one of the schemas above, which therefore have to outlive the table.
  struct Case {
    const Schema* s;
    std::string value;
    bool valid;
  };
  // A second of 60 is accepted only where the time is 23:59 in UTC: 08:59:60+09:00 is 23:59:60Z on
  // the day before and passes, while 22:59:60Z fails. The date cases cover the century rule, with
  // 2000 a leap year and 1900 not.
  const Case cases[] = {
      {&uuid, "00000000-0000-0000-0000-000000000000", true},
      {&uuid, "ABCDEF01-2345-6789-abcd-ef0123456789", true},
      {&uuid, "abcdef0123456789abcdef0123456789", false},
      {&uuid, "abcdef01-2345-6789-abcd-ef012345678g", false},
      {&uuid, "{abcdef01-2345-6789-abcd-ef0123456789}", false},
      {&uuid, "abcdef01-2345-6789-abcd-ef01234567890", false},
      {&date, "2024-02-29", true},
      {&date, "2000-02-29", true},
      {&date, "2023-02-29", false},
      {&date, "1900-02-29", false},
      {&date, "2024-04-31", false},
      {&date, "2024-13-01", false},
      {&date, "2024-00-10", false},
      {&date, "2024-1-01", false},
      {&date, "2024-01-01T00:00:00Z", false},
      {&dt, "2024-02-29T23:59:59Z", true},
      {&dt, "2024-02-29t23:59:59.123456789z", true},
      {&dt, "2024-06-30T23:59:60Z", true},
      {&dt, "2024-06-30T23:59:60+00:00", true},
      {&dt, "2024-07-01T08:59:60+09:00", true},
      {&dt, "2024-06-30T22:59:60Z", false},
      {&dt, "2024-06-30T12:00:00+08:00", true},
      {&dt, "2023-02-29T12:00:00Z", false},
      {&dt, "2024-06-30 12:00:00Z", false},
      {&dt, "2024-06-30T12:00:00", false},
      {&dt, "2024-06-30T24:00:00Z", false},
      {&dt, "2024-06-30T12:00:00.Z", false},
      {&dt, "2024-06-30T12:00:00+0800", false},
      {&dt, "2024-06-30T12:00:00+24:00", false},
      {&dt, "2024-06-30T12:00Z", false},
  };
  for (const auto& c : cases) {
    // MakeString puts the text straight into a value, so no JSON quoting or parsing comes between
    // the table and the format check. IsValid and Validate are both asked because they must agree.
    EXPECT_EQ(c.s->IsValid(Value::MakeString(c.value)), c.valid) << c.value;
    EXPECT_EQ(c.s->Validate(Value::MakeString(c.value)).empty(), c.valid)
        << c.value;
  }
  EXPECT_TRUE(uuid.IsValid(Parse("12")));  // formats apply to strings only
  SchemaOptions off;
  off.assert_formats = false;
  EXPECT_TRUE(Schema::Compile(R"({"format":"date"})", off)
                  .IsValid(Value::MakeString("x")));
}

TEST(SchemaTest, DepthIsBounded) {
  // A reference loop that never consumes the instance.
  Schema loop = Schema::Compile(
      R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})");
  // Neither definition looks at the instance, so a to b to a would go on for ever even for a plain
  // number; only the depth bound ends it.
  EXPECT_THROW(loop.Validate(Parse("1")), core::Error);
  // A deep instance against a recursive schema.
  constexpr std::string_view kNested =
      R"({"type":"array","items":{"$ref":"#"}})";
  ParseOptions po;
  // Parse lowers a larger max_depth to kMaxDepthLimit, so this asks for the deepest nesting it
  // will accept.
  po.max_depth = kMaxDepthLimit;
  // A thousand nested arrays have 999 inner ones, and reaching each takes one `items` step and one
  // `$ref` step: 1998 steps, just within the default bound of 2000.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  Value v = Parse(deep, po);
  // The deepest tree the parser gives fits the default bound.
  EXPECT_TRUE(Schema::Compile(kNested).IsValid(v));
  SchemaOptions small;
  small.max_depth = 300;
  Schema nested = Schema::Compile(kNested, small);
  EXPECT_KIND(nested.Validate(v), ErrSchemaTooDeep);
  // One hundred arrays need 99 times two, or 198 steps, which fits the bound of 300 that the
  // thousand-deep value exceeded.
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(nested.IsValid(Parse(ok, po)));
}

TEST(SchemaTest, ConstAndEnumCompareNumbersByValue) {
  // 1.50, 1.5 and 15e-1 are different texts for one number and must compare equal, also inside
  // nested arrays. An extra member or a string that looks like the number must still be told
  // apart.
  Schema s = Schema::Compile(R"({"enum":[1.50, {"a":[1,"x"]}, null]})");
  EXPECT_TRUE(s.IsValid(Parse("1.5")));
  EXPECT_TRUE(s.IsValid(Parse("15e-1")));
  EXPECT_TRUE(s.IsValid(Parse(R"({"a":[1.0,"x"]})")));
  EXPECT_TRUE(s.IsValid(Parse("null")));
  EXPECT_FALSE(s.IsValid(Parse("1.51")));
  EXPECT_FALSE(s.IsValid(Parse(R"({"a":[1,"x"],"b":1})")));
  EXPECT_FALSE(s.IsValid(Parse(R"("1.5")")));
}

// A reference's fragment is percent-decoded before its pointer is read;
// a bad escape of either kind leaves it unresolved.
TEST(SchemaTest, RefFragmentsArePercentDecoded) {
  // Each definition accepts one number from 1 to 8, so the number an instance validates with shows
  // which definition a reference reached. The names are chosen to be confusable: "a%b" and "a%25b"
  // differ by exactly one round of decoding.
  const std::string defs = R"("$defs":{"a%b":{"const":1},"a%25b":{"const":2},"a/b":{"const":3},)"
                           R"("a~b":{"const":4},"\u00e9":{"const":5},"a b":{"const":6},)"
                           R"("~2":{"const":7},"a%":{"const":8}})";
  struct Case {
    std::string ref;
    int resolves_to;  // the definition's const; 0: unresolved
  } cases[] = {
      {"#/$defs/a%25b", 1},
      {"#/$defs/a%2525b", 2},
      {"#/$defs/a~1b", 3},
      {"#/$defs/a%7E1b", 3},
      {"#/$defs/a%7e0b", 4},
      {"#/$defs/a~0b", 4},
      {"#/$defs/%C3%A9", 5},
      {"#/$defs/a%20b", 6},
      {"#%2F$defs%2Fa%25b", 1},
      {"https://example.test/s.json#/$defs/a%25b", 1},
      {"#/$defs/a%25", 8},
      {"#/$defs/a%", 0},
      {"#/$defs/a%2", 0},
      {"#/$defs/a%zzb", 0},
      {"#/$defs/a%2Fb", 0},  // two segments, "a" then "b"
      {"#/$defs/~2", 0},
      {"#/$defs/a~", 0},
      {"#/$defs/a%7E2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    // The reference goes into the JSON text as it is, which works because no table entry holds a
    // quote or a backslash.
    std::string text = R"({"$id":"https://example.test/s.json",)" + defs + R"(,"$ref":")" +
                       c.ref + R"("})";
    if (c.resolves_to == 0) {
      std::string error = bhtest::ErrorText([&] { Schema::Compile(text); });
      EXPECT_NE(error.find("unresolved reference"), std::string::npos) << error;
      EXPECT_KIND(Schema::Compile(text), ErrSchema);
      continue;
    }
    Schema s = Schema::Compile(text);
    // Trying all eight numbers proves that the intended definition was reached and no other one.
    for (int v = 1; v <= 8; ++v) {
      EXPECT_EQ(s.IsValid(Parse(std::to_string(v))), v == c.resolves_to) << v;
    }
  }
}

// Patterns are RE2, searched unanchored; the cases pin where that differs
// from ECMA-262, as the header says.
TEST(SchemaTest, PatternsAreRE2) {
  // `pattern` is pasted into JSON text too, so its backslashes are doubled: `\\s` in the table
  // reaches the regular expression as `\s`.
  struct Case {
    std::string pattern, instance;  // instance as JSON text
    bool matches;
  } cases[] = {
      {R"(\\s)", R"(" ")", true},
      {R"(\\s)", R"("\t")", true},
      {R"(\\s)", R"("\u000b")", false},
      {R"(\\s)", R"("\u00a0")", false},
      {R"(\\s)", R"("\ufeff")", false},
      {R"(^a.b$)", R"("a\rb")", true},
      {R"(^a.b$)", R"("a\u2028b")", true},
      {R"(^a.b$)", R"("a\nb")", false},
      {R"(^.$)", R"("\u00e9")", true},  // one code point, not one byte
      {R"(b)", R"("abc")", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " " + c.instance);
    Schema s = Schema::Compile(R"({"type":"string","pattern":")" + c.pattern + R"("})");
    EXPECT_EQ(s.IsValid(Parse(c.instance)), c.matches);
  }
  for (std::string_view ecma_only : {R"(a(?=b))", R"(a(?!b))", R"((?<=a)b)", R"((a)\\1)"}) {
    SCOPED_TRACE(ecma_only);
    EXPECT_KIND(Schema::Compile(R"({"pattern":")" + std::string(ecma_only) + R"("})"),
                ErrSchema);
  }
}

TEST(JsonPointerTest, Escapes) {
  // The result for no segments is "/", whereas an empty pointer is the usual JSON Pointer for the
  // whole document; the location tests above rely on this form.
  EXPECT_EQ(JsonPointer({}), "/");
  EXPECT_EQ(JsonPointer({"a/b", "~x", "0"}), "/a~1b/~0x/0");
}

}  // namespace
}  // namespace json
