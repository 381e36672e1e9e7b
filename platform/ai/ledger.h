// The usage ledger of model calls over the table ai_usage_ledger. A row is
// written PENDING before the provider is contacted and moves once to a final
// state; the table's trigger refuses any other change and every delete.
#pragma once

#include "platform/ai/model.h"

namespace database {
class Pool;
}

namespace ai {

class PostgresUsageLedger final : public UsageLedger {
 public:
  explicit PostgresUsageLedger(database::Pool& pool) : pool_(pool) {}

  // Inserts the pending row; database errors pass through.
  void CreatePending(const core::Context& ctx,
                     const UsageAttempt& attempt) override;
  // Updates the attempt's row while it is still PENDING: resolved model and
  // request id (null when blank), metadata and failure code (null when
  // empty), token counts only when usage was reported. No pending row:
  // database::ErrNoRows.
  void Finalize(const core::Context& ctx,
                const UsageFinalization& finalization) override;

 private:
  database::Pool& pool_;
};

}  // namespace ai
