#include "internal/platform/json/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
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

#ifndef __SSE2__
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
#endif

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

#ifdef __SSE2__
// One bit per byte of the sixteen that is not plain: a signed compare below
// 0x20 also catches every byte from 0x80 up. '"' (0x22) and '&' (0x26) are
// the only bytes that give 0x26 with bit 2 set, '<' (0x3C) and '>' (0x3E)
// the only ones that give 0x3E with bit 1 set.
inline unsigned BadMask(__m128i v) {
  __m128i bad = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote_amp = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26));
  const __m128i angles = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  bad = _mm_or_si128(_mm_or_si128(bad, quote_amp), _mm_or_si128(angles, backslash));
  return static_cast<unsigned>(_mm_movemask_epi8(bad));
}

inline unsigned BadMask16(const char* at) {
  return BadMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}
#endif

// Index of the first byte at or after i that is not plain, or n. Most texts
// are short, so the tail is checked in one step too, never byte by byte.
inline size_t PlainRun(const char* d, size_t i, size_t n) {
#ifdef __SSE2__
  for (; i + 16 <= n; i += 16) {
    if (const unsigned m = BadMask16(d + i)) return i + static_cast<size_t>(__builtin_ctz(m));
  }
  if (i == n) return n;
  const size_t rest = n - i;
  if (n >= 16) {
    // The final sixteen bytes; the ones already seen are shifted out.
    const unsigned m = BadMask16(d + n - 16) >> (16 - rest);
    return m != 0 ? i + static_cast<size_t>(__builtin_ctz(m)) : n;
  }
  // A short text: its bytes gathered by overlapping loads inside it (so
  // nothing past its end is read), plain filler in the other lanes. Only a
  // text that is not all plain is walked byte by byte.
  constexpr uint64_t kFiller = 0x6161616161616161ULL;  // "aaaaaaaa"
  const auto byte = [&](size_t k) { return static_cast<uint64_t>(static_cast<unsigned char>(d[k])); };
  uint64_t lo;
  uint64_t hi = kFiller;
  if (rest >= 8) {
    std::memcpy(&lo, d + i, 8);
    std::memcpy(&hi, d + n - 8, 8);
  } else if (rest >= 4) {
    uint32_t a, b;
    std::memcpy(&a, d + i, 4);
    std::memcpy(&b, d + n - 4, 4);
    lo = a | uint64_t{b} << 32;
  } else {
    lo = byte(i) | byte(i + rest / 2) << 8 | byte(n - 1) << 16 | (kFiller << 24);
  }
  if (BadMask(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo))) == 0) {
    return n;
  }
  while (i < n && kSafe[static_cast<unsigned char>(d[i])]) ++i;
  return i;
#else
  while (i + 8 <= n) {
    uint64_t v;
    std::memcpy(&v, d + i, 8);
    if (!WordPlain(v)) break;
    i += 8;
  }
  while (i < n && kSafe[static_cast<unsigned char>(d[i])]) ++i;
  return i;
#endif
}

// Length of the plain run at the start of s.
size_t PlainPrefix(std::string_view s) { return PlainRun(s.data(), 0, s.size()); }

// Copies n bytes. Most member names and values are short: those move with
// two overlapping loads and stores inside both ranges, without a call.
inline void CopyBytes(char* dst, const char* src, size_t n) {
  if (n >= 8) {
    if (n > 32) {
      std::memcpy(dst, src, n);
    } else if (n >= 16) {
#ifdef __SSE2__
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + n - 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + n - 16), b);
#else
      std::memcpy(dst, src, n);
#endif
    } else {
      uint64_t a, b;
      std::memcpy(&a, src, 8);
      std::memcpy(&b, src + n - 8, 8);
      std::memcpy(dst, &a, 8);
      std::memcpy(dst + n - 8, &b, 8);
    }
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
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
    CopyBytes(q, text.data(), text.size());
    q += text.size();
    *q++ = '"';
    if (tail != 0) *q++ = tail;
    return static_cast<size_t>(q - p);
  });
}

// Texts are escaped in slices of this size straight into the output, each
// with room for its worst case of six bytes out per byte in.
constexpr size_t kSlice = 4096;

