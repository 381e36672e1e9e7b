/*
 * Compares the JSON writer's output with exact text. The quoting tests start from hand-written
 * pairs, then move special bytes through short texts, then join pieces into texts longer than one
 * escaping slice, where the expected text comes from quoting the pieces alone. The writer tests
 * chain calls on one output string to check separators and that different ways to write a key or
 * member agree. The last test covers the indented layout.
 */
#include "internal/platform/json/writer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <vector>

namespace json {
namespace {

TEST(QuoteTest, EscapesAsGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The control-character input states its length of 5, because a string built from the bare
  // literal would end at its leading NUL and come out empty.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0c\x1f", 5),
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},  // U+2027 stays as is
      {"\xe4\xb8\xad\xf0\x9f\x98\x80\xc3\xa9",
       "\"\xe4\xb8\xad\xf0\x9f\x98\x80\xc3\xa9\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD passes through
      // Each invalid byte becomes one U+FFFD.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\x80<", R"("\ufffd\u003c")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

// Plain runs are scanned many bytes at a time: every byte that needs
// escaping must be caught wherever it falls in a block, also in the last
// partial one and in texts shorter than a block, through both the string and
// the one-step member writers.
TEST(QuoteTest, EscapesAtEveryPositionOfARun) {
  std::vector<std::pair<std::string, std::string>> specials = {
      {"\xff", "\\ufffd"}, {"\xe2\x80\xa9", "\\u2029"}, {"\xc3\xa9", "\xc3\xa9"},
  };
  for (int c = 0; c < 0x80; ++c) {
    const char b = static_cast<char>(c);
    std::string escaped(1, b);
    switch (b) {
      case '"': escaped = "\\\""; break;
      case '\\': escaped = "\\\\"; break;
      case '\n': escaped = "\\n"; break;
      case '\r': escaped = "\\r"; break;
      case '\t': escaped = "\\t"; break;
      case '<': escaped = "\\u003c"; break;
      case '>': escaped = "\\u003e"; break;
      case '&': escaped = "\\u0026"; break;
      default:
        if (c < 0x20) escaped = fmt::format("\\u{:04x}", c);
    }
    specials.emplace_back(std::string(1, b), escaped);
  }
  for (const auto& [raw, escaped] : specials) {
    // With SSE2, lengths up to 40 reach the short-text loads, the loop over sixteen-byte blocks
    // and the shifted final block. A multi-byte special makes the text one or two bytes longer
    // than len.
    for (size_t len = 1; len <= 40; ++len) {
      for (size_t at = 0; at < len; ++at) {
        const std::string in = std::string(at, 'a') + raw + std::string(len - at - 1, 'b');
        const std::string want =
            "\"" + std::string(at, 'a') + escaped + std::string(len - at - 1, 'b') + "\"";
        ASSERT_EQ(Quote(in), want) << len << " " << at << " " << escaped;
        std::string member;
        // Member escapes inside room reserved beforehand at six bytes per value byte, a different
        // path from Quote, which makes room slice by slice.
        Writer(member).BeginObject().Member("k", in).EndObject();
        ASSERT_EQ(member, "{\"k\":" + want + "}") << len << " " << at << " " << escaped;
      }
    }
  }
}

// Long texts are escaped in slices: sequences and escapes that straddle a
// slice end come out as they do alone.
TEST(QuoteTest, LongTextsEscapeAsTheirPieces) {
  // No piece begins with a UTF-8 continuation byte, so neighbours never join into a new sequence
  // and the joined text must escape as its pieces do one by one.
  const std::string pieces[] = {"a", "plain words ", "\xc3\xa9", "\xe9\x8b\xbc", "\xf0\x9f\x98\x80",
                                "<", "\n", "\xff", "\xe2\x80\xa8", "\"", std::string(1, '\0')};
  for (size_t seed : {1u, 7u, 42u}) {
    std::string in, want = "\"";
    size_t k = seed;
    while (in.size() < 20000) {
      // Unsigned arithmetic wraps, so a seed gives the same pieces on each run. The low bits of
      // such a generator repeat quickly, hence the shift before the remainder.
      k = k * 1103515245 + 12345;
      const std::string& p = pieces[(k >> 16) % std::size(pieces)];
      in += p;
      const std::string q = Quote(p);
      want += q.substr(1, q.size() - 2);
    }
    want += "\"";
    ASSERT_EQ(Quote(in), want) << seed;
  }
}

TEST(WriterTest, KeysFromLiteralsAndFromRunTimeTextAgree) {
  std::string a, b;
  Writer wa(a), wb(b);
  const std::string plain = "name", odd = "a\"<b>";
  // Literals become a Name at compile time: "name" is plain and copied as it stands, while the
  // second one needs escaping and goes through DynamicKey, as both keys of wb do.
  wa.BeginObject().Key("name").Int(1).Key("a\"<b>").Int(2).EndObject();
  wb.BeginObject().Key(plain).Int(1).Key(std::string_view(odd)).Int(2).EndObject();
  EXPECT_EQ(a, R"({"name":1,"a\"\u003cb\u003e":2})");
  EXPECT_EQ(a, b);
  // A member in one step writes what a key and a string write.
  for (std::string v : {"plain", "needs <escaping>", "", "\xff"}) {
    std::string one, two;
    // "b<" is not plain, so its Member falls back to Key and String, while "a" is written as one
    // block.
    Writer(one).BeginObject().Member("a", v).Member("b<", v).EndObject();
    Writer(two).BeginObject().Key("a").String(v).Key("b<").String(v).EndObject();
    EXPECT_EQ(one, two) << v;
  }
}

TEST(WriterTest, CompactWithAutomaticCommas) {
  // The writer appends after text already present and puts no comma between that text and its
  // first value.
  std::string out = "x";
  Writer w(out);
  w.BeginObject()
      .Key("a")
      .Int(-5)
      .Key("b")
      .BeginArray()
      .Uint(std::numeric_limits<uint64_t>::max())
      .Bool(true)
      .Null()
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .String("s")
      .EndArray()
      .Key("n")
      .Number("1.50")
      .Key("r")
      .Raw(R"({"k":[1,2]})")
      .Key("<k>")
      .BeginObject()
      .Key("z")
      .Bool(false)
      .EndObject()
      .EndObject();
  EXPECT_EQ(
      out,
      R"(x{"a":-5,"b":[18446744073709551615,true,null,{},[],"s"],"n":1.50,)"
      R"("r":{"k":[1,2]},"\u003ck\u003e":{"z":false}})");
}

TEST(WriterTest, TopLevelValuesAndMinimumInt) {
  std::string out;
  Writer(out).Int(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(out, "-9223372036854775808");
  out.clear();
  // A new writer is needed: the first has need_comma_ set after its number and would put a comma
  // before the array.
  Writer(out)
      .BeginArray()
      .BeginArray()
      .EndArray()
      .BeginArray()
      .Int(1)
      .EndArray()
      .EndArray();
  EXPECT_EQ(out, "[[],[1]]");
}

}  // namespace
}  // namespace json

namespace json {
namespace {

TEST(IndentTest, LaysOutNestedValues) {
  // The comma, colon and brackets inside the string must not be laid out, and the backslash keeps
  // the quote after it from ending the string.
  EXPECT_EQ(Indent(R"({"a":[1,{"b":"x,:{}\"]"}],"e":[],"o":{}})", "  "),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x,:{}\\\"]\"\n    }\n  ],\n"
            "  \"e\": [],\n  \"o\": {}\n}");
  EXPECT_EQ(Indent("\"s\"", "  "), "\"s\"");
}

}  // namespace
}  // namespace json
