/*
 * Validates and stores the one company this installation is bound to. Bind checks the activation,
 * then in one transaction compares it with the existing binding, writes the row and makes sure the
 * organization has an active administrator. Load reads the row back and applies the rules it
 * shares with Bind before returning it. A binding can be renewed for the same installation and
 * organization but not moved to another.
 */
#include "platform/companyconnection/binding_store.h"

#include "internal/platform/core/text.h"
#include "platform/companyconnection/patterns.h"
#include "platform/members/address.h"

namespace companyconnection {
namespace {

constexpr std::string_view kSubjectPrefix = "orvalen:";

// Parsing alone could accept several spellings of one id; comparing with the id's own output
// admits a single one. Bind relies on this, since it compares the id as text with the stored one.
bool CanonicalInstallationID(const std::string& text) {
  try {
    core::Uuid id = core::Uuid::Parse(text);
    return !id.IsNil() && id.String() == text;
  } catch (const core::Error&) {
    return false;
  }
}

bool IsTrimmed(std::string_view s) { return core::TrimSpace(s) == s; }

// The rules an activation and a stored row share.
bool ValidCommon(const std::string& installation_id, const core::Uuid& org,
                 const std::string& org_name, const std::string& hostname,
                 const std::string& tax_id) {
  // The tax id is optional: empty passes, anything else must be valid.
  return CanonicalInstallationID(installation_id) && !org.IsNil() &&
         !org_name.empty() && IsTrimmed(org_name) &&
         ValidCompanyHostname(hostname) &&
         (tax_id.empty() || ValidTaxID(tax_id));
}

}  // namespace

bool ValidAdministrator(const Administrator& a) {
  // The prefix has 8 characters, so the bounds 9 and 208 leave 1 to 200 for the part after it. The
  // account may be empty. The display name may have outer spaces but must not be blank.
  return a.Subject.starts_with(kSubjectPrefix) && a.Subject.size() >= 9 &&
         a.Subject.size() <= 208 && IsTrimmed(a.Subject) &&
         a.Account.size() <= 200 && a.DisplayName.size() <= 200 &&
         !core::TrimSpace(a.DisplayName).empty();
}

bool ValidActivationBinding(const Activation& a, std::string_view product_code) {
  // Same order as the checks are specified; the first failure decides.
  if (!CanonicalInstallationID(a.InstallationID)) return false;
  // Checked only for an activation; the stored binding has no product to compare.
  if (a.Product != product_code) return false;
  return ValidCommon(a.InstallationID, a.OrganizationID, a.OrganizationName,
                     a.Hostname, a.TaxID) &&
         ValidAdministrator(a.Administrator);
}

// Accepts a pending company as well as an active one, although Bind itself only writes 'ACTIVE'.
bool ValidPersistedCompanyBinding(const CompanyBinding& b) {
  return ValidCommon(b.InstallationID, b.OrganizationID, b.OrganizationName,
                     b.Hostname, b.TaxID) &&
         (b.Stage == kStageCompanyPending || b.Stage == kStageActive);
}

void PostgresBindingStore::Bind(const core::Context& ctx, const Activation& a) {
  if (!ValidActivationBinding(a, product_code_)) {
    throw core::Error(ErrCompanyBindingMismatch);
  }
  core::Time now = clock_.Now();
  // An empty tax id is stored as NULL, and Load turns NULL back into an empty text.
  std::optional<std::string> tax_id;
  if (!a.TaxID.empty()) tax_id = a.TaxID;
  pool_.InTx(ctx, [&](database::Tx& tx) {
    // FOR UPDATE holds an existing row until the transaction ends, so the ids compared here cannot
    // change before the row is written below.
    auto existing = tx.QueryRow(
        "SELECT installation_id::text, organization_id::text"
        " FROM company_binding WHERE singleton FOR UPDATE");
    if (existing) {
      // Both ids must match; the same organization on another installation is refused too.
      if (existing->Text(1) != a.OrganizationID.String() ||
          existing->Text(0) != a.InstallationID) {
        throw core::Error(ErrCompanyBindingMismatch);
      }
      // Re-binding the same installation: the gateway enrols again.
      tx.Exec("DELETE FROM b2b_gateway_state");
    }
    // A re-bind refreshes name, hostname, tax id and stage and clears the OAuth columns. It leaves
    // organization_id, compared above, and the first created_at untouched. On a first insert both
    // timestamps get the same value.
    tx.Exec(
        "INSERT INTO company_binding (singleton, installation_id,"
        " organization_id, organization_name, hostname, stage, tax_id,"
        " created_at, updated_at)"
        " VALUES (true, $1, $2, $3, $4, 'ACTIVE', $5, $6, $6)"
        " ON CONFLICT (singleton) DO UPDATE SET"
        " installation_id = EXCLUDED.installation_id,"
        " organization_name = EXCLUDED.organization_name,"
        " hostname = EXCLUDED.hostname, tax_id = EXCLUDED.tax_id,"
        " stage = 'ACTIVE', oauth_provider = NULL, oauth_client_id = NULL,"
        " oauth_callback_url = NULL, updated_at = EXCLUDED.updated_at",
        a.InstallationID, a.OrganizationID, a.OrganizationName, a.Hostname,
        tax_id, now);
    // System administrators and inactive users do not count, so an organization with only those
    // still gets the activation's administrator.
    auto admins = tx.QueryOne(
        "SELECT count(*) FROM local_users WHERE is_active"
        " AND local_role = 'ADMIN' AND NOT is_system_administrator"
        " AND orvalen_organization_id = $1",
        a.OrganizationID);
    // Leaves only the lambda; the binding written above stays part of the transaction.
    if (admins.Int64(0) > 0) return;
    // A user already known by this subject is reactivated, made administrator and moved to this
    // organization, keeping id and phone. The stored email survives when the account yields none.
    auto entered = tx.Exec(
        "INSERT INTO local_users (id, external_subject, display_name, phone,"
        " email, local_role, is_active, is_system_administrator,"
        " orvalen_organization_id, created_at, updated_at)"
        " VALUES ($1, $2, $3, '', $4, 'ADMIN', true, false, $5, $6, $6)"
        " ON CONFLICT (external_subject) DO UPDATE SET"
        " display_name = EXCLUDED.display_name,"
        " email = CASE WHEN EXCLUDED.email <> '' THEN EXCLUDED.email"
        " ELSE local_users.email END,"
        " local_role = 'ADMIN', is_active = true,"
        " orvalen_organization_id = EXCLUDED.orvalen_organization_id,"
        " updated_at = EXCLUDED.updated_at"
        " WHERE NOT local_users.is_system_administrator",
        core::Uuid::New(), a.Administrator.Subject,
        a.Administrator.DisplayName,
        members::EmailFromAccount(a.Administrator.Account), a.OrganizationID,
        now);
    // The WHERE clause skips a subject that belongs to a system administrator. No row is affected
    // then, and the activation is refused instead of changing that user.
    if (entered.AffectedRows() != 1) throw core::Error(ErrCompanyBindingMismatch);
  });
}

CompanyBinding PostgresBindingStore::Load(const core::Context& ctx) {
  auto row = pool_.WithConn(ctx, [&](database::Conn& c) {
    return c.QueryRow(
        "SELECT installation_id::text, organization_id::text,"
        " organization_name, hostname, stage, tax_id"
        " FROM company_binding WHERE singleton");
  });
  // Kept apart from ErrCompanyBindingInvalid below, so callers can tell an unbound installation
  // from a row that breaks the rules.
  if (!row) throw core::Error(ErrCompanyBindingNotFound);
  CompanyBinding b;
  b.InstallationID = row->Text(0);
  b.OrganizationID = core::Uuid::Parse(row->Text(1));
  b.OrganizationName = row->Text(2);
  b.Hostname = row->Text(3);
  b.Stage = row->Text(4);
  b.TaxID = row->OptText(5).value_or("");
  // Checked after the null tax id has become empty, which the shared rules accept.
  if (!ValidPersistedCompanyBinding(b)) throw core::Error(ErrCompanyBindingInvalid);
  return b;
}

}  // namespace companyconnection