// Writes s[i, end) escaped at q and answers where writing stopped and the
// index reached: `end`, or up to three bytes past it when a UTF-8 sequence
// starts before it. Writes at most 6 bytes per byte read.
std::pair<char*, size_t> EscapeRun(char* q, std::string_view s, size_t i, size_t end) {
  const char* d = s.data();
  while (i < end) {
    const size_t run = PlainRun(d, i, end);
    CopyBytes(q, d + i, run - i);
    q += run - i;
    i = run;
    if (i == end) break;
    const unsigned char c = static_cast<unsigned char>(d[i]);
    if (c < 0x80) {
      const char* esc;
      switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        default: esc = nullptr;
      }
      if (esc != nullptr) {
        q[0] = esc[0];
        q[1] = esc[1];
        q += 2;
      } else {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::memcpy(q, u, 6);
        q += 6;
      }
      ++i;
    } else if (const size_t len = Utf8SequenceLength(s, i); len == 0) {
      std::memcpy(q, "\\ufffd", 6);
      q += 6;
      ++i;
    } else if (len == 3 && c == 0xE2 && static_cast<unsigned char>(d[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(d[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
      std::memcpy(q, static_cast<unsigned char>(d[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
      q += 6;
      i += 3;
    } else {
      CopyBytes(q, d + i, len);
      q += len;
      i += len;
    }
  }
  return {q, i};
}

// The quoted string after an optional separator (0 for none); its first
// `plain` bytes are known to need no escaping. The text is escaped in slices
// straight into the output, each slice with room for its worst case.
void AppendQuotedFrom(std::string& out, char sep, std::string_view s, size_t plain) {
  const size_t n = s.size();
  if (plain == n) {
    AppendPlainQuoted(out, sep, s, 0);
    return;
  }
  size_t i = plain;
  {
    const size_t old = out.size();
    out.resize_and_overwrite(old + plain + 2, [&](char* p, size_t) {
      char* q = p + old;
      if (sep != 0) *q++ = sep;
      *q++ = '"';
      CopyBytes(q, s.data(), plain);
      return static_cast<size_t>(q + plain - p);
    });
  }
  while (i < n) {
    const size_t end = std::min(n, i + kSlice);
    const size_t old = out.size();
    out.resize_and_overwrite(old + 6 * (end - i + 3) + 1, [&](char* p, size_t) {
      auto [q, next] = EscapeRun(p + old, s, i, end);
      i = next;
      if (i == n) *q++ = '"';
      return static_cast<size_t>(q - p);
    });
  }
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

namespace {

// Writes `"name":"value"` at q, after a comma when asked; the name is plain
// and the value at most kSlice bytes, so MemberRoom bytes always suffice.
char* PutMember(char* q, bool comma, Name k, std::string_view v) {
  const std::string_view t = k.Text();
  if (comma) *q++ = ',';
  *q++ = '"';
  CopyBytes(q, t.data(), t.size());
  q += t.size();
  *q++ = '"';
  *q++ = ':';
  *q++ = '"';
  const size_t plain = PlainRun(v.data(), 0, v.size());
  CopyBytes(q, v.data(), plain);
  q += plain;
  if (plain != v.size()) q = EscapeRun(q, v, plain, v.size()).first;
  *q++ = '"';
  return q;
}

size_t MemberRoom(Name k, std::string_view v) { return k.Text().size() + 6 * v.size() + 6; }

}  // namespace

Writer& Writer::Member(Name k, std::string_view v) { return Members({{k, v}}); }

Writer& Writer::Members(std::initializer_list<StringMember> members) {
  size_t room = 0;
  for (const StringMember& m : members) {
    if (!m.name.Plain() || m.value.size() > kSlice) {
      for (const StringMember& each : members) Key(each.name).String(each.value);
      return *this;
    }
    room += MemberRoom(m.name, m.value);
  }
  if (members.size() == 0) return *this;
  bool comma = need_comma_;
  const size_t old = out_.size();
  out_.resize_and_overwrite(old + room, [&](char* p, size_t) {
    char* q = p + old;
    for (const StringMember& m : members) {
      q = PutMember(q, comma, m.name, m.value);
      comma = true;
    }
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
