// The store of source files: "<DataDir>/sources/<sha-256><extension>",
// read-only, written once, never replaced. Uploads reach it through a
// temporary file beside it, hashed as it is written.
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

// Name prefix of the temporary files of uploads under way.
inline constexpr std::string_view kSpoolPrefix = ".upload-";

// The folder of the stored files.
std::string SourcesFolder(const std::string& data_dir);

// An upload on its way into the store. The content goes to a temporary file
// in the store's folder as it arrives; the file is removed on every way out
// but Keep.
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

// An unnamed temporary file in the store's folder (made with its parents):
// made under an upload spool's name, which start-up's sweep removes should
// a crash come first, and unlinked at once, so that it is gone in every
// outcome once the descriptor closes. Throws when it cannot be made.
core::UniqueFd OpenScratchFile(const std::string& data_dir);

// Stores bytes through a spool: the path that sample data and tests take.
StoredFile StoreSourceFile(const std::string& data_dir, std::string_view content,
                           std::string_view extension);

// The lock of the process that serves the data folder: an exclusive
// flock on "<data folder>.lock" beside it (the folder itself holds only
// what backups and transfers copy), taken without waiting and held while
// the returned descriptor is open. The file and its missing parent folders
// are made. Empty when another process holds the lock; throws when it
// cannot be taken.
core::UniqueFd LockDataFolder(const std::string& data_dir);

// What start-up's sweep of the store found.
struct SweepResult {
  std::vector<std::string> removed;  // file names
  std::vector<std::string> failed;   // "name: cause"
  // Stored files left because `kept` names none of them (see below).
  std::size_t unjudged = 0;
};

// Removes from the store every file named like a stored file whose name is
// not in `kept` (names of stored paths' last elements), and every leftover
// upload spool. Other entries are left alone. When the store holds stored
// files and `kept` names none of them, nothing is removed: the names come
// from a database that does not belong to this folder.
SweepResult SweepSourcesFolder(const std::string& data_dir,
                               const std::vector<std::string>& kept);

}  // namespace precon
