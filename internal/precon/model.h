// Records of projects, sheets, lines, sheet revisions, transfers and coverage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/uuid.h"

namespace precon {

// The shared kinds, under the names this area's code has used.
inline const core::ErrorKind& ErrInvalidInput = core::ErrInvalidInput;
inline const core::ErrorKind& ErrNotFound = core::ErrNotFound;
inline const core::ErrorKind ErrAlreadyConfirmed{
    "line revision is already confirmed"};
inline const core::ErrorKind ErrNotConfirmable{
    "line is missing quantity, unit, name or scope"};
inline const core::ErrorKind ErrNothingConfirmed{
    "sheet has no confirmed lines"};
// Raised by the source, measurement, resource and suggestion operations.
inline const core::ErrorKind ErrReaderNotAvailable{"source reader not available"};
inline const core::ErrorKind ErrTooLarge{"file too large"};
inline const core::ErrorKind ErrReasonRequired{
    "a reason is required when the adopted quantity differs from the candidate"};
inline const core::ErrorKind ErrNoDecision{"work item has no confirmed decision"};
inline const core::ErrorKind ErrNotConfirmableResource{
    "resource quantity is pending or negative"};
inline const core::ErrorKind ErrAlreadyDecided{"suggestion was already decided"};

struct Project {
  core::Uuid id;
  std::string name;
  core::Time created_at;
};

struct SheetSummary {
  core::Uuid id;
  std::string title;
  core::Time created_at;
};

struct LineInput {
  std::string level;
  std::string name;
  std::string specification;
  std::string unit;
  std::optional<std::string> quantity;
  std::string scope;
};

struct LineSource {
  std::optional<core::Uuid> source_work_item_id;
  std::optional<int32_t> source_decision_version;
  std::optional<core::Uuid> source_resource_id;
  std::optional<int32_t> source_resource_revision;
  std::optional<core::Uuid> source_document_id;
  std::optional<std::string> source_location;
};

// A live line at its current revision.
struct Line {
  core::Uuid id;
  int32_t position = 0;
  int32_t revision = 0;
  LineInput input;
  std::string status;
  std::optional<std::string> confirmed_by;
  std::optional<core::Time> confirmed_at;
  std::optional<int32_t> last_confirmed_revision;
  LineSource source;
};

struct SheetRevision {
  int32_t revision = 0;
  std::string created_by;
  core::Time created_at;
  int64_t line_count = 0;
};

struct Sheet {
  core::Uuid id;
  core::Uuid project_id;
  std::string title;
  core::Time created_at;
  std::vector<Line> lines;
  std::vector<SheetRevision> revisions;
};

// One frozen line of a sheet revision.
struct SnapshotLine {
  core::Uuid line_id;
  int32_t line_revision = 0;
  LineInput input;
  std::string confirmed_by;
  core::Time confirmed_at;
  LineSource source;
};

struct Selection {
  core::Uuid line_id;
  std::string requested_quantity;
};

struct TransferResult {
  core::Uuid transfer_id;
  int32_t sheet_revision = 0;
  int64_t line_count = 0;
  std::string initiated_by;
  core::Time initiated_at;
  std::optional<core::Uuid> draft_package_id;
  std::optional<std::string> last_error;
};

struct CoverageLine {
  core::Uuid line_id;
  std::string level;
  std::string name;
  std::string specification;
  std::string unit;
  std::string confirmed;
  std::string planned;
  std::string awarded;
  std::string remaining;
  std::string status;
  std::optional<std::string> disposition;
  std::optional<std::string> disposition_reason;
};

struct Coverage {
  int32_t revision = 0;
  std::vector<CoverageLine> lines;
};

// True when the input may be stored: a known level and, when present, a
// quantity in plain decimal notation that the database numeric can hold;
// no text may hold a NUL byte.
bool Valid(const LineInput& in);

// A typed quantity that matches the pattern and fits a database numeric.
bool StorableQuantity(std::string_view q);
// Text the database can hold (no NUL byte).

}  // namespace precon
