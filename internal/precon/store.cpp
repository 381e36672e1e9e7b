/*
 * Stores projects, demand sheets, their lines and the lines' numbered revisions in Postgres. A
 * line starts as a draft at revision 1; edits rewrite that draft until it is confirmed, and an
 * edit after that adds a new draft one revision higher. A sheet revision freezes the latest
 * confirmed revision of each unremoved line by storing references, which a later read joins back
 * to the line data. Writers that depend on a current number lock the sheet or line row first and
 * read the number afterwards in the same transaction. Reads that take several statements run in
 * one repeatable-read snapshot.
 */
#include "internal/precon/store.h"

#include <unordered_map>

#include "internal/platform/core/text.h"
#include "internal/precon/values.h"

namespace precon {
namespace {

using database::Row;
using database::Tx;

// Trimmed text that the database can hold; ErrInvalidInput when it is empty
// or holds a NUL byte.
std::string Required(std::string_view s) {
  std::string_view t = core::TrimSpace(s);
  // Trimming comes first, so text made only of white space counts as empty and is rejected too.
  if (t.empty() || !core::StorableText(t)) throw core::Error(ErrInvalidInput);
  // The view points into the caller's buffer, so the result is copied to outlive it.
  return std::string(t);
}

// Unlike Required, this lets empty text through: a draft line may still lack a unit or scope, and
// ConfirmLine is where those gaps are refused.
std::string Trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

core::Uuid ToUuid(const std::string& s) { return core::Uuid::Parse(s); }

// Columns are read by position: looking them up by name costs more than the
// rest of reading a large sheet.
std::optional<core::Uuid> OptUuid(const Row& r, int col) {
  // A database null becomes nullopt before any parsing, so Parse sees only text that was present.
  auto t = r.OptText(col);
  if (!t) return std::nullopt;
  return core::Uuid::Parse(*t);
}

std::optional<int32_t> OptInt32(const Row& r, int col) {
  auto v = r.OptInt64(col);
  if (!v) return std::nullopt;
  // The cast does not check the range. It relies on the columns read here holding 32-bit values,
  // as the integer casts in InsertLine and the revision numbers do.
  return static_cast<int32_t>(*v);
}

// The six columns of kSourceColumns, starting at `first`.
LineSource ReadSource(const Row& r, int first) {
  // The offsets follow the order of kSourceColumns. Adding or moving a column there means changing
  // this function as well, since a mismatch would only show at run time.
  LineSource s;
  s.source_work_item_id = OptUuid(r, first);
  s.source_decision_version = OptInt32(r, first + 1);
  s.source_resource_id = OptUuid(r, first + 2);
  s.source_resource_revision = OptInt32(r, first + 3);
  s.source_document_id = OptUuid(r, first + 4);
  s.source_location = r.OptText(first + 5);
  return s;
}

// line_level, name, specification, unit, quantity, scope, from `first`.
LineInput ReadInput(const Row& r, int first) {
  LineInput in;
  in.level = r.Text(first);
  in.name = r.Text(first + 1);
  in.specification = r.Text(first + 2);
  in.unit = r.Text(first + 3);
  // Quantity travels as text in both directions: queries select it with ::text and writes cast it
  // to numeric, so no digits are lost through a floating-point value. It is the one optional field
  // here.
  in.quantity = r.OptText(first + 4);
  in.scope = r.Text(first + 5);
  return in;
}

// The alias r is fixed in the text, so a query that splices this in must give
// demand_line_revisions that alias. Both users put it last in their select list, which keeps the
// positions of the columns before it unchanged.
constexpr std::string_view kSourceColumns =
    "r.source_work_item_id::text, r.source_decision_version, "
    "r.source_resource_id::text, r.source_resource_revision, "
    "r.source_document_id::text, r.source_location";

std::string Sql(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

}  // namespace

// Rounding goes down, so 1.2345678 s becomes 1.234567 s. Without it, a created_at returned by
// CreateProject could differ from the one ListProjects reads back later.
core::Time Store::Now() const {
  // The database keeps microseconds; what is returned is what is stored.
  return std::chrono::floor<std::chrono::microseconds>(clock_.Now());
}

// ---- shared line steps ----

core::Uuid InsertLine(Tx& tx, const core::Uuid& sheet_id, const LineInput& in,
                      const LineSource& source, core::Time now) {
  // Additions to one sheet serialise on the sheet's row, so each computes its
  // position from the lines committed before it. The position is computed by
  // a later statement than the lock: only a statement begun after the lock
  // was granted sees the lines of the addition that held it before.
  static const database::Prepared kLock(
      "SELECT 1 FROM precon.demand_sheets WHERE id = $1::uuid "
      "FOR NO KEY UPDATE");
  // The line and its first draft revision in one statement.
  static const database::Prepared kInsert(
      "WITH l AS ("
      "  INSERT INTO precon.demand_lines (id, sheet_id, position, created_at) "
      "  SELECT $1::uuid, s.id, "
      "    1 + coalesce((SELECT max(position) FROM precon.demand_lines "
      "                  WHERE sheet_id = s.id), 0), $3::timestamptz "
      "  FROM precon.demand_sheets s WHERE s.id = $2::uuid "
      "  RETURNING id) "
      "INSERT INTO precon.demand_line_revisions (line_id, revision, line_level, "
      "  name, specification, unit, quantity, scope, status, created_at, "
      "  source_work_item_id, source_decision_version, source_resource_id, "
      "  source_resource_revision, source_document_id, source_location) "
      "SELECT l.id, 1, $4::text, $5::text, $6::text, $7::text, $8::numeric, "
      "  $9::text, 'DRAFT', $3::timestamptz, $10::uuid, $11::integer, "
      "  $12::uuid, $13::integer, $14::uuid, $15::text "
      "FROM l");
  // A missing sheet is caught here. The insert selects from the same sheet row, so without this
  // check it would add nothing and the caller would still receive an id. The lock also conflicts
  // with the FOR UPDATE in CreateSheetRevision, so a line is added either before or after a
  // snapshot of the sheet, not during it.
  if (!tx.QueryRow(kLock, sheet_id)) throw core::Error(ErrNotFound);
  core::Uuid id = core::Uuid::New();
  tx.Exec(kInsert, id, sheet_id, now, in.level, Trimmed(in.name),
          Trimmed(in.specification), Trimmed(in.unit), in.quantity,
          Trimmed(in.scope), source.source_work_item_id,
          source.source_decision_version, source.source_resource_id,
          source.source_resource_revision, source.source_document_id,
          source.source_location);
  return id;
}

// Returns the highest revision of an unremoved line and its status, holding the line's row lock
// until the caller's transaction ends. UpdateLine and ConfirmLine must write in that same
// transaction; otherwise another writer could confirm the draft or add a revision between this
// read and their write. RemoveLine updates the same row, so it waits as well.
CurrentRevision LockCurrentRevision(Tx& tx, const core::Uuid& line_id) {
  if (!tx.QueryRow("SELECT 1 FROM precon.demand_lines "
                   "WHERE id = $1::uuid AND removed_at IS NULL FOR UPDATE",
                   line_id)) {
    throw core::Error(ErrNotFound);
  }
  // A fresh statement after the lock sees revisions committed while waiting.
  auto row = tx.QueryRow(
      "SELECT revision, status FROM precon.demand_line_revisions "
      "WHERE line_id = $1::uuid ORDER BY revision DESC LIMIT 1",
      line_id);
  if (!row) throw core::Error(ErrNotFound);
  return {static_cast<int32_t>(row->Int64(0)), row->Text(1)};
}

// ---- projects and sheets ----

Project Store::CreateProject(const core::Context& ctx, std::string_view name) {
  // The name is checked before a connection is taken, so bad input costs no database work.
  Project p{core::Uuid::New(), Required(name), Now()};
  pool_.WithConn(ctx, [&](database::Conn& c) {
    c.Exec("INSERT INTO precon.projects (id, name, created_at) "
           "VALUES ($1::uuid, $2, $3)",
           p.id, p.name, p.created_at);
  });
  return p;
}

// The ordering column is passed apart from the select text. ListProjects reads the three columns
// by position, so their order here must match.
const database::OrderedQuery& ProjectList() {
  // Runs on every visit of the project page: planned once per connection.
  static const database::OrderedQuery kList(
      "SELECT id::text, name, created_at FROM precon.projects", "created_at");
  return kList;
}

std::vector<Project> Store::ListProjects(const core::Context& ctx) {
  std::vector<Project> out;
  for (const Row& r : pool_.Query(ctx, ProjectList().Statement())) {
    out.push_back({ToUuid(r.Text(0)), r.Text(1), r.Time(2)});
  }
  return out;
}

SheetSummary Store::CreateSheet(const core::Context& ctx,
                                const core::Uuid& project_id,
                                std::string_view title) {
  SheetSummary s{core::Uuid::New(), Required(title), Now()};
  auto res = pool_.WithConn(ctx, [&](database::Conn& c) {
    return c.Exec(
        "INSERT INTO precon.demand_sheets (id, project_id, title, created_at) "
        "SELECT $1::uuid, p.id, $3, $4 FROM precon.projects p "
        "WHERE p.id = $2::uuid",
        s.id, project_id, s.title, s.created_at);
  });
  // The insert selects from the project's row, so an unknown project yields zero inserted rows,
  // which is reported here as not found.
  if (res.AffectedRows() == 0) throw core::Error(ErrNotFound);
  return s;
}

// An unknown project gives an empty list, the same as a project without sheets; no error tells the
// two apart.
std::vector<SheetSummary> Store::ListSheets(const core::Context& ctx,
                                            const core::Uuid& project_id) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    std::vector<SheetSummary> out;
    for (const Row& r :
         c.Exec("SELECT id::text, title, created_at FROM precon.demand_sheets "
                "WHERE project_id = $1::uuid ORDER BY created_at",
                project_id)) {
      out.push_back({ToUuid(r.Text(0)), r.Text(1), r.Time(2)});
    }
    return out;
  });
}

