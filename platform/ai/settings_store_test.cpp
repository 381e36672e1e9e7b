/*
 * Runs the store against a migrated database with a fake clock, so that the SQL guards themselves
 * are exercised. The tests chain their calls the way a caller must, handing the update time
 * returned by one write to the next. Refusals are checked by their error kind and, in most tests,
 * by reading the row again to see that it did not change. The fixture puts the shared row back to
 * its seed and creates one system administrator as the default actor.
 */
#include "platform/ai/settings_store.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/platform/database/database.h"
#include "platform/ai/settings_test_support.h"
#include "tests/dbtest/dbtest.h"
#include "tests/matchers/error_kind.h"

namespace ai {
namespace {

using core::Uuid;

// The fraction is whole microseconds, the resolution of a PostgreSQL timestamptz, so the time
// comes back from the database exactly equal. Both the equality checks and the store's update-time
// guard depend on that.
const core::Time kT0 =
    std::chrono::sys_days{std::chrono::year{2026} / 6 / 1} +
    std::chrono::microseconds(123456);

const ProviderConfigurationUpdate kIdentity{
    "OPENAI_COMPATIBLE", "https://llm.example.com/v1", "gpt-test", "NONE",
    true};

using bhtest::Caught;

class ProviderConfigurationStoreTest : public settingstest::Suite {
 protected:
  ProviderConfigurationStoreTest() : Suite(kT0) {}

  // A skip in the base SetUp only returns from that function, hence the check before the database
  // is used. The order matters little to the reset, but admin_ must exist before a test writes,
  // since the guard looks the actor up in local_users.
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    if (IsSkipped()) return;
    ResetSettings();
    admin_ = AddUser(true, "ADMIN", true, std::nullopt);
  }

