/*
 * Runs the store against a migrated database and checks its rules on permissions, the last
 * administrator, deletion and invites. Each test starts from emptied tables, adds users and
 * perhaps a binding through the fixture, then calls the store and compares results and error
 * kinds. The fixture writes its rows by direct SQL, so it can set up states that the store refuses
 * to create, such as a user with the role "SYSTEM". One test runs two threads against each other
 * to exercise the row locks.
 */
#include "platform/members/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "tests/dbtest/dbtest.h"
#include "tests/matchers/error_kind.h"

namespace members {
namespace {

using core::Uuid;

const core::Time kT0 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};

class MembersStoreTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip in the base class ends only its own SetUp, so this one has to return before it
    // touches the database.
    if (IsSkipped()) return;
    store_ = std::make_unique<Store>(DbPool(), clock_);
    // CASCADE also empties the tables that refer to these, so their foreign keys cannot block the
    // truncation.
    Exec("TRUNCATE member_invites, local_users, company_binding CASCADE");
  }

  void Exec(const std::string& sql) {
    DbPool().WithConn(ctx_, [&](database::Conn& c) { c.Exec(sql); });
  }

  // An `org` of nullopt is stored as NULL, meaning a user of no organisation.
  Uuid AddUser(std::string subject, std::string role, bool active,
               std::optional<Uuid> org, bool system = false,
               std::string email = "") {
    Uuid id = Uuid::New();
    // Counts on across tests and puts each user's created_at one second after the previous one, so
    // the list returns users in the order they were added.
    static int n = 0;
    DbPool().WithConn(ctx_, [&](database::Conn& c) {
      c.Exec(
          "INSERT INTO local_users (id, external_subject, display_name,"
          " local_role, is_active, created_at, updated_at, email,"
          " is_system_administrator, orvalen_organization_id)"
          " VALUES ($1, $2, $3, $4, $5, $6, $6, $7, $8, $9)",
          id, subject, "User " + subject, role, active,
          kT0 + std::chrono::seconds(++n), email, system, org);
    });
    return id;
  }
  // Has both marks that the removal looks for, the subject and the flag, and belongs to no
  // organisation.
  Uuid AddSystemAdmin() {
    return AddUser("local:admin", "ADMIN", true, std::nullopt, true);
  }
  // Call it at most once per test; a later change of stage is made by updating the row.
  void Bind(const Uuid& org, std::string stage = "ACTIVE") {
    DbPool().WithConn(ctx_, [&](database::Conn& c) {
      c.Exec(
          "INSERT INTO company_binding (singleton, installation_id,"
          " organization_id, organization_name, hostname, stage, created_at,"
          " updated_at) VALUES (true, $1, $2, 'Org', 'acme.example.com', $3,"
          " $4, $4)",
          Uuid::New(), org, stage, kT0);
    });
  }
  // Counts across all organisations, so it suits tests whose administrators share a single one.
  int64_t ActiveAdmins() {
    return DbPool().WithConn(ctx_, [&](database::Conn& c) {
      return c.QueryOne("SELECT count(*) FROM local_users WHERE is_active AND"
                        " local_role = 'ADMIN' AND NOT is_system_administrator")
          .Int64(0);
    });
  }

  core::Context ctx_;
  // Nanoseconds, which the database does not keep: answers give the stored
  // time.
  core::FakeClock clock_{kT0 + std::chrono::hours(1) + std::chrono::nanoseconds(123456789)};
  // Cuts to whole microseconds, the resolution of PostgreSQL timestamps: a fraction of .123456789
  // s becomes .123456 s.
  core::Time Stored() const { return std::chrono::floor<std::chrono::microseconds>(clock_.Now()); }
  std::unique_ptr<Store> store_;
};

