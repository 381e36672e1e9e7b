/*
 * Exercises the identity claim against a real database: creating a user, refreshing a known one,
 * applying an invite, and the refusals. Each test starts with empty user, invite and binding
 * tables, so it must bind a company before a claim can succeed. The tests then change roles or add
 * invites directly in SQL, claim again with the same subject, and inspect the rows left behind. A
 * fake clock drives the stored times.
 */
#include "platform/auth/claim.h"

#include <gtest/gtest.h>

#include "internal/platform/core/log.h"
#include "tests/dbtest/dbtest.h"

namespace auth {
namespace {

using core::Uuid;

const core::Time kT0 = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1};
const Uuid kOrg = Uuid::Parse("0b9f3c1e-5d2a-4e7f-8c6b-a1b2c3d4e5f6");

// The blanks around the subject exercise trimming, and the capitals in the address let a
// lower-case invite prove that matching ignores case.
OrvalenIdentity Jane() {
  return {"  orvalen:jane  ", "Jane", "0912", "Jane@Example.com", kOrg, "Acme"};
}

class ClaimTest : public dbtest::MigratedSuite {
 protected:
  // The tables are emptied together, with CASCADE for rows that refer to them. Tests rely on this
  // when they select from local_users without a WHERE clause or count rows.
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    if (IsSkipped()) return;
    Exec("TRUNCATE member_invites, local_users, company_binding CASCADE");
    claimer_ = std::make_unique<PostgresIdentityClaimer>(DbPool(), clock_);
  }
  void Exec(const std::string& sql) {
    DbPool().WithConn(ctx_, [&](database::Conn& c) { c.Exec(sql); });
  }
  database::Row One(const std::string& sql) {
    return DbPool().WithConn(ctx_, [&](database::Conn& c) { return c.QueryOne(sql); });
  }
  int64_t Count(const std::string& table) {
    return One("SELECT count(*) FROM " + table).Int64(0);
  }
  // The pending stage is enough for these tests, since a claim compares only the organisation and
  // ignores the stage.
  void Bind(const Uuid& org) {
    DbPool().WithConn(ctx_, [&](database::Conn& c) {
      c.Exec("INSERT INTO company_binding (installation_id, organization_id,"
             " organization_name, hostname, stage, created_at, updated_at)"
             " VALUES (gen_random_uuid(), $1, 'Acme', 'acme.example.com',"
             " 'COMPANY_PENDING', $2, $2)",
             org, kT0);
    });
  }
  // Leaves is_active to the column default, so a test that needs an active administrator sets it
  // explicitly. The subject is fixed and subjects are unique, so call this at most once per test.
  Uuid AddInviter() {
    Uuid id = Uuid::New();
    DbPool().WithConn(ctx_, [&](database::Conn& c) {
      c.Exec("INSERT INTO local_users (id, external_subject, display_name,"
             " local_role, created_at, updated_at, orvalen_organization_id)"
             " VALUES ($1, 'orvalen:boss', 'Boss', 'ADMIN', $2, $2, $3)",
             id, kT0, kOrg);
    });
    return id;
  }
  // The error text, or "" when the claim went through.
  std::string ClaimError(const OrvalenIdentity& id, const core::ErrorKind* kind) {
    try {
      claimer_->ClaimIdentity(ctx_, id);
      return "";
    } catch (const core::Error& e) {
      if (kind) EXPECT_TRUE(e.Is(*kind)) << e.Text();
      return e.Text();
    }
  }

  core::Context ctx_;
  core::FakeClock clock_{kT0};
  std::unique_ptr<PostgresIdentityClaimer> claimer_;
};

