/*
 * Reads text as UTF-8 one character at a time and converts it to and from percent, hexadecimal and
 * quoted forms. DecodeRune is the base: validation, repair, counting, trimming, control checks and
 * quoting advance by the size it returns, so they agree on what an invalid byte is. It reports
 * such a byte as U+FFFD with size 1, whereas a genuine U+FFFD in the text has size 3; callers that
 * must tell them apart look at the size as well. The functions share no mutable state, and the
 * decoders report bad input as nullopt.
 */
#include "internal/platform/core/text.h"

namespace core {

DecodedRune DecodeRune(std::string_view s, std::size_t pos) {
  // Size 0 would stall a loop that advances by it, so callers test the position before decoding.
  if (pos >= s.size()) return {kRuneError, 0};
  auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(s[pos + i]);
  };
  const std::size_t left = s.size() - pos;
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  // Bounds of the second byte narrow for E0, ED, F0 and F4 so that overlong
  // forms, surrogates and values above U+10FFFF are refused.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t n;
  char32_t r;
  // C0 and C1 could only start overlong forms, and bytes from F5 up would exceed U+10FFFF; they
  // fall to the last branch, as do stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // Only the first byte is consumed on failure, so the bytes after it are examined afresh: E2 82
  // "a" gives two errors and then "a".
  if (left < n) return {kRuneError, 1};
  unsigned char b1 = byte(1);
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  // Each continuation byte adds six bits. For E5 B7 A5, r goes from 0x05 to 0x177 to 0x5DE5.
  r = (r << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < n; ++i) {
    unsigned char b = byte(i);
    if (b < 0x80 || b > 0xBF) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII shortcut; NUL passes here too, which is why StorableText looks for it separately.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      // The replacement takes three bytes for one, so the result can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s, i).size) ++count;
  return count;
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so neither value is ever encoded as such.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // The lead byte carries the top bits, each later byte six more: U+00E9 gives 0xC0|3 = C3 and
    // 0x80|0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool HasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Decoding separates the character U+0085 (C2 85), which counts as a control, from a lone byte
    // 85, which is invalid and does not.
    auto r = DecodeRune(s, i);
    if (IsControl(r.rune)) return true;
    i += r.size;
  }
  return false;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      // The range stops short of U+200B, the zero-width space, which is not white space.
      return r >= U'\u2000' && r <= U'\u200A';
  }
}

// Returns a view into the caller's text, so it is valid only as long as that text is. All-space
// input gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s, start);
    if (!IsSpace(d.rune)) break;
    start += d.size;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character (at most 4 bytes).
    std::size_t begin = end - 1;
    // Stopping at `start` keeps the backward scan out of the part already trimmed at the front.
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    // For "a" E3 80 the scan stops at E3, which decodes as one bad byte ending before `end`, so
    // the cut character stays.
    DecodedRune d = DecodeRune(s, begin);
    if (begin + d.size != end) {
      // Not one whole character ending here: an invalid byte, not a space.
      break;
    }
    if (!IsSpace(d.rune)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" has i + 2 == 2 == size and is refused, while "%41" passes and
      // gives 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigitValue(s[i + 1]);
      int lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // The loop's own ++i takes the third character. Output is not scanned again, so "%2B" stays
      // a plus even when plus means space.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PercentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // NUL is escaped even if `keep` contains it. A '%' is escaped too unless `keep` lists it,
    // which would make the result ambiguous to decode.
    if (alnum || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  // An even length also guarantees that text[i + 1] exists below. Empty text decodes to an empty
  // string, not nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigitValue(text[i]);
    int lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

bool StorableText(std::string_view s) {
  return s.find('\0') == std::string_view::npos && ValidUTF8(s);
}

std::string QuoteText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      DecodedRune r = DecodeRune(s, i);
      // A valid non-ASCII character has size 2 to 4 and is copied whole; an invalid byte has size
      // 1 and falls through to the \xHH branch, so FF becomes \xff.
      if (r.size > 1) {
        out.append(s.substr(i, r.size));
        i += r.size;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f || c >= 0x80) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace core
