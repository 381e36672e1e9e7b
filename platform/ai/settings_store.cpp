/*
 * Reads and changes the single provider configuration row through one shared row mapping and one
 * shared write path. Each write method supplies its SET list and extra conditions, the SQL builder
 * wraps them around the common guard, and the shared write step validates the identity, binds the
 * arguments and maps the returned row. Concurrency rests on the update time: a caller reads the
 * row, passes that time back, and the UPDATE matches only if nobody has written in between. A
 * configuration must be saved as verified before it can be enabled, and saving again disables it.
 */
#include "platform/ai/settings_store.h"

#include <string>
#include <vector>

#include "internal/platform/database/database.h"
#include "platform/ai/chat.h"

namespace ai {
namespace {

// The order here is a contract with FromRow, which reads by position: a column added in the middle
// shifts every later index. The prefix c must be the alias of the configuration table in each
// statement, since both the SELECT and the RETURNING clause use this list.
constexpr std::string_view kColumns =
    "c.enabled, c.adapter, c.endpoint, c.model, c.authentication_mode,"
    " c.disable_thinking, c.has_api_key, c.structured_text_verified_at,"
    " c.structured_image_verified_at, c.updated_at, c.updated_by";

// Shared by every write: $1 actor, $2 now, $3 expected update time, $4..$8
// the identity. The acting user must be active and either the system
// administrator while the company is local or pending, or a company
// administrator of the organisation bound with stage ACTIVE.
constexpr std::string_view kGuard =
    " FROM local_users u"
    " WHERE c.singleton AND u.id = $1::uuid AND u.is_active"
    " AND c.updated_at IS NOT DISTINCT FROM $3::timestamptz"
    " AND ((u.is_system_administrator"
    "       AND COALESCE((SELECT b.stage FROM company_binding b"
    "                      WHERE b.singleton), 'LOCAL')"
    "           IN ('LOCAL', 'COMPANY_PENDING'))"
    "   OR (NOT u.is_system_administrator AND u.local_role = 'ADMIN'"
    "       AND EXISTS (SELECT 1 FROM company_binding b"
    "                    WHERE b.singleton AND b.stage = 'ACTIVE'"
    "                      AND b.organization_id = u.orvalen_organization_id)))";

// Compares the stored identity with $4..$8, so a caller cannot enable or disable a configuration
// other than the one it names. SaveStructuredTextVerified leaves this out because it replaces the
// identity.
constexpr std::string_view kSameIdentity =
    " AND c.adapter = $4 AND c.endpoint = $5 AND c.model = $6"
    " AND c.authentication_mode = $7 AND c.disable_thinking = $8";

ProviderConfiguration FromRow(const database::Row& r) {
  ProviderConfiguration s;
  s.enabled = r.Bool(0);
  s.adapter = r.Text(1);
  s.endpoint = r.Text(2);
  s.model = r.Text(3);
  s.authentication_mode = r.Text(4);
  s.disable_thinking = r.Bool(5);
  s.has_api_key = r.Bool(6);
  s.structured_text_verified_at = r.OptTime(7);
  s.structured_image_verified_at = r.OptTime(8);
  s.updated_at = r.OptTime(9);
  s.updated_by = r.OptUuid(10);
  return s;
}

// The result is UPDATE, SET list, guard, extra conditions, RETURNING. The guard ends inside a
// WHERE clause, so a non-empty `extra` must begin with " AND". RETURNING yields the values after
// the update, which lets a write answer without a second read.
std::string Sql(std::string_view set, std::string_view extra) {
  std::string s = "UPDATE ai_provider_configuration c SET ";
  s += set;
  s += kGuard;
  s += extra;
  s += " RETURNING ";
  s += kColumns;
  return s;
}

}  // namespace

ProviderConfigurationUpdate IdentityOf(const ProviderConfiguration& s) {
  return {s.adapter, s.endpoint, s.model, s.authentication_mode,
          s.disable_thinking};
}

void ValidateProviderIdentity(const ProviderConfigurationUpdate& id) {
  if (id.adapter != kProviderOpenAICompatible &&
      id.adapter != kProviderOmniRoute && id.adapter != kProviderAGY) {
    throw core::Error(ErrUnsupportedProviderAdapter);
  }
  // This pair rule comes before the general mode check: bearer is a known mode, yet with these two
  // adapters only kAuthNone passes.
  if ((id.adapter == kProviderOmniRoute || id.adapter == kProviderAGY) &&
      id.authentication_mode != kAuthNone) {
    throw core::Error(ErrUnsupportedAuthenticationMode);
  }
  if (id.authentication_mode != kAuthNone &&
      id.authentication_mode != kAuthBearerAPIKey) {
    throw core::Error(ErrUnsupportedAuthenticationMode);
  }
}

ProviderConfigurationStore::ProviderConfigurationStore(
    database::Pool& pool, const core::Clock* clock)
    : pool_(pool),
      clock_(clock != nullptr ? clock : &core::SystemClock::Instance()) {}

ProviderConfiguration ProviderConfigurationStore::Read(
    const core::Context& ctx) const {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    return FromRow(c.QueryOne(
        "SELECT " + std::string(kColumns) +
        " FROM ai_provider_configuration c WHERE c.singleton"));
  });
}

