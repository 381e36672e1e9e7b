/*
 * Runs the measurement store against a migrated test database, from creating an item through
 * drafts, calculations and decisions to tracing a sheet line. The fixture sets up a project and a
 * fake clock for each test and inserts sources and observations with plain SQL, which lets a test
 * store values such as NaN or a missing factor. Conversions and problem codes are checked through
 * SaveMeasurementDraft, so the draft's trip through JSON and the database is covered along with
 * the arithmetic.
 */
#include "internal/precon/workitems.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/precon/store.h"
#include "internal/precon/test_support.h"
#include "tests/dbtest/dbtest.h"
#include "tests/matchers/error_kind.h"

namespace precon {
namespace {

using O = std::optional<std::string>;

// The default reason is there because a manual step with a blank one is refused before anything is
// calculated; tests of units and values then need not supply it.
Step Manual(std::string kind, std::string value, std::string unit, std::string reason = "why") {
  Step s;
  s.kind = std::move(kind);
  s.value = std::move(value);
  s.unit = std::move(unit);
  s.reason = std::move(reason);
  return s;
}

// Leaves value and unit unset, since the calculation takes both from the observation.
Step Observed(std::string kind, core::Uuid observation) {
  Step s;
  s.kind = std::move(kind);
  s.observation_id = observation;
  s.purpose = "take-off";
  return s;
}

class WorkItemsTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip in the base SetUp does not end this function, so without the check the code below
    // would go on to use the database of a skipped test.
    if (IsSkipped()) return;
    store_ = std::make_unique<Store>(DbPool(), clock_);
    items_ = std::make_unique<WorkItems>(DbPool(), clock_);
    project_ = store_->CreateProject(ctx_, "P").id;
  }

  // The code is padded on purpose: the creation test expects it back as "02.1".
  core::Uuid Item(const std::string& unit, const std::string& dimension) {
    WorkItem in;
    in.code = " 02.1 ";
    in.name = "Wall";
    in.unit = unit;
    in.dimension = dimension;
    in.scope = "build";
    return items_->CreateWorkItem(ctx_, project_, in).id;
  }

  // An IFC source version of the project with one element per given step id.
  core::Uuid Source() {
    core::Uuid id = core::Uuid::New();
    DbPool().WithConn(ctx_, [&](database::Conn& c) {
      // The growing sequence number gives each source of a test its own import_seq within the
      // project.
      c.Exec("INSERT INTO precon.source_versions (id, project_id, source_type, file_name, "
             "  file_sha256, file_size, stored_path, provider, revision_label, import_seq, "
             "  imported_by, imported_at, parse_status) "
             "VALUES ($1::uuid, $2::uuid, 'IFC', 'm.ifc', 'x', 1, 'p', '', '', $3, 'Ann', now(), "
             "  'SUCCEEDED')",
             id, project_, ++seq_);
      // Step 10 is the only element stored. Observations owned by other steps have no element row
      // and so exercise the fallback to the owner's name.
      c.Exec("INSERT INTO precon.source_elements (source_id, step_id, global_id, ifc_class, "
             "  name, details) VALUES ($1::uuid, 10, 'G10', 'IfcWall', 'Wall 10', '{}')",
             id);
    });
    return id;
  }

  // Value, unit and factor can each be left null to provoke a particular problem. The owner is
  // just a number here and need not exist as an element.
  core::Uuid Observation(const core::Uuid& source, int64_t owner, const std::string& dimension,
                         O value, O unit, O factor) {
    core::Uuid id = core::Uuid::New();
    DbPool().WithConn(ctx_, [&](database::Conn& c) {
      c.Exec("INSERT INTO precon.quantity_observations (id, source_id, owner_step_id, "
             "  owner_name, quantity_step_id, origin, definition_level, name, dimension, value, "
             "  unit, unit_factor_to_si, unit_source) "
             "VALUES ($1::uuid, $2::uuid, $3, 'owner', 99, 'IFC_EXPLICIT', 'OCCURRENCE', 'Area', "
             "  $4, $5::numeric, $6, $7::numeric, 'PROJECT')",
             id, source, owner, dimension, value, unit, factor);
    });
    return id;
  }

  // One list per step, in draft order, so a single comparison shows which step carries which
  // codes.
  static std::vector<std::vector<std::string>> Problems(const Calculation& c) {
    std::vector<std::vector<std::string>> out;
    for (const auto& s : c.steps) out.push_back(s.problems);
    return out;
  }

