// The database side the provider settings tests share: settings back to
// their seed, local users and the company binding.
#pragma once

#include <optional>
#include <string>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/database/database.h"
#include "tests/dbtest/dbtest.h"

namespace ai::settingstest {

class Suite : public dbtest::MigratedSuite {
 protected:
  // Rows are written with `t0` as their times.
  explicit Suite(core::Time t0) : t0_(t0) {}

  // The provider settings as seeded, and no company binding.
  void ResetSettings() {
    Exec(
        "UPDATE ai_provider_configuration SET enabled = false,"
        " adapter = 'OPENAI_COMPATIBLE', endpoint = '', model = '',"
        " authentication_mode = 'NONE', has_api_key = false,"
        " structured_text_verified_at = NULL,"
        " structured_image_verified_at = NULL, updated_at = NULL,"
        " updated_by = NULL, disable_thinking = true");
    Exec("DELETE FROM company_binding");
  }

  void Exec(const std::string& sql) {
    DbPool().WithConn(ctx_, [&](database::Conn& c) { c.Exec(sql); });
  }

  core::Uuid AddUser(bool system_admin, const std::string& role, bool active,
                     std::optional<core::Uuid> org) {
    core::Uuid id = core::Uuid::New();
    DbPool().WithConn(ctx_, [&](database::Conn& c) {
      // Only one system administrator may exist.
      if (system_admin) c.Exec("UPDATE local_users SET is_system_administrator = false");
      c.Exec(
          "INSERT INTO local_users (id, external_subject, display_name,"
          " local_role, is_active, is_system_administrator,"
          " orvalen_organization_id, created_at, updated_at)"
          " VALUES ($1, $2, 'User', $3, $4, $5, $6, $7, $7)",
          id, "subject:" + id.String(), role, active, system_admin, org, t0_);
    });
    return id;
  }

  void Bind(const core::Uuid& org, const std::string& stage) {
    DbPool().WithConn(ctx_, [&](database::Conn& c) {
      c.Exec(
          "INSERT INTO company_binding (installation_id, organization_id,"
          " organization_name, hostname, stage, created_at, updated_at)"
          " VALUES (gen_random_uuid(), $1, 'Acme', 'acme.example.com', $2,"
          " $3, $3)",
          org, stage, t0_);
    });
  }

  core::Context ctx_;

 private:
  core::Time t0_;
};

}  // namespace ai::settingstest
