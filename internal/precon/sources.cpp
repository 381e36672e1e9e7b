/*
 * Imports source files as numbered versions of a project in PostgreSQL and answers queries about
 * them. An import keeps the file, runs an external reader on it, and streams the reader's JSON
 * output from a second thread through a bounded queue into COPY, all within one transaction. A
 * failed or unreadable reading is kept as a FAILED version without rows. The queries read these
 * rows back, the comparison of two versions is worked out in memory, and the Write functions give
 * the JSON forms. Column lists, row readers and COPY fields are matched by position, so they must
 * change together.
 */
#include "internal/precon/sources.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <stop_token>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "internal/platform/core/log.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/text.h"
#include "internal/platform/core/thread_annotations.h"
#include "internal/platform/decimal/decimal.h"
#include "internal/platform/json/value.h"
#include "internal/precon/model.h"

namespace precon {
namespace {

std::string Trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// The error is a core::Error, which the reading thread turns into failure text; a bad member
// therefore ends as a FAILED version and not as a failed request.
[[noreturn]] void BadMember(std::string_view key, std::string_view want) {
  throw core::Error(json::ErrDecode, fmt::format("json: member \"{}\": want {}", key, want));
}

// Readers of the observation document: a missing or null member reads as
// its empty value; a member of the wrong type fails the decoding.
const json::Value* Member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  return v == nullptr || v->IsNull() ? nullptr : v;
}
std::optional<std::string> OptString(const json::Value& obj, std::string_view key) {
  const json::Value* v = Member(obj, key);
  if (v == nullptr) return std::nullopt;
  if (!v->IsString()) BadMember(key, "a string");
  return v->Text();
}
// Missing, null and "" all come out the same here. Where the difference matters, as for a NULL
// column, OptString is the one to use.
std::string String(const json::Value& obj, std::string_view key) {
  return OptString(obj, key).value_or("");
}
// Every integer of the observation document goes to an integer column.
std::optional<int64_t> OptInt(const json::Value& obj, std::string_view key) {
  const json::Value* v = Member(obj, key);
  if (v == nullptr) return std::nullopt;
  // Parsed into 32 bits although returned as 64, so 2147483648 is refused here and not by the
  // database in the middle of a COPY. The whole text must be consumed, which rules out 1.5 and
  // 1e3, and IsNumber rules out the string "5", whose text alone would parse.
  int32_t out = 0;
  const std::string& t = v->Text();
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (!v->IsNumber() || ec != std::errc() || end != t.data() + t.size()) {
    BadMember(key, "an integer of 32 bits");
  }
  return out;
}
int64_t Int(const json::Value& obj, std::string_view key) { return OptInt(obj, key).value_or(0); }
std::optional<std::string> OptNumber(const json::Value& obj, std::string_view key) {
  const json::Value* v = Member(obj, key);
  if (v == nullptr) return std::nullopt;
  if (!v->IsNumber()) BadMember(key, "a number");
  // The number is passed on as text, without a detour through a double that could change its
  // digits.
  return v->Text();
}
const std::vector<json::Value>& List(const json::Value& obj, std::string_view key) {
  // A static empty list, because the function returns a reference and a missing member has no list
  // to refer to.
  static const std::vector<json::Value> kNone;
  const json::Value* v = Member(obj, key);
  if (v == nullptr) return kNone;
  if (!v->IsArray()) BadMember(key, "a list");
  for (const auto& item : v->Items()) {
    if (!item.IsObject()) BadMember(key, "a list of objects");
  }
  return v->Items();
}

// Stored JSON goes out compact through the one writer.
void StoredJson(json::Writer& w, const std::string& text) {
  // The text is parsed and written again, not copied, which drops the spaces PostgreSQL puts into
  // jsonb text.
  json::WriteValue(w, json::Parse(text, {.detect_duplicates = false, .max_depth = 1000}));
}

// ReadVersion takes these columns by position. The two jsonb columns are cast so that they arrive
// as text.
constexpr std::string_view kVersionColumns =
    "id, project_id, source_type, file_name, file_sha256, file_size, provider, revision_label, "
    "import_seq, imported_by, imported_at, parse_status, ifc_schema, error, "
    "entity_counts::text, document_meta::text";

// The indexes follow kVersionColumns; a column added in the middle shifts all those after it.
SourceVersion ReadVersion(const database::Row& r) {
  SourceVersion v;
  v.id = r.Uuid(0);
  v.project_id = r.Uuid(1);
  v.source_type = r.Text(2);
  v.file_name = r.Text(3);
  v.file_sha256 = r.Text(4);
  v.file_size = r.Int64(5);
  v.provider = r.Text(6);
  v.revision_label = r.Text(7);
  v.import_seq = static_cast<int32_t>(r.Int64(8));
  v.imported_by = r.Text(9);
  v.imported_at = r.Time(10);
  v.parse_status = r.Text(11);
  v.ifc_schema = r.OptText(12);
  v.error = r.OptText(13);
  v.entity_counts = r.Text(14);
  v.document_meta = r.Text(15);
  return v;
}

// Needs a row of at least seven columns in this order. ListElements supplies a real count in the
// last of them, GetElement a placeholder that it replaces later.
ElementSummary ReadSummary(const database::Row& r) {
  ElementSummary e;
  e.step_id = r.Int64(0);
  e.global_id = r.OptText(1);
  e.ifc_class = r.Text(2);
  e.name = r.OptText(3);
  e.type_name = r.OptText(4);
  e.container = r.OptText(5);
  e.quantity_count = r.Int64(6);
  return e;
}

std::vector<Observation> ObservationsWhere(database::Conn& c, std::string_view condition,
                                           const core::Uuid& id,
                                           std::optional<int64_t> step = std::nullopt) {
  // The condition becomes part of the SQL text, so it must be fixed text from the code and never
  // input. It may name $2 only when a step is passed, as " AND owner_step_id = $2" does; without a
  // step only $1 is bound.
  std::string sql = fmt::format(
      "SELECT {} FROM precon.quantity_observations o WHERE source_id = $1::uuid{} "
      "ORDER BY owner_step_id, quantity_set, name",
      kObservationColumns, condition);
  database::Result rows = step ? c.Exec(sql, id, *step) : c.Exec(sql, id);
  std::vector<Observation> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(ReadObservation(r));
  return out;
}

// The observation document's lists, read one item at a time.
enum ObservedList : std::size_t { kElements, kQuantities, kIssues };
// The order is that of ObservedList. The list number given to the scan's callback also picks the
// name for errors, the pending text and the COPY target, so a new list has to be added to all of
// them at the same place.
const std::vector<ListPath> kObservedLists = {{"elements"}, {"quantities"}, {"issues"}};
constexpr std::string_view kListNames[] = {"elements", "quantities", "issues"};

// One item of a list, checked whole: every member is read here, so a bad one
// fails the decoding, not the transaction.
void CheckItem(std::size_t list, const json::Value& v) {
  if (!v.IsObject()) BadMember(kListNames[list], "a list of objects");
  switch (list) {
    case kElements:
      // The values are thrown away: the calls are made because they throw on a wrong type. They
      // mirror the reads in Add, and a member that Add starts to read belongs here too.
      Int(v, "stepId"), OptString(v, "globalId"), String(v, "ifcClass"), OptString(v, "name"),
          OptString(v, "typeName");
      for (const auto& c : List(v, "containment")) OptString(c, "name");
      break;
    case kQuantities:
      Int(v, "ownerStepId"), OptString(v, "ownerClass"), OptString(v, "ownerName"),
          Int(v, "quantityStepId"), String(v, "source"), OptString(v, "quantitySet"),
          OptString(v, "methodOfMeasurement"), String(v, "name"), String(v, "dimension"),
          OptString(v, "unit"), OptNumber(v, "unitFactorToSI"), String(v, "unitSource"),
          OptString(v, "formula");
      // The value comes as a JSON string holding a number. Text that does not fit a numeric column
      // is caught here, where it counts as unreadable output, before COPY could refuse it.
      if (auto value = OptString(v, "value"); value && FitNumeric(*value) != NumericFit::kFits) {
        BadMember("value", "a number in the numeric range");
      }
      break;
    case kIssues:
      String(v, "kind"), OptInt(v, "stepId"), String(v, "reason");
      break;
  }
}

// What the version row takes from the observation document.
struct Observed {
  std::string status;
  std::optional<std::string> schema;
  std::optional<std::string> error;
  // Stays an empty object when the document has no counts, so the cast to jsonb still gets valid
  // JSON.
  std::string entity_counts = "{}";
};

// What the version row takes from the document read, its lists left out.
Observed DocumentOutcome(const json::Value& doc) {
  if (!doc.IsObject()) throw core::Error(json::ErrDecode, "json: want an object");
  Observed o;
  o.status = String(doc, "status");
  std::string schema = String(doc, "schema");
  // An empty schema or error text counts as absent and is stored as NULL.
  if (!schema.empty()) o.schema = schema;
  std::string error = String(doc, "error");
  if (!error.empty()) o.error = error;
  if (const json::Value* c = Member(doc, "entityCounts")) o.entity_counts = json::Serialize(*c);
  // Called for the type check alone, with the results dropped: a member such as "issues": 5 fails
  // the document here.
  for (auto name : kListNames) List(doc, name);
  return o;
}

// Every non-null name is joined, an empty one too, wherever it stands.
std::string Container(const json::Value& element) {
  std::string out;
  // A flag, not out.empty(), decides on the separator. The names "", null and "Level 1" give " /
  // Level 1": the null is skipped, while the empty name still counts as the first one.
  bool first = true;
  for (const auto& c : List(element, "containment")) {
    auto name = OptString(c, "name");
    if (!name) continue;
    if (!first) out += " / ";
    out += *name;
    first = false;
  }
  return out;
}

// Appends one COPY field; a missing value is NULL.
void Field(std::string& line, const std::optional<std::string>& v) {
  database::CopyField(line, v ? std::optional<std::string_view>(*v) : std::nullopt);
}
void Field(std::string& line, const std::string& v) { database::CopyField(line, v); }
// A string literal converts equally well to both parameter types above, so without this overload
// such a call would be ambiguous.
void Field(std::string& line, const char* v) { database::CopyField(line, v); }

// Indexed by ObservedList. The columns stand in the order in which Add appends its fields, as COPY
// matches them by position alone; a column added here needs its field at the same place there.
constexpr std::string_view kCopyTargets[] = {
    "precon.source_elements (source_id, step_id, global_id, ifc_class, name, type_name, "
    "container, details)",
    "precon.quantity_observations (source_id, id, owner_step_id, owner_class, owner_name, "
    "quantity_step_id, origin, definition_level, quantity_set, method_of_measurement, name, "
    "dimension, value, unit, unit_factor_to_si, unit_source, formula)",
    "precon.source_issues (source_id, kind, step_id, reason)"};

// COPY text of some rows of one list.
struct RowPiece {
  // Selects the entry of kCopyTargets. The lines are whole rows, each closed by a newline, so a
  // COPY can end after any piece.
  std::size_t list = 0;
  std::string lines;
};

// Pieces on their way from the thread reading the output to the one copying
// them. Only a few wait at once, so memory stays bounded whatever the size
// of the output, and the reading keeps just ahead of the copying.
class PieceQueue {
 public:
  // False once the queue is closed: the reading stops.
  bool Push(RowPiece piece) {
    // Blocks while kDepth pieces are waiting, which is what slows the reading down to the pace of
    // the database. Close wakes it as well, so the reading thread does not hang once nobody takes
    // pieces any more.
    core::MutexLock lock(mu_);
    while (!closed_ && pieces_.size() >= kDepth) cv_.Wait(mu_);
    if (closed_) return false;
    pieces_.push_back(std::move(piece));
    // Both sides wait on the same condition variable, so all waiters are woken and each checks its
    // own condition again.
    cv_.NotifyAll();
    return true;
  }
  // The next piece; nullopt once the reading has ended and every piece is
  // taken, or the queue is closed.
  std::optional<RowPiece> Pop() {
    core::MutexLock lock(mu_);
    while (!closed_ && !ended_ && pieces_.empty()) cv_.Wait(mu_);
    // After End the pieces still queued are handed out first and nullopt follows. After Close
    // nullopt comes at once.
    if (closed_ || pieces_.empty()) return std::nullopt;
    RowPiece piece = std::move(pieces_.front());
    pieces_.pop_front();
    cv_.NotifyAll();
    return piece;
  }
  // The reading's side: nothing more comes.
  void End() {
    core::MutexLock lock(mu_);
    ended_ = true;
    cv_.NotifyAll();
  }
  // Either side: stop now; pieces not taken are dropped.
  void Close() {
    core::MutexLock lock(mu_);
    closed_ = true;
    // Dropping the pieces frees their memory without waiting for the queue to be destroyed.
    // Closing a second time changes nothing.
    pieces_.clear();
    cv_.NotifyAll();
  }
  // Pop answers nullopt both for a finished reading and for a closed queue. This tells the two
  // apart, so that a copy cut short is not taken for a complete one.
  bool Closed() {
    core::MutexLock lock(mu_);
    return closed_;
  }

