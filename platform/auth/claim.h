// The identity claim: after company sign-in, the login broker's identity
// becomes (or refreshes) a row of `local_users`, and a waiting member invite
// for its e-mail is consumed, all in one transaction.
#pragma once

#include <string>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/database/database.h"

namespace auth {

inline const core::ErrorKind ErrOrvalenCompanyRequired{
    "Orvalen organization is required"};
inline const core::ErrorKind ErrCompanyNotActivated{"company binding is required"};
inline const core::ErrorKind ErrOrvalenCompanyMismatch{
    "Orvalen organization does not match company binding"};

// The identity the login broker vouches for.
struct OrvalenIdentity {
  std::string Subject;
  std::string DisplayName;
  std::string Phone;
  std::string Email;
  core::Uuid OrganizationID;
  std::string OrganizationName;
};

class IdentityClaimer {
 public:
  virtual ~IdentityClaimer() = default;
  // The local user's id. Throws: a plain error for a missing subject or a
  // subject of the system administrator, ErrOrvalenCompanyRequired,
  // ErrCompanyNotActivated, ErrOrvalenCompanyMismatch, or the database's.
  virtual core::Uuid ClaimIdentity(const core::Context& ctx,
                                   const OrvalenIdentity& identity) = 0;
};

class PostgresIdentityClaimer final : public IdentityClaimer {
 public:
  PostgresIdentityClaimer(database::Pool& pool, const core::Clock& clock)
      : pool_(pool), clock_(clock) {}

  core::Uuid ClaimIdentity(const core::Context& ctx,
                           const OrvalenIdentity& identity) override;

 private:
  database::Pool& pool_;
  const core::Clock& clock_;
};

}  // namespace auth
