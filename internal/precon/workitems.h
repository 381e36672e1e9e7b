// Work items, their measurement drafts and calculations, append-only
// decisions, lines added from decisions and the trace of a line back to them.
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
#include "internal/platform/httpserver/router.h"
#include "internal/precon/sources.h"

namespace precon {

struct WorkItem {
  core::Uuid id;
  core::Uuid project_id;
  std::string code;
  std::string name;
  std::string specification;
  std::string unit;
  std::string dimension;  // LENGTH, AREA, VOLUME, COUNT, WEIGHT, OTHER
  std::string scope;
  core::Time created_at;
};

// One entry of a measurement draft, stored as sent.
struct Step {
  std::string kind;  // INCLUDE, DEDUCT, MANUAL_ADD, MANUAL_DEDUCT
  std::optional<core::Uuid> observation_id;
  std::string purpose;
  std::optional<std::string> value;
  std::string unit;
  std::string reason;
};

struct StepResult {
  Step step;
  std::optional<Observation> observation;
  std::optional<std::string> element;
  std::optional<std::string> global_id;
  std::optional<core::Uuid> source_id;
  std::optional<std::string> input_value;
  std::optional<std::string> input_unit;
  std::optional<std::string> converted;
  std::vector<std::string> problems;
};

struct Calculation {
  WorkItem work_item;
  std::vector<StepResult> steps;
  std::optional<std::string> candidate;  // absent while pending
  bool pending = true;
};

struct Decision {
  core::Uuid work_item_id;
  int32_t version = 0;
  std::string calculation;  // JSON, compact
  std::optional<std::string> candidate;
  std::string adopted;
  std::string unit;
  std::string reason;
  std::string confirmed_by;
  core::Time confirmed_at;
};

struct Trace {
  core::Uuid line_id;
  int32_t line_revision = 0;
  std::optional<std::string> line_quantity;
  std::optional<WorkItem> work_item;
  std::optional<Decision> decision;
};

class WorkItems {
 public:
  WorkItems(database::Pool& pool, const core::Clock& clock) : pool_(pool), clock_(clock) {}

  // Stores a new work item of the project (id and time taken here).
  // ErrInvalidInput for a blank name or unit, an unknown dimension or a
  // table unit of another dimension; ErrNotFound for an unknown project.
  WorkItem CreateWorkItem(const core::Context& ctx, const core::Uuid& project_id,
                          const WorkItem& in);
  // The project's work items by code, then creation time.
  std::vector<WorkItem> ListWorkItems(const core::Context& ctx, const core::Uuid& project_id);

  // Replaces the work item's draft and answers its calculation. The first
  // invalid step refuses the whole list (ErrInvalidInput), keeping the old
  // draft.
  Calculation SaveMeasurementDraft(const core::Context& ctx, const core::Uuid& work_item_id,
                                   const std::vector<Step>& steps);
  // The calculation of the current draft; ErrNotFound for an unknown item.
  Calculation Calculate(const core::Context& ctx, const core::Uuid& work_item_id);

  // Appends the next decision version on the current calculation and answers
  // the row inserted. ErrReasonRequired when the adopted quantity is not the
  // candidate and no reason is given.
  Decision ConfirmDecision(const core::Context& ctx, const core::Uuid& work_item_id,
                           std::string_view adopted, std::string_view reason,
                           std::string_view actor);
  // Newest first; an unknown work item has none.
  std::vector<Decision> Decisions(const core::Context& ctx, const core::Uuid& work_item_id);

  // Adds the newest decision to the sheet as a draft line citing it.
  // ErrNoDecision when the work item has none.
  core::Uuid AddDecisionToSheet(const core::Context& ctx, const core::Uuid& sheet_id,
                                const core::Uuid& work_item_id);
  // The line revision with the work item and decision it cites.
  Trace TraceLine(const core::Context& ctx, const core::Uuid& line_id, int64_t revision);

 private:
  core::Time Now() const;

  database::Pool& pool_;
  const core::Clock& clock_;
};

// Reads within the caller's transaction, for the resource operations that
// build on a work item.
std::optional<WorkItem> ReadWorkItem(database::Tx& tx, const core::Uuid& id);
// Newest first.
std::vector<Decision> ReadDecisions(database::Tx& tx, const core::Uuid& work_item_id);

// A list of steps as JSON writes it (null reads as none). Wrong types and
// unknown members throw json::ErrDecode; a malformed observation id throws.
std::vector<Step> StepsFromJson(const json::Value& list);

void Write(json::Writer& w, const WorkItem& v);
void Write(json::Writer& w, const Step& v);
void Write(json::Writer& w, const StepResult& v);
void Write(json::Writer& w, const Calculation& v);
void Write(json::Writer& w, const Decision& v);
void Write(json::Writer& w, const Trace& v);

class Resources;
// Registers the measurement and resource routes under "/api/v1/precon/".
// Both stores must outlive the router.
void RegisterWorkItems(httpserver::Router& router, WorkItems& items, Resources& resources);

// A JSON text as one compact value, members in their stored order.
std::string CompactJson(std::string_view text);

}  // namespace precon
