/*
 * Turns a JSON Schema document into a flat vector of nodes that name each other by index, then
 * walks that vector to check JSON values. Compiler fills the vector in one recursive pass and
 * links references in a second, so a schema may refer to itself or to something defined further
 * down. Evaluator recurses over schema and instance together and keeps the path to the current
 * value for its messages. It runs in two modes: collecting, which goes on after a failure and
 * records errors, and probing, which stops at the first failure and records none. Numbers stay
 * decimal text throughout, so limits and equality do not depend on floating-point rounding.
 */
#include "internal/platform/json/schema.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <optional>

#include "internal/platform/core/text.h"
#include "internal/platform/json/writer.h"

namespace json {

namespace {

// One bit per type name, so a "type" list folds into one byte: ["string", "null"] becomes 32 | 1 =
// 33. All seven bits together make 127, which still fits uint8_t.
enum TypeBit : uint8_t {
  kTNull = 1,
  kTBool = 2,
  kTObject = 4,
  kTArray = 8,
  kTNumber = 16,
  kTString = 32,
  kTInteger = 64,
};

enum class Format { kNone, kUuid, kDate, kDateTime };

// One compiled schema. The int fields are indices into Impl::nodes, with -1 for an absent keyword;
// indices stay good while the vector grows, where pointers would dangle.
struct Node {
  std::string location;  // schema pointer, for keyword locations
  bool is_bool = false;
  bool bool_value = true;
  // 0 means that no "type" was given and any value passes that check.
  uint8_t types = 0;
  // Optional, so that "const": null can be told from no "const" at all.
  std::optional<Value> const_value;
  // A list that is present but empty is a real constraint: no value equals one of its entries, so
  // every value fails.
  std::optional<std::vector<Value>> enum_values;
  Format format = Format::kNone;
  std::string format_name;
  std::optional<size_t> min_length;
  std::shared_ptr<RE2> pattern;
  std::string pattern_text;
  std::vector<std::pair<std::string, int>> properties;
  std::vector<std::string> required;
  int additional = -1;
  int items = -1;
  std::optional<size_t> min_items;
  std::optional<size_t> max_items;
  // The number as the schema spells it; it is compared as text and also quoted in the error
  // message.
  std::optional<std::string> minimum;
  std::vector<int> one_of;
  int if_ = -1, then_ = -1, else_ = -1;
  // Stays -1 until Run resolves ref_text; an empty ref_text means that there is no $ref.
  int ref = -1;
  std::string ref_text;
};

// A JSON number text split into its significant digits and the position of
// the decimal point: value = ±0.digits × 10^exp; zero has no digits.
struct NumberParts {
  bool negative = false;
  std::string digits;
  int64_t exp = 0;
};

// Expects text that already is a JSON number and does not check it. For "-12.50e1" it gathers
// "1250" with the point after 2 digits, drops the trailing zero and adds the exponent: digits
// "125", exp 3, that is -0.125 × 10^3. For "0.05" two leading zeros go, which gives digits "5" and
// exp 1 - 2 = -1. Each value thus has one form, however it was written.
NumberParts SplitNumber(std::string_view t) {
  NumberParts p;
  size_t i = 0;
  if (i < t.size() && t[i] == '-') {
    p.negative = true;
    ++i;
  }
  std::string all;
  int64_t point = 0;
  bool seen_point = false;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      seen_point = true;
      continue;
    }
    all.push_back(t[i]);
    if (!seen_point) ++point;
  }
  int64_t e = 0;
  if (i < t.size()) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    for (; i < t.size(); ++i) {
      // Further digits are dropped once e reaches 10^9, so it peaks at 9,999,999,999 and a very
      // long exponent cannot overflow int64_t.
      if (e < 1'000'000'000) e = e * 10 + (t[i] - '0');
    }
    if (eneg) e = -e;
  }
  size_t lead = all.find_first_not_of('0');
  // Every spelling of zero ends here, "-0" and "0e5" included, and loses its sign, so they all
  // compare equal.
  if (lead == std::string::npos) return NumberParts{};
  size_t trail = all.find_last_not_of('0');
  p.digits = all.substr(lead, trail - lead + 1);
  p.exp = point - static_cast<int64_t>(lead) + e;
  return p;
}

