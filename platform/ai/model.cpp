/*
 * Wraps a model call in ledger bookkeeping. The caller attaches an attribution to the context;
 * CompleteJSON reads it back, writes a pending row, calls the model, then finalizes the row before
 * it returns or rethrows the model's error. The order matters: a call that cannot be recorded is
 * not made, and a failed call still gets its final state.
 */
#include "platform/ai/model.h"

#include <chrono>
#include <exception>
#include <utility>

#include "internal/platform/core/text.h"

namespace ai {
namespace {

const core::ContextKey<UsageAttribution> kAttributionKey;

constexpr auto kFinalizeLimit = std::chrono::seconds(2);

bool Blank(std::string_view s) { return core::TrimSpace(s).empty(); }

// The organization and AI job ids are not checked here; the actor, logical job, task type and
// contract version are required.
bool ValidAttribution(const UsageAttribution* a) {
  return a != nullptr && !a->actor_id.IsNil() && !a->logical_job_id.IsNil() &&
         !Blank(a->task_type) && !Blank(a->contract_version);
}

bool NegativeCount(const Usage& u) {
  for (const auto* c :
       {&u.input_tokens, &u.output_tokens, &u.cached_input_tokens,
        &u.cache_creation_tokens, &u.reasoning_tokens, &u.total_tokens}) {
    // An unset count is not negative; it means that nothing was reported.
    if (c->has_value() && **c < 0) return true;
  }
  return false;
}

}  // namespace

core::Context WithUsageAttribution(const core::Context& ctx,
                                   const UsageAttribution& attribution) {
  return ctx.WithValue(kAttributionKey, attribution);
}

const UsageAttribution* UsageAttributionFrom(const core::Context& ctx) {
  return ctx.Value(kAttributionKey);
}

// The order of the checks decides between overlapping causes. With a cancelled context and a
// provider time-out the answer is cancellation; with a passed deadline and a provider time-out it
// is an unavailable model. A null error, or one of another kind, ends as invalid output.
std::string_view FailureCodeFor(const core::Context& ctx,
                                const core::Error* err) {
  if (ctx.Cancelled()) return kFailureContextCancelled;
  // A provider time-out is also of kind ErrModelUnavailable; the ledger's
  // constraint knows no code of its own for it, and it is checked before the
  // caller's deadline so a slow provider is told apart from an impatient
  // caller.
  if (err != nullptr && err->Is(ErrProviderTimeout))
    return kFailureModelUnavailable;
  if (ctx.DeadlinePassed()) return kFailureContextDeadlineExceeded;
  if (err != nullptr && err->Is(ErrModelUnavailable))
    return kFailureModelUnavailable;
  return kFailureModelOutputInvalid;
}

UsageLedgerClient::UsageLedgerClient(
    ProviderConfig config, std::shared_ptr<const CompletionModel> model,
    std::shared_ptr<UsageLedger> ledger, const core::Clock* clock)
    : config_(std::move(config)),
      model_(std::move(model)),
      ledger_(std::move(ledger)),
      clock_(clock != nullptr ? clock : &core::SystemClock::Instance()) {}

void UsageLedgerClient::CompleteJSON(const core::Context& ctx,
                                     std::string_view schema_name,
                                     const json::Value& schema,
                                     std::string_view system_prompt,
                                     const json::Value& input,
                                     const Target& target) const {
  const UsageAttribution* attribution = UsageAttributionFrom(ctx);
  // Checked before anything is written or sent, so this failure leaves no ledger row.
  if (!ValidAttribution(attribution) || !model_ || !ledger_ ||
      Blank(config_.provider) || Blank(config_.configured_model)) {
    throw core::Error(ErrUsageAttribution);
  }

  UsageAttempt attempt{
      .id = core::Uuid::New(),
      .actor_id = attribution->actor_id,
      .company_organization_id = attribution->company_organization_id,
      .logical_job_id = attribution->logical_job_id,
      .ai_job_id = attribution->ai_job_id,
      .task_type = attribution->task_type,
      .contract_version = attribution->contract_version,
      .provider = config_.provider,
      .configured_model = config_.configured_model,
      .status = std::string(kStatusPending),
      .started_at = clock_->Now(),
  };
  try {
    ledger_->CreatePending(ctx, attempt);
  } catch (const std::exception& e) {
    throw core::Error::Wrap("create pending AI usage ledger", e);
  }

  Completion completion;
  std::exception_ptr failure;
  std::optional<core::Error> failure_error;
  try {
    // The target may already have run when the usage is checked below, so a caller must not use
    // what it filled in if this call throws.
    completion = model_->CompleteJSON(ctx, schema_name, schema, system_prompt,
                                      input, target);
    if (NegativeCount(completion.usage)) {
      // The ledger refuses such counts; an answer that reports them is not
      // trustworthy either.
      throw KindError(ErrModelOutput, "provider reported negative token usage");
    }
  } catch (const core::Error& e) {
    // The exception is held back so that the row can be finalized first. The separate copy gives
    // FailureCodeFor the kinds to test.
    failure = std::current_exception();
    failure_error = e;
  } catch (...) {
    failure = std::current_exception();
  }

  UsageFinalization fin;
  fin.attempt_id = attempt.id;
  fin.finished_at = clock_->Now();
  // A failed row keeps the default usage, even when negative counts were the reason.
  if (failure) {
    fin.status = std::string(kStatusFailed);
    fin.failure_code = std::string(
        FailureCodeFor(ctx, failure_error ? &*failure_error : nullptr));
  } else if (completion.usage.metadata == kUsageReported ||
             completion.usage.metadata == kUsageUnavailable) {
    fin.status = std::string(kStatusSucceeded);
    fin.usage = std::move(completion.usage);
  } else {
    // Unrecognized metadata is not an error for the caller: the call returns normally and the
    // doubt is recorded in the row. Clearing the metadata makes the ledger store it, and the
    // counts, as null.
    fin.status = std::string(kStatusUnknown);
    fin.failure_code = std::string(kFailureResultUncertain);
    fin.usage = std::move(completion.usage);
    fin.usage.metadata.clear();
  }

  try {
    // Detached from the caller's cancellation, since a cancelled call would otherwise leave its
    // row PENDING; the two-second limit bounds the wait instead.
    ledger_->Finalize(ctx.WithoutCancel().WithTimeout(kFinalizeLimit), fin);
  } catch (const std::exception& e) {
    // If this write fails, its error replaces a held model failure.
    throw core::Error::Wrap("finalize AI usage ledger", e);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ai
