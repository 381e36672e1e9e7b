/*
 * Turns a work item's measurement steps into a candidate quantity, records the adopted amount as
 * numbered decisions, and follows a demand line back to the decision it cites. A draft passes
 * CheckSteps, is stored by StepsJson as one JSON list, and is read back by CalculateIn, which
 * fetches the observations named in the steps and lets Compute build the sum. ConfirmDecision
 * stores that calculation as JSON beside the adopted amount, so a later draft leaves it untouched.
 * Calculate, Decisions and TraceLine read inside one snapshot. The step member names written near
 * the end must match those StepsFromJson accepts.
 */
#include "internal/precon/workitems.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/text.h"
#include "internal/platform/json/value.h"
#include "internal/precon/model.h"
#include "internal/precon/store.h"
#include "internal/precon/units.h"
#include "internal/precon/values.h"

namespace precon {
namespace {

using database::Row;
using database::Tx;
using decimal::Decimal;

// CreateWorkItem compares against these exactly, with no trimming or case folding, so "length" is
// refused where "LENGTH" passes.
constexpr std::string_view kDimensions[] = {"LENGTH", "AREA",   "VOLUME",
                                            "COUNT",  "WEIGHT", "OTHER"};

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Trimmed text; ErrInvalidInput when it cannot be stored (a NUL byte), or
// when it is empty and `required`.
std::string Text(std::string_view s, bool required) {
  std::string_view t = core::TrimSpace(s);
  if ((required && t.empty()) || !core::StorableText(t)) throw core::Error(ErrInvalidInput);
  return std::string(t);
}

void WriteTime(json::Writer& w, core::Time t) {
  w.String(core::FormatRFC3339Nano(core::InLocalZone(t)));
}

// ReadWorkItemRow picks these columns by position, so the list and the indexes there must change
// together. The ids are cast to text because the reader parses them from strings.
constexpr std::string_view kWorkItemColumns =
    "id::text, project_id::text, code, name, specification, unit, dimension, scope, created_at";

WorkItem ReadWorkItemRow(const Row& r) {
  WorkItem w;
  w.id = core::Uuid::Parse(r.Text(0));
  w.project_id = core::Uuid::Parse(r.Text(1));
  w.code = r.Text(2);
  w.name = r.Text(3);
  w.specification = r.Text(4);
  w.unit = r.Text(5);
  w.dimension = r.Text(6);
  w.scope = r.Text(7);
  w.created_at = r.Time(8);
  return w;
}

// Positions matter to ReadDecisionRow, and ConfirmDecision uses the same list after RETURNING.
// Quantities travel as text, which keeps the digits as stored: an adopted 12.50 comes back as
// "12.50", not as a rounded floating-point number.
constexpr std::string_view kDecisionColumns =
    "work_item_id::text, version, calculation::text, candidate_quantity::text, "
    "adopted_quantity::text, unit, reason, confirmed_by, confirmed_at";

Decision ReadDecisionRow(const Row& r) {
  Decision d;
  d.work_item_id = core::Uuid::Parse(r.Text(0));
  d.version = static_cast<int32_t>(r.Int64(1));
  // PostgreSQL prints jsonb with spaces after colons and commas; parsing and serializing again
  // removes them, and also gives Write a well-formed value to embed raw.
  d.calculation = CompactJson(r.Text(2));
  d.candidate = r.OptText(3);
  d.adopted = r.Text(4);
  d.unit = r.Text(5);
  d.reason = r.Text(6);
  d.confirmed_by = r.Text(7);
  d.confirmed_at = r.Time(8);
  return d;
}

// ---- the draft's steps as JSON ----

std::string StepsJson(const std::vector<Step>& steps) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const Step& s : steps) Write(w, s);
  w.EndArray();
  return out;
}

// ---- observations behind the steps ----

struct Found {
  Observation observation;
  std::optional<std::string> element;
  std::optional<std::string> global_id;
  core::Uuid source_id;
};

