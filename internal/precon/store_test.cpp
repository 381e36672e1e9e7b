/*
 * Runs Store against a migrated test database and checks the rules its callers rely on: how input
 * is trimmed or refused, how a line moves between draft and confirmed, how positions are given
 * out, and what a sheet revision freezes. Each test builds its own project and sheet, then mostly
 * changes a line, reads the sheet back and finds the line by id, so the checks see stored state.
 * Time comes from a fake clock that moves when a test advances it, which lets timestamps be
 * compared exactly.
 */
#include "internal/precon/store.h"
#include "internal/precon/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "tests/dbtest/dbtest.h"

namespace precon {
namespace {

using testing::T0;

class StoreTest : public dbtest::MigratedSuite {
 protected:
  core::FakeClock clock_{T0()};
  core::Context ctx_;

  // The Store keeps references to the pool and to clock_, so a later clock_.Advance is seen by a
  // Store that already exists, and the Store must not outlive the fixture.
  Store MakeStore() { return Store(DbPool(), clock_); }

  core::Uuid NewSheet(Store& s) {
    Project p = s.CreateProject(ctx_, "P");
    return s.CreateSheet(ctx_, p.id, "S").id;
  }

  // Fills what ConfirmLine asks for, so a line made from it can be confirmed at once. The quantity
  // is text, which lets tests check that its decimals come back as written.
  static LineInput Complete(std::string quantity = "12.50") {
    return {"WORK_ITEM", "Rebar", "SD420", "t", quantity, "supply and fix"};
  }

  // Returns a reference into sh.lines. Callers that pass a temporary sheet copy the line or read a
  // field within the same statement, because the reference dies with the sheet.
  static const Line& Find(const Sheet& sh, const core::Uuid& id) {
    auto it = std::find_if(sh.lines.begin(), sh.lines.end(),
                           [&](const Line& l) { return l.id == id; });
    EXPECT_NE(it, sh.lines.end());
    return *it;
  }
};

TEST_F(StoreTest, ProjectsAndSheets) {
  Store s = MakeStore();
  // The last character, U+3000, is the ideographic space; trimming has to remove it as well as
  // ASCII blanks.
  Project a = s.CreateProject(ctx_, "  Tower A \u3000");
  EXPECT_EQ(a.name, "Tower A");
  EXPECT_EQ(a.created_at, T0());
  // One second apart, the two projects have different creation times, so their order in the list
  // can be checked.
  clock_.Advance(std::chrono::seconds(1));
  Project b = s.CreateProject(ctx_, "Tower B");
  EXPECT_KIND(s.CreateProject(ctx_, " \t "), ErrInvalidInput);
  // The explicit length 3 keeps the NUL and the "b" in the string; built from the literal alone it
  // would end at "a" and be a valid name.
  EXPECT_KIND(s.CreateProject(ctx_, std::string("a\0b", 3)), ErrInvalidInput);

  auto all = s.ListProjects(ctx_);
  // ListProjects takes no filter, so both projects are found by id and compared by position,
  // without assuming that the list holds nothing else.
  auto ia = std::find_if(all.begin(), all.end(), [&](auto& p) { return p.id == a.id; });
  auto ib = std::find_if(all.begin(), all.end(), [&](auto& p) { return p.id == b.id; });
  ASSERT_TRUE(ia != all.end() && ib != all.end());
  EXPECT_LT(ia - all.begin(), ib - all.begin());
  EXPECT_EQ(ia->name, "Tower A");
  EXPECT_EQ(ia->created_at, T0());

  SheetSummary sh = s.CreateSheet(ctx_, a.id, " Structure ");
  EXPECT_EQ(sh.title, "Structure");
  EXPECT_KIND(s.CreateSheet(ctx_, a.id, "  "), ErrInvalidInput);
  EXPECT_KIND(s.CreateSheet(ctx_, core::Uuid::New(), "X"), ErrNotFound);
  // Listing the sheets of an unknown project gives an empty list, while creating a sheet in one is
  // an error.
  EXPECT_TRUE(s.ListSheets(ctx_, core::Uuid::New()).empty());
  auto sheets = s.ListSheets(ctx_, a.id);
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].id, sh.id);

