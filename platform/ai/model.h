// The model client contract: every feature that asks a language model for
// structured data calls ModelClient::CompleteJSON, which fills the caller's
// target with an answer that passed the caller's JSON Schema, or throws a
// core::Error of the kinds in errors.h. Each call is charged to the usage
// attribution carried by its context and recorded as one usage-ledger row.
//
//   auto ctx2 = ai::WithUsageAttribution(ctx, {.actor_id = user,
//   .logical_job_id = run,
//       .task_type = "DOCUMENT_SUGGESTIONS", .contract_version =
//       "document-suggestions-v1"});
//   client->CompleteJSON(ctx2, "document_suggestions", schema, prompt, input,
//       [&](const json::Value& answer) { out = DecodeSuggestions(answer); });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/json/value.h"
#include "platform/ai/errors.h"

namespace ai {

// Who and what a call is charged to.
struct UsageAttribution {
  core::Uuid actor_id{};  // required, not nil
  std::optional<core::Uuid> company_organization_id{};
  core::Uuid logical_job_id{};  // required, not nil
  std::optional<core::Uuid> ai_job_id{};
  std::string task_type{};         // required, not blank
  std::string contract_version{};  // required, not blank
};

// A context carrying a copy of the attribution. Never fails.
core::Context WithUsageAttribution(const core::Context& ctx,
                                   const UsageAttribution& attribution);
// The attribution carried by the context, or nullptr.
const UsageAttribution* UsageAttributionFrom(const core::Context& ctx);

// Provider names as recorded in the ledger.
inline constexpr std::string_view kProviderOpenAICompatible =
    "OPENAI_COMPATIBLE";
inline constexpr std::string_view kProviderOmniRoute = "OMNIROUTE";
inline constexpr std::string_view kProviderAGY = "AGY_CLI";

// Usage metadata: whether the provider reported token counts.
inline constexpr std::string_view kUsageReported = "REPORTED";
inline constexpr std::string_view kUsageUnavailable = "UNAVAILABLE";

// What one provider call reports. A count is absent when not reported.
struct Usage {
  std::string provider{};
  std::string configured_model{};
  std::string resolved_model{};       // may be empty
  std::string provider_request_id{};  // may be empty
  std::string metadata{};  // kUsageReported, kUsageUnavailable or empty
  std::optional<int64_t> input_tokens{};
  std::optional<int64_t> output_tokens{};
  std::optional<int64_t> cached_input_tokens{};
  std::optional<int64_t> cache_creation_tokens{};
  std::optional<int64_t> reasoning_tokens{};
  std::optional<int64_t> total_tokens{};
};

struct Completion {
  Usage usage{};
};
struct CompletionMetadata {
  Usage usage{};
};

// Receives the decoded answer; called only with an answer that passed the
// schema, at most once. It must throw a core::Error for a member its record
// does not have or a value of the wrong type (json::ObjectReader does both);
// the call then fails with ErrModelOutput.
using Target = std::function<void(const json::Value& answer)>;

// What an adapter receives.
struct CompletionRequest {
  std::string schema_name{};
  std::string schema_version{};  // from the task contracts; empty when none
  json::Value schema{};          // JSON Schema 2020-12 document
  std::string system_prompt{};
  json::Value input{};     // sent as compact JSON text
  int64_t max_tokens = 0;  // zero or less: the adapter's default
};

// The operation every feature uses (see the top of this file).
class ModelClient {
 public:
  virtual ~ModelClient() = default;
  virtual void CompleteJSON(const core::Context& ctx,
                            std::string_view schema_name,
                            const json::Value& schema,
                            std::string_view system_prompt,
                            const json::Value& input,
                            const Target& target) const = 0;
};

// The unledgered completion that UsageLedgerClient wraps.
class CompletionModel {
 public:
  virtual ~CompletionModel() = default;
  virtual Completion CompleteJSON(const core::Context& ctx,
                                  std::string_view schema_name,
                                  const json::Value& schema,
                                  std::string_view system_prompt,
                                  const json::Value& input,
                                  const Target& target) const = 0;
};

// The contract every provider adapter meets: send the prompt and the input,
// ask for output constrained by the schema, accept an answer only after it
// passed the schema and filled the target, report a Usage naming the
// provider and configured model, and throw ErrModelUnavailable (plus
// ErrProviderTimeout, ErrProviderAuthentication, ErrProviderQuota or
// ErrProviderRejected where they apply) when no usable answer arrived, or
// ErrModelOutput when an answer failed a check.
class ProviderAdapter {
 public:
  virtual ~ProviderAdapter() = default;
  virtual CompletionMetadata CompleteJSON(const core::Context& ctx,
                                          const CompletionRequest& request,
                                          const Target& target) const = 0;
};

// Ledger row states and failure codes.
inline constexpr std::string_view kStatusPending = "PENDING";
inline constexpr std::string_view kStatusSucceeded = "SUCCEEDED";
inline constexpr std::string_view kStatusFailed = "FAILED";
inline constexpr std::string_view kStatusUnknown = "UNKNOWN";
inline constexpr std::string_view kFailureContextCancelled =
    "CONTEXT_CANCELLED";
inline constexpr std::string_view kFailureContextDeadlineExceeded =
    "CONTEXT_DEADLINE_EXCEEDED";
inline constexpr std::string_view kFailureModelUnavailable =
    "MODEL_UNAVAILABLE";
inline constexpr std::string_view kFailureModelOutputInvalid =
    "MODEL_OUTPUT_INVALID";
inline constexpr std::string_view kFailureResultUncertain = "RESULT_UNCERTAIN";

// The pending row.
struct UsageAttempt {
  core::Uuid id{};
  core::Uuid actor_id{};
  std::optional<core::Uuid> company_organization_id{};
  core::Uuid logical_job_id{};
  std::optional<core::Uuid> ai_job_id{};
  std::string task_type{};
  std::string contract_version{};
  std::string provider{};
  std::string configured_model{};
  std::string status{};
  core::Time started_at{};
};

// The closing write.
struct UsageFinalization {
  core::Uuid attempt_id{};
  std::string status{};
  Usage usage{};
  std::string failure_code{};  // empty for none
  core::Time finished_at{};
};

class UsageLedger {
 public:
  virtual ~UsageLedger() = default;
  virtual void CreatePending(const core::Context& ctx,
                             const UsageAttempt& attempt) = 0;
  // Closes the pending row of the attempt; no pending row: database::ErrNoRows.
  virtual void Finalize(const core::Context& ctx,
                        const UsageFinalization& finalization) = 0;
};

// The pair fixed for one ledgered client: the setting's adapter name and model.
struct ProviderConfig {
  std::string provider{};
  std::string configured_model{};
};

// The ModelClient the configured runtime hands out. CompleteJSON:
// - refuses with ErrUsageAttribution, before anything is written or sent,
//   a context without a valid attribution or a blank provider or model;
// - writes the pending row ("create pending AI usage ledger: <cause>" when
//   that fails; the provider is not contacted);
// - calls the model with the caller's context;
// - closes the row SUCCEEDED, FAILED with a failure code, or UNKNOWN when the
//   model did not say whether usage was reported, on a detached context
//   limited to 2 seconds, so it runs even when the caller has gone away;
// - throws "finalize AI usage ledger: <cause>" in place of the call's own
//   result when the closing write fails; otherwise the call's result.
// Negative token counts are refused as invalid model output.
class UsageLedgerClient final : public ModelClient {
 public:
  // A null clock means the system clock.
  UsageLedgerClient(ProviderConfig config,
                    std::shared_ptr<const CompletionModel> model,
                    std::shared_ptr<UsageLedger> ledger,
                    const core::Clock* clock = nullptr);

  void CompleteJSON(const core::Context& ctx, std::string_view schema_name,
                    const json::Value& schema, std::string_view system_prompt,
                    const json::Value& input,
                    const Target& target) const override;

  const ProviderConfig& Config() const { return config_; }

 private:
  ProviderConfig config_;
  std::shared_ptr<const CompletionModel> model_;
  std::shared_ptr<UsageLedger> ledger_;
  const core::Clock* clock_;
};

// The failure code recorded for a failed call (exposed for tests).
std::string_view FailureCodeFor(const core::Context& ctx,
                                const core::Error* err);

}  // namespace ai