Sheet Store::GetSheet(const core::Context& ctx, const core::Uuid& sheet_id) {
  // One snapshot, so lines and revisions agree with each other.
  return pool_.InTx(
      ctx,
      [&](Tx& tx) {
        auto head = tx.QueryRow(
            "SELECT id::text, project_id::text, title, created_at "
            "FROM precon.demand_sheets WHERE id = $1::uuid",
            sheet_id);
        // This check separates a missing sheet from an empty one, since the lines query returns no
        // rows for either.
        if (!head) throw core::Error(ErrNotFound);
        Sheet s;
        s.id = ToUuid(head->Text(0));
        s.project_id = ToUuid(head->Text(1));
        s.title = head->Text(2);
        s.created_at = head->Time(3);

        // Each live line at its highest revision, with its highest
        // confirmed revision. The sheet's revisions are one range of their
        // sheet index, so the read touches only this sheet's rows however
        // many lines other sheets hold. A draft at revision 1 is the line's
        // only revision.
        static const database::Prepared kLines(Sql(
            {"SELECT l.id::text, l.position, r.revision, r.line_level, r.name, "
             "r.specification, r.unit, r.quantity::text, r.scope, r.status, "
             "r.confirmed_by, r.confirmed_at, "
             "CASE WHEN r.status = 'CONFIRMED' THEN r.revision "
             "  WHEN r.revision = 1 THEN NULL "
             "  ELSE (SELECT max(c.revision) FROM precon.demand_line_revisions c "
             "        WHERE c.line_id = l.id AND c.status = 'CONFIRMED') END, ",
             kSourceColumns,
             " FROM precon.demand_lines l "
             "JOIN (SELECT DISTINCT ON (x.line_id) * FROM precon.demand_line_revisions x "
             "  WHERE x.sheet_id = $1::uuid ORDER BY x.line_id, x.revision DESC) r "
             "  ON r.line_id = l.id "
             "WHERE l.sheet_id = $1::uuid AND l.removed_at IS NULL "
             "ORDER BY l.position, l.created_at"}));
        // The inner query sorts each line's revisions from high to low and DISTINCT ON keeps the
        // first, so a line with revisions 1, 2 and 3 appears once, at 3. Positions 0 to 12 are the
        // columns listed in the query and the source columns start at 13.
        for (const Row& r : tx.Exec(kLines, sheet_id)) {
          Line l;
          l.id = ToUuid(r.Text(0));
          l.position = static_cast<int32_t>(r.Int64(1));
          l.revision = static_cast<int32_t>(r.Int64(2));
          l.input = ReadInput(r, 3);
          l.status = r.Text(9);
          l.confirmed_by = r.OptText(10);
          l.confirmed_at = r.OptTime(11);
          // Confirmed at revision 3 gives 3. A draft at 3 over a confirmed 2 gives 2, found by the
          // subquery. A draft at 1 gives null without a lookup.
          l.last_confirmed_revision = OptInt32(r, 12);
          l.source = ReadSource(r, 13);
          s.lines.push_back(std::move(l));
        }

        // The count is taken from the stored snapshot lines, so it includes lines removed after
        // the revision was made and can exceed the number of lines listed above.
        for (const Row& r : tx.Exec(
                 "SELECT r.revision, r.created_by, r.created_at, "
                 "(SELECT count(*) FROM precon.demand_sheet_revision_lines x "
                 " WHERE x.sheet_id = r.sheet_id AND x.revision = r.revision) "
                 "FROM precon.demand_sheet_revisions r "
                 "WHERE r.sheet_id = $1::uuid ORDER BY r.revision DESC",
                 sheet_id)) {
          s.revisions.push_back({static_cast<int32_t>(r.Int64(0)), r.Text(1),
                                 r.Time(2), r.Int64(3)});
        }
        return s;
      },
      {.isolation = database::Isolation::kRepeatableRead, .read_only = true});
}

