/*
 * Keeps the resources a work item needs, such as materials or labour, as numbered revisions, and
 * works out their amounts from the item's measured quantity in decimal arithmetic. Valid guards
 * what is saved; AddResource and UpdateResource write drafts, ListResources shows each with a
 * fresh preview from ComputeResource, and ConfirmResource freezes that calculation with the amount
 * adopted. Only confirmed revisions go on to sheets and groups. Edits and confirmations of one
 * resource take turns on its row lock, and ComputeResource relies on input that Valid has passed.
 * The JSON writers at the end serve both the answers and the stored columns.
 */
#include "internal/precon/resources.h"

#include <map>
#include <tuple>

#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/text.h"
#include "internal/platform/decimal/decimal.h"
#include "internal/precon/model.h"
#include "internal/precon/store.h"
#include "internal/precon/units.h"
#include "internal/precon/values.h"
#include "internal/precon/workitems.h"

namespace precon {
namespace {

using database::Row;
using database::Tx;
using decimal::Decimal;

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string Trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// The match is exact, case included: "material" is not "MATERIAL".
bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (v == s) return true;
  }
  return false;
}

void WriteTime(json::Writer& w, core::Time t) {
  w.String(core::FormatRFC3339Nano(core::InLocalZone(t)));
}

// The text for the adjustments column, in the form AdjustmentsFromJson reads back. No adjustments
// give an empty list, not null.
std::string AdjustmentsJson(const std::vector<Adjustment>& list) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const Adjustment& a : list) Write(w, a);
  w.EndArray();
  return out;
}

// Serves both the stored column and a caller's JSON. Null means no adjustments, and absent members
// become empty texts. A null item becomes a blank adjustment, which Valid then refuses for its
// empty kind, so it is not dropped unnoticed.
std::vector<Adjustment> AdjustmentsFromJson(const json::Value& list) {
  std::vector<Adjustment> out;
  if (list.IsNull()) return out;
  if (!list.IsArray()) throw core::Error(json::ErrDecode, "json: adjustments: want a list");
  for (const json::Value& item : list.Items()) {
    Adjustment a;
    if (!item.IsNull()) {
      json::ObjectReader o(item, {"kind", "value", "unit", "rounding", "source", "note"});
      a.kind = o.String("kind").value_or("");
      a.value = o.String("value").value_or("");
      a.unit = o.String("unit").value_or("");
      a.rounding = o.String("rounding").value_or("");
      a.source = o.String("source").value_or("");
      a.note = o.String("note").value_or("");
    }
    out.push_back(std::move(a));
  }
  return out;
}

// The revision columns of an input, from `first`: category, name,
// specification, resource_unit, per_work_unit, adjustments.
ResourceInput ReadInput(const Row& r, int first) {
  // Reads by position, so the six columns must come in the order kInputColumns gives them. A null
  // per_work_unit stays absent, which ComputeResource reports as a missing parameter.
  ResourceInput in;
  in.category = r.Text(first);
  in.name = r.Text(first + 1);
  in.specification = r.Text(first + 2);
  in.resource_unit = r.Text(first + 3);
  in.per_work_unit = r.OptText(first + 4);
  try {
    in.adjustments = AdjustmentsFromJson(json::Parse(r.Text(first + 5)));
  } catch (const core::Error& e) {
    throw core::Error::Wrap("read resource adjustments", e);
  }
  return in;
}

// The query must name its revision row x. The quantity is cast to text so that its decimal digits
// arrive as stored, without a detour through floating point. A column added here moves each index
// behind it in ListResources.
constexpr std::string_view kInputColumns =
    "x.category, x.name, x.specification, x.resource_unit, x.per_work_unit::text, "
    "x.adjustments::text";

// The work quantity and its version: the newest decision's, if any.
struct Basis {
  std::optional<std::string> quantity;
  std::optional<int32_t> version;
};

// Only the highest version counts. With no decision yet both fields stay empty, which
// ComputeResource answers with NO_DECISION.
Basis NewestDecision(Tx& tx, const core::Uuid& work_item_id) {
  auto row = tx.QueryRow(
      "SELECT version, adopted_quantity::text FROM precon.measurement_decisions "
      "WHERE work_item_id = $1::uuid ORDER BY version DESC LIMIT 1",
      work_item_id);
  if (!row) return {};
  return {row->Text(1), static_cast<int32_t>(row->Int64(0))};
}

