// Files that must never be seen half-written: the data goes to a temporary
// file in the same folder, is flushed to disk, is then renamed or linked into
// place, and the folder is flushed.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace core {

inline const ErrorKind ErrFileExists{"file already exists"};

// Replaces `path` (or creates it) in one step: readers see the old content or
// the whole new content, never a mixture.
void WriteFileReplace(const std::string& path, std::string_view data,
                      mode_t mode = 0600);

// Creates `path` with the content; throws ErrFileExists when it is there
// already, leaving it untouched.
void WriteFileNew(const std::string& path, std::string_view data,
                  mode_t mode = 0600);
// Same, with the temporary file named `temp_prefix` and a random suffix (so a
// crash leaves a name its owner recognises).
void WriteFileNew(const std::string& path, std::string_view data, mode_t mode,
                  std::string_view temp_prefix);

// Flushes the folder's entries (after a create, rename or remove in it).
void SyncDirectory(const std::string& dir);

}  // namespace core