  core::FakeClock clock_{testing::T0()};
  core::Context ctx_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<WorkItems> items_;
  core::Uuid project_;
  int seq_ = 0;
};

TEST_F(WorkItemsTest, CreationChecksUnitAndDimension) {
  struct Case {
    const char* unit;
    const char* dimension;
    bool ok;
  };
  // "m", "kg" and "t" are table units and bound to their dimension. "m2" with a plain digit is
  // outside the table, as are "set", "lot" and "pcs", so "pcs" may even go with LENGTH. The blank
  // unit trims to nothing, and the lower-case dimension fails the exact match.
  const Case cases[] = {
      {"m", "AREA", false},       {"m", "LENGTH", true},  {"m\u00b2", "AREA", true},
      {"m2", "AREA", true},       {"set", "COUNT", true}, {"lot", "OTHER", true},
      {"pcs", "LENGTH", true},    {"m", "length", false}, {" ", "COUNT", false},
      {"kg", "WEIGHT", true},     {"t", "VOLUME", false},
  };
  for (const auto& c : cases) {
    WorkItem in;
    in.name = "Item";
    in.unit = c.unit;
    in.dimension = c.dimension;
    if (c.ok) {
      EXPECT_NO_THROW(items_->CreateWorkItem(ctx_, project_, in)) << c.unit << " " << c.dimension;
    } else {
      EXPECT_KIND(items_->CreateWorkItem(ctx_, project_, in), ErrInvalidInput)
          << c.unit << " " << c.dimension;
    }
  }
  WorkItem blank;
  blank.unit = "m";
  blank.dimension = "LENGTH";
  EXPECT_KIND(items_->CreateWorkItem(ctx_, project_, blank), ErrInvalidInput);
  // With the name filled in, the unknown project is the one thing left to refuse.
  blank.name = "x";
  EXPECT_KIND(items_->CreateWorkItem(ctx_, core::Uuid::New(), blank), ErrNotFound);

  core::Uuid id = Item("m", "LENGTH");
  auto list = items_->ListWorkItems(ctx_, project_);
  // Seven accepted cases plus the item just created. The seven have an empty code and sort before
  // "02.1", which puts the new item last.
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list.front().code, "");
  EXPECT_EQ(list.back().id, id);
  EXPECT_EQ(list.back().code, "02.1");
  EXPECT_EQ(list.back().created_at, testing::T0());
  EXPECT_TRUE(items_->ListWorkItems(ctx_, core::Uuid::New()).empty());
}

