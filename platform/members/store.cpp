/*
 * Answers who a user is, and lets a company administrator list, change and delete the users and
 * invites kept in PostgreSQL. Administrator operations check the actor in the same transaction as
 * their reads and writes and throw an error kind when they refuse. Lists and invite changes use
 * one plain check, while access changes and removals first lock the administrator rows in a fixed
 * order and only then judge the actor and count who is left. That order is what keeps two
 * simultaneous changes from taking away the last administrator.
 */
#include "platform/members/store.h"

#include <optional>

#include "internal/platform/core/text.h"
#include "platform/members/address.h"

namespace members {
namespace {

// The filter of the user list and the access change: company users of the
// bound organisation (every company user while no binding exists).
constexpr std::string_view kListedUser =
    "u.local_role <> 'SYSTEM' AND NOT u.is_system_administrator"
    " AND (NOT EXISTS (SELECT 1 FROM company_binding)"
    " OR u.orvalen_organization_id ="
    " (SELECT organization_id FROM company_binding WHERE singleton))";

// Changes only the bytes A to Z, so UTF-8 sequences stay intact and the locale plays no part.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Exact text only: "admin" is refused, and so is "SYSTEM", which therefore cannot be granted by an
// access change or an invite.
bool ValidRole(std::string_view role) {
  return role == kRoleAdmin || role == kRoleMember;
}

// Reads by position, so the user list and the RETURNING clause of the access change must both keep
// this column order.
LocalUser ReadLocalUser(const database::Row& row) {
  LocalUser u;
  u.ID = core::Uuid::Parse(row.Text(0));
  u.DisplayName = row.Text(1);
  u.Email = row.Text(2);
  u.Role = row.Text(3);
  u.IsActive = row.Bool(4);
  u.UpdatedAt = row.Time(5);
  return u;
}

// The positions follow kInviteColumns; change the two together.
MemberInvite ReadInvite(const database::Row& row) {
  MemberInvite i;
  i.ID = core::Uuid::Parse(row.Text(0));
  i.Email = row.Text(1);
  i.Role = row.Text(2);
  i.IsActive = row.Bool(3);
  i.CreatedAt = row.Time(4);
  i.CreatedBy = core::Uuid::Parse(row.Text(5));
  return i;
}

constexpr std::string_view kInviteColumns =
    "id::text, email, local_role, is_active, created_at, created_by::text";

// What the lock of the active administrators found.
struct AdminLocks {
  // Stays false for an actor who is unknown, inactive or without the role "ADMIN", since such a
  // row is not among those locked.
  bool actor_is_admin = false;
  bool actor_is_system_admin = false;
  int company_admins = 0;  // not the system administrator, bound organisation
};

// Lock order shared by the access change and the removal: the system
// administrator's row, then every active administrator row by id.
std::optional<core::Uuid> LockAdmins(database::Tx& tx, const core::Uuid& actor,
                                     AdminLocks& locks) {
  // Stays empty when no row carries the system administrator flag.
  std::optional<core::Uuid> system_admin;
  // With one fixed order, a second writer waits at the first shared row instead of holding a row
  // that the first writer still needs, which would be a deadlock.
  if (auto row = tx.QueryRow(
          "SELECT id::text FROM local_users WHERE is_system_administrator"
          " FOR UPDATE")) {
    system_admin = core::Uuid::Parse(row->Text(0));
  }
  // At the default READ COMMITTED level PostgreSQL tests a row again after waiting for its lock,
  // so an administrator demoted meanwhile drops out of the result. COALESCE turns the NULL of a
  // user without an organisation, or of an absent binding, into false.
  auto admins = tx.Exec(
      "SELECT u.id::text, u.is_system_administrator,"
      " COALESCE(u.orvalen_organization_id ="
      " (SELECT organization_id FROM company_binding WHERE singleton), false)"
      " FROM local_users u WHERE u.is_active AND u.local_role = 'ADMIN'"
      " ORDER BY u.id FOR UPDATE OF u");
  for (auto row : admins) {
    core::Uuid id = core::Uuid::Parse(row.Text(0));
    bool is_system = row.Bool(1);
    if (id == actor) {
      locks.actor_is_admin = true;
      locks.actor_is_system_admin = is_system;
    }
    // With a system administrator, two administrators of the bound organisation and one of
    // another, four rows are locked but the count is 2.
    if (!is_system && row.Bool(2)) ++locks.company_admins;
  }
  return system_admin;
}

// The actor must be a company administrator of the bound, active company;
// share-locks the binding row so it cannot change under the write.
void RequireBoundActor(database::Tx& tx, const core::Uuid& actor,
                       const AdminLocks& locks) {
  auto row = tx.QueryRow(
      "SELECT b.stage, b.organization_id::text,"
      " (SELECT orvalen_organization_id::text FROM local_users WHERE id = $1)"
      " FROM company_binding b WHERE b.singleton FOR SHARE OF b",
      actor);
  // An absent row means that no company is bound; it must be tested first, because the stage is
  // read from that row. The role is not checked here, so callers test actor_is_admin themselves.
  if (!row || locks.actor_is_system_admin || row->Text(0) != kStageActive) {
    throw core::Error(ErrForbidden);
  }
  // The actor's organisation may be NULL, which is refused like a different one. Both ids come
  // from the same cast to text, so comparing the strings compares the ids.
  auto actor_org = row->OptText(2);
  if (!actor_org || *actor_org != row->Text(1)) throw core::Error(ErrForbidden);
}

}  // namespace

core::Time Store::Now() const { return clock_.Now(); }

members::CurrentUser Store::CurrentUser(const core::Context& ctx,
                                        const core::Uuid& user_id) {
  // The LEFT JOIN keeps the user when no company is bound, and COALESCE then reports the stage as
  // "LOCAL".
  auto row = pool_.WithConn(ctx, [&](database::Conn& c) {
    return c.QueryRow(
        "SELECT u.id::text, u.display_name, u.phone, u.email,"
        " u.is_system_administrator, u.local_role = 'ADMIN',"
        " COALESCE(b.stage, 'LOCAL')"
        " FROM local_users u LEFT JOIN company_binding b ON b.singleton"
        " WHERE u.id = $1 AND u.is_active",
        user_id);
  });
  if (!row) throw core::Error(ErrUnauthenticated);
  members::CurrentUser u;
  u.ID = core::Uuid::Parse(row->Text(0));
  u.DisplayName = row->Text(1);
  u.Phone = row->Text(2);
  u.Email = row->Text(3);
  u.IsSystemAdministrator = row->Bool(4);
  u.IsAdmin = row->Bool(5);
  u.CompanyAccessStage = row->Text(6);
  // The system administrator also holds the stored role "ADMIN", so the flag has to be ruled out
  // separately.
  u.Permissions.CanManageCompanySettings = !u.IsSystemAdministrator &&
                                           u.IsAdmin &&
                                           u.CompanyAccessStage == kStageActive;
  return u;
}

// Gathers the actor and the binding in one query and takes no row locks, unlike the LockAdmins and
// RequireBoundActor pair.
void Store::RequireActiveCompanyAdmin(database::Tx& tx, const core::Uuid& actor) {
  auto row = tx.QueryRow(
      "SELECT u.is_system_administrator, b.stage,"
      " u.orvalen_organization_id::text, b.organization_id::text"
      " FROM local_users u LEFT JOIN company_binding b ON b.singleton"
      " WHERE u.id = $1 AND u.is_active AND u.local_role = 'ADMIN'",
      actor);
  // Without a binding the joined stage is NULL, which differs from "ACTIVE", so everyone is
  // refused while the company is local.
  if (!row || row->Bool(0) || row->OptText(1) != std::optional<std::string>(
                                                     std::string(kStageActive))) {
    throw core::Error(ErrForbidden);
  }
  auto user_org = row->OptText(2);
  auto bound_org = row->OptText(3);
  if (!user_org || !bound_org || *user_org != *bound_org) {
    throw core::Error(ErrForbidden);
  }
}

std::vector<LocalUser> Store::ListLocalUsers(const core::Context& ctx,
                                             const core::Uuid& actor) {
  return pool_.InTx(ctx, [&](database::Tx& tx) {
    RequireActiveCompanyAdmin(tx, actor);
    std::vector<LocalUser> out;
    // The id breaks ties between equal creation times, which keeps the order the same from call to
    // call.
    auto rows = tx.Exec(
        "SELECT u.id::text, u.display_name, u.email, u.local_role,"
        " u.is_active, u.updated_at FROM local_users u WHERE " +
        std::string(kListedUser) + " ORDER BY u.created_at, u.id");
    for (auto row : rows) out.push_back(ReadLocalUser(row));
    return out;
  });
}

LocalUser Store::UpdateLocalUserAccess(const core::Context& ctx,
                                       const core::Uuid& actor,
                                       const core::Uuid& target,
                                       const LocalUserAccessInput& input) {
  std::string role(core::TrimSpace(input.Role));
  // Checked before the transaction opens, so bad input is reported even to an actor without
  // permission.
  if (actor.IsNil() || target.IsNil() || !ValidRole(role)) {
    throw core::Error(ErrLocalUserInput);
  }
  return pool_.InTx(ctx, [&](database::Tx& tx) {
    AdminLocks locks;
    // The locks must be held before anything is judged: without them two demotions could both
    // count 2 administrators and both go through.
    LockAdmins(tx, actor, locks);
    if (!locks.actor_is_admin) throw core::Error(ErrForbidden);
    RequireBoundActor(tx, actor, locks);
    // A system administrator or a user of another organisation fails the filter and is reported as
    // not found. The row lock keeps the role and state read here unchanged until the update.
    auto current = tx.QueryRow(
        "SELECT u.local_role, u.is_active FROM local_users u WHERE u.id = $1"
        " AND " + std::string(kListedUser) + " FOR UPDATE OF u",
        target);
    if (!current) throw core::Error(ErrLocalUser);
    bool was_active_admin = current->Bool(1) && current->Text(0) == kRoleAdmin;
    bool stays_active_admin = input.IsActive && role == kRoleAdmin;
    // A target that is an active administrator here belongs to the bound organisation and is part
    // of the count, so 1 means nobody else is left. With A and B active the count is 2 and A may
    // step down; B then finds 1 and is refused. Setting "ADMIN" and active again is no loss and
    // passes.
    if (was_active_admin && !stays_active_admin && locks.company_admins == 1) {
      throw core::Error(ErrLastActiveAdmin);
    }
    auto row = tx.QueryOne(
        "UPDATE local_users SET local_role = $2, is_active = $3, updated_at = $4"
        " WHERE id = $1 RETURNING id::text, display_name, email, local_role,"
        " is_active, updated_at",
        target, role, input.IsActive, Now());
    return ReadLocalUser(row);
  });
}

void Store::DeleteLocalUser(const core::Context& ctx, const core::Uuid& actor,
                            const core::Uuid& target) {
  // Comes before the permission check, so an actor without any rights gets this error too.
  if (target == actor) throw core::Error(ErrCannotDeleteSelf);
  pool_.InTx(ctx, [&](database::Tx& tx) {
    AdminLocks locks;
    auto system_admin = LockAdmins(tx, actor, locks);
    // Unlike the access change, this refuses the system administrator at once; RequireBoundActor
    // would refuse them as well.
    if (!locks.actor_is_admin || locks.actor_is_system_admin) {
      throw core::Error(ErrForbidden);
    }
    RequireBoundActor(tx, actor, locks);
    // Uses the id from the first lock query, which looks at the flag alone and so finds the row
    // even if it is inactive.
    if (system_admin && *system_admin == target) {
      throw core::Error(ErrCannotDeleteSystemAdmin);
    }
    // Also protects a row whose subject is 'local:admin' but whose flag is not set.
    auto protected_row = tx.QueryRow(
        "SELECT is_system_administrator OR external_subject = 'local:admin'"
        " FROM local_users WHERE id = $1",
        target);
    if (!protected_row) throw core::Error(ErrLocalUser);
    if (protected_row->Bool(0)) throw core::Error(ErrCannotDeleteSystemAdmin);
    auto current = tx.QueryRow(
        "SELECT local_role, is_active FROM local_users WHERE id = $1", target);
    if (!current) throw core::Error(ErrLocalUser);
    // An inactive user or a plain member cannot be the last active administrator, so the count is
    // skipped for them.
    if (current->Bool(1) && current->Text(0) == kRoleAdmin) {
      // The target is left out of this count, so the limit is 0 here where the access change
      // compares with 1.
      auto others = tx.QueryOne(
          "SELECT count(*) FROM local_users u WHERE u.is_active"
          " AND u.local_role = 'ADMIN' AND NOT u.is_system_administrator"
          " AND u.id <> $1 AND u.orvalen_organization_id ="
          " (SELECT organization_id FROM company_binding WHERE singleton)",
          target);
      if (others.Int64(0) == 0) throw core::Error(ErrLastActiveAdmin);
    }
    database::Result deleted;
    // Rows that refer to the user, such as invites they created, make the database refuse the
    // delete. Only those two violations become ErrMemberHasRecords; other errors pass on
    // unchanged.
    try {
      deleted = tx.Exec("DELETE FROM local_users WHERE id = $1", target);
    } catch (const core::Error& e) {
      if (e.Is(database::ErrForeignKeyViolation) ||
          e.Is(database::ErrRestrictViolation)) {
        throw core::Error(ErrMemberHasRecords);
      }
      throw;
    }
    if (deleted.AffectedRows() == 0) throw core::Error(ErrLocalUser);
  });
}

MemberInvite Store::CreateOrUpdateMemberInvite(const core::Context& ctx,
                                               const core::Uuid& actor,
                                               std::string_view email,
                                               std::string_view role_text) {
  std::string role(core::TrimSpace(role_text));
  std::string typed = AsciiLower(core::TrimSpace(email));
  if (!ValidRole(role) || typed.empty()) throw core::Error(ErrLocalUserInput);
  // Sign-in matches invites on the bare address, so a display-name form is
  // stored as its address alone.
  auto bare = ParseAddress(typed);
  // A list such as "a@b, c@d" is not one address and ends here.
  if (!bare) throw core::Error(ErrLocalUserInput);
  std::string address = AsciiLower(*bare);
  // Used only when the address is new: the conflict branch leaves the id alone, so a repeated
  // invite returns the id of the first.
  core::Uuid id = core::Uuid::New();
  return pool_.InTx(ctx, [&](database::Tx& tx) {
    RequireActiveCompanyAdmin(tx, actor);
    // Keeps one row per address. Inviting it again replaces the role, time and inviter and makes
    // an inactive invite active.
    auto row = tx.QueryOne(
        "INSERT INTO member_invites"
        " (id, email, local_role, is_active, created_at, created_by)"
        " VALUES ($1, lower($2), $3, true, $4, $5)"
        " ON CONFLICT (email) DO UPDATE SET local_role = EXCLUDED.local_role,"
        " is_active = true, created_at = EXCLUDED.created_at,"
        " created_by = EXCLUDED.created_by RETURNING " +
            std::string(kInviteColumns),
        id, address, role, Now(), actor);
    return ReadInvite(row);
  });
}

std::vector<MemberInvite> Store::ListMemberInvites(const core::Context& ctx,
                                                   const core::Uuid& actor) {
  return pool_.InTx(ctx, [&](database::Tx& tx) {
    RequireActiveCompanyAdmin(tx, actor);
    std::vector<MemberInvite> out;
    // A repeated invite has a fresh created_at and so moves to the top of the list.
    auto rows = tx.Exec("SELECT " + std::string(kInviteColumns) +
                        " FROM member_invites ORDER BY created_at DESC");
    for (auto row : rows) out.push_back(ReadInvite(row));
    return out;
  });
}

void Store::DeleteMemberInvite(const core::Context& ctx, const core::Uuid& actor,
                               const core::Uuid& invite) {
  pool_.InTx(ctx, [&](database::Tx& tx) {
    RequireActiveCompanyAdmin(tx, actor);
    auto deleted = tx.Exec("DELETE FROM member_invites WHERE id = $1", invite);
    // An unknown or already deleted invite is reported with the same kind as an unknown user.
    if (deleted.AffectedRows() == 0) throw core::Error(ErrLocalUser);
  });
}

}  // namespace members
