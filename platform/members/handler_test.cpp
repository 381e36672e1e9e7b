/*
 * Tests the members handlers twice: against a fake repository, to check decoding, dispatch and the
 * error table, and against the real Store in a migrated database behind the maintenance gate.
 * Requests go through a real Router in both setups, so the path patterns and path value names are
 * tested along with the handlers. Serve builds one request, runs a handler and returns the pieces
 * that the tests compare. The last test calls IsSystemMaintenanceRoute directly, without a
 * request.
 */
#include "platform/members/handler.h"

#include <gtest/gtest.h>

#include "internal/platform/core/actor.h"
#include "platform/members/maintenance.h"
#include "tests/dbtest/dbtest.h"

namespace members {
namespace {

using core::Uuid;

// One fixed instant for the fake's answers, the inserted rows and the FakeClock, so these do not
// depend on the time of the run.
const core::Time kT0 = std::chrono::sys_days{std::chrono::year{2026} / 5 / 1};

struct Answer {
  int status;
  std::string body;
  std::string content_type;
};

Answer Serve(const httpserver::Handler& h, std::string method,
             std::string target, std::optional<Uuid> actor,
             std::string body = "") {
  httpserver::Request r(std::move(method), std::move(target));
  // Without an actor the context stays as constructed, which is how a request that is not signed
  // in looks to the handler.
  if (actor) r.SetContext(core::WithActorID(core::Context(), *actor));
  if (!body.empty()) r.SetBody(std::move(body));
  httpserver::Response w;
  h(w, r);
  return {w.Status(), w.Body(), w.SentHeader().Get("Content-Type")};
}

std::string Err(std::string_view code) {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\"}}\n";
}

// A repository that records what reached it and answers fixed values.
class FakeRepo : public Repository {
 public:
  // Call empties this before each request, so an empty value afterwards shows that the repository
  // was not reached.
  std::string last;
  LocalUserAccessInput input;
  // Points at the kind to throw and does not own it; once set, it makes every later operation fail
  // until it is reset.
  std::optional<core::ErrorKind const*> fail;

  void Check(std::string op) {
    last = std::move(op);
    if (fail) throw core::Error(**fail);
  }
  MemberInvite CreateOrUpdateMemberInvite(const core::Context&, const Uuid&,
                                          std::string_view email,
                                          std::string_view role) override {
    Check("create " + std::string(email) + " " + std::string(role));
    return {Uuid(), std::string(email), std::string(role), true, kT0, Uuid()};
  }
  void DeleteLocalUser(const core::Context&, const Uuid&, const Uuid& t) override {
    Check("delete user " + t.String());
  }
  void DeleteMemberInvite(const core::Context&, const Uuid&, const Uuid& t) override {
    Check("delete invite " + t.String());
  }
  std::vector<LocalUser> ListLocalUsers(const core::Context&, const Uuid&) override {
    Check("list users");
    return {};
  }
  std::vector<MemberInvite> ListMemberInvites(const core::Context&, const Uuid&) override {
    Check("list invites");
    return {};
  }
  LocalUser UpdateLocalUserAccess(const core::Context&, const Uuid&, const Uuid& t,
                                  const LocalUserAccessInput& in) override {
    Check("update " + t.String());
    input = in;
    return {t, "N", "e@x", in.Role, in.IsActive, kT0};
  }
};

class MembersHandlerTest : public ::testing::Test {
 protected:
  MembersHandlerTest() {
    RegisterBusinessRoutes(router_, NewCurrentUserHandler(dummy_), NewHandler(repo_));
    RegisterLocalOnlyRoutes(router_, NewHandler(repo_));
  }
  Answer Call(std::string method, std::string target, std::string body = "") {
    repo_.last.clear();
    httpserver::Handler h = [this](httpserver::Response& w, httpserver::Request& r) {
      router_(w, r);
    };
    return Serve(h, std::move(method), std::move(target), actor_, std::move(body));
  }