  Sheet full = s.GetSheet(ctx_, sh.id);
  EXPECT_EQ(full.project_id, a.id);
  EXPECT_TRUE(full.lines.empty());
  EXPECT_TRUE(full.revisions.empty());
  EXPECT_KIND(s.GetSheet(ctx_, core::Uuid::New()), ErrNotFound);
}

TEST_F(StoreTest, LineRevisionRules) {
  Store s = MakeStore();
  core::Uuid sheet = NewSheet(s);
  core::Uuid id = s.AddLine(ctx_, sheet, {"WORK_ITEM", " Rebar ", "", "t", std::nullopt, ""});
  Line l = Find(s.GetSheet(ctx_, sheet), id);
  EXPECT_EQ(l.position, 1);
  EXPECT_EQ(l.revision, 1);
  EXPECT_EQ(l.status, "DRAFT");
  EXPECT_EQ(l.input.name, "Rebar");
  EXPECT_FALSE(l.input.quantity);
  EXPECT_FALSE(l.last_confirmed_revision);

  // Incomplete drafts cannot be confirmed and stay drafts.
  EXPECT_KIND(s.ConfirmLine(ctx_, "Ann", id), ErrNotConfirmable);
  // Each case blanks one required field: the name, the unit, then the last text field. UpdateLine
  // stores them all, since a draft may be incomplete; the refusal comes at confirmation.
  for (LineInput bad : {LineInput{"WORK_ITEM", " ", "", "t", "1", "s"},
                        LineInput{"WORK_ITEM", "n", "", "", "1", "s"},
                        LineInput{"WORK_ITEM", "n", "", "t", "1", " \u3000"}}) {
    s.UpdateLine(ctx_, id, bad);
    EXPECT_KIND(s.ConfirmLine(ctx_, "Ann", id), ErrNotConfirmable);
  }
  EXPECT_EQ(Find(s.GetSheet(ctx_, sheet), id).status, "DRAFT");

  // A draft changes in place; a blank specification does not block confirming.
  s.UpdateLine(ctx_, id, {"RESOURCE", "Rebar", " ", "t", "12.50", "supply"});
  l = Find(s.GetSheet(ctx_, sheet), id);
  EXPECT_EQ(l.revision, 1);
  EXPECT_EQ(l.input.level, "RESOURCE");
  EXPECT_EQ(l.input.quantity, "12.50");  // stored scale kept
  // The line is complete by now, so this refusal is due to the blank actor alone, and the line is
  // still a draft for the real confirmation below.
  EXPECT_KIND(s.ConfirmLine(ctx_, "  ", id), ErrInvalidInput);
  clock_.Advance(std::chrono::minutes(1));
  s.ConfirmLine(ctx_, " Ann ", id);
  l = Find(s.GetSheet(ctx_, sheet), id);
  EXPECT_EQ(l.status, "CONFIRMED");
  EXPECT_EQ(l.confirmed_by, "Ann");
  EXPECT_EQ(l.confirmed_at, T0() + std::chrono::minutes(1));
  EXPECT_EQ(l.last_confirmed_revision, 1);
  EXPECT_KIND(s.ConfirmLine(ctx_, "Bo", id), ErrAlreadyConfirmed);

  // Editing a confirmed line twice opens exactly one new draft.
  s.UpdateLine(ctx_, id, Complete("13"));
  s.UpdateLine(ctx_, id, Complete("14.000"));
  l = Find(s.GetSheet(ctx_, sheet), id);
  EXPECT_EQ(l.revision, 2);
  EXPECT_EQ(l.status, "DRAFT");
  EXPECT_EQ(l.input.quantity, "14.000");
  // While draft 2 is open it has no confirmer of its own and revision 1 stays the last confirmed
  // one. Confirming the draft moves last_confirmed_revision from 1 to 2.
  EXPECT_FALSE(l.confirmed_by);
  EXPECT_EQ(l.last_confirmed_revision, 1);
  s.ConfirmLine(ctx_, "Bo", id);
  EXPECT_EQ(Find(s.GetSheet(ctx_, sheet), id).last_confirmed_revision, 2);

  // A confirmed revision is protected even against direct writes.
  EXPECT_THROW(DbPool().WithConn(ctx_, [&](database::Conn& c) {
    // This goes past Store straight to the table, so the refusal must come from the database.
    // Revision 1 stays protected even though revision 2 has replaced it.
    c.Exec("UPDATE precon.demand_line_revisions SET name = 'x' "
           "WHERE line_id = $1::uuid AND revision = 1", id);
  }), core::Error);

  EXPECT_KIND(s.UpdateLine(ctx_, core::Uuid::New(), Complete()), ErrNotFound);
  EXPECT_KIND(s.ConfirmLine(ctx_, "Ann", core::Uuid::New()), ErrNotFound);
  EXPECT_KIND(s.AddLine(ctx_, core::Uuid::New(), Complete()), ErrNotFound);
}