 private:
  // With pieces of about 1 MiB, some 4 MiB wait here at most in the usual case; a very long row
  // makes its piece larger.
  static constexpr std::size_t kDepth = 4;
  core::Mutex mu_;
  core::CondVar cv_;
  std::deque<RowPiece> pieces_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Reads the output once on a thread of its own: checks every item, as the
// version is only kept when all of them are good, and turns the lists into
// COPY text, a piece at a time, for the transaction to take from `pieces`.
class ObservationReading {
 public:
  ObservationReading(const ReaderOutput& output, const core::Uuid& id, bool elements)
      : output_(output), id_(id.String()), elements_(elements) {
    // Started in the body, when all members are built, because Run uses them at once. The output
    // is held by reference and must outlive this object.
    thread_ = std::thread([this] { Run(); });
  }
  ~ObservationReading() {
    // Closing comes before joining: a thread blocked in Push on a full queue would otherwise never
    // end, and the join would wait forever. This also covers leaving early through an exception.
    pieces.Close();
    Join();
  }

  PieceQueue pieces;

  // Waits for the reading to end, then: the document's outcome, or the
  // reading's failure text for an unreadable output; anything else thrown
  // by the reading is thrown here.
  std::variant<Observed, std::string> Result() {
    // Call this once the queue is drained or closed. With a full queue and nobody taking pieces,
    // the thread stays in Push and this join does not return.
    Join();
    if (bug_) std::rethrow_exception(bug_);
    if (why_) return *why_;
    return observed_;
  }
  // Whether element rows were made (known once Result has come).
  bool MadeElements() const { return element_rows_ > 0; }