  struct NoUsers : CurrentUserReader {
    // Always throws, so a successful current-user answer is tested only with the real store.
    members::CurrentUser CurrentUser(const core::Context&, const Uuid&) override {
      throw core::Error(ErrUnauthenticated);
    }
  } dummy_;
  FakeRepo repo_;
  httpserver::Router router_;
  Uuid actor_ = Uuid::New();
  Uuid target_ = Uuid::New();
};

TEST_F(MembersHandlerTest, DecodesStrictlyAndAnswersValidationErrors) {
  std::string patch = "/api/v1/local-users/" + target_.String();
  struct Case {
    std::string body;
    bool ok;
  };
  // The second case has white space around the object, which is allowed; the {} after a complete
  // object is not. The 4100 letters push the last body over the 4096-byte limit.
  const Case cases[] = {
      {R"({"localRole":"ADMIN","isActive":false})", true},
      {" {\"localRole\":\"MEMBER\",\"isActive\":true}\n ", true},
      {R"({"localRole":"ADMIN"})", false},
      {R"({"localRole":"ADMIN","isActive":null})", false},
      {R"({"localRole":"ADMIN","isActive":"yes"})", false},
      {R"({"localRole":"ADMIN","isActive":true,"extra":1})", false},
      {R"({"localRole":"ADMIN","isActive":true}{})", false},
      {R"([])", false},
      {"", false},
      {R"({"localRole":")" + std::string(4100, 'A') + R"(","isActive":true})", false},
  };
  for (const auto& c : cases) {
    auto a = Call("PATCH", patch, c.body);
    if (c.ok) {
      EXPECT_EQ(a.status, 200) << c.body << a.body;
      EXPECT_EQ(repo_.last, "update " + target_.String());
    } else {
      EXPECT_EQ(a.status, 422) << c.body;
      EXPECT_EQ(a.body, Err("VALIDATION_ERROR"));
      // Refusal must come before the repository, so that a bad body changes nothing.
      EXPECT_EQ(repo_.last, "") << c.body;
    }
  }
  // The body is valid here, so the 422 can only come from the path id.
  EXPECT_EQ(Call("PATCH", "/api/v1/local-users/nope",
                 R"({"localRole":"ADMIN","isActive":true})").status, 422);
  EXPECT_EQ(Call("DELETE", "/api/v1/member-invites/nope").status, 422);
  EXPECT_EQ(Call("POST", "/api/v1/member-invites", R"({"email":"a@b"})").status, 422);

  auto created = Call("POST", "/api/v1/member-invites",
                      R"({"email":"a@b.c","localRole":"MEMBER"})");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.content_type, "application/json");
  EXPECT_EQ(repo_.last, "create a@b.c MEMBER");
}

TEST_F(MembersHandlerTest, DispatchAndErrorTable) {
  auto list = Call("GET", "/api/v1/local-users");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"data\":[]}\n");
  EXPECT_EQ(Call("GET", "/api/v1/member-invites").body, "{\"data\":[]}\n");
  EXPECT_EQ(Call("DELETE", "/api/v1/local-users/" + target_.String()).status, 204);
  EXPECT_EQ(repo_.last, "delete user " + target_.String());
  // HEAD is routed to the GET handler but matches none of its branches, so the answer comes from
  // the handler's final throw.
  EXPECT_EQ(Call("HEAD", "/api/v1/local-users").body, Err("METHOD_NOT_ALLOWED"));
  EXPECT_EQ(Call("HEAD", "/api/v1/current-user").status, 405);

  struct Case {
    const core::ErrorKind* kind;
    int status;
    const char* code;
  };
  const core::ErrorKind other{"something else"};
  const Case cases[] = {
      {&ErrForbidden, 403, "FORBIDDEN"},
      {&ErrLocalUser, 404, "NOT_FOUND"},
      {&ErrLastActiveAdmin, 409, "LAST_ACTIVE_ADMIN_REQUIRED"},
      {&ErrCannotDeleteSelf, 409, "CANNOT_DELETE_SELF"},
      {&ErrCannotDeleteSystemAdmin, 409, "CANNOT_DELETE_SYSTEM_ADMIN"},
      {&ErrMemberHasRecords, 409, "MEMBER_HAS_RECORDS"},
      {&ErrLocalUserInput, 422, "VALIDATION_ERROR"},
      {&other, 500, "INTERNAL_ERROR"},
  };
  for (const auto& c : cases) {
    repo_.fail = c.kind;
    auto a = Call("DELETE", "/api/v1/member-invites/" + target_.String());
    EXPECT_EQ(a.status, c.status) << c.code;
    EXPECT_EQ(a.body, Err(c.code));
  }

