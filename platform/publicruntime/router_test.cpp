#include "platform/publicruntime/router.h"

#include <gtest/gtest.h>

#include "internal/platform/core/actor.h"
#include "internal/rfqproduct/rfqproduct.h"
#include "platform/companyconnection/buildvalues.h"
#include "platform/members/handler.h"
#include "platform/publicruntime/local_users.h"
#include "tests/dbtest/dbtest.h"
#include "tests/fakes/login_broker.h"

namespace publicruntime {
namespace {

using core::Uuid;
using httpserver::Request;
using httpserver::Response;

const core::Time kT0 = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1};
const std::string kHost = "acme.orvaling.cloud";
const std::string kInstallation = "3f1e2d4c-5b6a-4789-9abc-def012345678";
const std::string kOrg = "0b9f3c1e-5d2a-4e7f-8c6b-a1b2c3d4e5f6";
// Given to both the connector store and the fake broker, so the two agree until a test replaces
// the stored secret.
const std::string kCredential = "ovi_" + std::string(43, 'C');
const std::string kSessionSecret(48, 'k');

// The router builds a new sign-in handler for each request, so the secret has to stay the same for
// a session made by one request to hold in the next.
class FixedSecret final : public auth::OAuthSessionSecretReader {
 public:
  std::string ReadOAuthSessionSecret(const core::Context&) override { return kSessionSecret; }
};

// Serves a fixed binding whatever the table holds (a binding removed while
// a sign-in is under way).
class FixedBinding final : public companyconnection::BindingLoader {
 public:
  companyconnection::CompanyBinding Load(const core::Context&) override {
    return {kInstallation, Uuid::Parse(kOrg), "Acme", kHost, "ACTIVE", ""};
  }
};

// A browser: keeps cookies by name.
struct Browser {
  std::map<std::string, std::string> cookies;
  // Cuts the attributes off at the first ';' and splits at the first '=', so a value may itself
  // contain '='. An empty value is how the server clears a cookie, so it removes the entry:
  // "name=; Path=/" erases name.
  void Take(const Response& w) {
    for (const std::string& c : w.SentHeader().Values("Set-Cookie")) {
      std::string pair = c.substr(0, c.find(';'));
      size_t eq = pair.find('=');
      std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
      if (value.empty()) {
        cookies.erase(name);
      } else {
        cookies[name] = value;
      }
    }
  }
  // Gives "a=1; b=2", in name order because the map is sorted.
  std::string Header() const {
    std::string out;
    for (const auto& [k, v] : cookies) out += (out.empty() ? "" : "; ") + k + "=" + v;
    return out;
  }
};

class RouterTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // The base class may skip the test; nothing below may then run, since it needs the suite's
    // database.
    if (IsSkipped()) return;
    // The "__Host-rfq_" cookie names expected below depend on this product identity, so it is set
    // before any router is built.
    rfqproduct::Configure();
    stores_ = std::make_unique<Stores>(DbPool(), clock_);
    // The tests share the suite's database, so each starts by removing the rows an earlier one
    // left.
    Exec("TRUNCATE member_invites, local_users, company_binding CASCADE");
    connector_.Replace(ctx_, R"({"tunnelToken":"tok","installationCredential":")" +
                                 kCredential + R"("})");
    business_.Handle("GET /api/v1/current-user", members::NewCurrentUserHandler(stores_->members));
    // Reads the actor without checking it, which holds because the access gate refuses a request
    // that has none.
    business_.Handle("POST /api/v1/echo", [](Response& w, Request& r) {
      w.Write("echo " + core::ActorID(r.Context())->String());
    });
    pre_auth_.Handle("POST /api/v1/b2b-gateway/enrollment",
                     [](Response& w, Request&) { w.WriteHeader(202); });
  }

  void Exec(const std::string& sql) {
    DbPool().WithConn(ctx_, [&](database::Conn& c) { c.Exec(sql); });
  }
  // Adds one binding for the test organisation; $5 fills both time columns. A host other than the
  // default makes the binding disagree with the state that Call passes.
  void Bind(std::string_view stage, std::string_view host = kHost) {
    DbPool().WithConn(ctx_, [&](database::Conn& c) {
      c.Exec("INSERT INTO company_binding (installation_id, organization_id,"
             " organization_name, hostname, stage, created_at, updated_at)"
             " VALUES ($1::uuid, $2::uuid, 'Acme', $3, $4, $5, $5)",
             kInstallation, kOrg, host, stage, kT0);
    });
  }

  // Returns a fresh set each time, so a test can change one field without touching another router.
  // The route tables are copied, so their routes must be registered before this call; the stores
  // are pointers into the fixture. ActivationEndpoint stays empty, which gives the standard
  // connector origin that SignIn expects.
  Dependencies Deps() {
    Dependencies d;
    d.ConnectorSecrets = &connector_;
    d.Bindings = &stores_->bindings;
    d.SessionSecrets = &secret_;
    d.Claimer = &stores_->claimer;
    d.LocalUsers = &stores_->local_users;
    d.CurrentUsers = &stores_->members;
    d.PreAuth = pre_auth_;
    d.Business = business_;
    d.WebApp = [](Response& w, Request& r) { w.Write("web " + r.Path()); };
    d.Clock = &clock_;
    d.BrokerTransport = broker_.Transport();
    return d;
  }

  // The host argument changes only the Host header. The state passed to the router keeps kHost,
  // which is how a test produces a hostname mismatch.
  Response Call(const Router& router, std::string method, std::string target,
                const Browser* b = nullptr, std::string csrf = "", bool ready = true,
                std::string host = kHost) {
    Request r(std::move(method), std::move(target));
    r.Header().Set("Host", host);
    if (b && !b->cookies.empty()) r.Header().Set("Cookie", b->Header());
    if (!csrf.empty()) r.Header().Set("X-CSRF-Token", csrf);
    Response w;
    router.ServePublicHTTP(w, r, {kHost, ready});
    return w;
  }
  // The opening text of an error body is 18 characters long, so the code runs from index 18 to the
  // next quote. Any other body comes back whole, which lets one comparison cover plain, empty and
  // error answers.
  static std::string Code(const Response& w) {
    std::string body = w.Body();
    if (!body.starts_with("{\"error\":{\"code\":\"")) return body;
    return body.substr(18, body.find('"', 18) - 18);
  }

  // Login step and callback through the router; the broker approves `code`
  // for `identity` in between.
  Response SignIn(const Router& router, Browser& b, fakes::LoginBroker::Identity identity) {
    Response login = Call(router, "GET", "/api/auth/login/orvalen", &b);
    EXPECT_EQ(login.Status(), 302);
    // The callback needs the transaction cookie set by the login step; without it the answer is
    // OAUTH_TRANSACTION_INVALID.
    b.Take(login);
    std::string location = login.SentHeader().Get("Location");
    std::string prefix = std::string(companyconnection::kConnectorOrigin) + "/api/broker/login?";
    EXPECT_TRUE(location.starts_with(prefix)) << location;
    // The router's own redirect supplies the code challenge and the state. The broker is given the
    // first and the callback returns the second, so both ends of the exchange fit together.
    auto q = httpserver::QueryValues::Parse(location.substr(prefix.size()));
    EXPECT_EQ(q.Get("installation"), kInstallation);
    // The counter gives each sign-in in a test its own code.
    std::string code = "code-" + std::to_string(++codes_);
    broker_.Approve(code, q.Get("codeChallenge"), std::move(identity));
    Response cb = Call(router, "GET",
                       "/api/auth/callback/orvaling?code=" + code + "&state=" + q.Get("state"), &b);
    b.Take(cb);
    return cb;
  }

  core::Context ctx_;
  core::FakeClock clock_{kT0};
  companyconnection::MemorySecretStore connector_;
  // Over the suite's database, made in SetUp.
  struct Stores {
    explicit Stores(database::Pool& pool, const core::Clock& clock)
        : bindings(pool, clock, "RFQ"), claimer(pool, clock), local_users(pool), members(pool, clock) {}
    companyconnection::PostgresBindingStore bindings;
    auth::PostgresIdentityClaimer claimer;
    PostgresLocalUserLoader local_users;
    members::Store members;
  };
  std::unique_ptr<Stores> stores_;
  FixedSecret secret_;
  httpserver::Router business_;
  httpserver::Router pre_auth_;
  fakes::LoginBroker broker_{std::string(companyconnection::kConnectorOrigin), kCredential};
  int codes_ = 0;
  // Belongs to the organisation that Bind stores, so this identity is accepted where one from
  // another organisation is a mismatch.
  fakes::LoginBroker::Identity jane_{"orvalen:jane", "jane@example.com", "Jane", kOrg};
};

