/*
 * Creates and removes the marker files that record where a transfer stands. Writers go through
 * WriteAtomicMarker, which leaves an identical marker alone and refuses to replace a different
 * one; removals go through RemoveAndSync. Completing or cancelling needs a readable binding, and a
 * retired source can be neither frozen nor resumed.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/platform/core/safefile.h"
#include "internal/transferquarantine/markers.h"

namespace transferquarantine {
namespace {

void ThrowIf(const MarkerState& s) {
  if (s.error) throw *s.error;
}

std::string ParentOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// Removes the file and flushes its folder; both failures are reported even
// when the file is already gone.
void RemoveAndSync(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    throw core::Error("remove " + path + ": " + std::strerror(errno));
  }
  core::SyncDirectory(ParentOf(path));
}

void RemoveSourceFreeze(std::string_view data_dir) {
  MarkerState frozen = SourceFrozen(data_dir);
  ThrowIf(frozen);  // an invalid freeze marker is never removed
  if (!frozen.present) return;
  RemoveAndSync(MarkerPath(data_dir, kFrozenSuffix));
}

}  // namespace

void WriteAtomicMarker(const std::string& path, std::string_view content) {
  MarkerState current = ReadMarker(path, content);
  ThrowIf(current);
  if (current.present) return;
  core::WriteFileNew(path, content, 0600, ".source-marker-");
}

void FreezeSource(std::string_view data_dir) {
  MarkerState retired = SourceRetired(data_dir);
  // A retired marker that cannot be read properly blocks the freeze just as a valid one does.
  if (retired.present || retired.error) {
    throw core::Error("retired source cannot be frozen");
  }
  WriteAtomicMarker(MarkerPath(data_dir, kFrozenSuffix), kFrozenContent);
}

void BindSource(std::string_view, const SourceBinding& binding) {
  if (!ValidBinding(binding)) throw core::Error("invalid source binding");
  throw core::Error(ErrMacOSOnly);
}

void CompleteSource(std::string_view data_dir) {
  BoundSource(data_dir);
  // Retired is written before the freeze goes, so a stop between the two steps leaves both markers
  // standing, and a second call accepts the retired marker and finishes the job.
  WriteAtomicMarker(MarkerPath(data_dir, kRetiredSuffix), kRetiredContent);
  RemoveSourceFreeze(data_dir);
}

void CancelSource(std::string_view data_dir) {
  BoundSource(data_dir);
  MarkerState retired = SourceRetired(data_dir);
  if (retired.present || retired.error) {
    throw core::Error("retired source cannot resume");
  }
  RemoveSourceFreeze(data_dir);
  // The binding goes last: if removing the freeze fails, BoundSource can still pass on the next
  // try.
  RemoveAndSync(MarkerPath(data_dir, kBindingSuffix));
}

void Mark(std::string_view data_dir) {
  WriteAtomicMarker(MarkerPath(data_dir, kPendingSuffix), kPendingContent);
}

void Release(std::string_view data_dir) {
  MarkerState pending = Pending(data_dir);
  if (!pending.present || pending.error) {
    throw core::Error("valid transfer quarantine is required");
  }
  RemoveAndSync(MarkerPath(data_dir, kPendingSuffix));
}

}  // namespace transferquarantine
