/*
 * Turns a reviewer's decisions on a diagnostics report into a new revision of the job, and an
 * accepted set of decisions into a list of corrections. A decision list is read from JSON, checked
 * against the job's revision, digests and rows, and stored in a copy of the job. The plan runs the
 * same checks again on the stored list before it derives before and after values for each accepted
 * row. The functions share no changing state; the rest shape upload names and write the results as
 * JSON.
 */
#include "platform/pcces/diagnostics/jobs.h"

#include <map>
#include <set>

#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/text.h"
#include "platform/pcces/diagnostics/job_json.h"

namespace pcces::diagnostics {
namespace {

constexpr std::size_t kMaxNoteChars = 2000;
constexpr std::size_t kMaxDisplayNameBytes = 250;

// Being noreturn, it lets callers go on after a failed check without a return, as CheckDecision
// does when it uses a candidate pointer after the null test.
[[noreturn]] void Invalid(std::string_view why) {
  throw core::Error(ErrInvalid, std::string(ErrInvalid.Text()) + ": " + std::string(why));
}

bool Blank(std::string_view s) { return core::TrimSpace(s).empty(); }

// The pointer leads into row.Candidates and holds only while that vector is unchanged. The search
// stays within one row, so a candidate of another row counts as unknown.
const Candidate* FindCandidate(const Row& row, std::string_view id) {
  for (const auto& c : row.Candidates) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

// Checks one decision against its row and throws on the first rule broken. Accepting a candidate
// has its own branch; the other two actions must leave each candidate field unset.
void CheckDecision(const Decision& d, const Row& row) {
  // Counted in characters, not bytes: 2000 Chinese characters fit although they take 6000 bytes in
  // UTF-8.
  if (core::RuneCount(d.Note) > kMaxNoteChars) Invalid("note too long");
  if (d.Action == "ACCEPT_CANDIDATE") {
    const Candidate* c = FindCandidate(row, d.CandidateID);
    if (c == nullptr) Invalid("unknown candidate");
    if (d.ReplaceName && Blank(c->Name)) Invalid("candidate has no name");
    if (d.ReplaceUnit) {
      if (Blank(c->Unit)) Invalid("candidate has no unit");
      // Going from "t" to "處" needs the confirmation flag, while replacing "t" with "t" does not.
      // A candidate whose unit differs but is not taken passes here; BuildCorrectionPlan refuses
      // it later.
      if (c->Unit != row.Unit && !d.UnitChangeConfirmed) Invalid("unit change not confirmed");
    } else if (d.UnitChangeConfirmed) {
      Invalid("unit change confirmed without replacing the unit");
    }
    return;
  }
  if (d.Action != "KEEP_ORIGINAL" && d.Action != "SPECIAL_ITEM") Invalid("unknown action");
  if (!d.CandidateID.empty() || d.ReplaceName || d.ReplaceUnit || d.UnitChangeConfirmed) {
    Invalid("candidate fields on a decision without a candidate");
  }
  if (d.Action == "SPECIAL_ITEM" && Blank(d.Note)) Invalid("special item without a note");
}

std::string Str(const json::ObjectReader& r, std::string_view name) {
  return r.String(name).value_or("");
}

Decision ReadInputDecision(const json::Value& v) {
  // A null list entry is read as an object without members.
  static const json::Value kEmpty = json::Value::MakeObject();
  return ReadDecision(v.IsNull() ? kEmpty : v, json::ObjectReader::Match::kCaseInsensitive);
}

void WriteValues(json::Writer& w, const CorrectionValues& v) {
  w.BeginObject();
  w.Key("code").String(v.Code);
  w.Key("name").String(v.Name);
  w.Key("unit").String(v.Unit);
  w.EndObject();
}

}  // namespace

Job ApplyDecisions(const Job& job, const DecisionInput& input) {
  // Tested before the decisions, so a client with an outdated view gets a conflict even when its
  // list is also inadmissible.
  if (input.Revision != job.Revision || input.SourceSHA256 != job.SourceSHA256 ||
      input.DictionarySHA256 != job.DictionarySHA256) {
    throw core::Error(core::ErrConflict, "diagnostic revision conflict");
  }
  // Each row may be decided once, so a longer list cannot be valid and is refused before the
  // lookup table is built.
  if (input.Decisions.size() > job.Rows.size()) Invalid("more decisions than rows");
  // Keys and pointers borrow from job.Rows, which stays unchanged for the whole call.
  std::map<std::string_view, const Row*> rows;
  for (const auto& row : job.Rows) rows.emplace(row.ID, &row);
  std::set<std::string_view> decided;
  for (const auto& d : input.Decisions) {
    auto it = rows.find(d.RowID);
    if (it == rows.end()) Invalid("unknown row");
    // insert reports false when the row ID is already in the set, which is how a second decision
    // on a row is found.
    if (!decided.insert(d.RowID).second) Invalid("row decided twice");
    CheckDecision(d, *it->second);
  }
  // Work goes into a copy, so the caller's job keeps its old list and revision. Rows without a
  // decision in the new list end up undecided, and an empty list clears them all.
  Job out = job;
  out.Decisions = input.Decisions;
  out.Revision = job.Revision + 1;
  return out;
}

CorrectionPlan BuildCorrectionPlan(const Job& job) {
  // Run for its checks alone; the returned job is dropped. The job's own revision and digests are
  // passed in, so the conflict test passes and only the decisions can fail.
  ApplyDecisions(job, {job.Revision, job.SourceSHA256, job.DictionarySHA256, job.Decisions});
  CorrectionPlan plan;
  plan.JobID = job.ID;
  plan.Revision = job.Revision;
  plan.SourceSHA256 = job.SourceSHA256;
  plan.DictionarySHA256 = job.DictionarySHA256;
  plan.Limitations = {"OFFICIAL_XML_IMPORT_NOT_VALIDATED", "OFFICIAL_SIGNATURE_NOT_VALIDATED",
                      "OFFICIAL_RATES_NOT_VALIDATED", "REFERENCES_NOT_VALIDATED"};
  if (!job.Complete) plan.Limitations.push_back("UNRECOGNIZED_STRUCTURE");
  for (const auto& d : job.Decisions) {
    if (d.Action != "ACCEPT_CANDIDATE") continue;
    const Row* row = nullptr;
    for (const auto& r : job.Rows) {
      if (r.ID == d.RowID) row = &r;
    }
    // Checked above: the row and its candidate exist.
    const Candidate& c = *FindCandidate(*row, d.CandidateID);
    for (const auto& reason : row->Reasons) {
      if (reason == "UNRECOGNIZED_STRUCTURE") Invalid("accepted row of unrecognised structure");
    }
    // Taking the new code while keeping a different unit would pair the code with a unit the
    // candidate does not have. ApplyDecisions lets such a decision be stored, but no plan can be
    // built from it.
    if (c.Unit != row->Unit && !d.ReplaceUnit) Invalid("accepted candidate changes the unit");
    CorrectionValues before{row->Code, row->Name, row->Unit};
    CorrectionValues after{c.Code, d.ReplaceName ? c.Name : row->Name,
                           d.ReplaceUnit ? c.Unit : row->Unit};
    // A candidate that changes nothing adds no entry, for example one with the row's code and unit
    // whose name is not taken.
    if (after.Code != before.Code || after.Name != before.Name || after.Unit != before.Unit) {
      plan.Corrections.push_back({row->ID, row->Position, before, after});
    }
  }
  return plan;
}

std::string DisplayName(std::string_view file_name) {
  std::string s(file_name);
  // Replacing single bytes cannot damage a multi-byte UTF-8 character, since its bytes are all
  // 0x80 or above. After this only "/" needs handling: "C:\dir\a.xml" becomes "C:/dir/a.xml" and
  // yields "a.xml".
  for (char& ch : s) {
    if (ch == '\\') ch = '/';
  }
  std::string base;
  if (s.empty()) {
    base = ".";
  } else {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s == "/") {
      base = "/";
    } else {
      std::size_t slash = s.rfind('/');
      base = slash == std::string::npos ? s : s.substr(slash + 1);
    }
  }
  std::string out;
  for (std::size_t pos = 0; pos < base.size();) {
    core::DecodedRune r = core::DecodeRune(base, pos);
    pos += r.size;
    // Drops the control ranges 0 to 0x1F and 0x7F to 0x9F. The test is on decoded characters,
    // because bytes 0x80 to 0x9F also occur inside ordinary multi-byte ones.
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) continue;
    // A byte that is no character shows as U+FFFD.
    core::AppendRune(out, r.rune);
  }
  // Measured in bytes after directories and controls are gone. An undecodable byte grows to the
  // three bytes of U+FFFD, so the result can be longer than the input.
  if (out.size() > kMaxDisplayNameBytes) return "source.xml";
  return out;
}

