/*
 * Drives SessionManager through its public methods with a fake clock and a fake member loader.
 * SignIn plays the browser: it issues a session and turns the Set-Cookie values into a Cookie
 * header, which Call then sends through the guard. The fixture's clock, loader and seen_actor_ are
 * shared by the guard and the test body, so a test changes them between calls to reach each
 * answer.
 */
#include "platform/auth/session.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/platform/core/actor.h"
#include "internal/rfqproduct/rfqproduct.h"

namespace auth {
namespace {

using core::Uuid;
using httpserver::Request;
using httpserver::Response;

// Midnight UTC, so the eight-hour expiry falls on 08:00:00 in the expected cookie text.
const core::Time kT0 = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1};
const std::string kSecret(40, 's');

// "name=value" of each Set-Cookie, joined as a browser would send them.
std::string CookieHeader(const Response& w) {
  std::string out;
  for (const std::string& c : w.SentHeader().Values("Set-Cookie")) {
    if (!out.empty()) out += "; ";
    // Attributes after the first ';' are for the browser alone and are not sent back.
    out += c.substr(0, c.find(';'));
  }
  return out;
}

std::string CookieValue(const Response& w, std::string_view name) {
  for (const std::string& c : w.SentHeader().Values("Set-Cookie")) {
    // The "=" keeps a name from matching a longer one that starts the same way. For "a=xyz;
    // Path=/" and the name "a", ';' is at 5, so 5 - 1 - 1 = 3 characters are taken.
    if (c.starts_with(std::string(name) + "=")) {
      return c.substr(name.size() + 1, c.find(';') - name.size() - 1);
    }
  }
  return "";
}

class FakeLoader final : public LocalUserLoader {
 public:
  LocalUser LoadLocalUser(const core::Context&, const Uuid& id) override {
    // `fail` wins over `user`, so an outage can be simulated whatever member is set.
    if (fail) throw core::Error(*fail);
    if (!user) throw core::Error(ErrLocalUserNotFound);
    LocalUser u = *user;
    // A nil ID means "whoever was asked for", which lets the default member pass the guard's ID
    // comparison. A test sets a real ID to force a mismatch.
    if (u.ID.IsNil()) u.ID = id;
    return u;
  }
  std::optional<LocalUser> user = LocalUser{{}, "MEMBER", true};
  const core::ErrorKind* fail = nullptr;
};

class SessionTest : public ::testing::Test {
 protected:
  // Runs before any cookie name is asked for; the tests expect names that begin with
  // "__Host-rfq_".
  void SetUp() override { rfqproduct::Configure(); }

  // A signed-in browser: its cookie header and CSRF value.
  struct Browser {
    std::string cookies;
    std::string csrf;
  };
  Browser SignIn(const SessionManager& m) {
    Response w;
    m.Issue(w, user_);
    return {CookieHeader(w), CookieValue(w, "__Host-rfq_csrf")};
  }
  // An empty cookie string or CSRF value leaves its header out altogether, so the missing-header
  // cases go through the same helper.
  Response Call(const httpserver::Handler& h, std::string method, const Browser& b,
                std::string csrf_header = "") {
    Request r(std::move(method), "/api/v1/current-user");
    if (!b.cookies.empty()) r.Header().Set("Cookie", b.cookies);
    if (!csrf_header.empty()) r.Header().Set("X-CSRF-Token", csrf_header);
    Response w;
    h(w, r);
    return w;
  }
  httpserver::Handler Guard(const SessionManager& m) {
    // seen_actor_ is written only when the guard lets the call through, and it holds the id the
    // guard put into the context.
    return m.Middleware(loader_, [this](Response& w, Request& r) {
      seen_actor_ = core::ActorID(r.Context());
      w.WriteHeader(200);
    });
  }

  // Managers keep a pointer to this clock, so advancing it also affects those already built.
  core::FakeClock clock_{kT0};
  Uuid user_ = Uuid::Parse("6a0c1c44-6f0b-4a36-9c3e-0b6f1f9d2a11");
  FakeLoader loader_;
  std::optional<Uuid> seen_actor_;
};

TEST_F(SessionTest, IssueSetsBothCookies) {
  SessionManager m(kSecret, clock_);
  Response w;
  m.Issue(w, user_);
  auto cookies = w.Header().Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_TRUE(cookies[0].starts_with("__Host-rfq_session=")) << cookies[0];
  EXPECT_TRUE(cookies[0].ends_with(
      "; Path=/; Expires=Mon, 01 Jun 2026 08:00:00 GMT; Max-Age=28800; HttpOnly; Secure; "
      "SameSite=Lax"))
      << cookies[0];
  EXPECT_TRUE(cookies[1].starts_with("__Host-rfq_csrf=")) << cookies[1];
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(CookieValue(w, "__Host-rfq_csrf").size(), 43u);
  EXPECT_EQ(cookies[1].find("HttpOnly"), std::string::npos);

  Response none;
  try {
    m.Issue(none, Uuid());
    ADD_FAILURE() << "nil user issued";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Text(), "local user ID is required");
  }
  // The nil check comes before any header is added, so a refused call leaves the response without
  // cookies.
  EXPECT_FALSE(none.Header().Has("Set-Cookie"));
}