TEST_F(MembersStoreTest, CurrentUserStagesAndPermissions) {
  Uuid sys = AddSystemAdmin();
  Uuid org = Uuid::New();
  Uuid admin = AddUser("orvalen:a", "ADMIN", true, org);
  Uuid member = AddUser("orvalen:m", "MEMBER", true, org);
  Uuid inactive = AddUser("orvalen:i", "ADMIN", false, org);

  auto local = store_->CurrentUser(ctx_, sys);
  EXPECT_EQ(local.ID, sys);
  EXPECT_EQ(local.CompanyAccessStage, "LOCAL");
  EXPECT_TRUE(local.IsSystemAdministrator);
  EXPECT_FALSE(local.Permissions.CanManageCompanySettings);
  // The role alone is not enough: without a binding the stage is "LOCAL" and the permission stays
  // false.
  EXPECT_FALSE(store_->CurrentUser(ctx_, admin).Permissions.CanManageCompanySettings);

  Bind(org, "COMPANY_PENDING");
  EXPECT_EQ(store_->CurrentUser(ctx_, admin).CompanyAccessStage, "COMPANY_PENDING");
  EXPECT_FALSE(store_->CurrentUser(ctx_, admin).Permissions.CanManageCompanySettings);

  // Only the stage changes, so it alone accounts for the permission turning from false to true.
  Exec("UPDATE company_binding SET stage = 'ACTIVE'");
  auto active = store_->CurrentUser(ctx_, admin);
  EXPECT_EQ(active.CompanyAccessStage, "ACTIVE");
  EXPECT_TRUE(active.IsAdmin);
  EXPECT_TRUE(active.Permissions.CanManageCompanySettings);
  // The member lacks the role, and the system administrator has it but is ruled out by the flag.
  EXPECT_FALSE(store_->CurrentUser(ctx_, member).Permissions.CanManageCompanySettings);
  EXPECT_FALSE(store_->CurrentUser(ctx_, sys).Permissions.CanManageCompanySettings);

  // An inactive and an unknown user give the same kind, so a caller cannot tell them apart.
  EXPECT_THAT([&] { store_->CurrentUser(ctx_, inactive); }, bhtest::ThrowsKind(ErrUnauthenticated));
  EXPECT_THAT([&] { store_->CurrentUser(ctx_, Uuid::New()); }, bhtest::ThrowsKind(ErrUnauthenticated));
}

TEST_F(MembersStoreTest, ListAndChangeNeedABoundCompanyAdministrator) {
  Uuid sys = AddSystemAdmin();
  Uuid org = Uuid::New();
  Uuid admin = AddUser("orvalen:a", "ADMIN", true, org);
  Uuid member = AddUser("orvalen:m", "MEMBER", true, org);
  // This user and the next must stay out of the list, one for the organisation and one for the
  // role.
  AddUser("orvalen:other", "MEMBER", true, Uuid::New());
  AddUser("orvalen:s", "SYSTEM", true, org);
  LocalUserAccessInput promote{"ADMIN", true};

  // Local company: nobody passes, not even the system administrator.
  EXPECT_THAT([&] { store_->ListLocalUsers(ctx_, admin); }, bhtest::ThrowsKind(ErrForbidden));
  // The actor does hold the role here; it is the absent binding that refuses the change.
  EXPECT_THAT([&] { store_->UpdateLocalUserAccess(ctx_, admin, member, promote); }, bhtest::ThrowsKind(ErrForbidden));
  Bind(org);
  // Once bound, the system administrator is still refused although active and stored as "ADMIN".
  EXPECT_THAT([&] { store_->ListLocalUsers(ctx_, sys); }, bhtest::ThrowsKind(ErrForbidden));
  EXPECT_THAT([&] { store_->UpdateLocalUserAccess(ctx_, sys, member, promote); }, bhtest::ThrowsKind(ErrForbidden));
  EXPECT_THAT([&] { store_->ListLocalUsers(ctx_, member); }, bhtest::ThrowsKind(ErrForbidden));
  EXPECT_THAT([&] { store_->ListMemberInvites(ctx_, sys); }, bhtest::ThrowsKind(ErrForbidden));

  auto users = store_->ListLocalUsers(ctx_, admin);
  ASSERT_EQ(users.size(), 2u);  // other organisation, SYSTEM and sysadmin left out
  // The order follows created_at, and the administrator was added first.
  EXPECT_EQ(users[0].ID, admin);
  EXPECT_EQ(users[1].ID, member);

  // Role text is trimmed but compared exactly.
  EXPECT_THAT([&] {
    store_->UpdateLocalUserAccess(ctx_, admin, member, {"admin", true});
  }, bhtest::ThrowsKind(ErrLocalUserInput));
  auto changed = store_->UpdateLocalUserAccess(ctx_, admin, member, {" ADMIN ", true});
  EXPECT_EQ(changed.Role, "ADMIN");
  // The answer comes from RETURNING, so it carries the stored microseconds and not the clock's
  // nanoseconds.
  EXPECT_EQ(changed.UpdatedAt, Stored());
  EXPECT_THAT([&] {
    // The system administrator is not among the listed users, so the target counts as not found,
    // although the actor has permission.
    store_->UpdateLocalUserAccess(ctx_, admin, sys, {"MEMBER", true});
  }, bhtest::ThrowsKind(ErrLocalUser));
}