 private:
  // Thrown by Send to get out of the scan from inside its callback when the queue has been closed.
  struct Stopped {};
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // The body of the thread. An exception leaving it would end the whole process, so each one is
  // caught: a core::Error becomes the failure text, a stop leaves no trace, and anything else is
  // carried over to Result.
  void Run() {
    try {
      json::Value doc = ScanReaderOutput(
          output_, kObservedLists,
          [this](std::size_t list, std::span<const std::size_t>, json::Value item) {
            // The check comes before the skip, so a reading without element rows still fails on a
            // bad element.
            CheckItem(list, item);
            if (list == kElements && !elements_) return;
            Add(list, item);
          });
      // Sends what is left of each list below the piece size. The document's own members are
      // judged only after this, so rows may already be copied when they turn out bad; the
      // transaction is then rolled back.
      for (std::size_t list = 0; list < 3; ++list) Send(list);
      observed_ = DocumentOutcome(doc);
    } catch (const Stopped&) {
    } catch (const core::Error& e) {
      why_ = e.Text();
    } catch (...) {
      bug_ = std::current_exception();
    }
    // Reached however the reading ended; without it Pop would wait forever for a further piece.
    pieces.End();
  }

  void Add(std::size_t list, const json::Value& v) {
    std::string& line = pending_[list];
    database::CopyField(line, id_, true);
    switch (list) {
      case kElements:
        // Counted so that a FAILED status, known only at the end of the document, can tell whether
        // element rows have to be taken back.
        ++element_rows_;
        Field(line, std::to_string(Int(v, "stepId")));
        Field(line, OptString(v, "globalId"));
        Field(line, String(v, "ifcClass"));
        Field(line, OptString(v, "name"));
        Field(line, OptString(v, "typeName"));
        Field(line, Container(v));
        // The details column gets the whole item as JSON, members without a column of their own
        // included. The buffer is reused from row to row, and the inner scope ends the writer
        // before the text is read.
        details_.clear();
        {
          json::Writer w(details_);
          json::WriteValue(w, v);
        }
        Field(line, details_);
        break;
      case kQuantities:
        Field(line, core::Uuid::New().String());
        Field(line, std::to_string(Int(v, "ownerStepId")));
        Field(line, OptString(v, "ownerClass"));
        Field(line, OptString(v, "ownerName"));
        Field(line, std::to_string(Int(v, "quantityStepId")));
        Field(line, "IFC_EXPLICIT");
        // The document's "source" member fills definition_level; the origin column before it is
        // the same for all rows made here.
        Field(line, String(v, "source"));
        Field(line, OptString(v, "quantitySet"));
        Field(line, OptString(v, "methodOfMeasurement"));
        Field(line, String(v, "name"));
        Field(line, String(v, "dimension"));
        Field(line, OptString(v, "value"));
        Field(line, OptString(v, "unit"));
        Field(line, OptNumber(v, "unitFactorToSI"));
        Field(line, String(v, "unitSource"));
        Field(line, OptString(v, "formula"));
        break;
      case kIssues: {
        Field(line, String(v, "kind"));
        auto step = OptInt(v, "stepId");
        // A missing step id must stay NULL. Int would have turned it into 0, a step the document
        // never named.
        Field(line, step ? std::optional<std::string>(std::to_string(*step)) : std::nullopt);
        Field(line, String(v, "reason"));
        break;
      }
    }
    line += '\n';
    // Tested after a complete row, so a row is never split. At 1,048,500 bytes a row of 200 more
    // gives 1,048,700, which passes the limit of 1,048,576 and sends the piece.
    if (line.size() >= kPiece) Send(list);
  }

  void Send(std::size_t list) {
    if (pending_[list].empty()) return;
    // The exchange hands the text over and leaves an empty string for the next rows. A refused
    // push means the queue is closed, so the scan is abandoned.
    if (!pieces.Push({list, std::exchange(pending_[list], {})})) throw Stopped{};
    // The eighth on top leaves room for the row that crosses the limit: 1,048,576 + 131,072 =
    // 1,179,648 bytes, mostly sparing a reallocation at the end of a piece.
    pending_[list].reserve(kPiece + kPiece / 8);
  }

