// Strict JSON reading: a value tree of our own with members in document order
// and numbers kept as their exact text, parsed through nlohmann's SAX reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"

namespace json {

// Parse failures; every one also carries ErrInvalidJson.
inline const core::ErrorKind ErrInvalidJson{"invalid JSON"};
inline const core::ErrorKind ErrDuplicateKey{"duplicate object key"};
inline const core::ErrorKind ErrTooDeep{"JSON nested too deeply"};
inline const core::ErrorKind ErrTrailingData{"data after top-level value"};
// Decoding a parsed value into a struct: wrong type, unknown member.
inline const core::ErrorKind ErrDecode{"JSON decode"};
inline const core::ErrorKind ErrUnknownMember{"unknown JSON member"};

struct Member;

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;
  static Value MakeBool(bool b);
  static Value MakeNumber(std::string text);  // text must be a JSON number
  static Value MakeString(std::string s);
  static Value MakeArray();
  static Value MakeObject();

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }

  bool Bool() const { return bool_; }
  // The string's value, or a number's exact text as written (an integer is
  // rewritten from its value, so only "-0" comes back as "0").
  const std::string& Text() const { return text_; }
  const std::vector<Value>& Items() const { return items_; }
  std::vector<Value>& Items() { return items_; }
  const std::vector<Member>& Members() const { return members_; }
  std::vector<Member>& Members() { return members_; }

  // The member with exactly this name (the last one when a name repeats), or nullptr (also for non-objects).
  const Value* Find(std::string_view key) const;

 private:
  friend class TreeBuilder;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
};

struct ParseOptions {
  // A repeated member name in one object (after unescaping) is an error.
  bool detect_duplicates = true;
  // Deepest nesting of arrays and objects accepted; clamped to kMaxDepthLimit.
  size_t max_depth = 64;
  // When true only the first value is read and whatever follows is ignored;
  // when false only white space may follow it.
  bool allow_trailing = false;
  // When false a string or member name holding U+0000 is refused.
  bool allow_nul = true;
};

inline constexpr size_t kMaxDepthLimit = 1000;

// Parses one JSON value. Invalid UTF-8, bad syntax, numbers out of double
// range, too-deep nesting, duplicates and trailing data (as configured) throw
// core::Error with ErrInvalidJson (and the specific kind).
Value Parse(std::string_view text, const ParseOptions& options = {});

// The parts of one JSON text in document order, as Scan reads them. Numbers
// come as the text Parse keeps for them; true, false and null as Literal with
// that word.
class Events {
 public:
  virtual ~Events() = default;
  virtual void StartObject() = 0;
  virtual void Key(std::string& name) = 0;
  virtual void EndObject() = 0;
  virtual void StartArray() = 0;
  virtual void EndArray() = 0;
  virtual void String(std::string& s) = 0;
  virtual void Number(const std::string& text) = 0;
  virtual void Literal(std::string_view word) = 0;
};

// Reads one JSON value with Parse's checks, limits and errors, handing its
// parts to `events` instead of building a tree: for reading a few members of
// a large document. Repeated member names are passed on as they come
// (detect_duplicates is not looked at).
void Scan(std::string_view text, Events& events, const ParseOptions& options = {});

// Scan over a text read a piece at a time, for texts too large to hold:
// `read` puts up to `size` bytes into `buf` and returns how many, 0 at the
// end. The checks, limits and errors are Scan's.
void ScanStream(const std::function<std::size_t(char* buf, std::size_t size)>& read,
                Events& events, const ParseOptions& options = {});

// Writes the value compactly with the writer's escaping.
class Writer;
void WriteValue(Writer& w, const Value& v);
std::string Serialize(const Value& v);

// The case-insensitive member-name fold: ASCII letters, plus the non-ASCII
// letters that fold onto ASCII ones (U+212A, U+017F, U+0130, U+0131).
std::string FoldName(std::string_view name);

// The value, or an object without members when it is null (a null body
// reads as an empty object).
const Value& ObjectOrEmpty(const Value& v);

// Reads one object into a struct strictly: members outside `allowed` are
// refused, typed getters say which member has the wrong type. Absent and null
// members both read as empty (nullopt / nullptr): the target keeps its value.
// Errors are core::Error with ErrDecode (and ErrUnknownMember), text naming
// the member: `json: unknown member "x"`, `json: member "x": want a string`.
class ObjectReader {
 public:
  enum class Match { kExact, kCaseInsensitive };

  // Throws when `v` is not an object or holds a member not allowed.
  ObjectReader(const Value& v, std::initializer_list<std::string_view> allowed,
               Match match = Match::kExact);
  ObjectReader(const Value& v, const std::vector<std::string_view>& allowed,
               Match match = Match::kExact);

  // The value given for an allowed name (the last matching member), null included; nullptr when absent.
  const Value* Find(std::string_view name) const;
  bool Has(std::string_view name) const;

  std::optional<std::string> String(std::string_view name) const;
  std::optional<bool> Bool(std::string_view name) const;
  std::optional<int64_t> Int(std::string_view name) const;
  std::optional<uint64_t> Uint(std::string_view name) const;
  // A JSON number's exact text.
  std::optional<std::string> Number(std::string_view name) const;
  const Value* Object(std::string_view name) const;
  const Value* Array(std::string_view name) const;

  // Convenience: throws `json: missing member "x"` when absent or null.
  std::string RequireString(std::string_view name) const;

 private:
  void Init(const Value& v, const std::string_view* names, size_t count);
  [[noreturn]] static void Fail(std::string_view name, std::string_view want);

  Match match_;
  std::vector<std::string_view> names_;
  std::vector<const Value*> found_;  // per allowed name
};

}  // namespace json
