// The provider settings routes: a settings manager sees and changes the AI
// provider setting, runs the connection test, lists the schemas sent to
// models and the models the OmniRoute gateway offers; any signed-in user asks
// whether AI features are available.
//
// A setting changes in two steps: a passed connection test saves the
// candidate disabled and verified (applying the key action it names); the
// PUT then enables that saved setting, repeating its identity, or disables
// the current one, optionally clearing the key. The PUT never changes the
// identity and never takes a key. No answer ever carries the key.
//
// Answers: {"data":...} or {"error":{"code":...}}; bodies at most 4096 bytes,
// one JSON value, unknown members refused, media type not examined.
//
//   ai::ProviderSettingsRoutes routes(deps);
//   routes.Register(local_table);   // and the public table
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/httpserver/router.h"
#include "internal/platform/json/value.h"
#include "platform/ai/runtime.h"
#include "platform/ai/secrets.h"
#include "platform/ai/settings_store.h"

namespace ai {

// What the routes need of the signed-in user.
struct SettingsUser {
  bool is_system_administrator = false;
  // True only for an administrator who is not the system administrator
  // while the company is ACTIVE.
  bool can_manage_company_settings = false;
  std::string company_access_stage;  // "LOCAL", "COMPANY_PENDING", "ACTIVE"
};

// The current user; nullopt for an unknown or inactive user. Other failures
// throw.
class ProviderSettingsUserReader {
 public:
  virtual ~ProviderSettingsUserReader() = default;
  virtual std::optional<SettingsUser> SettingsUserFor(
      const core::Context& ctx, const core::Uuid& user_id) const = 0;
};

// One schema the system sends to models.
struct SchemaCatalogEntry {
  std::string function_name;
  std::string schema_name;
  std::string schema_version;
  bool requires_image = false;
  json::Value schema;
};
using SchemaCatalog = std::function<std::vector<SchemaCatalogEntry>()>;

struct ProviderSettingsDeps {
  // The setting handler's store and the availability route's reader.
  std::shared_ptr<const ProviderConfigurationStore> store;
  std::shared_ptr<const ProviderConfigurationReader> availability;
  std::shared_ptr<const ProviderSettingsUserReader> users;
  // The key store chosen at start-up; null: always unavailable.
  std::shared_ptr<ProviderSecretStore> secrets;
  // The schemas listed; null: none.
  SchemaCatalog catalog;
  // Builds the AGY adapter of a candidate; null: AGY answers unavailable.
  AdapterFactory agy;
  // The gateway's fixed addresses unless set (tests).
  std::string omniroute_base_url;
  std::string omniroute_models_url;
  // Null: the system clock.
  const core::Clock* clock = nullptr;
};

// The test task's schema and the checks of its answer, exposed for tests.
const json::Value& ProviderStructuredTextTestSchema();

class ProviderSettingsRoutes {
 public:
  explicit ProviderSettingsRoutes(ProviderSettingsDeps deps);

  // GET and PUT "/api/v1/ai-provider-configuration", POST
  // "/api/v1/ai-provider-tests", GET "/api/v1/ai-provider-schemas", GET
  // "/api/v1/ai-provider-models" and GET "/api/v1/ai-availability", in that
  // order. The routes outlive neither this object's state nor the table.
  void Register(httpserver::Router& table) const;

  struct State;

 private:
  std::shared_ptr<const State> state_;
};

}  // namespace ai
