/*
 * Checks the local administrator's session tokens against a fixed key and a fake clock. One test
 * follows a token from issue to expiry, one feeds Verify a table of broken tokens beside a few
 * accepted variants, and one pins the exact cookie text. The helpers build tokens by hand, so a
 * payload that IssueToken would not write can still carry a correct signature. Accepted turns the
 * outcome of Verify into a bool while still checking the kind of error.
 */
#include "platform/localadmin/session.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"

namespace localadmin {
namespace {

using std::chrono::seconds;

// Has the 32 bytes NewRandom would draw, but fixed, so that Sign and the manager under test agree
// on the key.
const std::string kSecret(32, 'k');
// Canonical lower-case form. The upper-case, braced and URN cases are other spellings of this id,
// and the escaped spelling further down relies on its first character being 0.
const std::string kUser = "0b9e3c1e-5f6a-4d2b-8c7d-1e2f3a4b5c6d";
// 32 bytes in URL-safe Base64 without padding.
const std::string kCsrf = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// 2026-12-17 00:00:00 UTC.
constexpr int64_t kNow = 1797465600;

core::Time At(int64_t unix_seconds) {
  return core::Time(seconds(unix_seconds));
}

// Without padding, 32 bytes become 43 characters: 42 of them carry 252 bits and the last one the
// remaining 4.
std::string Url64(std::string_view s) {
  return crypto::Base64Encode(crypto::Base64::kRawURL, s);
}

// The HMAC covers the encoded body, not the raw JSON, so the signature is tied to the exact
// characters before the dot.
std::string Sign(const std::string& payload,
                 const std::string& secret = kSecret) {
  std::string body = Url64(payload);
  return body + "." + Url64(crypto::HmacSha256(secret, body));
}

// Arguments are raw JSON fragments, so text must bring its own quotes. That lets a case put the
// wrong type in place: Payload("17") yields a userId that is a number. The defaults form a valid
// payload expiring 60 seconds after kNow, with the members in the order IssueToken writes them.
std::string Payload(const std::string& user = "\"" + kUser + "\"",
                    const std::string& csrf = "\"" + kCsrf + "\"",
                    const std::string& expires = std::to_string(kNow + 60),
                    const std::string& version = "3") {
  return "{\"userId\":" + user + ",\"csrf\":" + csrf +
         ",\"expiresAt\":" + expires + ",\"sessionVersion\":" + version + "}";
}

// A refusal with another core::Error still returns false but fails the test, and an exception of
// another type is not caught here. A false result alone therefore does not hide a wrong error.
bool Accepted(const SessionManager& m, const std::string& token) {
  try {
    m.Verify(token);
    return true;
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(ErrUnauthenticated)) << e.Text();
    return false;
  }
}

TEST(SessionTest, IssueAndVerify) {
  // The extra 700 ms show that the expiry is cut to whole seconds: 24 hours later is kNow +
  // 86400.7, and the token says kNow + 86400.
  core::FakeClock clock(At(kNow) + std::chrono::milliseconds(700));
  SessionManager m(kSecret, clock);
  core::Uuid user = core::Uuid::ParseCanonical(kUser);
  IssuedToken t = m.IssueToken({user, 7, true});
  EXPECT_EQ(t.csrf.size(), 43u);
  EXPECT_EQ(t.expires, At(kNow + 86400));

  // Compares the decoded payload as text, which fixes member order and spacing as well as the
  // values.
  std::string body = t.token.substr(0, t.token.find('.'));
  EXPECT_EQ(crypto::Base64Decode(crypto::Base64::kRawURL, body),
            "{\"userId\":\"" + kUser + "\",\"csrf\":\"" + t.csrf +
                "\",\"expiresAt\":" + std::to_string(kNow + 86400) +
                ",\"sessionVersion\":7}");

  Session s = m.Verify(t.token);
  EXPECT_EQ(s.principal.UserID, user);
  EXPECT_EQ(s.principal.SessionVersion, 7);
  // The token was issued with the flag set to true, so this shows that the flag does not travel in
  // the token.
  EXPECT_FALSE(s.principal.TermsAcceptanceRequired);
  EXPECT_EQ(s.csrf, t.csrf);

  // Valid up to one second before the expiry, invalid from it on.
  clock.Set(At(kNow + 86399) + std::chrono::milliseconds(999));
  EXPECT_TRUE(Accepted(m, t.token));
  clock.Set(At(kNow + 86400));
  EXPECT_FALSE(Accepted(m, t.token));

  // Another key (a restart) refuses it.
  clock.Set(At(kNow));
  EXPECT_FALSE(Accepted(SessionManager::NewRandom(clock), t.token));

  // The three refused principals are a nil user id, version 0 and a negative version; 1 is the
  // lowest version allowed.
  for (const Principal& bad : {Principal{core::Uuid(), 1, false},
                               Principal{user, 0, false},
                               Principal{user, -1, false}}) {
    EXPECT_THROW(m.IssueToken(bad), core::Error);
  }
}

// Starts from one accepted token and damages a single aspect per case. Cases about the payload are
// signed again with the right key, so the signature check cannot be what refuses them. Splitting
// good at its dot gives the parts for the cases about structure and signature.
TEST(SessionTest, TokenRejectionTable) {
  core::FakeClock clock(At(kNow));
  SessionManager m(kSecret, clock);
  const std::string good = Sign(Payload());
  const std::string body = good.substr(0, good.find('.'));
  const std::string sig = good.substr(good.find('.') + 1);
  ASSERT_TRUE(Accepted(m, good));

  struct Case {
    const char* name;
    std::string token;
  };
  // Two CSRF cases turn on Base64 detail. The 42-character value decodes to 31 bytes, one too few.
  // In the non-canonical one the last character should carry 4 data bits and two zero bits: 8 is
  // 111100, but h is 100001, so its spare bits are not zero. The version past 64 bits has 20
  // digits, while the largest signed 64-bit number has 19.
  const Case cases[] = {
      {"empty", ""},
      {"no dot", body},
      {"empty signature", body + "."},
      {"empty payload", "." + sig},
      {"third part", good + ".x"},
      {"signature 42 chars", body + "." + sig.substr(0, 42)},
      {"signature 44 chars", body + "." + sig + "A"},
      {"padded signature", body + "." + sig + "="},
      {"padded payload", body + "=." + sig},
      {"foreign key", Sign(Payload(), std::string(32, 'x'))},
      {"tampered payload", Url64(Payload("\"" + kUser + "\"", "\"" + kCsrf +
                                         "\"", "99999999999")) + "." + sig},
      {"extra member",
       Sign("{\"userId\":\"" + kUser + "\",\"csrf\":\"" + kCsrf +
            "\",\"expiresAt\":" + std::to_string(kNow + 60) +
            ",\"sessionVersion\":3,\"admin\":true}")},
      {"second value", Sign(Payload() + "{}")},
      {"not an object", Sign("[1]")},
      {"not JSON", Sign("hello")},
      {"missing member",
       Sign("{\"userId\":\"" + kUser + "\",\"csrf\":\"" + kCsrf +
            "\",\"expiresAt\":" + std::to_string(kNow + 60) + "}")},
      {"expired", Sign(Payload("\"" + kUser + "\"", "\"" + kCsrf + "\"",
                               std::to_string(kNow)))},
      {"expiry as text", Sign(Payload("\"" + kUser + "\"", "\"" + kCsrf + "\"",
                                      "\"" + std::to_string(kNow + 60) + "\""))},
      {"fractional expiry",
       Sign(Payload("\"" + kUser + "\"", "\"" + kCsrf + "\"",
                    std::to_string(kNow + 60) + ".5"))},
      {"version 0", Sign(Payload("\"" + kUser + "\"", "\"" + kCsrf + "\"",
                                 std::to_string(kNow + 60), "0"))},
      {"negative version", Sign(Payload("\"" + kUser + "\"", "\"" + kCsrf +
                                        "\"", std::to_string(kNow + 60), "-2"))},
      {"upper-case user", Sign(Payload("\"0B9E3C1E-5F6A-4D2B-8C7D-1E2F3A4B5C6D\""))},
      {"braced user", Sign(Payload("\"{" + kUser + "}\""))},
      {"urn user", Sign(Payload("\"urn:uuid:" + kUser + "\""))},
      {"nil user", Sign(Payload("\"00000000-0000-0000-0000-000000000000\""))},
      {"user not a string", Sign(Payload("17"))},
      {"short csrf", Sign(Payload("\"" + kUser + "\"", "\"" +
                                  kCsrf.substr(0, 42) + "\""))},
      {"padded csrf", Sign(Payload("\"" + kUser + "\"", "\"" + kCsrf + "=\""))},
      {"non-canonical csrf",
       Sign(Payload("\"" + kUser + "\"", "\"" + kCsrf.substr(0, 42) + "h\""))},
      {"std alphabet csrf",
       Sign(Payload("\"" + kUser + "\"", "\"" + kCsrf.substr(0, 42) + "+\""))},
      {"null csrf", Sign(Payload("\"" + kUser + "\"", "null"))},
      {"version with a leading zero", Sign(Payload("\"" + kUser + "\"", "\"" + kCsrf + "\"",
                                                   std::to_string(kNow + 60), "03"))},
      {"version past 64 bits", Sign(Payload("\"" + kUser + "\"", "\"" + kCsrf + "\"",
                                            std::to_string(kNow + 60),
                                            "99999999999999999999"))},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Accepted(m, c.token)) << c.name;
  }