// Whole when the decimal point falls at or after the last significant digit: "1.50e1" has 2 digits
// and exp 2, so it is 15, while "1.5" has 2 digits and exp 1.
bool NumberIsInteger(std::string_view t) {
  NumberParts p = SplitNumber(t);
  return p.digits.empty() || p.exp >= static_cast<int64_t>(p.digits.size());
}

// A non-negative whole number below 10^9 written in any JSON form (3, 3.0,
// 3e0).
std::optional<size_t> SmallCount(std::string_view t) {
  NumberParts p = SplitNumber(t);
  if (p.digits.empty()) return 0;
  // For a whole number exp is its count of integer digits, so a limit of 9 keeps the value below
  // 10^9 and bounds the loop below.
  if (p.negative || p.exp < static_cast<int64_t>(p.digits.size()) ||
      p.exp > 9) {
    return std::nullopt;
  }
  // Digits that were trimmed come back as zeros: "3e2" has digits "3" and exp 3, and is built as
  // 3, 30, 300.
  size_t v = 0;
  for (int64_t i = 0; i < p.exp; ++i) {
    v = v * 10 + (i < static_cast<int64_t>(p.digits.size())
                      ? p.digits[static_cast<size_t>(i)] - '0'
                      : 0);
  }
  return v;
}

// Returns -1, 0 or 1. Sign decides first, then exp, then the digits, without converting to a
// machine number, so size and precision do not matter.
int CompareNumbers(std::string_view a, std::string_view b) {
  NumberParts x = SplitNumber(a), y = SplitNumber(b);
  int sx = x.digits.empty() ? 0 : (x.negative ? -1 : 1);
  int sy = y.digits.empty() ? 0 : (y.negative ? -1 : 1);
  if (sx != sy) return sx < sy ? -1 : 1;
  if (sx == 0) return 0;
  int mag;
  // The first digit is never zero here, so the larger exp alone means the larger magnitude: 10
  // (exp 2) beats 9.99 (exp 1).
  if (x.exp != y.exp) {
    mag = x.exp < y.exp ? -1 : 1;
  } else {
    // With equal exp the digits line up from the left, so text order is numeric order: 1.5 against
    // 2 compares "15" with "2", and a prefix such as "12" sorts below "125".
    int c = x.digits.compare(y.digits);
    mag = c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  // The sign turns the order round for negatives: -3 against -2 has mag 1 and gives -1.
  return sx * mag;
}

// Deep equality as "const" and "enum" need it: numbers by value, so 1 equals 1.0, arrays in order,
// objects whatever the order of their members.
bool Equal(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.Bool() == b.Bool();
    case Value::Kind::kNumber:
      return CompareNumbers(a.Text(), b.Text()) == 0;
    case Value::Kind::kString:
      return a.Text() == b.Text();
    case Value::Kind::kArray:
      if (a.Items().size() != b.Items().size()) return false;
      for (size_t i = 0; i < a.Items().size(); ++i) {
        if (!Equal(a.Items()[i], b.Items()[i])) return false;
      }
      return true;
    case Value::Kind::kObject:
      if (a.Members().size() != b.Members().size()) return false;
      for (const auto& m : a.Members()) {
        const Value* o = b.Find(m.key);
        if (o == nullptr || !Equal(m.value, *o)) return false;
      }
      return true;
  }
  return false;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

// Callers run AllDigits first and pass at most four digits, so neither a stray character nor an
// overflow can arise.
int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// YYYY-MM-DD with a day that exists in its month.
bool ValidDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!AllDigits(s.substr(0, 4)) || !AllDigits(s.substr(5, 2)) ||
      !AllDigits(s.substr(8, 2))) {
    return false;
  }
  int y = Num(s.substr(0, 4)), m = Num(s.substr(5, 2)), d = Num(s.substr(8, 2));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  // 2024-02-29 passes; 1900-02-29 does not, as 1900 divides by 100 but not by 400.
  int max = kDays[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
  return d <= max;
}

