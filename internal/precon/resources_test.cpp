/*
 * Checks resource requirements at two levels: the pure calculation and input rules through tables
 * of cases, then the stored life cycle against a migrated database. In the database tests a work
 * item gets a decided quantity, a resource turns that quantity into a default amount, and
 * confirming freezes the calculation so that sheet lines and groups can use it. The order matters:
 * without a decision nothing can be confirmed, and without a confirmed revision nothing reaches a
 * sheet. The last test runs an edit and a confirmation in two threads to pin down which input gets
 * confirmed.
 */
#include "internal/precon/resources.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/precon/store.h"
#include "internal/precon/test_support.h"
#include "internal/precon/workitems.h"
#include "tests/dbtest/dbtest.h"
#include "tests/matchers/error_kind.h"

namespace precon {
namespace {

// The source and note are fixed so that a test can check they reach the computed steps.
Adjustment Adj(std::string kind, std::string value, std::string unit = "",
               std::string rounding = "") {
  return {std::move(kind), std::move(value), std::move(unit), std::move(rounding), "src", "n"};
}

// Category, name, specification and unit are the same on each call, so two confirmed resources
// built here fall into one group unless a test changes one of those fields.
ResourceInput Input(std::optional<std::string> per, std::vector<Adjustment> adjustments = {}) {
  return {"MATERIAL", "Mortar", "M15", "kg", std::move(per), std::move(adjustments)};
}

TEST(ComputeResource, WasteThenPackages) {
  // 10 m² at 0.5 kg per m², 5 % waste, bags of 2 kg rounded up.
  ResourceCalculation c = ComputeResource(
      "10", 3, "m\u00b2",
      Input("0.5", {Adj("WASTE_PERCENT", "5"), Adj("PACKAGE", "2", "bag", "CEIL")}));
  EXPECT_EQ(c.status, "OK");
  EXPECT_EQ(c.basis_version, 3);
  EXPECT_EQ(c.base, "5");
  ASSERT_EQ(c.steps.size(), 2u);
  // A waste step carries the bare percentage as its parameter, while the package step below
  // composes size, resource unit and package unit into one text.
  EXPECT_EQ(c.steps[0].parameter, "5");
  EXPECT_EQ(c.steps[0].before, "5");
  EXPECT_EQ(c.steps[0].after, "5.25");
  EXPECT_EQ(c.steps[1].parameter, "2 kg/bag");
  EXPECT_EQ(c.steps[1].before, "5.25");
  // The package step ends in the supplied amount in kg, not in the number of bags: 5.25 / 2 =
  // 2.625, rounded up to 3 bags, and 3 * 2 = 6.
  EXPECT_EQ(c.steps[1].after, "6");
  EXPECT_EQ(c.steps[1].source, "src");
  EXPECT_EQ(c.result, "6");
  ASSERT_TRUE(c.package);
  EXPECT_EQ(c.package->size, "2");
  EXPECT_EQ(c.package->required, "5.25");
  EXPECT_EQ(c.package->count, "3");
  EXPECT_EQ(c.package->supply_total, "6");
  // The remainder is supply less requirement: 6 - 5.25 = 0.75.
  EXPECT_EQ(c.package->remainder, "0.75");
  // With a package the default to adopt is the package count in the package unit; without one it
  // is the result in the resource unit.
  EXPECT_EQ(c.default_amount, "3");
  EXPECT_EQ(c.default_unit, "bag");
}

TEST(ComputeResource, Cases) {
  // An empty optional means the calculation must leave that value out, which differs from a
  // computed "0".
  struct Case {
    const char* name;
    std::optional<std::string> work;
    ResourceInput in;
    const char* status;
    std::optional<std::string> result, default_amount;
    const char* default_unit;
    std::optional<std::string> remainder;
  };
  // Worked rows: 9.8 * 0.5 = 4.9, and 4.9 / 2 = 2.45 rounds to 2 bags, so 4 kg are supplied and
  // the remainder is -0.9; HALF_UP can fall short where CEIL cannot. Two wastes of 5 % give 100,
  // 105, 110.25 and not 110, as each step works on the one before. Deducting comes first in its
  // row: (20 - 4) * 0.5 = 8. A negative result is still reported, but has no default amount.
  const Case cases[] = {
      {"half up rounds 2.625 up", "10",
       Input("0.5", {Adj("WASTE_PERCENT", "5"), Adj("PACKAGE", "2", "bag", "HALF_UP")}), "OK",
       "6", "3", "bag", "0.75"},
      {"half up rounds 2.5 up", "10",
       Input("0.5", {Adj("WASTE_PERCENT", "0"), Adj("PACKAGE", "2", "bag", "HALF_UP")}), "OK",
       "6", "3", "bag", "1"},
      {"half up rounds 2.45 down", "9.8",
       Input("0.5", {Adj("WASTE_PERCENT", "0"), Adj("PACKAGE", "2", "bag", "HALF_UP")}), "OK",
       "4", "2", "bag", "-0.9"},
      {"two wastes compound", "100", Input("1", {Adj("WASTE_PERCENT", "5"),
                                                 Adj("WASTE_PERCENT", "5")}),
       "OK", "110.25", "110.25", "kg", std::nullopt},
      {"deduct and supply ratio", "10", Input("2", {Adj("DEDUCT", "4"),
                                                    Adj("SUPPLY_RATIO", "0.5")}),
       "OK", "8", "8", "kg", std::nullopt},
      {"deduct past the base", "10", Input("0.5", {Adj("DEDUCT", "6")}), "NEGATIVE", "-1",
       std::nullopt, "kg", std::nullopt},
      {"exactly zero", "10", Input("0.5", {Adj("DEDUCT", "5")}), "ZERO", "0", "0", "kg",
       std::nullopt},
      {"no per-work-unit amount", "10", Input(std::nullopt), "MISSING_PARAMETER", std::nullopt,
       std::nullopt, "kg", std::nullopt},
      {"no decision", std::nullopt, Input("0.5"), "NO_DECISION", std::nullopt, std::nullopt,
       "kg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceCalculation got = ComputeResource(c.work, 1, "m", c.in);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.default_amount, c.default_amount);
    EXPECT_EQ(got.default_unit, c.default_unit);
    // Comparing optionals also checks that no package result appears when the input has no package
    // adjustment.
    EXPECT_EQ(got.package ? std::optional(got.package->remainder) : std::nullopt, c.remainder);
    // Lacking either factor, there is no base to start from, so no step may be listed either.
    if (!c.work || !c.in.per_work_unit) {
      EXPECT_FALSE(got.base);
      EXPECT_TRUE(got.steps.empty());
    }
  }
}

TEST(ResourceInputValidity, Cases) {
  struct Case {
    const char* name;
    ResourceInput in;
    bool want;
  };
  // Each case starts from a fresh valid input and breaks one thing, so a false result can be
  // traced to that change. Adjustment 0 is the waste and adjustment 1 the package.
  auto with = [](auto change) {
    ResourceInput in = Input("0.5", {Adj("WASTE_PERCENT", "5"), Adj("PACKAGE", "2", "bag", "CEIL")});
    change(in);
    return in;
  };
  // The size "0.00" shows that zero is judged by value, not by its spelling. The NUL is built with
  // a length because a plain literal would end at it and give an empty note.
  const Case cases[] = {
      {"complete", with([](ResourceInput&) {}), true},
      {"no adjustments, no amount", Input(std::nullopt), true},
      {"category in other case", with([](ResourceInput& in) { in.category = "material"; }), false},
      {"blank name", with([](ResourceInput& in) { in.name = "  "; }), false},
      {"blank unit", with([](ResourceInput& in) { in.resource_unit = ""; }), false},
      {"amount with sign", with([](ResourceInput& in) { in.per_work_unit = "-1"; }), false},
      {"package not last",
       with([](ResourceInput& in) { std::swap(in.adjustments[0], in.adjustments[1]); }), false},
      {"package size zero", with([](ResourceInput& in) { in.adjustments[1].value = "0.00"; }),
       false},
      {"package unit blank", with([](ResourceInput& in) { in.adjustments[1].unit = " "; }), false},
      {"package rounding", with([](ResourceInput& in) { in.adjustments[1].rounding = "FLOOR"; }),
       false},
      {"unknown kind", with([](ResourceInput& in) { in.adjustments[0].kind = "TAX"; }), false},
      {"value with comma", with([](ResourceInput& in) { in.adjustments[0].value = "1,5"; }),
       false},
      {"NUL in a note", with([](ResourceInput& in) { in.adjustments[0].note = std::string(1, '\0'); }),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c.in), c.want) << c.name;
}

// ---- the store ----

class ResourcesTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip raised in the base class returns from that function alone, so this one has to stop by
    // itself before it uses the database.
    if (IsSkipped()) return;
    store_ = std::make_unique<Store>(DbPool(), clock_);
    items_ = std::make_unique<WorkItems>(DbPool(), clock_);
    resources_ = std::make_unique<Resources>(DbPool(), clock_);
    project_ = store_->CreateProject(ctx_, "P").id;
    sheet_ = store_->CreateSheet(ctx_, project_, "S").id;
  }

