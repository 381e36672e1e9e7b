/*
 * Imports documents by way of an external reader, stores what it read, and serves it as rows,
 * sections, sheet lines and comparisons. ImportDocument checks the request and runs the reader;
 * RecordReading then scans the output twice, first through Decode to check it and collect counts
 * and sheet headers, then inside a transaction to send the lists to the database in batches. The
 * fields text stored per row is the contract between that second scan and RowInput, which later
 * turns rows into line inputs, so both must change together. DiffSpecs works on the stored
 * sections alone.
 */
#include "internal/precon/documents.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/platform/core/text.h"
#include "internal/platform/json/value.h"
#include "internal/precon/batch.h"
#include "internal/precon/model.h"
#include "internal/precon/store.h"
#include "internal/precon/values.h"

namespace precon {
namespace {

std::string Trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// Gives decoding errors one wording and one code; RecordReading puts the text into the version's
// error.
[[noreturn]] void Bad(std::string_view key, std::string_view want) {
  throw core::Error(json::ErrDecode, fmt::format("json: member \"{}\": want {}", key, want));
}

// Readers of the document reading: a missing or null member reads as its
// empty value; a member of the wrong type fails the decoding.
const json::Value* Member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  return v == nullptr || v->IsNull() ? nullptr : v;
}
std::string Text(const json::Value& obj, std::string_view key) {
  const json::Value* v = Member(obj, key);
  if (v == nullptr) return "";
  if (!v->IsString()) Bad(key, "a string");
  return v->Text();
}
const std::vector<json::Value>& List(const json::Value& obj, std::string_view key,
                                     bool objects) {
  // Static, so the returned reference stays valid when the member is missing. Otherwise the
  // reference points into obj, which must outlive its use.
  static const std::vector<json::Value> kNone;
  const json::Value* v = Member(obj, key);
  if (v == nullptr) return kNone;
  if (!v->IsArray()) Bad(key, "a list");
  for (const auto& item : v->Items()) {
    // Items are checked before the list is returned, so callers can read them without further type
    // checks.
    if (objects ? !item.IsObject() : !item.IsString()) {
      Bad(key, objects ? "a list of objects" : "a list of strings");
    }
  }
  return v->Items();
}
std::vector<std::string> Texts(const json::Value& obj, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& v : List(obj, key, false)) out.push_back(v.Text());
  return out;
}

// The reading's lists, read one item at a time.
enum ReadingList : std::size_t { kItems, kRows, kSections };
// The order must match ReadingList, whose values the scan callbacks switch on: the rows of all
// sheets arrive under index 1, kRows.
const std::vector<ListPath> kReadingLists = {{"items"}, {"sheets", "rows"}, {"sections"}};

struct Item {
  std::string location;
  // Stays the text null when the item has no fields; RowInput turns that into an empty draft line.
  std::string fields = "null";  // compact JSON
};
struct Row {
  std::string location;
  std::vector<std::string> cells;
};
// What the first scan keeps of a sheet, so that the second can store the name and header with each
// row.
struct SheetHead {
  std::string sheet;
  std::vector<std::string> header;
};

// One item of a list, decoded; a wrong type fails the decoding.
Item DecodeItem(const json::Value& i) {
  if (!i.IsObject()) Bad("items", "a list of objects");
  Item item{Text(i, "location")};
  if (const json::Value* f = Member(i, "fields")) {
    if (!f->IsObject()) Bad("fields", "an object");
    // Checked here because RowInput throws on a field it needs that is not a string, which would
    // surface only long after the import.
    for (const auto& m : f->Members()) {
      if (!m.value.IsString()) Bad("fields", "an object of strings");
    }
    item.fields = json::Serialize(*f);
  }
  return item;
}
Row DecodeRow(const json::Value& row) {
  if (!row.IsObject()) Bad("rows", "a list of objects");
  return {Text(row, "location"), Texts(row, "cells")};
}
SpecSection DecodeSection(const json::Value& s) {
  if (!s.IsObject()) Bad("sections", "a list of objects");
  return {Text(s, "code"), Text(s, "title"), Text(s, "body"), Text(s, "location")};
}

