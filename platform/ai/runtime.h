// The configured runtime: turns the stored provider setting into a ledgered
// model client at the moment a feature needs one. Nothing is cached; every
// Snapshot reads the setting and, where needed, the key afresh.
//
// The setting store and the key store live elsewhere; the runtime needs only
// the two readers declared here. Built once at start-up, for example:
//
//   ai::ConfiguredModelRuntime runtime(setting_store, key_reader,
//       std::make_shared<ai::PostgresUsageLedger>(pool), nullptr,
//       {.versions = {{"document_suggestions", "document-suggestions-v1"}}},
//       ai::DefaultAdapterFactory(ai::AGYAdapterFactory()));
//   auto client = runtime.Snapshot(ctx);  // per request; throws when unusable
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/uuid.h"
#include "platform/ai/model.h"

namespace ai {

// The one AI provider setting (the row of ai_provider_configuration).
struct ProviderConfiguration {
  bool enabled = false;
  std::string adapter{};  // "OPENAI_COMPATIBLE", "OMNIROUTE" or "AGY_CLI"
  std::string endpoint{};
  std::string model{};
  std::string authentication_mode{};  // "NONE" or "BEARER_API_KEY"
  bool disable_thinking = true;
  bool has_api_key = false;
  std::optional<core::Time> structured_text_verified_at{};
  std::optional<core::Time> structured_image_verified_at{};
  std::optional<core::Time> updated_at{};
  std::optional<core::Uuid> updated_by{};
};

// Reads the current setting; its errors pass through the runtime unchanged.
class ProviderConfigurationReader {
 public:
  virtual ~ProviderConfigurationReader() = default;
  virtual ProviderConfiguration Read(const core::Context& ctx) const = 0;
};

// Reads the stored provider API key; any failure is reported by the runtime
// as ErrProviderSecretUnavailable.
class ProviderSecretReader {
 public:
  virtual ~ProviderSecretReader() = default;
  virtual std::string Read(const core::Context& ctx) const = 0;
};

// Per schema name: the contract version and the largest number of output
// tokens (absent: empty version, the adapter's default limit).
struct TaskContracts {
  std::map<std::string, std::string, std::less<>> versions{};
  std::map<std::string, int64_t, std::less<>> token_limits{};
};

// Builds the adapter of a usable setting with the key ("" unless bearer).
using AdapterFactory = std::function<std::shared_ptr<const ProviderAdapter>(
    const ProviderConfiguration& setting, const std::string& api_key)>;

// The adapter factory by adapter name: "OMNIROUTE" gives the OmniRoute
// adapter for the model and disable-thinking flag (endpoint and key unused);
// "AGY_CLI" gives what `agy` builds (without one, a call fails with
// ErrModelUnavailable); any other name gives the OpenAI-compatible adapter.
// `omniroute_base_url` is for tests; the fixed address otherwise.
AdapterFactory DefaultAdapterFactory(AdapterFactory agy = nullptr,
                                     std::string omniroute_base_url = "");

// True when the setting is usable: enabled, a known adapter, mode "NONE" or
// "BEARER_API_KEY" with "OPENAI_COMPATIBLE" and a stored key, endpoint and
// model not empty, and a structured-text verification time. The
// availability route reports the same rule.
bool SettingUsable(const ProviderConfiguration& setting);

class ConfiguredModelRuntime {
 public:
  // A null secret reader reads as unavailable; a null clock is the system
  // clock.
  ConfiguredModelRuntime(
      std::shared_ptr<const ProviderConfigurationReader> reader,
      std::shared_ptr<const ProviderSecretReader> secrets,
      std::shared_ptr<UsageLedger> ledger, const core::Clock* clock,
      TaskContracts contracts, AdapterFactory factory);

  // A ledgered client for the current setting. Throws the reader's error,
  // ErrAINotConfigured when the setting is not usable, or
  // ErrProviderSecretUnavailable when a needed key cannot be read.
  std::shared_ptr<const ModelClient> Snapshot(const core::Context& ctx) const;

 private:
  std::shared_ptr<const ProviderConfigurationReader> reader_;
  std::shared_ptr<const ProviderSecretReader> secrets_;
  std::shared_ptr<UsageLedger> ledger_;
  const core::Clock* clock_;
  std::shared_ptr<const TaskContracts> contracts_;
  AdapterFactory factory_;
};

// A deep copy of a schema document (json::Value copies are deep).
inline json::Value CloneSchema(const json::Value& schema) { return schema; }

}  // namespace ai
