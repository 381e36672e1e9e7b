#include "platform/localadmin/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <optional>
#include <utility>
#include <vector>

#include "internal/platform/core/actor.h"
#include "platform/localadmin/testdb.h"
#include "tests/matchers/captured_log.h"

namespace localadmin {
namespace {

using httpserver::Request;
using httpserver::Response;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr const char* kHost = "127.0.0.1:18092";

struct Call {
  std::string method = {};
  std::string path = {};
  std::string body = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string remote = "127.0.0.1:40000";
  std::string host = kHost;
  bool json = true;  // adds "Content-Type: application/json"
};

// The browser side: cookies kept from Set-Cookie answers.
struct Browser {
  std::map<std::string, std::string> cookies;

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
  std::string CookieHeader() const {
    std::string out;
    for (const auto& [k, v] : cookies) {
      if (!out.empty()) out += "; ";
      out += k + "=" + v;
    }
    return out;
  }
  std::string Csrf() const {
    auto it = cookies.find("rfq_local_csrf");
    return it == cookies.end() ? "" : it->second;
  }
};

Response Serve(const httpserver::Handler& h, const Call& c,
               const Browser* browser = nullptr, bool csrf_header = true) {
  Request r(c.method, c.path);
  r.SetRemoteAddr(c.remote);
  r.Header().Set("Host", c.host);
  if (c.json) r.Header().Set("Content-Type", "application/json");
  for (const auto& [k, v] : c.headers) r.Header().Set(k, v);
  if (browser != nullptr) {
    r.Header().Set("Cookie", browser->CookieHeader());
    if (csrf_header && !browser->Csrf().empty()) {
      r.Header().Set("X-CSRF-Token", browser->Csrf());
    }
  }
  r.SetBody(c.body);
  Response w;
  h(w, r);
  return w;
}

std::string ErrorBody(std::string_view code) {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\"}}\n";
}

// A store whose answers the test sets.
class FakeStore final : public LocalAdminStore {
 public:
  const core::ErrorKind* fail = nullptr;  // thrown by every operation
  bool throw_other = false;               // a database-like failure
  bool terms_required = false;
  Principal principal{core::Uuid::New(), 1, false};
  AccessStatus status{"LOGIN_REQUIRED", "ACTIVE", "acme.example.com",
                      std::nullopt, "2026-11-01", "https://x/legal"};
  std::string last_password;
  std::atomic<int> authenticate_calls{0};
  std::chrono::milliseconds check_time{0};  // how long a password check takes

  AccessStatus Status(const core::Context&) override {
    Check();
    return status;
  }
  Principal Setup(const core::Context&, std::string_view password) override {
    last_password = password;
    Check();
    return principal;
  }
  Principal Authenticate(const core::Context&, std::string_view password) override {
    if (authenticate_calls.fetch_add(1) == 0) last_password = password;
    std::this_thread::sleep_for(check_time);
    Check();
    return principal;
  }
  Principal ValidateSession(const core::Context&, const core::Uuid& id,
                            int64_t version) override {
    if (id != principal.UserID || version != principal.SessionVersion) {
      throw core::Error(ErrUnauthenticated);
    }
    Principal p = principal;
    p.TermsAcceptanceRequired = terms_required;
    return p;
  }
  bool TermsAcceptanceRequired(const core::Context&, const core::Uuid&) override {
    Check();
    return terms_required;
  }
  void AcceptTerms(const core::Context&, const core::Uuid&, int64_t) override {
    Check();
  }
  Principal ChangePassword(const core::Context&, const core::Uuid&, int64_t,
                           std::string_view, std::string_view) override {
    std::this_thread::sleep_for(check_time);
    Check();
    Principal p = principal;
    p.SessionVersion++;
    return p;
  }

