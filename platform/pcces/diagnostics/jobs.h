// Diagnostics jobs: the reviewer's decisions on a report and the correction
// plan derived from them. Pure operations over the report records; nothing is
// ever written back into the uploaded sheet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "platform/pcces/diagnostics/analysis.h"

namespace pcces::diagnostics {

// One line of a user's job list.
struct Summary {
  core::Uuid ID;
  std::string SourceName;
  core::Time CreatedAt{};
  std::int64_t Revision = 0;
};

// A decision list with the revision and digests the client last saw.
struct DecisionInput {
  std::int64_t Revision = 0;
  std::string SourceSHA256;
  std::string DictionarySHA256;
  std::vector<Decision> Decisions;
};

struct CorrectionValues {
  std::string Code;
  std::string Name;
  std::string Unit;
};

struct Correction {
  std::string RowID;
  std::string Position;
  CorrectionValues Before;
  CorrectionValues After;
};

struct CorrectionPlan {
  core::Uuid JobID;
  std::int64_t Revision = 0;
  std::string SourceSHA256;
  std::string DictionarySHA256;
  bool XMLExportAvailable = false;
  std::vector<std::string> Limitations;
  std::vector<Correction> Corrections;
};

// The job with the input's decisions in place of its own and the revision
// raised by one. Throws core::ErrConflict ("diagnostic revision conflict")
// when the revision or a digest differs,
// ErrInvalid when a decision is not admissible.
Job ApplyDecisions(const Job& job, const DecisionInput& input);

// Which code, name and unit each accepted candidate would give its row.
// Throws ErrInvalid when the stored decisions no longer hold, or an accepted
// row cannot be corrected (unrecognised structure, unit change not taken).
CorrectionPlan BuildCorrectionPlan(const Job& job);

// The name of an uploaded file as shown: last path element ("\" counts as
// "/"), control characters removed, "source.xml" when over 250 bytes.
std::string DisplayName(std::string_view file_name);

// Reads a decision list; unknown members (names matched without regard to
// case) and wrong types are refused with ErrInvalid.
DecisionInput ReadDecisionInput(const json::Value& v);

void WriteSummary(json::Writer& w, const Summary& s);
void WriteCorrectionPlan(json::Writer& w, const CorrectionPlan& plan);

}  // namespace pcces::diagnostics
