// Content-type detection of uploaded files by their first bytes, after the
// WHATWG MIME Sniffing standard's rules for an unknown type (scriptable types
// included): HTML, XML, PDF, PostScript, byte-order marks, images, audio and
// video, archives, then text without binary bytes, else
// "application/octet-stream".
#pragma once

#include <string>
#include <string_view>

namespace rfq {

// Bytes looked at.
inline constexpr size_t kSniffLength = 512;

std::string SniffMediaType(std::string_view content);

}  // namespace rfq