std::string CalculationJson(const ResourceCalculation& c) {
  std::string out;
  json::Writer w(out);
  Write(w, c);
  return out;
}

// ListResources reads the work item, its newest decision and the resources in separate statements.
// Repeatable read gives them all one state of the database, so that a preview can't mix an old
// quantity with newer resources.
constexpr database::TxOptions kSnapshot{.isolation = database::Isolation::kRepeatableRead,
                                        .read_only = true};

}  // namespace

// Says whether an input may be saved. The absence of per_work_unit is allowed, as a draft may be
// saved before the figure is known. Category and kind need no check for NUL, since they must equal
// one of the fixed words.
bool Valid(const ResourceInput& in) {
  if (!OneOf(in.category, {"MATERIAL", "LABOR", "EQUIPMENT", "OTHER"})) return false;
  if (core::TrimSpace(in.name).empty() || core::TrimSpace(in.resource_unit).empty()) return false;
  if (in.per_work_unit && !StorableQuantity(*in.per_work_unit)) return false;
  // Texts go to the database, whose JSON cannot hold a NUL character.
  for (const std::string* s : {&in.name, &in.specification, &in.resource_unit}) {
    if (HasNul(*s)) return false;
  }
  for (size_t i = 0; i < in.adjustments.size(); ++i) {
    const Adjustment& a = in.adjustments[i];
    // Comes before the PACKAGE branch, which parses the same text as a number.
    if (!StorableQuantity(a.value)) return false;
    if (!OneOf(a.kind, {"DEDUCT", "SUPPLY_RATIO", "WASTE_PERCENT", "PACKAGE"})) return false;
    if (a.kind == "PACKAGE") {
      // A package must be the last adjustment, which also means that there is at most one. It
      // turns the amount into whole packages; a later deduction or percentage would spoil that
      // count and the remainder recorded with it.
      if (i + 1 != in.adjustments.size()) return false;
      // ComputeResource divides by the package size, so zero is refused here.
      if (Decimal::ParseQuantity(a.value).IsZero()) return false;
      if (core::TrimSpace(a.unit).empty()) return false;
      if (!OneOf(a.rounding, {"CEIL", "HALF_UP"})) return false;
    }
    for (const std::string* s : {&a.unit, &a.rounding, &a.source, &a.note}) {
      if (HasNul(*s)) return false;
    }
  }
  return true;
}

