/*
 * Turns the stored provider setting into a model client that writes to the usage ledger. Snapshot
 * reads the setting, checks it with SettingUsable, fetches the key if the mode needs one, and lets
 * the factory build the adapter. The adapter is then wrapped twice: first with the task contracts,
 * then with the ledger client, so a call passes through the ledger client before it reaches the
 * adapter.
 */
#include "platform/ai/runtime.h"

#include "platform/ai/chat.h"
#include "platform/ai/omniroute.h"

namespace ai {
namespace {

// The chosen adapter with the task contracts.
class ConfiguredCompletionModel final : public CompletionModel {
 public:
  ConfiguredCompletionModel(std::shared_ptr<const ProviderAdapter> adapter,
                            std::shared_ptr<const TaskContracts> contracts)
      : adapter_(std::move(adapter)), contracts_(std::move(contracts)) {}

  Completion CompleteJSON(const core::Context& ctx,
                          std::string_view schema_name,
                          const json::Value& schema,
                          std::string_view system_prompt,
                          const json::Value& input,
                          const Target& target) const override {
    CompletionRequest req;
    req.schema_name = std::string(schema_name);
    // A schema without an entry is no error: the request keeps its default version, and likewise
    // its default token limit below.
    if (auto it = contracts_->versions.find(schema_name);
        it != contracts_->versions.end()) {
      req.schema_version = it->second;
    }
    if (auto it = contracts_->token_limits.find(schema_name);
        it != contracts_->token_limits.end()) {
      req.max_tokens = it->second;
    }
    req.schema = schema;
    req.system_prompt = std::string(system_prompt);
    req.input = input;
    // Only the usage is handed on; the answer itself has already gone to the target.
    return Completion{adapter_->CompleteJSON(ctx, req, target).usage};
  }

 private:
  std::shared_ptr<const ProviderAdapter> adapter_;
  std::shared_ptr<const TaskContracts> contracts_;
};

// Stands in when no AGY factory was given. It fails in the call and not while being built, so
// Snapshot still succeeds and the ledger records the failed attempt.
class MissingAdapter final : public ProviderAdapter {
 public:
  CompletionMetadata CompleteJSON(const core::Context&,
                                  const CompletionRequest&,
                                  const Target&) const override {
    throw KindError(ErrModelUnavailable, "AGY adapter is not available");
  }
};

}  // namespace

AdapterFactory DefaultAdapterFactory(AdapterFactory agy,
                                     std::string omniroute_base_url) {
  if (omniroute_base_url.empty())
    omniroute_base_url = std::string(kOmniRouteBaseURL);
  // Both values are captured by copy or move, so the factory stays valid after this function has
  // returned.
  return [agy = std::move(agy), omniroute_base_url](
             const ProviderConfiguration& s,
             const std::string& key) -> std::shared_ptr<const ProviderAdapter> {
    if (s.adapter == kProviderAGY) {
      if (agy) return agy(s, key);
      return std::make_shared<MissingAdapter>();
    }
    if (s.adapter == kProviderOmniRoute) {
      return std::make_shared<OmniRouteAdapter>(omniroute_base_url, s.model,
                                                s.disable_thinking);
    }
    // Reached by names other than the two above, unknown ones included; Snapshot has turned those
    // away through SettingUsable before it calls the factory.
    return NewOpenAICompatibleAdapter(
        s.endpoint, s.model, s.authentication_mode, key, s.disable_thinking);
  };
}

bool SettingUsable(const ProviderConfiguration& s) {
  if (!s.enabled) return false;
  if (s.adapter != kProviderOpenAICompatible &&
      s.adapter != kProviderOmniRoute && s.adapter != kProviderAGY) {
    return false;
  }
  // A bearer key counts only for the OpenAI-compatible adapter. OMNIROUTE with BEARER_API_KEY is
  // therefore unusable even when a key is stored.
  bool mode_ok = s.authentication_mode == kAuthNone ||
                 (s.authentication_mode == kAuthBearerAPIKey &&
                  s.adapter == kProviderOpenAICompatible && s.has_api_key);
  return mode_ok && !s.endpoint.empty() && !s.model.empty() &&
         s.structured_text_verified_at.has_value();
}

// The clock is held as a plain pointer and not owned, so a clock passed in must outlive the
// runtime. The contracts are moved into a shared constant object, which lets clients use them
// without copying and keep them alive after the runtime is gone.
ConfiguredModelRuntime::ConfiguredModelRuntime(
    std::shared_ptr<const ProviderConfigurationReader> reader,
    std::shared_ptr<const ProviderSecretReader> secrets,
    std::shared_ptr<UsageLedger> ledger, const core::Clock* clock,
    TaskContracts contracts, AdapterFactory factory)
    : reader_(std::move(reader)),
      secrets_(std::move(secrets)),
      ledger_(std::move(ledger)),
      clock_(clock != nullptr ? clock : &core::SystemClock::Instance()),
      contracts_(std::make_shared<const TaskContracts>(std::move(contracts))),
      factory_(factory ? std::move(factory) : DefaultAdapterFactory()) {}

std::shared_ptr<const ModelClient> ConfiguredModelRuntime::Snapshot(
    const core::Context& ctx) const {
  // The read stands outside any try block, so the reader's error reaches the caller as it is,
  // ahead of the usability check.
  ProviderConfiguration s = reader_->Read(ctx);
  if (!SettingUsable(s)) throw core::Error(ErrAINotConfigured);
  std::string key;
  // In mode NONE the key stays empty and the secret reader is not touched, so it may be null
  // there.
  if (s.authentication_mode == kAuthBearerAPIKey) {
    if (!secrets_) throw core::Error(ErrProviderSecretUnavailable);
    try {
      key = secrets_->Read(ctx);
    } catch (const std::exception&) {
      // The key store's cause never travels: it may name the secret.
      throw core::Error(ErrProviderSecretUnavailable);
    }
  }
  auto model =
      std::make_shared<ConfiguredCompletionModel>(factory_(s, key), contracts_);
  return std::make_shared<UsageLedgerClient>(ProviderConfig{s.adapter, s.model},
                                             std::move(model), ledger_, clock_);
}

}  // namespace ai