// hh:mm:ss[.frac](Z|±hh:mm); a leap second only at 23:59 UTC.
bool ValidTime(std::string_view s) {
  if (s.size() < 9 || s[2] != ':' || s[5] != ':') return false;
  if (!AllDigits(s.substr(0, 2)) || !AllDigits(s.substr(3, 2)) ||
      !AllDigits(s.substr(6, 2))) {
    return false;
  }
  int h = Num(s.substr(0, 2)), m = Num(s.substr(3, 2)),
      sec = Num(s.substr(6, 2));
  // Second 60 is let through for now, because whether it is a leap second depends on the zone,
  // which is read further down.
  if (h > 23 || m > 59 || sec > 60) return false;
  s.remove_prefix(8);
  if (!s.empty() && s[0] == '.') {
    size_t n = 1;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 1) return false;
    s.remove_prefix(n);
  }
  if (s.empty()) return false;
  if (s[0] == 'Z' || s[0] == 'z') {
    if (s.size() != 1) return false;
  } else if (s[0] == '+' || s[0] == '-') {
    if (s.size() != 6 || s[3] != ':' || !AllDigits(s.substr(1, 2)) ||
        !AllDigits(s.substr(4, 2))) {
      return false;
    }
    int zh = Num(s.substr(1, 2)), zm = Num(s.substr(4, 2));
    if (zh > 23 || zm > 59) return false;
    // Local time minus the offset is UTC: 00:59:60+01:00 gives 59 - 60 = -1 minutes, which the
    // next step wraps to 1439, that is 23:59, so its leap second is accepted.
    int minutes = h * 60 + m + (s[0] == '+' ? -1 : 1) * (zh * 60 + zm);
    // % keeps the sign of a negative operand in C++, so 1440 is added before the second remainder
    // to land in 0..1439.
    minutes = ((minutes % 1440) + 1440) % 1440;
    h = minutes / 60;
    m = minutes % 60;
  } else {
    return false;
  }
  return sec < 60 || (h == 23 && m == 59);
}

bool ValidDateTime(std::string_view s) {
  // 20 is the shortest form, a 10-character date, the separator and 9 characters of time with "Z".
  // The length test comes first so that s[10] exists.
  if (s.size() < 20 || (s[10] != 'T' && s[10] != 't')) return false;
  return ValidDate(s.substr(0, 10)) && ValidTime(s.substr(11));
}

// Checks just the 8-4-4-4-12 layout and hex digits of either case; the version and variant bits
// may hold anything.
bool ValidUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                 (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts each character once,
    // so a two-byte "é" has length 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

const char* TypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "boolean";
    case Value::Kind::kNumber:
      return NumberIsInteger(v.Text()) ? "integer" : "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "?";
}

// Works in one pass, so a "~" that it writes is not escaped again: "a/b" gives "a~1b". Recorded
// schema locations and $ref lookups both go through it, and must, for their texts to match.
std::string EscapeSegment(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out.push_back(c);
  }
  return out;
}

// A pointer segment with "~1" read as "/" and "~0" as "~"; nullopt when a
// "~" is followed by anything else (RFC 6901).
std::optional<std::string> UnescapeSegment(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '~') {
      out.push_back(s[i]);
    } else if (i + 1 < s.size() && (s[i + 1] == '0' || s[i + 1] == '1')) {
      out.push_back(s[i + 1] == '0' ? '~' : '/');
      // Steps over the second character of the escape, so that "~01" reads as "~1" and is not
      // decoded again into "/".
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Throws instead of returning, so the code after a failed check may rely on what was checked.
[[noreturn]] void Bad(const std::string& location, std::string_view what) {
  throw core::Error(ErrSchema,
                    fmt::format("schema {}: {}",
                                location.empty() ? "#" : "#" + location, what));
}

}  // namespace

struct Schema::Impl {
  // The root schema is node 0, where evaluation starts.
  std::vector<Node> nodes;
  std::string id;
  SchemaOptions options;
};

namespace {

class Compiler {
 public:
  Compiler(Schema::Impl& impl, const Value& root) : impl_(impl), root_(root) {}

  void Run() {
    if (root_.IsObject()) {
      if (const Value* id = root_.Find("$id")) {
        if (!id->IsString()) Bad("/$id", "$id must be a string");
        impl_.id = id->Text();
      }
    }
    CompileNode(root_, "", 0);
    // By now the vector has its final size, so the reference n stays valid, and each possible
    // target has been recorded.
    for (auto& n : impl_.nodes) {
      if (n.ref_text.empty()) continue;
      n.ref = Resolve(n.ref_text, n.location);
    }
  }

 private:
  // Bounds the recursion of CompileNode, and with it the stack; the root counts as depth 0.
  static constexpr int kMaxSchemaDepth = 200;

