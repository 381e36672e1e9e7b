#include "platform/auth/claim.h"

#include "internal/platform/core/log.h"
#include "internal/platform/core/text.h"

namespace auth {
namespace {

constexpr std::string_view kSubjectPrefix = "orvalen:";
constexpr std::string_view kDefaultDisplayName = "Orvalen User";

// True when the user is the last active administrator of the bound company
// and the invite's access would end that. The administrator rows are locked.
bool LeavesNoAdministrator(database::Tx& tx, const core::Uuid& user, const std::string& role,
                           bool is_active) {
  if (is_active && role == "ADMIN") return false;
  return tx
      .QueryOne(
          "SELECT u.is_active AND u.local_role = 'ADMIN' AND NOT EXISTS ("
          " SELECT 1 FROM local_users o WHERE o.is_active AND o.local_role = 'ADMIN'"
          " AND NOT o.is_system_administrator AND o.id <> u.id"
          " AND o.orvalen_organization_id ="
          " (SELECT organization_id FROM company_binding WHERE singleton))"
          " FROM local_users u WHERE u.id = $1",
          user)
      .Bool(0);
}

}  // namespace

core::Uuid PostgresIdentityClaimer::ClaimIdentity(const core::Context& ctx,
                                                  const OrvalenIdentity& identity) {
  std::string subject(core::TrimSpace(identity.Subject));
  if (!subject.starts_with(kSubjectPrefix) || subject.size() <= kSubjectPrefix.size()) {
    throw core::Error("Orvalen subject is required");
  }
  if (identity.OrganizationID.IsNil() ||
      core::TrimSpace(identity.OrganizationName).empty()) {
    throw core::Error(ErrOrvalenCompanyRequired);
  }
  return pool_.InTx(ctx, [&](database::Tx& tx) {
    // An invite may change an administrator's access: take the locks of an
    // access change first and in its order (the system administrator's row,
    // then every active administrator row by id), so that concurrent changes
    // cannot leave the company without an administrator.
    tx.Exec("SELECT id FROM local_users WHERE is_system_administrator FOR UPDATE");
    tx.Exec(
        "SELECT id FROM local_users WHERE is_active AND local_role = 'ADMIN'"
        " ORDER BY id FOR UPDATE");
    // The share lock keeps the binding from changing while a member is
    // claimed; its stage does not matter, pending companies claim too.
    auto binding = tx.QueryRow(
        "SELECT organization_id::text FROM company_binding WHERE singleton"
        " FOR SHARE");
    if (!binding) throw core::Error(ErrCompanyNotActivated);
    if (binding->Text(0) != identity.OrganizationID.String()) {
      throw core::Error(ErrOrvalenCompanyMismatch);
    }

    std::string display_name(core::TrimSpace(identity.DisplayName));
    if (display_name.empty()) display_name = kDefaultDisplayName;
    std::string phone(core::TrimSpace(identity.Phone));
    std::string email(core::TrimSpace(identity.Email));
    core::Time now = clock_.Now();
    auto row = tx.QueryRow(
        "INSERT INTO local_users (id, external_subject, display_name, phone,"
        " email, local_role, is_active, is_system_administrator,"
        " orvalen_organization_id, created_at, updated_at)"
        " VALUES ($1, $2, $3, $4, $5, 'MEMBER', false, false, $6, $7, $7)"
        " ON CONFLICT (external_subject) DO UPDATE SET"
        " display_name = EXCLUDED.display_name,"
        " phone = CASE WHEN EXCLUDED.phone <> '' THEN EXCLUDED.phone"
        " ELSE local_users.phone END,"
        " email = CASE WHEN EXCLUDED.email <> '' THEN EXCLUDED.email"
        " ELSE local_users.email END,"
        " orvalen_organization_id = EXCLUDED.orvalen_organization_id,"
        " updated_at = EXCLUDED.updated_at"
        " WHERE NOT local_users.is_system_administrator"
        " RETURNING id::text",
        core::Uuid::New(), subject, display_name, phone, email,
        identity.OrganizationID, now);
    if (!row) throw core::Error("Orvalen identity cannot claim a system administrator");
    core::Uuid user_id = core::Uuid::Parse(row->Text(0));

    if (!email.empty()) {
      std::optional<database::Row> invite;
      try {
        // Invites hold bare lower-case addresses; the delete returns the one
        // row it took, so an invite serves one sign-in only.
        invite = tx.Savepoint([&](database::Tx& sp) {
          return sp.QueryRow(
              "DELETE FROM member_invites WHERE lower(email) = lower($1)"
              " RETURNING local_role, is_active",
              email);
        });
      } catch (const core::Error& e) {
        // A database without the invites table still claims.
        if (!e.Is(database::ErrUndefinedTable)) throw;
      }
      if (invite && LeavesNoAdministrator(tx, user_id, invite->Text(0), invite->Bool(1))) {
        core::Logf(
            "sign-in of user {} kept the administrator role: the invite would leave the "
            "company without an active administrator; the invite was consumed",
            user_id.String());
      } else if (invite) {
        tx.Exec(
            "UPDATE local_users SET local_role = $2, is_active = $3,"
            " updated_at = $4 WHERE id = $1",
            user_id, invite->Text(0), invite->Bool(1), now);
      }
    }
    return user_id;
  });
}

}  // namespace auth
