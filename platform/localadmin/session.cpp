#include "platform/localadmin/session.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/crypto/random.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "platform/product/product.h"

namespace localadmin {
namespace {

constexpr size_t kSecretLen = 32;
constexpr size_t kCsrfLen = 32;
constexpr size_t kSignatureTextLen = 43;

std::string Url64(std::string_view bytes) {
  return crypto::Base64Encode(crypto::Base64::kRawURL, bytes);
}

int64_t UnixSeconds(core::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The HTTP date form of cookies: "Thu, 01 Jan 1970 00:00:01 GMT".
std::string HttpDate(int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Cookie(std::string_view name, std::string_view value,
                   std::string_view expires, int max_age, bool http_only) {
  std::string out = fmt::format("{}={}; Path=/; Expires={}; Max-Age={}", name,
                                value, expires, max_age);
  if (http_only) out += "; HttpOnly";
  out += "; SameSite=Strict";
  return out;
}

bool ValidCookieValueByte(char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

bool ValidCookieNameByte(char c) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of the first well-formed cookie of that name in the request's
// "Cookie" headers; malformed pairs are passed over.
std::optional<std::string> FirstCookie(const httpserver::Request& r,
                                       std::string_view name) {
  for (const std::string& line : r.Header().Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view()
                                            : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (part.empty() || eq == std::string_view::npos) continue;
      std::string_view n = part.substr(0, eq);
      std::string_view v = part.substr(eq + 1);
      if (n.empty() ||
          !std::all_of(n.begin(), n.end(), ValidCookieNameByte)) {
        continue;
      }
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
      }
      if (!std::all_of(v.begin(), v.end(), ValidCookieValueByte)) continue;
      if (n == name) return std::string(v);
    }
  }
  return std::nullopt;
}

[[noreturn]] void Unauthenticated() { throw core::Error(ErrUnauthenticated); }

}  // namespace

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
  try {
    json::Value v = json::Parse(payload);
    json::ObjectReader r(v, {"userId", "csrf", "expiresAt", "sessionVersion"});
    auto uid = r.String("userId");
    auto csrf = r.String("csrf");
    auto exp = r.Int("expiresAt");
    auto ver = r.Int("sessionVersion");
    if (!uid || !csrf || !exp || !ver) Unauthenticated();
    user_id = std::move(*uid);
    out.csrf = std::move(*csrf);
    expires_at = *exp;
    out.principal.SessionVersion = *ver;
  } catch (const core::Error&) {
    Unauthenticated();
  }

  if (UnixSeconds(clock_->Now()) >= expires_at) Unauthenticated();
  if (out.principal.SessionVersion <= 0) Unauthenticated();
  try {
    out.principal.UserID = core::Uuid::ParseCanonical(user_id);
  } catch (const core::Error&) {
    Unauthenticated();
  }
  if (out.principal.UserID.IsNil() ||
      out.principal.UserID.String() != user_id) {
    Unauthenticated();
  }
  try {
    std::string raw = crypto::Base64Decode(crypto::Base64::kRawURL, out.csrf);
    if (raw.size() < kCsrfLen || Url64(raw) != out.csrf) Unauthenticated();
  } catch (const core::Error&) {
    Unauthenticated();
  }
  return out;
}

void SessionManager::Issue(httpserver::Response& w,
                           const Principal& principal) const {
  IssuedToken t = IssueToken(principal);
  w.Header().Add("Set-Cookie", SessionCookie(t));
  w.Header().Add("Set-Cookie", CsrfCookie(t));
}

Session SessionManager::Parse(const httpserver::Request& r) const {
  std::optional<std::string> token = FirstCookie(r, SessionCookieName());
  if (!token) Unauthenticated();
  return Verify(*token);
}

bool SessionManager::ValidateCSRF(const httpserver::Request& r,
                                  const Session& s) {
  std::optional<std::string> cookie = FirstCookie(r, CsrfCookieName());
  std::vector<std::string> header = r.Header().Values("X-CSRF-Token");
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
  return Cookie(SessionCookieName(), issued.token,
                HttpDate(UnixSeconds(issued.expires)),
                static_cast<int>(std::chrono::seconds(kLifetime).count()),
                true);
}

std::string SessionManager::CsrfCookie(const IssuedToken& issued) {
  return Cookie(CsrfCookieName(), issued.csrf,
                HttpDate(UnixSeconds(issued.expires)),
                static_cast<int>(std::chrono::seconds(kLifetime).count()),
                false);
}

std::string SessionManager::ExpiredSessionCookie() {
  return Cookie(SessionCookieName(), "", HttpDate(1), 0, true);
}

std::string SessionManager::ExpiredCsrfCookie() {
  return Cookie(CsrfCookieName(), "", HttpDate(1), 0, false);
}

}  // namespace localadmin