// Multiplies work quantity by amount per unit, then applies the adjustments in list order, each to
// the result of the one before. With 10 units at 2.5 kg the base is 25; DEDUCT 1 gives 24,
// WASTE_PERCENT 5 gives 25.2, and a PACKAGE of 10 kg rounded by CEIL gives 3 packages, 30 kg, with
// 4.8 left over. The default offered for adoption is then 3 in the package's unit.
ResourceCalculation ComputeResource(const std::optional<std::string>& work_quantity,
                                    std::optional<int32_t> basis_version,
                                    std::string_view work_unit, const ResourceInput& in) {
  ResourceCalculation c;
  c.basis_version = basis_version;
  c.work_quantity = work_quantity;
  c.work_unit = std::string(work_unit);
  c.per_work_unit = in.per_work_unit;
  c.resource_unit = in.resource_unit;
  c.default_unit = in.resource_unit;
  // The missing decision is reported first, even when the amount per unit is missing as well. Both
  // early returns leave the base, the result and the default amount unset.
  if (!work_quantity) {
    c.status = "NO_DECISION";
    return c;
  }
  if (!in.per_work_unit) {
    c.status = "MISSING_PARAMETER";
    return c;
  }
  // Both texts are parsed as decimals, so 0.1 stays 0.1 and a chain of steps gathers no binary
  // rounding error.
  Decimal value = Decimal::Parse(*work_quantity) * Decimal::Parse(*in.per_work_unit);
  c.base = value.String();
  for (const Adjustment& a : in.adjustments) {
    Decimal before = value;
    Decimal v = Decimal::Parse(a.value);
    // Built before the value changes, so that the step keeps the amount it started from; the
    // amount after it is filled in once the branch below has run.
    ResourceStep step{a.kind, a.value, before.String(), "", a.source, a.note};
    if (a.kind == "DEDUCT") {
      value = before - v;
    } else if (a.kind == "SUPPLY_RATIO") {
      value = before * v;
    } else if (a.kind == "WASTE_PERCENT") {
      // Multiplies before dividing: 24 with 5 percent is 24 * 105 / 100 = 25.2, with the one
      // division at the end.
      value = Decimal::Div(before * (Decimal(100) + v), Decimal(100));
    } else if (a.kind == "PACKAGE") {
      Decimal packages = Decimal::Div(before, v);
      // With 24 kg in packages of 10 there are 2.4: CEIL gives 3 and a remainder of 6, while
      // Round(0) gives 2 and a remainder of -4, less than is required. Any rounding but CEIL takes
      // the second way; Valid has let only HALF_UP through.
      Decimal count = a.rounding == "CEIL" ? packages.Ceil() : packages.Round(0);
      value = count * v;
      // For a package the parameter is shown with its units, such as "10 kg/bag", in place of the
      // bare number.
      step.parameter = a.value + " " + in.resource_unit + "/" + a.unit;
      c.package = PackageResult{v.String(),       a.unit,         a.rounding,
                                before.String(),  count.String(), value.String(),
                                (value - before).String()};
    }
    step.after = value.String();
    c.steps.push_back(std::move(step));
  }
  c.result = value.String();
  // A negative result is shown together with its steps, but gets no default amount, and
  // ConfirmResource refuses it.
  if (value.Sign() < 0) {
    c.status = "NEGATIVE";
    return c;
  }
  c.status = value.IsZero() ? "ZERO" : "OK";
  // After a package step the amount to adopt is the number of packages in the package's unit, not
  // the kilograms or metres they hold. Otherwise it is the result itself, in the resource unit set
  // at the top.
  if (c.package) {
    c.default_amount = c.package->count;
    c.default_unit = c.package->unit;
  } else {
    c.default_amount = c.result;
  }
  return c;
}

// A null gives an empty input, which Valid refuses for its empty category. Absent texts become
// empty, but an absent perWorkUnit stays absent: it means "not known yet", while an empty text
// would have to pass as a quantity.
ResourceInput ResourceInputFromJson(const json::Value& v) {
  ResourceInput in;
  if (v.IsNull()) return in;
  json::ObjectReader o(v, {"category", "name", "specification", "resourceUnit", "perWorkUnit",
                           "adjustments"});
  in.category = o.String("category").value_or("");
  in.name = o.String("name").value_or("");
  in.specification = o.String("specification").value_or("");
  in.resource_unit = o.String("resourceUnit").value_or("");
  in.per_work_unit = o.String("perWorkUnit");
  if (const json::Value* list = o.Array("adjustments")) in.adjustments = AdjustmentsFromJson(*list);
  return in;
}

// ---- the store ----

core::Time Resources::Now() const {
  // PostgreSQL keeps timestamps to the microsecond. Cutting the clock's time down to that first
  // makes the value written the same as the one read back.
  return std::chrono::floor<std::chrono::microseconds>(clock_.Now());
}

// Makes the resource and its first revision, a draft, in one transaction, so that no resource is
// left without a revision; ListResources joins the two and would not show it.
core::Uuid Resources::AddResource(const core::Context& ctx, std::string_view actor,
                                  const core::Uuid& work_item_id, const ResourceInput& in) {
  std::string by = Trimmed(actor);
  if (by.empty() || !core::StorableText(by) || !Valid(in)) throw core::Error(ErrInvalidInput);
  core::Uuid id = core::Uuid::New();
  core::Time now = Now();
  pool_.InTx(ctx, [&](Tx& tx) {
    // Selecting from work_items makes the insert its own check: an unknown work item yields no
    // row, and so none is inserted. Positions count removed resources too, so a removed resource's
    // place at the end isn't given out again. Should two share a position, the list falls back on
    // creation time and id.
    auto res = tx.Exec(
        "INSERT INTO precon.resources (id, work_item_id, position, created_at) "
        "SELECT $1::uuid, w.id, "
        "  1 + coalesce((SELECT max(position) FROM precon.resources "
        "                WHERE work_item_id = w.id), 0), $3 "
        "FROM precon.work_items w WHERE w.id = $2::uuid",
        id, work_item_id, now);
    if (res.AffectedRows() == 0) throw core::Error(ErrNotFound);
    tx.Exec(
        "INSERT INTO precon.resource_revisions (resource_id, revision, category, name, "
        "  specification, resource_unit, per_work_unit, adjustments, saved_by, saved_at, status) "
        "VALUES ($1::uuid, 1, $2, $3, $4, $5, $6::numeric, $7::jsonb, $8, $9, 'DRAFT')",
        id, in.category, Trimmed(in.name), Trimmed(in.specification), Trimmed(in.resource_unit),
        in.per_work_unit, AdjustmentsJson(in.adjustments), by, now);
  });
  return id;
}