TEST_F(WorkItemsTest, ManualStepsConvertIntoTheWorkItemUnit) {
  struct Case {
    const char* item_unit;
    const char* dimension;
    const char* value;
    const char* unit;
    O converted;
    std::vector<std::string> problems;
  };
  // The smallest case, 0.00000001 mm³, is 1e-17 m³ and comes out as "0", which still counts as
  // converted. "12.50" loses its trailing zero even without a unit change. "m2" is an unknown
  // unit, while "m²" is known but has the wrong dimension.
  const Case cases[] = {
      {"m", "LENGTH", "1200", "mm", "1.2", {}},
      {"t", "WEIGHT", "2500", "g", "0.0025", {}},
      {"cm", "LENGTH", "1", "km", "100000", {}},
      {"m\u00b3", "VOLUME", "0.00000001", "mm\u00b3", "0", {}},
      {"m", "LENGTH", "12.50", "m", "12.5", {}},
      {"pcs", "COUNT", "3", "pcs", "3", {}},
      {"pcs", "COUNT", "3", "set", std::nullopt, {"UNIT_UNKNOWN"}},
      {"m", "LENGTH", "3", "m2", std::nullopt, {"UNIT_UNKNOWN"}},
      {"m", "LENGTH", "3", "m\u00b2", std::nullopt, {"DIMENSION_MISMATCH"}},
      // A table unit cannot be converted into a unit outside the table.
      {"run", "LENGTH", "3", "m", std::nullopt, {"UNIT_NOT_CONVERTIBLE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " " + c.unit + " -> " + c.item_unit);
    core::Uuid id = Item(c.item_unit, c.dimension);
    Calculation calc =
        items_->SaveMeasurementDraft(ctx_, id, {Manual("MANUAL_ADD", c.value, c.unit)});
    ASSERT_EQ(calc.steps.size(), 1u);
    EXPECT_EQ(calc.steps[0].converted, c.converted);
    EXPECT_EQ(calc.steps[0].problems, c.problems);
    // The input is echoed as sent, "12.50" included; only the converted value is normalized.
    EXPECT_EQ(calc.steps[0].input_value, c.value);
    // With a single step, the calculation is pending exactly when that step was not converted, and
    // the candidate equals its converted value.
    EXPECT_EQ(calc.pending, !c.converted);
    EXPECT_EQ(calc.candidate, c.converted);
  }
}

TEST_F(WorkItemsTest, InvalidDraftIsRefusedWholeAndTheOldOneStays) {
  core::Uuid id = Item("m", "LENGTH");
  Calculation none = items_->Calculate(ctx_, id);
  EXPECT_TRUE(none.pending);
  EXPECT_FALSE(none.candidate);
  EXPECT_TRUE(none.steps.empty());

  items_->SaveMeasurementDraft(ctx_, id, {Manual("MANUAL_ADD", "5", "m")});
  // The first list has a valid step ahead of the bad one, which shows that nothing is saved in
  // part. The last needs the explicit length of 2, because a string built from the bare literal
  // would end before the NUL.
  const std::vector<std::vector<Step>> bad = {
      {Manual("MANUAL_ADD", "1", "m"), Manual("MANUAL_ADD", "1,5", "m")},
      {Manual("MANUAL_ADD", "1", "m", " \t")},
      {Manual("MANUAL_ADD", " 1", "m")},
      {Manual("MANUAL_DEDUCT", "-1", "m")},
      {Manual("ADD", "1", "m")},
      {Step{"INCLUDE", std::nullopt, "", std::nullopt, "", ""}},
      {Manual("MANUAL_ADD", "1", std::string("m\0", 2))},
  };
  for (const auto& steps : bad) {
    EXPECT_KIND(items_->SaveMeasurementDraft(ctx_, id, steps), ErrInvalidInput);
  }
  // The 5 m saved before the refused lists is still the current draft.
  EXPECT_EQ(items_->Calculate(ctx_, id).candidate, "5");
  // An empty list passes the step checks, so the refusal comes from the unknown work item.
  EXPECT_KIND(items_->SaveMeasurementDraft(ctx_, core::Uuid::New(), {}), ErrNotFound);
  EXPECT_KIND(items_->Calculate(ctx_, core::Uuid::New()), ErrNotFound);

  // Deductions past the inclusions give a negative candidate.
  Calculation neg = items_->SaveMeasurementDraft(
      ctx_, id, {Manual("MANUAL_ADD", "1", "m"), Manual("MANUAL_DEDUCT", "1500", "mm")});
  // 1 m less 1500 mm, which is 1.5 m, leaves -0.5; this is a complete calculation, not a pending
  // one.
  EXPECT_EQ(neg.candidate, "-0.5");
  // 0 differs from -0.5, so it needs a reason; the negative candidate itself could not be adopted.
  EXPECT_KIND(items_->ConfirmDecision(ctx_, id, "0", "", "Ann"), ErrReasonRequired);
  EXPECT_EQ(items_->ConfirmDecision(ctx_, id, "0", "nothing left", "Ann").candidate, "-0.5");
}

TEST_F(WorkItemsTest, ObservationStepsCarryTheirProblems) {
  core::Uuid source = Source();
  // The first four observations share element 10, to trigger the same-element check. The later
  // ones have owners of their own, so each shows just its own problem: no value, no factor, and a
  // NaN that the numeric column accepts.
  core::Uuid area = Observation(source, 10, "AREA", "12.5", "m\u00b2", "1");
  core::Uuid area2 = Observation(source, 10, "AREA", "2", "m\u00b2", "1");
  core::Uuid area3 = Observation(source, 10, "AREA", "3000000", "mm\u00b2", "0.000001");
  core::Uuid length = Observation(source, 10, "LENGTH", "4", "m", "1");
  core::Uuid empty = Observation(source, 11, "AREA", std::nullopt, "m\u00b2", "1");
  core::Uuid unknown = Observation(source, 12, "AREA", "1", "ft2", std::nullopt);
  core::Uuid nan = Observation(source, 13, "AREA", "NaN", "m\u00b2", "1");

  core::Uuid id = Item("m\u00b2", "AREA");
  Calculation calc = items_->SaveMeasurementDraft(
      ctx_, id,
      {Observed("INCLUDE", area), Observed("INCLUDE", area2), Observed("INCLUDE", area3),
       Observed("INCLUDE", area), Observed("DEDUCT", length), Observed("INCLUDE", empty),
       Observed("INCLUDE", unknown), Observed("INCLUDE", core::Uuid::New()),
       Observed("INCLUDE", nan)});
  using V = std::vector<std::string>;
  const std::string same = "SUSPECTED_DUPLICATE_SAME_ELEMENT";
  // The count of same-element codes grows with the AREA inclusions before the step: none, one,
  // two, then three. The fourth step also reuses the first observation. The LENGTH is deducted and
  // therefore escapes the same-element check, but it does not fit an area item.
  EXPECT_EQ(Problems(calc),
            (std::vector<V>{{},
                            {same},
                            {same, same},
                            {"DUPLICATE_OBSERVATION", same, same, same},
                            {"DIMENSION_MISMATCH"},
                            {"VALUE_MISSING"},
                            {"UNIT_UNKNOWN"},
                            {"OBSERVATION_MISSING"},
                            {"VALUE_MISSING"}}));
  EXPECT_TRUE(calc.pending);
  EXPECT_FALSE(calc.candidate);
  const StepResult& first = calc.steps[0];
  // The first step keeps its converted value although later steps leave the calculation pending.
  EXPECT_EQ(first.converted, "12.5");
  EXPECT_EQ(first.element, "Wall 10");
  EXPECT_EQ(first.global_id, "G10");
  EXPECT_EQ(first.source_id, source);
  EXPECT_EQ(first.input_unit, "m\u00b2");
  ASSERT_TRUE(first.observation);
  EXPECT_EQ(first.observation->id, area);
  // An element outside the element list is named by the observation's owner.
  EXPECT_EQ(calc.steps[5].element, "owner");
  EXPECT_FALSE(calc.steps[5].global_id);
  EXPECT_FALSE(calc.steps[7].observation);

  // Only the sound steps: 12.5 + 2 + 3 - nothing.
  calc = items_->SaveMeasurementDraft(
      ctx_, id, {Observed("INCLUDE", area), Observed("DEDUCT", area2),
                 Observed("INCLUDE", Observation(source, 20, "AREA", "3000000", "mm\u00b2",
                                                 "0.000001"))});
  // The deducted area belongs to the same element as the included one and is still not flagged,
  // because only inclusions are compared.
  EXPECT_EQ(Problems(calc), (std::vector<V>{{}, {}, {}}));
  // 12.5 - 2 + 3, where the last term is 3000000 mm² at a factor of 0.000001.
  EXPECT_EQ(calc.candidate, "13.5");

  // A count observation without a factor goes into a count work item as is.
  core::Uuid count = Observation(source, 30, "COUNT", "7", std::nullopt, std::nullopt);
  Calculation counted =
      items_->SaveMeasurementDraft(ctx_, Item("pcs", "COUNT"), {Observed("INCLUDE", count)});
  EXPECT_EQ(Problems(counted), (std::vector<V>{{}}));
  EXPECT_EQ(counted.candidate, "7");
}

TEST_F(WorkItemsTest, DecisionsLinesAndTrace) {
  core::Uuid id = Item("m", "LENGTH");
  core::Uuid sheet = store_->CreateSheet(ctx_, project_, "S").id;
  EXPECT_KIND(items_->AddDecisionToSheet(ctx_, sheet, id), ErrNoDecision);
  // The work item is looked up before its decisions, so an unknown one is reported as not found,
  // not as lacking a decision.
  EXPECT_KIND(items_->AddDecisionToSheet(ctx_, sheet, core::Uuid::New()), ErrNotFound);
  // Pending: every adoption needs a reason.
  EXPECT_KIND(items_->ConfirmDecision(ctx_, id, "1", "", "Ann"), ErrReasonRequired);
  // A reason does not make a negative amount acceptable.
  EXPECT_KIND(items_->ConfirmDecision(ctx_, id, "-1", "r", "Ann"), ErrInvalidInput);
  EXPECT_KIND(items_->ConfirmDecision(ctx_, id, "1", "r", " "), ErrInvalidInput);
  EXPECT_KIND(items_->ConfirmDecision(ctx_, core::Uuid::New(), "1", "r", "Ann"), ErrNotFound);

  items_->SaveMeasurementDraft(ctx_, id, {Manual("MANUAL_ADD", "12500", "mm")});
  // 12500 mm gives a candidate of 12.5. The adopted text is trimmed and equals it as a number, so
  // the empty reason is accepted, yet the decision keeps "12.50" as typed.
  Decision first = items_->ConfirmDecision(ctx_, id, " 12.50 ", "", " Ann ");
  EXPECT_EQ(first.version, 1);
  EXPECT_EQ(first.candidate, "12.5");
  EXPECT_EQ(first.adopted, "12.50");
  EXPECT_EQ(first.unit, "m");
  EXPECT_EQ(first.reason, "");
  EXPECT_EQ(first.confirmed_by, "Ann");
  // The stored document is parsed again to show that the decision carries the candidate and the
  // steps it was confirmed on.
  json::Value calc = json::Parse(first.calculation);
  EXPECT_EQ(calc.Find("candidate")->Text(), "12.5");
  EXPECT_EQ(calc.Find("steps")->Items().at(0).Find("converted")->Text(), "12.5");

  Decision second = items_->ConfirmDecision(ctx_, id, "13", "rounded up", "Bob");
  EXPECT_EQ(second.version, 2);
  auto all = items_->Decisions(ctx_, id);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].version, 2);
  EXPECT_TRUE(items_->Decisions(ctx_, core::Uuid::New()).empty());

  core::Uuid line = items_->AddDecisionToSheet(ctx_, sheet, id);
  // The item has decisions by now, so the missing sheet is what fails.
  EXPECT_KIND(items_->AddDecisionToSheet(ctx_, core::Uuid::New(), id), ErrNotFound);
  Sheet s = store_->GetSheet(ctx_, sheet);
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0].input.level, "WORK_ITEM");
  EXPECT_EQ(s.lines[0].input.quantity, "13");
  EXPECT_EQ(s.lines[0].input.scope, "build");
  // Both decisions exist; the line takes the quantity and version of the newer one, 13 from
  // version 2.
  EXPECT_EQ(s.lines[0].source.source_decision_version, 2);

  Trace t = items_->TraceLine(ctx_, line, 1);
  EXPECT_EQ(t.line_quantity, "13");
  ASSERT_TRUE(t.work_item && t.decision);
  EXPECT_EQ(t.work_item->id, id);
  EXPECT_EQ(t.decision->version, 2);
  EXPECT_EQ(t.decision->reason, "rounded up");
  EXPECT_KIND(items_->TraceLine(ctx_, line, 2), ErrNotFound);

  // A line added by hand cites nothing, so its trace holds neither a work item nor a decision.
  core::Uuid hand = store_->AddLine(ctx_, sheet, {"WORK_ITEM", "x", "", "m", "1", ""});
  Trace plain = items_->TraceLine(ctx_, hand, 1);
  EXPECT_FALSE(plain.work_item);
  EXPECT_FALSE(plain.decision);

  // Decisions are append-only.
  EXPECT_THROW(DbPool().WithConn(ctx_,
                                 [&](database::Conn& c) {
                                   c.Exec("UPDATE precon.measurement_decisions SET reason = 'x'");
                                 }),
               core::Error);
}

