/*
 * Exercises the store's handover of frozen sheet lines to a receiver, and the coverage and
 * disposition reports over the same lines, against a migrated database. The tests start by
 * freezing a sheet through the fixture, then call the store with a fake receiver or a fake plan
 * reader. A transfer is checked, stored as one JSON document, delivered, and then marked with a
 * draft package or an error code; a retry sends the stored bytes again. A refusal by the store
 * leaves no row, while a refusal by the receiver leaves one that carries its error code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "internal/platform/json/value.h"
#include "internal/precon/store.h"
#include "internal/precon/test_support.h"
#include "tests/dbtest/dbtest.h"

namespace precon {
namespace {

using testing::FakePlanReader;
using testing::FakeReceiver;

using testing::T0;

class HandoverTest : public dbtest::MigratedSuite {
 protected:
  // The 120 ms past T0 make the fraction of a second visible in the document, which writes it as
  // .12Z without the trailing zero.
  core::FakeClock clock_{T0() + std::chrono::milliseconds(120)};
  core::Context ctx_;
  // Must stay below clock_: members are initialised in the order they are declared, and the store
  // is built from the clock.
  Store store_{DbPool(), clock_};
  core::Uuid sheet_;

  // A sheet "S <&>" with confirmed lines of the given quantities, frozen once.
  std::vector<core::Uuid> Frozen(std::vector<std::string> quantities) {
    // The ids come back in the order of the quantities, so ids[i] belongs to quantities[i]. The
    // freeze comes last, after every line is confirmed, and gives the sheet its revision 1, which
    // the tests then name.
    Project p = store_.CreateProject(ctx_, "P");
    sheet_ = store_.CreateSheet(ctx_, p.id, "S <&>").id;
    std::vector<core::Uuid> ids;
    for (const auto& q : quantities) {
      core::Uuid id = store_.AddLine(ctx_, sheet_, {"WORK_ITEM", "n", "spec", "m", q, "s"});
      store_.ConfirmLine(ctx_, "Ann", id);
      ids.push_back(id);
    }
    store_.CreateSheetRevision(ctx_, "Ann", sheet_);
    return ids;
  }

  std::string StoredContent(const core::Uuid& id) {
    // Reads the column as raw bytes, past the store's own methods, so that tests can compare a
    // document byte for byte.
    auto bytes = DbPool().WithConn(ctx_, [&](database::Conn& c) {
      return c.QueryOne("SELECT content FROM precon.demand_transfers WHERE id = $1::uuid", id)
          .Bytes(0);
    });
    return std::string(bytes.begin(), bytes.end());
  }
};

TEST_F(HandoverTest, DocumentIsStoredBeforeDelivery) {
  auto ids = Frozen({"12.50", "3"});
  FakeReceiver rx;
  // Stays false if the receiver is never called, so a skipped delivery fails the test as well.
  bool stored_first = false;
  rx.on_receive = [&](std::string_view content) {
    // Runs in the middle of the delivery. It finds the row by the very bytes received, and at that
    // moment the row must have its hash but neither a package nor an error, since the outcome is
    // not known yet.
    auto row = DbPool().WithConn(ctx_, [&](database::Conn& c) {
      return c.QueryRow(
          "SELECT content_sha256, draft_package_id IS NULL AND last_error IS NULL "
          "FROM precon.demand_transfers WHERE content = $1",
          database::Bytes(content));
    });
    stored_first = row && row->Text(0) == transfer::Hash(content) && row->Bool(1);
  };
  // The selection runs against the sheet's order, and one quantity and the name carry blanks, so
  // the checks below can tell selection order from sheet order and trimmed text from raw text.
  Delivery d = store_.InitiateTransfer(
      ctx_, sheet_, 1, {{ids[1], " 2 "}, {ids[0], "12.5"}}, " Bo ", rx);
  EXPECT_TRUE(stored_first);
  EXPECT_FALSE(d.receiver_error);
  EXPECT_TRUE(d.result.draft_package_id);
  EXPECT_FALSE(d.result.last_error);
  EXPECT_EQ(d.result.line_count, 2);
  EXPECT_EQ(d.result.sheet_revision, 1);
  EXPECT_EQ(d.result.initiated_by, "Bo");
  EXPECT_EQ(d.result.initiated_at, T0() + std::chrono::milliseconds(120));

  const std::string content = StoredContent(d.result.transfer_id);
  ASSERT_EQ(rx.received.size(), 1u);
  EXPECT_EQ(rx.received[0], content);
  // Order of the selection, frozen values, trimmed requests, UTC times.
  json::Value doc = json::Parse(content);
  EXPECT_EQ(doc.Find("transferId")->Text(), d.result.transfer_id.String());
  EXPECT_EQ(doc.Find("sourceSheetTitle")->Text(), "S <&>");
  EXPECT_EQ(doc.Find("initiatedAt")->Text(), "2026-01-01T00:00:00.12Z");
  // Looks at the raw text because parsing turns the escapes back into "<&>": the check on the
  // parsed title would pass with or without them.
  EXPECT_NE(content.find("S \\u003c\\u0026\\u003e"), std::string::npos);
  const auto& lines = doc.Find("lines")->Items();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Find("sourceLineId")->Text(), ids[1].String());
  EXPECT_EQ(lines[0].Find("requestedQuantity")->Text(), "2");
  // The frozen quantity keeps its text, trailing zero included, although the request for the same
  // line said 12.5.
  EXPECT_EQ(lines[1].Find("confirmedQuantity")->Text(), "12.50");
  EXPECT_EQ(lines[1].Find("confirmedBy")->Text(), "Ann");
  EXPECT_EQ(lines[1].Find("workItemRef"), nullptr);
}

TEST_F(HandoverTest, RefusedSelectionsStoreNothing) {
  auto ids = Frozen({"1"});
  FakeReceiver rx;
  // A line that is not in the revision counts as bad input, while an unknown revision or sheet,
  // further down, counts as not found.
  EXPECT_KIND(store_.InitiateTransfer(ctx_, sheet_, 1, {{core::Uuid::New(), "1"}}, "Bo", rx),
              ErrInvalidInput);
  EXPECT_KIND(store_.InitiateTransfer(ctx_, sheet_, 1, {}, "Bo", rx), ErrInvalidInput);
  // The explicit length 2 keeps the NUL character in the string. Built from the literal alone it
  // would end at the NUL and be a plain "1", which is a valid request.
  EXPECT_KIND(store_.InitiateTransfer(ctx_, sheet_, 1, {{ids[0], std::string("1\0", 2)}}, "Bo", rx),
              ErrInvalidInput);
  EXPECT_KIND(store_.InitiateTransfer(ctx_, sheet_, 1, {{ids[0], "1"}}, "  ", rx),
              ErrInvalidInput);
  EXPECT_KIND(store_.InitiateTransfer(ctx_, sheet_, 2, {{ids[0], "1"}}, "Bo", rx), ErrNotFound);
  EXPECT_KIND(store_.InitiateTransfer(ctx_, core::Uuid::New(), 1, {{ids[0], "1"}}, "Bo", rx),
              ErrNotFound);
  // Checked after all the refusals, so a row or a delivery left by one of them shows up here.
  EXPECT_TRUE(store_.ListTransfers(ctx_, sheet_).empty());
  EXPECT_TRUE(rx.received.empty());
}

TEST_F(HandoverTest, OversizedDocumentRefusedBeforeItIsBuilt) {
  // 131,072 digits in one quantity: 130 copies make 17,039,360 bytes of digits, 12,000 copies make
  // 1,572,864,000.
  auto ids = Frozen({std::string(131072, '9'), "1"});
  FakeReceiver rx;
  auto refuse = [&](size_t count) {
    // The same line is repeated to reach the size cheaply. Repeats are no reason for the store to
    // refuse, as the receiver is the one that turns them down, so the error here comes from the
    // size.
    std::vector<Selection> selections(count, Selection{ids[0], "1"});
    auto start = std::chrono::steady_clock::now();
    EXPECT_KIND(store_.InitiateTransfer(ctx_, sheet_, 1, selections, "Bo", rx),
                ErrInvalidInput);
    return std::chrono::steady_clock::now() - start;
  };
  // 130 selections of the long line are just over the limit; 12,000 would
  // make 1.5 GB. Refused line by line before the document is built, both cost
  // the same; building first costs about ninety times as much. Timed against
  // each other, best of three, so a loaded machine slows both alike.
  using Duration = std::chrono::steady_clock::duration;
  Duration few = Duration::max(), many = Duration::max();
  // The extra second absorbs noise when the short run takes almost no time: with few at 0.1 s,
  // many may take up to 1.3 s. Call it only once both values are measured, because three times
  // Duration::max() overflows.
  auto within = [&] { return many < 3 * few + std::chrono::seconds(1); };
  // Stops after the first round that is within bounds; further rounds only give a slow machine
  // another chance to lower both minimums.
  for (int i = 0; i < 3; ++i) {
    few = std::min(few, refuse(130));
    many = std::min(many, refuse(12000));
    // Twenty seconds is no stall: the document was built.
    if (within() || many > std::chrono::seconds(20)) break;
  }
  EXPECT_TRUE(within()) << "12,000 selections: " << many.count() << " ns, 130: " << few.count()
                        << " ns";
  EXPECT_TRUE(store_.ListTransfers(ctx_, sheet_).empty());
  EXPECT_TRUE(rx.received.empty());

  // Long lines themselves are fine.
  Delivery d = store_.InitiateTransfer(ctx_, sheet_, 1, {{ids[0], "1"}, {ids[1], "1"}}, "Bo", rx);
  EXPECT_EQ(d.result.line_count, 2);
}

TEST_F(HandoverTest, ReceiverRefusalIsRecorded) {
  auto ids = Frozen({"4"});
  FakeReceiver rx;
  // A line twice, a zero request, too many decimals: the receiver refuses.
  const std::vector<std::vector<Selection>> refused = {
      {{ids[0], "1"}, {ids[0], "2"}}, {{ids[0], "0"}}, {{ids[0], "1.1234567"}}, {{ids[0], "x"}}};
  for (const auto& sel : refused) {
    // These selections pass the store's own checks, so the call returns normally and the refusal
    // comes back in receiver_error instead of as an error of the call.
    Delivery d = store_.InitiateTransfer(ctx_, sheet_, 1, sel, "Bo", rx);
    ASSERT_TRUE(d.receiver_error);
    EXPECT_TRUE(d.receiver_error->Is(transfer::ErrInvalid));
    EXPECT_EQ(d.result.last_error, "INVALID_TRANSFER");
    EXPECT_FALSE(d.result.draft_package_id);
  }
  auto listed = store_.ListTransfers(ctx_, sheet_);
  // One row for each refused delivery, four in all: the document was stored before the receiver
  // saw it.
  ASSERT_EQ(listed.size(), refused.size());
  EXPECT_EQ(listed[0].last_error, "INVALID_TRANSFER");
}

TEST_F(HandoverTest, RetryResendsTheSameBytes) {
  auto ids = Frozen({"4"});
  FakeReceiver rx;
  // Fails one delivery only; the retry below succeeds without a reset.
  rx.fail_next = core::Error("rfq store unavailable");
  Delivery first = store_.InitiateTransfer(ctx_, sheet_, 1, {{ids[0], "4"}}, "Bo", rx);
  ASSERT_TRUE(first.receiver_error);
  // An error that is not one of the receiver's own kinds is stored as the general code
  // RECEIVE_FAILED, not with its message.
  EXPECT_FALSE(first.receiver_error->Is(transfer::ErrInvalid));
  EXPECT_EQ(first.result.last_error, "RECEIVE_FAILED");
  EXPECT_FALSE(first.result.draft_package_id);

  clock_.Advance(std::chrono::hours(1));  // a retry never re-encodes
  const core::Uuid id = first.result.transfer_id;
  Delivery second = store_.RetryTransfer(ctx_, id, rx);
  EXPECT_FALSE(second.receiver_error);
  ASSERT_TRUE(second.result.draft_package_id);
  EXPECT_FALSE(second.result.last_error);
  // The clock is an hour further on, yet the time is still that of the first attempt.
  EXPECT_EQ(second.result.initiated_at, first.result.initiated_at);
  // The fake records the failed delivery too, so both attempts can be compared.
  ASSERT_EQ(rx.received.size(), 2u);
  EXPECT_EQ(rx.received[1], rx.received[0]);

  // Sending a delivered transfer again is allowed and leads to the same package, not a second one.
  Delivery third = store_.RetryTransfer(ctx_, id, rx);
  EXPECT_EQ(third.result.draft_package_id, second.result.draft_package_id);

  // A failed retry of a delivered transfer keeps its package.
  rx.fail_next = core::Error("rfq store unavailable");
  Delivery fourth = store_.RetryTransfer(ctx_, id, rx);
  EXPECT_EQ(fourth.result.draft_package_id, second.result.draft_package_id);
  EXPECT_EQ(fourth.result.last_error, "RECEIVE_FAILED");

  EXPECT_KIND(store_.RetryTransfer(ctx_, core::Uuid::New(), rx), ErrNotFound);
}

TEST_F(HandoverTest, ChangedContentUnderTheSameIdConflicts) {
  auto ids = Frozen({"4"});
  FakeReceiver rx;
  Delivery d = store_.InitiateTransfer(ctx_, sheet_, 1, {{ids[0], "4"}}, "Bo", rx);
  ASSERT_TRUE(d.result.draft_package_id);
  std::string content = StoredContent(d.result.transfer_id);
  // The search text is 23 characters long: 19 for the quoted key, one for the colon, three for the
  // quoted digit. The replacement has the same length, so only the digit changes. If the document
  // were written differently, find would give npos and replace would throw.
  content.replace(content.find("\"requestedQuantity\":\"4\""), 23, "\"requestedQuantity\":\"3\"");
  DbPool().WithConn(ctx_, [&](database::Conn& c) {
    c.Exec("UPDATE precon.demand_transfers SET content = $2 WHERE id = $1::uuid",
           d.result.transfer_id, database::Bytes(content));
  });
  // The receiver already has this transfer id with other bytes, so it reports a conflict, and the
  // package from the first delivery stays on the row.
  Delivery again = store_.RetryTransfer(ctx_, d.result.transfer_id, rx);
  ASSERT_TRUE(again.receiver_error);
  EXPECT_TRUE(again.receiver_error->Is(transfer::ErrConflict));
  EXPECT_EQ(again.result.last_error, "TRANSFER_CONFLICT");
  EXPECT_EQ(again.result.draft_package_id, d.result.draft_package_id);
}

TEST_F(HandoverTest, TransfersListedNewestFirst) {
  auto ids = Frozen({"4"});
  FakeReceiver rx;
  // Changed, confirmed again and frozen a second time, the sheet has revisions 1 and 2, and the
  // older one can still be handed over.
  store_.UpdateLine(ctx_, ids[0], {"WORK_ITEM", "n", "", "m", "5", "s"});
  store_.ConfirmLine(ctx_, "Ann", ids[0]);
  store_.CreateSheetRevision(ctx_, "Ann", sheet_);
  auto a = store_.InitiateTransfer(ctx_, sheet_, 1, {{ids[0], "1"}}, "Bo", rx);
  // Keeps the two start times apart, so the expected order does not rest on a tie.
  clock_.Advance(std::chrono::seconds(5));
  auto b = store_.InitiateTransfer(ctx_, sheet_, 2, {{ids[0], "1"}, }, "Bo", rx);
  auto listed = store_.ListTransfers(ctx_, sheet_);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].transfer_id, b.result.transfer_id);
  EXPECT_EQ(listed[0].sheet_revision, 2);
  EXPECT_EQ(listed[1].transfer_id, a.result.transfer_id);
  // An unknown sheet gives an empty list here, not ErrNotFound as in InitiateTransfer and
  // SheetCoverage.
  EXPECT_TRUE(store_.ListTransfers(ctx_, core::Uuid::New()).empty());
}

TEST_F(HandoverTest, Coverage) {
  auto ids = Frozen({"10.00", "5", "4", "1", "2", "3"});
  // After the freeze: a changed and re-confirmed line keeps its frozen
  // quantity; a line first confirmed now is not shown.
  store_.UpdateLine(ctx_, ids[5], {"WORK_ITEM", "n", "", "m", "99", "s"});
  store_.ConfirmLine(ctx_, "Ann", ids[5]);
  core::Uuid late = store_.AddLine(ctx_, sheet_, {"WORK_ITEM", "n", "", "m", "1", "s"});
  store_.ConfirmLine(ctx_, "Ann", late);

  FakePlanReader plans;
  plans.plans[ids[0]] = {"10", "4.50"};
  plans.plans[ids[1]] = {"2.5", "0"};
  plans.plans[ids[2]] = {"7", "7"};
  plans.plans[ids[4]] = {"9", "0"};
  store_.SetDisposition(ctx_, ids[4], "SELF_PERFORMED", " own crew ", "Ann");

  Coverage c = store_.SheetCoverage(ctx_, sheet_, plans);
  EXPECT_EQ(c.revision, 1);
  ASSERT_EQ(plans.calls.size(), 1u);
  // One call asks for all the frozen lines in sheet order; the line added after the freeze is not
  // among them.
  EXPECT_EQ(plans.calls[0], ids);
  ASSERT_EQ(c.lines.size(), 6u);
  struct Want {
    const char *confirmed, *planned, *awarded, *remaining, *status;
  };
  // Remaining is confirmed less planned: 5 - 2.5 leaves 2.5 and is PARTIAL, 4 - 7 gives -3 and is
  // OVER, and 10 - 10 gives 0 and is PLANNED. A disposition goes before the numbers: 2 - 9 is -7,
  // yet the status is SELF_PERFORMED. Trailing zeros are dropped, so 10.00 reads 10 and 4.50 reads
  // 4.5.
  const Want want[] = {
      {"10", "10", "4.5", "0", "PLANNED"},      {"5", "2.5", "0", "2.5", "PARTIAL"},
      {"4", "7", "7", "-3", "OVER"},            {"1", "0", "0", "1", "UNASSIGNED"},
      {"2", "9", "0", "-7", "SELF_PERFORMED"},  {"3", "0", "0", "3", "UNASSIGNED"},
  };
  for (size_t i = 0; i < 6; ++i) {
    const auto& l = c.lines[i];
    EXPECT_EQ(l.line_id, ids[i]);
    EXPECT_EQ(l.confirmed, want[i].confirmed) << i;
    EXPECT_EQ(l.planned, want[i].planned) << i;
    EXPECT_EQ(l.awarded, want[i].awarded) << i;
    EXPECT_EQ(l.remaining, want[i].remaining) << i;
    EXPECT_EQ(l.status, want[i].status) << i;
  }
  EXPECT_EQ(c.lines[4].disposition, "SELF_PERFORMED");
  EXPECT_EQ(c.lines[4].disposition_reason, "own crew");
  EXPECT_FALSE(c.lines[0].disposition);

  // No revision yet, and an unknown sheet.
  core::Uuid empty = store_.CreateSheet(ctx_, store_.CreateProject(ctx_, "Q").id, "T").id;
  Coverage none = store_.SheetCoverage(ctx_, empty, plans);
  EXPECT_EQ(none.revision, 0);
  EXPECT_TRUE(none.lines.empty());
  EXPECT_KIND(store_.SheetCoverage(ctx_, core::Uuid::New(), plans), ErrNotFound);
}

TEST_F(HandoverTest, Dispositions) {
  auto ids = Frozen({"1"});
  EXPECT_KIND(store_.SetDisposition(ctx_, core::Uuid::New(), "SELF_PERFORMED", "r", "Ann"),
              ErrNotFound);
  // The code must match exactly, in upper case.
  EXPECT_KIND(store_.SetDisposition(ctx_, ids[0], "self_performed", "r", "Ann"),
              ErrInvalidInput);
  EXPECT_KIND(store_.SetDisposition(ctx_, ids[0], "SELF_PERFORMED", " ", "Ann"),
              ErrInvalidInput);
  EXPECT_KIND(store_.SetDisposition(ctx_, ids[0], "SELF_PERFORMED", "r", ""), ErrInvalidInput);
  EXPECT_KIND(store_.ClearDisposition(ctx_, ids[0]), ErrNotFound);

  store_.SetDisposition(ctx_, ids[0], "SELF_PERFORMED", "a", "Ann");
  // Setting again replaces the first disposition, reason included; the coverage below must show
  // only the second.
  store_.SetDisposition(ctx_, ids[0], "NOT_SUBCONTRACTED", "b", "Bo");
  FakePlanReader plans;
  auto c = store_.SheetCoverage(ctx_, sheet_, plans);
  EXPECT_EQ(c.lines[0].status, "NOT_SUBCONTRACTED");
  EXPECT_EQ(c.lines[0].disposition_reason, "b");
  store_.ClearDisposition(ctx_, ids[0]);
  // The first clear took the disposition away, so a second one finds nothing to clear.
  EXPECT_KIND(store_.ClearDisposition(ctx_, ids[0]), ErrNotFound);

  // A removed line may still carry one.
  store_.RemoveLine(ctx_, ids[0]);
  // No check follows: the test passes when this call returns without an error.
  store_.SetDisposition(ctx_, ids[0], "SELF_PERFORMED", "a", "Ann");
}

}  // namespace
}  // namespace precon
