// A folder opened as a confined root: every path opened through it stays
// inside, neither ".." nor a symbolic link can lead out.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/core/unique_fd.h"

namespace bidvault {

// Lexical cleaning: "." and empty elements removed, ".." resolved where it
// can be, "." for nothing; a leading "/" is kept.
std::string CleanPath(std::string_view path);
// True for ".", an absolute path, ".." and a path beginning with "../".
bool EscapesRoot(std::string_view cleaned);

class Root {
 public:
  // Throws when the folder cannot be opened.
  explicit Root(const std::string& dir);

  const std::string& Dir() const { return dir_; }

  // The cleaned relative path must name a regular file whose ancestors are
  // all real folders (none a symbolic link): "backup path escapes root: %s",
  // "backup parent is not a directory: %s", "backup path is not a regular
  // file: %s"; status failures as they come.
  void RequireRegularFile(const std::string& cleaned) const;

  // Opens the cleaned relative path for reading, never following a link.
  core::UniqueFd Open(const std::string& cleaned) const;

 private:
  std::string dir_;
  core::UniqueFd fd_;
};

}  // namespace bidvault