  const ReaderOutput& output_;
  const std::string id_;
  const bool elements_;
  // Written by the reading thread only, read after it is joined.
  std::string pending_[3];
  std::string details_;
  std::size_t element_rows_ = 0;
  Observed observed_;
  // At most one of why_ and bug_ is set, by the handler that ended Run. With neither set after a
  // full reading, observed_ holds the outcome.
  std::optional<std::string> why_;
  std::exception_ptr bug_;
  std::thread thread_;
};

// Copies the pieces into their tables as they come, one COPY for each run of
// pieces of one list, until the reading ends or the queue is closed.
void CopyPieces(database::Tx& tx, PieceQueue& pieces) {
  std::optional<RowPiece> piece = pieces.Pop();
  while (piece) {
    const std::size_t list = piece->list;
    // The callback supplies one piece per call and ends the COPY when the next piece is for
    // another table. That piece stays in the outer variable: for elements, elements, quantities
    // the first COPY takes two pieces, pops the third, returns false, and the loop opens a second
    // COPY with it.
    tx.CopyFrom(kCopyTargets[list], [&](std::string& out) {
      if (!piece) {
        piece = pieces.Pop();
        if (!piece || piece->list != list) return false;
      }
      out.swap(piece->lines);
      piece.reset();
      return true;
    });
  }
}

// LIKE pattern of a search text: "%" and "_" keep their meaning, a backslash
// is matched as itself.
std::string SearchPattern(std::string_view q) {
  std::string out = "%";
  for (char c : q) {
    // Backslash is the default escape character of LIKE, so it is doubled: a\b becomes %a\\b%.
    if (c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace

// Gives the next import number of a project and keeps its row locked until the transaction ends.
// With 4 as the highest number, one import gets 5 while a second waits at the lock and gets 6
// after the first commits. An unknown project throws ErrNotFound.
int32_t NextImportSeq(database::Tx& tx, const core::Uuid& project_id) {
  // NO KEY UPDATE: imports of one project queue here, while rows that only
  // refer to the project are not held up.
  if (!tx.QueryRow("SELECT 1 FROM precon.projects WHERE id = $1::uuid FOR NO KEY UPDATE",
                   project_id)) {
    throw core::Error(ErrNotFound);
  }
  // COALESCE covers a project without versions, whose first import gets 0 + 1 = 1.
  return static_cast<int32_t>(
      tx.QueryOne("SELECT COALESCE(MAX(import_seq), 0) + 1 FROM precon.source_versions "
                  "WHERE project_id = $1::uuid",
                  project_id)
          .Int64(0));
}

// The indexes follow kObservationColumns, where the origin comes last. Value and unit factor stay
// text, so their digits are kept as the database gives them.
Observation ReadObservation(const database::Row& r) {
  Observation o;
  o.id = r.Uuid(0);
  o.owner_step_id = r.Int64(1);
  o.owner_class = r.OptText(2);
  o.owner_name = r.OptText(3);
  o.definition_level = r.Text(4);
  o.quantity_set = r.OptText(5);
  o.method_of_measurement = r.OptText(6);
  o.name = r.Text(7);
  o.dimension = r.Text(8);
  o.value = r.OptText(9);
  o.unit = r.OptText(10);
  o.unit_factor_to_si = r.OptText(11);
  o.unit_source = r.Text(12);
  o.origin = r.Text(13);
  return o;
}

// An available reader gives the spool its data folder and the size limit; otherwise a default
// spool comes back with neither.
SpooledFile SpoolFor(const SourceReader& reader) {
  if (!reader.Available()) return SpooledFile();
  return SpooledFile(reader.DataDir, kMaxSourceFileBytes);
}

// Refuses what cannot be imported, keeps the file, then runs the script on the kept copy. A failed
// reader is a result here and not an error: its text goes into run.failure, and the caller records
// it as a FAILED version. Other errors pass through.
ReaderRun StoreAndRead(const core::Context& ctx, const SourceReader& reader, ImportFile file,
                       SpooledFile& content, std::string_view extension,
                       const std::string& script, std::vector<std::string> args) {
  if (content.Size() > kMaxSourceFileBytes) throw core::Error(ErrTooLarge);
  if (!reader.Available()) throw core::Error(ErrReaderNotAvailable);
  // Texts the version row could not hold are refused before anything is
  // stored or run.
  for (std::string_view t : {file.file_name, file.provider, file.revision_label, file.actor}) {
    if (!core::StorableText(t)) throw core::Error(ErrInvalidInput);
  }
  StoredFile stored = content.Keep(extension);
  // The file's details move into run here; from this line on only run.file is valid. Digest, size
  // and path are added to it from the stored copy.
  ReaderRun run{std::move(file), {}, std::nullopt};
  run.file.digest = stored.digest;
  run.file.size = static_cast<int64_t>(content.Size());
  run.file.stored_path = stored.path;
  // The path goes last, after the caller's own arguments: {"observe"} becomes observe and the
  // path.
  args.push_back(stored.path);
  try {
    run.output = RunReader(ctx, reader, script, args);
  } catch (const core::Error& e) {
    // A run the caller cancelled (its client gone, or the server stopping)
    // is no finding about the file: no version records it.
    if (!e.Is(ErrReaderFailed)) throw;
    if (ctx.Cancelled()) {
      // The copy keeps the reader's failure and also gains ErrCanceled, so callers can recognise
      // it as a cancellation.
      core::Error cancelled = e;
      cancelled.Add(core::ErrCanceled);
      throw cancelled;
    }
    run.failure = e.Text();
  }
  return run;
}

// The number is taken and used in the same transaction, so the project's lock covers the insert.
// Provider, label and actor are stored trimmed, the file name as it was given.
void InsertVersion(database::Tx& tx, const core::Uuid& id, const ImportFile& file,
                   core::Time now, const VersionOutcome& outcome) {
  int32_t seq = NextImportSeq(tx, file.project_id);
  tx.Exec(
      "INSERT INTO precon.source_versions (id, project_id, source_type, file_name, "
      "file_sha256, file_size, stored_path, provider, revision_label, import_seq, imported_by, "
      "imported_at, parse_status, ifc_schema, error, entity_counts, document_meta) VALUES "
      "($1::uuid, $2::uuid, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, "
      "$16::jsonb, $17::jsonb)",
      id, file.project_id, file.source_type, file.file_name, file.digest, file.size,
      file.stored_path, Trimmed(file.provider), Trimmed(file.revision_label), seq,
      Trimmed(file.actor), now, outcome.status, outcome.ifc_schema, outcome.error,
      outcome.entity_counts, outcome.document_meta);
}

SourceVersion Sources::ImportIFC(const core::Context& ctx, const SourceReader& reader,
                                 const core::Uuid& project_id, std::string_view file_name,
                                 SpooledFile& content, std::string_view provider,
                                 std::string_view revision_label, std::string_view actor) {
  // A text of blanks alone counts as empty for the actor and the file name. Provider and revision
  // label may be empty.
  if (Trimmed(actor).empty() || content.Size() == 0 || Trimmed(file_name).empty()) {
    throw core::Error(ErrInvalidInput);
  }
  ImportFile file;
  file.project_id = project_id;
  file.file_name = std::string(file_name);
  file.provider = std::string(provider);
  file.revision_label = std::string(revision_label);
  file.actor = std::string(actor);
  ReaderRun run = StoreAndRead(ctx, reader, std::move(file), content, ".ifc", reader.Script,
                               {"observe"});
  // Passes run.file, not file: the latter was moved from, and only the former carries the digest,
  // size and stored path.
  return RecordObservation(ctx, run.file, run.output, run.failure);
}

// For content already in memory: it is spooled first and then takes the same way as an upload.
SourceVersion Sources::ImportIFC(const core::Context& ctx, const SourceReader& reader,
                                 const core::Uuid& project_id, std::string_view file_name,
                                 std::string_view content, std::string_view provider,
                                 std::string_view revision_label, std::string_view actor) {
  SpooledFile spool = SpoolFor(reader);
  spool.Append(content);
  return ImportIFC(ctx, reader, project_id, file_name, spool, provider, revision_label, actor);
}

namespace {

// Thrown inside the import's transaction to roll it back.
struct RollBack {};

// How one attempt at storing an observation ended.
struct Attempt {
  // kWithoutElements asks the caller for a second attempt that makes no element rows. Nothing of
  // the first one is left in the database by then.
  enum { kStored, kUnreadable, kWithoutElements } end = kStored;
  std::string why;  // for kUnreadable
};

// One reading of the output, its rows copied inside the transaction as they
// come: the version row goes first, to be completed from the document at
// the end. An unreadable output rolls it all back, and so does a FAILED
// status once element rows were copied, as that status keeps none.
Attempt StoreObservation(const core::Context& ctx, database::Pool& pool, const core::Uuid& id,
                         const ImportFile& file, core::Time now, const ReaderOutput& output,
                         bool elements) {
  ObservationReading reading(output, id, elements);
  // Cancelling closes the queue, which wakes a waiting Push as well as a waiting Pop. Declared
  // after reading, the callback is destroyed before it and so cannot touch a queue that is gone.
  std::stop_callback stop(ctx.StopToken(), [&reading] { reading.pieces.Close(); });
  // An empty answer means that the rows can stay. The test on MadeElements lets a FAILED document
  // without element rows through, together with its quantities and issues.
  auto judge = [&](const std::variant<Observed, std::string>& result) -> std::optional<Attempt> {
    if (const auto* why = std::get_if<std::string>(&result)) {
      return Attempt{Attempt::kUnreadable, *why};
    }
    if (std::get<Observed>(result).status == "FAILED" && reading.MadeElements()) {
      return Attempt{Attempt::kWithoutElements, {}};
    }
    return std::nullopt;
  };
  std::optional<Attempt> attempt;
  try {
    pool.InTx(ctx, [&](database::Tx& tx) {
      VersionOutcome provisional;
      // Other sessions never see this status on its own, as the update below replaces it before
      // the commit. The insert also takes the project's lock, so other imports of the project wait
      // until this copy is over.
      provisional.status = "SUCCEEDED";
      InsertVersion(tx, id, file, now, provisional);
      CopyPieces(tx, reading.pieces);
      // A closed queue ends CopyPieces just as a finished reading does. Without this check a
      // cancelled import could be committed with part of its rows.
      if (reading.pieces.Closed()) {
        ctx.Check();
        throw core::Error(core::ErrCanceled);
      }
      auto result = reading.Result();
      // The verdict is kept outside the transaction's lambda, since the exception that rolls back
      // carries nothing.
      if ((attempt = judge(result))) throw RollBack{};
      const Observed& o = std::get<Observed>(result);
      tx.Exec("UPDATE precon.source_versions SET parse_status = $2, ifc_schema = $3, error = $4, "
              "entity_counts = $5::jsonb WHERE id = $1::uuid",
              id, o.status, o.schema, o.error, o.entity_counts);
    });
  } catch (const RollBack&) {
    return *attempt;
  } catch (...) {
    if (ctx.Done()) throw;
    // An unreadable output comes before anything the database refused, as
    // it would when the whole output is checked first.
    while (reading.pieces.Pop()) {
    }
    // The loop above has emptied the queue, so the reading thread can finish and Result does not
    // block. If the database refused a row and the output also turns out malformed further on, the
    // malformed output is reported; with a good output the database's error is thrown again.
    if (auto a = judge(reading.Result())) return *a;
    throw;
  }
  return Attempt{};
}

}  // namespace

SourceVersion Sources::RecordObservation(const core::Context& ctx, const ImportFile& file,
                                         const ReaderOutput& output,
                                         const std::optional<std::string>& failure) {
  // One id and one time serve all attempts. Reusing the id is possible because an attempt that is
  // not kept has been rolled back.
  core::Uuid id = core::Uuid::New();
  core::Time now = clock_.Now();
  std::optional<std::string> why = failure;
  if (!why) {
    // Read once, never whole, while the rows go to the database.
    Attempt a = StoreObservation(ctx, pool_, id, file, now, output, true);
    if (a.end == Attempt::kWithoutElements) {
      // Reads the output again from its start. No element rows are made this time, so the answer
      // cannot be kWithoutElements again and one repeat is enough.
      a = StoreObservation(ctx, pool_, id, file, now, output, false);
    }
    if (a.end == Attempt::kUnreadable) why = a.why;
  }
  if (why) {
    // A transaction of its own, with a fresh import number. It covers both a reader that failed to
    // run and an output that could not be read.
    pool_.InTx(ctx, [&](database::Tx& tx) {
      VersionOutcome outcome;
      outcome.status = "FAILED";
      outcome.error = "reader failed: " + *why;
      InsertVersion(tx, id, file, now, outcome);
    });
  }
  // Read back from the database, so the caller sees the row as stored, with trimmed texts and its
  // import number.
  return GetSource(ctx, id);
}

// Clears leftover temporary files, then reports how many stored files no version names. Problems
// with single files or with the database are logged and not thrown, so the caller goes on.
void SweepSourceFiles(const core::Context& ctx, database::Pool& pool,
                      const std::string& data_dir) {
  SweepResult swept = SweepSourcesFolder(data_dir);
  for (const auto& name : swept.removed) core::Logf("removed leftover temporary file {}", name);
  for (const auto& failure : swept.failed) {
    core::Logf("temporary file could not be removed: {}", failure);
  }
  if (swept.stored.empty()) return;
  // Only counted: a file no version of this database names may be another
  // database's (a restored backup, another installation on the folder).
  std::set<std::string, std::less<>> named;
  try {
    pool.WithConn(ctx, [&](database::Conn& c) {
      for (const auto& r : c.Exec("SELECT DISTINCT stored_path FROM precon.source_versions")) {
        // By the last element: a version stored under another spelling of
        // the data folder still names its file.
        named.insert(std::filesystem::path(r.Text(0)).filename().string());
      }
    });
  } catch (const std::exception& e) {
    core::Logf("stored source files were not checked: {}", e.what());
    return;
  }
  size_t unnamed = std::count_if(swept.stored.begin(), swept.stored.end(),
                                 [&](const std::string& name) { return !named.contains(name); });
  if (unnamed > 0) core::Logf("{} stored files are named by no source version", unnamed);
}

SourceVersion Sources::GetSource(const core::Context& ctx, const core::Uuid& id) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    auto row = c.QueryRow(
        fmt::format("SELECT {} FROM precon.source_versions WHERE id = $1::uuid", kVersionColumns),
        id);
    if (!row) throw core::Error(ErrNotFound);
    return ReadVersion(*row);
  });
}

// Newest import first. The project itself is not looked up, so an unknown one gives an empty list
// and no error.
std::vector<SourceVersion> Sources::ListSources(const core::Context& ctx,
                                                const core::Uuid& project_id) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    std::vector<SourceVersion> out;
    for (const auto& r : c.Exec(fmt::format("SELECT {} FROM precon.source_versions WHERE "
                                            "project_id = $1::uuid ORDER BY import_seq DESC",
                                            kVersionColumns),
                                project_id)) {
      out.push_back(ReadVersion(r));
    }
    return out;
  });
}