// The decoded document reading, its lists apart.
struct Reading {
  std::string status;
  std::optional<std::string> error;
  // Absent differs from false: only an explicit false makes RecordReading lower the status to
  // PARTIAL.
  std::optional<bool> template_matched;
  std::optional<json::Value> identification;
  std::optional<std::vector<std::string>> missing_identification;
  // Number of items seen in the first scan; the numbering of sheet rows may start after it.
  std::size_t items = 0;
  std::vector<SheetHead> sheets;
  std::optional<int64_t> tables_not_read;
};

// Reads the whole output once, checking every item of the lists.
Reading Decode(const ReaderOutput& output) {
  Reading r;
  json::Value doc = ScanReaderOutput(
      output, kReadingLists,
      [&](std::size_t list, std::span<const std::size_t>, json::Value v) {
        // Decoded values are dropped at once, so memory does not grow with the lists. A malformed
        // item throws here, before anything is written to the database.
        switch (list) {
          case kItems:
            DecodeItem(v);
            ++r.items;
            break;
          case kRows:
            DecodeRow(v);
            break;
          case kSections:
            DecodeSection(v);
            break;
        }
      });
  if (!doc.IsObject()) throw core::Error(json::ErrDecode, "json: want an object");
  r.status = Text(doc, "status");
  // An empty error text counts as no error.
  if (std::string e = Text(doc, "error"); !e.empty()) r.error = e;
  if (const json::Value* v = Member(doc, "templateMatched")) {
    if (!v->IsBool()) Bad("templateMatched", "a boolean");
    r.template_matched = v->Bool();
  }
  if (const json::Value* v = Member(doc, "identification")) r.identification = *v;
  // Asked for separately because Texts returns an empty list for a missing member too: in the
  // meta, absent must become null and an empty list [].
  if (Member(doc, "missingIdentification")) {
    r.missing_identification = Texts(doc, "missingIdentification");
  }
  // Called only for its check: a value of another type under this key throws. The same holds for
  // rows and sections below.
  List(doc, "items", true);
  for (const auto& s : List(doc, "sheets", true)) {
    // Sheets keep their order in the document, since RecordReading looks them up by index.
    r.sheets.push_back({Text(s, "sheet"), Texts(s, "header")});
    List(s, "rows", true);
  }
  List(doc, "sections", true);
  if (const json::Value* v = Member(doc, "tablesNotRead")) {
    int64_t n = 0;
    const std::string& t = v->Text();
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The text must be consumed to its end, so 2.0 is refused although it is a JSON number.
    if (!v->IsNumber() || ec != std::errc() || end != t.data() + t.size()) {
      Bad("tablesNotRead", "an integer");
    }
    r.tables_not_read = n;
  }
  return r;
}

