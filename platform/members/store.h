// The members store: who the signed-in user is, and the company's users and
// invites as a company administrator manages them.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/database/database.h"

namespace members {

// Callers tell refusals apart by kind, not by text. Being inline, each kind is one object across
// the program, which matters where an error table refers to a kind by its address.
inline const core::ErrorKind ErrUnauthenticated{"authenticated user not found"};
// Covers more than an absent role: it is also thrown while no company is bound, while the stage is
// not active, and for an actor of another organisation.
inline const core::ErrorKind ErrForbidden{"administrator permission required"};
inline const core::ErrorKind ErrLocalUserInput{"invalid local user access"};
// Also thrown for an invite that does not exist, and by the access change for a user outside the
// listed ones.
inline const core::ErrorKind ErrLocalUser{"local user not found"};
// Stops a demotion, deactivation or removal that would leave the bound organisation without an
// active administrator; the system administrator does not count as one.
inline const core::ErrorKind ErrLastActiveAdmin{
    "last active administrator is required"};
inline const core::ErrorKind ErrCannotDeleteSelf{"cannot delete yourself"};
inline const core::ErrorKind ErrCannotDeleteSystemAdmin{
    "cannot delete the system administrator"};
// Stems from the database refusing the delete because other rows still refer to the user.
inline const core::ErrorKind ErrMemberHasRecords{
    "member has records and cannot be deleted"};

// Company access stages as the current user sees them.
inline constexpr std::string_view kStageLocal = "LOCAL";
// A binding exists but grants nothing yet: company administrators are refused just as in the local
// stage.
inline constexpr std::string_view kStagePending = "COMPANY_PENDING";
// The one stage in which company administrators pass the store's checks and the maintenance gate
// restricts the system administrator.
inline constexpr std::string_view kStageActive = "ACTIVE";

// Compared as exact text with the stored role. Rows may also hold 'SYSTEM', which the user list
// leaves out and no input may set.
inline constexpr std::string_view kRoleAdmin = "ADMIN";
inline constexpr std::string_view kRoleMember = "MEMBER";

// Worked out on each read from the role, the system administrator flag and the stage; not stored.
struct Permissions {
  bool CanManageCompanySettings = false;
};

struct CurrentUser {
  core::Uuid ID;
  std::string DisplayName;
  std::string Phone;
  std::string Email;
  bool IsSystemAdministrator = false;
  bool IsAdmin = false;  // stored role "ADMIN"; never sent to clients
  members::Permissions Permissions;
  // "LOCAL" when there is no binding row, otherwise the stage stored in it.
  std::string CompanyAccessStage;
};

struct LocalUser {
  core::Uuid ID;
  std::string DisplayName;
  std::string Email;
  std::string Role;
  bool IsActive = false;
  // Read back from the database, so it has the precision of the stored value and not that of the
  // clock.
  core::Time UpdatedAt;
};

// There is one invite per address. Inviting again keeps ID but replaces CreatedAt and CreatedBy,
// which therefore describe the latest invitation.
struct MemberInvite {
  core::Uuid ID;
  std::string Email;
  std::string Role;
  bool IsActive = false;
  core::Time CreatedAt;
  core::Uuid CreatedBy;
};

// Both values are written together. IsActive starts as false, so a caller who means to change only
// the role must still set it, or the user is deactivated.
struct LocalUserAccessInput {
  std::string Role;
  bool IsActive = false;
};

// The active user with that id and the company stage; ErrUnauthenticated for
// an unknown or inactive user.
class CurrentUserReader {
 public:
  virtual ~CurrentUserReader() = default;
  virtual members::CurrentUser CurrentUser(const core::Context& ctx,
                                           const core::Uuid& user_id) = 0;
};

// Each operation takes the actor because permission is decided inside it; the Store checks the
// actor in the transaction that does the work.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual MemberInvite CreateOrUpdateMemberInvite(const core::Context& ctx,
                                                  const core::Uuid& actor,
                                                  std::string_view email,
                                                  std::string_view role) = 0;
  virtual void DeleteLocalUser(const core::Context& ctx, const core::Uuid& actor,
                               const core::Uuid& target) = 0;
  virtual void DeleteMemberInvite(const core::Context& ctx,
                                  const core::Uuid& actor,
                                  const core::Uuid& invite) = 0;
  virtual std::vector<LocalUser> ListLocalUsers(const core::Context& ctx,
                                                const core::Uuid& actor) = 0;
  virtual std::vector<MemberInvite> ListMemberInvites(
      const core::Context& ctx, const core::Uuid& actor) = 0;
  virtual LocalUser UpdateLocalUserAccess(const core::Context& ctx,
                                          const core::Uuid& actor,
                                          const core::Uuid& target,
                                          const LocalUserAccessInput& input) = 0;
};

// Holds nothing but references, so the pool and the clock must outlive it. What it knows about
// users and the binding is read from the database on each call.
class Store final : public CurrentUserReader, public Repository {
 public:
  Store(database::Pool& pool, const core::Clock& clock)
      : pool_(pool), clock_(clock) {}

  members::CurrentUser CurrentUser(const core::Context& ctx,
                                   const core::Uuid& user_id) override;

  MemberInvite CreateOrUpdateMemberInvite(const core::Context& ctx,
                                          const core::Uuid& actor,
                                          std::string_view email,
                                          std::string_view role) override;
  void DeleteLocalUser(const core::Context& ctx, const core::Uuid& actor,
                       const core::Uuid& target) override;
  void DeleteMemberInvite(const core::Context& ctx, const core::Uuid& actor,
                          const core::Uuid& invite) override;
  std::vector<LocalUser> ListLocalUsers(const core::Context& ctx,
                                        const core::Uuid& actor) override;
  std::vector<MemberInvite> ListMemberInvites(const core::Context& ctx,
                                              const core::Uuid& actor) override;
  LocalUser UpdateLocalUserAccess(const core::Context& ctx,
                                  const core::Uuid& actor,
                                  const core::Uuid& target,
                                  const LocalUserAccessInput& input) override;

 private:
  // Throws ErrForbidden on refusal. It takes the caller's transaction, so it has to run before
  // that transaction's own reads and writes.
  void RequireActiveCompanyAdmin(database::Tx& tx, const core::Uuid& actor);
  // The source of the timestamps the store writes, which lets a test set them through its clock.
  core::Time Now() const;

  database::Pool& pool_;
  const core::Clock& clock_;
};

}  // namespace members