  // A work item in m² whose decision adopts `quantity` (none when empty).
  core::Uuid Item(const std::string& name, const std::string& quantity) {
    WorkItem in;
    in.name = name;
    in.unit = "m\u00b2";
    in.dimension = "AREA";
    in.scope = "walls";
    core::Uuid id = items_->CreateWorkItem(ctx_, project_, in).id;
    // The first decision of a new item has version 1, which later tests expect as the basis of a
    // confirmation.
    if (!quantity.empty()) items_->ConfirmDecision(ctx_, id, quantity, "measured on site", "Ann");
    return id;
  }

  // Declared before the stores because Resources keeps a reference to it; members are destroyed in
  // reverse order, so the clock outlives them.
  core::FakeClock clock_{testing::T0()};
  core::Context ctx_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<WorkItems> items_;
  std::unique_ptr<Resources> resources_;
  core::Uuid project_, sheet_;
};

// The default here is 3 bags: 10 * 0.5 = 5, plus 5 % is 5.25, in bags of 2 rounded up.
TEST_F(ResourcesTest, ConfirmAdoptsTheDefaultOrNeedsAReason) {
  core::Uuid item = Item("Plaster", "10");
  auto packed = Input("0.5", {Adj("WASTE_PERCENT", "5"), Adj("PACKAGE", "2", "bag", "CEIL")});
  core::Uuid a = resources_->AddResource(ctx_, "Ann", item, packed);

  // The same amount in the resource unit is another adoption.
  EXPECT_KIND(resources_->ConfirmResource(ctx_, a, "3", "kg", "", "Ann"), ErrReasonRequired);
  EXPECT_KIND(resources_->ConfirmResource(ctx_, a, "3", "", "", "Ann"), ErrInvalidInput);
  EXPECT_KIND(resources_->ConfirmResource(ctx_, a, "3", "bag", "", " "), ErrInvalidInput);
  // "3.0" equals the default "3" by value, so no reason is needed, yet it is stored as it was
  // sent.
  resources_->ConfirmResource(ctx_, a, "3.0", "bag", "", "Ann");
  EXPECT_KIND(resources_->ConfirmResource(ctx_, a, "3", "bag", "", "Ann"), ErrAlreadyConfirmed);

  auto list = resources_->ListResources(ctx_, item);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status, "CONFIRMED");
  EXPECT_EQ(list[0].adopted_quantity, "3.0");
  EXPECT_EQ(list[0].basis_decision_version, 1);
  EXPECT_EQ(list[0].last_confirmed_revision, 1);
  ASSERT_TRUE(list[0].confirmed_calculation);
  // The frozen JSON holds the computed supply of 6 kg beside the adopted 3.0 bags.
  EXPECT_NE(list[0].confirmed_calculation->find(R"("supplyTotal":"6")"), std::string::npos)
      << *list[0].confirmed_calculation;