TEST_F(MembersStoreTest, LastActiveAdministratorIsKept) {
  Uuid org = Uuid::New();
  Bind(org);
  Uuid a = AddUser("orvalen:a", "ADMIN", true, org);
  EXPECT_THAT([&] {
    // The only administrator may not step down, even by their own wish.
    store_->UpdateLocalUserAccess(ctx_, a, a, {"MEMBER", true});
  }, bhtest::ThrowsKind(ErrLastActiveAdmin));
  EXPECT_THAT([&] {
    // Keeping the role but becoming inactive is the same loss as a demotion.
    store_->UpdateLocalUserAccess(ctx_, a, a, {"ADMIN", false});
  }, bhtest::ThrowsKind(ErrLastActiveAdmin));
  Uuid b = AddUser("orvalen:b", "ADMIN", true, org);
  // With two, one may demote themselves; then the other is the last.
  store_->UpdateLocalUserAccess(ctx_, a, a, {"MEMBER", true});
  EXPECT_THAT([&] {
    store_->UpdateLocalUserAccess(ctx_, b, b, {"MEMBER", true});
  }, bhtest::ThrowsKind(ErrLastActiveAdmin));
  EXPECT_THAT([&] {
    // The first user is a plain member by now, so the actor check answers before administrators
    // are counted.
    store_->UpdateLocalUserAccess(ctx_, a, b, {"MEMBER", true});
  }, bhtest::ThrowsKind(ErrForbidden));
  // One may demote another while a second remains.
  Uuid m = AddUser("orvalen:m", "MEMBER", true, org);
  // The count goes from 1 to 2 with this promotion and back to 1 with the next call, in which the
  // new administrator demotes and deactivates the old one.
  store_->UpdateLocalUserAccess(ctx_, b, m, {"ADMIN", true});
  store_->UpdateLocalUserAccess(ctx_, m, b, {"MEMBER", false});
  EXPECT_EQ(ActiveAdmins(), 1);
}

// Two administrators demote each other, or themselves, at the same moment:
// whatever the interleaving, one active administrator remains.
TEST_F(MembersStoreTest, ConcurrentDemotionsKeepOneAdministrator) {
  Uuid org = Uuid::New();
  Bind(org);
  // Rounds 0 to 3 cover the four cases: crosswise with a system administrator, themselves with
  // one, crosswise without, themselves without. 24 rounds run each case six times.
  for (int round = 0; round < 24; ++round) {
    // With and without a system administrator row, whose lock comes first.
    Exec("DELETE FROM local_users");
    if (round % 4 < 2) AddSystemAdmin();
    Uuid a = AddUser("orvalen:a", "ADMIN", true, org);
    Uuid b = AddUser("orvalen:b", "ADMIN", true, org);
    bool cross = round % 2 == 0;
    // Holds both threads until the second arrives, so that the two transactions are likely to
    // overlap.
    std::barrier start(2);
    std::atomic<int> refused{0};
    auto demote = [&](Uuid actor, Uuid target) {
      start.arrive_and_wait();
      try {
        store_->UpdateLocalUserAccess(ctx_, actor, target, {"MEMBER", true});
      } catch (const core::Error& e) {
        // Crosswise, the loser has just been demoted and gets ErrForbidden. When each demotes
        // themselves, the second is still an administrator but the count is 1, which gives
        // ErrLastActiveAdmin.
        EXPECT_TRUE(e.Is(ErrLastActiveAdmin) || e.Is(ErrForbidden)) << e.Text();
        ++refused;
      }
    };
    std::thread t1(demote, a, cross ? b : a);
    std::thread t2(demote, b, cross ? a : b);
    t1.join();
    t2.join();
    EXPECT_EQ(ActiveAdmins(), 1) << "round " << round;
    // Exactly one refusal also shows that the other change went through, so the locks did not
    // block both.
    EXPECT_EQ(refused.load(), 1);
  }
}