TEST_F(RouterTest, MemberSignsInAndUsesTheBusinessAPI) {
  Bind("ACTIVE");
  Router router = NewRouter(Deps());
  Browser b;
  Response cb = SignIn(router, b, jane_);
  ASSERT_EQ(cb.Status(), 303) << cb.Body();
  EXPECT_EQ(cb.SentHeader().Get("Location"), "/auth/orvalen/complete");
  EXPECT_EQ(cb.SentHeader().Get("Cache-Control"), "no-store");
  ASSERT_TRUE(b.cookies.contains("__Host-rfq_session"));
  // The transaction cookie serves one sign-in and is cleared by the callback.
  EXPECT_FALSE(b.cookies.contains("__Host-rfq_oauth_tx"));
  std::string csrf = b.cookies["__Host-rfq_csrf"];

  // A new member holds a session but waits for an administrator.
  Response inactive = Call(router, "GET", "/api/v1/current-user", &b);
  EXPECT_EQ(inactive.Status(), 403);
  EXPECT_EQ(Code(inactive), "ACCESS_NOT_GRANTED");
  // Takes effect on the next request with the same cookies; no new sign-in is needed.
  Exec("UPDATE local_users SET is_active = true WHERE external_subject = 'orvalen:jane'");

  Response me = Call(router, "GET", "/api/v1/current-user", &b);
  EXPECT_EQ(me.Status(), 200) << me.Body();
  EXPECT_NE(me.Body().find("\"displayName\":\"Jane\""), std::string::npos) << me.Body();
  EXPECT_EQ(me.SentHeader().Get("X-Content-Type-Options"), "nosniff");

  // The GET above passed without a token, but a POST needs the CSRF token as well as the session
  // cookie.
  EXPECT_EQ(Code(Call(router, "POST", "/api/v1/echo", &b)), "CSRF_REJECTED");
  Response echo = Call(router, "POST", "/api/v1/echo", &b, csrf);
  EXPECT_EQ(echo.Status(), 200);
  EXPECT_TRUE(echo.Body().starts_with("echo ")) << echo.Body();

  // Logout needs the token too. The refused attempt leaves the session in place, so the second one
  // can still end it.
  EXPECT_EQ(Call(router, "DELETE", "/api/auth/session", &b).Status(), 403);
  Response out = Call(router, "DELETE", "/api/auth/session", &b, csrf);
  EXPECT_EQ(out.Status(), 204);
  // Drops the cookies that logout cleared, so the next request arrives without a session.
  b.Take(out);
  EXPECT_EQ(Code(Call(router, "GET", "/api/v1/current-user", &b)), "UNAUTHENTICATED");

  // Deactivation and the secret's replacement end the session at once.
  Browser again;
  ASSERT_EQ(SignIn(router, again, jane_).Status(), 303);
  EXPECT_EQ(Call(router, "GET", "/api/v1/current-user", &again).Status(), 200);
  Exec("UPDATE local_users SET is_active = false");
  EXPECT_EQ(Code(Call(router, "GET", "/api/v1/current-user", &again)), "ACCESS_NOT_GRANTED");
}

