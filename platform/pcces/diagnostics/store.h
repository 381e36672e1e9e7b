// Diagnostics jobs kept per owner in `pcces_diagnostic_jobs`: the two
// uploaded files as sent and the report, whose decisions change under a
// revision check.
#pragma once

#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/database/database.h"
#include "platform/pcces/diagnostics/analysis.h"
#include "platform/pcces/diagnostics/jobs.h"

namespace pcces::diagnostics {

// Another owner's job is never seen: it reads as absent.
class Repository {
 public:
  virtual ~Repository() = default;
  // Stores a new job at revision 1 with both files.
  virtual void Create(const core::Context& ctx, const core::Uuid& owner, const Job& job,
                      std::string_view source, std::string_view dictionary) = 0;
  // The owner's 50 newest jobs, newest first.
  virtual std::vector<Summary> List(const core::Context& ctx, const core::Uuid& owner) = 0;
  // Throws core::ErrNotFound when the owner has no such job.
  virtual Job Read(const core::Context& ctx, const core::Uuid& owner, const core::Uuid& id) = 0;
  // Replaces the decision list (ApplyDecisions) and returns the updated job.
  // Throws core::ErrNotFound, core::ErrConflict (also when another update
  // wrote first) or ErrInvalid.
  virtual Job Update(const core::Context& ctx, const core::Uuid& owner, const core::Uuid& id,
                     const DecisionInput& input) = 0;
};

class PostgresStore final : public Repository {
 public:
  // The pool must outlive the store.
  explicit PostgresStore(database::Pool& pool) : pool_(pool) {}

  void Create(const core::Context& ctx, const core::Uuid& owner, const Job& job,
              std::string_view source, std::string_view dictionary) override;
  std::vector<Summary> List(const core::Context& ctx, const core::Uuid& owner) override;
  Job Read(const core::Context& ctx, const core::Uuid& owner, const core::Uuid& id) override;
  Job Update(const core::Context& ctx, const core::Uuid& owner, const core::Uuid& id,
             const DecisionInput& input) override;

 private:
  database::Pool& pool_;
};

}  // namespace pcces::diagnostics
