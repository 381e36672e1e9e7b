#include "cmd/bidhall/session.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "internal/precon/store.h"
#include "tests/dbtest/dbtest.h"
#include "tests/matchers/error_kind.h"

namespace bidhall {
namespace {

// A fresh database with its local administrator set up.
class SessionResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dbtest::Migrated();
    if (!db_) GTEST_SKIP() << dbtest::Unavailable();
    admin_.emplace(db_->Pool());
    users_.emplace(db_->Pool(), core::SystemClock::Instance());
    p_ = admin_->Setup(ctx_, "s3cret-pass-1");
  }

  core::Context ctx_;
  std::unique_ptr<dbtest::Database> db_;
  std::optional<localadmin::Store> admin_;
  std::optional<members::Store> users_;
  localadmin::Principal p_;
};

// The gates read the session check's row; what they see must be what the
// stores' own reads give, and a failed check must leave nothing behind.
TEST_F(SessionResolverTest, GatesSeeWhatTheStoresSee) {
  const core::Context& ctx = ctx_;
  localadmin::Store& admin = *admin_;
  members::Store& users = *users_;
  const localadmin::Principal& p = p_;
  SessionResolver resolver(admin, users);

  auto within = [&](auto fn) {
    auto h = resolver.Scope([&](httpserver::Response&, httpserver::Request& r) { fn(r.Context()); });
    httpserver::Request r("GET", "/api/v1/precon/projects");
    httpserver::Response w;
    h(w, r);
  };
  auto same = [&](const core::Context& c) {
    members::CurrentUser want = users.CurrentUser(ctx, p.UserID);
    members::CurrentUser got = resolver.CurrentUser(c, p.UserID);
    EXPECT_EQ(got.ID, want.ID);
    EXPECT_EQ(got.DisplayName, want.DisplayName);
    EXPECT_EQ(got.Phone, want.Phone);
    EXPECT_EQ(got.Email, want.Email);
    EXPECT_EQ(got.IsSystemAdministrator, want.IsSystemAdministrator);
    EXPECT_EQ(got.IsAdmin, want.IsAdmin);
    EXPECT_EQ(got.CompanyAccessStage, want.CompanyAccessStage);
    EXPECT_EQ(got.Permissions.CanManageCompanySettings, want.Permissions.CanManageCompanySettings);
    EXPECT_EQ(resolver.TermsAcceptanceRequired(c, p.UserID),
              admin.TermsAcceptanceRequired(ctx, p.UserID));
  };
  for (bool accept : {false, true}) {
    if (accept) admin.AcceptTerms(ctx, p.UserID, p.SessionVersion);
    within([&](const core::Context& c) {
      localadmin::Principal got = resolver.ValidateSession(c, p.UserID, p.SessionVersion);
      localadmin::Principal want = admin.ValidateSession(ctx, p.UserID, p.SessionVersion);
      EXPECT_EQ(got.UserID, want.UserID);
      EXPECT_EQ(got.TermsAcceptanceRequired, want.TermsAcceptanceRequired);
      EXPECT_EQ(got.TermsAcceptanceRequired, !accept);
      same(c);
    });
  }
  // A stale session version is refused, and no row is kept for the gates.
  within([&](const core::Context& c) {
    try {
      resolver.ValidateSession(c, p.UserID, p.SessionVersion + 1);
      ADD_FAILURE() << "stale session accepted";
    } catch (const core::Error& e) {
      EXPECT_TRUE(e.Is(localadmin::ErrUnauthenticated));
    }
    same(c);
  });
  // Outside a scope every read goes to the stores.
  same(ctx);
}

// A route given a read-ahead gets its handler's rows from the session
// check's own statement, once; other routes, and later reads, ask the
// database.
TEST_F(SessionResolverTest, ReadAheadStandsInForTheHandlersFirstRead) {
  const core::Context& ctx = ctx_;
  localadmin::Store& admin = *admin_;
  members::Store& users = *users_;
  const localadmin::Principal& p = p_;
  precon::Store projects(db_->Pool(), core::SystemClock::Instance());
  SessionResolver resolver(admin, users, {{"/api/v1/precon/projects", precon::ProjectList()}});
  admin.AcceptTerms(ctx, p.UserID, p.SessionVersion);
  projects.CreateProject(ctx, "first");
  admin.ValidateSessionUser(ctx, p.UserID, p.SessionVersion);  // the hash is known from here

  struct Case {
    const char* method;
    const char* path;
    bool ahead;
  };
  const Case cases[] = {
      {"GET", "/api/v1/precon/projects", true},
      {"HEAD", "/api/v1/precon/projects", true},
      {"POST", "/api/v1/precon/projects", false},
      {"GET", "/api/v1/precon/projects/", false},
      {"GET", "/api/v1/current-user", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    size_t before = projects.ListProjects(ctx).size();
    auto h = resolver.Scope([&](httpserver::Response&, httpserver::Request& r) {
      resolver.ValidateSession(r.Context(), p.UserID, p.SessionVersion);
      // A project added after the check: a read-ahead does not see it.
      projects.CreateProject(ctx, "later");
      EXPECT_EQ(projects.ListProjects(r.Context()).size(), before + (c.ahead ? 0 : 1));
      EXPECT_EQ(projects.ListProjects(r.Context()).size(), before + 1);
    });
    httpserver::Request r(c.method, c.path);
    httpserver::Response w;
    h(w, r);
  }
  // The read-aheads leave out the maintenance and online routes.
  for (const char* path : {"/api/v1/current-user", "/api/v1/b2b-gateway/x"}) {
    EXPECT_THAT([&] { SessionResolver(admin, users, {{path, precon::ProjectList()}}); },
                bhtest::ThrowsKind(core::ErrInvalidInput));
  }
}

}  // namespace
}  // namespace bidhall
