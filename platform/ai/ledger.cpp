/*
 * Records a model call in two steps: CreatePending inserts the row, and Finalize later fills in
 * the outcome of the row with the same id. Finalize must follow a committed insert, and it
 * succeeds once per row, because its UPDATE matches on the PENDING status that it replaces.
 */
#include "platform/ai/ledger.h"

#include <optional>
#include <string>

#include "internal/platform/core/text.h"
#include "internal/platform/database/database.h"

namespace ai {
namespace {

// Returns the trimmed text, so " x " is stored as "x" and "  " as null.
std::optional<std::string> NullIfBlank(std::string_view s) {
  std::string_view t = core::TrimSpace(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Does no trimming: a single space is kept as it is.
std::optional<std::string> NullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// Counts that arrive without REPORTED metadata are dropped to null, so a stored number means the
// provider reported it.
std::optional<int64_t> Count(const Usage& u, const std::optional<int64_t>& c) {
  if (u.metadata != kUsageReported) return std::nullopt;
  return c;
}

}  // namespace

void PostgresUsageLedger::CreatePending(const core::Context& ctx,
                                        const UsageAttempt& a) {
  pool_.WithConn(ctx, [&](database::Conn& c) {
    c.Exec(
        "INSERT INTO ai_usage_ledger (id, actor_id, company_organization_id, "
        "logical_job_id,"
        " ai_job_id, task_type, contract_version, provider, configured_model, "
        "status, started_at)"
        " VALUES ($1::uuid, $2::uuid, $3::uuid, $4::uuid, $5::uuid, $6, $7, "
        "$8, $9, $10, $11)",
        a.id, a.actor_id, a.company_organization_id, a.logical_job_id,
        a.ai_job_id, a.task_type, a.contract_version, a.provider,
        a.configured_model, a.status, a.started_at);
  });
}

void PostgresUsageLedger::Finalize(const core::Context& ctx,
                                   const UsageFinalization& f) {
  const Usage& u = f.usage;
  // The resolved model is stored as reported; only a blank one counts as none.
  std::optional<std::string> resolved;
  if (NullIfBlank(u.resolved_model)) resolved = u.resolved_model;
  auto result = pool_.WithConn(ctx, [&](database::Conn& c) {
    return c.Exec(
        "UPDATE ai_usage_ledger SET status = $2, resolved_model = $3, "
        "provider_request_id = $4,"
        " metadata_status = $5, failure_code = $6, input_tokens = $7, "
        "output_tokens = $8,"
        " cached_input_tokens = $9, cache_creation_tokens = $10, "
        "reasoning_tokens = $11,"
        " total_tokens = $12, finished_at = $13"
        " WHERE id = $1::uuid AND status = 'PENDING'",
        f.attempt_id, f.status, resolved, NullIfBlank(u.provider_request_id),
        NullIfEmpty(u.metadata), NullIfEmpty(f.failure_code),
        Count(u, u.input_tokens), Count(u, u.output_tokens),
        Count(u, u.cached_input_tokens), Count(u, u.cache_creation_tokens),
        Count(u, u.reasoning_tokens), Count(u, u.total_tokens), f.finished_at);
  });
  // Zero rows means that the id is unknown or the row has already left PENDING; the UPDATE does
  // not tell which.
  if (result.AffectedRows() != 1) throw core::Error(database::ErrNoRows);
}

}  // namespace ai
