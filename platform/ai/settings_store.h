// The provider configuration store: the one AI provider setting, the
// singleton row of ai_provider_configuration. One read and three guarded
// writes; each write is a single UPDATE that changes the row only while it
// still has the update time the caller read, carries the identity the caller
// expects, and the acting user may manage the setting at the company's
// current stage (checked inside the UPDATE, so it holds at the moment of the
// write). A write that matches no row throws ErrProviderConfigurationChanged.
#pragma once

#include <optional>
#include <string>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/uuid.h"
#include "platform/ai/runtime.h"

namespace database {
class Pool;
}

namespace ai {

// The identity of a setting.
struct ProviderConfigurationUpdate {
  std::string adapter{};
  std::string endpoint{};
  std::string model{};
  std::string authentication_mode{};
  bool disable_thinking = false;

  bool operator==(const ProviderConfigurationUpdate&) const = default;
};

// The identity the setting carries.
ProviderConfigurationUpdate IdentityOf(const ProviderConfiguration& s);

// Throws ErrUnsupportedProviderAdapter for an unknown adapter and
// ErrUnsupportedAuthenticationMode for an unknown mode or a mode other than
// "NONE" with "OMNIROUTE" or "AGY_CLI".
void ValidateProviderIdentity(const ProviderConfigurationUpdate& identity);

class ProviderConfigurationStore final : public ProviderConfigurationReader {
 public:
  // A null clock is the system clock.
  explicit ProviderConfigurationStore(database::Pool& pool,
                                      const core::Clock* clock = nullptr);

  // The row; a missing row throws database::ErrNoRows.
  ProviderConfiguration Read(const core::Context& ctx) const override;

  // Every write takes the acting user, the identity and the update time read
  // just before (none for a row never saved), and answers the row as written.

  // Disables the row and sets its key flag, where its identity equals the
  // given one.
  ProviderConfiguration DisableCurrent(
      const core::Context& ctx, const core::Uuid& actor,
      const ProviderConfigurationUpdate& identity, bool has_api_key,
      const std::optional<core::Time>& expected_updated_at) const;

  // Saves the identity disabled, with the key flag and a structured-text
  // verification time of now; a structured-image verification time survives
  // only when the identity did not change.
  ProviderConfiguration SaveStructuredTextVerified(
      const core::Context& ctx, const core::Uuid& actor,
      const ProviderConfigurationUpdate& identity, bool has_api_key,
      const std::optional<core::Time>& expected_updated_at) const;

  // Enables the row, where its identity equals the given one, it is
  // verified, and a bearer row records a key.
  ProviderConfiguration EnableVerified(
      const core::Context& ctx, const core::Uuid& actor,
      const ProviderConfigurationUpdate& identity,
      const std::optional<core::Time>& expected_updated_at) const;

 private:
  ProviderConfiguration Write(const core::Context& ctx, std::string_view sql,
                              const core::Uuid& actor,
                              const ProviderConfigurationUpdate& identity,
                              std::optional<bool> has_api_key,
                              const std::optional<core::Time>& expected) const;

  database::Pool& pool_;
  const core::Clock* clock_;
};

}  // namespace ai