 private:
  void Check() {
    if (fail != nullptr) throw core::Error(*fail);
    if (throw_other) throw core::Error("connection refused");
  }
};

class HandlerTableTest : public ::testing::Test {
 protected:
  core::FakeClock clock_{core::Time(seconds(1797465600))};
  FakeStore store_;
  SessionManager sessions_{std::string(32, 's'), clock_};
  FailureLimiter limiter_{clock_};
  Handler handler_{store_, sessions_, limiter_};
  httpserver::Handler h_ = handler_.AsHandler();

  // A signed-in browser for the fake store's principal.
  Browser SignedIn() {
    Response w;
    sessions_.Issue(w, store_.principal);
    Browser b;
    b.Take(w);
    return b;
  }
};

TEST_F(HandlerTableTest, RoutesAndMethods) {
  struct Case {
    Call call;
    int status;
    std::string body;
    std::string allow;
  };
  const Case cases[] = {
      {{"GET", "/api/auth/local-admin/status"}, 200, "", ""},
      {{"GET", "/api/auth/local-admin/status?x=1"}, 200, "", ""},
      {{"POST", "/api/auth/local-admin/status"}, 405, ErrorBody("METHOD_NOT_ALLOWED"), "GET"},
      {{"HEAD", "/api/auth/local-admin/status"}, 405, ErrorBody("METHOD_NOT_ALLOWED"), "GET"},
      {{"GET", "/api/auth/local-admin/setup"}, 405, ErrorBody("METHOD_NOT_ALLOWED"), "POST"},
      {{"GET", "/api/auth/local-admin/session"}, 405, ErrorBody("METHOD_NOT_ALLOWED"), "POST"},
      {{"POST", "/api/auth/local-admin/password"}, 405, ErrorBody("METHOD_NOT_ALLOWED"), "PUT"},
      {{"PUT", "/api/auth/local-admin/terms-acceptance"}, 405, ErrorBody("METHOD_NOT_ALLOWED"), "POST"},
      {{"POST", "/api/auth/session"}, 405, ErrorBody("METHOD_NOT_ALLOWED"), "DELETE"},
      {{"post", "/api/auth/local-admin/setup"}, 405, ErrorBody("METHOD_NOT_ALLOWED"), "POST"},
      {{"GET", "/api/auth/local-admin/status/"}, 404, ErrorBody("NOT_FOUND"), ""},
      {{"GET", "/api/auth/other"}, 404, ErrorBody("NOT_FOUND"), ""},
      // The local check comes before anything else.
      {{"POST", "/api/auth/local-admin/status", "", {}, "10.0.0.5:40000"}, 403, ErrorBody("LOCAL_ONLY"), ""},
      {{"GET", "/api/auth/local-admin/status", "", {}, "[::1]:40000"}, 403, ErrorBody("LOCAL_ONLY"), ""},
      {{"GET", "/api/auth/local-admin/status", "", {}, "127.0.0.2:40000"}, 403, ErrorBody("LOCAL_ONLY"), ""},
      {{"GET", "/api/auth/x", "", {}, "127.0.0.1:1", "evil.example:18092"}, 403, ErrorBody("LOCAL_ONLY"), ""},
      {{"GET", "/api/auth/x", "", {}, "127.0.0.1:1", "127.0.0.1.evil:18092"}, 403, ErrorBody("LOCAL_ONLY"), ""},
      {{"GET", "/api/auth/x", "", {}, "127.0.0.1:1", "[::1]:18092"}, 403, ErrorBody("LOCAL_ONLY"), ""},
      {{"GET", "/api/auth/x", "", {}, "127.0.0.1:1", ""}, 403, ErrorBody("LOCAL_ONLY"), ""},
      {{"GET", "/api/auth/x", "", {}, "[::ffff:127.0.0.1]:1", "LocalHost:18092"}, 404, ErrorBody("NOT_FOUND"), ""},
      {{"GET", "/api/auth/x", "", {}, "127.0.0.1:1", "127.0.0.1"}, 404, ErrorBody("NOT_FOUND"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.path + " from " + c.call.remote +
                 " host " + c.call.host);
    Response w = Serve(h_, c.call);
    EXPECT_EQ(w.Status(), c.status);
    if (!c.body.empty()) EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.SentHeader().Get("Allow"), c.allow);
    EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store");
    if (c.status != 200) {
      EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
    }
  }
}

TEST_F(HandlerTableTest, Status) {
  Response w = Serve(h_, {"GET", "/api/auth/local-admin/status"});
  EXPECT_EQ(w.Body(),
            "{\"data\":{\"state\":\"LOGIN_REQUIRED\",\"companyAccessStage\":"
            "\"ACTIVE\",\"hostname\":\"acme.example.com\",\"cloudState\":null,"
            "\"termsVersion\":\"2026-11-01\",\"termsUrl\":\"https://x/legal\"}}\n");
  handler_.WithCloudState([] { return std::string(); });
  EXPECT_NE(Serve(h_, {"GET", "/api/auth/local-admin/status"}).Body().find(
                "\"cloudState\":null"),
            std::string::npos);
  handler_.WithCloudState([] { return std::string("AWAITING_CONNECTION"); });
  EXPECT_NE(Serve(h_, {"GET", "/api/auth/local-admin/status"}).Body().find(
                "\"cloudState\":\"AWAITING_CONNECTION\""),
            std::string::npos);
  store_.throw_other = true;
  w = Serve(h_, {"GET", "/api/auth/local-admin/status"});
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(), ErrorBody("INTERNAL_ERROR"));
}

TEST_F(HandlerTableTest, StateChangeGuardAndBodies) {
  const std::string ok = R"({"password":"a good password"})";
  const std::string big = "{\"password\":\"a good password\"}" +
                          std::string(4096 - ok.size(), ' ');
  ASSERT_EQ(big.size(), 4096u);
  struct Case {
    const char* name;
    Call call;
    int status;
    std::string_view code;
  };
  using H = std::vector<std::pair<std::string, std::string>>;
  const std::string login = "/api/auth/local-admin/session";
  const Case cases[] = {
      {"plain", {"POST", login, ok}, 204, ""},
      {"charset", {"POST", login, ok, {{"Content-Type", "application/json; charset=utf-8"}}}, 204, ""},
      {"4096 bytes", {"POST", login, big}, 204, ""},
      {"same origin", {"POST", login, ok, {{"Origin", "http://127.0.0.1:18092"}}}, 204, ""},
      {"same-origin fetch", {"POST", login, ok, {{"Sec-Fetch-Site", "same-origin"}}}, 204, ""},
      {"cross-site", {"POST", login, ok, {{"Sec-Fetch-Site", "cross-site"}}}, 403, "CSRF_REJECTED"},
      {"origin names localhost", {"POST", login, ok, {{"Origin", "http://localhost:18092"}}}, 403, "CSRF_REJECTED"},
      {"origin null", {"POST", login, ok, {{"Origin", "null"}}}, 403, "CSRF_REJECTED"},
      {"origin https", {"POST", login, ok, {{"Origin", "https://127.0.0.1:18092"}}}, 403, "CSRF_REJECTED"},
      {"origin other port", {"POST", login, ok, {{"Origin", "http://127.0.0.1:80"}}}, 403, "CSRF_REJECTED"},
      {"origin userinfo", {"POST", login, ok, {{"Origin", "http://u@127.0.0.1:18092"}}}, 403, "CSRF_REJECTED"},
      {"origin query", {"POST", login, ok, {{"Origin", "http://127.0.0.1:18092?x"}}}, 403, "CSRF_REJECTED"},
      {"text/plain", {"POST", login, ok, {{"Content-Type", "text/plain"}}}, 400, "INVALID_REQUEST"},
      {"no content type", {"POST", login, ok, {}, "127.0.0.1:1", kHost, false}, 400, "INVALID_REQUEST"},
      {"4097 bytes", {"POST", login, big + " "}, 400, "INVALID_REQUEST"},
      {"extra member", {"POST", login, R"({"password":"a good password","x":1})"}, 400, "INVALID_REQUEST"},
      {"second value", {"POST", login, ok + "{}"}, 400, "INVALID_REQUEST"},
      {"not UTF-8", {"POST", login, "{\"password\":\"a good pass\xff\"}"}, 400, "INVALID_REQUEST"},
      {"wrong type", {"POST", login, R"({"password":12345678})"}, 400, "INVALID_REQUEST"},
      {"null", {"POST", login, R"({"password":null})"}, 400, "INVALID_REQUEST"},
      {"missing", {"POST", login, "{}"}, 400, "INVALID_REQUEST"},
      {"array", {"POST", login, "[]"}, 400, "INVALID_REQUEST"},
      {"empty", {"POST", login, ""}, 400, "INVALID_REQUEST"},
      {"case of name", {"POST", login, R"({"Password":"a good password"})"}, 400, "INVALID_REQUEST"},
      {"duplicate", {"POST", login, R"({"password":"a","password":"a good password"})"}, 400, "INVALID_REQUEST"},
      {"setup body", {"POST", "/api/auth/local-admin/setup", "{\"password\":1}"}, 400, "INVALID_REQUEST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response w = Serve(h_, c.call);
    EXPECT_EQ(w.Status(), c.status);
    if (!c.code.empty()) EXPECT_EQ(w.Body(), ErrorBody(c.code));
    EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store");
  }
  // Refused input never counted against the limiter.
  EXPECT_FALSE(limiter_.Limited());
  EXPECT_EQ(store_.last_password, "a good password");
}

TEST_F(HandlerTableTest, StoreErrorsMapToCodes) {
  struct Case {
    Call call;
    const core::ErrorKind* fail;
    int status;
    std::string_view code;
  };
  const std::string pw = R"({"password":"a good password"})";
  const std::string change = R"({"currentPassword":"a good password","newPassword":"another password"})";
  const Case cases[] = {
      {{"POST", "/api/auth/local-admin/setup", pw}, &ErrAlreadyConfigured, 409, "LOCAL_ADMIN_ALREADY_CONFIGURED"},
      {{"POST", "/api/auth/local-admin/setup", pw}, &ErrSetupNotAllowed, 409, "LOCAL_ADMIN_SETUP_NOT_ALLOWED"},
      {{"POST", "/api/auth/local-admin/setup", pw}, &ErrInvalidPassword, 422, "PASSWORD_POLICY_VIOLATION"},
      {{"POST", "/api/auth/local-admin/setup", pw}, &ErrInconsistentState, 500, "INTERNAL_ERROR"},
      {{"POST", "/api/auth/local-admin/session", pw}, &ErrSetupRequired, 409, "LOCAL_ADMIN_SETUP_REQUIRED"},
      {{"POST", "/api/auth/local-admin/session", pw}, &ErrInconsistentState, 500, "INTERNAL_ERROR"},
      {{"POST", "/api/auth/local-admin/session", pw}, &ErrInvalidCredentials, 401, "INVALID_CREDENTIALS"},
      {{"PUT", "/api/auth/local-admin/password", change}, &ErrInvalidPassword, 422, "PASSWORD_POLICY_VIOLATION"},
      {{"PUT", "/api/auth/local-admin/password", change}, &ErrUnauthenticated, 401, "UNAUTHENTICATED"},
      {{"PUT", "/api/auth/local-admin/password", change}, &ErrInvalidCredentials, 401, "INVALID_CREDENTIALS"},
      {{"PUT", "/api/auth/local-admin/password", change}, &ErrInconsistentState, 500, "INTERNAL_ERROR"},
      {{"POST", "/api/auth/local-admin/terms-acceptance", R"({"accepted":true})"}, &ErrUnauthenticated, 401, "UNAUTHENTICATED"},
      {{"POST", "/api/auth/local-admin/terms-acceptance", R"({"accepted":true})"}, &ErrInconsistentState, 500, "INTERNAL_ERROR"},
  };
  Browser b = SignedIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.path + " " + std::string(c.fail->Text()));
    limiter_.Reset();
    store_.fail = c.fail;
    Response w = Serve(h_, c.call, &b);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), ErrorBody(c.code));
    EXPECT_FALSE(w.SentHeader().Has("Set-Cookie"));
  }
}