  int CompileNode(const Value& v, const std::string& loc, int depth) {
    if (depth > kMaxSchemaDepth) Bad(loc, "schema nested too deeply");
    int index = static_cast<int>(impl_.nodes.size());
    // The slot is taken before any subschema is compiled, which puts the root at 0. The node
    // itself is built in the local n, because compiling a child can reallocate the vector and
    // would leave a reference into it dangling.
    impl_.nodes.emplace_back();
    by_pointer_[loc] = index;
    Node n;
    n.location = loc;
    if (v.IsBool()) {
      n.is_bool = true;
      n.bool_value = v.Bool();
      impl_.nodes[index] = std::move(n);
      return index;
    }
    if (!v.IsObject()) Bad(loc, "a schema must be an object or a boolean");
    auto sub = [&](std::string_view kw, const Value& s) {
      return CompileNode(s, loc + "/" + EscapeSegment(kw), depth + 1);
    };
    for (const auto& m : v.Members()) {
      const std::string& kw = m.key;
      const Value& val = m.value;
      std::string kloc = loc + "/" + EscapeSegment(kw);
      if (kw == "$schema") {
        if (!val.IsString() || val.Text() != kDraft202012)
          Bad(kloc, "only draft 2020-12 is supported");
      } else if (kw == "$id") {
        if (!val.IsString()) Bad(kloc, "$id must be a string");
        // A nested $id would change the base that references below it are read against, and
        // Resolve knows a single base.
        if (!loc.empty()) Bad(kloc, "$id is only supported at the root");
      } else if (kw == "description") {
        if (!val.IsString()) Bad(kloc, "description must be a string");
      } else if (kw == "$defs") {
        if (!val.IsObject()) Bad(kloc, "$defs must be an object");
        // The returned indices are dropped: a definition takes no part in evaluation by itself and
        // is reached through the pointer recorded for it.
        for (const auto& d : val.Members()) {
          CompileNode(d.value, kloc + "/" + EscapeSegment(d.key), depth + 1);
        }
      } else if (kw == "$ref") {
        if (!val.IsString()) Bad(kloc, "$ref must be a string");
        n.ref_text = val.Text();
        // Has to be refused, since an empty ref_text stands for no reference and the second pass
        // would skip it.
        if (n.ref_text.empty()) Bad(kloc, "empty $ref");
      } else if (kw == "type") {
        // Adds one type's bit to the mask; a name listed twice changes nothing.
        auto add = [&](const Value& t) {
          if (!t.IsString()) Bad(kloc, "type must name a type");
          static const std::pair<std::string_view, uint8_t> kTypes[] = {
              {"null", kTNull},      {"boolean", kTBool},  {"object", kTObject},
              {"array", kTArray},    {"number", kTNumber}, {"string", kTString},
              {"integer", kTInteger}};
          for (auto [name, bit] : kTypes) {
            if (t.Text() == name) {
              n.types |= bit;
              return;
            }
          }
          Bad(kloc, "unknown type " + Quote(t.Text()));
        };
        if (val.IsArray()) {
          if (val.Items().empty()) Bad(kloc, "empty type list");
          for (const auto& t : val.Items()) add(t);
        } else {
          add(val);
        }
      } else if (kw == "properties") {
        if (!val.IsObject()) Bad(kloc, "properties must be an object");
        for (const auto& p : val.Members()) {
          n.properties.emplace_back(
              p.key, CompileNode(p.value, kloc + "/" + EscapeSegment(p.key),
                                 depth + 1));
        }
      } else if (kw == "required") {
        if (!val.IsArray()) Bad(kloc, "required must be an array");
        for (const auto& r : val.Items()) {
          if (!r.IsString()) Bad(kloc, "required must list strings");
          n.required.push_back(r.Text());
        }
      } else if (kw == "additionalProperties") {
        n.additional = sub(kw, val);
      } else if (kw == "const") {
        n.const_value = val;
      } else if (kw == "enum") {
        if (!val.IsArray()) Bad(kloc, "enum must be an array");
        n.enum_values = val.Items();
      } else if (kw == "format") {
        if (!val.IsString()) Bad(kloc, "format must be a string");
        n.format_name = val.Text();
        if (val.Text() == "uuid")
          n.format = Format::kUuid;
        else if (val.Text() == "date")
          n.format = Format::kDate;
        else if (val.Text() == "date-time")
          n.format = Format::kDateTime;
        else if (impl_.options.assert_formats)
          Bad(kloc, "unsupported format " + Quote(val.Text()));
        // Without assert_formats a format is a mere annotation: unknown names are accepted and the
        // known ones are switched off here too.
        if (!impl_.options.assert_formats) n.format = Format::kNone;
      } else if (kw == "minLength" || kw == "minItems") {
        std::optional<size_t> limit =
            val.IsNumber() ? SmallCount(val.Text()) : std::nullopt;
        if (!limit) Bad(kloc, kw + " must be a small non-negative integer");
        (kw == "minLength" ? n.min_length : n.min_items) = *limit;
      } else if (kw == "maxItems") {
        std::optional<size_t> limit =
            val.IsNumber() ? SmallCount(val.Text()) : std::nullopt;
        if (!limit) Bad(kloc, kw + " must be a small non-negative integer");
        n.max_items = *limit;
      } else if (kw == "pattern") {
        if (!val.IsString()) Bad(kloc, "pattern must be a string");
        RE2::Options o;
        o.set_log_errors(false);
        // RE2 has no backreferences or look-around, so a pattern that uses them is refused here as
        // bad; in exchange matching takes time linear in the text.
        auto re = std::make_shared<RE2>(val.Text(), o);
        if (!re->ok()) Bad(kloc, "bad pattern: " + re->error());
        n.pattern = std::move(re);
        n.pattern_text = val.Text();
      } else if (kw == "items") {
        n.items = sub(kw, val);
      } else if (kw == "minimum") {
        if (!val.IsNumber()) Bad(kloc, "minimum must be a number");
        n.minimum = val.Text();
      } else if (kw == "oneOf") {
        if (!val.IsArray() || val.Items().empty())
          Bad(kloc, "oneOf must be a non-empty array");
        for (size_t i = 0; i < val.Items().size(); ++i) {
          n.one_of.push_back(CompileNode(
              val.Items()[i], kloc + "/" + std::to_string(i), depth + 1));
        }
      } else if (kw == "if") {
        // The three keywords are stored independently, so their order in the document does not
        // matter. A "then" or "else" without an "if" is still compiled, and can be a $ref target,
        // but is not evaluated from this node.
        n.if_ = sub(kw, val);
      } else if (kw == "then") {
        n.then_ = sub(kw, val);
      } else if (kw == "else") {
        n.else_ = sub(kw, val);
      } else {
        // An unknown keyword is an error and is not ignored, so a constraint cannot be dropped
        // unnoticed. This also hits plain annotations that have no branch above.
        Bad(kloc, "unsupported keyword " + Quote(kw));
      }
    }
    impl_.nodes[index] = std::move(n);
    return index;
  }

