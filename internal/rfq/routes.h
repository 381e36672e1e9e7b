// HTTP routes of the RFQ area under "/api/v1/rfq/" and the area's result
// writer with its error table.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <optional>
#include <span>
#include <string_view>

#include "internal/platform/httpjson/area.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/httpserver/router.h"
#include "internal/rfq/store.h"

namespace rfq {

// Request body cap of the uploads (26 MiB).
inline constexpr size_t kMaxUploadBytes = 27'262'976;

// The router pattern "<method> /api/v1/rfq/<path>".
inline std::string Route(std::string_view method, std::string_view path) {
  return std::string(method) + " /api/v1/rfq/" + std::string(path);
}

// Registers the buyer-profile, package, planning and package attachment
// routes. The store must outlive the router.
void Register(httpserver::Router& router, Store& store);

// Status and code of an error in the RFQ table; nullopt for an unexpected
// one. Detailed errors (document, reply) are answered by WriteResult.
using ErrorAnswer = httpjson::ErrorCode;
std::optional<ErrorAnswer> MapError(const core::Error& err);
// The RFQ area's error table, for route areas under "/api/v1/rfq/".
std::span<const httpjson::ErrorCode> ErrorTable();
// The area under "/api/v1/rfq/": the table above, the envelope style and the
// log tag "rfq".
const httpjson::AreaSpec& AreaSpec();

// Answers an error: detailed errors with their details, the table's kinds,
// and anything else logged as "rfq: <text>" and answered 500
// "INTERNAL_ERROR".
void WriteError(httpserver::Response& w, const std::exception& err);

// The area's result writer, for routes that answer through the RFQ table:
// runs `op`; when it returns, writes the value it wrote through `data` in the
// success envelope with `status`; when it throws, writes the error.
void WriteResult(httpserver::Response& w, int status,
                 const std::function<void(json::Writer& data)>& op);

// A download of a file whose name a user gave (httpjson::WriteAttachment,
// extended file name form).
void WriteDownload(httpserver::Response& w, std::string_view media_type,
                   std::string_view file_name, std::string_view content);

// The name percent-encoded as a URL path segment (letters, digits and
// - _ . ~ $ & + : = @ stay; other bytes become %XX in upper case).
std::string EscapePathSegment(std::string_view name);

// Reads the multipart upload with the body capped at kMaxUploadBytes: the
// first file part named "file" and the first plain value "senderConfirmed"
// (its first bytes only; a value this long is never "true"); every other
// part is passed over unkept. A body over the cap answers 413
// "ATTACHMENT_TOO_LARGE" when `cap_is_too_large`, else 400
// "INVALID_REQUEST" like every other form or read failure, a missing file
// part included. nullopt once an answer was written.
struct Upload {
  std::string file_name;  // folder parts removed
  std::string content;
  std::optional<std::string> sender_confirmed;
};
std::optional<Upload> ReadUpload(httpserver::Response& w, httpserver::Request& r,
                                 bool cap_is_too_large);
// The same for route areas: throws ErrTooLarge or httpjson::ErrBadRequest.
Upload ReadUpload(httpserver::Request& r, bool cap_is_too_large);

}  // namespace rfq
