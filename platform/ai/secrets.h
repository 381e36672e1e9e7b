// Provider key stores: where the bearer API key of an OpenAI-compatible
// provider lives. Never in the database (the setting only records whether one
// is stored) and never sent to a client. Installed mode keeps it as the
// machine secret "ai-provider", development mode in memory for the life of
// the process; where no store is supplied, one that is always unavailable
// stands in. Every failure of every store is ErrProviderSecretUnavailable,
// without its cause.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/core/context.h"
#include "platform/ai/runtime.h"

namespace ai {

// The name of the machine secret that holds the key.
inline constexpr std::string_view kProviderSecretName = "ai-provider";

class ProviderSecretStore : public ProviderSecretReader {
 public:
  // Removes the key; a key never stored counts as removed.
  virtual void Delete(const core::Context& ctx) = 0;
  // The key; it must pass the key rule.
  std::string Read(const core::Context& ctx) const override = 0;
  // Checks the key rule, then stores the key; on failure the old key stays.
  virtual void Replace(const core::Context& ctx, std::string_view key) = 0;
};

// The key rule: 1 to 1024 bytes, no leading or trailing white space, no
// carriage return, line feed or NUL.
bool ValidProviderAPIKey(std::string_view key);
// Throws ErrProviderSecretUnavailable when the key breaks the rule.
void ValidateProviderAPIKey(std::string_view key);

// One value guarded by a mutex; starts empty (reads as unavailable).
class MemoryProviderSecretStore final : public ProviderSecretStore {
 public:
  void Delete(const core::Context& ctx) override;
  std::string Read(const core::Context& ctx) const override;
  void Replace(const core::Context& ctx, std::string_view key) override;

 private:
  mutable std::mutex mu_;
  std::string value_;
};

// Every operation goes to the machine secret "ai-provider".
class MachineProviderSecretStore final : public ProviderSecretStore {
 public:
  void Delete(const core::Context& ctx) override;
  std::string Read(const core::Context& ctx) const override;
  void Replace(const core::Context& ctx, std::string_view key) override;
};

class UnavailableProviderSecretStore final : public ProviderSecretStore {
 public:
  void Delete(const core::Context& ctx) override;
  std::string Read(const core::Context& ctx) const override;
  void Replace(const core::Context& ctx, std::string_view key) override;
};

// Installed mode: the machine store; development: a new, empty memory store.
std::shared_ptr<ProviderSecretStore> NewRuntimeProviderSecretStore(
    bool installed);

}  // namespace ai