void WriteTexts(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// The stored document meta of a reading.
std::string DocumentMeta(std::string_view kind, const Reading& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  // A Word reading that did not fail gets all three keys, with null for what the reader left out.
  // A SPEC gets its key only when the count was given, and everything else is stored as {}.
  if (kind == "DOCX" && r.status != "FAILED") {
    w.Key("templateMatched");
    if (r.template_matched) w.Bool(*r.template_matched); else w.Null();
    w.Key("identification");
    if (r.identification) json::WriteValue(w, *r.identification); else w.Null();
    w.Key("missingIdentification");
    if (r.missing_identification) WriteTexts(w, *r.missing_identification); else w.Null();
  } else if (kind == "SPEC" && r.tables_not_read) {
    w.Key("tablesNotRead").Int(*r.tables_not_read);
  }
  w.EndObject();
  return out;
}

// The extension of a file name's last path element, lower-cased; empty when
// it has no full stop.
std::string Extension(std::string_view file_name) {
  // Both separators are cut, whatever system the name came from: "a.b/c" has no extension, and
  // "x\\List.XLSX" gives ".xlsx".
  if (auto slash = file_name.find_last_of("/\\"); slash != std::string_view::npos) {
    file_name.remove_prefix(slash + 1);
  }
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(file_name.substr(dot));
  // Passing a negative char to tolower is undefined, hence the cast; bytes of UTF-8 names can be
  // negative.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string Cell(const std::vector<std::string>& cells, int64_t index) {
  // Any index outside the row reads as an empty cell. That covers rows shorter than the header as
  // well as -1 for a column that is not mapped.
  if (index < 0 || static_cast<uint64_t>(index) >= cells.size()) return "";
  return Trimmed(cells[static_cast<size_t>(index)]);
}

// A quantity only when it matches the typed pattern and the column holds it.
std::optional<std::string> Quantity(const std::string& text) {
  // Text that fails the check becomes a missing quantity, not an error, so one odd cell does not
  // stop the whole request.
  if (StorableQuantity(text)) return text;
  return std::nullopt;
}

// The line input of one stored row.
LineInput RowInput(std::string_view source_type, std::string_view level,
                   const std::string& fields_text, const ColumnMapping& m) {
  json::Value fields = json::Parse(fields_text, {.detect_duplicates = false, .max_depth = 1000});
  LineInput in;
  in.level = std::string(level);
  if (source_type == "DOCX") {
    // An item without fields makes an empty draft, as a blank line would.
    if (fields.IsNull()) fields = json::Value::MakeObject();
    if (!fields.IsObject()) throw core::Error("document row: fields are not an object");
    // A missing key reads as empty, but a value that is not a string throws, which ends the
    // caller's transaction.
    auto get = [&](std::string_view key) {
      const json::Value* v = fields.Find(key);
      if (v == nullptr) return std::string();
      if (!v->IsString()) {
        throw core::Error(fmt::format("document row: field \"{}\" is not a string", key));
      }
      return v->Text();
    };
    in.name = get("name");
    in.specification = get("specification");
    in.unit = get("unit");
    // The trim removes the joining space when either part is empty: "Supply" with no location
    // gives "Supply".
    in.scope = Trimmed(get("supplyScope") + " " + get("location"));
    in.quantity = Quantity(Trimmed(get("quantity")));
    return in;
  }
  std::vector<std::string> cells;
  // Sheet rows hold the object that RecordReading writes, with cells, header and sheet; only the
  // cells are used here.
  const json::Value* list = fields.Find("cells");
  if (list != nullptr && !list->IsNull()) {
    if (!list->IsArray()) throw core::Error("document row: cells are not a list");
    for (const auto& c : list->Items()) {
      if (!c.IsString()) throw core::Error("document row: a cell is not a string");
      cells.push_back(c.Text());
    }
  }
  // Columns count from 0. For the cells Pipe, m, 3 and a mapping of name 0, unit 1, quantity 2,
  // the rest -1, the line gets name "Pipe", unit "m", quantity text "3" and empty specification
  // and scope.
  in.name = Cell(cells, m.name);
  in.specification = Cell(cells, m.specification);
  in.unit = Cell(cells, m.unit);
  in.scope = Cell(cells, m.scope);
  in.quantity = Quantity(Cell(cells, m.quantity));
  return in;
}

}  // namespace

SourceVersion Documents::ImportDocument(const core::Context& ctx, const SourceReader& reader,
                                        const core::Uuid& project_id, std::string_view kind,
                                        std::string_view file_name, std::string_view content,
                                        std::string_view provider,
                                        std::string_view revision_label,
                                        std::string_view actor) {
  // Puts content held in memory into a spooled file, so both overloads share one path.
  SpooledFile spool = SpoolFor(reader);
  spool.Append(content);
  return ImportDocument(ctx, reader, project_id, kind, file_name, spool, provider,
                        revision_label, actor);
}

