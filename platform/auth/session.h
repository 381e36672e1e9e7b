// The company session: what a broker sign-in leaves in the browser (a signed
// token cookie and a CSRF cookie, 8 hours), the guard in front of the public
// business API and the company logout. The key is the machine secret
// "oauth-session", read afresh for every request by the public router, so
// replacing it ends every company session at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/httpserver/handler.h"

namespace auth {

inline const core::ErrorKind ErrLocalUserNotFound{"local user not found"};

// A member as the session guard sees it.
struct LocalUser {
  core::Uuid ID;
  std::string Role;
  bool IsActive = false;
};

class LocalUserLoader {
 public:
  virtual ~LocalUserLoader() = default;
  // ErrLocalUserNotFound when the id is no member of the active bound
  // organisation (the system administrator never is).
  virtual LocalUser LoadLocalUser(const core::Context& ctx, const core::Uuid& id) = 0;
};

class SessionManager {
 public:
  static constexpr std::chrono::hours kLifetime{8};

  // `secret` is the HMAC key, used byte for byte.
  SessionManager(std::string secret, const core::Clock& clock)
      : secret_(std::move(secret)), clock_(&clock) {}

  // Adds the session cookie, then the CSRF cookie. Throws "local user ID is
  // required" for the nil UUID (no cookie set), or the random source's error.
  void Issue(httpserver::Response& w, const core::Uuid& user_id) const;

  // The guard: 401 "UNAUTHENTICATED", 403 "ACCESS_NOT_GRANTED",
  // 403 "CSRF_REJECTED", 500 "INTERNAL_ERROR"; else the acting user id goes
  // into the context and `next` runs. The handler keeps a copy of the manager.
  httpserver::Handler Middleware(LocalUserLoader& loader, httpserver::Handler next) const;
  // DELETE "/api/auth/session": clears both cookies after the token and CSRF
  // checks.
  httpserver::Handler LogoutHandler() const;

  static std::string SessionCookieName();
  static std::string CsrfCookieName();

 private:
  struct Token {
    core::Uuid user_id;
    std::string csrf;
    int64_t expires_at = 0;
  };
  // The token of the first session cookie, unexpired; nullopt otherwise.
  std::optional<Token> ValidToken(const httpserver::Request& r) const;
  static bool CsrfMatches(const httpserver::Request& r, const Token& t);

  std::string secret_;
  const core::Clock* clock_;
};

}  // namespace auth