  // White space after the object is allowed; a longer CSRF value too.
  EXPECT_TRUE(Accepted(m, Sign(Payload() + " \n")));
  // Forty bytes encode to 54 characters, so 32 bytes is a lower bound and not an exact length.
  EXPECT_TRUE(Accepted(
      m, Sign(Payload("\"" + kUser + "\"",
                      "\"" + Url64(std::string(40, 'c')) + "\""))));
  // Other spellings of the same payload read as the written one does.
  const Session want = m.Verify(good);
  // The first payload reorders the members and adds spaces; the second writes the leading 0 of the
  // user id as a JSON escape. Both must give the same session as the plain form.
  for (const std::string& payload :
       {"{ \"csrf\":\"" + kCsrf + "\", \"sessionVersion\":3, \"userId\":\"" + kUser +
            "\", \"expiresAt\":" + std::to_string(kNow + 60) + "}",
        Payload("\"\\u0030" + kUser.substr(1) + "\"")}) {
    SCOPED_TRACE(payload);
    // Stops the test on a refusal, since the Verify call below would otherwise throw out of it.
    ASSERT_TRUE(Accepted(m, Sign(payload)));
    Session got = m.Verify(Sign(payload));
    EXPECT_EQ(got.principal.UserID, want.principal.UserID);
    EXPECT_EQ(got.principal.SessionVersion, want.principal.SessionVersion);
    EXPECT_EQ(got.csrf, want.csrf);
  }
}

