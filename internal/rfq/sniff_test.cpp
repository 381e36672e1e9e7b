/*
 * Checks the sniffer with a table of short byte strings and the type each must give, covering
 * signatures, letter case, leading blanks, text fallbacks and the length limit.
 */
#include "internal/rfq/sniff.h"

#include <gtest/gtest.h>

namespace rfq {
namespace {

using namespace std::string_literals;

TEST(Sniff, TypesByContent) {
  struct Case {
    std::string content;
    const char* type;
  };
  // The s suffix keeps the bytes after an embedded NUL, where a plain literal would end the
  // string. The MP4 row is exactly 24 bytes long, matching its size field 0x18, as the box must
  // fit in the input.
  const Case cases[] = {
      {" \n<!doctype html><p>x", "text/html"},
      {"<HtMl>", "text/html"},
      {"<p>hello", "text/html"},
      {"<!-- c -->", "text/html"},
      {"<pre>", "text/plain"},  // "<P" must be followed by a blank or ">"
      {"\t<?xml version=\"1.0\"?><a/>", "text/xml"},
      {"%PDF-1.7\n", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xEF\xBB\xBF\x01\x02", "text/plain"},
      {"\xFE\xFF\x00h", "text/plain"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"BM\0\0"s, "image/bmp"},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\0\x02"s, "application/ogg"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
      {"\x1A\x45\xDF\xA3\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"Rar \x1A\x07\0"s, "application/x-rar-compressed"},
      {"plain words, \xE4\xB8\xAD\xE6\x96\x87\r\n\x1B[0m", "text/plain"},
      {"", "text/plain"},
      {"abc\x01", "application/octet-stream"},
      {std::string(512, 'a') + "\x01", "text/plain"},  // only 512 bytes are read
  };
  for (const auto& c : cases) {
    // The left side is a std::string, so text is compared, not pointers. A failure prints its
    // content and the loop goes on.
    EXPECT_EQ(SniffMediaType(c.content), c.type) << c.content;
  }
}

}  // namespace
}  // namespace rfq
