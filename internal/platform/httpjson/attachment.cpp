/*
 * Builds the Content-Disposition value and puts it on a response, alone or as part of a whole
 * download. Names are handled as bytes: the quoted form may lose characters, and then the
 * percent-encoded form is added to carry the full name. Headers have to be set before the status
 * is written, which fixes the order of steps in WriteAttachment.
 */
#include "internal/platform/httpjson/attachment.h"

#include "internal/platform/core/text.h"

namespace httpjson {

namespace {

// attr-char of RFC 5987: letters, digits and !#$&+-.^_`|~
std::string Extended(std::string_view file_name) {
  return "filename*=UTF-8''" + core::PercentEncode(file_name, "!#$&+-.^_`|~");
}

}  // namespace

std::string AttachmentDisposition(std::string_view file_name, FileName form) {
  if (form == FileName::kExtended) return "attachment; " + Extended(file_name);
  std::string plain;
  bool exact = true;
  for (unsigned char c : file_name) {
    // The lead byte has already given the "_", so 報 (E5 A0 B1) yields one "_" and not three.
    if (c >= 0x80 && c < 0xC0) {  // continuation byte: its character has its stand-in
      exact = false;
      continue;
    }
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      exact = false;
      plain.push_back('_');
    } else {
      plain.push_back(static_cast<char>(c));
    }
  }
  std::string out = "attachment; filename=\"" + plain + "\"";
  // A name that passed through unchanged needs no second form, so demand-r1.csv gets the quoted
  // one only.
  if (!exact) out += "; " + Extended(file_name);
  return out;
}

void SetAttachment(httpserver::Response& w, std::string_view file_name, FileName form) {
  w.Header().Set("Content-Disposition", AttachmentDisposition(file_name, form));
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

void WriteAttachment(httpserver::Response& w, std::string_view media_type,
                     std::string_view file_name, std::string_view content, FileName form) {
  w.Header().Set("Content-Type", std::string(media_type));
  SetAttachment(w, file_name, form);
  w.WriteHeader(200);
  w.Write(content);
}

}  // namespace httpjson