// Each confirmation answers the decision it inserted, even when others land
// at the same time.
TEST_F(WorkItemsTest, ConcurrentConfirmationsAnswerTheirOwnDecision) {
  core::Uuid id = Item("m", "LENGTH");
  constexpr int kN = 8;
  // Sized before the threads start: each writes its own slot, so the vector never reallocates and
  // needs no lock.
  std::vector<Decision> got(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&, i] {
      // No draft was saved, so the calculation is pending and a reason is required. The amount and
      // reason differ per thread, which ties an answer to its request.
      got[i] = items_->ConfirmDecision(core::Context(), id, std::to_string(i + 1),
                                       "request " + std::to_string(i), "Ann");
    });
  }
  for (auto& t : threads) t.join();
  std::set<int32_t> versions;
  for (int i = 0; i < kN; ++i) {
    EXPECT_EQ(got[i].reason, "request " + std::to_string(i));
    EXPECT_EQ(got[i].adopted, std::to_string(i + 1));
    versions.insert(got[i].version);
  }
  EXPECT_EQ(versions.size(), static_cast<size_t>(kN));
  // Eight distinct versions with a highest of 8, counted from 1, leave no gap and no repeat.
  EXPECT_EQ(*versions.rbegin(), kN);
}

}  // namespace
}  // namespace precon
