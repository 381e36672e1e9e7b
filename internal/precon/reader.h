// The source reader: stored source files under the data folder and the
// reader scripts run as child processes over them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace precon {

// A reader run that did not end with exit status 0 (or could not start);
// the error also keeps the cause's kinds.
inline const core::ErrorKind ErrReaderFailed{"source reader failed"};

// Reader settings, fixed at start-up.
struct SourceReader {
  // Interpreter of the scripts (a name on the search path, or a path); empty
  // means no reader is available.
  std::string Python;
  std::string Script = "ifc-reader/read_ifc.py";
  std::string DocumentScript = "doc-reader/read_document.py";
  // Stored files go to its folder "sources".
  std::string DataDir = "data";
  std::chrono::nanoseconds Timeout = std::chrono::seconds(600);

  bool Available() const { return !Python.empty(); }
};

// Largest standard output accepted from one run.
inline constexpr std::size_t kReaderOutputLimit = std::size_t{256} << 20;
// Bytes of standard error kept in a failure's text.
inline constexpr std::size_t kReaderErrorTail = 500;

struct StoredFile {
  std::string digest;  // SHA-256, 64 lower-case hexadecimal characters
  std::string path;    // <DataDir>/sources/<digest><extension>
};

// Keeps the content under its digest, read-only (0444), written once: a
// temporary file is flushed and linked into place, so a file under the final
// name is always whole; when one is there already nothing is written.
// Throws when the folder or the file cannot be made, or when the existing
// name cannot be examined.
StoredFile StoreSourceFile(const std::string& data_dir, std::string_view content,
                           std::string_view extension);

// The child's environment: the server's own, less everything but the
// harmless basics (the database address and the server's settings stay out).
std::vector<std::string> ReaderEnvironment(const std::vector<std::string>& env);

// Runs `Python script args...` (no shell), bounded by the context and the
// settings' time-out, and gives its standard output. Any other outcome
// throws ErrReaderFailed with "<cause>: <standard error tail>", the tail
// trimmed and cut to its last 500 bytes on a character boundary.
std::string RunReader(const core::Context& ctx, const SourceReader& reader,
                      const std::string& script, const std::vector<std::string>& args);

// The failure text's tail: NUL bytes dropped, invalid bytes replaced,
// white space trimmed, the last 500 bytes kept whole characters.
std::string ErrorTail(std::string_view stderr_text);

}  // namespace precon
