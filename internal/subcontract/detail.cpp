/*
 * Reads subcontracts back for display: a list of summaries, the rounds with their bidders, and the
 * full detail of one package. List and detail share one summary query and one row reader, so a
 * status is worked out the same way in both. The detail starts with the summary, which also proves
 * the package exists, and then gathers rounds, withdrawals, notes, overages, awards and closures.
 */
#include "internal/subcontract/store.h"

namespace subcontract {
namespace {

// One summary per registered package; `where` narrows it.
std::string SummarySql(std::string_view where) {
  // Columns are read by position: 0 to 7 by ReadSummary, 8 and 9 by Get, so a new column belongs
  // at the end. The bidder name subquery may give one row at most, which holds as long as a
  // package has a single live award. `where` is appended as it stands and may also be an ORDER BY;
  // values go in as parameters.
  return "SELECT s.package_id, p.title, s.kind, "
         "  (SELECT count(*) FROM sub.rounds r WHERE r.package_id = s.package_id), "
         "  (SELECT count(DISTINCT d.bidder_key) FROM sub.round_documents d "
         "    WHERE d.package_id = s.package_id), "
         "  (SELECT a.bidder_name FROM sub.awards a "
         "    WHERE a.package_id = s.package_id AND a.revoked_at IS NULL), "
         "  p.updated_at, "
         "  EXISTS (SELECT 1 FROM sub.closures c "
         "           WHERE c.package_id = s.package_id AND c.reopened_at IS NULL), "
         "  p.revision, p.content_revision "
         "FROM sub.subcontracts s JOIN rfq.packages p ON p.id = s.package_id " +
         std::string(where);
}

Summary ReadSummary(const database::Row& row) {
  Summary s;
  s.package_id = row.Uuid(0);
  s.title = row.Text(1);
  s.kind = row.Text(2);
  s.rounds = row.Int64(3);
  s.bidders = row.Int64(4);
  s.awarded_to = row.OptText(5);
  s.updated_at = row.Time(6);
  s.closed = row.Bool(7);
  // The first match wins, so the order is part of the rule: a closed package with two rounds is
  // CLOSED, not NEGOTIATING, and an awarded one stays AWARDED whatever its number of rounds.
  if (s.closed) {
    s.status = "CLOSED";
  } else if (s.awarded_to) {
    s.status = "AWARDED";
  } else if (s.rounds >= 2) {
    s.status = "NEGOTIATING";
  } else if (s.rounds == 1) {
    s.status = "INVITING";
  } else {
    s.status = "PLANNING";
  }
  return s;
}

}  // namespace

std::vector<Summary> Store::List(const core::Context& ctx) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    std::vector<Summary> out;
    // The package id settles equal update times, so the order stays the same between calls.
    for (database::Row row : c.Exec(SummarySql("ORDER BY p.updated_at DESC, s.package_id"))) {
      out.push_back(ReadSummary(row));
    }
    return out;
  });
}

// Loads the rounds first and then hangs the documents on them. An unknown package gives an empty
// list, not an error.
std::vector<Round> Store::Rounds(const core::Context& ctx, const core::Uuid& package_id) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    std::vector<Round> out;
    std::unordered_map<int64_t, size_t> by_number;
    for (database::Row row :
         c.Exec("SELECT round_no, package_revision, opened_by, opened_at FROM sub.rounds "
                "WHERE package_id = $1::uuid ORDER BY round_no",
                package_id)) {
      Round r;
      r.round_no = row.Int64(0);
      r.package_revision = row.Int64(1);
      r.opened_by = row.Text(2);
      r.opened_at = row.Time(3);
      // Taken before the push, so the size is the position the round is about to get. Rounds 1 and
      // 3 map to 0 and 1.
      by_number[r.round_no] = out.size();
      out.push_back(std::move(r));
    }
    // The "C" collation compares document numbers byte by byte, so the order of bidders does not
    // depend on the database's locale.
    for (database::Row row : c.Exec(
             "SELECT rd.round_no, rd.bidder_key, rd.bidder_name, rd.document_id, d.document_no, "
             "  (SELECT count(*) FROM rfq.replies p WHERE p.rfq_document_id = rd.document_id) "
             "FROM sub.round_documents rd "
             "JOIN rfq.issued_documents d ON d.document_id = rd.document_id "
             "WHERE rd.package_id = $1::uuid "
             "ORDER BY rd.round_no, d.document_no COLLATE \"C\"",
             package_id)) {
      // Looked up by number: a document whose round is missing is a broken
      // record, never a read past the list.
      int64_t round_no = row.Int64(0);
      auto it = by_number.find(round_no);
      if (it == by_number.end()) {
        throw core::Error("subcontract detail: round " + std::to_string(round_no) +
                          " of a round document is missing");
      }
      out[it->second].bidders.push_back(
          {row.Text(1), row.Text(2), row.Uuid(3), row.Text(4), row.Int64(5)});
    }
    return out;
  });
}

Detail Store::Get(const core::Context& ctx, const core::Uuid& package_id) {
  Detail d;
  pool_.WithConn(ctx, [&](database::Conn& c) {
    auto row = c.QueryRow(SummarySql("WHERE s.package_id = $1::uuid"), package_id);
    // The only check that the package exists; the queries after it would simply find no rows.
    if (!row) throw core::Error(ErrNotFound);
    d.summary = ReadSummary(*row);
    d.package_revision = row->Int64(8);
    d.content_revision = row->Int64(9);
  });
  // Rounds takes a connection of its own, so it is called between the blocks and not while one of
  // them holds another.
  d.rounds = Rounds(ctx, package_id);
  pool_.WithConn(ctx, [&](database::Conn& c) {
    for (database::Row row :
         c.Exec("SELECT bidder_key, bidder_name, reason, decided_by, decided_at "
                "FROM sub.withdrawals WHERE package_id = $1::uuid ORDER BY decided_at, bidder_key",
                package_id)) {
      d.withdrawals.push_back(
          {row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Time(4)});
    }
    for (database::Row row :
         c.Exec("SELECT id, round_no, bidder_key, bidder_name, note, recorded_by, recorded_at "
                "FROM sub.notes WHERE package_id = $1::uuid ORDER BY recorded_at, id",
                package_id)) {
      d.notes.push_back({row.Uuid(0), row.Int64(1), row.Text(2), row.Text(3), row.Text(4),
                         row.Text(5), row.Time(6)});
    }
  });
  d.overages = Overages(ctx, package_id);
  // Awards returns live and revoked ones together; the revocation time tells them apart. `d.award`
  // has room for one and stays unset when all are revoked.
  for (Award& a : Awards(ctx, package_id)) {
    if (a.revoked_at) {
      d.revoked_awards.push_back(std::move(a));
    } else {
      d.award = std::move(a);
    }
  }
  pool_.WithConn(ctx, [&](database::Conn& c) {
    for (database::Row row :
         c.Exec("SELECT id, package_id, reason, closed_at, closed_by, reopened_at, reopened_by, "
                "reopen_reason FROM sub.closures WHERE package_id = $1::uuid "
                "ORDER BY closed_at, id",
                package_id)) {
      // The last three values are empty while a closure is still open. Reopened closures are
      // listed as well, so this is the whole history.
      d.closures.push_back({row.Uuid(0), row.Uuid(1), row.Text(2), row.Time(3), row.Text(4),
                            row.OptTime(5), row.OptText(6), row.OptText(7)});
    }
  });
  return d;
}

}  // namespace subcontract