// Saves an edit. A draft is rewritten in place, while a confirmed revision stays as it is and the
// edit becomes the next draft: with revision 2 confirmed, the first edit makes draft 3 and a
// second edit rewrites draft 3.
void Resources::UpdateResource(const core::Context& ctx, std::string_view actor,
                               const core::Uuid& resource_id, const ResourceInput& in) {
  std::string by = Trimmed(actor);
  if (by.empty() || !core::StorableText(by) || !Valid(in)) throw core::Error(ErrInvalidInput);
  core::Time now = Now();
  pool_.InTx(ctx, [&](Tx& tx) {
    // Locks the resource's row until the transaction ends. Without the lock two edits could both
    // read the same newest revision and both try to insert the next number, or an edit could
    // change a draft just as it is being confirmed.
    if (!tx.QueryRow("SELECT 1 FROM precon.resources "
                     "WHERE id = $1::uuid AND removed_at IS NULL FOR UPDATE",
                     resource_id)) {
      throw core::Error(ErrNotFound);
    }
    // A fresh statement after the lock sees revisions committed while waiting.
    auto cur = tx.QueryRow(
        "SELECT revision, status FROM precon.resource_revisions "
        "WHERE resource_id = $1::uuid ORDER BY revision DESC LIMIT 1",
        resource_id);
    if (!cur) throw core::Error(ErrNotFound);
    int64_t revision = cur->Int64(0);
    std::string adjustments = AdjustmentsJson(in.adjustments);
    // The confirmed row must keep its values, because its adopted amount and frozen calculation
    // belong to them, and sheet lines refer to it by number.
    if (cur->Text(1) == "CONFIRMED") {
      tx.Exec(
          "INSERT INTO precon.resource_revisions (resource_id, revision, category, name, "
          "  specification, resource_unit, per_work_unit, adjustments, saved_by, saved_at, "
          "  status) "
          "VALUES ($1::uuid, $2, $3, $4, $5, $6, $7::numeric, $8::jsonb, $9, $10, 'DRAFT')",
          resource_id, revision + 1, in.category, Trimmed(in.name), Trimmed(in.specification),
          Trimmed(in.resource_unit), in.per_work_unit, adjustments, by, now);
      return;
    }
    // Status and the confirmation columns are left alone: the row is a draft and stays one. The
    // saver and the time are replaced, so they tell of the last edit only.
    tx.Exec(
        "UPDATE precon.resource_revisions SET category = $3, name = $4, specification = $5, "
        "  resource_unit = $6, per_work_unit = $7::numeric, adjustments = $8::jsonb, "
        "  saved_by = $9, saved_at = $10 "
        "WHERE resource_id = $1::uuid AND revision = $2",
        resource_id, revision, in.category, Trimmed(in.name), Trimmed(in.specification),
        Trimmed(in.resource_unit), in.per_work_unit, adjustments, by, now);
  });
}

// Only marks the resource as removed; its row and its revisions stay. Removing it a second time
// matches no row and gives ErrNotFound, like an unknown id.
void Resources::RemoveResource(const core::Context& ctx, const core::Uuid& resource_id) {
  auto res = pool_.WithConn(ctx, [&](database::Conn& c) {
    return c.Exec(
        "UPDATE precon.resources SET removed_at = $2 WHERE id = $1::uuid AND removed_at IS NULL",
        resource_id, Now());
  });
  if (res.AffectedRows() == 0) throw core::Error(ErrNotFound);
}

