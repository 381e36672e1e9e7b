/*
 * Drives the sign-in handler through ServeHTTP against a fake broker, a fake clock and a fake
 * claimer, with no network. The fixture owns the fakes and the handlers point into them, so a test
 * can change the clock, the credential or the claim result after the handler is built. Most tests
 * go through SignIn, which starts a login, approves a code for the challenge it finds in the
 * redirect and plays the callback with the returned cookie. The tables then vary one input per row
 * and compare status and error code. The last two tests call the factory functions and the secret
 * check directly.
 */
#include "platform/auth/oauth.h"

#include <gtest/gtest.h>

#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"
#include "internal/rfqproduct/rfqproduct.h"
#include "tests/fakes/login_broker.h"

namespace auth {
namespace {

using core::Uuid;
using httpserver::Request;
using httpserver::Response;

// Midnight UTC, so that a lifetime of 300 seconds shows up in the cookie as 00:05:00.
const core::Time kT0 = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1};
// 48 bytes, comfortably over the minimum of 32.
const std::string kSecret(48, 'k');
const std::string kCredential = "ovi_" + std::string(43, 'C');
const std::string kInstallation = "3f1e2d4c-5b6a-4789-9abc-def012345678";
const std::string kOrg = "0b9f3c1e-5d2a-4e7f-8c6b-a1b2c3d4e5f6";

// Records the identity before it decides whether to throw, so claimed also holds the attempts that
// failed. The fail pointer is not owned; null means the claim succeeds and returns user.
class FakeClaimer final : public IdentityClaimer {
 public:
  Uuid ClaimIdentity(const core::Context&, const OrvalenIdentity& identity) override {
    claimed.push_back(identity);
    if (fail) throw core::Error(*fail);
    return user;
  }
  std::vector<OrvalenIdentity> claimed;
  const core::ErrorKind* fail = nullptr;
  Uuid user = Uuid::Parse("6a0c1c44-6f0b-4a36-9c3e-0b6f1f9d2a11");
};

std::string CookiePair(const std::string& set_cookie) {
  // Keeps the text before the first semicolon, so "a=b; Path=/" gives "a=b", the form a browser
  // sends back. Without a semicolon the whole string is returned.
  return set_cookie.substr(0, set_cookie.find(';'));
}

class OAuthTest : public ::testing::Test {
 protected:
  // The cookie names expected in the tests contain "rfq", a part that product::SecureCookie
  // supplies and the auth code does not.
  void SetUp() override { rfqproduct::Configure(); }

  OAuthConfig Config() {
    return {broker_.Origin(), kInstallation, "Acme Builders",
            [this](const core::Context&) -> std::string {
              // The flag is read when the handler asks for the credential, not when the
              // configuration is built, so a test can flip it on a live handler.
              if (!credential_ok_) throw core::Error("connector secret unavailable");
              return kCredential;
            }};
  }
  std::unique_ptr<OAuthHandler> Handler(std::string secret = kSecret) {
    return NewOAuthHandler(Config(), &clock_, std::move(secret), &claimer_, broker_.Transport());
  }

  // The verifier is missing here because it never appears in the redirect; it travels inside the
  // cookie.
  struct Login {
    std::string cookie;  // "name=value"
    std::string state;
    std::string challenge;
  };
  Login StartLogin(const OAuthHandler& h) {
    Request r("GET", "/api/auth/login/orvalen");
    Response w;
    h.ServeHTTP(w, r);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(w.Status(), 302);
    std::string location = w.Header().Get("Location");
    std::string prefix = broker_.Origin() + "/api/broker/login?";
    EXPECT_TRUE(location.starts_with(prefix)) << location;
    auto q = httpserver::QueryValues::Parse(location.substr(prefix.size()));
    return {CookiePair(w.Header().Get("Set-Cookie")), q.Get("state"), q.Get("codeChallenge")};
  }
  Response Callback(const OAuthHandler& h, const std::string& target, const std::string& cookie) {
    Request r("GET", target);
    // An empty string leaves the header out altogether, which is how the "no cookie" case is made.
    if (!cookie.empty()) r.Header().Set("Cookie", cookie);
    Response w;
    h.ServeHTTP(w, r);
    return w;
  }
  // A whole sign-in whose broker answers the exchange as scripted (or, with
  // no script, by the approved identity).
  Response SignIn(const OAuthHandler& h) {
    Login l = StartLogin(h);
    // Has to follow StartLogin, since the challenge is new for each login and the broker later
    // compares it with the verifier it is sent.
    broker_.Approve("code-1", l.challenge, identity_);
    return Callback(h, "/api/auth/callback/orvaling?code=code-1&state=" + l.state, l.cookie);
  }
  static std::string Code(const Response& w) {
    // Drops the line end after the JSON so that the tests can compare the bare object. If there is
    // none, the whole body is returned.
    return w.Body().substr(0, w.Body().find('\n'));
  }