TEST_F(RouterTest, SignInErrorTable) {
  Bind("ACTIVE");
  Router router = NewRouter(Deps());

  Browser b;
  Response no_tx = Call(router, "GET", "/api/auth/callback/orvaling?code=x&state=y", &b);
  EXPECT_EQ(no_tx.Status(), 401);
  EXPECT_EQ(Code(no_tx), "OAUTH_TRANSACTION_INVALID");

  // A well-formed organisation id that differs from the bound one is a mismatch.
  Response mismatch = SignIn(router, b, {"orvalen:bob", "", "Bob", "11111111-2222-4333-8444-555555555555"});
  EXPECT_EQ(mismatch.Status(), 403);
  EXPECT_EQ(Code(mismatch), "ORVALEN_COMPANY_MISMATCH");
  EXPECT_FALSE(b.cookies.contains("__Host-rfq_session"));

  // The same digits without hyphens do not count as an organisation id, so the answer is that a
  // company is required, not that it differs.
  Response no_org = SignIn(router, b, {"orvalen:bob", "", "Bob", "11111111222243338444555555555555"});
  EXPECT_EQ(no_org.Status(), 403);
  EXPECT_EQ(Code(no_org), "ORVALEN_COMPANY_REQUIRED");

  // The trailing space in the subject makes the whole identity invalid.
  Response bad_identity = SignIn(router, b, {"orvalen:bob ", "", "Bob", kOrg});
  EXPECT_EQ(bad_identity.Status(), 502);
  EXPECT_EQ(Code(bad_identity), "OAUTH_IDENTITY_FAILED");

  // Replaces the broker's next exchange answer, so it must be set before SignIn reaches the
  // callback. A refusal code from the broker is passed on with its 403, while the plain 500
  // further down becomes a general 502.
  broker_.Script({403, "application/json", R"({"error":{"code":"INSTALLATION_DISABLED"}})", ""});
  Response disabled = SignIn(router, b, jane_);
  EXPECT_EQ(disabled.Status(), 403);
  EXPECT_EQ(Code(disabled), "INSTALLATION_DISABLED");

  broker_.Script({500, "text/plain", "down", ""});
  Response failed = SignIn(router, b, jane_);
  EXPECT_EQ(failed.Status(), 502);
  EXPECT_EQ(Code(failed), "OAUTH_EXCHANGE_FAILED");

  // Without a bound connector secret there is no credential to exchange with.
  broker_.Script({200, "application/json", fakes::LoginBroker::IdentityBody(jane_), ""});
  connector_.Replace(ctx_, companyconnection::kIdleConnectorSecret);
  EXPECT_EQ(Code(SignIn(router, b, jane_)), "OAUTH_EXCHANGE_FAILED");
  // The five are the mismatch, the missing organisation, the bad identity, the disabled
  // installation and the failed exchange. The callback without a transaction and the sign-in
  // without a credential sent nothing.
  EXPECT_EQ(broker_.Exchanges().size(), 5u);  // the last exchange never left

  // The binding went away while the member was at the broker.
  FixedBinding fixed;
  Dependencies d = Deps();
  d.Bindings = &fixed;
  // Restores the credential; otherwise the exchange would fail first and the missing binding would
  // not be reached.
  connector_.Replace(ctx_, R"({"tunnelToken":"tok","installationCredential":")" + kCredential + R"("})");
  Exec("DELETE FROM company_binding");
  // This router still sees an active binding through FixedBinding, while the claimer works on the
  // table, where the row is gone. That is what leads to the 409.
  Router racing = NewRouter(d);
  Response not_activated = SignIn(racing, b, jane_);
  EXPECT_EQ(not_activated.Status(), 409);
  EXPECT_EQ(Code(not_activated), "COMPANY_NOT_ACTIVATED");
}

