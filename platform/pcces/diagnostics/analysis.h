// PCCES diagnostics analysis: checks the pay items and work items of an
// eTender sheet against a code dictionary and prepares each for a reviewer
// (candidate entries, how closely they match, why the item needs review).
// A pure function of its inputs apart from the fresh job id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/uuid.h"

namespace pcces::diagnostics {

// Every refusal of the analysis; the reason is deliberately not reported.
inline const core::ErrorKind ErrInvalid{"invalid diagnostic input"};

// Largest file accepted, and the budget for the text of the report's rows.
inline constexpr std::size_t MaxFileBytes = 20971520;

struct Candidate {
  std::string ID;
  std::string Code;
  std::string Name;
  std::string Unit;
  std::string Match;  // "EXACT", "NORMALIZED" or "TEXT_HINT"
};

struct Row {
  std::string ID;
  std::string Section;
  std::string Position;
  std::string Code;
  std::string Name;
  std::string Unit;
  std::string Status;
  std::vector<std::string> Reasons;
  std::vector<Candidate> Candidates;
};

struct Decision {
  std::string RowID;
  std::string Action;
  std::string CandidateID;
  std::string Note;
  bool ReplaceName = false;
  bool ReplaceUnit = false;
  bool UnitChangeConfirmed = false;
};

struct Job {
  core::Uuid ID;
  std::int64_t Revision = 0;
  std::string SourceName;
  std::string DictionaryName;
  core::Time CreatedAt{};
  std::string SourceSHA256;
  std::string DictionarySHA256;
  std::string DictionaryVersion;
  std::string DocumentType;
  std::string ApplicationVersion;
  std::map<std::string, std::string> HistoricalRates;
  bool Complete = false;
  std::vector<std::string> Limitations;
  std::vector<Row> Rows;
  std::vector<Decision> Decisions;
};

// Analyses the source sheet against the dictionary. SourceName,
// DictionaryName and CreatedAt are left for the caller. Throws ErrInvalid.
Job Analyze(std::string_view source, std::string_view dictionary,
            std::string_view version);

}  // namespace pcces::diagnostics
