// Cookies on the wire: reading one by name from the "Cookie" headers and
// writing "Set-Cookie" values with the HTTP date form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/httpserver/headers.h"

namespace httpserver {

// The value of the first well-formed cookie of that name across the
// "Cookie" headers; malformed pairs are passed over and one pair of
// surrounding double quotes is dropped.
std::optional<std::string> ReadCookie(const Headers& h, std::string_view name);

// "Thu, 01 Jan 1970 00:00:01 GMT".
std::string HttpDate(int64_t unix_seconds);

enum class SameSite { kLax, kStrict };

struct SetCookie {
  std::string_view name;
  std::string_view value;
  int64_t expires_unix = 0;
  int max_age = 0;
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::kLax;
};

// "name=value; Path=/; Expires=...; Max-Age=N", then "; HttpOnly",
// "; Secure" when asked and "; SameSite=Lax|Strict"; no Domain.
std::string FormatSetCookie(const SetCookie& c);

}  // namespace httpserver