TEST_F(RouterTest, GatesInOrder) {
  // A pending company passes the binding check, so sign-in, assets and enrollment work while the
  // business API is refused.
  Bind("COMPANY_PENDING");
  Router router = NewRouter(Deps());
  // The defaults describe a ready origin and the right host, so a row names them only when it
  // tests one of those checks.
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;  // the code of an error body, "" for none
    bool ready = true;
    std::string host = kHost;
  } pending[] = {
      {"GET", "/api/v1/current-user", 404, "", true, kHost + ":443"},
      {"GET", "/api/v1/current-user", 404, "", true, "ACME.orvaling.cloud"},
      {"GET", "/health", 204, ""},
      {"GET", "/health", 503, "", false},
      {"GET", "/", 404, "", false},
      {"GET", "/health?x=1", 404, ""},
      {"GET", "/", 303, ""},
      {"GET", "/auth/orvalen/complete", 200, "web /auth/orvalen/complete"},
      {"GET", "/assets/app.js", 200, "web /assets/app.js"},
      {"HEAD", "/assets/app.js", 200, "web /assets/app.js"},
      {"GET", "/projects", 404, ""},
      {"GET", "/api/v1/current-user", 403, "COMPANY_NOT_ACTIVE"},
      {"GET", "/api/v1/nothing", 404, ""},
      {"POST", "/api/auth/login/orvalen", 404, ""},
      {"GET", "/api/auth/login/orvalen?x=1", 404, ""},
      {"DELETE", "/api/auth/session?x=1", 404, ""},
      {"POST", "/api/v1/b2b-gateway/enrollment", 202, ""},
  };
  for (const auto& c : pending) {
    Response w = Call(router, c.method, c.target, nullptr, "", c.ready, c.host);
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(Code(w), c.body) << c.method << " " << c.target;
    // The prefix is 20 characters long. It is checked on refusals as well, because the headers are
    // set before the first check can end the request.
    EXPECT_EQ(w.SentHeader().Get("Content-Security-Policy").substr(0, 20), "default-src 'self'; ")
        << c.target;
  }
  // The sign-in redirect applies while the company is pending; once it is active, "/" goes to the
  // web application, as the next table shows.
  EXPECT_EQ(Call(router, "GET", "/").SentHeader().Get("Location"), "/api/auth/login/orvalen");

  // The same router is used on purpose: the new stage must show without building another one.
  Exec("UPDATE company_binding SET stage = 'ACTIVE'");
  Case active[] = {
      {"GET", "/", 200, "web /"},
      {"GET", "/projects/12", 200, "web /projects/12"},
      {"GET", "/projects/../x", 404, ""},
      {"GET", "/projects//x", 404, ""},
      {"GET", "/projects/", 404, ""},
      {"GET", "/api/v1/current-user", 401, "UNAUTHENTICATED"},
      {"GET", "/health/live", 404, ""},
  };
  for (const auto& c : active) {
    Response w = Call(router, c.method, c.target);
    EXPECT_EQ(w.Status(), c.status) << c.target;
    EXPECT_EQ(Code(w), c.body) << c.target;
  }

  // The binding now disagrees with the hostname in the state: ordinary requests get 404 and health
  // gets 503.
  Exec("UPDATE company_binding SET hostname = 'other.orvaling.cloud'");
  EXPECT_EQ(Call(router, "GET", "/api/v1/current-user").Status(), 404);
  EXPECT_EQ(Call(router, "GET", "/health").Status(), 503);
  Exec("DELETE FROM company_binding");
  // With no row at all the router cannot compare hostnames and answers with a configuration
  // refusal instead of 404.
  EXPECT_EQ(Code(Call(router, "GET", "/api/v1/current-user")), "OAUTH_CONFIGURATION_INVALID");
}