TEST_F(StoreTest, InvalidInputIsRefusedBeforeStoring) {
  Store s = MakeStore();
  core::Uuid sheet = NewSheet(s);
  // One fault per row: a lower-case level, then quantities with a leading zero, a blank, an
  // exponent, a sign and 20000 decimals, then a NUL in the name. Unlike names, quantities are not
  // trimmed into shape.
  const LineInput bad[] = {
      {"work_item", "n", "", "t", "1", "s"},
      {"WORK_ITEM", "n", "", "t", "01", "s"},
      {"WORK_ITEM", "n", "", "t", " 1", "s"},
      {"WORK_ITEM", "n", "", "t", "1e3", "s"},
      {"WORK_ITEM", "n", "", "t", "-1", "s"},
      {"WORK_ITEM", "n", "", "t", "1." + std::string(20000, '5'), "s"},
      {"WORK_ITEM", std::string("n\0", 2), "", "t", "1", "s"},
  };
  for (const auto& in : bad) EXPECT_KIND(s.AddLine(ctx_, sheet, in), ErrInvalidInput);
  EXPECT_TRUE(s.GetSheet(ctx_, sheet).lines.empty());
  core::Uuid id = s.AddLine(ctx_, sheet, Complete("0"));
  for (const auto& in : bad) EXPECT_KIND(s.UpdateLine(ctx_, id, in), ErrInvalidInput);
  s.ConfirmLine(ctx_, "Ann", id);  // zero is a confirmable quantity
}

TEST_F(StoreTest, PositionsAndRemoval) {
  Store s = MakeStore();
  core::Uuid sheet = NewSheet(s);
  core::Uuid a = s.AddLine(ctx_, sheet, Complete());
  core::Uuid b = s.AddLine(ctx_, sheet, Complete());
  core::Uuid c = s.AddLine(ctx_, sheet, Complete());
  // Removing the last line leaves 2 as the highest live position, yet the next line gets 4.
  // Position 3 is not handed out again.
  s.RemoveLine(ctx_, c);
  EXPECT_KIND(s.RemoveLine(ctx_, c), ErrNotFound);
  EXPECT_KIND(s.UpdateLine(ctx_, c, Complete()), ErrNotFound);
  EXPECT_KIND(s.ConfirmLine(ctx_, "Ann", c), ErrNotFound);
  core::Uuid d = s.AddLine(ctx_, sheet, Complete());
  Sheet sh = s.GetSheet(ctx_, sheet);
  ASSERT_EQ(sh.lines.size(), 3u);
  EXPECT_EQ(sh.lines[0].id, a);
  EXPECT_EQ(sh.lines[1].id, b);
  EXPECT_EQ(sh.lines[2].id, d);
  EXPECT_EQ(sh.lines[2].position, 4);
}

TEST_F(StoreTest, ConcurrentAdditionsGetDistinctPositions) {
  Store s = MakeStore();
  core::Uuid sheet = NewSheet(s);
  constexpr int kThreads = 8, kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) s.AddLine(ctx_, sheet, Complete());
    });
  }
  for (auto& t : threads) t.join();
  Sheet sh = s.GetSheet(ctx_, sheet);
  std::set<int32_t> positions;
  for (const auto& l : sh.lines) positions.insert(l.position);
  EXPECT_EQ(sh.lines.size(), size_t{kThreads * kEach});
  // The set drops duplicates, so 8 x 5 = 40 entries mean 40 distinct positions. With 40 as the
  // highest, the numbers run from 1 without gaps.
  EXPECT_EQ(positions.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*positions.rbegin(), kThreads * kEach);
}