// Gives the resources that are not removed, each at its newest revision, with a preview worked out
// afresh. An unknown work item throws, while a known one without resources gives an empty list.
std::vector<Resource> Resources::ListResources(const core::Context& ctx,
                                               const core::Uuid& work_item_id) {
  return pool_.InTx(
      ctx,
      [&](Tx& tx) {
        std::optional<WorkItem> item = ReadWorkItem(tx, work_item_id);
        if (!item) throw core::Error(ErrNotFound);
        Basis basis = NewestDecision(tx, work_item_id);
        std::vector<Resource> out;
        // The lateral join picks the newest revision of each resource. The last column is the
        // newest confirmed one, which is older than the revision shown when a draft has followed
        // it. Indexes below count the id as 0, the revision as 1 and the input as 2 to 7.
        for (const Row& r : tx.Exec(
                 std::string("SELECT r.id::text, x.revision, ") + std::string(kInputColumns) +
                     ", x.saved_by, x.saved_at, x.status, x.basis_decision_version, "
                     "x.adopted_quantity::text, x.adopted_unit, x.reason, x.confirmed_by, "
                     "x.confirmed_at, x.calculation::text, "
                     "(SELECT max(c.revision) FROM precon.resource_revisions c "
                     " WHERE c.resource_id = r.id AND c.status = 'CONFIRMED') "
                     "FROM precon.resources r "
                     "JOIN LATERAL (SELECT * FROM precon.resource_revisions v "
                     "  WHERE v.resource_id = r.id ORDER BY v.revision DESC LIMIT 1) x ON true "
                     "WHERE r.work_item_id = $1::uuid AND r.removed_at IS NULL "
                     "ORDER BY r.position, r.created_at, r.id",
                 work_item_id)) {
          Resource res;
          res.id = core::Uuid::Parse(r.Text(0));
          res.revision = static_cast<int32_t>(r.Int64(1));
          res.input = ReadInput(r, 2);
          res.saved_by = r.Text(8);
          res.saved_at = r.Time(9);
          res.status = r.Text(10);
          if (auto v = r.OptInt64(11)) res.basis_decision_version = static_cast<int32_t>(*v);
          res.adopted_quantity = r.OptText(12);
          res.adopted_unit = r.OptText(13);
          res.reason = r.OptText(14);
          res.confirmed_by = r.OptText(15);
          res.confirmed_at = r.OptTime(16);
          if (res.status == "CONFIRMED") {
            if (auto calc = r.OptText(17)) res.confirmed_calculation = CompactJson(*calc);
          }
          if (auto v = r.OptInt64(18)) res.last_confirmed_revision = static_cast<int32_t>(*v);
          // Made from the newest decision even for a confirmed revision. When the work has been
          // measured again since, the preview differs from the confirmed calculation, which keeps
          // the old basis.
          res.preview = ComputeResource(basis.quantity, basis.version, item->unit, res.input);
          out.push_back(std::move(res));
        }
        return out;
      },
      kSnapshot);
}