TEST_F(RouterTest, SignInConfiguration) {
  Bind("ACTIVE");
  auth::UnavailableOAuthSessionSecretReader none;
  Dependencies dev = Deps();
  dev.SessionSecrets = &none;
  Router development = NewRouter(dev);
  EXPECT_EQ(Code(Call(development, "GET", "/api/v1/current-user")), "OAUTH_SECRET_UNAVAILABLE");
  EXPECT_EQ(Call(development, "GET", "/api/v1/current-user").Status(), 503);
  // Enrollment is matched before the sign-in handler is built, so it works although the session
  // secret is unavailable.
  EXPECT_EQ(Call(development, "POST", "/api/v1/b2b-gateway/enrollment").Status(), 202);
  EXPECT_EQ(Call(development, "GET", "/health").Status(), 503);

  Dependencies bad_endpoint = Deps();
  // One extra slash is enough to make the endpoint invalid. The router is still built, and the
  // error shows only when a request needs sign-in.
  bad_endpoint.ActivationEndpoint = std::string(companyconnection::kActivationEndpoint) + "/";
  EXPECT_EQ(Code(Call(NewRouter(bad_endpoint), "GET", "/api/auth/login/orvalen")),
            "OAUTH_CONFIGURATION_INVALID");
  Dependencies no_store = Deps();
  no_store.ConnectorSecrets = nullptr;
  EXPECT_EQ(Code(Call(NewRouter(no_store), "GET", "/")), "OAUTH_CONFIGURATION_INVALID");
}

