// Resource requirements of work items: inputs with their adjustments, the
// computed preview, confirmation, lines from resources and resource groups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/database/database.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"

namespace precon {

// One adjustment, stored as sent.
struct Adjustment {
  std::string kind;  // DEDUCT, SUPPLY_RATIO, WASTE_PERCENT, PACKAGE
  std::string value;
  std::string unit;
  std::string rounding;  // CEIL or HALF_UP for PACKAGE
  std::string source;
  std::string note;
};

struct ResourceInput {
  std::string category;  // MATERIAL, LABOR, EQUIPMENT, OTHER
  std::string name;
  std::string specification;
  std::string resource_unit;
  std::optional<std::string> per_work_unit;
  std::vector<Adjustment> adjustments;
};

struct ResourceStep {
  std::string kind, parameter, before, after, source, note;
};

struct PackageResult {
  std::string size, unit, rounding, required, count, supply_total, remainder;
};

struct ResourceCalculation {
  std::string status;  // NO_DECISION, MISSING_PARAMETER, NEGATIVE, ZERO, OK
  std::optional<int32_t> basis_version;
  std::optional<std::string> work_quantity;
  std::string work_unit;
  std::optional<std::string> per_work_unit;
  std::optional<std::string> base;
  std::vector<ResourceStep> steps;
  std::optional<std::string> result;
  std::string resource_unit;
  std::optional<PackageResult> package;
  std::optional<std::string> default_amount;
  std::string default_unit;
};

// One live resource at its newest revision.
struct Resource {
  core::Uuid id;
  int32_t revision = 0;
  ResourceInput input;
  std::string saved_by;
  core::Time saved_at;
  std::string status;  // DRAFT or CONFIRMED
  std::optional<int32_t> basis_decision_version;
  std::optional<std::string> adopted_quantity, adopted_unit, reason, confirmed_by;
  std::optional<core::Time> confirmed_at;
  std::optional<int32_t> last_confirmed_revision;
  ResourceCalculation preview;
  std::optional<std::string> confirmed_calculation;  // JSON, compact
};

struct ResourceMember {
  core::Uuid resource_id;
  int32_t revision = 0;
  core::Uuid work_item_id;
  std::string work_item_name;
  std::string quantity;
  std::string scope;
};

struct ResourceGroup {
  std::string category, name, specification, unit, total;
  std::vector<ResourceMember> members;
};

// True when the input may be stored: a known category, a name and a unit,
// a per-work-unit amount in plain decimal notation or none, adjustments of
// known kinds with decimal values, and at most one PACKAGE adjustment, last,
// with a size above zero, a unit and the rounding CEIL or HALF_UP.
bool Valid(const ResourceInput& in);

// The requirement from the work quantity of the newest decision (none when
// the work item has no decision). Pure.
ResourceCalculation ComputeResource(const std::optional<std::string>& work_quantity,
                                    std::optional<int32_t> basis_version,
                                    std::string_view work_unit, const ResourceInput& in);

class Resources {
 public:
  Resources(database::Pool& pool, const core::Clock& clock) : pool_(pool), clock_(clock) {}

  // A new resource with its first draft revision; ErrNotFound for an
  // unknown work item.
  core::Uuid AddResource(const core::Context& ctx, std::string_view actor,
                         const core::Uuid& work_item_id, const ResourceInput& in);
  // Changes the draft in place, or adds the next draft after a confirmed
  // revision.
  void UpdateResource(const core::Context& ctx, std::string_view actor,
                      const core::Uuid& resource_id, const ResourceInput& in);
  // Removal keeps the revisions and the lines citing them.
  void RemoveResource(const core::Context& ctx, const core::Uuid& resource_id);
  // The work item's live resources with their previews, by position.
  std::vector<Resource> ListResources(const core::Context& ctx, const core::Uuid& work_item_id);
  // Confirms the newest draft revision on its preview, computed under the
  // resource's row lock. ErrNotConfirmableResource unless the preview is OK
  // or ZERO; ErrReasonRequired when the adoption differs from the default.
  void ConfirmResource(const core::Context& ctx, const core::Uuid& resource_id,
                       std::string_view adopted, std::string_view adopted_unit,
                       std::string_view reason, std::string_view actor);
  // Adds the newest confirmed revision to the sheet as a draft line citing
  // it; ErrNoDecision when there is none.
  core::Uuid AddResourceToSheet(const core::Context& ctx, const core::Uuid& sheet_id,
                                const core::Uuid& resource_id);
  // Confirmed resources of the project that share category, name,
  // specification and adopted unit, in groups of two or more.
  std::vector<ResourceGroup> ResourceGroups(const core::Context& ctx,
                                            const core::Uuid& project_id);

 private:
  core::Time Now() const;

  database::Pool& pool_;
  const core::Clock& clock_;
};

// The member `resource` of a body; wrong types and unknown members throw
// json::ErrDecode.
ResourceInput ResourceInputFromJson(const json::Value& v);

void Write(json::Writer& w, const Adjustment& v);
void Write(json::Writer& w, const ResourceCalculation& v);
void Write(json::Writer& w, const Resource& v);
void Write(json::Writer& w, const ResourceGroup& v);

}  // namespace precon
