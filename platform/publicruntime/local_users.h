// The company session's view of a member: a user of the active bound
// organisation, never the system administrator.
#pragma once

#include "internal/platform/database/database.h"
#include "platform/auth/session.h"

namespace publicruntime {

class PostgresLocalUserLoader final : public auth::LocalUserLoader {
 public:
  explicit PostgresLocalUserLoader(database::Pool& pool) : pool_(pool) {}
  // Activity is returned, not filtered; auth::ErrLocalUserNotFound when the
  // binding is missing or not active, or the row is not its member.
  auth::LocalUser LoadLocalUser(const core::Context& ctx, const core::Uuid& id) override;

 private:
  database::Pool& pool_;
};

}  // namespace publicruntime