// Pins the complete header values. With the clock at kNow, the expiry is exactly one day later,
// which Expires and Max-Age state in two ways. The CSRF cookie has no HttpOnly because page script
// has to read it.
TEST(SessionTest, Cookies) {
  core::FakeClock clock(At(kNow));
  SessionManager m(kSecret, clock);
  IssuedToken t =
      m.IssueToken({core::Uuid::ParseCanonical(kUser), 1, false});
  EXPECT_EQ(SessionManager::SessionCookie(t),
            "rfq_local_session=" + t.token +
                "; Path=/; Expires=Fri, 18 Dec 2026 00:00:00 GMT; "
                "Max-Age=86400; HttpOnly; SameSite=Strict");
  EXPECT_EQ(SessionManager::CsrfCookie(t),
            "rfq_local_csrf=" + t.csrf +
                "; Path=/; Expires=Fri, 18 Dec 2026 00:00:00 GMT; "
                "Max-Age=86400; SameSite=Strict");
  // A browser replaces a cookie only when name and path match, so the expired forms repeat Path=/
  // and the same names. They end the cookie twice over, by a past date and by Max-Age=0.
  EXPECT_EQ(SessionManager::ExpiredSessionCookie(),
            "rfq_local_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 "
            "GMT; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(SessionManager::ExpiredCsrfCookie(),
            "rfq_local_csrf=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; "
            "Max-Age=0; SameSite=Strict");
}

}  // namespace
}  // namespace localadmin