ImportReport Sources::SourceReport(const core::Context& ctx, const core::Uuid& id) {
  ImportReport rep;
  // Done first so that an unknown id throws ErrNotFound; the counts below would give plain zeros
  // for it.
  rep.source = GetSource(ctx, id);
  pool_.WithConn(ctx, [&](database::Conn& c) {
    // One row of eight counts, read by position. The elements with quantities are counted from the
    // observations, those without from the NO_QUANTITY issues, so the two need not add up to the
    // number of elements. The unit count is of observations, not of elements.
    auto r = c.QueryOne(
        "SELECT (SELECT count(*) FROM precon.source_elements WHERE source_id = $1::uuid), "
        "(SELECT count(DISTINCT e.step_id) FROM precon.source_elements e WHERE e.source_id = "
        "$1::uuid AND EXISTS (SELECT 1 FROM precon.quantity_observations q WHERE q.source_id = "
        "e.source_id AND q.owner_step_id = e.step_id)), "
        "(SELECT count(*) FROM precon.source_issues WHERE source_id = $1::uuid AND kind = "
        "'NO_QUANTITY'), "
        "(SELECT count(*) FROM precon.quantity_observations WHERE source_id = $1::uuid AND unit "
        "IS NULL), "
        "(SELECT count(*) FROM precon.source_elements WHERE source_id = $1::uuid AND global_id "
        "IS NULL), "
        "(SELECT count(*) FROM precon.source_issues WHERE source_id = $1::uuid AND kind = "
        "'ELEMENT_FAILED'), "
        "(SELECT count(*) FROM precon.source_issues WHERE source_id = $1::uuid AND kind = "
        "'UNSUPPORTED_QUANTITY'), "
        "(SELECT count(*) FROM precon.quantity_observations WHERE source_id = $1::uuid)",
        id);
    rep.elements = r.Int64(0);
    rep.with_quantities = r.Int64(1);
    rep.without_quantities = r.Int64(2);
    rep.unit_unknown = r.Int64(3);
    rep.without_global_id = r.Int64(4);
    rep.failed_elements = r.Int64(5);
    rep.skipped_quantities = r.Int64(6);
    rep.quantities = r.Int64(7);
    for (const auto& i : c.Exec("SELECT kind, step_id, reason FROM precon.source_issues WHERE "
                                "source_id = $1::uuid ORDER BY kind, step_id",
                                id)) {
      rep.issues.push_back({i.Text(0), i.OptInt64(1), i.Text(2)});
    }
  });
  return rep;
}

