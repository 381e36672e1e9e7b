/*
 * Drives the subcontract store through registration, rounds, withdrawals, notes and closure
 * against a real database. Most tests make a package with the fixture, call the store, and then
 * read the tables to show that a refused call left nothing behind. Suppliers are picked by their
 * index in the package, while withdrawals and notes name a bidder by key. Package revisions change
 * with each save, so a test carries the latest one into its next call. The race tests hold the
 * package row in one transaction while a second thread tries to get past it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/rfq/test_support.h"
#include "internal/subcontract/store.h"
#include "internal/subcontract/test_support.h"
#include "tests/dbtest/dbtest.h"

namespace subcontract {
namespace {

using testing::TenderingSuite;

// A tax id that is not blank after trimming decides the key; otherwise the words of the name are
// joined by single spaces. The ideographic space U+3000 counts as a blank in both. Case and
// punctuation are kept, so "crew, LIN" and "Crew Lin" are different bidders, and two blank inputs
// still give the key "name:".
TEST(BidderKeyTest, TaxIdFirstThenNameWords) {
  struct Case {
    std::string tax_id, name, key;
  } cases[] = {
      {" 12345678\t", "Acme", "tax:12345678"},
      {"12345678", "", "tax:12345678"},
      {"", "  Crew \t  Lin ", "name:Crew Lin"},
      {"\u3000", "Crew\u3000Lin", "name:Crew Lin"},
      {"", "crew, LIN", "name:crew, LIN"},
      {"", "", "name:"},
      {" ", " ", "name:"},
  };
  for (const Case& c : cases) EXPECT_EQ(BidderKey(c.tax_id, c.name), c.key) << c.name;
}

class RegisterTest : public TenderingSuite {};

// The kind must match exactly, so lower case or a leading blank is refused rather than tidied up.
// A package takes one registration, even when the second names another kind. Registration and
// plain issue exclude each other in both orders, which the two packages show in turn.
TEST_F(RegisterTest, KindsActorsAndPackages) {
  core::Uuid pkg = NewPackage();
  EXPECT_KIND(sub_->Register(ctx_, pkg, "labor_only", "Ann"), ErrInvalidInput);
  EXPECT_KIND(sub_->Register(ctx_, pkg, " LABOR_ONLY", "Ann"), ErrInvalidInput);
  EXPECT_KIND(sub_->Register(ctx_, pkg, "LABOR_ONLY", " \t"), ErrInvalidInput);
  EXPECT_KIND(sub_->Register(ctx_, core::Uuid::New(), "LABOR_ONLY", "Ann"), ErrNotFound);
  sub_->Register(ctx_, pkg, "MATERIAL_ONLY", "Ann");
  EXPECT_KIND(sub_->Register(ctx_, pkg, "LABOR_ONLY", "Ann"), ErrInvalidInput);
  // A subcontract goes out in rounds only.
  EXPECT_KIND(issued_->Issue(ctx_, pkg, 1, {0}, "Ann"), rfq::ErrSubcontractPackage);

  core::Uuid plain = NewPackage();
  issued_->Issue(ctx_, plain, 1, {0}, "Ann");
  EXPECT_KIND(sub_->Register(ctx_, plain, "LABOR_ONLY", "Ann"), ErrAlreadyIssued);
  EXPECT_FALSE(Registered(plain));
}

// A registration and a plain issue of one package, racing: whichever takes
// the package row first wins and the other is refused.
TEST_F(RegisterTest, RaceWithPlainIssueLeavesOneOrTheOther) {
  // The issue holds the package row while the registration starts.
  core::Uuid a = NewPackage();
  // Written by the second thread and read after join, which orders the two accesses without a
  // lock.
  std::optional<core::Error> register_error;
  std::thread reg;
  issued_->IssueWith(ctx_, a, 1, {0}, "Ann",
                     [&](const core::Context&, database::Tx&,
                         const std::vector<rfq::IssuedDocument>&) {
                       // The callback runs inside the issue's transaction, so the new thread meets
                       // a package row that is still locked. Errors are caught within the thread,
                       // since an exception leaving a std::thread ends the process.
                       reg = std::thread([&] {
                         try {
                           sub_->Register(ctx_, a, "LABOR_ONLY", "Ann");
                         } catch (const core::Error& e) {
                           register_error = e;
                         }
                       });
                       // Gives the registration time to reach the lock. If it started later it
                       // would find the documents committed and be refused all the same, so the
                       // delay affects the overlap and not the expected result.
                       std::this_thread::sleep_for(std::chrono::milliseconds(300));
                     });
  reg.join();
  ASSERT_TRUE(register_error);
  EXPECT_TRUE(register_error->Is(ErrAlreadyIssued)) << register_error->Text();
  EXPECT_FALSE(Registered(a));

  // The registration holds the package row after the issue's first check.
  core::Uuid b = NewPackage();
  std::optional<core::Error> issue_error;
  std::thread issue;
  DbPool().InTx(ctx_, [&](database::Tx& tx) {
    // Takes by hand the lock that a registration would hold, so that the test decides when the
    // subcontract row appears.
    tx.Exec("SELECT 1 FROM rfq.packages WHERE id = $1::uuid FOR UPDATE", b);
    issue = std::thread([&] {
      try {
        issued_->Issue(ctx_, b, 1, {0}, "Ann");
      } catch (const core::Error& e) {
        issue_error = e;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The row stays invisible to the issuing thread until this transaction commits. The issue can
    // therefore pass a first check, wait for the lock, and must look again once it has it.
    tx.Exec(
        "INSERT INTO sub.subcontracts (package_id, kind, created_by, created_at) "
        "VALUES ($1::uuid, 'LABOR_ONLY', 'Ann', now())",
        b);
  });
  // Joining inside the transaction would deadlock, because the issuing thread waits for the row
  // lock held there.
  issue.join();
  ASSERT_TRUE(issue_error);
  EXPECT_TRUE(issue_error->Is(rfq::ErrSubcontractPackage)) << issue_error->Text();
  EXPECT_EQ(CountIssued(b), 0);
}

class RoundTest : public TenderingSuite {};

TEST_F(RoundTest, OpenJoinAndRevisionChange) {
  core::Uuid pkg = NewSubcontract();
  // The flag asks for a new round; without it the documents join the current one, and here there
  // is none yet.
  EXPECT_KIND(sub_->IssueRound(ctx_, pkg, 1, {0}, false, "Ann"), ErrInvalidInput);
  EXPECT_EQ(CountIssued(pkg), 0);

  auto r1 = sub_->IssueRound(ctx_, pkg, 1, {0}, true, "Ann");
  ASSERT_EQ(r1.size(), 1u);
  int64_t content = rfq::testing::ContentRevision(DbPool(), pkg);
  EXPECT_EQ(Rounds(pkg), (std::vector<std::pair<int64_t, int64_t>>{{1, content}}));
  EXPECT_EQ(RoundDocuments(pkg), (std::vector<std::string>{"1 tax:12345678 Sup A"}));

  // A further supplier leaves the content alone and joins round 1.
  int64_t rev = AddSupplier(pkg, rfq::Party{"  Crew   Lin ", "", "", "", ""});
  EXPECT_EQ(rfq::testing::ContentRevision(DbPool(), pkg), content);
  // The call needs the new package revision, though the content revision that round 1 was opened
  // with still holds. Index 2 is the supplier just added.
  sub_->IssueRound(ctx_, pkg, rev, {2}, false, "Ann");
  // Sup A is in round 1 already.
  EXPECT_KIND(sub_->IssueRound(ctx_, pkg, rev, {0}, false, "Ann"), ErrBidderInRound);
  // The key closes up the inner blanks to "Crew Lin", while the stored name is trimmed at its ends
  // only and stays "Crew   Lin".
  EXPECT_EQ(RoundDocuments(pkg),
            (std::vector<std::string>{"1 name:Crew Lin Crew   Lin", "1 tax:12345678 Sup A"}));

  // A line edit forces a new round.
  rev = EditLines(pkg);
  EXPECT_KIND(sub_->IssueRound(ctx_, pkg, rev, {1}, false, "Ann"), ErrRoundRevisionChanged);
  // The edit raised the revision by one, so rev - 1 is the value a caller would hold who had not
  // reloaded.
  EXPECT_KIND(sub_->IssueRound(ctx_, pkg, rev - 1, {1}, true, "Ann"), rfq::ErrStaleRevision);
  sub_->IssueRound(ctx_, pkg, rev, {0, 1}, true, "Ann");
  EXPECT_EQ(Rounds(pkg), (std::vector<std::pair<int64_t, int64_t>>{
                             {1, content}, {2, rfq::testing::ContentRevision(DbPool(), pkg)}}));
  // Round 1 has two documents and round 2 has two; the refused calls added none.
  EXPECT_EQ(CountIssued(pkg), 4);
}

TEST_F(RoundTest, RefusalsIssueNothing) {
  core::Uuid pkg = NewSubcontract();
  // Sup A and a copy with the tax id in blanks; two crews differing in blanks.
  AddSupplier(pkg, rfq::Party{"Sup A2", " 12345678 ", "", "", ""});
  AddSupplier(pkg, rfq::Party{"Crew Lin", "", "", "", ""});
  int64_t rev = AddSupplier(pkg, rfq::Party{"Crew  Lin", "", "", "", ""});
  // Bidders are compared by key within one call: indexes 0 and 2 both give tax:12345678, and 3 and
  // 4 both give "name:Crew Lin".
  EXPECT_KIND(sub_->IssueRound(ctx_, pkg, rev, {0, 2}, true, "Ann"), ErrBidderInRound);
  EXPECT_KIND(sub_->IssueRound(ctx_, pkg, rev, {3, 4}, true, "Ann"), ErrBidderInRound);
  EXPECT_EQ(CountIssued(pkg), 0);
  EXPECT_TRUE(Rounds(pkg).empty());

  sub_->IssueRound(ctx_, pkg, rev, {0, 1}, true, "Ann");
  sub_->Withdraw(ctx_, pkg, "tax:12345678", " too busy ", "Ann");
  // The withdrawal follows the key, so the copy at index 2 is barred as well. Sup B at index 1
  // would be acceptable, but one barred bidder refuses the whole call and no second round is
  // opened.
  EXPECT_KIND(sub_->IssueRound(ctx_, pkg, rev, {1, 2}, true, "Ann"), ErrBidderWithdrawn);
  EXPECT_EQ(Rounds(pkg).size(), 1u);

  core::Uuid plain = NewPackage();
  EXPECT_KIND(sub_->IssueRound(ctx_, plain, 1, {0}, true, "Ann"), ErrNotFound);
  EXPECT_EQ(CountIssued(plain), 0);

  rfq::testing::InsertClosure(DbPool(), pkg);
  EXPECT_KIND(sub_->IssueRound(ctx_, pkg, rev, {1}, true, "Ann"), ErrClosed);
  core::Uuid awarded = NewSubcontract();
  rfq::testing::InsertAward(DbPool(), awarded);
  EXPECT_KIND(sub_->IssueRound(ctx_, awarded, 1, {0}, true, "Ann"), rfq::ErrAwarded);
  // The two documents are those issued before the withdrawal.
  EXPECT_EQ(CountIssued(pkg), 2);
}

// An attachment added while the round's documents are being built.
TEST_F(RoundTest, ContentChangedDuringIssueIssuesNothing) {
  core::Uuid pkg = NewSubcontract();
  std::optional<core::Error> issue_error;
  std::thread issue;
  DbPool().InTx(ctx_, [&](database::Tx& tx) {
    // Holding the row makes the issue wait, so the content changes after the call began and before
    // it can finish.
    tx.Exec("SELECT 1 FROM rfq.packages WHERE id = $1::uuid FOR UPDATE", pkg);
    issue = std::thread([&] {
      try {
        sub_->IssueRound(ctx_, pkg, 1, {0}, true, "Ann");
      } catch (const core::Error& e) {
        issue_error = e;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // This raises content_revision without touching the revision that the caller passed, so
    // comparing the caller's number alone would not notice the change.
    tx.Exec("UPDATE rfq.packages SET content_revision = content_revision + 1 "
            "WHERE id = $1::uuid",
            pkg);
  });
  issue.join();
  ASSERT_TRUE(issue_error);
  EXPECT_TRUE(issue_error->Is(rfq::ErrStaleRevision)) << issue_error->Text();
  EXPECT_EQ(CountIssued(pkg), 0);
  EXPECT_TRUE(Rounds(pkg).empty());
}

TEST_F(RoundTest, OveragesNeedAReasonFirst) {
  core::Uuid pkg = NewSubcontract();
  core::Uuid other = NewPackage();
  core::Uuid exact = core::Uuid::New(), over = core::Uuid::New();
  // Exact: 4 here + 6 elsewhere of 10. Over: 12.500 here + 0.000001 elsewhere of 12.5.
  AddSource(pkg, 0, exact, "10", "4");
  AddSource(other, 0, exact, "10", "6");
  AddSource(pkg, 1, over, "12.500", "12.500");
  AddSource(other, 1, over, "12.500", "0.000001");

  // A total equal to the confirmed quantity is no overage: 4 + 6 = 10 is not listed, while 12.500
  // + 0.000001 = 12.500001 exceeds 12.5 and is. Quantities come back without trailing zeros.
  auto found = sub_->Overages(ctx_, pkg);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].source_line_id, over);
  EXPECT_EQ(found[0].confirmed, "12.5");
  EXPECT_EQ(found[0].planned_total, "12.500001");
  EXPECT_FALSE(found[0].reason);

  // The gate comes before the issue's own checks.
  EXPECT_KIND(sub_->IssueRound(ctx_, pkg, 99, {}, true, "Ann"), ErrOverageReasonRequired);
  EXPECT_KIND(sub_->SetOverageReason(ctx_, pkg, over, " \n", "Ann"), ErrReasonRequired);
  // The other package draws on the same line but is not registered as a subcontract.
  EXPECT_KIND(sub_->SetOverageReason(ctx_, other, over, "x", "Ann"), ErrNotFound);
  sub_->SetOverageReason(ctx_, pkg, over, "first", "Ann");
  // A second reason replaces the first and is stored trimmed. The overage stays listed, but with a
  // reason it no longer holds up the round.
  sub_->SetOverageReason(ctx_, pkg, over, "  spare for waste ", "Bo");
  found = sub_->Overages(ctx_, pkg);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].reason, "spare for waste");
  sub_->IssueRound(ctx_, pkg, 1, {0}, true, "Ann");
}

class NotesTest : public TenderingSuite {};

TEST_F(NotesTest, WithdrawalsAndNotesNeedAnInvitedBidder) {
  core::Uuid pkg = NewSubcontract();
  sub_->IssueRound(ctx_, pkg, 1, {0, 1}, true, "Ann");
  int64_t rev = EditLines(pkg);
  // Sup B is left out of round 2, which sets up the difference between withdrawals and notes
  // below.
  sub_->IssueRound(ctx_, pkg, rev, {0}, true, "Ann");

  EXPECT_KIND(sub_->Withdraw(ctx_, pkg, "name:Sup B", " ", "Ann"), ErrReasonRequired);
  EXPECT_KIND(sub_->Withdraw(ctx_, pkg, "name:Sup B", "busy", ""), ErrReasonRequired);
  EXPECT_KIND(sub_->Withdraw(ctx_, pkg, "name:Nobody", "busy", "Ann"), ErrInvalidInput);
  // A withdrawal names no round, so an invitation to round 1 is enough. It can be recorded once
  // per bidder and package.
  sub_->Withdraw(ctx_, pkg, "name:Sup B", " busy ", "Ann");
  EXPECT_KIND(sub_->Withdraw(ctx_, pkg, "name:Sup B", "again", "Ann"), ErrInvalidInput);
  EXPECT_EQ(DbPool().WithConn(ctx_, [&](database::Conn& c) {
    return c.QueryOne("SELECT bidder_name || '|' || reason FROM sub.withdrawals "
                      "WHERE package_id = $1::uuid",
                      pkg)
        .Text(0);
  }), "Sup B|busy");

  // Sup B was invited in round 1 only.
  EXPECT_KIND(sub_->AddNote(ctx_, pkg, 2, "name:Sup B", "call back", "Ann"), ErrInvalidInput);
  EXPECT_KIND(sub_->AddNote(ctx_, pkg, 1, "name:Sup B", " \t ", "Ann"), ErrInvalidInput);
  // 2^40 does not fit a 32-bit integer and must still come back as invalid input. This bidder is
  // in both rounds, so the round number alone is at fault.
  EXPECT_KIND(sub_->AddNote(ctx_, pkg, int64_t{1} << 40, "tax:12345678", "x", "Ann"),
              ErrInvalidInput);
  // A bidder who has withdrawn can still be given notes for a round it was invited to.
  Note n = sub_->AddNote(ctx_, pkg, 1, "name:Sup B", "  asked for 5% off ", "Ann");
  EXPECT_EQ(n.bidder_name, "Sup B");
  EXPECT_EQ(n.note, "asked for 5% off");
  EXPECT_EQ(n.round_no, 1);
  EXPECT_EQ(n.recorded_at, clock_.Now());
}

class ClosureTest : public TenderingSuite {};

TEST_F(ClosureTest, CloseReopenKeepsHistory) {
  core::Uuid pkg = NewSubcontract();
  EXPECT_KIND(sub_->Close(ctx_, NewPackage(), "done", "Ann"), ErrNotFound);
  EXPECT_KIND(sub_->Close(ctx_, pkg, " ", "Ann"), ErrReasonRequired);
  EXPECT_KIND(sub_->Close(ctx_, pkg, "done", " "), ErrReasonRequired);
  EXPECT_KIND(sub_->Reopen(ctx_, pkg, "again", "Ann"), ErrNotFound);
  // The blank reason is reported although there is also no closure to reopen, so the text is
  // checked first.
  EXPECT_KIND(sub_->Reopen(ctx_, pkg, "", "Ann"), ErrReasonRequired);

  Closure c = sub_->Close(ctx_, pkg, " scope dropped ", " Ann ");
  EXPECT_EQ(c.reason, "scope dropped");
  EXPECT_EQ(c.closed_by, "Ann");
  EXPECT_KIND(sub_->Close(ctx_, pkg, "done", "Ann"), ErrClosed);
  // Closed: no saves either.
  rfq::Package p = store_->GetPackage(ctx_, pkg);
  // Revision and input are exactly as just read, which leaves the closure as the cause of the
  // refusal.
  EXPECT_KIND(store_->SavePackage(ctx_, pkg, p.revision, p.input), rfq::ErrClosed);

  // Closures are read back by closing time, so the second one needs a later time for the order to
  // be certain.
  clock_.Advance(std::chrono::hours(1));
  sub_->Reopen(ctx_, pkg, " back on ", "Bo ");
  EXPECT_KIND(sub_->Reopen(ctx_, pkg, "again", "Bo"), ErrNotFound);
  sub_->Close(ctx_, pkg, "for good", "Ann");
  // Reopening completes the existing row, and closing again adds a new one whose reopen fields are
  // still empty.
  EXPECT_EQ(Closures(pkg), (std::vector<std::string>{"scope dropped|Ann|back on|Bo",
                                                     "for good|Ann||"}));

  core::Uuid awarded = NewSubcontract();
  rfq::testing::InsertAward(DbPool(), awarded);
  EXPECT_KIND(sub_->Close(ctx_, awarded, "done", "Ann"), ErrAlreadyAwarded);
}

}  // namespace
}  // namespace subcontract
