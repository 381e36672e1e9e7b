#include "platform/auth/wire.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/crypto/random.h"
#include "internal/platform/json/writer.h"

namespace auth {
namespace {

std::string Url64(std::string_view bytes) {
  return crypto::Base64Encode(crypto::Base64::kRawURL, bytes);
}

bool CookieValueByte(char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

bool CookieNameByte(char c) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> FirstCookie(const httpserver::Request& r, std::string_view name) {
  for (const std::string& line : r.Header().Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view n = part.substr(0, eq);
      std::string_view v = part.substr(eq + 1);
      if (n.empty() || !std::all_of(n.begin(), n.end(), CookieNameByte)) continue;
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (!std::all_of(v.begin(), v.end(), CookieValueByte)) continue;
      if (n == name) return std::string(v);
    }
  }
  return std::nullopt;
}

std::string HttpDate(int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string SecureCookieHeader(std::string_view name, std::string_view value,
                               int64_t expires_unix, int max_age, bool http_only) {
  std::string out = fmt::format("{}={}; Path=/; Expires={}; Max-Age={}", name, value,
                                HttpDate(expires_unix), max_age);
  if (http_only) out += "; HttpOnly";
  out += "; Secure; SameSite=Lax";
  return out;
}

int64_t UnixSeconds(core::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string RandomToken() { return Url64(crypto::RandomBytes(32)); }

std::string SignValue(std::string_view key, std::string_view payload_json) {
  std::string body = Url64(payload_json);
  return body + "." + Url64(crypto::HmacSha256(key, body));
}

std::optional<std::string> VerifySignedValue(std::string_view key, std::string_view text) {
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view body = text.substr(0, dot);
  try {
    std::string sig = crypto::Base64Decode(crypto::Base64::kRawURL, text.substr(dot + 1));
    if (!crypto::ConstantTimeEqual(crypto::HmacSha256(key, body), sig)) return std::nullopt;
    return crypto::Base64Decode(crypto::Base64::kRawURL, body);
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

json::ObjectReader LenientObject(const json::Value& v,
                                 std::initializer_list<std::string_view> names,
                                 json::Value& holder) {
  if (!v.IsObject()) throw core::Error(json::ErrDecode, "json: want an object");
  holder = json::Value::MakeObject();
  for (const json::Member& m : v.Members()) {
    if (std::find(names.begin(), names.end(), m.key) != names.end()) {
      holder.Members().push_back(m);
    }
  }
  return json::ObjectReader(holder, names);
}

}  // namespace auth
