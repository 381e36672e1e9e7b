/*
 * Keeps a login session wholly in two cookies: a signed token that carries the user id, a CSRF
 * value and an expiry, and a second cookie with the same CSRF value in the open. Issue writes the
 * pair, and ValidToken turns the first one back into a Token for both Middleware and
 * LogoutHandler. CsrfMatches needs that Token, so it runs after ValidToken. Nothing is stored here
 * between requests; what a request proves comes from its cookies, the secret and the clock.
 */
#include "platform/auth/session.h"

#include <optional>

#include "internal/platform/core/actor.h"
#include "internal/platform/crypto/random.h"
#include "internal/platform/httpserver/cookie.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/json/writer.h"
#include "platform/auth/wire.h"
#include "platform/product/product.h"

namespace auth {
namespace {

// In seconds, 28800. It must stay equal to kLifetime: browsers let Max-Age win over Expires, while
// ValidToken goes by the expiry derived from kLifetime.
constexpr int kMaxAge = 8 * 60 * 60;

}  // namespace

std::string SessionManager::SessionCookieName() { return product::SecureCookie("session"); }
std::string SessionManager::CsrfCookieName() { return product::SecureCookie("csrf"); }

void SessionManager::Issue(httpserver::Response& w, const core::Uuid& user_id) const {
  if (user_id.IsNil()) throw core::Error("local user ID is required");
  // One value goes into both the signed payload and the CSRF cookie, which is what lets
  // CsrfMatches tie the two together.
  std::string csrf = RandomToken();
  int64_t expires = UnixSeconds(clock_->Now() + kLifetime);
  std::string payload;
  json::Writer jw(payload);
  jw.BeginObject()
      .Key("userId").String(user_id.String())
      .Key("csrf").String(csrf)
      .Key("expiresAt").Int(expires)
      .EndObject();
  std::string token = SignValue(secret_, payload);
  w.Header().Add("Set-Cookie", SecureCookieHeader(SessionCookieName(), token, expires, kMaxAge, true));
  // Not HttpOnly, because page script has to read this value and send it back in X-CSRF-Token.
  w.Header().Add("Set-Cookie", SecureCookieHeader(CsrfCookieName(), csrf, expires, kMaxAge, false));
}

std::optional<SessionManager::Token> SessionManager::ValidToken(const httpserver::Request& r) const {
  std::optional<std::string> cookie = httpserver::ReadCookie(r.Header(), SessionCookieName());
  if (!cookie) return std::nullopt;
  std::optional<std::string> payload = VerifySignedValue(secret_, *cookie);
  if (!payload) return std::nullopt;
  Token t;
  try {
    json::Value v = json::Parse(*payload, {.detect_duplicates = false});
    json::Value holder;
    json::ObjectReader o = LenientObject(v, {"userId", "csrf", "expiresAt"}, holder);
    t.user_id = core::Uuid::Parse(o.String("userId").value_or(""));
    // A missing csrf becomes "" and a missing expiresAt becomes 0, so the checks below refuse
    // both.
    t.csrf = o.String("csrf").value_or("");
    t.expires_at = o.Int("expiresAt").value_or(0);
  } catch (const core::Error&) {
    return std::nullopt;
  }
  if (t.user_id.IsNil() || t.csrf.empty()) return std::nullopt;
  // The expiry second itself is already too late: with expires_at 29800, the last valid second is
  // 29799.
  if (UnixSeconds(clock_->Now()) >= t.expires_at) return std::nullopt;
  return t;
}

// Cookie and header are each compared with the signed value. Comparing them only with each other
// would accept any matching pair a client made up.
bool SessionManager::CsrfMatches(const httpserver::Request& r, const Token& t) {
  std::optional<std::string> cookie = httpserver::ReadCookie(r.Header(), CsrfCookieName());
  std::string header = r.Header().Get("X-CSRF-Token");
  if (!cookie || header.empty()) return false;
  bool cookie_ok = crypto::ConstantTimeEqual(*cookie, t.csrf);
  bool header_ok = crypto::ConstantTimeEqual(header, t.csrf);
  return cookie_ok && header_ok;
}

httpserver::Handler SessionManager::Middleware(LocalUserLoader& loader,
                                               httpserver::Handler next) const {
  // The loader is held by reference and the clock by pointer, so both must outlive the returned
  // handler.
  return [self = *this, &loader, next = std::move(next)](httpserver::Response& w,
                                                         httpserver::Request& r) {
    std::optional<Token> t = self.ValidToken(r);
    if (!t) return httpjson::WriteCodeError(w, 401, "UNAUTHENTICATED");
    LocalUser user;
    try {
      user = loader.LoadLocalUser(r.Context(), t->user_id);
    } catch (const core::Error& e) {
      if (e.Is(ErrLocalUserNotFound)) return httpjson::WriteCodeError(w, 401, "UNAUTHENTICATED");
      return httpjson::WriteCodeError(w, 500, "INTERNAL_ERROR");
    }
    // A loader result left at its defaults fails here too, since IsActive starts out false.
    if (user.ID != t->user_id || !user.IsActive) {
      return httpjson::WriteCodeError(w, 403, "ACCESS_NOT_GRANTED");
    }
    const std::string& m = r.Method();
    if (m != "GET" && m != "HEAD" && m != "OPTIONS" && !CsrfMatches(r, *t)) {
      return httpjson::WriteCodeError(w, 403, "CSRF_REJECTED");
    }
    // Must come before next, which reads the actor from the request's context.
    r.SetContext(core::WithActorID(r.Context(), t->user_id));
    next(w, r);
  };
}

httpserver::Handler SessionManager::LogoutHandler() const {
  return [self = *this](httpserver::Response& w, httpserver::Request& r) {
    if (r.Method() != "DELETE" || r.Path() != "/api/auth/session") {
      return httpserver::Error(w, "method not allowed", 405);
    }
    std::optional<Token> t = self.ValidToken(r);
    if (!t) return httpjson::WriteCodeError(w, 401, "UNAUTHENTICATED");
    if (!CsrfMatches(r, *t)) return httpjson::WriteCodeError(w, 403, "CSRF_REJECTED");
    // Max-Age 0 and an expiry one second after the epoch make the browser drop the cookie.
    w.Header().Add("Set-Cookie", SecureCookieHeader(SessionCookieName(), "", 1, 0, true));
    w.Header().Add("Set-Cookie", SecureCookieHeader(CsrfCookieName(), "", 1, 0, false));
    w.WriteHeader(204);
  };
}

}  // namespace auth
