// Local administrator sessions: a signed token in an HttpOnly cookie and a
// CSRF value in a cookie the web application reads back into "X-CSRF-Token".
// There is no session table; the signing key lives in memory only, so every
// local session ends with the process.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/platform/core/clock.h"
#include "internal/platform/httpserver/request.h"
#include "internal/platform/httpserver/response.h"
#include "platform/localadmin/principal.h"

namespace localadmin {

struct Session {
  // The terms flag is always false here: the terms state is read from the
  // database.
  Principal principal;
  std::string csrf;
};

// One freshly signed token.
struct IssuedToken {
  std::string token;
  std::string csrf;
  core::Time expires;  // whole seconds
};

class SessionManager {
 public:
  static constexpr std::chrono::hours kLifetime{24};

  // Draws a fresh 32-byte signing key; throws "could not create local session
  // secret" when the random source fails.
  static SessionManager NewRandom(
      const core::Clock& clock = core::SystemClock::Instance());
  // With a given key (tests).
  SessionManager(std::string secret, const core::Clock& clock);

  // Refuses a nil user id or a session version below 1 with
  // ErrUnauthenticated; "could not create local administrator session" when
  // no CSRF value can be drawn.
  IssuedToken IssueToken(const Principal& principal) const;

  // Checks signature, payload form, expiry, version, user id and CSRF value;
  // every failure is ErrUnauthenticated.
  Session Verify(std::string_view token) const;

  // Signs a token for the principal and adds the session cookie, then the
  // CSRF cookie, to the response; throws as IssueToken.
  void Issue(httpserver::Response& w, const Principal& principal) const;
  // Verifies the first cookie named like the session cookie; a missing
  // cookie or any failure is ErrUnauthenticated.
  Session Parse(const httpserver::Request& r) const;
  // True only when the first CSRF cookie and the first "X-CSRF-Token" value
  // both equal the session's (non-empty) CSRF value.
  static bool ValidateCSRF(const httpserver::Request& r, const Session& s);
  // Adds two expiring cookies of the same names.
  static void Clear(httpserver::Response& w);

  // Cookie names: the product's local cookie names.
  static std::string SessionCookieName();
  static std::string CsrfCookieName();

  // "Set-Cookie" values.
  static std::string SessionCookie(const IssuedToken& issued);
  static std::string CsrfCookie(const IssuedToken& issued);
  static std::string ExpiredSessionCookie();
  static std::string ExpiredCsrfCookie();

 private:
  std::string secret_;
  const core::Clock* clock_;
};

}  // namespace localadmin
