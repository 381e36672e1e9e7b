/*
 * Converts a diagnostics Job to JSON and back, for storage as well as for answers. The writers
 * nest from job to rows to candidates, and the readers mirror them, each giving ObjectReader the
 * list of member names it accepts. A new field therefore needs three changes together: the writer,
 * the accepted names and the assignment in the reader. With only the first, stored reports would
 * no longer read back, since unknown members are refused.
 */
#include "platform/pcces/diagnostics/job_json.h"

#include <vector>

#include "internal/platform/core/rfc3339.h"

namespace pcces::diagnostics {
namespace {

void WriteStrings(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void WriteCandidate(json::Writer& w, const Candidate& c) {
  w.BeginObject();
  w.Key("id").String(c.ID);
  w.Key("code").String(c.Code);
  w.Key("name").String(c.Name);
  w.Key("unit").String(c.Unit);
  w.Key("match").String(c.Match);
  w.EndObject();
}

void WriteRow(json::Writer& w, const Row& row) {
  w.BeginObject();
  w.Key("id").String(row.ID);
  w.Key("section").String(row.Section);
  w.Key("position").String(row.Position);
  w.Key("code").String(row.Code);
  w.Key("name").String(row.Name);
  w.Key("unit").String(row.Unit);
  w.Key("status").String(row.Status);
  // The key is written alone here; the array that WriteStrings writes next becomes its value.
  w.Key("reasons");
  WriteStrings(w, row.Reasons);
  w.Key("candidates").BeginArray();
  for (const auto& c : row.Candidates) WriteCandidate(w, c);
  w.EndArray();
  w.EndObject();
}

// Makes an absent member equal to an empty string, which is what lets WriteDecision leave empty
// fields out.
std::string Str(const json::ObjectReader& r, std::string_view name) {
  return r.String(name).value_or("");
}

// An absent list reads as empty. One item that is not a string fails the whole read, and the
// message names the member.
std::vector<std::string> Strings(const json::ObjectReader& r,
                                 std::string_view name) {
  std::vector<std::string> out;
  if (const json::Value* list = r.Array(name)) {
    for (const auto& item : list->Items()) {
      if (!item.IsString()) {
        throw core::Error(json::ErrDecode,
                          "json: member \"" + std::string(name) +
                              "\": want an array of strings");
      }
      out.push_back(item.Text());
    }
  }
  return out;
}

// Applies read to each item in order, so an exception from one item ends the whole list. An absent
// member gives an empty vector.
template <class T, class Read>
std::vector<T> List(const json::ObjectReader& r, std::string_view name,
                    Read read) {
  std::vector<T> out;
  if (const json::Value* list = r.Array(name)) {
    out.reserve(list->Items().size());
    for (const auto& item : list->Items()) out.push_back(read(item));
  }
  return out;
}

Candidate ReadCandidate(const json::Value& v) {
  json::ObjectReader r(v, {"id", "code", "name", "unit", "match"});
  // Filled by position, in the order of the struct's fields. All of them are strings, so a swapped
  // pair would still compile.
  return {Str(r, "id"), Str(r, "code"), Str(r, "name"), Str(r, "unit"),
          Str(r, "match")};
}

Row ReadRow(const json::Value& v) {
  json::ObjectReader r(v, {"id", "section", "position", "code", "name", "unit",
                           "status", "reasons", "candidates"});
  Row row;
  row.ID = Str(r, "id");
  row.Section = Str(r, "section");
  row.Position = Str(r, "position");
  row.Code = Str(r, "code");
  row.Name = Str(r, "name");
  row.Unit = Str(r, "unit");
  row.Status = Str(r, "status");
  row.Reasons = Strings(r, "reasons");
  row.Candidates = List<Candidate>(r, "candidates", ReadCandidate);
  return row;
}

}  // namespace

// Leaves out what ReadDecision fills in by default, so a decision survives the round trip: without
// "replaceUnit" the flag reads back as false.
void WriteDecision(json::Writer& w, const Decision& d) {
  w.BeginObject();
  w.Key("rowId").String(d.RowID);
  w.Key("action").String(d.Action);
  if (!d.CandidateID.empty()) w.Key("candidateId").String(d.CandidateID);
  if (!d.Note.empty()) w.Key("note").String(d.Note);
  if (d.ReplaceName) w.Key("replaceName").Bool(true);
  if (d.ReplaceUnit) w.Key("replaceUnit").Bool(true);
  if (d.UnitChangeConfirmed) w.Key("unitChangeConfirmed").Bool(true);
  w.EndObject();
}

// The order of the calls is the order of the members in the output. Stored reports and answers
// share this function, so a change here alters both.
void WriteJob(json::Writer& w, const Job& job) {
  w.BeginObject();
  w.Key("id").String(job.ID.String());
  w.Key("revision").Int(job.Revision);
  w.Key("sourceName").String(job.SourceName);
  w.Key("dictionaryName").String(job.DictionaryName);
  w.Key("createdAt").String(core::FormatRFC3339Nano(job.CreatedAt));
  w.Key("sourceSha256").String(job.SourceSHA256);
  w.Key("dictionarySha256").String(job.DictionarySHA256);
  w.Key("dictionaryVersion").String(job.DictionaryVersion);
  w.Key("documentType").String(job.DocumentType);
  w.Key("applicationVersion").String(job.ApplicationVersion);
  w.Key("historicalRates").BeginObject();
  // The member names are data here, not fixed ones, so ReadJob walks the members instead of asking
  // for known names.
  for (const auto& [name, value] : job.HistoricalRates) {
    w.Key(name).String(value);
  }
  w.EndObject();
  w.Key("complete").Bool(job.Complete);
  w.Key("limitations");
  WriteStrings(w, job.Limitations);
  w.Key("rows").BeginArray();
  for (const auto& row : job.Rows) WriteRow(w, row);
  w.EndArray();
  w.Key("decisions").BeginArray();
  for (const auto& d : job.Decisions) WriteDecision(w, d);
  w.EndArray();
  w.EndObject();
}

// Gives the bare job without the data envelope; the report route adds that around the text.
std::string JobJSON(const Job& job) {
  std::string out;
  json::Writer w(out);
  WriteJob(w, job);
  return out;
}

// The caller chooses how member names are matched; ReadJob uses the default, which is exact.
Decision ReadDecision(const json::Value& v, json::ObjectReader::Match match) {
  json::ObjectReader r(v,
                       {"rowId", "action", "candidateId", "note", "replaceName", "replaceUnit",
                        "unitChangeConfirmed"},
                       match);
  Decision d;
  d.RowID = Str(r, "rowId");
  d.Action = Str(r, "action");
  d.CandidateID = Str(r, "candidateId");
  d.Note = Str(r, "note");
  d.ReplaceName = r.Bool("replaceName").value_or(false);
  d.ReplaceUnit = r.Bool("replaceUnit").value_or(false);
  d.UnitChangeConfirmed = r.Bool("unitChangeConfirmed").value_or(false);
  return d;
}

// Only id and createdAt are required and throw when absent. The other members fall back to empty,
// 0 or false.
Job ReadJob(const json::Value& v) {
  json::ObjectReader r(
      v, {"id", "revision", "sourceName", "dictionaryName", "createdAt",
          "sourceSha256", "dictionarySha256", "dictionaryVersion",
          "documentType", "applicationVersion", "historicalRates", "complete",
          "limitations", "rows", "decisions"});
  Job job;
  job.ID = core::Uuid::Parse(r.RequireString("id"));
  job.Revision = r.Int("revision").value_or(0);
  job.SourceName = Str(r, "sourceName");
  job.DictionaryName = Str(r, "dictionaryName");
  job.CreatedAt = core::ParseRFC3339(r.RequireString("createdAt")).instant;
  job.SourceSHA256 = Str(r, "sourceSha256");
  job.DictionarySHA256 = Str(r, "dictionarySha256");
  job.DictionaryVersion = Str(r, "dictionaryVersion");
  job.DocumentType = Str(r, "documentType");
  job.ApplicationVersion = Str(r, "applicationVersion");
  if (const json::Value* rates = r.Object("historicalRates")) {
    for (const auto& m : rates->Members()) {
      // Values must be strings; a bare JSON number is refused rather than converted.
      if (!m.value.IsString()) {
        throw core::Error(json::ErrDecode,
                          "json: member \"historicalRates\": want strings");
      }
      job.HistoricalRates[m.key] = m.value.Text();
    }
  }
  job.Complete = r.Bool("complete").value_or(false);
  job.Limitations = Strings(r, "limitations");
  job.Rows = List<Row>(r, "rows", ReadRow);
  // The lambda is needed because List passes one argument, and a plain pointer to ReadDecision
  // would lose its default for match.
  job.Decisions = List<Decision>(r, "decisions", [](const json::Value& v) { return ReadDecision(v); });
  return job;
}

Job ParseJob(std::string_view text) {
  json::ParseOptions options;
  // The deepest path, job, rows, row, candidates, candidate, nests five levels, so a limit of 8
  // leaves room and still stops deeply nested text early.
  options.max_depth = 8;
  return ReadJob(json::Parse(text, options));
}

}  // namespace pcces::diagnostics