// Loads the observations of all INCLUDE and DEDUCT steps in one query, keyed by id. An id without
// a row is simply absent from the map, which Compute reports as OBSERVATION_MISSING. An
// observation id on a manual step is ignored, and an id repeated in the steps still yields one
// entry.
std::unordered_map<core::Uuid, Found> ReadObservations(Tx& tx, const std::vector<Step>& steps) {
  std::vector<std::string> ids;
  for (const Step& s : steps) {
    if (s.observation_id && (s.kind == "INCLUDE" || s.kind == "DEDUCT")) {
      ids.push_back(s.observation_id->String());
    }
  }
  std::unordered_map<core::Uuid, Found> out;
  if (ids.empty()) return out;
  // The element is the one of the same source version whose step id is the
  // observation's owner.
  for (const Row& r : tx.Exec(
           "SELECT o.id::text, o.owner_step_id, o.owner_class, o.owner_name, o.definition_level, "
           "o.quantity_set, o.method_of_measurement, o.name, o.dimension, o.value::text, o.unit, "
           "o.unit_factor_to_si::text, o.unit_source, o.origin, "
           "coalesce(e.name, o.owner_name), e.global_id, o.source_id::text "
           "FROM precon.quantity_observations o "
           "LEFT JOIN precon.source_elements e "
           "  ON e.source_id = o.source_id AND e.step_id = o.owner_step_id "
           "WHERE o.id = ANY($1::uuid[])",
           database::TextArray(std::move(ids)))) {
    Found f;
    Observation& o = f.observation;
    o.id = core::Uuid::Parse(r.Text(0));
    o.owner_step_id = r.Int64(1);
    o.owner_class = r.OptText(2);
    o.owner_name = r.OptText(3);
    o.definition_level = r.Text(4);
    o.quantity_set = r.OptText(5);
    o.method_of_measurement = r.OptText(6);
    o.name = r.Text(7);
    o.dimension = r.Text(8);
    o.value = r.OptText(9);
    o.unit = r.OptText(10);
    o.unit_factor_to_si = r.OptText(11);
    o.unit_source = r.Text(12);
    o.origin = r.Text(13);
    // When the join finds no element, the query falls back to the observation's owner name here,
    // while the global id stays empty.
    f.element = r.OptText(14);
    f.global_id = r.OptText(15);
    f.source_id = core::Uuid::Parse(r.Text(16));
    out.emplace(o.id, std::move(f));
  }
  return out;
}

// ---- the calculation ----

struct ElementKey {
  core::Uuid source;
  int64_t step = 0;
  bool operator==(const ElementKey&) const = default;
};
struct ElementKeyHash {
  size_t operator()(const ElementKey& k) const {
    return std::hash<core::Uuid>()(k.source) ^ std::hash<int64_t>()(k.step);
  }
};

