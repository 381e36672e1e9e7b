/*
 * Issues and checks the signed tokens that carry a local administrator's session, and moves them
 * in and out of cookies. A token is the base64url of a JSON payload, a dot, and the base64url of
 * an HMAC over that encoded text. Issue writes the token and its CSRF value as two cookies; Parse
 * reads the first back through Verify, and ValidateCSRF then compares the second and a request
 * header with the value from the verified session. No session is stored here, so validity rests on
 * the secret, the expiry and the payload checks. Comparing SessionVersion with a current value is
 * left to the caller.
 */
#include "platform/localadmin/session.h"

#include <optional>

#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/crypto/random.h"
#include "internal/platform/httpserver/cookie.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "platform/product/product.h"

namespace localadmin {
namespace {

constexpr size_t kSecretLen = 32;
constexpr size_t kCsrfLen = 32;
// An HMAC-SHA256 is 32 bytes, or 256 bits, which takes 43 base64 characters without padding.
constexpr size_t kSignatureTextLen = 43;

std::string Url64(std::string_view bytes) {
  return crypto::Base64Encode(crypto::Base64::kRawURL, bytes);
}

// Rounds down to whole seconds, the unit used in both the payload and the cookies.
int64_t UnixSeconds(core::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Unlike the company session's cookies: no Secure flag, SameSite Strict.
std::string Cookie(std::string_view name, std::string_view value,
                   int64_t expires_unix, int max_age, bool http_only) {
  return httpserver::FormatSetCookie({.name = name,
                                      .value = value,
                                      .expires_unix = expires_unix,
                                      .max_age = max_age,
                                      .http_only = http_only,
                                      .secure = false,
                                      .same_site = httpserver::SameSite::kStrict});
}

// Every refusal raises this same error, so a caller cannot tell a bad signature from an expired
// session.
[[noreturn]] void Unauthenticated() { throw core::Error(ErrUnauthenticated); }

struct Payload {
  std::string user_id, csrf;
  int64_t expires_at = 0, session_version = 0;
};

// The payload in exactly the form IssueToken writes it (members in order,
// texts of printable ASCII without escapes, integers as plain digits, nothing
// after), read without building a tree; nullopt for any other form, which
// the full reader then judges. For this form both give the same values.
std::optional<Payload> ReadIssuedPayload(std::string_view p) {
  // Consumes the literal only when it matches, so the calls chained below walk through the payload
  // from left to right.
  auto take = [&p](std::string_view lit) {
    if (!p.starts_with(lit)) return false;
    p.remove_prefix(lit.size());
    return true;
  };
  // Stops at the closing quote and leaves it in place, since the next literal begins with it.
  auto text = [&p](std::string& out) {
    size_t n = 0;
    while (n < p.size() && p[n] != '"') {
      // Bytes from 0x80 up are refused whether char is signed or not: they are either negative or
      // above 0x7e.
      if (p[n] < 0x20 || p[n] > 0x7e || p[n] == '\\') return false;
      ++n;
    }
    if (n == p.size()) return false;
    out.assign(p.substr(0, n));
    p.remove_prefix(n);
    return true;
  };
  // JSON's grammar for a non-negative integer, within 18 digits.
  auto integer = [&p](int64_t& out) {
    size_t n = 0;
    while (n < p.size() && n < 19 && p[n] >= '0' && p[n] <= '9') ++n;
    // The scan goes as far as a 19th digit so that a longer number is refused rather than cut.
    // Eighteen digits always fit in int64_t. "0" passes, "007" does not.
    if (n == 0 || n > 18 || (n > 1 && p[0] == '0')) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) out = out * 10 + (p[i] - '0');
    p.remove_prefix(n);
    return true;
  };
  Payload out;
  // The chain stops at the first mismatch; a half-filled result is then dropped in favour of
  // nullopt.
  if (take("{\"userId\":\"") && text(out.user_id) && take("\",\"csrf\":\"") &&
      text(out.csrf) && take("\",\"expiresAt\":") && integer(out.expires_at) &&
      take(",\"sessionVersion\":") && integer(out.session_version) && take("}") &&
      p.empty()) {
    return out;
  }
  return std::nullopt;
}

}  // namespace

// Each call draws a new secret, so tokens issued by one such manager do not verify with another,
// for example after a restart.
SessionManager SessionManager::NewRandom(const core::Clock& clock) {
  std::string secret;
  try {
    secret = crypto::RandomBytes(kSecretLen);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("could not create local session secret", e);
  }
  return SessionManager(std::move(secret), clock);
}

SessionManager::SessionManager(std::string secret, const core::Clock& clock)
    : secret_(std::move(secret)), clock_(&clock) {}

std::string SessionManager::SessionCookieName() {
  return product::LocalCookie("local_session");
}

std::string SessionManager::CsrfCookieName() {
  return product::LocalCookie("local_csrf");
}

IssuedToken SessionManager::IssueToken(const Principal& principal) const {
  // Verify would refuse such a principal, so no token is made for it.
  if (principal.UserID.IsNil() || principal.SessionVersion <= 0) {
    Unauthenticated();
  }
  IssuedToken out;
  try {
    out.csrf = Url64(crypto::RandomBytes(kCsrfLen));
  } catch (const core::Error& e) {
    throw core::Error::Wrap("could not create local administrator session", e);
  }
  int64_t expires = UnixSeconds(clock_->Now() + kLifetime);
  // Rebuilt from the whole seconds, so the cookies expire in the same second as the payload.
  out.expires = core::Time(std::chrono::seconds(expires));

  std::string payload;
  json::Writer w(payload);
  w.BeginObject()
      .Key("userId").String(principal.UserID.String())
      .Key("csrf").String(out.csrf)
      .Key("expiresAt").Int(expires)
      .Key("sessionVersion").Int(principal.SessionVersion)
      .EndObject();
  std::string body = Url64(payload);
  // The HMAC covers the encoded text, not the JSON, which lets Verify check it before decoding the
  // payload.
  out.token = body + "." + Url64(crypto::HmacSha256(secret_, body));
  return out;
}

Session SessionManager::Verify(std::string_view token) const {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) Unauthenticated();
  std::string_view body = token.substr(0, dot);
  std::string_view sig_text = token.substr(dot + 1);
  if (body.empty() || sig_text.empty() ||
      sig_text.find('.') != std::string_view::npos ||
      sig_text.size() != kSignatureTextLen) {
    Unauthenticated();
  }
  std::string sig;
  std::string payload;
  try {
    sig = crypto::Base64Decode(crypto::Base64::kRawURL, sig_text);
    // Nothing in the payload is decoded or parsed until the signature matches. The error thrown
    // here is caught below and raised again as the same kind.
    if (!crypto::ConstantTimeEqual(crypto::HmacSha256(secret_, body), sig)) {
      Unauthenticated();
    }
    payload = crypto::Base64Decode(crypto::Base64::kRawURL, body);
  } catch (const core::Error&) {
    Unauthenticated();
  }