// Turns the newest draft into a confirmed revision with the amount and unit adopted. The
// calculation is made again here from stored data, not taken from the caller, and stored with the
// version of the decision it rests on.
void Resources::ConfirmResource(const core::Context& ctx, const core::Uuid& resource_id,
                                std::string_view adopted, std::string_view adopted_unit,
                                std::string_view reason, std::string_view actor) {
  std::string amount = Trimmed(adopted);
  std::string unit = Trimmed(adopted_unit);
  std::string why = Trimmed(reason);
  std::string by = Trimmed(actor);
  // An empty reason passes at this point; whether one is needed is known only once the default has
  // been worked out.
  if (by.empty() || unit.empty() || !StorableQuantity(amount)) throw core::Error(ErrInvalidInput);
  for (const std::string* s : {&unit, &why, &by}) {
    if (!core::StorableText(*s)) throw core::Error(ErrInvalidInput);
  }
  core::Time now = Now();
  pool_.InTx(ctx, [&](Tx& tx) {
    // The preview is computed under the resource's row lock, which edits
    // take too, so the frozen calculation is that of the revision confirmed.
    auto head = tx.QueryRow(
        "SELECT work_item_id::text FROM precon.resources "
        "WHERE id = $1::uuid AND removed_at IS NULL FOR UPDATE",
        resource_id);
    if (!head) throw core::Error(ErrNotFound);
    core::Uuid work_item_id = core::Uuid::Parse(head->Text(0));
    auto cur = tx.QueryRow(std::string("SELECT x.revision, x.status, ") +
                               std::string(kInputColumns) +
                               " FROM precon.resource_revisions x WHERE x.resource_id = $1::uuid "
                               "ORDER BY x.revision DESC LIMIT 1",
                           resource_id);
    if (!cur) throw core::Error(ErrNotFound);
    // Looks only at the newest revision. An older confirmed one doesn't stand in the way of
    // confirming a draft that follows it.
    if (cur->Text(1) == "CONFIRMED") throw core::Error(ErrAlreadyConfirmed);
    int64_t revision = cur->Int64(0);
    ResourceInput in = ReadInput(*cur, 2);
    std::optional<WorkItem> item = ReadWorkItem(tx, work_item_id);
    if (!item) throw core::Error(ErrNotFound);
    Basis basis = NewestDecision(tx, work_item_id);
    ResourceCalculation preview = ComputeResource(basis.quantity, basis.version, item->unit, in);
    // ZERO may be confirmed, as nothing needed is a valid outcome. The other states have no
    // default amount to compare with.
    if (preview.status != "OK" && preview.status != "ZERO") {
      throw core::Error(ErrNotConfirmableResource);
    }
    // Amounts are compared as numbers, so "3" and "3.0" are the same; units must match as text.
    // With a default of 3 bags, adopting 30 kg needs a reason even if the bags hold just that
    // much.
    bool needs_reason =
        !(unit == preview.default_unit && SameDecimal(amount, preview.default_amount));
    if (needs_reason && why.empty()) throw core::Error(ErrReasonRequired);
    // The status in the condition lets only a draft be changed, so a confirmation already stored
    // can't be overwritten; no row changed is reported as already confirmed.
    auto res = tx.Exec(
        "UPDATE precon.resource_revisions SET status = 'CONFIRMED', basis_decision_version = $3, "
        "  calculation = $4::jsonb, adopted_quantity = $5::numeric, adopted_unit = $6, "
        "  reason = $7, confirmed_by = $8, confirmed_at = $9 "
        "WHERE resource_id = $1::uuid AND revision = $2 AND status = 'DRAFT'",
        resource_id, revision, preview.basis_version, CalculationJson(preview), amount, unit, why,
        by, now);
    if (res.AffectedRows() == 0) throw core::Error(ErrAlreadyConfirmed);
  });
}

// Adds a sheet line from the newest confirmed revision. A draft made since has no effect on it.
core::Uuid Resources::AddResourceToSheet(const core::Context& ctx, const core::Uuid& sheet_id,
                                         const core::Uuid& resource_id) {
  core::Time now = Now();
  return pool_.InTx(ctx, [&](Tx& tx) {
    // The newest confirmed revision, whatever drafts follow it.
    auto row = tx.QueryRow(
        "SELECT x.revision, x.basis_decision_version, x.name, x.specification, x.adopted_unit, "
        "  x.adopted_quantity::text, w.id::text, w.scope "
        "FROM precon.resources r "
        "JOIN precon.resource_revisions x ON x.resource_id = r.id AND x.status = 'CONFIRMED' "
        "JOIN precon.work_items w ON w.id = r.work_item_id "
        "WHERE r.id = $1::uuid AND r.removed_at IS NULL "
        "ORDER BY x.revision DESC LIMIT 1",
        resource_id);
    // An unknown resource, a removed one and one not yet confirmed all find no row and give the
    // same error.
    if (!row) throw core::Error(ErrNoDecision);
    // Filled by position: the kind of line, then name, specification, adopted unit, adopted
    // quantity and the work item's scope.
    LineInput in{"RESOURCE",      row->Text(2), row->Text(3), row->Text(4),
                 row->OptText(5), row->Text(7)};
    // Records which revision and which decision the line came from, so that it can later be told
    // whether either has moved on. A confirmed revision has a decision version, because without a
    // decision it can't be confirmed.
    LineSource source;
    source.source_work_item_id = core::Uuid::Parse(row->Text(6));
    source.source_decision_version = static_cast<int32_t>(row->Int64(1));
    source.source_resource_id = resource_id;
    source.source_resource_revision = static_cast<int32_t>(row->Int64(0));
    return InsertLine(tx, sheet_id, in, source, now);
  });
}