std::vector<ElementSummary> Sources::ListElements(const core::Context& ctx, const core::Uuid& id,
                                                  std::string_view ifc_class,
                                                  std::string_view container,
                                                  std::string_view q) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    std::vector<ElementSummary> out;
    // An empty filter matches everything. $4 only tells whether there is a search, while $5
    // carries the pattern, such as %wall%. The container must equal the whole joined path.
    // Searching the details as text also hits JSON member names. The step id ends the sort, so
    // elements alike in the rest keep a fixed order.
    auto rows = c.Exec(
        "SELECT e.step_id, e.global_id, e.ifc_class, e.name, e.type_name, e.container, "
        "(SELECT count(*) FROM precon.quantity_observations o WHERE o.source_id = e.source_id "
        "AND o.owner_step_id = e.step_id) FROM precon.source_elements e "
        "WHERE e.source_id = $1::uuid AND ($2::text = '' OR e.ifc_class = $2::text) "
        "AND ($3::text = '' OR e.container = $3::text) AND ($4::text = '' OR e.name ILIKE $5 "
        "OR e.type_name ILIKE $5 OR e.details::text ILIKE $5) "
        "ORDER BY e.container, e.ifc_class, e.name, e.step_id",
        id, ifc_class, container, q, SearchPattern(q));
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(ReadSummary(r));
    return out;
  });
}