  // Declared before store_, which keeps a pointer to it: members are built in this order and
  // destroyed in reverse.
  core::FakeClock clock_{kT0};
  ProviderConfigurationStore store_{DbPool(), &clock_};
  Uuid admin_;
};

TEST_F(ProviderConfigurationStoreTest, SeedThenGuardedSaves) {
  ProviderConfiguration seed = store_.Read(ctx_);
  EXPECT_FALSE(seed.enabled);
  EXPECT_FALSE(seed.updated_at);
  EXPECT_TRUE(seed.disable_thinking);

  // The seed has no update time, so an empty expected time matches it. After this save the row
  // carries kT0.
  ProviderConfiguration saved =
      store_.SaveStructuredTextVerified(ctx_, admin_, kIdentity, false, {});
  EXPECT_FALSE(saved.enabled);
  EXPECT_EQ(IdentityOf(saved), kIdentity);
  EXPECT_EQ(saved.updated_at, kT0);
  EXPECT_EQ(saved.structured_text_verified_at, kT0);
  EXPECT_EQ(saved.updated_by, admin_);

  // The row was saved: "none" no longer matches.
  auto err = Caught([&] {
    store_.SaveStructuredTextVerified(ctx_, admin_, kIdentity, false, {});
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrProviderConfigurationChanged));

  // One second gives the next write a distinct update time: enabling expects kT0 and stores kT0 +
  // 1 s, which the disable below must then pass.
  clock_.Advance(std::chrono::seconds(1));
  ProviderConfiguration enabled =
      store_.EnableVerified(ctx_, admin_, kIdentity, saved.updated_at);
  EXPECT_TRUE(enabled.enabled);
  EXPECT_EQ(enabled.updated_at, kT0 + std::chrono::seconds(1));
  EXPECT_EQ(store_.Read(ctx_).enabled, true);

  ProviderConfiguration disabled = store_.DisableCurrent(
      ctx_, admin_, kIdentity, false, enabled.updated_at);
  EXPECT_FALSE(disabled.enabled);
  // Still the time of the first save, as neither enabling nor disabling touches it.
  EXPECT_EQ(disabled.structured_text_verified_at, kT0);
}

TEST_F(ProviderConfigurationStoreTest, EnableNeedsTheSameVerifiedIdentity) {
  // Never tested: nothing to enable.
  auto never = Caught([&] { store_.EnableVerified(ctx_, admin_, kIdentity, {}); });
  ASSERT_TRUE(never);
  EXPECT_TRUE(never->Is(ErrProviderConfigurationChanged));

  ProviderConfigurationUpdate bearer = kIdentity;
  bearer.authentication_mode = "BEARER_API_KEY";
  // Verified but with no key recorded. No case below writes successfully, so saved.updated_at
  // stays current for all of them.
  ProviderConfiguration saved =
      store_.SaveStructuredTextVerified(ctx_, admin_, bearer, false, {});

  struct Case {
    std::string name;
    std::function<void(ProviderConfigurationUpdate&)> edit;
  };
  // The adapter case also switches the mode to NONE, because OMNIROUTE with a bearer mode would be
  // refused by validation with another error kind. In the last case identity, time and
  // verification all match, which leaves the missing key as the reason for the refusal.
  const Case cases[] = {
      {"adapter", [](auto& u) { u.adapter = "OMNIROUTE"; u.authentication_mode = "NONE"; }},
      {"endpoint", [](auto& u) { u.endpoint = "https://other.example.com/v1"; }},
      {"model", [](auto& u) { u.model = "gpt-other"; }},
      {"mode", [](auto& u) { u.authentication_mode = "NONE"; }},
      {"thinking", [](auto& u) { u.disable_thinking = false; }},
      {"same, but a bearer row without key", [](auto&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderConfigurationUpdate u = bearer;
    c.edit(u);
    auto err = Caught(
        [&] { store_.EnableVerified(ctx_, admin_, u, saved.updated_at); });
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Is(ErrProviderConfigurationChanged));
  }
  EXPECT_FALSE(store_.Read(ctx_).enabled);
}

TEST_F(ProviderConfigurationStoreTest, RightDependsOnTheCompanyStage) {
  const Uuid org = Uuid::New();
  struct Case {
    std::string name;
    std::optional<std::string> stage;  // none: no binding
    bool system_admin;
    std::string role;
    bool active;
    bool same_org;
    bool allowed;
  };
  // A missing binding counts as LOCAL in the guard. The right passes from the system administrator
  // to the company administrator at ACTIVE: with COMPANY_PENDING the first may write and the
  // second may not, and with ACTIVE it is the reverse.
  const Case cases[] = {
      {"system admin, local", std::nullopt, true, "ADMIN", true, false, true},
      {"system admin, pending", "COMPANY_PENDING", true, "ADMIN", true, false, true},
      {"system admin, active", "ACTIVE", true, "ADMIN", true, false, false},
      {"inactive system admin", std::nullopt, true, "ADMIN", false, false, false},
      {"company admin, active", "ACTIVE", false, "ADMIN", true, true, true},
      {"company admin of another org", "ACTIVE", false, "ADMIN", true, false, false},
      {"company admin, pending", "COMPANY_PENDING", false, "ADMIN", true, true, false},
      {"company admin, local", std::nullopt, false, "ADMIN", true, true, false},
      {"member, active", "ACTIVE", false, "MEMBER", true, true, false},
      {"inactive company admin", "ACTIVE", false, "ADMIN", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Run again for each case to drop the binding and set updated_at back to NULL. Without it, the
    // empty expected time would be stale after the first allowed case, and later cases would fail
    // for the wrong reason.
    SetUp();
    if (c.stage) Bind(org, *c.stage);
    Uuid actor = AddUser(c.system_admin, c.role, c.active,
                         c.same_org ? std::optional(org) : std::nullopt);
    auto err = Caught([&] {
      store_.SaveStructuredTextVerified(ctx_, actor, kIdentity, false, {});
    });
    if (c.allowed) {
      EXPECT_FALSE(err) << err->Text();
      EXPECT_EQ(store_.Read(ctx_).updated_by, actor);
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err->Is(ErrProviderConfigurationChanged));
      EXPECT_FALSE(store_.Read(ctx_).updated_at);
    }
  }
}

TEST_F(ProviderConfigurationStoreTest, ImageVerificationSurvivesOnlyTheSameIdentity) {
  ProviderConfiguration saved =
      store_.SaveStructuredTextVerified(ctx_, admin_, kIdentity, false, {});
  // Written directly, leaving updated_at alone so that the expected time held in `saved` still
  // matches. The image time becomes kT0.
  Exec("UPDATE ai_provider_configuration SET structured_image_verified_at = updated_at");

  clock_.Advance(std::chrono::seconds(1));
  saved = store_.SaveStructuredTextVerified(ctx_, admin_, kIdentity, false,
                                            saved.updated_at);
  EXPECT_EQ(saved.structured_image_verified_at, kT0);
  EXPECT_EQ(saved.structured_text_verified_at, kT0 + std::chrono::seconds(1));

  // One changed field is enough: the CASE in the save has no ELSE, so a different model turns the
  // image time into NULL.
  ProviderConfigurationUpdate other = kIdentity;
  other.model = "gpt-other";
  saved = store_.SaveStructuredTextVerified(ctx_, admin_, other, true,
                                            saved.updated_at);
  EXPECT_FALSE(saved.structured_image_verified_at);
  EXPECT_TRUE(saved.has_api_key);
  EXPECT_EQ(saved.model, "gpt-other");
}

TEST_F(ProviderConfigurationStoreTest, InvalidIdentityNeverReachesTheRow) {
  struct Case {
    ProviderConfigurationUpdate identity;
    const core::ErrorKind* kind;
  };
  // Endpoint and model stay empty because validation looks only at adapter and mode. The middle
  // two pair a known mode with an adapter that refuses it, while BASIC is unknown for any adapter.
  const Case cases[] = {
      {{"OTHER", "", "", "NONE", true}, &ErrUnsupportedProviderAdapter},
      {{"OMNIROUTE", "", "", "BEARER_API_KEY", true},
       &ErrUnsupportedAuthenticationMode},
      {{"AGY_CLI", "", "", "BEARER_API_KEY", true},
       &ErrUnsupportedAuthenticationMode},
      {{"OPENAI_COMPATIBLE", "", "", "BASIC", true},
       &ErrUnsupportedAuthenticationMode},
  };
  for (const Case& c : cases) {
    auto err = Caught([&] {
      store_.SaveStructuredTextVerified(ctx_, admin_, c.identity, false, {});
    });
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Is(*c.kind)) << err->Text();
  }
  // The seed's NULL update time shows that none of the attempts wrote.
  EXPECT_FALSE(store_.Read(ctx_).updated_at);
}

}  // namespace
}  // namespace ai