// A blank name falls back to the default, the subject is stored trimmed, and the address keeps its
// capitals. With no invite waiting, the new row stays an inactive MEMBER.
TEST_F(ClaimTest, NewSubjectBecomesAnInactiveMember) {
  Bind(kOrg);
  OrvalenIdentity id = Jane();
  id.DisplayName = "  ";
  Uuid user = claimer_->ClaimIdentity(ctx_, id);
  auto row = One(
      "SELECT id::text, external_subject, display_name, phone, email,"
      " local_role, is_active, is_system_administrator,"
      " orvalen_organization_id::text FROM local_users");
  EXPECT_EQ(row.Text(0), user.String());
  EXPECT_EQ(row.Text(1), "orvalen:jane");
  EXPECT_EQ(row.Text(2), "Orvalen User");
  EXPECT_EQ(row.Text(3), "0912");
  EXPECT_EQ(row.Text(4), "Jane@Example.com");
  EXPECT_EQ(row.Text(5), "MEMBER");
  EXPECT_FALSE(row.Bool(6));
  EXPECT_FALSE(row.Bool(7));
  EXPECT_EQ(row.Text(8), kOrg.String());
}

TEST_F(ClaimTest, KnownSubjectIsRefreshedButKeepsAccess) {
  Bind(kOrg);
  Uuid first = claimer_->ClaimIdentity(ctx_, Jane());
  // Access granted after the first claim. The upsert does not list role or active flag among the
  // columns it refreshes, so the second claim must leave both as set here.
  Exec("UPDATE local_users SET local_role = 'ADMIN', is_active = true");
  clock_.Advance(std::chrono::hours(1));
  OrvalenIdentity again = Jane();
  again.DisplayName = "Jane Doe";
  // An empty phone and a blank address, which trims to empty, mean "not supplied": the stored
  // values are kept. The name, in contrast, is replaced.
  again.Phone = "";
  again.Email = " ";
  EXPECT_EQ(claimer_->ClaimIdentity(ctx_, again), first);
  auto row = One("SELECT display_name, phone, email, local_role, is_active,"
                 " updated_at > created_at FROM local_users");
  EXPECT_EQ(row.Text(0), "Jane Doe");
  EXPECT_EQ(row.Text(1), "0912");
  EXPECT_EQ(row.Text(2), "Jane@Example.com");
  EXPECT_EQ(row.Text(3), "ADMIN");
  EXPECT_TRUE(row.Bool(4));
  EXPECT_TRUE(row.Bool(5));
  EXPECT_EQ(Count("local_users"), 1);
}

TEST_F(ClaimTest, InviteIsConsumedOnce) {
  Bind(kOrg);
  Uuid boss = AddInviter();
  // The insert gives no is_active, so the claim takes the column's default, which the check below
  // expects to be true.
  DbPool().WithConn(ctx_, [&](database::Conn& c) {
    c.Exec("INSERT INTO member_invites (id, email, local_role, created_at,"
           " created_by) VALUES (gen_random_uuid(), 'jane@example.com',"
           " 'ADMIN', $1, $2)",
           kT0, boss);
  });
  // Within this one transaction Jane is first inserted as an inactive MEMBER, then the deleted
  // invite's role and flag are applied to her row.
  Uuid user = claimer_->ClaimIdentity(ctx_, Jane());
  auto row = One("SELECT local_role, is_active FROM local_users WHERE id = '" +
                 user.String() + "'");
  EXPECT_EQ(row.Text(0), "ADMIN");
  EXPECT_TRUE(row.Bool(1));
  EXPECT_EQ(Count("member_invites"), 0);
}