Element Sources::GetElement(const core::Context& ctx, const core::Uuid& id, int64_t step_id) {
  // The column holds 32-bit step ids: a larger one names no element.
  if (step_id < std::numeric_limits<int32_t>::min() ||
      step_id > std::numeric_limits<int32_t>::max()) {
    throw core::Error(ErrNotFound);
  }
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    // The literal 0 holds the count's place so that ReadSummary fits, with the details following
    // at index 7. The true count is set below from the observations loaded.
    auto r = c.QueryRow(
        "SELECT step_id, global_id, ifc_class, name, type_name, container, 0, details::text "
        "FROM precon.source_elements WHERE source_id = $1::uuid AND step_id = $2",
        id, step_id);
    if (!r) throw core::Error(ErrNotFound);
    Element e;
    e.summary = ReadSummary(*r);
    e.details = r->Text(7);
    e.quantities = ObservationsWhere(c, " AND owner_step_id = $2", id, step_id);
    e.summary.quantity_count = static_cast<int64_t>(e.quantities.size());
    return e;
  });
}

std::string Sources::RawEntity(const core::Context& ctx, const SourceReader& reader,
                               const core::Uuid& id, int64_t step_id) {
  if (!reader.Available()) throw core::Error(ErrReaderNotAvailable);
  // Path and status are fetched in a step of their own, so no database connection is held while
  // the reader process runs.
  auto [path, status] = pool_.WithConn(ctx, [&](database::Conn& c) {
    auto r = c.QueryRow(
        "SELECT stored_path, parse_status FROM precon.source_versions WHERE id = $1::uuid", id);
    if (!r) throw core::Error(ErrNotFound);
    return std::pair{r->Text(0), r->Text(1)};
  });
  // A FAILED version is answered as not found without starting the reader.
  if (status == "FAILED") throw core::Error(ErrNotFound);
  std::string out;
  try {
    // One entity: small enough to hold.
    out = RunReader(ctx, reader, reader.Script, {"entity", path, std::to_string(step_id)}).Text();
  } catch (const core::Error& e) {
    // A reader failure is taken to mean that there is no such entity, with its text kept in the
    // message. Errors of other kinds, such as those of the connection, pass unchanged.
    if (e.Is(ErrReaderFailed)) throw core::Error(ErrNotFound, "entity: " + e.Text());
    throw;
  }
  // Only one JSON value is passed on; anything else is a failed run.
  try {
    json::Value v = json::Parse(out, {.detect_duplicates = false, .max_depth = 1000});
    return json::Serialize(v);
  } catch (const core::Error& e) {
    throw core::Error(ErrNotFound, "entity: reader output: " + e.Text());
  }
}

std::vector<Observation> Sources::Quantities(const core::Context& ctx, const core::Uuid& id) {
  return pool_.WithConn(ctx, [&](database::Conn& c) { return ObservationsWhere(c, "", id); });
}

namespace {

struct Side {
  // Keyed by global id, the only identity carried from one version to the next. If an id occurs
  // twice in a version, the element listed last stays.
  std::map<std::string, ElementSummary> by_global;
  std::vector<ElementSummary> without_global;
  // Per global id: quantity key -> (value, unit).
  std::map<std::string, std::map<std::string, std::pair<std::optional<std::string>,
                                                        std::optional<std::string>>>>
      quantities;
};

bool SameValue(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Two missing values are equal, a missing and a present one are not. Numbers compare by value,
  // so "2.50" equals "2.5"; if either text is not a decimal, the texts themselves are compared.
  if (!a || !b) return !a && !b;
  auto x = decimal::Decimal::TryParse(*a);
  auto y = decimal::Decimal::TryParse(*b);
  if (x && y) return *x == *y;
  return *a == *b;
}

}  // namespace

std::optional<std::vector<ElementChange>> Sources::DiffSources(const core::Context& ctx,
                                                               const core::Uuid& old_id,
                                                               const core::Uuid& new_id) {
  auto load = [&](const core::Uuid& id) {
    Side s;
    // Observations name their owner by step id, which holds within one version only. This map
    // leads from there to the global id.
    std::map<int64_t, std::string> step_global;
    for (auto& e : ListElements(ctx, id, "", "", "")) {
      if (e.global_id) {
        step_global[e.step_id] = *e.global_id;
        s.by_global[*e.global_id] = e;
      } else {
        s.without_global.push_back(e);
      }
    }
    for (const auto& o : Quantities(ctx, id)) {
      auto it = step_global.find(o.owner_step_id);
      // Quantities of elements without a global id are left out, as nothing could be set against
      // them.
      if (it == step_global.end()) continue;
      // A level L, set "Walls" and name "Area" give the key "L Walls.Area"; without a set it is "L
      // .Area". Where a key repeats within an element, the last observation counts.
      std::string key = o.definition_level + " " + o.quantity_set.value_or("") + "." + o.name;
      s.quantities[it->second][key] = {o.value, o.unit};
    }
    return s;
  };
  Side before = load(old_id);
  Side after = load(new_id);
  std::vector<ElementChange> changes;
  static const std::map<std::string, std::pair<std::optional<std::string>,
                                               std::optional<std::string>>>
      kNone;
  // Returns a reference, hence the static empty map for elements that have no quantities.
  auto quantities_of = [](const Side& s, const std::string& gid) -> const auto& {
    auto it = s.quantities.find(gid);
    return it == s.quantities.end() ? kNone : it->second;
  };
  for (const auto& [gid, summary] : after.by_global) {
    auto old_it = before.by_global.find(gid);
    if (old_it == before.by_global.end()) {
      changes.push_back({gid, "ADDED", std::nullopt, summary, std::nullopt});
      continue;
    }
    const auto& oq = quantities_of(before, gid);
    const auto& nq = quantities_of(after, gid);
    // Used as an ordered set: the bare index expression inserts the key, so the loops collect the
    // keys of both sides once each.
    std::map<std::string, int> keys;
    for (const auto& [k, _] : oq) keys[k];
    for (const auto& [k, _] : nq) keys[k];
    std::vector<QuantityChange> qc;
    for (const auto& [k, _] : keys) {
      // A key found on one side only leaves the other side's value and unit empty, which SameValue
      // sees as a change if there is a value. A missing unit and an empty one count as equal.
      std::optional<std::string> ov, nv, ou, nu;
      if (auto i = oq.find(k); i != oq.end()) std::tie(ov, ou) = i->second;
      if (auto i = nq.find(k); i != nq.end()) std::tie(nv, nu) = i->second;
      if (SameValue(ov, nv) && ou.value_or("") == nu.value_or("")) continue;
      qc.push_back({k, ov, nv, ou, nu});
    }
    // Only quantities are compared: an element whose name or container alone has changed is not
    // listed.
    if (!qc.empty()) {
      changes.push_back({gid, "QUANTITY_CHANGED", old_it->second, summary, std::move(qc)});
    }
  }
  for (const auto& [gid, summary] : before.by_global) {
    if (!after.by_global.contains(gid)) {
      changes.push_back({gid, "REMOVED", summary, std::nullopt, std::nullopt});
    }
  }
  // These cannot be paired, so they are listed from both sides even when the two versions are
  // alike.
  for (const auto& e : before.without_global) {
    changes.push_back({std::nullopt, "NO_GLOBAL_ID_OLD", e, std::nullopt, std::nullopt});
  }
  for (const auto& e : after.without_global) {
    changes.push_back({std::nullopt, "NO_GLOBAL_ID_NEW", std::nullopt, e, std::nullopt});
  }
  if (changes.empty()) return std::nullopt;
  // Groups come in the alphabetical order of the change names, from ADDED to REMOVED, and by
  // global id within a group. Elements without an id compare equal, and the stable sort keeps them
  // in the order of ListElements.
  std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) {
    if (a.change != b.change) return a.change < b.change;
    return a.global_id.value_or("") < b.global_id.value_or("");
  });
  return changes;
}

