/*
 * Finds a member with one joined query, so the binding's stage, the organisation match and the
 * administrator exclusion are judged together with the user row, and a failure of any of them
 * looks the same as an unknown id.
 */
#include "platform/publicruntime/local_users.h"

namespace publicruntime {

auth::LocalUser PostgresLocalUserLoader::LoadLocalUser(const core::Context& ctx,
                                                       const core::Uuid& id) {
  auto row = pool_.WithConn(ctx, [&](database::Conn& c) {
    return c.QueryRow(
        "SELECT u.id, u.local_role, u.is_active FROM local_users u"
        " JOIN company_binding b ON b.singleton AND b.stage = 'ACTIVE'"
        "  AND u.orvalen_organization_id = b.organization_id"
        " WHERE u.id = $1::uuid AND NOT u.is_system_administrator",
        id);
  });
  if (!row) throw core::Error(auth::ErrLocalUserNotFound);
  return {row->Uuid(0), row->Text(1), row->Bool(2)};
}

}  // namespace publicruntime