TEST_F(StoreTest, SheetRevisionsFreezeConfirmedState) {
  Store s = MakeStore();
  core::Uuid sheet = NewSheet(s);
  core::Uuid a = s.AddLine(ctx_, sheet, Complete("1.50"));
  core::Uuid b = s.AddLine(ctx_, sheet, Complete("2"));
  s.AddLine(ctx_, sheet, Complete("3"));  // never confirmed

  // The three refused attempts use up no number: the first successful freeze below still returns
  // 1.
  EXPECT_KIND(s.CreateSheetRevision(ctx_, "Ann", sheet), ErrNothingConfirmed);
  EXPECT_KIND(s.CreateSheetRevision(ctx_, " ", sheet), ErrInvalidInput);
  EXPECT_KIND(s.CreateSheetRevision(ctx_, "Ann", core::Uuid::New()), ErrNotFound);

  s.ConfirmLine(ctx_, "Ann", a);
  s.ConfirmLine(ctx_, "Ann", b);
  s.UpdateLine(ctx_, a, Complete("9"));  // draft above confirmed revision 1
  EXPECT_EQ(s.CreateSheetRevision(ctx_, " Ann ", sheet), 1);

  // A snapshot takes the latest confirmed revision of a line, not its newest one: a appears as
  // revision 1 with 1.50 although its draft says 9, and the unconfirmed third line is absent.
  auto r1 = s.SheetRevisionLines(ctx_, sheet, 1);
  ASSERT_EQ(r1.size(), 2u);
  EXPECT_EQ(r1[0].line_id, a);
  EXPECT_EQ(r1[0].line_revision, 1);
  EXPECT_EQ(r1[0].input.quantity, "1.50");
  EXPECT_EQ(r1[0].confirmed_by, "Ann");
  EXPECT_EQ(r1[1].line_id, b);

  s.ConfirmLine(ctx_, "Bo", a);
  EXPECT_EQ(s.CreateSheetRevision(ctx_, "Ann", sheet), 2);
  s.RemoveLine(ctx_, b);
  EXPECT_EQ(s.CreateSheetRevision(ctx_, "Ann", sheet), 3);

  auto r2 = s.SheetRevisionLines(ctx_, sheet, 2);
  ASSERT_EQ(r2.size(), 2u);
  EXPECT_EQ(r2[0].line_revision, 2);
  EXPECT_EQ(r2[1].line_id, b);  // removed after the freeze, still held
  auto r3 = s.SheetRevisionLines(ctx_, sheet, 3);
  ASSERT_EQ(r3.size(), 1u);
  EXPECT_EQ(r3[0].line_id, a);

  Sheet sh = s.GetSheet(ctx_, sheet);
  // Revisions are listed newest first, so index 0 is revision 3 with one line and index 2 is
  // revision 1 with two.
  ASSERT_EQ(sh.revisions.size(), 3u);
  EXPECT_EQ(sh.revisions[0].revision, 3);
  EXPECT_EQ(sh.revisions[0].line_count, 1);
  EXPECT_EQ(sh.revisions[2].line_count, 2);
  EXPECT_EQ(sh.revisions[2].created_by, "Ann");

  // 4 is one past the last revision, and 2^40 does not fit the int32_t that revisions are numbered
  // with; it too must end as not found.
  for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{4}, int64_t{1} << 40}) {
    EXPECT_KIND(s.SheetRevisionLines(ctx_, sheet, bad), ErrNotFound);
  }
}

TEST_F(StoreTest, EditAfterConfirmCarriesSourceReference) {
  Store s = MakeStore();
  core::Uuid sheet = NewSheet(s);
  LineSource src;
  src.source_location = "Sheet1!A7";
  // InsertLine is called directly because Store::AddLine takes no LineSource; it needs a
  // transaction supplied by its caller.
  core::Uuid id = DbPool().InTx(ctx_, [&](database::Tx& tx) {
    return InsertLine(tx, sheet, Complete(), src, T0());
  });
  s.ConfirmLine(ctx_, "Ann", id);
  // The line is confirmed, so this edit opens revision 2, which must take over the source
  // reference although LineInput carries none.
  s.UpdateLine(ctx_, id, Complete("20"));
  Line l = Find(s.GetSheet(ctx_, sheet), id);
  EXPECT_EQ(l.revision, 2);
  EXPECT_EQ(l.source.source_location, "Sheet1!A7");
  EXPECT_FALSE(l.source.source_work_item_id);
}

}  // namespace
}  // namespace precon
