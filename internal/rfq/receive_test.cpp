/*
 * Runs transfer reception against a migrated test database, checking both the returned values and
 * the rows left behind. Transfers are built as structs, encoded to bytes and passed to
 * ReceiveTransfer, with some tests editing the encoded text to reach spellings the encoder would
 * not write. The cases cover first arrival, repeats, conflicts, lenient reading, refusals and
 * parallel delivery. The last test receives several packages that share a demand line and checks
 * the planning sums across them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/rfq/store.h"
#include "internal/rfq/test_support.h"
#include "tests/dbtest/dbtest.h"

namespace rfq {
namespace {

using testing::ContentRevision;
using testing::DemandLine;
using testing::FakeBindings;
using testing::T0;
using testing::TransferOf;

class ReceiveTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the store
    // would be built on a database that is not there.
    if (IsSkipped()) return;
    store_ = std::make_unique<Store>(DbPool(), clock_, bindings_);
  }

  // Runs a query that yields a single number and takes one id as $1. The SQL itself casts the
  // parameter to uuid.
  int64_t Count(std::string_view sql, const core::Uuid& id) {
    return DbPool().WithConn(ctx_, [&](database::Conn& c) {
      return c.QueryOne(sql, id).Int64(0);
    });
  }

  core::Context ctx_;
  core::FakeClock clock_{T0()};
  FakeBindings bindings_;
  // Created in SetUp because the pool is not ready when the fixture is constructed. Declared last,
  // so it is destroyed before the clock and bindings it was given.
  std::unique_ptr<Store> store_;
};

TEST_F(ReceiveTest, LinesArriveAsADraftPackageOnce) {
  transfer::Transfer t =
      TransferOf({DemandLine("Pipe", "10.5", "4.25"), DemandLine("Valve", "2", "2")});
  // Just the second line gets a reference, so the count of non-null work items below must be 1 and
  // not 2.
  t.lines[1].work_item_ref = core::Uuid::New();
  std::string bytes = transfer::Encode(t).bytes;

  core::Uuid id = store_->ReceiveTransfer(ctx_, bytes);
  Package p = store_->GetPackage(ctx_, id);
  EXPECT_EQ(p.input.title, "Sheet A r3");
  // Receiving leaves the package at revision 1 but content revision 0, so arrival itself is not
  // counted as a content change.
  EXPECT_EQ(p.revision, 1);
  EXPECT_EQ(p.content_revision, 0);
  EXPECT_TRUE(p.input.suppliers.empty());
  ASSERT_EQ(p.input.nodes.size(), 2u);
  EXPECT_EQ(p.input.nodes[0].item_no, "1");
  EXPECT_EQ(p.input.nodes[1].item_no, "2");
  EXPECT_EQ(p.input.nodes[0].node_type, "LINE");
  // The node takes the requested 4.25, not the confirmed 10.5.
  EXPECT_EQ(p.input.nodes[0].quantity, "4.25");
  EXPECT_EQ(p.input.nodes[0].note, "supply");
  // The source row keeps the scope with its surrounding spaces, while the node's note above reads
  // back trimmed.
  EXPECT_EQ(Count("SELECT count(*) FROM rfq.package_line_sources WHERE package_id = $1::uuid "
                  "AND scope = ' supply '",
                  id),
            2);
  EXPECT_EQ(Count("SELECT count(*) FROM rfq.package_line_sources WHERE package_id = $1::uuid "
                  "AND work_item_ref IS NOT NULL",
                  id),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM rfq.packages WHERE created_by_user_id IS NULL "
                  "AND id = $1::uuid",
                  id),
            1);

  // A repeat answers the same package, also after it was deleted.
  EXPECT_EQ(store_->ReceiveTransfer(ctx_, bytes), id);
  // Deleting the package must leave the receipt in place, since the next call finds the id there.
  // The count afterwards shows that no second receipt was added.
  store_->DeletePackage(ctx_, id);
  EXPECT_EQ(store_->ReceiveTransfer(ctx_, bytes), id);
  EXPECT_EQ(Count("SELECT count(*) FROM rfq.received_transfers WHERE transfer_id = $1::uuid",
                  t.transfer_id),
            1);
}

TEST_F(ReceiveTest, DifferentContentUnderAKnownIdConflicts) {
  transfer::Transfer t = TransferOf({DemandLine("Pipe", "1", "1")});
  std::string bytes = transfer::Encode(t).bytes;
  store_->ReceiveTransfer(ctx_, bytes);

  // The copy keeps the transfer id, so the changed quantity is the one difference and the digest
  // comparison has to catch it.
  transfer::Transfer changed = t;
  changed.lines[0].requested_quantity = "0.5";
  EXPECT_KIND(store_->ReceiveTransfer(ctx_, transfer::Encode(changed).bytes),
              transfer::ErrConflict);
  // White space alone is different content too.
  EXPECT_KIND(store_->ReceiveTransfer(ctx_, bytes + " "), transfer::ErrConflict);
}

TEST_F(ReceiveTest, LenientDecoding) {
  // Ten decimals are accepted in a confirmed quantity and six in a requested one. Seven in a
  // requested one are refused in the next test.
  transfer::Transfer t = TransferOf({DemandLine("Pipe", "1.1234567890", "1.123456")});
  std::string bytes = transfer::Encode(t).bytes;
  // An unknown member is ignored; names match without regard to case.
  std::string extra = "{\"extra\":[1,2]," + bytes.substr(1);
  size_t at = extra.find("\"sourceSheetTitle\"");
  // 18 is the length of the member name with its two quotes: 16 letters plus 2.
  extra.replace(at, 18, "\"SOURCESHEETTITLE\"");
  core::Uuid id = store_->ReceiveTransfer(ctx_, extra);
  EXPECT_EQ(store_->GetPackage(ctx_, id).input.title, "Sheet A r3");
}

TEST_F(ReceiveTest, InvalidTransfersWriteNothing) {
  // Each case makes one change to a valid transfer, so a refusal can be put down to that change.
  struct Case {
    const char* what;
    std::function<void(transfer::Transfer&)> change;
  };
  // The level case uses lower case on purpose: member names match in any case, but values do not.
  const Case cases[] = {
      {"no lines", [](transfer::Transfer& t) { t.lines.clear(); }},
      {"revision 0", [](transfer::Transfer& t) { t.source_sheet_revision = 0; }},
      {"nil transfer id", [](transfer::Transfer& t) { t.transfer_id = core::Uuid(); }},
      {"nil sheet id", [](transfer::Transfer& t) { t.source_sheet_id = core::Uuid(); }},
      {"repeated source line",
       [](transfer::Transfer& t) { t.lines.push_back(t.lines[0]); }},
      {"line revision 0", [](transfer::Transfer& t) { t.lines[0].source_line_revision = 0; }},
      {"unknown level", [](transfer::Transfer& t) { t.lines[0].level = "work_item"; }},
      {"blank name", [](transfer::Transfer& t) { t.lines[0].name = " \u3000"; }},
      {"blank unit", [](transfer::Transfer& t) { t.lines[0].unit = ""; }},
      {"blank confirming user", [](transfer::Transfer& t) { t.lines[0].confirmed_by = " "; }},
      {"zero requested", [](transfer::Transfer& t) { t.lines[0].requested_quantity = "0.00"; }},
      {"seven decimals",
       [](transfer::Transfer& t) { t.lines[0].requested_quantity = "1.1234567"; }},
      {"signed", [](transfer::Transfer& t) { t.lines[0].requested_quantity = "+1"; }},
      {"bad confirmed", [](transfer::Transfer& t) { t.lines[0].confirmed_quantity = "1."; }},
      {"NUL in a name", [](transfer::Transfer& t) { t.lines[0].name = std::string("a\0", 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so changes do not pile up from one to the next.
    transfer::Transfer t = TransferOf({DemandLine("Pipe", "1", "1")});
    c.change(t);
    EXPECT_KIND(store_->ReceiveTransfer(ctx_, transfer::Encode(t).bytes), transfer::ErrInvalid);
    // Validation comes before the transaction, so no receipt may exist under the id, not even the
    // nil one.
    EXPECT_EQ(Count("SELECT count(*) FROM rfq.received_transfers WHERE transfer_id = $1::uuid",
                    t.transfer_id),
              0);
  }
  // These bodies fail while decoding: text that is not JSON, an array at the top, a number for an
  // id, an object for the lines, and a fraction for a revision. They carry no usable id, so there
  // is no row to count.
  for (std::string bad : {"", "[]", "{\"transferId\":5}", "{\"lines\":{}}", "not json",
                          "{\"sourceRevision\":1.5}"}) {
    SCOPED_TRACE(bad);
    EXPECT_KIND(store_->ReceiveTransfer(ctx_, bad), transfer::ErrInvalid);
  }
  // The zero confirmation time (year 1) is no time.
  transfer::Transfer t = TransferOf({DemandLine("Pipe", "1", "1")});
  std::string bytes = transfer::Encode(t).bytes;
  // 15 is the length of the searched text, so `at` lands on the first character of the time. The
  // 20 characters replaced are as many as the new time has, which relies on the encoder writing
  // whole seconds with a Z.
  size_t at = bytes.find("\"confirmedAt\":\"") + 15;
  bytes.replace(at, 20, "0001-01-01T00:00:00Z");
  EXPECT_KIND(store_->ReceiveTransfer(ctx_, bytes), transfer::ErrInvalid);
}

TEST_F(ReceiveTest, ConcurrentRepeatsMakeOnePackage) {
  std::string bytes = transfer::Encode(TransferOf({DemandLine("Pipe", "1", "1")})).bytes;
  // Sized up front and not resized later, so each thread can write to its own element without a
  // lock and the references stay valid.
  std::vector<core::Uuid> ids(4);
  std::vector<std::thread> threads;
  for (auto& id : ids) {
    threads.emplace_back([&] { id = store_->ReceiveTransfer(core::Context(), bytes); });
  }
  // All threads must finish before the ids are compared and before `bytes` goes out of scope.
  for (auto& th : threads) th.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
}

TEST_F(ReceiveTest, PlanningAcrossPackages) {
  transfer::Line pipe = DemandLine("Pipe", "10", "4.50");
  transfer::Line resource = DemandLine("Labour", "3", "1");
  // A different demand line at the other level, sharing the work item with the pipe. This is what
  // makes both rows of the first package report an overlap.
  resource.level = "RESOURCE";
  core::Uuid work_item = core::Uuid::New();
  pipe.work_item_ref = work_item;
  resource.work_item_ref = work_item;
  core::Uuid here =
      store_->ReceiveTransfer(ctx_, transfer::Encode(TransferOf({pipe, resource})).bytes);

  // The same demand line planned elsewhere at another revision.
  transfer::Line elsewhere = pipe;
  // The copy keeps source_line_id, so planning treats it as the same demand line although its
  // revision differs.
  elsewhere.source_line_revision = 2;
  elsewhere.requested_quantity = "6";
  // Without the reference, this package has no work item to overlap, as checked near the end.
  elsewhere.work_item_ref.reset();
  core::Uuid other = store_->ReceiveTransfer(ctx_, transfer::Encode(TransferOf({elsewhere})).bytes);
  // A third package whose line was removed by a save no longer counts.
  transfer::Line gone = pipe;
  gone.requested_quantity = "100";
  core::Uuid third = store_->ReceiveTransfer(ctx_, transfer::Encode(TransferOf({gone})).bytes);
  PackageInput empty;
  empty.title = "emptied";
  // Saves against revision 1, the one a received package starts with, and leaves no nodes behind.
  store_->SavePackage(ctx_, third, 1, empty);

  auto rows = store_->PackagePlanning(ctx_, here);
  ASSERT_EQ(rows.size(), 2u);
  const SourcePlan& r = rows[0];
  EXPECT_EQ(r.name, "Pipe");
  EXPECT_EQ(r.source_line_id, pipe.source_line_id);
  EXPECT_EQ(r.confirmed_quantity, "10");
  EXPECT_EQ(r.requested_here, "4.50");
  EXPECT_EQ(r.planned_elsewhere, "6");
  // 10 confirmed less 4.50 here and 6 elsewhere gives -0.5. Overplanning shows as a negative
  // number and is not cut to zero, and the 100 of the emptied package is left out.
  EXPECT_EQ(r.remaining, "-0.5");
  EXPECT_EQ(r.other_revisions, std::vector<int64_t>{2});
  EXPECT_TRUE(r.work_item_overlap);
  EXPECT_TRUE(rows[1].work_item_overlap);
  EXPECT_EQ(rows[1].planned_elsewhere, "0");
  // 3 confirmed less 1 requested here, with nothing planned elsewhere.
  EXPECT_EQ(rows[1].remaining, "2");
  EXPECT_TRUE(rows[1].other_revisions.empty());

  auto others = store_->PackagePlanning(ctx_, other);
  ASSERT_EQ(others.size(), 1u);
  // Seen from the other package, the first one's 4.50 is what is planned elsewhere.
  EXPECT_EQ(others[0].planned_elsewhere, "4.50");
  EXPECT_FALSE(others[0].work_item_overlap);
  EXPECT_TRUE(store_->PackagePlanning(ctx_, third).empty());
  // An unknown package gives an empty list, not an error.
  EXPECT_TRUE(store_->PackagePlanning(ctx_, core::Uuid::New()).empty());
  // The emptying save counts as one content change; arrival counted as none.
  EXPECT_EQ(ContentRevision(DbPool(), third), 1);
}

}  // namespace
}  // namespace rfq