SourceVersion Documents::ImportDocument(const core::Context& ctx, const SourceReader& reader,
                                        const core::Uuid& project_id, std::string_view kind,
                                        std::string_view file_name, SpooledFile& content,
                                        std::string_view provider,
                                        std::string_view revision_label,
                                        std::string_view actor) {
  std::string ext = Extension(file_name);
  const auto& allowed = DocumentExtensions(kind);
  // All checks come before StoreAndRead, so a wrong extension for the kind, a blank actor or an
  // empty file starts no reader. The three cases share one error.
  if (std::find(allowed.begin(), allowed.end(), ext) == allowed.end() ||
      Trimmed(actor).empty() || content.Size() == 0) {
    throw core::Error(ErrInvalidInput);
  }
  ImportFile file;
  file.project_id = project_id;
  file.source_type = std::string(kind);
  file.file_name = std::string(file_name);
  file.provider = std::string(provider);
  file.revision_label = std::string(revision_label);
  file.actor = std::string(actor);
  // The file description is moved into the call; from here on only run.file may be used.
  ReaderRun run = StoreAndRead(ctx, reader, std::move(file), content, ext,
                               reader.DocumentScript, {std::string(ReaderCommand(kind))});
  return RecordReading(ctx, run.file, run.output, run.failure);
}

SourceVersion Documents::RecordReading(const core::Context& ctx, const ImportFile& file,
                                       const ReaderOutput& output,
                                       const std::optional<std::string>& failure) {
  // Read twice, never whole: once to check it all before the transaction,
  // once inside it, its lists going to the database as they are read.
  const std::string& kind = file.source_type;
  Reading reading;
  std::optional<std::string> why = failure;
  if (!why) {
    // Only core::Error becomes a failed reading; other exceptions pass to the caller.
    try {
      reading = Decode(output);
    } catch (const core::Error& e) {
      why = e.Text();
    }
  }
  // A reader that failed and output that does not decode end alike: the version is still recorded,
  // as FAILED with the reason in its error, and the caller gets no exception.
  if (why) {
    reading = Reading{};
    reading.status = "FAILED";
    reading.error = "reader failed: " + *why;
  }
  std::string meta = DocumentMeta(kind, reading);
  // The meta above keeps the identification of a Word file that did not follow the template. Its
  // items are not stored, though, because the scan below takes them only when the status is
  // SUCCEEDED.
  if (kind == "DOCX" && reading.status != "FAILED" && reading.template_matched &&
      !*reading.template_matched) {
    reading.status = "PARTIAL";
    reading.error = std::string(kTemplateNotFollowed);
  }
  core::Uuid id = core::Uuid::New();
  core::Time now = clock_.Now();
  // The id becomes part of the SQL text because RowBatch binds just one parameter, the JSON array.
  std::string sid = id.String();
  // The version and its rows share one transaction, so readers never see a version with half its
  // rows.
  pool_.InTx(ctx, [&](database::Tx& tx) {
    VersionOutcome outcome;
    outcome.status = reading.status;
    outcome.error = reading.error;
    outcome.document_meta = meta;
    InsertVersion(tx, id, file, now, outcome);
    // A failed reading has a version and no rows, and its output must not be scanned again, as it
    // may be what failed to decode.
    if (why) return;
    RowBatch rows(tx, fmt::format("INSERT INTO precon.document_rows (source_id, row_index, "
                               "location, fields) SELECT '{}'::uuid, i, l, f::jsonb FROM "
                               "json_to_recordset($1::json) AS x(i integer, l text, f text)",
                               sid));
    RowBatch sections(tx, fmt::format("INSERT INTO precon.spec_sections (source_id, position, "
                                   "code, title, body, location) SELECT '{}'::uuid, p, c, t, "
                                   "b, l FROM json_to_recordset($1::json) AS x(p integer, "
                                   "c text, t text, b text, l text)",
                                   sid));
    // A Word file's items are numbered first, the sheets' rows after them.
    bool items = kind == "DOCX" && reading.status == "SUCCEEDED";
    int64_t item_index = 0;
    // With 3 items stored, the items take 1 to 3 and the first sheet row 4; without stored items,
    // rows start at 1. The count must be known before the scan, which is why Decode collects it.
    int64_t row_index = items ? static_cast<int64_t>(reading.items) : 0;
    int64_t position = 0;
    // One buffer serves all rows and is cleared for each, which saves an allocation per row.
    std::string fields;
    ScanReaderOutput(
        output, kReadingLists,
        [&](std::size_t list, std::span<const std::size_t> within, json::Value v) {
          switch (list) {
            case kItems: {
              if (!items) return;
              Item item = DecodeItem(v);
              json::Writer& w = rows.Row();
              // As text: a JSON null in the record set would be an SQL null.
              w.BeginObject().Key("i").Int(++item_index).Key("l").String(item.location);
              w.Key("f").String(item.fields).EndObject();
              break;
            }
            case kRows: {
              Row row = DecodeRow(v);
              // The index comes from the second scan and the list from the first, so both must run
              // over the same output; at() throws if the index does not fit.
              const SheetHead& sheet = reading.sheets.at(within.front());
              fields.clear();
              json::Writer f(fields);
              f.BeginObject().Key("cells");
              WriteTexts(f, row.cells);
              f.Key("header");
              // Header and sheet name are repeated in each row, so a stored row can be understood
              // without the others.
              WriteTexts(f, sheet.header);
              f.Key("sheet").String(sheet.sheet);
              f.EndObject();
              // Taken only after the fields text is complete. Row() first sends the batch if it
              // already holds 10000 rows, then hands out the shared writer for exactly one object.
              json::Writer& w = rows.Row();
              w.BeginObject().Key("i").Int(++row_index).Key("l").String(row.location);
              w.Key("f").String(fields).EndObject();
              break;
            }
            case kSections: {
              SpecSection s = DecodeSection(v);
              json::Writer& w = sections.Row();
              // Numbered from 1 in reading order; SpecSections sorts by this position.
              w.BeginObject().Key("p").Int(++position).Key("c").String(s.code);
              w.Key("t").String(s.title).Key("b").String(s.body).Key("l").String(s.location);
              w.EndObject();
              break;
            }
          }
        });
    // RowBatch sends nothing on destruction, so without these calls the last batch would be lost:
    // 25000 rows go out as 10000, 10000 and, here, 5000. Both must run while the transaction is
    // open.
    rows.Flush();
    sections.Flush();
  });
  return sources_.GetSource(ctx, id);
}

