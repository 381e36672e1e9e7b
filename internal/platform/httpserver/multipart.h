// Streaming reader of multipart/form-data bodies: parts are handed over one
// by one and their content in chunks, so a file part never has to be held
// whole unless the handler wants it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/httpserver/headers.h"
#include "internal/platform/httpserver/request.h"

namespace httpserver {

inline const core::ErrorKind ErrNotMultipart{"request Content-Type isn't multipart/form-data"};
inline const core::ErrorKind ErrMalformedMultipart{"malformed multipart body"};

struct FormPart {
  Headers header;
  // Form name from Content-Disposition, empty when none.
  std::string name;
  // File name as sent; `has_filename` tells an absent one from an empty one.
  std::string raw_filename;
  bool has_filename = false;

  // The last element of the sent file name, "/" and "\" both separating;
  // empty when the part has none.
  std::string FileName() const;
  // A part with a non-empty file name is a file; others are plain values.
  bool IsFile() const { return !FileName().empty(); }
};

// Receives the parts in order. OnData may be called many times per part; any
// callback may throw to abandon the body (the error reaches the caller).
struct PartVisitor {
  std::function<void(const FormPart& part)> on_part;
  std::function<void(std::string_view chunk)> on_data;
  std::function<void()> on_part_end;
};

// Most parts of one body unless a caller says otherwise.
inline constexpr size_t kMaxParts = 1000;

// Reads the request body (at most `limit` bytes) as multipart/form-data,
// each part as it arrives. Throws ErrNotMultipart when the Content-Type is
// not multipart/form-data with a boundary, ErrBodyTooLarge past the limit,
// ErrMalformedMultipart (also on the part after the first `max_parts`,
// before it is handed over, on a part header block over 64 KiB and on more
// than 1 KiB of padding after a boundary) or ErrBodyRead otherwise. The
// answer is the same however the body arrives in pieces. Stops reading after
// the closing boundary, or at the first error.
void ReadMultipart(Request& r, size_t limit, const PartVisitor& visitor, size_t max_parts = kMaxParts);

struct FormFile {
  FormPart part;
  std::string content;
};

// A whole form in memory: plain values and files by form name.
struct Form {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::map<std::string, std::vector<FormFile>, std::less<>> files;

  // First plain value of the name, or the empty text.
  std::string Value(std::string_view name) const;
  // First file of the name, or nullptr.
  const FormFile* File(std::string_view name) const;
};

// ReadMultipart collecting everything, so at most `max_parts` parts within
// `limit` bytes; throws as ReadMultipart.
Form ReadForm(Request& r, size_t limit, size_t max_parts = kMaxParts);

// A media type split into its lower-cased type and its parameters (names
// lower-cased). Throws core::Error with ErrInvalidMediaType when malformed.
inline const core::ErrorKind ErrInvalidMediaType{"mime: invalid media parameter"};
struct MediaType {
  std::string type;
  std::map<std::string, std::string, std::less<>> params;
};
MediaType ParseMediaType(std::string_view text);

}  // namespace httpserver