// ---- JSON forms ----

void Write(json::Writer& w, const SourceVersion& v) {
  w.BeginObject();
  w.Key("id").String(v.id.String());
  w.Key("projectId").String(v.project_id.String());
  w.Key("sourceType").String(v.source_type);
  w.Key("fileName").String(v.file_name);
  w.Key("fileSha256").String(v.file_sha256);
  w.Key("fileSize").Int(v.file_size);
  w.Key("provider").String(v.provider);
  w.Key("revisionLabel").String(v.revision_label);
  w.Key("importSeq").Int(v.import_seq);
  w.Key("importedBy").String(v.imported_by);
  // The time is written in the server's local zone, with its offset.
  w.Key("importedAt").String(core::FormatRFC3339Nano(core::InLocalZone(v.imported_at)));
  w.Key("parseStatus").String(v.parse_status);
  w.Key("ifcSchema").OptString(v.ifc_schema);
  w.Key("error").OptString(v.error);
  w.Key("entityCounts");
  // Embedded as JSON and not as a quoted string, so clients get an object they can read directly.
  StoredJson(w, v.entity_counts);
  w.Key("documentMeta");
  StoredJson(w, v.document_meta);
  w.EndObject();
}

void Write(json::Writer& w, const SourceIssue& v) {
  w.BeginObject();
  w.Key("kind").String(v.kind);
  w.Key("stepId").OptInt(v.step_id);
  w.Key("reason").String(v.reason);
  w.EndObject();
}

void Write(json::Writer& w, const ImportReport& v) {
  w.BeginObject();
  w.Key("source");
  Write(w, v.source);
  w.Key("elements").Int(v.elements);
  w.Key("withQuantities").Int(v.with_quantities);
  w.Key("withoutQuantities").Int(v.without_quantities);
  w.Key("unitUnknown").Int(v.unit_unknown);
  w.Key("withoutGlobalId").Int(v.without_global_id);
  w.Key("failedElements").Int(v.failed_elements);
  w.Key("skippedQuantities").Int(v.skipped_quantities);
  w.Key("quantities").Int(v.quantities);
  w.Key("issues").BeginArray();
  for (const auto& i : v.issues) Write(w, i);
  w.EndArray();
  w.EndObject();
}

namespace {
// Writes the members without the braces, so that the list form and the full element share them and
// the latter can add its own after them.
void SummaryMembers(json::Writer& w, const ElementSummary& v) {
  w.Key("stepId").Int(v.step_id);
  w.Key("globalId").OptString(v.global_id);
  w.Key("ifcClass").String(v.ifc_class);
  w.Key("name").OptString(v.name);
  w.Key("typeName").OptString(v.type_name);
  w.Key("container").OptString(v.container);
  w.Key("quantityCount").Int(v.quantity_count);
}
}  // namespace

void Write(json::Writer& w, const ElementSummary& v) {
  w.BeginObject();
  SummaryMembers(w, v);
  w.EndObject();
}

void Write(json::Writer& w, const Element& v) {
  w.BeginObject();
  SummaryMembers(w, v.summary);
  w.Key("details");
  StoredJson(w, v.details);
  w.Key("quantities").BeginArray();
  for (const auto& q : v.quantities) Write(w, q);
  w.EndArray();
  w.EndObject();
}

void Write(json::Writer& w, const Observation& v) {
  w.BeginObject();
  w.Key("id").String(v.id.String());
  w.Key("ownerStepId").Int(v.owner_step_id);
  w.Key("ownerClass").OptString(v.owner_class);
  w.Key("ownerName").OptString(v.owner_name);
  w.Key("definitionLevel").String(v.definition_level);
  w.Key("quantitySet").OptString(v.quantity_set);
  w.Key("methodOfMeasurement").OptString(v.method_of_measurement);
  w.Key("name").String(v.name);
  w.Key("dimension").String(v.dimension);
  // Value and unit factor go out as strings, so a client that reads numbers as doubles does not
  // lose digits.
  w.Key("value").OptString(v.value);
  w.Key("unit").OptString(v.unit);
  w.Key("unitFactorToSi").OptString(v.unit_factor_to_si);
  w.Key("unitSource").String(v.unit_source);
  w.Key("origin").String(v.origin);
  w.EndObject();
}

void Write(json::Writer& w, const QuantityChange& v) {
  w.BeginObject();
  w.Key("key").String(v.key);
  w.Key("oldValue").OptString(v.old_value);
  w.Key("newValue").OptString(v.new_value);
  w.Key("oldUnit").OptString(v.old_unit);
  w.Key("newUnit").OptString(v.new_unit);
  w.EndObject();
}

void Write(json::Writer& w, const ElementChange& v) {
  w.BeginObject();
  w.Key("globalId").OptString(v.global_id);
  w.Key("change").String(v.change);
  w.Key("old");
  if (v.old_element) Write(w, *v.old_element); else w.Null();
  w.Key("new");
  if (v.new_element) Write(w, *v.new_element); else w.Null();
  w.Key("quantities");
  // Null for changes that compare no quantities, such as an added or removed element; DiffSources
  // gives a list only with QUANTITY_CHANGED.
  if (v.quantities) {
    w.BeginArray();
    for (const auto& q : *v.quantities) Write(w, q);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

}  // namespace precon