  // Finds the node index for a reference. `from` is the location of the schema that holds it and
  // serves the error messages.
  int Resolve(const std::string& ref, const std::string& from) {
    std::string_view r = ref;
    // A reference may spell out the root $id in front of the fragment. What remains must begin
    // with "#", so an $id that is just a prefix of some longer name does not slip through.
    if (!impl_.id.empty() && r.starts_with(impl_.id))
      r.remove_prefix(impl_.id.size());
    if (!r.starts_with('#'))
      Bad(from + "/$ref", "only local references are supported: " + Quote(ref));
    r.remove_prefix(1);
    // The fragment is percent-encoded (RFC 3986); the pointer is read from
    // its decoded text, so "%25" is "%" and "%7E1" is the escape "~1".
    std::optional<std::string> fragment = core::PercentDecode(r, false);
    auto unresolved = [&] {
      Bad(from + "/$ref", "unresolved reference " + Quote(ref));
    };
    if (!fragment) unresolved();
    std::string_view f = *fragment;
    if (!f.empty() && !f.starts_with('/'))
      Bad(from + "/$ref", "anchors are not supported: " + Quote(ref));
    // Normalise the pointer's segments the way locations are recorded.
    std::string pointer;
    // At the top of each turn pos stands on a "/". For "/$defs/a~1b" the segments read "$defs" and
    // "a/b" and are written back as "/$defs/a~1b". An empty fragment skips the loop and leaves the
    // empty pointer, which is the root; a trailing "/" yields an empty last segment, a legal key.
    size_t pos = 0;
    while (pos < f.size()) {
      size_t next = f.find('/', pos + 1);
      if (next == std::string_view::npos) next = f.size();
      std::optional<std::string> segment =
          UnescapeSegment(f.substr(pos + 1, next - pos - 1));
      if (!segment) unresolved();
      pointer += "/" + EscapeSegment(*segment);
      pos = next;
    }
    // Holds just the places compiled as schemas, so a pointer to a plain container such as
    // "/properties" is unresolved even if the document has it.
    auto it = by_pointer_.find(pointer);
    if (it == by_pointer_.end()) unresolved();
    return it->second;
  }

