/*
 * Checks how LinePlans totals, for each demand line, the quantity that packages plan and the
 * quantity that awards cover. The rows go straight into the rfq and sub tables in one SQL block,
 * so a source without its node and a revoked award can sit beside live ones. The stores are then
 * built over the same pool and a single call asks for all the lines together. Results are compared
 * as decimal strings, so the number of decimals matters as well as the amount.
 */
#include "internal/subcontract/store.h"

#include <gtest/gtest.h>

#include "internal/rfq/test_support.h"
#include "tests/dbtest/dbtest.h"

namespace subcontract {
namespace {

class LinePlansTest : public dbtest::MigratedSuite {};

// Two packages draw from line A (one node since removed), one award over
// line A is active with a quoted and a declined line, another is revoked.
TEST_F(LinePlansTest, SumsLiveSourcesAndActiveQuotedAwards) {
  // In the SQL below a becomes la and b becomes lb. No row mentions none, which stands for a line
  // that nothing has drawn on.
  core::Uuid a = core::Uuid::New(), b = core::Uuid::New(), none = core::Uuid::New();
  DbPool().WithConn(core::Context(), [&](database::Conn& c) {
    // A DO block takes no bind parameters, so the ids are spliced into its text. Its variables
    // carry the generated ids from one insert to the next, and a failing insert undoes the whole
    // block. Node n3 has a source and an award line but no package_nodes row: it is the removed
    // node.
    c.Exec(R"SQL(
DO $$
DECLARE
  la uuid := ')SQL" + a.String() + R"SQL(';
  lb uuid := ')SQL" + b.String() + R"SQL(';
  p1 uuid := gen_random_uuid(); p2 uuid := gen_random_uuid();
  n1 uuid := gen_random_uuid(); n2 uuid := gen_random_uuid(); n3 uuid := gen_random_uuid();
  d1 uuid := gen_random_uuid(); r1 uuid := gen_random_uuid();
  w1 uuid := gen_random_uuid(); w2 uuid := gen_random_uuid();
  t uuid := gen_random_uuid(); s uuid := gen_random_uuid();
BEGIN
  INSERT INTO rfq.packages (id, title, project_name, site_address, requested_delivery,
    payment_terms, delivery_terms, note, revision, created_at, updated_at)
  VALUES (p1, 'P1', '', '', '', '', '', '', 1, now(), now()),
         (p2, 'P2', '', '', '', '', '', '', 1, now(), now());
  INSERT INTO rfq.package_nodes (id, package_id, position, node_type, item_no, name,
    specification, unit, quantity, item_kind, note, pcces_code)
  VALUES (n1, p1, 1, 'LINE', '1', 'x', '', 'm', 2.5, '', '', ''),
         (n2, p2, 1, 'LINE', '1', 'x', '', 'm', 1, '', '', '');
  INSERT INTO rfq.package_line_sources (package_id, node_id, transfer_id, source_sheet_id,
    source_sheet_revision, source_line_id, source_line_revision, line_level, name,
    specification, unit, confirmed_quantity, requested_quantity, scope)
  VALUES (p1, n1, t, s, 1, la, 1, 'WORK_ITEM', 'x', '', 'm', 10, 2.500, ''),
         (p2, n2, t, s, 1, la, 1, 'WORK_ITEM', 'x', '', 'm', 10, 1, ''),
         (p2, n3, t, s, 1, la, 1, 'WORK_ITEM', 'x', '', 'm', 10, 100, ''),
         (p2, n2, t, s, 1, lb, 1, 'WORK_ITEM', 'x', '', 'm', 10, 4, '');
  INSERT INTO sub.subcontracts VALUES (p2, 'LABOR_ONLY', 'u', now());
  INSERT INTO sub.rounds VALUES (p2, 1, 1, 'u', now());
  INSERT INTO rfq.issued_documents (document_id, document_no, package_id, supplier_name,
    supplier_tax_id, content, content_sha256, issued_by, issued_at)
  VALUES (d1, 'RFQ-1', p2, 'S', '', '\x7b7d', '', 'u', now());
  INSERT INTO rfq.replies (document_id, rfq_document_id, channel, sender_confirmed_by,
    content, content_sha256, received_by, received_at)
  VALUES (r1, d1, 'FILE', 'u', '\x7b7d', '', 'u', now());
  INSERT INTO sub.awards (id, package_id, round_no, bidder_key, bidder_name,
    reply_document_id, net_total, lowest_comparable, reason, decided_by, decided_at,
    revoke_reason, revoked_by, revoked_at)
  VALUES (w1, p2, 1, 'k', 'S', r1, 1, true, 'best', 'u', now(), NULL, NULL, NULL),
         (w2, p2, 1, 'k', 'S', r1, 1, true, 'old', 'u', now(), 'redo', 'u', now());
  INSERT INTO sub.award_lines (award_id, rfq_line_id, item_no, name, unit, quantity, status)
  VALUES (w1, n2, '1', 'x', 'm', 1, 'QUOTED'), (w1, n3, '2', 'x', 'm', 1, 'DECLINED'),
         (w2, n2, '1', 'x', 'm', 1, 'QUOTED');
  INSERT INTO sub.award_sources VALUES (w1, n2, la, 0.75), (w1, n3, la, 9),
         (w2, n2, la, 50);
END $$;
)SQL");
  });
  rfq::testing::FakeBindings bindings;
  rfq::Store packages(DbPool(), core::SystemClock::Instance(), bindings);
  rfq::IssuedStore issuer(DbPool(), core::SystemClock::Instance(), packages);
  Store store(DbPool(), packages, issuer, core::SystemClock::Instance());
  auto plans = store.LinePlans(core::Context(), {a, b, none, a});
  // Four ids with one repeated give three entries, so the unknown line has an entry too.
  ASSERT_EQ(plans.size(), 3u);
  // 2.500 from n1 plus 1 from n2; the 100 on n3 is left out because that node is gone. The sum
  // keeps the three decimals of 2.500.
  EXPECT_EQ(plans[a].planned, "3.500");
  // The 9 belongs to a declined line and the 50 to the revoked award w2, which leaves 0.75.
  EXPECT_EQ(plans[a].awarded, "0.75");
  EXPECT_EQ(plans[b].planned, "4");
  // Planned but not awarded reads as "0", not as an empty string.
  EXPECT_EQ(plans[b].awarded, "0");
  EXPECT_EQ(plans[none].planned, "0");
  EXPECT_EQ(plans[none].awarded, "0");
  EXPECT_TRUE(store.LinePlans(core::Context(), {}).empty());
}

}  // namespace
}  // namespace subcontract