// Adds up what several resources of a project have in common. They belong together when category,
// name, specification and adopted unit are all equal as text: 3 bags and 4.5 bags give 7.5, while
// the same material adopted in kg forms a group of its own.
std::vector<ResourceGroup> Resources::ResourceGroups(const core::Context& ctx,
                                                     const core::Uuid& project_id) {
  struct Member {
    ResourceMember m;
    std::string category, name, specification, unit;
  };
  std::vector<Member> rows = pool_.WithConn(ctx, [&](database::Conn& c) {
    std::vector<Member> out;
    for (const Row& r : c.Exec(
             "SELECT x.category, x.name, x.specification, x.adopted_unit, r.id::text, "
             "  x.revision, w.id::text, w.name, x.adopted_quantity::text, w.scope "
             "FROM precon.work_items w "
             "JOIN precon.resources r ON r.work_item_id = w.id AND r.removed_at IS NULL "
             "JOIN LATERAL (SELECT * FROM precon.resource_revisions v "
             "  WHERE v.resource_id = r.id AND v.status = 'CONFIRMED' "
             "  ORDER BY v.revision DESC LIMIT 1) x ON true "
             "WHERE w.project_id = $1::uuid ORDER BY r.id",
             project_id)) {
      Member m;
      m.category = r.Text(0);
      m.name = r.Text(1);
      m.specification = r.Text(2);
      m.unit = r.Text(3);
      m.m.resource_id = core::Uuid::Parse(r.Text(4));
      m.m.revision = static_cast<int32_t>(r.Int64(5));
      m.m.work_item_id = core::Uuid::Parse(r.Text(6));
      m.m.work_item_name = r.Text(7);
      m.m.quantity = r.Text(8);
      m.m.scope = r.Text(9);
      out.push_back(std::move(m));
    }
    return out;
  });
  std::vector<ResourceGroup> groups;
  std::vector<Decimal> totals;
  // Maps a key to its place in `groups` and `totals`, which grow together and share their indexes.
  // The groups keep the order in which their first member came, by resource id, and not the sorted
  // order of the map.
  std::map<std::tuple<std::string, std::string, std::string, std::string>, size_t> index;
  for (Member& row : rows) {
    auto key = std::make_tuple(row.category, row.name, row.specification, row.unit);
    // The size before the insertion is the index the new group will have. If the key is already
    // there, the stored index stands and this value is ignored.
    auto [it, added] = index.try_emplace(key, groups.size());
    if (added) {
      groups.push_back({row.category, row.name, row.specification, row.unit, "", {}});
      totals.emplace_back();
    }
    // The quantity is read here, before the next line moves the member away.
    totals[it->second] += Decimal::Parse(row.m.quantity);
    groups[it->second].members.push_back(std::move(row.m));
  }
  std::vector<ResourceGroup> out;
  for (size_t i = 0; i < groups.size(); ++i) {
    // A group of one adds nothing up, so only those with at least two members are given.
    if (groups[i].members.size() < 2) continue;
    groups[i].total = totals[i].String();
    out.push_back(std::move(groups[i]));
  }
  return out;
}

// ---- JSON ----

void Write(json::Writer& w, const Adjustment& v) {
  w.BeginObject();
  // These names are also the ones AdjustmentsFromJson reads from the stored column, so renaming
  // one here would cut off the adjustments already saved.
  w.Key("kind").String(v.kind);
  w.Key("value").String(v.value);
  w.Key("unit").String(v.unit);
  w.Key("rounding").String(v.rounding);
  w.Key("source").String(v.source);
  w.Key("note").String(v.note);
  w.EndObject();
}

