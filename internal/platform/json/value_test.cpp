/*
 * Exercises the JSON reader from raw text to typed fields: what it accepts, which error kind it
 * throws, and what it keeps of the input. The parse tests turn a failure into an error-kind
 * pointer through one helper, so a table of texts can be checked against expected kinds. The scan
 * test plays events back through a writer and compares the result with a serialized Parse of the
 * same text, both for whole input and for input cut into small pieces. The reader tests then
 * decode parsed objects with exact and case-insensitive member names.
 */
#include "internal/platform/json/value.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/platform/json/writer.h"

namespace json {
namespace {

// Returns nullptr when the text parses, otherwise the address of the matching kind. Callers
// compare these addresses, which works because the kinds are inline constants with one object each
// in the whole program. The specific kinds are tried first, since ErrInvalidJson is carried by
// every failure and would hide them.
const core::ErrorKind* ParseKind(std::string_view text,
                                 const ParseOptions& o = {}) {
  try {
    Parse(text, o);
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(ErrInvalidJson)) << e.Text();
    for (auto* k : {&ErrDuplicateKey, &ErrTooDeep, &ErrTrailingData}) {
      if (e.Is(*k)) return k;
    }
    return &ErrInvalidJson;
  }
  return nullptr;
}

TEST(ParseTest, KeepsOrderAndExactNumbers) {
  Value v = Parse(
      R"( {"z":1, "a":[1.50, 12345678901234567890123, -7, 1E+2, true, null, "s\u0061"], "m":{}} )");
  ASSERT_TRUE(v.IsObject());
  ASSERT_EQ(v.Members().size(), 3u);
  EXPECT_EQ(v.Members()[0].key, "z");
  EXPECT_EQ(v.Members()[1].key, "a");
  const auto& a = v.Find("a")->Items();
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a[0].Text(), "1.50");
  EXPECT_EQ(a[1].Text(), "12345678901234567890123");
  EXPECT_EQ(a[2].Text(), "-7");
  EXPECT_EQ(a[3].Text(), "1E+2");
  EXPECT_TRUE(a[4].Bool());
  EXPECT_TRUE(a[5].IsNull());
  EXPECT_EQ(a[6].Text(), "sa");
  EXPECT_TRUE(v.Find("m")->IsObject());
  EXPECT_EQ(
      Serialize(v),
      R"({"z":1,"a":[1.50,12345678901234567890123,-7,1E+2,true,null,"sa"],"m":{}})");
}

TEST(ParseTest, Failures) {
  struct Case {
    std::string text;
    const core::ErrorKind* want;
  };
  // Texts holding a NUL are built with an explicit length, because a plain literal would end at
  // the NUL and test a shorter text. In the nested duplicate case the inner "k" belongs to another
  // object and is no clash; the second "k" of the outer object is, so its names must still be
  // remembered after the inner one closes.
  const Case cases[] = {
      {"", &ErrInvalidJson},
      {"   ", &ErrInvalidJson},
      {"{", &ErrInvalidJson},
      {"[1,]", &ErrInvalidJson},
      {"01", &ErrTrailingData},        // a value, then trailing data
      {"\"a\xff\"", &ErrInvalidJson},  // invalid UTF-8 in a string
      {"\"\xed\xa0\x80\"", &ErrInvalidJson},      // encoded surrogate
      {"\"\xc0\xaf\"", &ErrInvalidJson},          // overlong
      {"\"\\ud800\"", &ErrInvalidJson},           // lone surrogate escape
      {"\"a\tb\"", &ErrInvalidJson},              // raw control character
      {"[1e400]", &ErrInvalidJson},               // out of range
      {"\xef\xbb\xbf{}", &ErrInvalidJson},        // byte order mark
      {std::string("{}\0", 3), &ErrInvalidJson},  // a NUL is no end of input
      {std::string("{} \0{\"x\":", 8), &ErrInvalidJson},
      {std::string("[\"a\0\"]", 6), &ErrInvalidJson},
      {"{} {}", &ErrTrailingData},
      {"{}x", &ErrTrailingData},
      {"1 2", &ErrTrailingData},
      {R"({"a":1,"a":2})", &ErrDuplicateKey},
      {R"({"a":1,"\u0061":2})", &ErrDuplicateKey},
      {R"({"x":[{"k":1,"y":{"k":0},"k":3}]})", &ErrDuplicateKey},
      {"{} \n\t", nullptr},
      {R"({"a":{"a":1},"b":{"a":1}})", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseKind(c.text), c.want) << c.text;
  }
}