  Session out;
  int64_t expires_at = 0;
  std::string user_id;
  // Tokens in the form IssueToken writes take the short path; any other signed payload goes to the
  // JSON reader. Both fill the same four values, and the checks after this block apply to either.
  if (std::optional<Payload> issued = ReadIssuedPayload(payload)) {
    user_id = std::move(issued->user_id);
    out.csrf = std::move(issued->csrf);
    expires_at = issued->expires_at;
    out.principal.SessionVersion = issued->session_version;
  } else {
    try {
      json::Value v = json::Parse(payload);
      json::ObjectReader r(v, {"userId", "csrf", "expiresAt", "sessionVersion"});
      auto uid = r.String("userId");
      auto csrf = r.String("csrf");
      auto exp = r.Int("expiresAt");
      auto ver = r.Int("sessionVersion");
      // All four members are required; this throw also passes through the catch below.
      if (!uid || !csrf || !exp || !ver) Unauthenticated();
      user_id = std::move(*uid);
      out.csrf = std::move(*csrf);
      expires_at = *exp;
      out.principal.SessionVersion = *ver;
    } catch (const core::Error&) {
      Unauthenticated();
    }
  }

  // The expiry second itself is already too late: with expiresAt 1000, the token is good through
  // second 999.
  if (UnixSeconds(clock_->Now()) >= expires_at) Unauthenticated();
  if (out.principal.SessionVersion <= 0) Unauthenticated();
  try {
    out.principal.UserID = core::Uuid::ParseCanonical(user_id);
  } catch (const core::Error&) {
    Unauthenticated();
  }
  // The text must equal the parsed id written out again, so one user has just one accepted
  // spelling.
  if (out.principal.UserID.IsNil() ||
      out.principal.UserID.String() != user_id) {
    Unauthenticated();
  }
  try {
    std::string raw = crypto::Base64Decode(crypto::Base64::kRawURL, out.csrf);
    // Encoding the bytes again refuses alternative spellings of the same value, which matters
    // because ValidateCSRF compares texts. More than 32 bytes is accepted.
    if (raw.size() < kCsrfLen || Url64(raw) != out.csrf) Unauthenticated();
  } catch (const core::Error&) {
    Unauthenticated();
  }
  return out;
}