  // Pending previews cannot be confirmed.
  core::Uuid negative = resources_->AddResource(ctx_, "Ann", item, Input("0.5", {Adj("DEDUCT", "6")}));
  // A reason is given so that the refusal can come from the preview's status alone: 5 - 6 = -1 is
  // NEGATIVE.
  EXPECT_KIND(resources_->ConfirmResource(ctx_, negative, "0", "kg", "x", "Ann"),
              ErrNotConfirmableResource);
  core::Uuid undecided = resources_->AddResource(ctx_, "Ann", Item("Paint", ""), Input("1"));
  EXPECT_KIND(resources_->ConfirmResource(ctx_, undecided, "1", "kg", "x", "Ann"),
              ErrNotConfirmableResource);
  // A zero result is confirmable as 0 in the resource unit without a reason.
  core::Uuid zero = resources_->AddResource(ctx_, "Ann", item, Input("0.5", {Adj("DEDUCT", "5")}));
  resources_->ConfirmResource(ctx_, zero, "0", "kg", "", "Ann");

  resources_->RemoveResource(ctx_, zero);
  EXPECT_KIND(resources_->RemoveResource(ctx_, zero), ErrNotFound);
  EXPECT_KIND(resources_->ConfirmResource(ctx_, zero, "0", "kg", "", "Ann"), ErrNotFound);
  // Adding a removed resource to a sheet reports a missing confirmation, although this one was
  // confirmed before its removal; the other calls report it as not found.
  EXPECT_KIND(resources_->AddResourceToSheet(ctx_, sheet_, zero), ErrNoDecision);
  EXPECT_KIND(resources_->AddResource(ctx_, "Ann", core::Uuid::New(), Input("1")), ErrNotFound);
}

