/*
 * Issues an RFQ package to chosen suppliers and records the resulting documents in a numbered
 * round. IssueRound checks the overage reasons and reads the content revision, then gives the RFQ
 * issuer a callback that runs RecordRound in the issuer's transaction, so a throw there refuses
 * the whole issue. RecordRound settles state, revision and round number before it writes document
 * rows.
 */
#include <algorithm>

#include "internal/subcontract/lock.h"
#include "internal/subcontract/store.h"

namespace subcontract {

std::vector<rfq::IssuedDocument> Store::IssueRound(const core::Context& ctx,
                                                   const core::Uuid& package_id,
                                                   int64_t expected_revision,
                                                   const std::vector<int64_t>& supplier_indexes,
                                                   bool new_round, const std::string& actor) {
  // An overage with a recorded reason passes; one without a reason stops the call before the
  // issuer is reached.
  std::vector<Overage> overages = Overages(ctx, package_id);
  if (std::ranges::any_of(overages, [](const Overage& o) { return !o.reason; })) {
    throw core::Error(ErrOverageReasonRequired);
  }
  // The issue builds the documents from reads taken before its lock, and an
  // attachment changes the content without a save; a round must not record
  // a content revision its documents do not show.
  std::optional<int64_t> content_before = pool_.WithConn(ctx, [&](database::Conn& c) {
    auto row =
        c.QueryRow("SELECT content_revision FROM rfq.packages WHERE id = $1::uuid", package_id);
    // A missing package gives an empty value instead of an error, which leaves the issuer to
    // report it.
    return row ? std::optional<int64_t>(row->Int64(0)) : std::nullopt;
  });
  return issuer_.IssueWith(
      ctx, package_id, expected_revision, supplier_indexes, actor,
      [&](const core::Context&, database::Tx& tx, const std::vector<rfq::IssuedDocument>& issued) {
        RecordRound(tx, package_id, new_round, actor, content_before, issued);
      });
}

void Store::RecordRound(database::Tx& tx, const core::Uuid& package_id, bool new_round,
                        const std::string& actor, std::optional<int64_t> content_before,
                        const std::vector<rfq::IssuedDocument>& issued) {
  // The issue holds the package row already; this lock comes second.
  PackageState state = LockAndReadState(tx, package_id);
  if (state.awarded) throw core::Error(rfq::ErrAwarded);
  if (state.closed) throw core::Error(ErrClosed);

  // The left join keeps the package row when no round exists, so both round columns come back as 0
  // and QueryOne still finds its row.
  database::Row latest = tx.QueryOne(
      "SELECT COALESCE(r.round_no, 0), COALESCE(r.package_revision, 0), p.content_revision "
      "FROM rfq.packages p LEFT JOIN LATERAL (SELECT round_no, package_revision "
      "  FROM sub.rounds WHERE package_id = p.id ORDER BY round_no DESC LIMIT 1) r ON true "
      "WHERE p.id = $1::uuid",
      package_id);
  int64_t highest = latest.Int64(0);
  int64_t round_revision = latest.Int64(1);
  int64_t content_revision = latest.Int64(2);
  if (content_before != content_revision) throw core::Error(rfq::ErrStaleRevision);

  int64_t round_no = highest;
  if (new_round) {
    // Rounds count from 1: with none stored, highest is 0 and the first round becomes 1. That
    // frees 0 to mean "no round to join" below.
    round_no = highest + 1;
    tx.Exec(
        "INSERT INTO sub.rounds (package_id, round_no, package_revision, opened_by, opened_at) "
        "VALUES ($1::uuid, $2, $3, $4, $5)",
        package_id, round_no, content_revision, actor, Now());
  } else if (highest == 0) {
    throw core::Error(ErrInvalidInput);
  } else if (round_revision != content_revision) {
    // Joining needs the content the round opened with. A round opened at revision 3 refuses a join
    // at revision 4, so its bidders price the same content.
    throw core::Error(ErrRoundRevisionChanged);
  }

  for (const rfq::IssuedDocument& d : issued) {
    std::string key = BidderKey(d.supplier_tax_id, d.supplier_name);
    if (tx.QueryOne("SELECT EXISTS (SELECT 1 FROM sub.withdrawals "
                    "WHERE package_id = $1::uuid AND bidder_key = $2)",
                    package_id, key)
            .Bool(0)) {
      throw core::Error(ErrBidderWithdrawn);
    }
    try {
      tx.Exec(
          "INSERT INTO sub.round_documents "
          "(document_id, package_id, round_no, bidder_key, bidder_name) "
          "VALUES ($1::uuid, $2::uuid, $3, $4, $5)",
          d.document_id, package_id, round_no, key, d.supplier_name);
    } catch (const core::Error& e) {
      // The insert itself finds the duplicate, so no lookup has to come before it.
      if (e.Is(database::ErrUniqueViolation)) throw core::Error(ErrBidderInRound);
      throw;
    }
  }
}

}  // namespace subcontract
