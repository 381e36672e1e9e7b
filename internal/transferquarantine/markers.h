// Readers of the transfer quarantine markers that the backup tool writes
// beside the data folder. The server only reads them; reads are never cached
// so a freeze takes effect on the very next request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace transferquarantine {

inline const core::ErrorKind ErrNotExist{"no such file or directory"};
inline const core::ErrorKind ErrInvalidMarker{"invalid transfer quarantine marker"};
inline const core::ErrorKind ErrInvalidBinding{"invalid source binding marker"};

inline constexpr std::string_view kPendingSuffix = ".online-quarantine";
inline constexpr std::string_view kFrozenSuffix = ".source-frozen";
inline constexpr std::string_view kRetiredSuffix = ".source-retired";
inline constexpr std::string_view kBindingSuffix = ".source-transfer";

inline constexpr std::string_view kPendingContent = "rfq-transfer-pending-v1\n";
inline constexpr std::string_view kFrozenContent = "rfq-source-frozen-v1\n";
inline constexpr std::string_view kRetiredContent = "rfq-source-retired-v1\n";

inline constexpr size_t kMaxBindingBytes = 512;

// The answer of a marker reader: a read that failed always counts as present.
struct MarkerState {
  bool present = false;
  std::optional<core::Error> error;
};

struct SourceBinding {
  std::string transferId;
  std::string installationId;
  std::string backupDigest;
  std::string targetEncryptionPublicKey;
  std::string proofNonce;
};

// The data folder made absolute and cleaned, with the suffix appended.
// Throws "data directory is required" for an empty folder.
std::string MarkerPath(std::string_view data_dir, std::string_view suffix);

// Reads one marker without following a final link: missing is absent; any
// other content than `expected` is present with an error.
MarkerState ReadMarker(const std::string& path, std::string_view expected);

MarkerState Pending(std::string_view data_dir);
MarkerState SourceFrozen(std::string_view data_dir);
MarkerState SourceRetired(std::string_view data_dir);

// The binding, or a thrown error: a missing marker throws ErrNotExist.
SourceBinding BoundSource(std::string_view data_dir);
// The same for a marker path already formed with MarkerPath.
SourceBinding BoundSourceAt(const std::string& path);
bool ValidBinding(const SourceBinding& b);

// Present unless the binding marker is missing; every failure but absence
// counts as present with its error.
MarkerState SourceBindingPresent(std::string_view data_dir);
MarkerState SourceBindingPresentAt(const std::string& path);

}  // namespace transferquarantine

namespace transferquarantine {

// ---- Writers, used by the backup tool only ----
//
// A marker appears only complete and only once its content is on stable
// storage (temporary file, flush, hard link, folder flush), and an existing
// marker is never replaced.

inline const core::ErrorKind ErrMacOSOnly{"machine transfer is supported on macOS only"};

// Writes the marker unless it is already there with this content; any other
// entry at the path is an error and stays untouched.
void WriteAtomicMarker(const std::string& path, std::string_view content);

// Freeze marker; refused for a retired source.
void FreezeSource(std::string_view data_dir);
// Validates the binding; writing it is refused on this platform.
void BindSource(std::string_view data_dir, const SourceBinding& binding);
// Needs a valid binding: writes the retired marker and clears the freeze.
void CompleteSource(std::string_view data_dir);
// Needs a valid binding and no retired marker: clears freeze and binding.
void CancelSource(std::string_view data_dir);
// The online-quarantine marker of a restored installation.
void Mark(std::string_view data_dir);
// Removes a valid online-quarantine marker; anything else is refused.
void Release(std::string_view data_dir);

}  // namespace transferquarantine
