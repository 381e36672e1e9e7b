/*
 * Classifies a byte string by comparing its opening bytes with signature tables, plain prefixes
 * and two small header parsers, and returns the type name of the first match. SniffMediaType runs
 * the groups in a fixed order, and a group that finds nothing hands the same bytes on to the next.
 * Table rules go through MatchMasked, while MP4 and WebM need a walk through their headers.
 * Nothing is kept between calls: the tables are constant and the helpers return pointers to string
 * literals.
 */
#include "internal/rfq/sniff.h"

#include <cstdint>
#include <vector>

namespace rfq {
namespace {

using Bytes = std::string_view;

// The cast matters where char is signed: 0x89 would otherwise be negative and fail comparisons or
// spoil shifts. Callers must keep i below s.size().
uint8_t At(Bytes s, size_t i) { return static_cast<uint8_t>(s[i]); }

bool IsWhitespace(uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

bool IsTagTerminating(uint8_t b) { return b == 0x20 || b == 0x3E; }

// Pattern matching with a mask; "?" positions have mask 0x00.
bool MatchMasked(Bytes input, Bytes pattern, Bytes mask, bool skip_whitespace) {
  size_t s = 0;
  if (skip_whitespace) {
    while (s < input.size() && IsWhitespace(At(input, s))) ++s;
  }
  // s never passes input.size(), so this subtraction cannot wrap.
  if (input.size() - s < pattern.size()) return false;
  // The mask is indexed along with the pattern, so it must be at least as long.
  for (size_t p = 0; p < pattern.size(); ++p, ++s) {
    // Only the input byte is masked, so a pattern byte must be zero where its mask is zero: a size
    // byte 0x10 & 0x00 gives 0x00 and matches.
    if ((At(input, s) & At(mask, p)) != At(pattern, p)) return false;
  }
  return true;
}

// substr clamps the length, so an input shorter than the pattern compares unequal instead of
// reading past its end.
bool StartsWith(Bytes input, Bytes pattern) {
  return input.substr(0, pattern.size()) == pattern;
}

// Case-insensitive HTML opener after optional white space, followed by a
// tag-terminating byte.
bool MatchHtml(Bytes input, Bytes upper_pattern) {
  size_t s = 0;
  while (s < input.size() && IsWhitespace(At(input, s))) ++s;
  // The extra byte is the terminator read after the loop; a tag cut off right after its name does
  // not match.
  if (input.size() - s < upper_pattern.size() + 1) return false;
  for (size_t p = 0; p < upper_pattern.size(); ++p, ++s) {
    uint8_t b = At(input, s);
    uint8_t want = At(upper_pattern, p);
    // Clearing bit 0x20 folds 'd' (0x64) to 'D' (0x44). It is done only for letters, so '<', '!'
    // or the '1' of "<H1" must match exactly.
    if (want >= 'A' && want <= 'Z') b &= 0xDF;
    if (b != want) return false;
  }
  return IsTagTerminating(At(input, s));
}

struct MaskedRule {
  std::string_view pattern;
  std::string_view mask;
  const char* type;
};

using namespace std::string_view_literals;

const char* MatchImage(Bytes h) {
  // The sv literals carry their length, so patterns and masks keep their zero bytes; a plain C
  // string would end at the first one.
  static const MaskedRule kRules[] = {
      {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
      {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
      {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
      {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
  };
  for (const auto& r : kRules) {
    if (MatchMasked(h, r.pattern, r.mask, false)) return r.type;
  }
  return nullptr;
}

bool MatchMp4(Bytes h) {
  // Twelve bytes cover the box size, "ftyp" and the first brand.
  if (h.size() < 12) return false;
  uint32_t box = (uint32_t{At(h, 0)} << 24) | (uint32_t{At(h, 1)} << 16) |
                 (uint32_t{At(h, 2)} << 8) | uint32_t{At(h, 3)};
  // The whole box must lie within the bytes given: a size of 0x18 (24) needs at least 24 bytes,
  // and 600 can never fit in the 512 passed in.
  if (h.size() < box || box % 4 != 0) return false;
  if (h.substr(4, 4) != "ftyp") return false;
  if (h.substr(8, 3) == "mp4") return true;
  // Further brands start at 16, because bytes 12 to 15 hold a version number. A 24-byte box is
  // tried at 16 and 20.
  for (size_t read = 16; read < box; read += 4) {
    if (read + 3 <= h.size() && h.substr(read, 3) == "mp4") return true;
  }
  return false;
}

bool MatchWebm(Bytes h) {
  if (h.size() < 4 || h.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  size_t iter = 4;
  while (iter < h.size() && iter < 38) {
    if (iter + 1 < h.size() && At(h, iter) == 0x42 && At(h, iter + 1) == 0x82) {
      iter += 2;
      if (iter >= h.size()) break;
      // Size of the variable-length integer that follows.
      size_t size = 1;
      uint8_t mask = 0x80;
      // Leading zero bits give the integer's length: 0x84 has its top bit set, so size stays 1,
      // while 0x40 gives 2.
      while (size < 8 && size < h.size() && (At(h, iter) & mask) == 0) {
        mask >>= 1;
        ++size;
      }
      iter += size;
      if (iter + 4 >= h.size()) break;
      // "webm" after optional zero padding.
      size_t s = iter;
      while (s < h.size() && At(h, s) == 0x00) ++s;
      if (h.size() - s >= 4 && h.substr(s, 4) == "webm") return true;
    }
    ++iter;
  }
  return false;
}

const char* MatchAudioVideo(Bytes h) {
  // Some literals are split after \x00 because a following 'A' is a hex digit and would be read as
  // part of the escape.
  static const MaskedRule kRules[] = {
      {".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"},
      {"FORM\x00\x00\x00\x00" "AIFF"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
      {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
      {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
      {"RIFF\x00\x00\x00\x00" "AVI "sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVE"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
  };
  for (const auto& r : kRules) {
    if (MatchMasked(h, r.pattern, r.mask, false)) return r.type;
  }
  if (MatchMp4(h)) return "video/mp4";
  if (MatchWebm(h)) return "video/webm";
  return nullptr;
}

const char* MatchArchive(Bytes h) {
  if (StartsWith(h, "\x1F\x8B\x08"sv)) return "application/x-gzip";
  if (StartsWith(h, "PK\x03\x04"sv)) return "application/zip";
  if (StartsWith(h, "Rar \x1A\x07\x00"sv)) return "application/x-rar-compressed";
  return nullptr;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, as do all bytes from
// 0x20 up, so UTF-8 passes.
bool HasBinaryByte(Bytes h) {
  for (size_t i = 0; i < h.size(); ++i) {
    uint8_t b = At(h, i);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string SniffMediaType(std::string_view content) {
  Bytes h = content.substr(0, kSniffLength);

  static const std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE", "<B",     "<BODY", "<BR", "<P", "<!--"};
  for (auto p : kHtml) {
    if (MatchHtml(h, p)) return "text/html";
  }
  if (MatchMasked(h, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true)) return "text/xml";
  if (StartsWith(h, "%PDF-")) return "application/pdf";

  if (StartsWith(h, "%!PS-Adobe-")) return "application/postscript";
  // Byte-order marks are tested before HasBinaryByte, since UTF-16 text usually contains zero
  // bytes that would make it binary.
  if (StartsWith(h, "\xFE\xFF"sv) || StartsWith(h, "\xFF\xFE"sv) ||
      StartsWith(h, "\xEF\xBB\xBF"sv)) {
    return "text/plain";
  }

  if (const char* t = MatchImage(h)) return t;
  if (const char* t = MatchAudioVideo(h)) return t;
  if (const char* t = MatchArchive(h)) return t;
  // Empty content also ends here and is reported as text.
  if (!HasBinaryByte(h)) return "text/plain";
  return "application/octet-stream";
}

}  // namespace rfq
