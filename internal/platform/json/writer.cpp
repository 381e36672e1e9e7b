#include "internal/platform/json/writer.h"

#include <fmt/format.h>

#include <array>

#include "internal/platform/core/text.h"

namespace json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that are written unescaped.
constexpr bool SafeAscii(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// SafeAscii for every byte value (false from 0x80 up), looked up per byte.
constexpr auto kSafe = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x80; ++c)
    t[c] = SafeAscii(static_cast<unsigned char>(c));
  return t;
}();

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  core::DecodedRune d = core::DecodeRune(s, i);
  return d.rune == core::kRuneError && d.size == 1 ? 0 : d.size;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;  // start of the pending run copied verbatim
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    while (i < n && kSafe[static_cast<unsigned char>(s[i])]) ++i;
    if (i == n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.substr(start, i - start));
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028"
                                                              : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

void Writer::BeforeValue() {
  if (need_comma_ && !after_key_) out_.push_back(',');
  after_key_ = false;
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
  after_key_ = false;
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  after_key_ = false;
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  if (need_comma_) out_.push_back(',');
  AppendQuoted(out_, k);
  out_.push_back(':');
  after_key_ = true;
  need_comma_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
  need_comma_ = true;
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_.append("null");
  need_comma_ = true;
  return *this;
}

Writer& Writer::Number(std::string_view exact_text) {
  BeforeValue();
  out_.append(exact_text);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Raw(std::string_view encoded_value) {
  BeforeValue();
  out_.append(encoded_value);
  need_comma_ = true;
  return *this;
}

std::string Indent(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace json