TEST_F(ClaimTest, InviteNeverDemotesTheLastAdministrator) {
  struct Capture : core::LogSink {
    std::string lines;
    void Write(std::string_view line) override { lines += line; }
  };
  auto capture = std::make_shared<Capture>();
  // The sink is process-wide, so the previous one is kept and put back at the end of the test.
  auto previous = core::SetLogSink(capture);
  Bind(kOrg);
  Uuid jane = claimer_->ClaimIdentity(ctx_, Jane());
  Exec("UPDATE local_users SET local_role = 'ADMIN', is_active = true");
  // Jane herself is the creator, which avoids adding a second user who could count as another
  // administrator.
  auto invite = [&](std::string role, bool active) {
    DbPool().WithConn(ctx_, [&](database::Conn& c) {
      c.Exec("INSERT INTO member_invites (id, email, local_role, is_active, created_at,"
             " created_by) VALUES (gen_random_uuid(), 'jane@example.com', $1, $2, $3, $4)",
             role, active, kT0, jane);
    });
  };
  auto access = [&] {
    auto row = One("SELECT local_role, is_active FROM local_users WHERE id = '" +
                   jane.String() + "'");
    return row.Text(0) + (row.Bool(1) ? " active" : " inactive");
  };
  // The only active administrator keeps the role; the invite is used up.
  for (bool active : {true, false}) {
    invite("MEMBER", active);
    EXPECT_EQ(claimer_->ClaimIdentity(ctx_, Jane()), jane);
    EXPECT_EQ(access(), "ADMIN active");
    EXPECT_EQ(Count("member_invites"), 0);
  }
  EXPECT_NE(capture->lines.find("kept the administrator role"), std::string::npos);

  // With another active administrator the invite applies.
  Uuid boss = AddInviter();
  Exec("UPDATE local_users SET is_active = true WHERE id = '" + boss.String() + "'");
  invite("MEMBER", true);
  claimer_->ClaimIdentity(ctx_, Jane());
  EXPECT_EQ(access(), "MEMBER active");
  core::SetLogSink(previous);
}

TEST_F(ClaimTest, RefusalsChangeNothing) {
  OrvalenIdentity id = Jane();
  // Runs before Bind: the identity itself is valid, so the claim gets as far as looking for the
  // binding.
  EXPECT_EQ(ClaimError(id, &ErrCompanyNotActivated), "company binding is required");
  Bind(kOrg);

  id.OrganizationID = Uuid::New();
  ClaimError(id, &ErrOrvalenCompanyMismatch);
  id = Jane();
  // A nil organisation is refused before the transaction starts, so it reports a missing company
  // and not a mismatch with the binding.
  id.OrganizationID = Uuid();
  ClaimError(id, &ErrOrvalenCompanyRequired);
  id = Jane();
  id.OrganizationName = " ";
  ClaimError(id, &ErrOrvalenCompanyRequired);
  id = Jane();
  // Trims to "orvalen:", 8 characters and exactly the prefix length, so nothing is left to name a
  // user. The plain "jane" below fails on the missing prefix instead.
  id.Subject = " orvalen: ";
  EXPECT_EQ(ClaimError(id, nullptr), "Orvalen subject is required");
  id.Subject = "jane";
  EXPECT_EQ(ClaimError(id, nullptr), "Orvalen subject is required");
  EXPECT_EQ(Count("local_users"), 0);

  // Uses the trimmed form of Jane's subject, so her claim conflicts with this row. The upsert's
  // WHERE excludes system administrators, no row is returned, and the claim throws with the name
  // still "Admin".
  Exec("INSERT INTO local_users (id, external_subject, display_name,"
       " local_role, created_at, updated_at, is_system_administrator)"
       " VALUES (gen_random_uuid(), 'orvalen:jane', 'Admin', 'ADMIN', now(),"
       " now(), true)");
  EXPECT_EQ(ClaimError(Jane(), nullptr),
            "Orvalen identity cannot claim a system administrator");
  EXPECT_EQ(One("SELECT display_name FROM local_users").Text(0), "Admin");
}

// Its own database: the invites table is dropped.
class ClaimWithoutInvitesTest : public ClaimTest {};

// In PostgreSQL a failed statement aborts its whole transaction. The claim runs the invite lookup
// in a savepoint, so the missing table undoes only that step and the user row inserted before it
// is still committed.
TEST_F(ClaimWithoutInvitesTest, ClaimsWithoutTheInvitesTable) {
  Bind(kOrg);
  Exec("DROP TABLE member_invites");
  Uuid user = claimer_->ClaimIdentity(ctx_, Jane());
  EXPECT_FALSE(user.IsNil());
  EXPECT_EQ(Count("local_users"), 1);
}

}  // namespace
}  // namespace auth