DecisionInput ReadDecisionInput(const json::Value& v) {
  static const json::Value kEmpty = json::Value::MakeObject();
  try {
    // A null document counts as an empty object, giving revision 0, empty digests and no
    // decisions.
    json::ObjectReader r(v.IsNull() ? kEmpty : v,
                         {"revision", "sourceSha256", "dictionarySha256", "decisions"},
                         json::ObjectReader::Match::kCaseInsensitive);
    DecisionInput in;
    in.Revision = r.Int("revision").value_or(0);
    in.SourceSHA256 = Str(r, "sourceSha256");
    in.DictionarySHA256 = Str(r, "dictionarySha256");
    if (const json::Value* list = r.Array("decisions")) {
      in.Decisions.reserve(list->Items().size());
      for (const auto& item : list->Items()) in.Decisions.push_back(ReadInputDecision(item));
    }
    return in;
  } catch (const core::Error& e) {
    // Reader failures, including those from single decisions, leave here as one error kind with
    // the cause attached.
    throw core::Error::Wrap(ErrInvalid, "decision list", e);
  }
}

void WriteSummary(json::Writer& w, const Summary& s) {
  w.BeginObject();
  w.Key("id").String(s.ID.String());
  w.Key("sourceName").String(s.SourceName);
  w.Key("createdAt").String(core::FormatRFC3339Nano(core::InLocalZone(s.CreatedAt)));
  w.Key("revision").Int(s.Revision);
  w.EndObject();
}

// The digest keys are spelled sourceSHA256 and dictionarySHA256 here, but sourceSha256 and
// dictionarySha256 in the decision list.
void WriteCorrectionPlan(json::Writer& w, const CorrectionPlan& plan) {
  w.BeginObject();
  w.Key("jobId").String(plan.JobID.String());
  w.Key("revision").Int(plan.Revision);
  w.Key("sourceSHA256").String(plan.SourceSHA256);
  w.Key("dictionarySHA256").String(plan.DictionarySHA256);
  w.Key("xmlExportAvailable").Bool(plan.XMLExportAvailable);
  w.Key("limitations").BeginArray();
  for (const auto& l : plan.Limitations) w.String(l);
  w.EndArray();
  w.Key("corrections").BeginArray();
  for (const auto& c : plan.Corrections) {
    w.BeginObject();
    w.Key("rowId").String(c.RowID);
    w.Key("position").String(c.Position);
    w.Key("before");
    WriteValues(w, c.Before);
    w.Key("after");
    WriteValues(w, c.After);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace pcces::diagnostics