// ---- lines ----

core::Uuid Store::AddLine(const core::Context& ctx, const core::Uuid& sheet_id,
                          const LineInput& in) {
  if (!Valid(in)) throw core::Error(ErrInvalidInput);
  core::Time now = Now();
  return pool_.InTx(ctx, [&](Tx& tx) {
    // A line added by hand has an empty source, so all six source columns are stored as null.
    return InsertLine(tx, sheet_id, in, LineSource{}, now);
  });
}

// Edits the current draft in place, or starts a new one when the current revision is confirmed.
// With revision 2 confirmed, the first edit inserts revision 3 as a draft and a second edit
// rewrites 3. Confirmed rows are left untouched, because sheet revisions refer to them by number.
void Store::UpdateLine(const core::Context& ctx, const core::Uuid& line_id,
                       const LineInput& in) {
  if (!Valid(in)) throw core::Error(ErrInvalidInput);
  pool_.InTx(ctx, [&](Tx& tx) {
    CurrentRevision cur = LockCurrentRevision(tx, line_id);
    if (cur.status == "CONFIRMED") {
      // The next draft carries the confirmed revision's source reference.
      tx.Exec(
          "INSERT INTO precon.demand_line_revisions (line_id, revision, "
          "  line_level, name, specification, unit, quantity, scope, status, "
          "  created_at, source_work_item_id, source_decision_version, "
          "  source_resource_id, source_resource_revision, source_document_id, "
          "  source_location) "
          "SELECT line_id, $2, $3, $4, $5, $6, $7::numeric, $8, 'DRAFT', $9, "
          "  source_work_item_id, source_decision_version, source_resource_id, "
          "  source_resource_revision, source_document_id, source_location "
          "FROM precon.demand_line_revisions "
          "WHERE line_id = $1::uuid AND revision = $10",
          line_id, cur.revision + 1, in.level, Trimmed(in.name),
          Trimmed(in.specification), Trimmed(in.unit), in.quantity,
          Trimmed(in.scope), Now(), cur.revision);
      return;
    }
    // The source columns and created_at are not in the SET list, so a draft keeps its origin and
    // its first creation time through repeated edits.
    tx.Exec(
        "UPDATE precon.demand_line_revisions SET line_level = $3, name = $4, "
        "  specification = $5, unit = $6, quantity = $7::numeric, scope = $8 "
        "WHERE line_id = $1::uuid AND revision = $2",
        line_id, cur.revision, in.level, Trimmed(in.name),
        Trimmed(in.specification), Trimmed(in.unit), in.quantity,
        Trimmed(in.scope));
  });
}