TEST_F(RouterTest, LocalUserLoader) {
  Bind("COMPANY_PENDING");
  // Each user tests one condition of the query: member meets them all once the company is active,
  // admin fails on the administrator flag alone, and stranger fails on the organisation alone.
  Uuid member = Uuid::New(), admin = Uuid::New(), stranger = Uuid::New();
  DbPool().WithConn(ctx_, [&](database::Conn& c) {
    const char* sql =
        "INSERT INTO local_users (id, external_subject, display_name, local_role, is_active,"
        " is_system_administrator, orvalen_organization_id, created_at, updated_at)"
        " VALUES ($1::uuid, $2, 'X', $3, $4, $5, $6::uuid, $7, $7)";
    c.Exec(sql, member, "orvalen:m", "MEMBER", false, false, kOrg, kT0);
    c.Exec(sql, admin, "local:admin", "ADMIN", true, true, kOrg, kT0);
    c.Exec(sql, stranger, "orvalen:s", "ADMIN", true, false, "11111111-2222-4333-8444-555555555555", kT0);
  });
  // True only for the not-found kind; a successful load or another core error gives false, so a
  // database failure cannot pass as a missing user.
  auto missing = [&](const Uuid& id) {
    try {
      stores_->local_users.LoadLocalUser(ctx_, id);
      return false;
    } catch (const core::Error& e) {
      return e.Is(auth::ErrLocalUserNotFound);
    }
  };
  EXPECT_TRUE(missing(member));  // the company is not active yet
  Exec("UPDATE company_binding SET stage = 'ACTIVE'");
  auth::LocalUser u = stores_->local_users.LoadLocalUser(ctx_, member);
  EXPECT_EQ(u.ID, member);
  EXPECT_EQ(u.Role, "MEMBER");
  // The loader hands inactivity on to its caller; an inactive member is still found.
  EXPECT_FALSE(u.IsActive);
  EXPECT_TRUE(missing(admin));
  EXPECT_TRUE(missing(stranger));
  // An id with no row gets the same answer as the excluded users above.
  EXPECT_TRUE(missing(Uuid::New()));
}

TEST(CompanyAccessGateTest, Answers) {
  // Lets the test choose the user the gate sees, or make the read fail.
  struct Reader final : members::CurrentUserReader {
    members::CurrentUser CurrentUser(const core::Context&, const Uuid&) override {
      if (fail) throw core::Error(members::ErrUnauthenticated);
      return user;
    }
    members::CurrentUser user;
    bool fail = false;
  } reader;
  bool passed = false;
  auto gate = NewCompanyAccessGate(reader, [&](Response&, Request&) { passed = true; });
  // Resets passed before each request, so it tells only whether the latest one reached the next
  // handler.
  auto call = [&](bool with_actor) {
    Request r("GET", "/api/v1/x");
    if (with_actor) r.SetContext(core::WithActorID(r.Context(), Uuid::New()));
    Response w;
    passed = false;
    gate(w, r);
    return w;
  };
  reader.user.CompanyAccessStage = "ACTIVE";
  // The stage is already active here, so the 500 can come only from the missing actor.
  EXPECT_EQ(call(false).Status(), 500);
  call(true);
  EXPECT_TRUE(passed);
  reader.user.IsSystemAdministrator = true;
  EXPECT_EQ(call(true).Body(), "{\"error\":{\"code\":\"ACCESS_NOT_GRANTED\"}}\n");
  reader.user.IsSystemAdministrator = false;
  reader.user.CompanyAccessStage = "COMPANY_PENDING";
  EXPECT_EQ(call(true).Status(), 403);
  reader.fail = true;
  // The reader throws an unauthenticated error, but the gate's error table does not list that
  // kind, so the answer is an internal error.
  EXPECT_EQ(call(true).Body(), "{\"error\":{\"code\":\"INTERNAL_ERROR\"}}\n");
  EXPECT_FALSE(passed);
}

TEST(CleanPathTest, Table) {
  // "/a..b" is clean because the dots are part of a longer name; only an element that is exactly
  // ".." is resolved.
  for (const char* clean : {"/", "/a", "/a/b", "/assets/app.js", "/a..b"}) {
    EXPECT_TRUE(IsCleanPath(clean)) << clean;
  }
  // The empty path is refused outright; the others differ from their cleaned form: "//", "/.." and
  // "/." become "/", and "/a/" becomes "/a".
  for (const char* dirty : {"", "//", "/a/", "/a//b", "/a/./b", "/a/../b", "/..", "/."}) {
    EXPECT_FALSE(IsCleanPath(dirty)) << dirty;
  }
}

}  // namespace
}  // namespace publicruntime
