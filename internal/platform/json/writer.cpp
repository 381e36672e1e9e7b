#include "internal/platform/json/writer.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "internal/platform/core/text.h"

namespace json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// PlainByte for every byte value, looked up per byte.
constexpr auto kSafe = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = PlainByte(static_cast<unsigned char>(c));
  return t;
}();

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// Whether any byte of the word equals b.
constexpr uint64_t HasByte(uint64_t v, unsigned char b) {
  uint64_t x = v ^ (kOnes * b);
  return (x - kOnes) & ~x & kHigh;
}

// Whether all eight bytes are plain, tested at once.
inline bool WordPlain(uint64_t v) {
  uint64_t bad = v & kHigh;                 // not ASCII
  bad |= (v - kOnes * 0x20) & ~v & kHigh;   // a control character
  bad |= HasByte(v, '"') | HasByte(v, '\\') | HasByte(v, '<') | HasByte(v, '>') |
         HasByte(v, '&');
  return bad == 0;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  // The two- and three-byte forms inline: no overlong form, no surrogate.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) >= 0xA0) return 0;
    return 3;
  }
  core::DecodedRune d = core::DecodeRune(s, i);
  return d.rune == core::kRuneError && d.size == 1 ? 0 : d.size;
}

// Length of the plain run at the start of s.
size_t PlainPrefix(std::string_view s) {
  const char* d = s.data();
  const size_t n = s.size();
  size_t i = 0;
#ifdef __SSE2__
  // Sixteen bytes at a time: a signed compare below 0x20 also catches every
  // byte from 0x80 up.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'),
                gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  auto plain16 = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i bad = _mm_cmplt_epi8(v, space);
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, quote));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, backslash));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, lt));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, gt));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, amp));
    return _mm_movemask_epi8(bad) == 0;
  };
  while (i + 16 <= n && plain16(d + i)) i += 16;
  if (i + 16 > n && i < n && n >= 16 && plain16(d + n - 16)) return n;
#endif
  while (i + 8 <= n) {
    uint64_t v;
    std::memcpy(&v, d + i, 8);
    if (!WordPlain(v)) break;
    i += 8;
  }
  if (i + 8 > n && i < n && n >= 8) {
    // The last partial word, as the final eight bytes (some seen already).
    uint64_t v;
    std::memcpy(&v, d + n - 8, 8);
    if (WordPlain(v)) return n;
  }
  while (i < n && kSafe[static_cast<unsigned char>(d[i])]) ++i;
  return i;
}

// Appends the separator (0 for none), then `"`, the text and `"` as one
// block. The capacity grows as for any append.
void AppendPlainQuoted(std::string& out, char sep, std::string_view text, char tail) {
  const size_t old = out.size();
  const size_t n = text.size() + 2 + (sep != 0) + (tail != 0);
  // Writes from the old end and answers the new length itself: the length
  // handed to the callback may be the grown capacity.
  out.resize_and_overwrite(old + n, [&](char* p, size_t) {
    char* q = p + old;
    if (sep != 0) *q++ = sep;
    *q++ = '"';
    std::memcpy(q, text.data(), text.size());
    q += text.size();
    *q++ = '"';
    if (tail != 0) *q++ = tail;
    return static_cast<size_t>(q - p);
  });
}

// The quoted string after an optional separator (0 for none); its first
// `plain` bytes are known to need no escaping.
void AppendQuotedFrom(std::string& out, char sep, std::string_view s, size_t plain) {
  const size_t n = s.size();
  size_t i = plain;
  if (i == n) {
    AppendPlainQuoted(out, sep, s, 0);
    return;
  }
  out.reserve(out.size() + n + 8);
  if (sep != 0) {
    const char open[2] = {sep, '"'};
    out.append(open, 2);
  } else {
    out.push_back('"');
  }
  const char* d = s.data();
  size_t start = 0;  // start of the pending run copied verbatim
  while (i < n) {
    while (i + 8 <= n) {
      uint64_t v;
      std::memcpy(&v, d + i, 8);
      if (!WordPlain(v)) break;
      i += 8;
    }
    while (i < n && kSafe[static_cast<unsigned char>(d[i])]) ++i;
    if (i == n) break;
    unsigned char c = static_cast<unsigned char>(d[i]);
    if (c < 0x80) {
      out.append(d + start, i - start);
      switch (c) {
        case '"':
          out.append("\\\"", 2);
          break;
        case '\\':
          out.append("\\\\", 2);
          break;
        case '\n':
          out.append("\\n", 2);
          break;
        case '\r':
          out.append("\\r", 2);
          break;
        case '\t':
          out.append("\\t", 2);
          break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      out.append(d + start, i - start);
      out.append("\\ufffd", 6);
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(d[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(d[i + 2]) & 0xFE) == 0xA8) {
      out.append(d + start, i - start);
      out.append(static_cast<unsigned char>(d[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(d + start, n - start);
  out.push_back('"');
}

void AppendQuotedAfter(std::string& out, char sep, std::string_view s) {
  AppendQuotedFrom(out, sep, s, PlainPrefix(s));
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) { AppendQuotedAfter(out, 0, s); }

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
  const char sep = Separator();
  if (sep != 0) {
    out_.append(",{", 2);
  } else {
    out_.push_back('{');
  }
  after_key_ = false;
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
  const char sep = Separator();
  if (sep != 0) {
    out_.append(",[", 2);
  } else {
    out_.push_back('[');
  }
  after_key_ = false;
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  after_key_ = false;
  return *this;
}

Writer& Writer::Key(Name k) {
  if (!k.Plain()) return DynamicKey(k.Text());
  AppendPlainQuoted(out_, need_comma_ ? ',' : 0, k.Text(), ':');
  after_key_ = true;
  need_comma_ = true;
  return *this;
}

Writer& Writer::Member(Name k, std::string_view v) {
  const std::string_view t = k.Text();
  if (!k.Plain()) return Key(k).String(v);
  const size_t plain = PlainPrefix(v);
  if (plain != v.size()) {
    Key(k);
    AppendQuotedFrom(out_, 0, v, plain);
    after_key_ = false;
    need_comma_ = true;
    return *this;
  }
  const bool comma = need_comma_;
  const size_t old = out_.size();
  out_.resize_and_overwrite(old + comma + t.size() + v.size() + 5, [&](char* p, size_t) {
    char* q = p + old;
    if (comma) *q++ = ',';
    *q++ = '"';
    std::memcpy(q, t.data(), t.size());
    q += t.size();
    *q++ = '"';
    *q++ = ':';
    *q++ = '"';
    std::memcpy(q, v.data(), v.size());
    q += v.size();
    *q++ = '"';
    return static_cast<size_t>(q - p);
  });
  after_key_ = false;
  need_comma_ = true;
  return *this;
}

Writer& Writer::DynamicKey(std::string_view k) {
  AppendQuotedAfter(out_, need_comma_ ? ',' : 0, k);
  out_.push_back(':');
  after_key_ = true;
  need_comma_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  AppendQuotedAfter(out_, Separator(), s);
  after_key_ = false;
  need_comma_ = true;
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  fmt::format_int f(v);
  out_.append(f.data(), f.size());
  need_comma_ = true;
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  fmt::format_int f(v);
  out_.append(f.data(), f.size());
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
  out_.append("null", 4);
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