  Schema::Impl& impl_;
  const Value& root_;
  std::map<std::string, int> by_pointer_;
};

// One path segment of the instance location: a member name or an index.
struct Segment {
  // A view into a key owned by the schema or the instance; both outlive the evaluation. For an
  // index it stays empty.
  std::string_view key;
  size_t index;
  bool is_index;
};

// Serves a single validation: path_ and depth_ change as it runs, so Validate and IsValid each
// make a fresh one and leave the compiled schema untouched.
class Evaluator {
 public:
  Evaluator(const Schema::Impl& impl, std::vector<SchemaError>* out)
      : impl_(impl), out_(out) {}

  // True when valid. With `collect` false it stops at the first failure and
  // records nothing.
  bool Eval(int ni, const Value& v, bool collect) {
    // Counts nested evaluations, not the depth of the instance. A schema such as {"$ref": "#"}
    // recurses without moving into the value, and this limit ends it with an error before the
    // stack runs out. The throw skips the decrement, which is harmless as the evaluator is
    // discarded with it.
    if (++depth_ > impl_.options.max_depth) {
      throw core::Error(
          ErrSchemaTooDeep,
          fmt::format("exceeded evaluation depth {}", impl_.options.max_depth));
    }
    bool ok = EvalNode(impl_.nodes[static_cast<size_t>(ni)], v, collect);
    --depth_;
    return ok;
  }

 private:
  // Returns false in both modes, so that a check can be written as `condition || Fail(...)`, where
  // the message is built just for a failure.
  bool Fail(const Node& n, std::string_view keyword, bool collect,
            std::string message) {
    if (collect) {
      std::string kloc = n.location;
      if (!keyword.empty()) kloc += "/" + std::string(keyword);
      out_->push_back(SchemaError{Location(), kloc.empty() ? "/" : kloc,
                                  std::move(message)});
    }
    return false;
  }

  // The minItems and maxItems checks, out of line: EvalNode recurses, so its
  // frame stays small.
  [[gnu::noinline]] bool ItemCount(const Node& n, size_t count, bool collect) {
    if (n.min_items && count < *n.min_items) {
      return Fail(n, "minItems", collect,
                  fmt::format("minimum {} items required, but found {}",
                              *n.min_items, count));
    }
    if (n.max_items && count > *n.max_items) {
      return Fail(n, "maxItems", collect,
                  fmt::format("maximum {} items allowed, but found {}",
                              *n.max_items, count));
    }
    return true;
  }

  std::string Location() const {
    if (path_.empty()) return "/";
    std::string out;
    for (const auto& s : path_) {
      out.push_back('/');
      if (s.is_index)
        out += std::to_string(s.index);
      else
        out += EscapeSegment(s.key);
    }
    return out;
  }

  // For steps that go down into a member or an item. References, "oneOf" and "if" call Eval
  // directly, as they look at the same value and the path must not change.
  bool Child(int ni, const Value& v, Segment seg, bool collect) {
    path_.push_back(seg);
    bool ok = Eval(ni, v, collect);
    path_.pop_back();
    return ok;
  }