TEST_F(HandlerTableTest, ConcurrentWrongPasswordsCheckedAtMostFiveTimes) {
  store_.fail = &ErrInvalidCredentials;
  std::atomic<int> limited{0}, invalid{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&] {
      Response w = Serve(h_, {"POST", "/api/auth/local-admin/session",
                              R"({"password":"a wrong password"})"});
      (w.Status() == 429 ? limited : invalid)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store_.authenticate_calls.load(), 5);
  EXPECT_EQ(invalid.load(), 4);  // the fifth failure already answers 429
  EXPECT_EQ(limited.load(), 20);
}

TEST_F(HandlerTableTest, ConcurrentRightPasswordsAreNeverRefused) {
  store_.check_time = std::chrono::milliseconds(50);
  Browser b = SignedIn();
  const Call calls[] = {
      {"POST", "/api/auth/local-admin/session", R"({"password":"the right one"})"},
      {"PUT", "/api/auth/local-admin/password",
       R"({"currentPassword":"the right one","newPassword":"another good one"})"},
  };
  for (const Call& c : calls) {
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (Serve(h_, c, &b).Status() == 204) ok++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8) << c.path;
  }
}

TEST_F(HandlerTableTest, SessionChecksOfTheRoutes) {
  store_.terms_required = true;
  Browser b = SignedIn();
  const std::string change = R"({"currentPassword":"a good password","newPassword":"another password"})";
  Call pw{"PUT", "/api/auth/local-admin/password", change};
  EXPECT_EQ(Serve(h_, pw, &b).Body(), ErrorBody("TERMS_ACCEPTANCE_REQUIRED"));
  Call terms{"POST", "/api/auth/local-admin/terms-acceptance", R"({"accepted":false})"};
  EXPECT_EQ(Serve(h_, terms, &b).Body(), ErrorBody("INVALID_REQUEST"));
  for (const char* bad : {R"({"accepted":null})", R"({})", R"({"accepted":"true"})",
                          R"({"accepted":1})"}) {
    terms.body = bad;
    EXPECT_EQ(Serve(h_, terms, &b).Status(), 400) << bad;
  }
  terms.body = R"({"accepted":true})";
  EXPECT_EQ(Serve(h_, terms, &b, false).Body(), ErrorBody("CSRF_REJECTED"));
  EXPECT_EQ(Serve(h_, terms, nullptr).Body(), ErrorBody("UNAUTHENTICATED"));
  EXPECT_EQ(Serve(h_, terms, &b).Status(), 204);

  // Logout needs no media type but does need the session and CSRF value.
  Call logout{"DELETE", "/api/auth/session", "", {}, "127.0.0.1:1", kHost, false};
  EXPECT_EQ(Serve(h_, logout, nullptr).Status(), 401);
  EXPECT_EQ(Serve(h_, logout, &b, false).Status(), 403);
  Browser other = b;
  other.cookies["rfq_local_csrf"] = std::string(43, 'A');
  EXPECT_EQ(Serve(h_, logout, &other).Body(), ErrorBody("CSRF_REJECTED"));
  Response w = Serve(h_, logout, &b);
  EXPECT_EQ(w.Status(), 204);
  EXPECT_EQ(w.Body(), "");
  EXPECT_EQ(w.SentHeader().Values("Set-Cookie"),
            (std::vector<std::string>{SessionManager::ExpiredSessionCookie(),
                                      SessionManager::ExpiredCsrfCookie()}));
}