TEST(ParseTest, DuplicatesInLargeObjects) {
  std::string text = "{";
  // Leaves a trailing comma, so each use below must add one last member and the closing brace.
  for (int i = 0; i < 200; ++i) text += "\"k" + std::to_string(i) + "\":0,";
  std::string ok = text + "\"last\":1}";
  EXPECT_EQ(ParseKind(ok), nullptr);
  EXPECT_EQ(ParseKind(text + "\"k7\":1}"), &ErrDuplicateKey);
  ParseOptions lax;
  lax.detect_duplicates = false;
  Value v = Parse(text + "\"k7\":1}", lax);
  // Both "k7" members stay in the tree: 200 from the loop plus the repeated one make 201.
  EXPECT_EQ(v.Members().size(), 201u);
  EXPECT_EQ(v.Find("k7")->Text(), "1");  // the last one wins
}

TEST(ParseTest, OptionsTrailingNulDepth) {
  ParseOptions o;
  o.allow_trailing = true;
  EXPECT_EQ(Parse("[1] garbage", o).Items().size(), 1u);
  EXPECT_EQ(ParseKind(R"({"a\u0000":1})"), nullptr);
  // Resets allow_trailing, so the two refusals below can come only from the NUL rule, which covers
  // string values and member names alike.
  o = {};
  o.allow_nul = false;
  EXPECT_EQ(ParseKind(R"(["a\u0000"])", o), &ErrInvalidJson);
  EXPECT_EQ(ParseKind(R"({"a\u0000":1})", o), &ErrInvalidJson);

  // Deep input is refused before it can hurt the stack; the limit is exact.
  auto nest = [](size_t n) {
    return std::string(n, '[') + std::string(n, ']');
  };
  // 64 is the default max_depth, so 64 nested arrays pass and 65 do not.
  EXPECT_EQ(ParseKind(nest(64)), nullptr);
  EXPECT_EQ(ParseKind(nest(65)), &ErrTooDeep);
  // The brackets are never closed, yet the error is the depth one: the limit is hit before the
  // reader gets to the missing end.
  EXPECT_EQ(ParseKind(std::string(1'000'000, '[')), &ErrTooDeep);
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(ParseKind(objects), &ErrTooDeep);
  o = {};
  o.max_depth = 1'000'000;  // clamped
  // 5000 levels are far below the requested million but above kMaxDepthLimit (1000), so only the
  // clamp can refuse them.
  EXPECT_EQ(ParseKind(nest(5000), o), &ErrTooDeep);
}

TEST(ParseTest, HugeNumbersAreBounded) {
  // As an integer, 100000 sevens lie far beyond the double range and are refused. The same digits
  // after "0." are a value near 0.78, which is in range, so their length alone is no reason to
  // fail.
  std::string digits(100000, '7');
  EXPECT_EQ(ParseKind("[" + digits + "]"), &ErrInvalidJson);
  // A long fraction stays exact text.
  std::string frac = "0." + digits;
  EXPECT_EQ(Parse("[" + frac + "]").Items()[0].Text(), frac);
}

