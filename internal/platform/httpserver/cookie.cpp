/*
 * Reads a cookie out of request headers and formats the text of a cookie to be set. The reader
 * cuts each "Cookie" line at semicolons, checks name and value byte by byte, and returns the first
 * match as a copy. The formatter takes its expiry text from HttpDate. No state is kept between
 * calls.
 */
#include "internal/platform/httpserver/cookie.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace httpserver {
namespace {

bool CookieValueByte(char c) {
  // Blanks and commas pass. Bytes from 0x80 up fail whether char is signed or not: they are
  // negative or above 0x7f.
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

std::optional<std::string> ReadCookie(const Headers& h, std::string_view name) {
  for (const std::string& line : h.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimBlanks(rest.substr(0, semi));
      // Moves on before any check, so a skipped pair cannot stall the loop.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view n = part.substr(0, eq);
      std::string_view v = part.substr(eq + 1);
      if (n.empty() || !std::all_of(n.begin(), n.end(), CookieNameByte)) continue;
      // Quotes go before the byte check, which would refuse them; a lone quote is too short to
      // strip and fails there.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (!std::all_of(v.begin(), v.end(), CookieValueByte)) continue;
      if (n == name) return std::string(v);
    }
  }
  return std::nullopt;
}

std::string HttpDate(int64_t unix_seconds) {
  // Fixed English names: strftime would follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_wday counts from Sunday as 0, tm_mon from January as 0 and tm_year from 1900, so second 1
  // gives 4, 0 and 70: Thu, Jan, 1970.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatSetCookie(const SetCookie& c) {
  std::string out = fmt::format("{}={}; Path=/; Expires={}; Max-Age={}", c.name, c.value,
                                HttpDate(c.expires_unix), c.max_age);
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  out += c.same_site == SameSite::kStrict ? "; SameSite=Strict" : "; SameSite=Lax";
  return out;
}

}  // namespace httpserver