TEST_F(MembersStoreTest, DeleteLocalUserRules) {
  Uuid sys = AddSystemAdmin();
  Uuid org = Uuid::New();
  Bind(org);
  Uuid a = AddUser("orvalen:a", "ADMIN", true, org);
  Uuid m = AddUser("orvalen:m", "MEMBER", false, org);
  // A second administrator, so that removing either one is not stopped by the last administrator
  // rule.
  Uuid inviter = AddUser("orvalen:b", "ADMIN", true, org);

  // Another administrator exists, so it is the rule against deleting oneself that answers.
  EXPECT_THAT([&] { store_->DeleteLocalUser(ctx_, a, a); }, bhtest::ThrowsKind(ErrCannotDeleteSelf));
  // The system administrator is refused as actor, whoever the target is.
  EXPECT_THAT([&] { store_->DeleteLocalUser(ctx_, sys, m); }, bhtest::ThrowsKind(ErrForbidden));
  EXPECT_THAT([&] { store_->DeleteLocalUser(ctx_, a, sys); }, bhtest::ThrowsKind(ErrCannotDeleteSystemAdmin));
  EXPECT_THAT([&] { store_->DeleteLocalUser(ctx_, a, Uuid::New()); }, bhtest::ThrowsKind(ErrLocalUser));

  // The invite's created_by now refers to the inviter, and that reference is what blocks the
  // delete below.
  store_->CreateOrUpdateMemberInvite(ctx_, inviter, "x@example.com", "MEMBER");
  EXPECT_THAT([&] { store_->DeleteLocalUser(ctx_, a, inviter); }, bhtest::ThrowsKind(ErrMemberHasRecords));

  store_->DeleteLocalUser(ctx_, a, m);
  EXPECT_THAT([&] { store_->CurrentUser(ctx_, m); }, bhtest::ThrowsKind(ErrUnauthenticated));
}

TEST_F(MembersStoreTest, InvitesStoreTheBareAddressOnce) {
  Uuid org = Uuid::New();
  Bind(org);
  Uuid a = AddUser("orvalen:a", "ADMIN", true, org);
  Uuid b = AddUser("orvalen:b", "ADMIN", true, org);

  // Empty and blank text fail before parsing; the other two are not a single address.
  for (auto bad : {"", "   ", "not an address", "a@b, c@d"}) {
    EXPECT_THAT([&] {
      store_->CreateOrUpdateMemberInvite(ctx_, a, bad, "MEMBER");
    }, bhtest::ThrowsKind(ErrLocalUserInput));
  }
  EXPECT_THAT([&] {
    // The address is good, so the lower-case role is what gets refused.
    store_->CreateOrUpdateMemberInvite(ctx_, a, "x@example.com", "member");
  }, bhtest::ThrowsKind(ErrLocalUserInput));

  // Passes through trimming, lowercasing and parsing, which leave only the address between the
  // angle brackets.
  auto first = store_->CreateOrUpdateMemberInvite(
      ctx_, a, " Jane Doe <Jane.Doe@Example.COM> ", "MEMBER");
  EXPECT_EQ(first.Email, "jane.doe@example.com");
  EXPECT_TRUE(first.IsActive);
  // Moves the clock so that a refreshed CreatedAt can be told from the first one.
  clock_.Advance(std::chrono::minutes(5));
  // Another administrator and another letter case still reach the same row: the id stays, while
  // role, inviter and time are replaced.
  auto second = store_->CreateOrUpdateMemberInvite(ctx_, b, "JANE.DOE@example.com", "ADMIN");
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.Role, "ADMIN");
  EXPECT_EQ(second.CreatedBy, b);
  EXPECT_EQ(second.CreatedAt, Stored());

  auto list = store_->ListMemberInvites(ctx_, a);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Email, "jane.doe@example.com");

  store_->DeleteMemberInvite(ctx_, a, first.ID);
  // The second delete finds no row and is an error, not a silent success.
  EXPECT_THAT([&] { store_->DeleteMemberInvite(ctx_, a, first.ID); }, bhtest::ThrowsKind(ErrLocalUser));
  EXPECT_TRUE(store_->ListMemberInvites(ctx_, a).empty());
}

}  // namespace
}  // namespace members
