// Download answers: one Content-Disposition writer for every file the
// server hands out.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/httpserver/response.h"

namespace httpjson {

enum class FileName {
  // `filename="<name>"` when the name is printable ASCII without quote or
  // backslash; otherwise the quoted form holds an ASCII stand-in (each other
  // character as "_") followed by `filename*=UTF-8''<percent-encoded name>`,
  // so no name can break the header.
  kQuoted,
  // Only `filename*=UTF-8''<percent-encoded name>` (names users gave).
  kExtended,
};

// The Content-Disposition value (RFC 6266) for a download named `file_name`.
std::string AttachmentDisposition(std::string_view file_name,
                                  FileName form = FileName::kQuoted);

// Sets Content-Disposition for `file_name` and "X-Content-Type-Options:
// nosniff" (a stored file is never rendered as something else).
void SetAttachment(httpserver::Response& w, std::string_view file_name,
                   FileName form = FileName::kQuoted);

// A whole download: the media type, the headers above, 200 and the content.
void WriteAttachment(httpserver::Response& w, std::string_view media_type,
                     std::string_view file_name, std::string_view content,
                     FileName form = FileName::kQuoted);

}  // namespace httpjson