TEST_F(HandlerTableTest, TwoSessionCookiesOnlyTheFirstCounts) {
  Browser b = SignedIn();
  const std::string good = b.cookies["rfq_local_session"];
  Call logout{"DELETE", "/api/auth/session", "", {}, "127.0.0.1:1", kHost, false};
  Request r("DELETE", "/api/auth/session");
  auto serve = [&](const std::string& cookie) {
    Request r("DELETE", "/api/auth/session");
    r.SetRemoteAddr("127.0.0.1:1");
    r.Header().Set("Host", kHost);
    r.Header().Set("Cookie", cookie);
    r.Header().Set("X-CSRF-Token", b.Csrf());
    Response w;
    h_(w, r);
    return w.Status();
  };
  const std::string csrf = "rfq_local_csrf=" + b.Csrf();
  EXPECT_EQ(serve(csrf + "; rfq_local_session=" + good + "; rfq_local_session=x"), 204);
  EXPECT_EQ(serve(csrf + "; rfq_local_session=x; rfq_local_session=" + good), 401);
}

TEST_F(HandlerTableTest, ProtectedChain) {
  std::optional<core::Uuid> seen;
  httpserver::Handler next = [&](Response& w, Request& r) {
    seen = core::ActorID(r.Context());
    w.WriteHeader(200);
  };
  httpserver::Handler chain =
      handler_.Middleware(handler_.TermsMiddleware(next));
  Browser b = SignedIn();
  struct Case {
    const char* name;
    Call call;
    const Browser* browser;
    bool csrf;
    int status;
    std::string_view code;
  };
  Browser tampered = b;
  tampered.cookies["rfq_local_session"][5] ^= 1;
  const Case cases[] = {
      {"GET needs no CSRF header", {"GET", "/api/v1/x"}, &b, false, 200, ""},
      {"OPTIONS needs no CSRF header", {"OPTIONS", "/api/v1/x"}, &b, false, 200, ""},
      {"POST with CSRF", {"POST", "/api/v1/x"}, &b, true, 200, ""},
      {"POST without CSRF", {"POST", "/api/v1/x"}, &b, false, 403, "CSRF_REJECTED"},
      {"no session", {"GET", "/api/v1/x"}, nullptr, false, 401, "UNAUTHENTICATED"},
      {"tampered", {"GET", "/api/v1/x"}, &tampered, false, 401, "UNAUTHENTICATED"},
      {"remote", {"GET", "/api/v1/x", "", {}, "192.168.1.2:5"}, &b, false, 403, "LOCAL_ONLY"},
      {"foreign host", {"GET", "/api/v1/x", "", {}, "127.0.0.1:5", "example.com"}, &b, false, 403, "LOCAL_ONLY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.reset();
    Response w = Serve(chain, c.call, c.browser, c.csrf);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store");
    if (c.status == 200) {
      EXPECT_EQ(seen, store_.principal.UserID);
    } else {
      EXPECT_FALSE(seen);
      EXPECT_EQ(w.Body(), ErrorBody(c.code));
    }
  }

  store_.terms_required = true;
  EXPECT_EQ(Serve(chain, {"GET", "/api/v1/x"}, &b).Body(),
            ErrorBody("TERMS_ACCEPTANCE_REQUIRED"));
  store_.terms_required = false;
  store_.throw_other = true;
  EXPECT_EQ(Serve(chain, {"GET", "/api/v1/x"}, &b).Body(), ErrorBody("INTERNAL_ERROR"));
  // The terms guard alone, without an acting user in the context.
  store_.throw_other = false;
  EXPECT_EQ(Serve(handler_.TermsMiddleware(next), {"GET", "/api/v1/x"}).Body(),
            ErrorBody("INTERNAL_ERROR"));
  // An expired token.
  clock_.Advance(std::chrono::hours(24));
  EXPECT_EQ(Serve(chain, {"GET", "/api/v1/x"}, &b).Body(), ErrorBody("UNAUTHENTICATED"));
}

// The whole sequence against the real store.
class HandlerSequenceTest : public testdb::AdminSuite {
 protected:
  void SetUp() override {
    testdb::AdminSuite::SetUp();
    log_ = std::make_unique<bhtest::CapturedLog>();
  }
  void TearDown() override { log_.reset(); }

  std::unique_ptr<bhtest::CapturedLog> log_;
};

TEST_F(HandlerSequenceTest, FromSetupToLogout) {
  core::FakeClock clock(core::Time(seconds(1797465600)));
  Store store(Pool(), clock);
  SessionManager sessions = SessionManager::NewRandom(clock);
  FailureLimiter limiter(clock);
  Handler handler(store, sessions, limiter);
  httpserver::Handler h = handler.AsHandler();
  httpserver::Handler chain = handler.Middleware(handler.TermsMiddleware(
      [](Response& w, Request&) { w.WriteHeader(200); }));
  const Call status{"GET", "/api/auth/local-admin/status"};
  auto login = [](std::string password) {
    return Call{"POST", "/api/auth/local-admin/session",
                "{\"password\":\"" + password + "\"}"};
  };

  EXPECT_NE(Serve(h, status).Body().find("\"state\":\"SETUP_REQUIRED\""),
            std::string::npos);
  EXPECT_EQ(Serve(h, login("first password")).Body(),
            ErrorBody("LOCAL_ADMIN_SETUP_REQUIRED"));

  Browser b;
  Response w = Serve(h, {"POST", "/api/auth/local-admin/setup",
                         R"({"password":"first password"})"});
  EXPECT_EQ(w.Status(), 201);
  EXPECT_EQ(w.Body(), "{\"data\":{}}\n");
  b.Take(w);
  EXPECT_EQ(b.cookies.size(), 2u);
  EXPECT_EQ(Serve(h, {"POST", "/api/auth/local-admin/setup",
                      R"({"password":"first password"})"})
                .Body(),
            ErrorBody("LOCAL_ADMIN_ALREADY_CONFIGURED"));
  EXPECT_NE(Serve(h, status).Body().find("\"state\":\"LOGIN_REQUIRED\""),
            std::string::npos);

  // Terms first.
  EXPECT_EQ(Serve(chain, {"GET", "/api/v1/x"}, &b).Body(),
            ErrorBody("TERMS_ACCEPTANCE_REQUIRED"));
  EXPECT_EQ(Serve(h, {"PUT", "/api/auth/local-admin/password",
                      R"({"currentPassword":"first password","newPassword":"second password"})"},
                  &b)
                .Body(),
            ErrorBody("TERMS_ACCEPTANCE_REQUIRED"));
  EXPECT_EQ(Serve(h, {"POST", "/api/auth/local-admin/terms-acceptance",
                      R"({"accepted":true})"},
                  &b)
                .Status(),
            204);
  EXPECT_EQ(Serve(chain, {"GET", "/api/v1/x"}, &b).Status(), 200);
  EXPECT_EQ(Serve(chain, {"POST", "/api/v1/x"}, &b).Status(), 200);

  // Wrong passwords: four 401s, then 429, even for the right one.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Serve(h, login("wrong password")).Body(),
              ErrorBody("INVALID_CREDENTIALS"));
  }
  EXPECT_EQ(Serve(h, login("wrong password")).Body(), ErrorBody("RATE_LIMITED"));
  EXPECT_EQ(Serve(h, login("first password")).Body(), ErrorBody("RATE_LIMITED"));
  clock.Advance(minutes(5));
  w = Serve(h, login("first password"));
  EXPECT_EQ(w.Status(), 204);
  EXPECT_EQ(w.SentHeader().Values("Set-Cookie").size(), 2u);
  EXPECT_FALSE(limiter.Limited());

  // Password change: the old cookie dies, the new one works.
  Browser old = b;
  w = Serve(h, {"PUT", "/api/auth/local-admin/password",
                R"({"currentPassword":"wrong password","newPassword":"second password"})"},
            &b);
  EXPECT_EQ(w.Body(), ErrorBody("INVALID_CREDENTIALS"));
  w = Serve(h, {"PUT", "/api/auth/local-admin/password",
                R"({"currentPassword":"first password","newPassword":"short"})"},
            &b);
  EXPECT_EQ(w.Body(), ErrorBody("PASSWORD_POLICY_VIOLATION"));
  w = Serve(h, {"PUT", "/api/auth/local-admin/password",
                R"({"currentPassword":"first password","newPassword":"second password"})"},
            &b);
  EXPECT_EQ(w.Status(), 204);
  b.Take(w);
  EXPECT_EQ(Serve(chain, {"GET", "/api/v1/x"}, &old).Body(),
            ErrorBody("UNAUTHENTICATED"));
  EXPECT_EQ(Serve(chain, {"GET", "/api/v1/x"}, &b).Status(), 200);
  EXPECT_EQ(Serve(h, login("first password")).Status(), 401);
  EXPECT_EQ(Serve(h, login("second password")).Status(), 204);

  // Logout clears both cookies.
  w = Serve(h, {"DELETE", "/api/auth/session", "", {}, "127.0.0.1:1", kHost, false}, &b);
  EXPECT_EQ(w.Status(), 204);
  Browser after = b;
  after.Take(w);
  EXPECT_TRUE(after.cookies.empty());

  // A new session manager (a restart) refuses every earlier cookie.
  SessionManager restarted = SessionManager::NewRandom(clock);
  Handler handler2(store, restarted, limiter);
  httpserver::Handler chain2 = handler2.Middleware(handler2.TermsMiddleware(
      [](Response& w, Request&) { w.WriteHeader(200); }));
  EXPECT_EQ(Serve(chain2, {"GET", "/api/v1/x"}, &b).Body(),
            ErrorBody("UNAUTHENTICATED"));

  // Nothing about a password or a token was logged.
  const std::string logged = log_->Text();
  for (const std::string& secret :
       {std::string("password"), b.cookies["rfq_local_session"], b.Csrf(),
        old.cookies["rfq_local_session"]}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
}