std::vector<DocumentRow> Documents::DocumentRows(const core::Context& ctx, const core::Uuid& id) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    std::vector<DocumentRow> out;
    for (const auto& r : c.Exec("SELECT row_index, location, fields::text FROM "
                                "precon.document_rows WHERE source_id = $1::uuid "
                                "ORDER BY row_index",
                                id)) {
      // The narrowing keeps the value, as RecordReading inserts the index through an integer
      // column of the record set.
      out.push_back({static_cast<int32_t>(r.Int64(0)), r.Text(1), r.Text(2)});
    }
    return out;
  });
}

std::vector<SpecSection> Documents::SpecSections(const core::Context& ctx, const core::Uuid& id) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    std::vector<SpecSection> out;
    for (const auto& r : c.Exec("SELECT code, title, body, location FROM precon.spec_sections "
                                "WHERE source_id = $1::uuid ORDER BY position",
                                id)) {
      out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3)});
    }
    return out;
  });
}

// Makes one line per requested index, in the order given, within one transaction: a single missing
// row or failed insert undoes them all. An index given twice makes two lines.
std::vector<core::Uuid> Documents::RowsToSheet(const core::Context& ctx,
                                               const core::Uuid& sheet_id,
                                               const core::Uuid& version_id,
                                               std::string_view level,
                                               const std::vector<int64_t>& rows,
                                               const ColumnMapping& mapping) {
  if ((level != "WORK_ITEM" && level != "RESOURCE") || rows.empty()) {
    throw core::Error(ErrInvalidInput);
  }
  std::string type = pool_.WithConn(ctx, [&](database::Conn& c) {
    auto r = c.QueryRow("SELECT source_type FROM precon.source_versions WHERE id = $1::uuid",
                        version_id);
    if (!r) throw core::Error(ErrNotFound);
    return r->Text(0);
  });
  if (type != "LIST" && type != "DOCX") throw core::Error(ErrInvalidInput);
  // Only lists need a name column. Word items carry named fields, so RowInput ignores the mapping
  // for them.
  if (type == "LIST" && mapping.name < 0) throw core::Error(ErrInvalidInput);
  core::Time now = clock_.Now();
  return pool_.InTx(ctx, [&](database::Tx& tx) {
    std::vector<core::Uuid> ids;
    for (int64_t index : rows) {
      std::optional<database::Row> row;
      // An index that does not fit 32 bits skips the query and leaves row empty, so 3000000000
      // gives the same "not found" error as an unused small index.
      if (index >= std::numeric_limits<int32_t>::min() &&
          index <= std::numeric_limits<int32_t>::max()) {
        row = tx.QueryRow("SELECT location, fields::text FROM precon.document_rows "
                          "WHERE source_id = $1::uuid AND row_index = $2",
                          version_id, index);
      }
      if (!row) throw core::Error(ErrInvalidInput, fmt::format("row {} not found", index));
      LineInput in = RowInput(type, level, row->Text(1), mapping);
      LineSource source;
      // Each line keeps the version and the location in it that it came from.
      source.source_document_id = version_id;
      source.source_location = row->Text(0);
      ids.push_back(InsertLine(tx, sheet_id, in, source, now));
    }
    return ids;
  });
}

