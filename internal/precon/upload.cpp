/*
 * Reads a multipart upload in one pass, sending each part to the spool, to a capped string or
 * nowhere. on_part picks the target, on_data fills it as chunks arrive and on_part_end stores the
 * finished value; the callbacks share the locals of ReadSourceUpload. Once the read stops,
 * failures are sorted into spool errors and request errors.
 */
#include "internal/precon/upload.h"

#include <algorithm>
#include <optional>

#include "internal/platform/httpjson/area.h"
#include "internal/platform/httpserver/multipart.h"
#include "internal/precon/model.h"
#include "internal/precon/sources.h"

namespace precon {
namespace {

// Largest upload body: the largest file plus room for the form around it.
constexpr std::size_t kUploadBodyLimit = kMaxSourceFileBytes + (std::size_t{1} << 20);

}  // namespace

std::string SourceUpload::Value(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}

SourceUpload ReadSourceUpload(httpserver::Request& r, const SourceReader& reader,
                              std::initializer_list<std::string_view> names,
                              bool cap_is_too_large) {
  SourceUpload up;
  bool has_file = false, into_file = false, store_failed = false;
  std::optional<std::string> into_value;  // the name being read
  std::string value;
  httpserver::PartVisitor v;
  v.on_part = [&](const httpserver::FormPart& p) {
    into_file = false;
    into_value.reset();
    value.clear();
    // Only the first "file" part opens a spool; a later file part matches neither branch and
    // on_data drops its bytes.
    if (p.name == "file" && !has_file) {
      has_file = into_file = true;
      up.file_name = p.FileName();
      try {
        up.file = SpoolFor(reader);
      } catch (...) {
        store_failed = true;
        throw;
      }
    } else if (!p.IsFile() && !up.values.contains(p.name) &&
               std::find(names.begin(), names.end(), p.name) != names.end()) {
      into_value = p.name;
    }
  };
  v.on_data = [&](std::string_view chunk) {
    if (into_file) {
      try {
        up.file.Append(chunk);
      } catch (...) {
        store_failed = true;
        throw;
      }
    } else if (into_value) {
      // value never grows past the cap, so the subtraction cannot wrap. With 65000 bytes held, a
      // chunk of up to 536 still fits.
      if (chunk.size() > kMaxFormValueBytes - value.size()) {
        throw core::Error(httpjson::ErrBadRequest,
                          "form value \"" + *into_value + "\" is too large");
      }
      value.append(chunk);
    }
  };
  v.on_part_end = [&] {
    if (into_value) up.values.emplace(*into_value, std::move(value));
    into_value.reset();
    into_file = false;
  };
  try {
    httpserver::ReadMultipart(r, kUploadBodyLimit, v);
  } catch (const core::Error& e) {
    // Checked first, so that a spool failure that is itself a core::Error is not reported as a bad
    // request. Other exception types pass this handler by.
    if (store_failed) throw;
    if (cap_is_too_large && e.Is(httpserver::ErrBodyTooLarge)) throw core::Error(ErrTooLarge);
    throw httpjson::Call::BadRequest(e);
  }
  if (!has_file) throw core::Error(httpjson::ErrBadRequest, "no part \"file\"");
  return up;
}

}  // namespace precon