TEST_F(ResourcesTest, EditingAConfirmedRevisionAddsADraftAndLinesKeepTheConfirmedOne) {
  core::Uuid item = Item("Screed", "4");
  core::Uuid r = resources_->AddResource(ctx_, "Ann", item, Input("2"));
  EXPECT_KIND(resources_->AddResourceToSheet(ctx_, sheet_, r), ErrNoDecision);
  // A draft is edited in place.
  resources_->UpdateResource(ctx_, "Bob", r, Input("3"));
  EXPECT_EQ(resources_->ListResources(ctx_, item)[0].revision, 1);
  // 4 * 3 = 12 is the default of the edited input; with the first input it would be 8 and the
  // empty reason would be refused.
  resources_->ConfirmResource(ctx_, r, "12", "kg", "", "Ann");
  resources_->UpdateResource(ctx_, "Bob", r, Input("5"));

  auto list = resources_->ListResources(ctx_, item);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].revision, 2);
  EXPECT_EQ(list[0].status, "DRAFT");
  EXPECT_EQ(list[0].saved_by, "Bob");
  EXPECT_EQ(list[0].last_confirmed_revision, 1);
  // The calculation belongs to the newest revision, now a draft, while last_confirmed_revision
  // still points to the one before.
  EXPECT_FALSE(list[0].confirmed_calculation);
  EXPECT_EQ(list[0].preview.result, "20");

  core::Uuid line = resources_->AddResourceToSheet(ctx_, sheet_, r);
  Sheet s = store_->GetSheet(ctx_, sheet_);
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0].id, line);
  EXPECT_EQ(s.lines[0].input.level, "RESOURCE");
  EXPECT_EQ(s.lines[0].input.name, "Mortar");
  EXPECT_EQ(s.lines[0].input.unit, "kg");
  // The line takes 12 from confirmed revision 1, not 20 from the draft's preview.
  EXPECT_EQ(s.lines[0].input.quantity, "12");
  EXPECT_EQ(s.lines[0].input.scope, "walls");
  EXPECT_EQ(s.lines[0].source.source_resource_id, r);
  EXPECT_EQ(s.lines[0].source.source_resource_revision, 1);
  EXPECT_EQ(s.lines[0].source.source_work_item_id, item);
  EXPECT_EQ(s.lines[0].source.source_decision_version, 1);
  EXPECT_KIND(resources_->AddResourceToSheet(ctx_, core::Uuid::New(), r), ErrNotFound);
}