  // fail still points at other here, so reaching the repository would give INTERNAL_ERROR. The
  // expected UNAUTHENTICATED shows that a default-constructed id counts as no actor and is stopped
  // before it.
  actor_ = Uuid();
  EXPECT_EQ(Call("GET", "/api/v1/local-users").body, Err("UNAUTHENTICATED"));
  EXPECT_EQ(Call("GET", "/api/v1/current-user").status, 401);
}

// The real store behind the handlers and the maintenance gate, with the
// local administrator as the only signed-in user.
class LocalAdministratorTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip in the base SetUp returns only from that function, so this one must stop by itself
    // before it uses the database.
    if (IsSkipped()) return;
    // Starts from no invites, no users and no company; CASCADE also empties tables that refer to
    // these.
    Exec("TRUNCATE member_invites, local_users, company_binding CASCADE");
    DbPool().WithConn(ctx_, [&](database::Conn& c) {
      c.Exec("INSERT INTO local_users (id, external_subject, display_name,"
             " local_role, created_at, updated_at, is_system_administrator)"
             " VALUES ($1, 'local:admin', 'Administrator', 'ADMIN', $2, $2, true)",
             admin_, kT0);
    });
    store_ = std::make_unique<Store>(DbPool(), clock_);
    RegisterBusinessRoutes(router_, NewCurrentUserHandler(*store_), NewHandler(*store_));
    RegisterLocalOnlyRoutes(router_, NewHandler(*store_));
    chain_ = NewSystemMaintenanceGate(*store_, [this](httpserver::Response& w,
                                                      httpserver::Request& r) {
      router_(w, r);
    });
  }
  void Exec(const std::string& sql) {
    DbPool().WithConn(ctx_, [&](database::Conn& c) { c.Exec(sql); });
  }
  // Inserts the company row in the given stage. Without a call the table stays empty, and the
  // current user then reports the stage LOCAL.
  void Bind(std::string stage) {
    DbPool().WithConn(ctx_, [&](database::Conn& c) {
      c.Exec("INSERT INTO company_binding (installation_id, organization_id,"
             " organization_name, hostname, stage, created_at, updated_at)"
             " VALUES (gen_random_uuid(), gen_random_uuid(), 'Org',"
             " 'acme.example.com', $1, $2, $2)",
             stage, kT0);
    });
  }

  // Members are destroyed in reverse order: chain_ and router_ go before store_, which they refer
  // to, and store_ goes before clock_.
  core::Context ctx_;
  core::FakeClock clock_{kT0};
  Uuid admin_ = Uuid::New();
  std::unique_ptr<Store> store_;
  httpserver::Router router_;
  httpserver::Handler chain_;
};

// The order matters: the first test below pairs each route with the body at the same index. The
// random ids belong to no row.
const std::pair<const char*, std::string> kCompanyAdminRoutes[] = {
    {"GET", "/api/v1/local-users"},
    {"PATCH", "/api/v1/local-users/" + Uuid::New().String()},
    {"DELETE", "/api/v1/local-users/" + Uuid::New().String()},
    {"GET", "/api/v1/member-invites"},
    {"POST", "/api/v1/member-invites"},
    {"DELETE", "/api/v1/member-invites/" + Uuid::New().String()},
};