// Scan reads what Parse reads, whole or a few bytes at a time: the same
// values in the same order, and the
// same failures with the same texts.
TEST(ScanTest, SameValuesAndFailuresAsParse) {
  // Writes each event straight to a Writer, so a scan yields text that can be compared with
  // Serialize of the parsed tree. Literals go out raw because they must not be quoted.
  class Rebuild : public Events {
   public:
    explicit Rebuild(std::string& out) : w_(out) {}
    void StartObject() override { w_.BeginObject(); }
    void Key(std::string& name) override { w_.Key(name); }
    void EndObject() override { w_.EndObject(); }
    void StartArray() override { w_.BeginArray(); }
    void EndArray() override { w_.EndArray(); }
    void String(std::string& s) override { w_.String(s); }
    void Number(const std::string& text) override { w_.Number(text); }
    void Literal(std::string_view word) override { w_.Raw(word); }

   private:
    Writer w_;
  };
  // Reduces a run to one string, either the output or the error text, with the prefix keeping the
  // two apart. The suffixes add the error kind, which equal texts alone would not prove.
  auto outcome = [](auto&& read) {
    try {
      return "ok " + read();
    } catch (const core::Error& e) {
      return "error " + e.Text() + (e.Is(ErrTooDeep) ? " (too deep)" : "") +
             (e.Is(ErrTrailingData) ? " (trailing)" : "");
    }
  };
  // Scan passes repeated names on, so Parse must not refuse them here, or the case with two "a"
  // members would differ.
  ParseOptions lax;
  lax.detect_duplicates = false;
  ParseOptions no_nul = lax;
  no_nul.allow_nul = false;
  // With a limit of 3, [[[1]]] is read and [[[[1]]]] is too deep.
  ParseOptions shallow = lax;
  shallow.max_depth = 3;
  const struct {
    std::string text;
    const ParseOptions* options;
  } cases[] = {
      {R"({"z":1,"a":[1.50,12345678901234567890123,-7,-0,1E+2,true,false,null,"s\u00e9"],"m":{}})", &lax},
      {R"({"a":1,"a":{"a":[{}]}})", &lax},
      {R"("x")", &lax},
      {"[[[1]]]", &shallow},
      {"[[[[1]]]]", &shallow},
      {R"(["a\u0000"])", &lax},
      {R"({"a\u0000":1})", &no_nul},
      {"{", &lax},
      {"[1,]", &lax},
      {"01", &lax},
      {"{}x", &lax},
      {"\"a\xff\"", &lax},
      {"\xef\xbb\xbf{}", &lax},
      {std::string("{}\0", 3), &lax},
      // The NUL is what is reported, even after an earlier fault.
      {std::string("[1,]  \0", 8), &lax},
      {"\xef\xbb", &lax},
      {" {\"\u00e9\xe2\x82\xac\":[ \"\\\"\" , 1e400 ]} ", &lax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string parsed = outcome([&] { return Serialize(Parse(c.text, *c.options)); });
    std::string scanned = outcome([&] {
      std::string out;
      Rebuild events(out);
      Scan(c.text, events, *c.options);
      return out;
    });
    EXPECT_EQ(scanned, parsed);
    // Pieces of 1 and 2 bytes split escapes, numbers and multi-byte characters between reads; 1000
    // is longer than every text in the table.
    for (std::size_t piece : {1, 2, 1000}) {
      // Made anew for each piece size, because the read callback uses it up.
      std::string_view left = c.text;
      // Once nothing is left, n is 0, which is how ScanStream learns of the end.
      auto read = [&](char* buf, std::size_t size) {
        std::size_t n = std::min({size, piece, left.size()});
        std::memcpy(buf, left.data(), n);
        left.remove_prefix(n);
        return n;
      };
      std::string streamed = outcome([&] {
        std::string out;
        Rebuild events(out);
        ScanStream(read, events, *c.options);
        return out;
      });
      EXPECT_EQ(streamed, parsed) << "pieces of " << piece;
    }
  }
}

TEST(ObjectReaderTest, StrictDecoding) {
  Value v = Parse(
      R"({"name":"n","count":3,"flag":true,"price":"1.50","amount":1.50,"opt":null,"sub":{"x":1},"list":[]})");
  // The reader keeps pointers to values and views of the allowed names, so v must outlive it.
  ObjectReader r(v, {"name", "count", "flag", "price", "amount", "opt", "sub",
                     "list", "absent"});
  EXPECT_EQ(r.String("name"), "n");
  EXPECT_EQ(r.Int("count"), 3);
  EXPECT_EQ(r.Uint("count"), 3u);
  EXPECT_EQ(r.Bool("flag"), true);
  EXPECT_EQ(r.Number("amount"), "1.50");
  EXPECT_EQ(r.String("opt"), std::nullopt);
  EXPECT_EQ(r.String("absent"), std::nullopt);
  // A null member counts as not there, just as its getter gives nullopt above.
  EXPECT_FALSE(r.Has("opt"));
  EXPECT_NE(r.Object("sub"), nullptr);
  EXPECT_NE(r.Array("list"), nullptr);

  // Runs fn and expects a core::Error of the given kind whose text holds the needle. The return
  // inside the handler means the last line is reached only when fn did not throw.
  auto fails = [](auto fn, std::string_view needle,
                  const core::ErrorKind& kind) {
    try {
      fn();
    } catch (const core::Error& e) {
      EXPECT_TRUE(e.Is(kind)) << e.Text();
      EXPECT_NE(e.Text().find(needle), std::string::npos) << e.Text();
      return;
    }
    ADD_FAILURE() << "no error for " << needle;
  };
  fails([&] { r.String("count"); }, "\"count\"", ErrDecode);
  // 1.50 is a number but no integer, while "price" below is a string that merely looks like a
  // number.
  fails([&] { r.Int("amount"); }, "\"amount\"", ErrDecode);
  fails([&] { r.Int("price"); }, "\"price\"", ErrDecode);
  fails([&] { r.RequireString("absent"); }, "\"absent\"", ErrDecode);
  // "count" is the first member in document order outside the allowed list, so it is the one
  // named.
  fails([&] { ObjectReader(v, {"name"}); }, "\"count\"", ErrUnknownMember);
  fails([&] { ObjectReader(Parse("[]"), {"name"}); }, "object", ErrDecode);
  // 1.0 is refused although its value is whole. The parsed temporary lives until the end of the
  // full expression, so the reader can still use it in Int.
  fails([&] { ObjectReader(Parse(R"({"n":1.0})"), {"n"}).Int("n"); }, "\"n\"",
        ErrDecode);
  fails(
      [&] {
        // Twenty nines exceed the int64_t maximum of about 9.2e18, so the getter must throw rather
        // than wrap or cut the value.
        ObjectReader(Parse(R"({"n":99999999999999999999})"), {"n"}).Int("n");
      },
      "\"n\"", ErrDecode);
}

TEST(ObjectReaderTest, CaseInsensitiveLikeGo) {
  Value v = Parse(R"({"NAME":"a","Email":"b","\u212aey":"k","ſize":"s"})");
  // U+212A folds to "k" and U+017F to "s", so the last two members match "key" and "size".
  ObjectReader r(v, {"name", "email", "key", "size"},
                 ObjectReader::Match::kCaseInsensitive);
  EXPECT_EQ(r.String("name"), "a");
  EXPECT_EQ(r.String("email"), "b");
  EXPECT_EQ(r.String("key"), "k");
  EXPECT_EQ(r.String("size"), "s");
  // Under the default exact match the same object is refused, as "NAME" is not an allowed
  // spelling.
  EXPECT_THROW(ObjectReader(v, {"name", "email", "key", "size"}), core::Error);
  // Of several spellings the last one wins.
  Value w = Parse(R"({"name":"first","Name":"second"})");
  EXPECT_EQ(ObjectReader(w, {"name"}, ObjectReader::Match::kCaseInsensitive)
                .String("name"),
            "second");
}

}  // namespace
}  // namespace json