namespace {
void WriteStep(json::Writer& w, const ResourceStep& v) {
  w.BeginObject();
  w.Key("kind").String(v.kind);
  w.Key("parameter").String(v.parameter);
  w.Key("before").String(v.before);
  w.Key("after").String(v.after);
  w.Key("source").String(v.source);
  w.Key("note").String(v.note);
  w.EndObject();
}

// The amount required, the total supplied and the remainder are in the resource unit, while the
// count is in packages: 25.2 required in packages of 10 gives a count of 3, a total of 30 and a
// remainder of 4.8.
void WritePackage(json::Writer& w, const PackageResult& v) {
  w.BeginObject();
  w.Key("size").String(v.size);
  w.Key("unit").String(v.unit);
  w.Key("rounding").String(v.rounding);
  w.Key("required").String(v.required);
  w.Key("count").String(v.count);
  w.Key("supplyTotal").String(v.supply_total);
  w.Key("remainder").String(v.remainder);
  w.EndObject();
}

// Writes members only, into an object the caller has opened and will close, so that a resource
// shows its input beside its own members and not nested below them.
void InputMembers(json::Writer& w, const ResourceInput& v) {
  w.Key("category").String(v.category);
  w.Key("name").String(v.name);
  w.Key("specification").String(v.specification);
  w.Key("resourceUnit").String(v.resource_unit);
  w.Key("perWorkUnit").OptString(v.per_work_unit);
  w.Key("adjustments").BeginArray();
  for (const Adjustment& a : v.adjustments) Write(w, a);
  w.EndArray();
}
}  // namespace

void Write(json::Writer& w, const ResourceCalculation& v) {
  // ConfirmResource stores this same text, and it is later handed out unparsed. A change of shape
  // here therefore reaches new confirmations only; the older ones keep the form they were saved
  // in.
  w.BeginObject();
  w.Key("status").String(v.status);
  w.Key("basisVersion");
  w.Opt(v.basis_version, [](json::Writer& o, int32_t n) { o.Int(n); });
  w.Key("workQuantity").OptString(v.work_quantity);
  w.Key("workUnit").String(v.work_unit);
  w.Key("perWorkUnit").OptString(v.per_work_unit);
  w.Key("base").OptString(v.base);
  w.Key("steps").BeginArray();
  for (const ResourceStep& s : v.steps) WriteStep(w, s);
  w.EndArray();
  w.Key("result").OptString(v.result);
  w.Key("resourceUnit").String(v.resource_unit);
  w.Key("package");
  w.Opt(v.package, WritePackage);
  w.Key("defaultAmount").OptString(v.default_amount);
  w.Key("defaultUnit").String(v.default_unit);
  w.EndObject();
}

void Write(json::Writer& w, const Resource& v) {
  auto opt_int = [](json::Writer& o, int32_t n) { o.Int(n); };
  w.BeginObject();
  w.Key("id").String(v.id.String());
  w.Key("revision").Int(v.revision);
  // Laid flat, with the same member names ResourceInputFromJson takes.
  InputMembers(w, v.input);
  w.Key("savedBy").String(v.saved_by);
  w.Key("savedAt");
  WriteTime(w, v.saved_at);
  w.Key("status").String(v.status);
  w.Key("basisDecisionVersion");
  w.Opt(v.basis_decision_version, opt_int);
  w.Key("adoptedQuantity").OptString(v.adopted_quantity);
  w.Key("adoptedUnit").OptString(v.adopted_unit);
  w.Key("reason").OptString(v.reason);
  w.Key("confirmedBy").OptString(v.confirmed_by);
  w.Key("confirmedAt");
  w.Opt(v.confirmed_at, WriteTime);
  w.Key("lastConfirmedRevision");
  w.Opt(v.last_confirmed_revision, opt_int);
  w.Key("preview");
  Write(w, v.preview);
  w.Key("confirmedCalculation");
  // Already JSON text, so it goes in as it is; written as a string it would reach the client
  // quoted. A revision not confirmed has none and shows null.
  if (v.confirmed_calculation) w.Raw(*v.confirmed_calculation); else w.Null();
  w.EndObject();
}

void Write(json::Writer& w, const ResourceGroup& v) {
  w.BeginObject();
  w.Key("category").String(v.category);
  w.Key("name").String(v.name);
  w.Key("specification").String(v.specification);
  w.Key("unit").String(v.unit);
  // The total is in the group's unit, which its members share, so their quantities can be added
  // without conversion.
  w.Key("total").String(v.total);
  w.Key("members").BeginArray();
  for (const ResourceMember& m : v.members) {
    w.BeginObject();
    w.Key("resourceId").String(m.resource_id.String());
    w.Key("revision").Int(m.revision);
    w.Key("workItemId").String(m.work_item_id.String());
    w.Key("workItemName").String(m.work_item_name);
    w.Key("quantity").String(m.quantity);
    w.Key("scope").String(m.scope);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace precon