// Makes one pass over the steps: resolve value, unit, dimension and factor, collect problems, then
// convert and add the step if it has none. Bad data does not throw here; it is reported on the
// step, and a single problem leaves the calculation pending without a candidate.
Calculation Compute(const WorkItem& item, const std::vector<Step>& steps,
                    const std::unordered_map<core::Uuid, Found>& found) {
  Calculation calc;
  calc.work_item = item;
  std::optional<Decimal> target;
  // Stays empty for a work item unit outside the table. Such an item can then take values in its
  // own unit, or counts into a count, but nothing that needs a factor.
  if (const UnitFactor* u = LookupUnit(item.unit)) target = Factor(*u);

  Decimal sum;
  // An empty draft starts out pending, so it yields no candidate instead of a misleading "0".
  bool pending = steps.empty();
  std::unordered_set<core::Uuid> used;
  // Dimensions already included, per element. DEDUCT steps are not entered, so taking one area of
  // a wall and deducting another from the same wall raises no suspicion.
  std::unordered_map<ElementKey, std::vector<std::string>, ElementKeyHash> included;

  for (const Step& step : steps) {
    StepResult res;
    res.step = step;
    auto& problems = res.problems;
    std::optional<Decimal> value;
    std::string unit;
    std::optional<std::string> dimension;
    std::optional<Decimal> factor;

    if (step.kind == "INCLUDE" || step.kind == "DEDUCT") {
      auto it = step.observation_id ? found.find(*step.observation_id) : found.end();
      if (it == found.end()) {
        problems.push_back("OBSERVATION_MISSING");
      } else {
        const Found& f = it->second;
        const Observation& o = f.observation;
        res.observation = o;
        res.element = f.element;
        res.global_id = f.global_id;
        res.source_id = f.source_id;
        res.input_value = o.value;
        res.input_unit = o.unit;
        dimension = o.dimension;
        // The insert fails on the second use of an observation, so the first use stays unflagged.
        // INCLUDE and DEDUCT share this set: including an observation and then deducting it is
        // flagged too.
        if (!used.insert(o.id).second) problems.push_back("DUPLICATE_OBSERVATION");
        if (step.kind == "INCLUDE") {
          auto& dims = included[{f.source_id, o.owner_step_id}];
          // One problem is added per earlier match, so a third AREA of the same element carries
          // the code twice. The dimension is recorded even if this step turns out to have other
          // problems, and later steps are compared with it.
          for (const std::string& d : dims) {
            if (d == o.dimension) problems.push_back("SUSPECTED_DUPLICATE_SAME_ELEMENT");
          }
          dims.push_back(o.dimension);
        }
        // A stored value or factor that is not a finite number (the database
        // numeric admits NaN) counts as absent.
        if (o.value) value = FiniteDecimal(*o.value);
        if (!value) problems.push_back("VALUE_MISSING");
        unit = o.unit.value_or("");
        if (o.unit_factor_to_si) factor = FiniteDecimal(*o.unit_factor_to_si);
        // Counts need no SI factor, since they are taken over one to one below. In other
        // dimensions a missing factor is a problem even when the unit text equals the work item's.
        if (!factor && o.dimension != "COUNT") problems.push_back("UNIT_UNKNOWN");
      }
    } else {
      if (step.value) value = FiniteDecimal(*step.value);
      unit = step.unit;
      res.input_value = step.value;
      res.input_unit = step.unit;
      if (!value) problems.push_back("VALUE_MISSING");
      if (const UnitFactor* u = LookupUnit(unit)) {
        dimension = std::string(u->dimension);
        factor = Factor(*u);
      } else if (unit == item.unit) {
        dimension = item.dimension;
        factor = Decimal(1);
      } else {
        problems.push_back("UNIT_UNKNOWN");
      }
    }
    // The dimension is empty when the observation is missing or the manual unit is unknown. Those
    // steps already carry a problem and do not get a second one for the dimension.
    if (dimension && *dimension != item.dimension) problems.push_back("DIMENSION_MISMATCH");

    // A step with a problem is neither converted nor summed, so its converted value stays absent.
    if (value && problems.empty()) {
      std::optional<Decimal> converted;
      // Equal unit texts skip the factors altogether, so the value passes through without
      // conversion rounding. This is also the way in for units that have no factor.
      if (unit == item.unit) {
        converted = *value;
      } else if (item.dimension == "COUNT" && dimension == "COUNT") {
        converted = *value;
      } else if (target && factor) {
        // Goes from the step's unit to the item's by way of both SI factors: 1200 mm for an item
        // in m becomes 1.2.
        converted = Convert(*value, *factor, *target);
      } else {
        // Reached when the item's unit is outside the table and the step uses another one, such as
        // 3 m for an item measured in "run".
        problems.push_back("UNIT_NOT_CONVERTIBLE");
      }
      if (converted) {
        res.converted = converted->String();
        if (step.kind == "DEDUCT" || step.kind == "MANUAL_DEDUCT") {
          // The kind decides the sign; manual values are stored without one. The sum may drop
          // below zero: 1 m less 1500 mm gives -0.5.
          sum -= *converted;
        } else {
          sum += *converted;
        }
      }
    }
    // One flagged step withholds the candidate of the whole draft, but the loop goes on, so the
    // remaining steps still show their converted values and problems.
    if (!problems.empty()) pending = true;
    calc.steps.push_back(std::move(res));
  }
  calc.pending = pending;
  if (!pending) calc.candidate = sum.String();
  return calc;
}