void SessionManager::Issue(httpserver::Response& w,
                           const Principal& principal) const {
  // Runs before any header is added, so a throw leaves the response without half a session.
  IssuedToken t = IssueToken(principal);
  w.Header().Add("Set-Cookie", SessionCookie(t));
  w.Header().Add("Set-Cookie", CsrfCookie(t));
}

Session SessionManager::Parse(const httpserver::Request& r) const {
  std::optional<std::string> token = httpserver::ReadCookie(r.Header(), SessionCookieName());
  if (!token) Unauthenticated();
  return Verify(*token);
}

bool SessionManager::ValidateCSRF(const httpserver::Request& r,
                                  const Session& s) {
  std::optional<std::string> cookie = httpserver::ReadCookie(r.Header(), CsrfCookieName());
  std::vector<std::string> header = r.Header().Values("X-CSRF-Token");
  // Rules out missing and empty values first, so two empty texts never count as a match. Only the
  // first X-CSRF-Token value is looked at.
  if (!cookie || header.empty() || header.front().empty() || s.csrf.empty()) {
    return false;
  }
  // Both comparisons always run.
  bool cookie_ok = crypto::ConstantTimeEqual(*cookie, s.csrf);
  bool header_ok = crypto::ConstantTimeEqual(header.front(), s.csrf);
  return cookie_ok && header_ok;
}

void SessionManager::Clear(httpserver::Response& w) {
  w.Header().Add("Set-Cookie", ExpiredSessionCookie());
  w.Header().Add("Set-Cookie", ExpiredCsrfCookie());
}

std::string SessionManager::SessionCookie(const IssuedToken& issued) {
  // The last argument makes this cookie HttpOnly, which hides it from page scripts. The CSRF
  // cookie passes false, so a script can read it and send it back in the header.
  return Cookie(SessionCookieName(), issued.token,
                UnixSeconds(issued.expires),
                static_cast<int>(std::chrono::seconds(kLifetime).count()),
                true);
}

std::string SessionManager::CsrfCookie(const IssuedToken& issued) {
  return Cookie(CsrfCookieName(), issued.csrf,
                UnixSeconds(issued.expires),
                static_cast<int>(std::chrono::seconds(kLifetime).count()),
                false);
}

std::string SessionManager::ExpiredSessionCookie() {
  // An expiry one second into 1970 is long past, so the browser drops the cookie. The name must be
  // the one used when it was set.
  return Cookie(SessionCookieName(), "", 1, 0, true);
}

std::string SessionManager::ExpiredCsrfCookie() {
  return Cookie(CsrfCookieName(), "", 1, 0, false);
}

}  // namespace localadmin