  bool EvalNode(const Node& n, const Value& v, bool collect) {
    if (n.is_bool) {
      return n.bool_value || Fail(n, "", collect, "false schema");
    }
    // Returns even when collecting, so a value of the wrong type gets this one error from the node
    // and none from its other keywords.
    if (n.types != 0 && !TypeMatches(n.types, v)) {
      return Fail(n, "type", collect,
                  fmt::format("expected {}, but got {}", TypeList(n.types),
                              TypeName(v)));
    }
    bool ok = true;
    // Folds one result into ok, which stays false once a check has failed, and tells whether to go
    // on. When probing, the first failure makes it false and the caller returns; when collecting
    // it is true throughout and the failure survives in ok.
    auto step = [&](bool r) {
      ok = ok && r;
      return ok || collect;  // keep going only when collecting
    };
    if (n.const_value &&
        !step(Equal(v, *n.const_value) ||
              Fail(n, "const", collect,
                   "value must be " + Serialize(*n.const_value)))) {
      return false;
    }
    if (n.enum_values) {
      bool found = std::any_of(n.enum_values->begin(), n.enum_values->end(),
                               [&](const Value& e) { return Equal(v, e); });
      if (!step(found || Fail(n, "enum", collect,
                              "value must be one of the listed values")))
        return false;
    }
    // A format constrains strings; values of other types pass.
    if (n.format != Format::kNone && v.IsString()) {
      bool fine = n.format == Format::kUuid   ? ValidUuid(v.Text())
                  : n.format == Format::kDate ? ValidDate(v.Text())
                                              : ValidDateTime(v.Text());
      if (!step(fine ||
                Fail(n, "format", collect,
                     Quote(v.Text()) + " is not valid " + n.format_name))) {
        return false;
      }
    }
    // The keywords beside a $ref are still checked after it, as draft 2020-12 has it.
    if (n.ref >= 0 && !step(Eval(n.ref, v, collect))) return false;

    if (v.IsObject()) {
      if (!n.required.empty()) {
        std::string missing;
        for (const auto& r : n.required) {
          if (v.Find(r) == nullptr) {
            if (!collect) return false;
            missing += (missing.empty() ? "" : ", ") + Quote(r);
          }
        }
        // Names all missing members in one error. The result of step can be dropped, because a
        // probing run has already returned at the first missing name.
        if (!missing.empty())
          step(Fail(n, "required", collect, "missing properties: " + missing));
      }
      for (const auto& [name, child] : n.properties) {
        // An absent property is no failure here; "required" is what demands it.
        if (const Value* pv = v.Find(name)) {
          if (!step(Child(child, *pv, Segment{name, 0, false}, collect)))
            return false;
        }
      }
      if (n.additional >= 0) {
        const Node& add = impl_.nodes[static_cast<size_t>(n.additional)];
        std::string extra;
        for (const auto& m : v.Members()) {
          // Looks at the "properties" of this same node. A member described just by a $ref or
          // "oneOf" branch counts as additional, and fails here if additional members are
          // forbidden.
          bool listed =
              std::any_of(n.properties.begin(), n.properties.end(),
                          [&](const auto& p) { return p.first == m.key; });
          if (listed) continue;
          // A literal false gathers the offending names into one error. Another schema is
          // evaluated for each extra member, with that member on the path.
          if (add.is_bool && !add.bool_value) {
            if (!collect) return false;
            extra += (extra.empty() ? "" : ", ") + Quote(m.key);
          } else if (!step(Child(n.additional, m.value,
                                 Segment{m.key, 0, false}, collect))) {
            return false;
          }
        }
        if (!extra.empty()) {
          step(Fail(n, "additionalProperties", collect,
                    "additional properties " + extra + " not allowed"));
        }
      }
    } else if (v.IsArray()) {
      // ItemCount has recorded its own error, so step(false) just marks the node as failed and
      // decides whether the items are still looked at.
      if (!ItemCount(n, v.Items().size(), collect) && !step(false)) {
        return false;
      }
      if (n.items >= 0) {
        for (size_t i = 0; i < v.Items().size(); ++i) {
          if (!step(
                  Child(n.items, v.Items()[i], Segment{{}, i, true}, collect)))
            return false;
        }
      }
    } else if (v.IsString()) {
      if (n.min_length) {
        size_t len = CodePoints(v.Text());
        if (len < *n.min_length &&
            !step(Fail(n, "minLength", collect,
                       fmt::format("minimum length {} required, but got {}",
                                   *n.min_length, len)))) {
          return false;
        }
      }
      // The match is unanchored, so the pattern "b" accepts "abc"; a schema that means the whole
      // string has to write ^ and $.
      if (n.pattern && !RE2::PartialMatch(v.Text(), *n.pattern) &&
          !step(Fail(
              n, "pattern", collect,
              Quote(v.Text()) + " does not match " + Quote(n.pattern_text)))) {
        return false;
      }
    } else if (v.IsNumber()) {
      if (n.minimum && CompareNumbers(v.Text(), *n.minimum) < 0 &&
          !step(
              Fail(n, "minimum", collect, "must be at least " + *n.minimum))) {
        return false;
      }
    }

    if (!n.one_of.empty()) {
      int matched = -1;
      for (size_t i = 0; i < n.one_of.size(); ++i) {
        // Branches are probed without collecting, since a failing branch is normal here and must
        // leave no errors behind when another one matches.
        if (!Eval(n.one_of[i], v, false)) continue;
        // A second match settles the failure, so later branches are not tried; the message names
        // the first two that matched.
        if (matched >= 0) {
          if (!step(Fail(n, "oneOf", collect,
                         fmt::format("valid against subschemas {} and {}",
                                     matched, i)))) {
            return false;
          }
          break;
        }
        matched = static_cast<int>(i);
      }
      if (matched < 0) {
        if (!collect) return false;
        // Report why each alternative failed.
        for (int branch : n.one_of) Eval(branch, v, true);
        // Set directly and not through Fail: the errors from the branches stand in for one about
        // "oneOf" itself.
        ok = false;
      }
    }
    if (n.if_ >= 0) {
      // The outcome of "if" picks a branch and is no failure in itself, hence the probe. If the
      // chosen branch is absent, next is -1 and the value passes.
      int next = Eval(n.if_, v, false) ? n.then_ : n.else_;
      if (next >= 0 && !step(Eval(next, v, collect))) return false;
    }
    return ok;
  }