// The first invalid step refuses the list.
void CheckSteps(const std::vector<Step>& steps) {
  // Checks only the form of the steps. Whether an observation exists or a unit converts is left to
  // Compute, so a draft with such problems can be saved and shows them in its calculation.
  for (const Step& s : steps) {
    if (s.kind == "INCLUDE" || s.kind == "DEDUCT") {
      if (!s.observation_id) throw core::Error(ErrInvalidInput, "step needs an observation");
    } else if (s.kind == "MANUAL_ADD" || s.kind == "MANUAL_DEDUCT") {
      // The value is tested as sent, without trimming, so " 1" is refused, as are "1,5" and "-1".
      // A deduction is expressed by the kind, not by a minus sign.
      if (!s.value || !StorableQuantity(*s.value) || core::TrimSpace(s.reason).empty()) {
        throw core::Error(ErrInvalidInput, "manual step needs a quantity and a reason");
      }
    } else {
      throw core::Error(ErrInvalidInput, "unknown step kind");
    }
    // The draft is stored as JSON, which cannot hold a NUL character.
    for (const std::string* t : {&s.kind, &s.purpose, &s.unit, &s.reason}) {
      if (HasNul(*t)) throw core::Error(ErrInvalidInput);
    }
  }
}

Calculation CalculateIn(Tx& tx, const core::Uuid& work_item_id) {
  std::optional<WorkItem> item = ReadWorkItem(tx, work_item_id);
  if (!item) throw core::Error(ErrNotFound);
  std::vector<Step> steps;
  // No row means that no draft has been saved yet; the steps stay empty and Compute answers a
  // pending calculation.
  if (auto row = tx.QueryRow(
          "SELECT steps::text FROM precon.measurement_drafts WHERE work_item_id = $1::uuid",
          work_item_id)) {
    try {
      steps = StepsFromJson(json::Parse(row->Text(0)));
    } catch (const core::Error& e) {
      throw core::Error::Wrap("read measurement draft", e);
    }
  }
  return Compute(*item, steps, ReadObservations(tx, steps));
}

// One answer takes several queries. Under repeatable read they see the same state, so a draft or
// decision committed in between cannot mix old and new rows in one result.
constexpr database::TxOptions kSnapshot{.isolation = database::Isolation::kRepeatableRead,
                                        .read_only = true};

}  // namespace

// ---- shared reads ----

std::optional<WorkItem> ReadWorkItem(Tx& tx, const core::Uuid& id) {
  auto row = tx.QueryRow(std::string("SELECT ") + std::string(kWorkItemColumns) +
                             " FROM precon.work_items WHERE id = $1::uuid",
                         id);
  if (!row) return std::nullopt;
  return ReadWorkItemRow(*row);
}

std::vector<Decision> ReadDecisions(Tx& tx, const core::Uuid& work_item_id) {
  std::vector<Decision> out;
  for (const Row& r : tx.Exec(std::string("SELECT ") + std::string(kDecisionColumns) +
                                  " FROM precon.measurement_decisions "
                                  "WHERE work_item_id = $1::uuid ORDER BY version DESC",
                              work_item_id)) {
    out.push_back(ReadDecisionRow(r));
  }
  return out;
}

