// The store of source files: "<DataDir>/sources/<sha-256><extension>",
// read-only, written once, never replaced nor removed. Uploads reach it
// through a temporary file beside it, hashed as it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/unique_fd.h"
#include "internal/platform/crypto/hash.h"

namespace precon {

struct StoredFile {
  std::string digest;  // SHA-256, 64 lower-case hexadecimal characters
  std::string path;    // <DataDir>/sources/<digest><extension>
};

// Name prefix of the temporary files in the store (uploads under way).
inline constexpr std::string_view kSpoolPrefix = ".upload-";

// The folder of the stored files.
std::string SourcesFolder(const std::string& data_dir);

// An upload on its way into the store. The content goes to a temporary file
// in the store's folder (CreateStoreTemporary) as it arrives; the file is
// removed on every way out, Keep included, once the content is linked into
// place.
class SpooledFile {
 public:
  // Keeps nothing, only counts the bytes: for an upload that will be
  // refused before it is stored.
  SpooledFile() = default;
  // Creates the temporary file (and the folder with its parents, 0755).
  // Bytes past `limit` are counted but not written. Throws when the folder
  // or the file cannot be made.
  SpooledFile(const std::string& data_dir, std::size_t limit);
  ~SpooledFile();
  SpooledFile(SpooledFile&&) noexcept;
  SpooledFile& operator=(SpooledFile&&) noexcept;
  SpooledFile(const SpooledFile&) = delete;
  SpooledFile& operator=(const SpooledFile&) = delete;

  // Throws when the write fails; the spool then keeps nothing.
  void Append(std::string_view chunk);
  std::uint64_t Size() const { return size_; }

  // Moves the content into its place under its digest, read-only (0444),
  // flushed first; when a file of that name is there already it wins and
  // nothing is written. Throws when the content was not kept whole (past
  // the limit, or nothing spooled) or the file cannot be linked.
  StoredFile Keep(std::string_view extension);

 private:
  void Discard();

  std::string data_dir_;
  std::string temp_;
  core::UniqueFd fd_;
  std::unique_ptr<crypto::Sha256Hasher> hash_;
  std::size_t limit_ = 0;
  std::uint64_t size_ = 0;
};

// An unnamed temporary file in the store's folder: made as
// CreateStoreTemporary makes one (which start-up's sweep removes should a
// crash come before the next step) and unlinked at once, so that it is gone
// in every outcome once the descriptor closes. Throws when it cannot be
// made.
core::UniqueFd OpenScratchFile(const std::string& data_dir);

// Stores bytes through a spool: the path that sample data and tests take.
StoredFile StoreSourceFile(const std::string& data_dir, std::string_view content,
                           std::string_view extension);

// A temporary file in the store's folder ("<kSpoolPrefix>XXXXXX", mode
// 0600; the folder and its parents are made, 0755), held under an
// exclusive flock for as long as `fd` is open. Start-up's sweep removes a
// temporary file only when no one holds it, so a file made here is safe
// from another server's start on the same folder while it is in use, and
// left for the next sweep when its process dies. Throws when it cannot be
// made.
struct StoreTemporary {
  std::string path;
  core::UniqueFd fd;
};
StoreTemporary CreateStoreTemporary(const std::string& data_dir);

// What start-up's sweep of the store found.
struct SweepResult {
  std::vector<std::string> removed;  // names of temporary files removed
  std::vector<std::string> failed;   // "name: cause"
  std::vector<std::string> stored;   // names of the stored files there
};

// Removes from the store the temporary files no live process holds:
// upload spools and the earlier direct writes' temporary files, known by
// the names the code gives them. Stored files are never removed, only
// listed; other entries are left alone.
SweepResult SweepSourcesFolder(const std::string& data_dir);

}  // namespace precon