TEST_F(SessionTest, GuardAnswers) {
  SessionManager m(kSecret, clock_);
  Browser b = SignIn(m);
  EXPECT_EQ(Call(Guard(m), "GET", b).Status(), 200);
  EXPECT_EQ(seen_actor_, user_);
  EXPECT_EQ(Call(Guard(m), "HEAD", b).Status(), 200);
  EXPECT_EQ(Call(Guard(m), "OPTIONS", b).Status(), 200);
  EXPECT_EQ(Call(Guard(m), "POST", b, b.csrf).Status(), 200);

  Browser other_csrf = b;
  std::string other = std::string(43, 'x');
  // The token holds the CSRF value only inside its Base64 text, so this search finds the CSRF
  // cookie and leaves the session cookie, with its signature, as issued.
  other_csrf.cookies.replace(other_csrf.cookies.find(b.csrf), b.csrf.size(), other);
  // The calls run while the array is being built; the loop below only compares. The "other secret"
  // row can pass a temporary manager because the handler keeps its own copy.
  struct Case {
    const char* name;
    Response w;
    int status;
    const char* code;
  } cases[] = {
      {"no cookie", Call(Guard(m), "GET", Browser{}), 401, "UNAUTHENTICATED"},
      {"other secret", Call(Guard(SessionManager(std::string(40, 't'), clock_)), "GET", b), 401,
       "UNAUTHENTICATED"},
      {"post without csrf", Call(Guard(m), "POST", b), 403, "CSRF_REJECTED"},
      {"cookie and header agree, token differs", Call(Guard(m), "POST", other_csrf, other), 403,
       "CSRF_REJECTED"},
      {"header differs", Call(Guard(m), "DELETE", b, other), 403, "CSRF_REJECTED"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.w.Status(), c.status) << c.name;
    EXPECT_EQ(c.w.Body(), std::string(R"({"error":{"code":")") + c.code + "\"}}\n") << c.name;
    EXPECT_EQ(c.w.SentHeader().Get("Content-Type"), "application/json") << c.name;
  }
}

TEST_F(SessionTest, GuardExpiryAndMember) {
  SessionManager m(kSecret, clock_);
  Browser b = SignIn(m);
  // At 7:59:59 the session still holds; one second later, at exactly eight hours, it is refused.
  clock_.Advance(SessionManager::kLifetime - std::chrono::seconds(1));
  EXPECT_EQ(Call(Guard(m), "GET", b).Status(), 200);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Call(Guard(m), "GET", b).Status(), 401);
  clock_.Set(kT0);

  loader_.user->IsActive = false;
  EXPECT_EQ(Call(Guard(m), "GET", b).Body(), "{\"error\":{\"code\":\"ACCESS_NOT_GRANTED\"}}\n");
  // An active member with a different ID than the token's is refused just like an inactive one.
  loader_.user = LocalUser{Uuid::New(), "ADMIN", true};
  EXPECT_EQ(Call(Guard(m), "GET", b).Status(), 403);
  // With no user the fake throws ErrLocalUserNotFound, which the guard answers with 401 and not
  // 500.
  loader_.user.reset();
  EXPECT_EQ(Call(Guard(m), "GET", b).Status(), 401);
  // Static because the fake keeps only a pointer to it.
  static const core::ErrorKind kDown{"database down"};
  loader_.fail = &kDown;
  EXPECT_EQ(Call(Guard(m), "GET", b).Body(), "{\"error\":{\"code\":\"INTERNAL_ERROR\"}}\n");
}

TEST_F(SessionTest, Logout) {
  SessionManager m(kSecret, clock_);
  Browser b = SignIn(m);
  auto logout = [&](std::string method, std::string header) {
    Request r(std::move(method), "/api/auth/session");
    r.Header().Set("Cookie", b.cookies);
    if (!header.empty()) r.Header().Set("X-CSRF-Token", header);
    Response w;
    m.LogoutHandler()(w, r);
    return w;
  };
  EXPECT_EQ(logout("DELETE", "").Status(), 403);
  // The method is checked before the token and the CSRF value, so a correct header does not change
  // the 405.
  EXPECT_EQ(logout("POST", b.csrf).Status(), 405);
  EXPECT_EQ(logout("POST", b.csrf).Body(), "method not allowed\n");
  Response ok = logout("DELETE", b.csrf);
  EXPECT_EQ(ok.Status(), 204);
  EXPECT_EQ(ok.Body(), "");
  EXPECT_EQ(ok.Header().Values("Set-Cookie"),
            (std::vector<std::string>{
                "__Host-rfq_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; "
                "HttpOnly; Secure; SameSite=Lax",
                "__Host-rfq_csrf=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; "
                "Secure; SameSite=Lax"}));
  // At exactly eight hours the token has expired, and the 401 comes before the CSRF comparison.
  clock_.Advance(SessionManager::kLifetime);
  EXPECT_EQ(logout("DELETE", b.csrf).Status(), 401);
}

}  // namespace
}  // namespace auth