// With the database down, status and login answer 500 and log the cause
// once, without the database password or the password tried.
TEST(HandlerDatabaseDown, StatusAndLoginLogTheirCause) {
  core::FakeClock clock(core::Time(seconds(1797465600)));
  // Nothing listens on port 1.
  database::Pool pool("postgres://admin:Db-Secret-7@127.0.0.1:1/rfq?connect_timeout=2");
  Store store(pool, clock);
  SessionManager sessions(std::string(32, 's'), clock);
  FailureLimiter limiter(clock);
  Handler handler(store, sessions, limiter);
  auto log = std::make_unique<bhtest::CapturedLog>();
  const Call calls[] = {
      {"GET", "/api/auth/local-admin/status"},
      {"POST", "/api/auth/local-admin/session", R"({"password":"Tried-Secret-9"})"},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::string before = log->Text();
    Response w = Serve(handler.AsHandler(), c);
    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(w.Body(), ErrorBody("INTERNAL_ERROR"));
    std::string logged = log->Text().substr(before.size());
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_NE(logged.find("localadmin: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("127.0.0.1"), std::string::npos) << logged;
  }
  const std::string logged = log->Text();
  log.reset();
  EXPECT_EQ(logged.find("Db-Secret-7"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Tried-Secret-9"), std::string::npos) << logged;
}

}  // namespace
}  // namespace localadmin