  fakes::LoginBroker broker_{"https://broker.test", kCredential};
  core::FakeClock clock_{kT0};
  FakeClaimer claimer_;
  bool credential_ok_ = true;
  // The blanks around the account and display name exercise the trimming, and the account's form
  // with a name in front of the address exercises the empty e-mail result.
  fakes::LoginBroker::Identity identity_{"orvalen:jane", " Jane <jane@example.com> ",
                                         "  Jane Doe ", kOrg};
};

TEST_F(OAuthTest, LoginRedirectsWithPkceAndSignedTransaction) {
  auto h = Handler();
  Request r("GET", "/api/auth/login/orvalen");
  Response w;
  h->ServeHTTP(w, r);
  ASSERT_EQ(w.Status(), 302);
  std::string location = w.Header().Get("Location");
  EXPECT_TRUE(location.starts_with("https://broker.test/api/broker/login?codeChallenge="));
  EXPECT_NE(location.find("&installation=" + kInstallation + "&state="), std::string::npos);
  std::string cookie = w.Header().Get("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("__Host-rfq_oauth_tx=")) << cookie;
  // Expires and Max-Age state the same 300 seconds, counted from the fake clock's start.
  EXPECT_TRUE(cookie.ends_with("; Path=/; Expires=Mon, 01 Jun 2026 00:05:00 GMT; Max-Age=300; "
                               "HttpOnly; Secure; SameSite=Lax"))
      << cookie;
  Login l = StartLogin(*h);
  EXPECT_EQ(l.state.size(), 43u);
  // A SHA-256 digest of 32 bytes takes 43 characters in base64url without padding.
  EXPECT_EQ(l.challenge.size(), 43u);

  // The path is the right one, so the 405 is due to the method alone.
  Request post("POST", "/api/auth/login/orvalen");
  Response w405;
  h->ServeHTTP(w405, post);
  EXPECT_EQ(w405.Status(), 405);
  EXPECT_EQ(w405.Body(), "method not allowed\n");
}

TEST_F(OAuthTest, CallbackSignsTheMemberIn) {
  auto h = Handler();
  Response w = SignIn(*h);
  ASSERT_EQ(w.Status(), 303) << w.Body();
  EXPECT_EQ(w.Header().Get("Location"), "/auth/orvalen/complete");
  auto cookies = w.Header().Values("Set-Cookie");
  // The cleared transaction cookie comes first because Callback adds it before any check; the
  // session and CSRF cookies follow after the claim.
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_TRUE(cookies[0].starts_with("__Host-rfq_oauth_tx=; Path=/; Expires=Thu, 01 Jan 1970 "
                                     "00:00:01 GMT; Max-Age=0; HttpOnly; Secure; SameSite=Lax"));
  EXPECT_TRUE(cookies[1].starts_with("__Host-rfq_session="));
  EXPECT_TRUE(cookies[2].starts_with("__Host-rfq_csrf="));

  ASSERT_EQ(claimer_.claimed.size(), 1u);
  const OrvalenIdentity& id = claimer_.claimed[0];
  EXPECT_EQ(id.Subject, "orvalen:jane");
  EXPECT_EQ(id.DisplayName, "Jane Doe");
  EXPECT_EQ(id.Email, "");  // a display name with the address is no bare address
  EXPECT_EQ(id.OrganizationID.String(), kOrg);
  EXPECT_EQ(id.OrganizationName, "Acme Builders");

  auto ex = broker_.Exchanges();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].authorization, "Bearer " + kCredential);
  EXPECT_EQ(ex[0].content_type, "application/json");
  // The comparison stops where the verifier begins, as its value is random.
  EXPECT_TRUE(ex[0].body.starts_with(R"({"code":"code-1","codeVerifier":")")) << ex[0].body;

  identity_.account = "jane@example.com";
  // The same code works a second time because SignIn approves it afresh with the new login's
  // challenge.
  SignIn(*h);
  EXPECT_EQ(claimer_.claimed.back().Email, "jane@example.com");
}

TEST_F(OAuthTest, TransactionInvalid) {
  auto h = Handler();
  Login l = StartLogin(*h);
  std::string ok = "/api/auth/callback/orvaling?code=c&state=" + l.state;
  std::string other_state = l.state;
  // Changes one character and keeps the length, and picks a replacement that differs whatever
  // stood there before.
  other_state[5] = other_state[5] == 'A' ? 'B' : 'A';
  // This cookie and its state belong together and are well formed, so the signature made with
  // another secret is the one thing wrong with them.
  Login foreign = StartLogin(*Handler(std::string(48, 'z')));
  struct Case {
    const char* name;
    std::string target;
    std::string cookie;
  } cases[] = {
      {"no cookie", ok, ""},
      {"no code", "/api/auth/callback/orvaling?state=" + l.state, l.cookie},
      {"blank code", "/api/auth/callback/orvaling?code=+&state=" + l.state, l.cookie},
      {"no state", "/api/auth/callback/orvaling?code=c", l.cookie},
      {"state differs", "/api/auth/callback/orvaling?code=c&state=" + other_state, l.cookie},
      {"other secret", "/api/auth/callback/orvaling?code=c&state=" + foreign.state, foreign.cookie},
      {"tampered", ok, l.cookie + "x"},
  };
  for (const auto& c : cases) {
    Response w = Callback(*h, c.target, c.cookie);
    EXPECT_EQ(w.Status(), 401) << c.name;
    EXPECT_EQ(Code(w), R"({"error":{"code":"OAUTH_TRANSACTION_INVALID"}})") << c.name;
    // Even a refused callback clears the transaction cookie, so the browser has to start a new
    // login.
    EXPECT_TRUE(w.Header().Get("Set-Cookie").starts_with("__Host-rfq_oauth_tx=;")) << c.name;
  }
  // Moves the clock exactly onto the expiry second, where the check already refuses. It stands
  // after the loop because an expired transaction would make the earlier rows fail for the wrong
  // reason.
  clock_.Advance(std::chrono::seconds(300));
  EXPECT_EQ(Callback(*h, ok, l.cookie).Status(), 401);
  // Nothing reached the broker, so a refused transaction does not spend the code.
  EXPECT_TRUE(broker_.Exchanges().empty());
  EXPECT_TRUE(claimer_.claimed.empty());
}

TEST_F(OAuthTest, ExchangeAnswers) {
  auto h = Handler();
  auto body = [](std::string subject, std::string org) {
    return fakes::LoginBroker::IdentityBody({subject, "a@b.example", "A", org});
  };
  // 8 bytes of prefix and 200 more make exactly the longest subject allowed; the 209-byte row adds
  // one.
  std::string subject208 = "orvalen:" + std::string(200, 's');
  // The status decides how an answer is read: a 200 that holds an error object is a failed
  // identity, not a failed exchange. The 70000-byte display name pushes its answer past 65536
  // bytes, so the JSON is cut in the middle and does not parse.
  struct Case {
    const char* name;
    fakes::LoginBroker::Answer answer;
    int status;
    const char* code;  // nullptr: signed in
  } cases[] = {
      {"subject 208 bytes", {200, "application/json", body(subject208, kOrg)}, 303, nullptr},
      {"upper-case organisation", {200, "application/json", body("orvalen:x", "0B9F3C1E-5D2A-4E7F-8C6B-A1B2C3D4E5F6")}, 303, nullptr},
      {"subject 209 bytes", {200, "application/json", body(subject208 + "s", kOrg)}, 502, "OAUTH_IDENTITY_FAILED"},
      {"bare prefix", {200, "application/json", body("orvalen:", kOrg)}, 502, "OAUTH_IDENTITY_FAILED"},
      {"trailing blank", {200, "application/json", body("orvalen:x ", kOrg)}, 502, "OAUTH_IDENTITY_FAILED"},
      {"other prefix", {200, "application/json", body("google:x", kOrg)}, 502, "OAUTH_IDENTITY_FAILED"},
      {"data null", {200, "application/json", R"({"data":null})"}, 502, "OAUTH_IDENTITY_FAILED"},
      {"data missing", {200, "application/json", R"({"error":{"code":"X"}})"}, 502, "OAUTH_IDENTITY_FAILED"},
      {"wrong type", {200, "application/json", R"({"data":{"subject":7}})"}, 502, "OAUTH_IDENTITY_FAILED"},
      {"trailing blanks", {200, "application/json", body("orvalen:x", kOrg) + " \n"}, 303, nullptr},
      {"trailing value", {200, "application/json", body("orvalen:x", kOrg) + "{}"}, 502, "OAUTH_IDENTITY_FAILED"},
      {"over 64 KiB", {200, "application/json", fakes::LoginBroker::IdentityBody({"orvalen:x", "", std::string(70000, 'n'), kOrg})}, 502, "OAUTH_IDENTITY_FAILED"},
      {"organisation without hyphens", {200, "application/json", body("orvalen:x", "0b9f3c1e5d2a4e7f8c6ba1b2c3d4e5f6")}, 403, "ORVALEN_COMPANY_REQUIRED"},
      {"organisation in braces", {200, "application/json", body("orvalen:x", "{" + kOrg + "}")}, 403, "ORVALEN_COMPANY_REQUIRED"},
      {"nil organisation", {200, "application/json", body("orvalen:x", "00000000-0000-0000-0000-000000000000")}, 403, "ORVALEN_COMPANY_REQUIRED"},
      {"installation disabled", {403, "application/json", R"({"error":{"code":"INSTALLATION_DISABLED"}})"}, 403, "INSTALLATION_DISABLED"},
      {"other broker error", {400, "application/json", R"({"error":{"code":"INVALID_GRANT"}})"}, 502, "OAUTH_EXCHANGE_FAILED"},
      {"redirect", {302, "text/plain", "", "https://elsewhere.example/"}, 502, "OAUTH_EXCHANGE_FAILED"},
  };
  for (const auto& c : cases) {
    // Set before the sign-in, so the scripted answer replaces the identity that SignIn approves.
    broker_.Script(c.answer);
    Response w = SignIn(*h);
    EXPECT_EQ(w.Status(), c.status) << c.name;
    if (c.code) {
      EXPECT_EQ(Code(w), std::string(R"({"error":{"code":")") + c.code + "\"}}") << c.name;
      // The single cookie is the cleared transaction, which shows that a failed exchange issues no
      // session.
      EXPECT_EQ(w.Header().Values("Set-Cookie").size(), 1u) << c.name;
    }
  }
}

TEST_F(OAuthTest, ExchangeWithoutCredentialOrBroker) {
  auto h = Handler();
  credential_ok_ = false;
  EXPECT_EQ(Code(SignIn(*h)), R"({"error":{"code":"OAUTH_EXCHANGE_FAILED"}})");
  // Shows that the credential is read before the request goes out.
  EXPECT_TRUE(broker_.Exchanges().empty());
  credential_ok_ = true;
  // A verifier that does not match the approved challenge.
  Login l = StartLogin(*h);
  // 43 characters like a real challenge, but not the hash of this login's verifier, so the fake
  // broker refuses the code.
  broker_.Approve("code-2", std::string(43, 'A'), identity_);
  Response w = Callback(*h, "/api/auth/callback/orvaling?code=code-2&state=" + l.state, l.cookie);
  EXPECT_EQ(Code(w), R"({"error":{"code":"OAUTH_EXCHANGE_FAILED"}})");
}

TEST_F(OAuthTest, ClaimAnswers) {
  auto h = Handler();
  // A kind that Callback does not single out, which must end in the general 500.
  static const core::ErrorKind kOther{"database down"};
  struct Case {
    const core::ErrorKind* kind;
    int status;
    const char* code;
  } cases[] = {
      {&ErrCompanyNotActivated, 409, "COMPANY_NOT_ACTIVATED"},
      {&ErrOrvalenCompanyMismatch, 403, "ORVALEN_COMPANY_MISMATCH"},
      {&ErrOrvalenCompanyRequired, 403, "ORVALEN_COMPANY_REQUIRED"},
      {&kOther, 500, "IDENTITY_CLAIM_FAILED"},
  };
  for (const auto& c : cases) {
    claimer_.fail = c.kind;
    Response w = SignIn(*h);
    EXPECT_EQ(w.Status(), c.status) << c.code;
    EXPECT_EQ(Code(w), std::string(R"({"error":{"code":")") + c.code + "\"}}");
  }
  claimer_.fail = nullptr;
  // With fail cleared the claim returns normally, but with the nil ID, and it must get the same
  // code as a thrown error.
  claimer_.user = Uuid();
  EXPECT_EQ(Code(SignIn(*h)), R"({"error":{"code":"IDENTITY_CLAIM_FAILED"}})");
}

TEST_F(OAuthTest, ConfigurationChecksInOrder) {
  auto fail = [&](OAuthConfig c, std::string secret, IdentityClaimer* claimer) -> std::string {
    try {
      // No transport is passed, so the product one is built; no request is ever sent through it.
      // An empty result means the handler was created.
      NewOAuthHandler(std::move(c), &clock_, std::move(secret), claimer);
      return "";
    } catch (const core::Error& e) {
      return e.Text();
    }
  };
  OAuthConfig c = Config();
  // Shows that the base configuration is accepted, so the failures below come from what each case
  // changes.
  EXPECT_EQ(fail(c, kSecret, &claimer_), "");
  for (std::string bad : {"http://broker.test", "https://broker.test/", "https://u@broker.test",
                          "https://broker.test?x", "https://broker.test#f", "https://"}) {
    OAuthConfig b = c;
    b.BrokerBase = bad;
    // The ID, the secret and the claimer are wrong as well, so getting the broker message proves
    // that the origin is checked before them.
    b.InstallationID = "";
    EXPECT_EQ(fail(b, "", nullptr), "login broker must be an HTTPS origin") << bad;
  }
  OAuthConfig b = c;
  b.InstallationID = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(fail(b, "", nullptr), "installation ID is required");
  // Starts again from the good configuration, so the fault of the step before is gone while the
  // secret and claimer stay wrong for the checks that come later.
  b = c;
  b.OrganizationName = " \t";
  EXPECT_EQ(fail(b, "", nullptr), "organization name is required");
  b = c;
  b.InstallationCredential = nullptr;
  EXPECT_EQ(fail(b, "", nullptr), "installation credential reader is required");
  // One byte short of the minimum, with the null claimer still waiting behind it.
  EXPECT_EQ(fail(c, std::string(31, 'k'), nullptr), "session secret must be at least 32 bytes");
  EXPECT_EQ(fail(c, kSecret, nullptr), "identity claimer is required");
}

TEST_F(OAuthTest, HandlerOnlyWithASecret) {
  core::Context ctx;
  UnavailableOAuthSessionSecretReader none;
  EXPECT_EQ(NewOAuthHandlerIfSessionSecretAvailable(ctx, Config(), none, &clock_, &claimer_),
            nullptr);
  class Fixed final : public OAuthSessionSecretReader {
   public:
    std::string ReadOAuthSessionSecret(const core::Context&) override { return kSecret; }
  } fixed;
  EXPECT_NE(NewOAuthHandlerIfSessionSecretAvailable(ctx, Config(), fixed, &clock_, &claimer_),
            nullptr);
  OAuthConfig bad = Config();
  bad.OrganizationName = "";
  // With a readable secret, a configuration error is thrown and not turned into a null handler.
  EXPECT_THROW(NewOAuthHandlerIfSessionSecretAvailable(ctx, bad, fixed, &clock_, &claimer_),
               core::Error);

  EXPECT_TRUE(ValidOAuthSessionSecret(std::string(32, 'a')));
  EXPECT_TRUE(ValidOAuthSessionSecret(std::string(1024, 'a')));
  EXPECT_FALSE(ValidOAuthSessionSecret(std::string(31, 'a')));
  EXPECT_FALSE(ValidOAuthSessionSecret(std::string(1025, 'a')));
  // 41 bytes is within the allowed length, so the line feed alone causes the refusal.
  EXPECT_FALSE(ValidOAuthSessionSecret(std::string(40, 'a') + "\n"));
  // The NUL is added as a one-character string because appending the literal "\0" would add
  // nothing.
  EXPECT_FALSE(ValidOAuthSessionSecret(std::string(40, 'a') + std::string(1, '\0')));
}

}  // namespace
}  // namespace auth