TEST_F(LocalAdministratorTest, LocalCompanyAnswersRecordAndForbidden) {
  auto me = Serve(chain_, "GET", "/api/v1/current-user", admin_);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.content_type, "application/json");
  // The administrator flag and canManageCompanySettings are separate: the local administrator has
  // the first and not the second.
  EXPECT_EQ(me.body,
            "{\"data\":{\"id\":\"" + admin_.String() +
                "\",\"displayName\":\"Administrator\",\"phone\":\"\",\"email\":\"\","
                "\"isSystemAdministrator\":true,\"permissions\":"
                "{\"canManageCompanySettings\":false},\"companyAccessStage\":\"LOCAL\"}}\n");

  // PATCH and POST carry valid bodies because the handler decodes before it calls the store; an
  // empty body would give 422 and hide the 403.
  const char* bodies[] = {"", R"({"localRole":"MEMBER","isActive":true})", "",
                          "", R"({"email":"a@b.c","localRole":"MEMBER"})", ""};
  int i = 0;
  for (const auto& [method, path] : kCompanyAdminRoutes) {
    auto a = Serve(chain_, method, path, admin_, bodies[i++]);
    EXPECT_EQ(a.status, 403) << method << " " << path;
    EXPECT_EQ(a.body, Err("FORBIDDEN")) << method << " " << path;
  }
  // Removing oneself is answered before the permission.
  EXPECT_EQ(Serve(chain_, "DELETE", "/api/v1/local-users/" + admin_.String(), admin_).body,
            Err("CANNOT_DELETE_SELF"));
}

TEST_F(LocalAdministratorTest, MaintenanceGateOnceActive) {
  // While the company is pending, the gate still lets the request through and the store answers
  // FORBIDDEN; the gate's own code appears once the stage is ACTIVE.
  Bind("COMPANY_PENDING");
  EXPECT_EQ(Serve(chain_, "GET", "/api/v1/local-users", admin_).body, Err("FORBIDDEN"));
  Exec("UPDATE company_binding SET stage = 'ACTIVE'");

  auto me = Serve(chain_, "GET", "/api/v1/current-user", admin_);
  EXPECT_EQ(me.status, 200);
  EXPECT_NE(me.body.find("\"companyAccessStage\":\"ACTIVE\""), std::string::npos);
  // No bodies are sent: the gate refuses before the handler would decode one.
  for (const auto& [method, path] : kCompanyAdminRoutes) {
    EXPECT_EQ(Serve(chain_, method, path, admin_).body, Err("SYSTEM_MAINTENANCE_ONLY"))
        << method << " " << path;
  }
  // Listed routes pass to the table, which has nothing for them here.
  EXPECT_EQ(Serve(chain_, "GET", "/api/v1/product-exchange/device", admin_).status, 404);
  // The query is not part of the path that the gate compares, so ?x=1 does not turn a listed route
  // into another.
  EXPECT_EQ(Serve(chain_, "GET", "/api/v1/current-user?x=1", admin_).status, 200);
  // The gate takes the method literally, so HEAD is refused here instead of reaching the handler's
  // 405.
  EXPECT_EQ(Serve(chain_, "HEAD", "/api/v1/current-user", admin_).body,
            Err("SYSTEM_MAINTENANCE_ONLY"));

  // No actor, or a user that cannot be read: the gate fails closed.
  EXPECT_EQ(Serve(chain_, "GET", "/api/v1/current-user", std::nullopt).body,
            Err("INTERNAL_ERROR"));
  Exec("UPDATE local_users SET is_active = false");
  EXPECT_EQ(Serve(chain_, "GET", "/api/v1/current-user", admin_).status, 500);
}

// The refused lines differ from listed routes in one thing each: the method, a trailing slash, the
// area of the path, or the letter case of the method.
TEST(MaintenanceRoutesTest, ExactMatchesOnly) {
  EXPECT_TRUE(IsSystemMaintenanceRoute("GET", "/api/v1/current-user"));
  EXPECT_TRUE(IsSystemMaintenanceRoute("PUT", "/api/v1/ai-provider-configuration"));
  EXPECT_TRUE(IsSystemMaintenanceRoute("POST", "/api/v1/product-exchange/pairings"));
  EXPECT_FALSE(IsSystemMaintenanceRoute("POST", "/api/v1/current-user"));
  EXPECT_FALSE(IsSystemMaintenanceRoute("GET", "/api/v1/current-user/"));
  EXPECT_FALSE(IsSystemMaintenanceRoute("GET", "/api/v1/company-connection/pairings"));
  EXPECT_FALSE(IsSystemMaintenanceRoute("get", "/api/v1/current-user"));
}

}  // namespace
}  // namespace members