// Matches sections by code. With old codes 01, 02, 03 and new codes 01 with another body, 03 and
// 04, the result is 01 CHANGED, 04 ADDED, 02 REMOVED. Unchanged sections are left out.
std::vector<SectionChange> Documents::DiffSpecs(const core::Context& ctx,
                                                const core::Uuid& old_id,
                                                const core::Uuid& new_id) {
  std::vector<SpecSection> before = SpecSections(ctx, old_id);
  std::vector<SpecSection> after = SpecSections(ctx, new_id);
  std::map<std::string, const SpecSection*> old_by_code;
  // The map points into before, which must not change while it is in use. If a code occurs twice
  // in the old version, the later section is the one compared.
  for (const auto& s : before) old_by_code[s.code] = &s;
  std::set<std::string> new_codes;
  std::vector<SectionChange> out;
  for (const auto& s : after) {
    new_codes.insert(s.code);
    // Title and body decide whether a section changed; one that merely has a new location is not
    // reported.
    auto it = old_by_code.find(s.code);
    if (it == old_by_code.end()) {
      out.push_back({s.code, "ADDED", std::nullopt, s});
    } else if (it->second->title != s.title || it->second->body != s.body) {
      out.push_back({s.code, "CHANGED", *it->second, s});
    }
  }
  // Removed sections follow all others, in the old version's order.
  for (const auto& s : before) {
    if (!new_codes.contains(s.code)) out.push_back({s.code, "REMOVED", s, std::nullopt});
  }
  return out;
}

void Write(json::Writer& w, const DocumentRow& v) {
  w.BeginObject();
  w.Key("rowIndex").Int(v.row_index);
  w.Key("location").String(v.location);
  w.Key("fields");
  // The stored text is parsed and written as JSON, so clients get an object, or null for an item
  // without fields, and not a quoted string. The options are those RowInput uses.
  json::WriteValue(w, json::Parse(v.fields, {.detect_duplicates = false, .max_depth = 1000}));
  w.EndObject();
}

void Write(json::Writer& w, const SpecSection& v) {
  w.BeginObject();
  w.Key("code").String(v.code);
  w.Key("title").String(v.title);
  w.Key("body").String(v.body);
  w.Key("location").String(v.location);
  w.EndObject();
}

void Write(json::Writer& w, const SectionChange& v) {
  w.BeginObject();
  w.Key("code").String(v.code);
  w.Key("change").String(v.change);
  w.Key("old");
  // An ADDED section has null as old and a REMOVED one null as new; both keys are present in every
  // case.
  if (v.old_section) Write(w, *v.old_section); else w.Null();
  w.Key("new");
  if (v.new_section) Write(w, *v.new_section); else w.Null();
  w.EndObject();
}

}  // namespace precon