  static bool TypeMatches(uint8_t types, const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        return types & kTNull;
      case Value::Kind::kBool:
        return types & kTBool;
      case Value::Kind::kObject:
        return types & kTObject;
      case Value::Kind::kArray:
        return types & kTArray;
      case Value::Kind::kString:
        return types & kTString;
      case Value::Kind::kNumber:
        // "number" takes whole numbers too, and "integer" goes by value, so 3.0 and 3e0 satisfy
        // it.
        return (types & kTNumber) ||
               ((types & kTInteger) && NumberIsInteger(v.Text()));
    }
    return false;
  }

  // Lists names in the table's order, not the schema's: ["string", "null"] prints as "null or
  // string".
  static std::string TypeList(uint8_t types) {
    static const std::pair<uint8_t, const char*> kNames[] = {
        {kTNull, "null"},      {kTBool, "boolean"},  {kTObject, "object"},
        {kTArray, "array"},    {kTNumber, "number"}, {kTString, "string"},
        {kTInteger, "integer"}};
    std::string out;
    for (auto [bit, name] : kNames) {
      if (types & bit) out += (out.empty() ? "" : " or ") + std::string(name);
    }
    return out;
  }

  const Schema::Impl& impl_;
  // Null when called from IsValid; Fail touches it just when collecting, so a collecting run needs
  // a real vector.
  std::vector<SchemaError>* out_;
  std::vector<Segment> path_;
  size_t depth_ = 0;
};

}  // namespace

Schema Schema::Compile(const Value& document, const SchemaOptions& options) {
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  // Throws on the first problem, before a Schema exists, so a caller cannot get hold of a
  // half-compiled one.
  Compiler(*impl, document).Run();
  Schema s;
  s.impl_ = std::move(impl);
  return s;
}

Schema Schema::Compile(std::string_view text, const SchemaOptions& options) {
  ParseOptions po;
  po.max_depth = 256;
  Value doc;
  try {
    // Parse alone is inside the try: its errors are wrapped as ErrSchema, which those of the
    // compile step already carry, so a caller handles one kind for both.
    doc = Parse(text, po);
  } catch (const core::Error& e) {
    throw core::Error::Wrap(ErrSchema, "parse schema", e);
  }
  return Compile(doc, options);
}

// An empty result means valid. Exceeding the depth limit is thrown as ErrSchemaTooDeep and does
// not appear in the list.
std::vector<SchemaError> Schema::Validate(const Value& instance) const {
  std::vector<SchemaError> out;
  Evaluator(*impl_, &out).Eval(0, instance, true);
  return out;
}

bool Schema::IsValid(const Value& instance) const {
  return Evaluator(*impl_, nullptr).Eval(0, instance, false);
}

const std::string& Schema::id() const { return impl_->id; }

// Takes raw, unescaped segments and writes them in the form used for instance locations in errors,
// so the two can be compared; an empty list gives "/", as for the root.
std::string JsonPointer(const std::vector<std::string>& segments) {
  if (segments.empty()) return "/";
  std::string out;
  for (const auto& s : segments) out += "/" + EscapeSegment(s);
  return out;
}

}  // namespace json
