#include "cmd/bidhall/session.h"

#include <gtest/gtest.h>

#include "tests/dbtest/dbtest.h"

namespace bidhall {
namespace {

// The gates read the session check's row; what they see must be what the
// stores' own reads give, and a failed check must leave nothing behind.
TEST(SessionResolverTest, GatesSeeWhatTheStoresSee) {
  auto db = dbtest::Migrated();
  if (!db) GTEST_SKIP() << dbtest::Unavailable();
  core::Context ctx;
  localadmin::Store admin(db->Pool());
  members::Store users(db->Pool(), core::SystemClock::Instance());
  SessionResolver resolver(admin, users);
  localadmin::Principal p = admin.Setup(ctx, "s3cret-pass-1");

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

}  // namespace
}  // namespace bidhall
