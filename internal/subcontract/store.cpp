/*
 * Implements registration, overage reasons, withdrawals, notes and the plan reader, together with
 * the bidder key and the error mapping. Writers check their input before they touch the database
 * and take their timestamp from Now. Apart from Register, which locks the package row in a
 * transaction, each write is a single statement, and its constraint failures or its affected or
 * returned rows tell whether the target existed. Overages combines planning from the RFQ store
 * with reasons stored here, and IssueRound depends on its result.
 */
#include "internal/subcontract/store.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "internal/platform/core/text.h"
#include "internal/platform/decimal/decimal.h"
#include "internal/rfq/encode.h"

namespace subcontract {
namespace {

// Text made only of white space counts as missing, just like an empty string.
bool Blank(std::string_view s) { return core::TrimSpace(s).empty(); }

// Appends the words of `s` (split at runs of white space) joined by blanks.
void AppendWords(std::string& out, std::string_view s) {
  // A blank is only noted when white space is met and written once another word follows, so "  Sup
  // B " gives "Sup B" with nothing at either end.
  bool pending_blank = false;
  bool any = false;
  for (std::size_t pos = 0; pos < s.size();) {
    // Stepping by rune keeps multi-byte characters whole when they are copied.
    core::DecodedRune r = core::DecodeRune(s, pos);
    if (core::IsSpace(r.rune)) {
      // Before the first word `any` is still false, so leading white space leaves no blank
      // pending.
      pending_blank = any;
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      any = true;
      out.append(s.substr(pos, r.size));
    }
    pos += r.size;
  }
}

// Planning quantities come from the database and always parse; one that does
// not fails the read instead of the process.
decimal::Decimal Quantity(const std::string& text, std::string_view what) {
  try {
    return decimal::Decimal::Parse(text);
  } catch (const core::Error& e) {
    // The added text names the quantity that failed, for example "read confirmed quantity", and
    // the cause is kept.
    throw core::Error::Wrap(std::string("read ") + std::string(what), e);
  }
}

}  // namespace

bool ValidKind(std::string_view kind) {
  return std::ranges::find(kKinds, kind) != std::end(kKinds);
}

std::string BidderKey(std::string_view tax_id, std::string_view name) {
  // The tax id wins over the name, so a bidder renamed between rounds keeps its key: "12345678"
  // gives "tax:12345678" under any name. The prefixes keep a name that looks like a tax id from
  // matching a real one.
  std::string_view tax = core::TrimSpace(tax_id);
  if (!tax.empty()) return "tax:" + std::string(tax);
  std::string key = "name:";
  AppendWords(key, name);
  return key;
}

// Meant for catch blocks around writes, where a foreign key fails because the row referred to,
// such as the registration, is not there.
void ThrowMapped(const core::Error& err) {
  if (err.Is(database::ErrForeignKeyViolation)) throw core::Error(ErrNotFound);
  if (err.Is(database::ErrUniqueViolation)) throw core::Error(ErrInvalidInput);
  throw err;
}

core::Time Store::Now() const {
  // Flooring drops the digits below a microsecond, so 1.2345678 s becomes 1.234567 s and is never
  // later than the clock's reading.
  return std::chrono::floor<std::chrono::microseconds>(clock_.Now());
}

void Store::Register(const core::Context& ctx, const core::Uuid& package_id,
                     std::string_view kind, std::string_view actor) {
  if (!ValidKind(kind) || Blank(actor)) throw core::Error(ErrInvalidInput);
  core::Time now = Now();
  pool_.InTx(ctx, [&](database::Tx& tx) {
    // The package row serialises this with the plain issue, which holds it
    // while it stores documents and checks the registration again.
    if (!tx.QueryRow("SELECT 1 FROM rfq.packages WHERE id = $1::uuid FOR UPDATE", package_id)) {
      throw core::Error(ErrNotFound);
    }
    // This has to come after the row lock. Checked earlier, an issue that commits in between would
    // go unnoticed.
    if (tx.QueryOne("SELECT EXISTS (SELECT 1 FROM rfq.issued_documents "
                    "WHERE package_id = $1::uuid)",
                    package_id)
            .Bool(0)) {
      throw core::Error(ErrAlreadyIssued);
    }
    try {
      // A second registration fails on the unique key and is mapped to ErrInvalidInput, so no
      // lookup is made first.
      tx.Exec(
          "INSERT INTO sub.subcontracts (package_id, kind, created_by, created_at) "
          "VALUES ($1::uuid, $2, $3, $4)",
          package_id, kind, actor, now);
    } catch (const core::Error& e) {
      ThrowMapped(e);
    }
  });
}

std::vector<Overage> Store::Overages(const core::Context& ctx, const core::Uuid& package_id) {
  std::vector<rfq::SourcePlan> rows = packages_.PackagePlanning(ctx, package_id);
  // Keyed by demand line, because several planning rows can share one reason.
  std::unordered_map<core::Uuid, std::string> reasons;
  pool_.WithConn(ctx, [&](database::Conn& c) {
    for (const auto& row : c.Exec(
             "SELECT source_line_id, reason FROM sub.overage_reasons WHERE package_id = $1::uuid",
             package_id)) {
      reasons[row.Uuid(0)] = row.Text(1);
    }
  });
  std::vector<Overage> out;
  for (const rfq::SourcePlan& row : rows) {
    decimal::Decimal confirmed = Quantity(row.confirmed_quantity, "confirmed quantity");
    decimal::Decimal total = Quantity(row.requested_here, "requested quantity") +
                             Quantity(row.planned_elsewhere, "planned quantity");
    // Meeting the confirmed quantity exactly is no overage. With 10 confirmed, 6 here and 4
    // elsewhere pass, while 6 and 4.5 make 10.5 and are reported.
    if (total <= confirmed) continue;
    Overage o;
    o.source_line_id = row.source_line_id;
    o.name = row.name;
    o.unit = row.unit;
    o.confirmed = confirmed.String();
    o.planned_total = total.String();
    // Without a match the reason stays unset, which is what IssueRound tests for.
    if (auto it = reasons.find(row.source_line_id); it != reasons.end()) o.reason = it->second;
    out.push_back(std::move(o));
  }
  return out;
}

void Store::SetOverageReason(const core::Context& ctx, const core::Uuid& package_id,
                             const core::Uuid& source_line_id, std::string_view reason,
                             std::string_view actor) {
  std::string_view text = core::TrimSpace(reason);
  if (text.empty() || Blank(actor)) throw core::Error(ErrReasonRequired);
  core::Time now = Now();
  try {
    pool_.WithConn(ctx, [&](database::Conn& c) {
      // On a conflict the text, actor and time are replaced together, so the recorded actor is the
      // writer of the current reason.
      c.Exec(
          "INSERT INTO sub.overage_reasons "
          "(package_id, source_line_id, reason, recorded_by, recorded_at) "
          "VALUES ($1::uuid, $2::uuid, $3, $4, $5) "
          "ON CONFLICT (package_id, source_line_id) DO UPDATE SET reason = EXCLUDED.reason, "
          "recorded_by = EXCLUDED.recorded_by, recorded_at = EXCLUDED.recorded_at",
          package_id, source_line_id, text, actor, now);
    });
  } catch (const core::Error& e) {
    ThrowMapped(e);
  }
}

void Store::Withdraw(const core::Context& ctx, const core::Uuid& package_id,
                     std::string_view bidder_key, std::string_view reason,
                     std::string_view actor) {
  std::string_view text = core::TrimSpace(reason);
  if (text.empty() || Blank(actor)) throw core::Error(ErrReasonRequired);
  core::Time now = Now();
  std::size_t inserted = 0;
  try {
    // Finding the name and inserting are one statement. A bidder invited as "Sup" in round 1 and
    // "Sup Ltd" in round 3 is recorded as "Sup Ltd".
    inserted = pool_.WithConn(ctx, [&](database::Conn& c) {
      // The name as last invited; nothing when never invited or already
      // withdrawn.
      return c
          .Exec(
              "INSERT INTO sub.withdrawals "
              "(package_id, bidder_key, bidder_name, reason, decided_by, decided_at) "
              "SELECT package_id, bidder_key, bidder_name, $3, $4, $5 "
              "FROM sub.round_documents WHERE package_id = $1::uuid AND bidder_key = $2 "
              "ORDER BY round_no DESC LIMIT 1 "
              "ON CONFLICT (package_id, bidder_key) DO NOTHING",
              package_id, bidder_key, text, actor, now)
          .AffectedRows();
    });
  } catch (const core::Error& e) {
    ThrowMapped(e);
  }
  // Covers both a key that was never invited and a repeated withdrawal; the caller gets the same
  // error for either.
  if (inserted == 0) throw core::Error(ErrInvalidInput);
}

Note Store::AddNote(const core::Context& ctx, const core::Uuid& package_id, int64_t round_no,
                    std::string_view bidder_key, std::string_view note,
                    std::string_view actor) {
  std::string_view text = core::TrimSpace(note);
  if (text.empty() || Blank(actor)) throw core::Error(ErrInvalidInput);
  // Round numbers are database integers; one beyond them names no round (and
  // must not reach the database as an out-of-range value).
  if (round_no < 1 || round_no > std::numeric_limits<int32_t>::max()) {
    throw core::Error(ErrInvalidInput);
  }
  // Filled in before the insert with the values that are stored, so the answer needs no second
  // read. Only the bidder's name is still missing and comes back from the statement.
  Note n;
  n.id = core::Uuid::New();
  n.round_no = round_no;
  n.bidder_key = std::string(bidder_key);
  n.note = std::string(text);
  n.recorded_by = std::string(actor);
  n.recorded_at = Now();
  std::optional<database::Row> row;
  try {
    // The select yields a row only if the bidder has a document in that round, so the check and
    // the insert cannot drift apart.
    row = pool_.WithConn(ctx, [&](database::Conn& c) {
      return c.QueryRow(
          "INSERT INTO sub.notes (id, package_id, round_no, bidder_key, bidder_name, note, "
          "recorded_by, recorded_at) "
          "SELECT $1::uuid, package_id, round_no, bidder_key, bidder_name, $5, $6, $7 "
          "FROM sub.round_documents "
          "WHERE package_id = $2::uuid AND round_no = $3 AND bidder_key = $4 "
          "RETURNING bidder_name",
          n.id, package_id, round_no, bidder_key, n.note, actor, n.recorded_at);
    });
  } catch (const core::Error& e) {
    ThrowMapped(e);
  }
  // No returned row means no such invitation, and nothing was inserted.
  if (!row) throw core::Error(ErrInvalidInput);
  n.bidder_name = row->Text(0);
  return n;
}

std::unordered_map<core::Uuid, transfer::LinePlan> Store::LinePlans(
    const core::Context& ctx, const std::vector<core::Uuid>& line_ids) {
  std::unordered_map<core::Uuid, transfer::LinePlan> plans;
  // Nothing was asked for, so no connection is taken.
  if (line_ids.empty()) return plans;
  std::vector<std::string> ids;
  ids.reserve(line_ids.size());
  // The ids travel as one text array that the query casts to uuid, so a single statement serves a
  // list of any length.
  for (const core::Uuid& id : line_ids) ids.push_back(id.String());
  auto rows = pool_.WithConn(ctx, [&](database::Conn& c) {
    // The two sums are separate subqueries because joining both tables at once would multiply
    // rows: 2 sources and 3 award rows would make 6 and inflate both sums. COALESCE turns a sum
    // over nothing into 0, and DISTINCT gives a repeated id one row. The filter on revoked_at
    // makes a revoked award stop counting at once.
    return c.Exec(
        "SELECT l.id::text, "
        "  COALESCE((SELECT sum(s.requested_quantity) "
        "              FROM rfq.package_line_sources s "
        "              JOIN rfq.package_nodes n "
        "                ON n.id = s.node_id AND n.package_id = s.package_id "
        "             WHERE s.source_line_id = l.id), 0)::text, "
        "  COALESCE((SELECT sum(a.quantity) "
        "              FROM sub.award_sources a "
        "              JOIN sub.award_lines al "
        "                ON al.award_id = a.award_id AND al.rfq_line_id = a.rfq_line_id "
        "              JOIN sub.awards w ON w.id = a.award_id "
        "             WHERE a.source_line_id = l.id AND w.revoked_at IS NULL "
        "               AND al.status = 'QUOTED'), 0)::text "
        "FROM (SELECT DISTINCT unnest($1::uuid[]) AS id) l",
        database::TextArray(std::move(ids)));
  });
  for (database::Row row : rows) {
    // The first text is the requested quantity and the second the awarded one, both left as the
    // database wrote them.
    plans[core::Uuid::Parse(row.Text(0))] = {row.Text(1), row.Text(2)};
  }
  return plans;
}

}  // namespace subcontract