void Store::ConfirmLine(const core::Context& ctx, std::string_view actor,
                        const core::Uuid& line_id) {
  std::string by = Required(actor);
  pool_.InTx(ctx, [&](Tx& tx) {
    CurrentRevision cur = LockCurrentRevision(tx, line_id);
    // Confirming twice is an error rather than a silent success, which also keeps the first actor
    // and time from being overwritten.
    if (cur.status == "CONFIRMED") throw core::Error(ErrAlreadyConfirmed);
    auto res = tx.Exec(
        "UPDATE precon.demand_line_revisions "
        "SET status = 'CONFIRMED', confirmed_by = $3, confirmed_at = $4 "
        "WHERE line_id = $1::uuid AND revision = $2 "
        "  AND btrim(name) <> '' AND btrim(unit) <> '' AND btrim(scope) <> '' "
        "  AND quantity IS NOT NULL",
        line_id, cur.revision, by, Now());
    // The row is locked and known to exist, so zero updated rows can only mean that the name,
    // unit, scope or quantity is missing. The conditions test the stored values, not a copy read
    // earlier.
    if (res.AffectedRows() == 0) throw core::Error(ErrNotConfirmable);
  });
}

// Marks the line as removed and keeps its rows, so sheet revisions that include it can still be
// read.
void Store::RemoveLine(const core::Context& ctx, const core::Uuid& line_id) {
  auto res = pool_.WithConn(ctx, [&](database::Conn& c) {
    return c.Exec(
        "UPDATE precon.demand_lines SET removed_at = $2 "
        "WHERE id = $1::uuid AND removed_at IS NULL",
        line_id, Now());
  });
  // Zero rows means an unknown line or one removed before; a second removal therefore fails and
  // leaves the first removal time in place.
  if (res.AffectedRows() == 0) throw core::Error(ErrNotFound);
}

