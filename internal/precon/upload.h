// The upload form of the source and document imports: the file part goes
// to the store's spool as it arrives, the plain values wanted are kept
// within a small cap, everything else is passed over unkept.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/httpserver/request.h"
#include "internal/precon/filestore.h"
#include "internal/precon/reader.h"

namespace precon {

// Largest plain form value kept.
inline constexpr std::size_t kMaxFormValueBytes = 64 * 1024;

struct SourceUpload {
  std::string file_name;  // the first "file" part's, its last path element
  SpooledFile file;
  // The first plain value of each wanted name that was sent.
  std::map<std::string, std::string, std::less<>> values;

  std::string Value(std::string_view name) const;
};

// Reads the form, the body capped at the largest source file plus 1 MiB.
// A missing part "file", a malformed form or a value past its cap throw
// httpjson::ErrBadRequest; a body past the cap throws ErrTooLarge when
// `cap_is_too_large`, else ErrBadRequest; a failure of the spool throws as
// it stands.
SourceUpload ReadSourceUpload(httpserver::Request& r, const SourceReader& reader,
                              std::initializer_list<std::string_view> names,
                              bool cap_is_too_large);

}  // namespace precon