ProviderConfiguration ProviderConfigurationStore::Write(
    const core::Context& ctx, std::string_view sql, const core::Uuid& actor,
    const ProviderConfigurationUpdate& id, std::optional<bool> has_api_key,
    const std::optional<core::Time>& expected) const {
  // Validation comes before the clock and the pool are used, so an unsupported identity fails with
  // its own error and not as a changed configuration.
  ValidateProviderIdentity(id);
  core::Time now = clock_->Now();
  // Position decides the placeholder: actor is $1, now $2, expected $3, and the identity fills $4
  // to $8. An empty `expected` matches a row whose updated_at is NULL, because the guard uses IS
  // NOT DISTINCT FROM where a plain = would never match.
  std::vector<database::Arg> args{actor,       now,
                                  expected,    id.adapter,
                                  id.endpoint, id.model,
                                  id.authentication_mode, id.disable_thinking};
  // Becomes $9, and only for statements that mention it. EnableVerified passes nullopt because its
  // SQL stops at $8, and PostgreSQL rejects a surplus parameter.
  if (has_api_key) args.emplace_back(*has_api_key);
  database::Result rows = pool_.WithConn(
      ctx, [&](database::Conn& c) { return c.ExecArgs(sql, args); });
  // A stale update time, a different identity, an unverified row and an actor without the right
  // all end here, since each just makes the UPDATE match nothing.
  if (rows.empty()) throw core::Error(ErrProviderConfigurationChanged);
  return FromRow(rows[0]);
}

ProviderConfiguration ProviderConfigurationStore::DisableCurrent(
    const core::Context& ctx, const core::Uuid& actor,
    const ProviderConfigurationUpdate& identity, bool has_api_key,
    const std::optional<core::Time>& expected) const {
  // Built on the first call and reused. Only the flag, the key marker and the audit columns are
  // set, so the verification times survive a disable.
  static const std::string sql =
      Sql("enabled = false, has_api_key = $9::boolean, updated_at = $2,"
          " updated_by = u.id",
          kSameIdentity);
  return Write(ctx, sql, actor, identity, has_api_key, expected);
}

ProviderConfiguration ProviderConfigurationStore::SaveStructuredTextVerified(
    const core::Context& ctx, const core::Uuid& actor,
    const ProviderConfigurationUpdate& identity, bool has_api_key,
    const std::optional<core::Time>& expected) const {
  // The SET expressions see the row as it was, so the image verification
  // time is kept only when the identity stays the same.
  static const std::string sql = Sql(
      "enabled = false, adapter = $4, endpoint = $5, model = $6,"
      " authentication_mode = $7, disable_thinking = $8,"
      " has_api_key = $9::boolean, structured_text_verified_at = $2,"
      " structured_image_verified_at = CASE WHEN c.adapter = $4"
      "   AND c.endpoint = $5 AND c.model = $6 AND c.authentication_mode = $7"
      "   AND c.disable_thinking = $8 THEN c.structured_image_verified_at END,"
      " updated_at = $2, updated_by = u.id",
      "");
  return Write(ctx, sql, actor, identity, has_api_key, expected);
}

ProviderConfiguration ProviderConfigurationStore::EnableVerified(
    const core::Context& ctx, const core::Uuid& actor,
    const ProviderConfigurationUpdate& identity,
    const std::optional<core::Time>& expected) const {
  // The verification and key conditions are tested on the stored row inside the UPDATE, so a
  // change made after the caller's read cannot slip past them. The key flag is left as stored.
  static const std::string sql =
      Sql("enabled = true, updated_at = $2, updated_by = u.id",
          std::string(kSameIdentity) +
              " AND c.structured_text_verified_at IS NOT NULL"
              " AND (c.authentication_mode <> 'BEARER_API_KEY'"
              "      OR c.has_api_key)");
  return Write(ctx, sql, actor, identity, std::nullopt, expected);
}

}  // namespace ai