// ---- sheet revisions ----

int32_t Store::CreateSheetRevision(const core::Context& ctx,
                                   std::string_view actor,
                                   const core::Uuid& sheet_id) {
  std::string by = Required(actor);
  return pool_.InTx(ctx, [&](Tx& tx) {
    // The lock makes concurrent calls for one sheet take turns. Without it, two calls could both
    // read 3 as the highest revision and both try to insert 4.
    if (!tx.QueryRow("SELECT 1 FROM precon.demand_sheets WHERE id = $1::uuid "
                     "FOR UPDATE",
                     sheet_id)) {
      throw core::Error(ErrNotFound);
    }
    // A sheet without revisions yields 0 + 1, so numbering starts at 1.
    auto next = static_cast<int32_t>(
        tx.QueryOne("SELECT coalesce(max(revision), 0) + 1 "
                    "FROM precon.demand_sheet_revisions WHERE sheet_id = $1::uuid",
                    sheet_id)
            .Int64(0));
    tx.Exec(
        "INSERT INTO precon.demand_sheet_revisions (sheet_id, revision, "
        "  created_by, created_at) VALUES ($1::uuid, $2, $3, $4)",
        sheet_id, next, by, Now());
    // A line with revision 2 confirmed and 3 in draft is recorded at 2. A line with no confirmed
    // revision finds nothing in the lateral lookup and is left out.
    auto res = tx.Exec(
        "INSERT INTO precon.demand_sheet_revision_lines (sheet_id, revision, "
        "  line_id, line_revision) "
        // Each live line's latest confirmed revision by a key lookup, so
        // the cost follows this sheet's lines, not all revisions stored.
        "SELECT $1::uuid, $2, l.id, c.revision "
        "FROM precon.demand_lines l "
        "CROSS JOIN LATERAL (SELECT r.revision FROM precon.demand_line_revisions r "
        "  WHERE r.line_id = l.id AND r.status = 'CONFIRMED' "
        "  ORDER BY r.revision DESC LIMIT 1) c "
        "WHERE l.sheet_id = $1::uuid AND l.removed_at IS NULL",
        sheet_id, next);
    // The revision's own row is already inserted at this point, so the throw has to leave the
    // transaction: rolling it back is what keeps an empty revision from being stored and its
    // number from being used up.
    if (res.AffectedRows() == 0) throw core::Error(ErrNothingConfirmed);
    return next;
  });
}

// Reads a sheet revision as it was frozen. Later edits do not alter it, since they go into higher
// line revisions, and removed lines still appear because removed_at is not tested here.
std::vector<SnapshotLine> Store::SheetRevisionLines(const core::Context& ctx,
                                                    const core::Uuid& sheet_id,
                                                    int64_t revision) {
  return pool_.InTx(
      ctx,
      [&](Tx& tx) {
        // The revision is compared as bigint, so a number too large for a 32-bit column simply
        // matches nothing and ends as not found instead of failing in a cast.
        if (!tx.QueryRow("SELECT 1 FROM precon.demand_sheet_revisions "
                         "WHERE sheet_id = $1::uuid AND revision = $2::bigint",
                         sheet_id, revision)) {
          throw core::Error(ErrNotFound);
        }
        const std::string sql = Sql(
            {"SELECT x.line_id::text, x.line_revision, r.line_level, "
             "r.name, r.specification, r.unit, r.quantity::text, "
             "r.scope, r.confirmed_by, r.confirmed_at, ",
             kSourceColumns,
             " FROM precon.demand_sheet_revision_lines x "
             "JOIN precon.demand_lines l ON l.id = x.line_id "
             "JOIN precon.demand_line_revisions r "
             "  ON r.line_id = x.line_id AND r.revision = x.line_revision "
             "WHERE x.sheet_id = $1::uuid AND x.revision = $2::bigint "
             "ORDER BY l.position, l.created_at"});
        std::vector<SnapshotLine> out;
        for (const Row& r : tx.Exec(sql, sheet_id, revision)) {
          SnapshotLine s;
          s.line_id = ToUuid(r.Text(0));
          s.line_revision = static_cast<int32_t>(r.Int64(1));
          s.input = ReadInput(r, 2);
          // Read as required values, unlike in GetSheet: CreateSheetRevision records confirmed
          // revisions only, and ConfirmLine sets the actor and time together with that status.
          s.confirmed_by = r.Text(8);
          s.confirmed_at = r.Time(9);
          s.source = ReadSource(r, 10);
          out.push_back(std::move(s));
        }
        return out;
      },
      {.isolation = database::Isolation::kRepeatableRead, .read_only = true});
}

}  // namespace precon