std::vector<Step> StepsFromJson(const json::Value& list) {
  std::vector<Step> out;
  if (list.IsNull()) return out;
  if (!list.IsArray()) throw core::Error(json::ErrDecode, "json: steps: want a list");
  for (const json::Value& item : list.Items()) {
    Step s;
    // A null entry becomes a Step with an empty kind instead of being dropped, so the list keeps
    // its length and CheckSteps refuses the entry as an unknown kind.
    if (!item.IsNull()) {
      // These names are the ones StepMembers writes. A member added there but not here would make
      // stored drafts fail to decode.
      json::ObjectReader o(item, {"kind", "observationId", "purpose", "value", "unit", "reason"});
      s.kind = o.String("kind").value_or("");
      if (auto id = o.String("observationId")) s.observation_id = core::Uuid::Parse(*id);
      s.purpose = o.String("purpose").value_or("");
      s.value = o.String("value");
      s.unit = o.String("unit").value_or("");
      s.reason = o.String("reason").value_or("");
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string CompactJson(std::string_view text) { return json::Serialize(json::Parse(text)); }

// ---- the store ----

core::Time WorkItems::Now() const {
  // The database keeps microseconds; what is answered is what is stored.
  return std::chrono::floor<std::chrono::microseconds>(clock_.Now());
}

// Builds a fresh item from the input, so an id, project or creation time set by the caller in the
// input is ignored. The checks come before the insert, and the answer holds the trimmed texts that
// were stored.
WorkItem WorkItems::CreateWorkItem(const core::Context& ctx, const core::Uuid& project_id,
                                   const WorkItem& in) {
  WorkItem w;
  w.name = Text(in.name, true);
  w.unit = Text(in.unit, true);
  if (std::find(std::begin(kDimensions), std::end(kDimensions), in.dimension) ==
      std::end(kDimensions)) {
    throw core::Error(ErrInvalidInput, "unknown dimension");
  }
  w.dimension = in.dimension;
  // A unit outside the table goes with any dimension.
  if (const UnitFactor* u = LookupUnit(w.unit); u != nullptr && u->dimension != w.dimension) {
    throw core::Error(ErrInvalidInput, "unit of another dimension");
  }
  w.code = Text(in.code, false);
  w.specification = Text(in.specification, false);
  w.scope = Text(in.scope, false);
  w.id = core::Uuid::New();
  w.project_id = project_id;
  w.created_at = Now();
  // Selecting from the projects table ties the existence check to the insert: an unknown project
  // gives no source row, so nothing is inserted and the affected row count below is zero.
  auto res = pool_.WithConn(ctx, [&](database::Conn& c) {
    return c.Exec(
        "INSERT INTO precon.work_items (id, project_id, code, name, specification, unit, "
        "  dimension, scope, created_at) "
        "SELECT $1::uuid, p.id, $3, $4, $5, $6, $7, $8, $9 FROM precon.projects p "
        "WHERE p.id = $2::uuid",
        w.id, project_id, w.code, w.name, w.specification, w.unit, w.dimension, w.scope,
        w.created_at);
  });
  if (res.AffectedRows() == 0) throw core::Error(ErrNotFound);
  return w;
}

std::vector<WorkItem> WorkItems::ListWorkItems(const core::Context& ctx,
                                               const core::Uuid& project_id) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    std::vector<WorkItem> out;
    // The id comes last in the order to settle ties between items with the same code and creation
    // time, which keeps the listing stable from call to call.
    for (const Row& r : c.Exec(std::string("SELECT ") + std::string(kWorkItemColumns) +
                                   " FROM precon.work_items WHERE project_id = $1::uuid "
                                   "ORDER BY code, created_at, id",
                               project_id)) {
      out.push_back(ReadWorkItemRow(r));
    }
    return out;
  });
}

Calculation WorkItems::SaveMeasurementDraft(const core::Context& ctx,
                                            const core::Uuid& work_item_id,
                                            const std::vector<Step>& steps) {
  // Must come before the write: a refused list then leaves the stored draft as it was.
  CheckSteps(steps);
  std::string list = StepsJson(steps);
  auto res = pool_.WithConn(ctx, [&](database::Conn& c) {
    // A work item has one draft row, replaced on conflict. For an unknown work item the SELECT
    // gives no row, so neither insert nor update happens and the count below is zero.
    return c.Exec(
        "INSERT INTO precon.measurement_drafts (work_item_id, steps, updated_at) "
        "SELECT w.id, $2::jsonb, $3 FROM precon.work_items w WHERE w.id = $1::uuid "
        "ON CONFLICT (work_item_id) DO UPDATE "
        "SET steps = EXCLUDED.steps, updated_at = EXCLUDED.updated_at",
        work_item_id, list, Now());
  });
  if (res.AffectedRows() == 0) throw core::Error(ErrNotFound);
  return Calculate(ctx, work_item_id);
}

Calculation WorkItems::Calculate(const core::Context& ctx, const core::Uuid& work_item_id) {
  return pool_.InTx(ctx, [&](Tx& tx) { return CalculateIn(tx, work_item_id); }, kSnapshot);
}

