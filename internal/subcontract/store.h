// The subcontract side's store. For now it serves what preconstruction reads
// from it: planned and awarded quantities per demand line.
#pragma once

#include "internal/platform/core/clock.h"
#include "internal/platform/database/database.h"
#include "internal/transfer/transfer.h"

namespace subcontract {

class Store final : public transfer::PlanReader {
 public:
  Store(database::Pool& pool, const core::Clock& clock) : pool_(pool), clock_(clock) {}

  // Every given id gets a plan: the requested quantities of package lines
  // still drawn from it, and the quantities of quoted lines of awards not
  // revoked; the database's numeric text, "0" when there is nothing.
  std::unordered_map<core::Uuid, transfer::LinePlan> LinePlans(
      const core::Context& ctx, const std::vector<core::Uuid>& line_ids) override;

 private:
  database::Pool& pool_;
  const core::Clock& clock_;
};

}  // namespace subcontract