TEST_F(ResourcesTest, GroupsSpanWorkItemsAndSkipSingles) {
  core::Uuid a = Item("Wall A", "10"), b = Item("Wall B", "4");
  // Adopting 10.5 against a default of 10 needs a reason, so one is passed each time.
  auto confirm = [&](core::Uuid item, ResourceInput in, const std::string& amount) {
    core::Uuid r = resources_->AddResource(ctx_, "Ann", item, in);
    resources_->ConfirmResource(ctx_, r, amount, in.resource_unit, "rounded", "Ann");
    return r;
  };
  core::Uuid r1 = confirm(a, Input("1"), "10.5");
  core::Uuid r2 = confirm(b, Input("1"), "4.25");
  // Names are compared with case, so "mortar" stays a group of one and is left out.
  ResourceInput other_case = Input("1");
  other_case.name = "mortar";
  confirm(b, other_case, "4");
  resources_->AddResource(ctx_, "Ann", a, Input("1"));  // a draft, not grouped

  auto groups = resources_->ResourceGroups(ctx_, project_);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "Mortar");
  EXPECT_EQ(groups[0].unit, "kg");
  // The total sums adopted amounts, 10.5 + 4.25, not the computed 10 + 4.
  EXPECT_EQ(groups[0].total, "14.75");
  ASSERT_EQ(groups[0].members.size(), 2u);
  // Members in ascending order of resource id.
  auto first = std::min(r1, r2, [](auto& x, auto& y) { return x.String() < y.String(); });
  EXPECT_EQ(groups[0].members[0].resource_id, first);
  EXPECT_TRUE(resources_->ResourceGroups(ctx_, core::Uuid::New()).empty());
}

// A confirmation waits for an edit in progress and freezes the calculation
// of the input it confirms, not of the input it read before.
TEST_F(ResourcesTest, ConfirmationComputesUnderTheResourceLock) {
  core::Uuid item = Item("Slab", "10");
  core::Uuid r = resources_->AddResource(ctx_, "Ann", item, Input("1"));

  std::promise<void> locked, release;
  std::thread editor([&] {
    DbPool().InTx(core::Context(), [&](database::Tx& tx) {
      // Takes the same row lock that a confirmation needs and holds it until the transaction ends,
      // after the release.
      tx.Exec("SELECT 1 FROM precon.resources WHERE id = $1::uuid FOR UPDATE", r);
      // Stays invisible to other transactions until commit. A confirmation that read its input
      // before waiting would still see 1, compute 10 and refuse 20 without a reason.
      tx.Exec("UPDATE precon.resource_revisions SET per_work_unit = 2 "
              "WHERE resource_id = $1::uuid AND revision = 1",
              r);
      locked.set_value();
      release.get_future().wait();
    });
  });
  // The confirmation may start only once the editor holds the lock, or it could win the race and
  // confirm the old input.
  locked.get_future().wait();
  auto confirm = std::async(std::launch::async, [&] {
    resources_->ConfirmResource(ctx_, r, "20", "kg", "", "Ann");
  });
  // A timeout shows that the confirmation is still blocked. The check must not end the test early,
  // since destroying a thread that has not been joined terminates the program.
  EXPECT_EQ(confirm.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  editor.join();
  confirm.get();  // 20 is the default of the edited input: no reason needed

  auto list = resources_->ListResources(ctx_, item);
  ASSERT_TRUE(list[0].confirmed_calculation);
  EXPECT_NE(list[0].confirmed_calculation->find(R"("result":"20")"), std::string::npos)
      << *list[0].confirmed_calculation;
}

}  // namespace
}  // namespace precon