Decision WorkItems::ConfirmDecision(const core::Context& ctx, const core::Uuid& work_item_id,
                                    std::string_view adopted, std::string_view reason,
                                    std::string_view actor) {
  std::string by = Text(actor, true);
  std::string amount(core::TrimSpace(adopted));
  // Negative amounts do not pass, so a candidate of -0.5 cannot be adopted as it stands; the user
  // adopts, say, 0 and gives a reason.
  if (!StorableQuantity(amount)) throw core::Error(ErrInvalidInput, "adopted quantity");
  std::string why = Text(reason, false);

  // Computed before the lock: the decision keeps the calculation it was
  // confirmed on, even when the draft changes meanwhile.
  Calculation calc = Calculate(ctx, work_item_id);
  // Compared as numbers, not text: adopting "12.50" on a candidate of "12.5" needs no reason. A
  // pending calculation has no candidate, so adopting on one requires a reason whatever the
  // amount.
  bool needs_reason = !(calc.candidate && SameDecimal(calc.candidate, amount));
  if (needs_reason && why.empty()) throw core::Error(ErrReasonRequired);
  std::string doc;
  {
    json::Writer w(doc);
    Write(w, calc);
  }
  core::Time now = Now();
  return pool_.InTx(ctx, [&](Tx& tx) {
    // Locking the work item's row makes confirmations of the same item take turns; without it two
    // of them could read the same max(version) and claim the same number. The lookup also catches
    // an item removed since the calculation. The aggregate in the insert yields a row even with no
    // earlier decision, which makes the first version 0 + 1 = 1.
    if (!tx.QueryRow("SELECT 1 FROM precon.work_items WHERE id = $1::uuid FOR UPDATE",
                     work_item_id)) {
      throw core::Error(ErrNotFound);
    }
    // The row this request inserts is the answer; reading "the newest" after
    // the commit could return a concurrent request's decision.
    Row r = tx.QueryOne(
        std::string("INSERT INTO precon.measurement_decisions (work_item_id, version, "
                    "  calculation, candidate_quantity, adopted_quantity, unit, reason, "
                    "  confirmed_by, confirmed_at) "
                    "SELECT $1::uuid, coalesce(max(version), 0) + 1, $2::jsonb, $3::numeric, "
                    "  $4::numeric, $5, $6, $7, $8 "
                    "FROM precon.measurement_decisions WHERE work_item_id = $1::uuid "
                    "RETURNING ") +
            std::string(kDecisionColumns),
        work_item_id, doc, calc.candidate, amount, calc.work_item.unit, why, by, now);
    return ReadDecisionRow(r);
  });
}

std::vector<Decision> WorkItems::Decisions(const core::Context& ctx,
                                           const core::Uuid& work_item_id) {
  return pool_.InTx(ctx, [&](Tx& tx) { return ReadDecisions(tx, work_item_id); }, kSnapshot);
}

core::Uuid WorkItems::AddDecisionToSheet(const core::Context& ctx, const core::Uuid& sheet_id,
                                         const core::Uuid& work_item_id) {
  core::Time now = Now();
  return pool_.InTx(ctx, [&](Tx& tx) {
    std::optional<WorkItem> item = ReadWorkItem(tx, work_item_id);
    if (!item) throw core::Error(ErrNotFound);
    // Read in the transaction that inserts the line, so the quantity and the version cited for it
    // come from the same row.
    auto newest = tx.QueryRow(
        "SELECT version, adopted_quantity::text FROM precon.measurement_decisions "
        "WHERE work_item_id = $1::uuid ORDER BY version DESC LIMIT 1",
        work_item_id);
    if (!newest) throw core::Error(ErrNoDecision);
    // Filled by position: level, name, specification, unit, quantity, scope. Most of these are
    // strings, so a swapped pair would still compile.
    LineInput in{"WORK_ITEM", item->name, item->specification, item->unit, newest->Text(1),
                 item->scope};
    LineSource source;
    // TraceLine finds its way back through these two values. Citing the version keeps the line
    // tied to this decision after newer ones are confirmed.
    source.source_work_item_id = item->id;
    source.source_decision_version = static_cast<int32_t>(newest->Int64(0));
    return InsertLine(tx, sheet_id, in, source, now);
  });
}

Trace WorkItems::TraceLine(const core::Context& ctx, const core::Uuid& line_id,
                           int64_t revision) {
  return pool_.InTx(
      ctx,
      [&](Tx& tx) {
        auto row = tx.QueryRow(
            "SELECT quantity::text, source_work_item_id::text, source_decision_version "
            "FROM precon.demand_line_revisions "
            "WHERE line_id = $1::uuid AND revision = $2::bigint",
            line_id, revision);
        if (!row) throw core::Error(ErrNotFound);
        Trace t;
        t.line_id = line_id;
        t.line_revision = static_cast<int32_t>(revision);
        t.line_quantity = row->OptText(0);
        // A line entered by hand has no source work item, and its trace then leaves both the work
        // item and the decision empty.
        if (auto item = row->OptText(1)) {
          core::Uuid id = core::Uuid::Parse(*item);
          t.work_item = ReadWorkItem(tx, id);
          auto version = row->OptInt64(2);
          for (Decision& d : ReadDecisions(tx, id)) {
            // Without a cited version, or with one that matches no decision, the decision stays
            // empty. Moving out of the loop is fine because the list is a temporary of this call.
            if (version && d.version == *version) t.decision = std::move(d);
          }
        }
        return t;
      },
      kSnapshot);
}

