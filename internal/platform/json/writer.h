// JSON writer: compact output, members in the order written, strings escaped
// as AppendQuoted states.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <concepts>

namespace json {

// Bytes written inside a JSON string as they are.
constexpr bool PlainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// A member name written in the source: whether it needs escaping is decided
// when the program is compiled, so a plain one is copied as it stands.
class Name {
 public:
  template <size_t N>
  consteval Name(const char (&s)[N]) : data_(s), size_(N - 1) {
    static_assert(N - 1 <= UINT32_MAX);
    for (size_t i = 0; i + 1 < N; ++i) {
      plain_ = plain_ && PlainByte(static_cast<unsigned char>(s[i]));
    }
  }
  std::string_view Text() const { return {data_, size_}; }
  bool Plain() const { return plain_; }

 private:
  // Sixteen bytes, so that a name goes to the writer in registers.
  const char* data_;
  uint32_t size_;
  bool plain_ = true;
};

// Appends compact JSON to `out`; commas and colons are automatic.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(Name k);
  // A name known only at run time (string literals take the overload above).
  template <class S>
    requires std::convertible_to<const S&, std::string_view> &&
             (!std::is_array_v<S>)
  Writer& Key(const S& k) {
    return DynamicKey(std::string_view(k));
  }
  Writer& String(std::string_view s);
  // Key(k).String(v) in one step, for documents of many members.
  Writer& Member(Name k, std::string_view v);
  struct StringMember {
    Name name;
    std::string_view value;
  };
  // Member(name, value) for each in turn, the output's room checked once.
  Writer& Members(std::initializer_list<StringMember> members);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // An exact number text (e.g. a decimal kept as text), written as is.
  Writer& Number(std::string_view exact_text);
  // An already-encoded JSON value, written as is.
  Writer& Raw(std::string_view encoded_value);

  // Optional members: the value, or null when absent.
  Writer& OptString(const std::optional<std::string>& s) { return s ? String(*s) : Null(); }
  Writer& OptInt(const std::optional<int64_t>& v) { return v ? Int(*v) : Null(); }
  Writer& OptBool(const std::optional<bool>& v) { return v ? Bool(*v) : Null(); }
  // `write(*this, *v)`, or null when absent.
  template <class T, class F>
  Writer& Opt(const std::optional<T>& v, F&& write) {
    if (!v) return Null();
    write(*this, *v);
    return *this;
  }

  std::string& Out() { return out_; }

 private:
  void BeforeValue();
  // What a value needs before it: a comma after an earlier member or
  // element, nothing right after a key.
  char Separator() const { return need_comma_ && !after_key_ ? ',' : 0; }
  Writer& DynamicKey(std::string_view k);

  std::string& out_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

// Appends `s` as one quoted JSON string: `"` and `\` escaped, \n \r \t as
// such, other control characters as \u00xx, < > & U+2028 U+2029 as \uXXXX,
// and every byte that is not valid UTF-8 as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// The compact JSON laid out one member or element per line, each level
// indented by `indent`, a blank after each colon; empty objects and arrays
// stay "{}" and "[]". No line end follows the value.
std::string Indent(std::string_view compact, std::string_view indent);

// Ends an HTTP answer body: JSON documents on the wire end with a newline.
inline void AppendNewline(std::string& out) { out.push_back('\n'); }

}  // namespace json