// ---- JSON ----

void Write(json::Writer& w, const WorkItem& v) {
  w.BeginObject();
  w.Key("id").String(v.id.String());
  w.Key("projectId").String(v.project_id.String());
  w.Key("code").String(v.code);
  w.Key("name").String(v.name);
  w.Key("specification").String(v.specification);
  w.Key("unit").String(v.unit);
  w.Key("dimension").String(v.dimension);
  w.Key("scope").String(v.scope);
  w.Key("createdAt");
  WriteTime(w, v.created_at);
  w.EndObject();
}

namespace {
// Shared by the stored draft and the calculation, where the step's members sit directly in the
// result object. Absent or empty optional members are left out, and StepsFromJson reads them back
// as absent or empty, so a draft survives the round trip.
void StepMembers(json::Writer& w, const Step& v) {
  w.Key("kind").String(v.kind);
  if (v.observation_id) w.Key("observationId").String(v.observation_id->String());
  w.Key("purpose").String(v.purpose);
  if (v.value) w.Key("value").String(*v.value);
  if (!v.unit.empty()) w.Key("unit").String(v.unit);
  if (!v.reason.empty()) w.Key("reason").String(v.reason);
}
}  // namespace

void Write(json::Writer& w, const Step& v) {
  w.BeginObject();
  StepMembers(w, v);
  w.EndObject();
}

void Write(json::Writer& w, const StepResult& v) {
  w.BeginObject();
  StepMembers(w, v.step);
  if (v.observation) {
    w.Key("observation");
    Write(w, *v.observation);
  }
  if (v.element) w.Key("element").String(*v.element);
  if (v.global_id) w.Key("globalId").String(*v.global_id);
  if (v.source_id) w.Key("sourceId").String(v.source_id->String());
  w.Key("inputValue").OptString(v.input_value);
  w.Key("inputUnit").OptString(v.input_unit);
  w.Key("converted").OptString(v.converted);
  w.Key("problems").BeginArray();
  for (const std::string& p : v.problems) w.String(p);
  w.EndArray();
  w.EndObject();
}

// ConfirmDecision stores this form with the decision. A change of member names affects new
// decisions only; earlier ones keep the names they were written with.
void Write(json::Writer& w, const Calculation& v) {
  w.BeginObject();
  w.Key("workItem");
  Write(w, v.work_item);
  w.Key("steps").BeginArray();
  for (const StepResult& s : v.steps) Write(w, s);
  w.EndArray();
  w.Key("candidate").OptString(v.candidate);
  w.Key("pending").Bool(v.pending);
  w.EndObject();
}

void Write(json::Writer& w, const Decision& v) {
  w.BeginObject();
  w.Key("workItemId").String(v.work_item_id.String());
  w.Key("version").Int(v.version);
  // Embedded as JSON, not as a quoted string, so the text must be one well-formed value;
  // ReadDecisionRow ensures that through CompactJson.
  w.Key("calculation").Raw(v.calculation);
  w.Key("candidate").OptString(v.candidate);
  w.Key("adopted").String(v.adopted);
  w.Key("unit").String(v.unit);
  w.Key("reason").String(v.reason);
  w.Key("confirmedBy").String(v.confirmed_by);
  w.Key("confirmedAt");
  WriteTime(w, v.confirmed_at);
  w.EndObject();
}

void Write(json::Writer& w, const Trace& v) {
  w.BeginObject();
  w.Key("lineId").String(v.line_id.String());
  w.Key("lineRevision").Int(v.line_revision);
  w.Key("lineQuantity").OptString(v.line_quantity);
  w.Key("workItem");
  // Both keys are written even when nothing is cited, with null as the value, unlike the optional
  // members of a step result, which are left out.
  if (v.work_item) Write(w, *v.work_item); else w.Null();
  w.Key("decision");
  if (v.decision) Write(w, *v.decision); else w.Null();
  w.EndObject();
}

}  // namespace precon
