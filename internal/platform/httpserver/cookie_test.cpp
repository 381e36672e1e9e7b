/*
 * Checks cookie reading against a table of header lines, and date and "Set-Cookie" formatting
 * against exact strings. Each table row looks up "sid", and nullopt as the wanted result means no
 * usable cookie, which differs from an empty value.
 */
#include "internal/platform/httpserver/cookie.h"

#include <gtest/gtest.h>

namespace httpserver {
namespace {

TEST(CookieTest, ReadCookie) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"absent", {}, std::nullopt},
      {"plain", {"a=1; sid=abc; b=2"}, "abc"},
      {"first wins across headers", {"x=0", "sid=one", "sid=two"}, "one"},
      {"first wins in one header", {"sid=one; sid=two"}, "one"},
      {"quotes dropped", {"sid=\"abc\""}, "abc"},
      {"empty value", {"sid="}, ""},
      {"blanks around pair", {" \tsid=abc\t ;x=1"}, "abc"},
      {"malformed value passed over", {"sid=a\\b; sid=good"}, "good"},
      {"malformed name passed over", {"s(d=x; sid=ok"}, "ok"},
      {"no equals", {"sid; other=1"}, std::nullopt},
      {"name match is exact", {"SID=x; sid2=y"}, std::nullopt},
  };
  for (const Case& c : cases) {
    Headers h;
    // Add keeps repeated "Cookie" lines apart and in order; Set would leave just the last and
    // break the row with "sid" in two headers.
    for (const std::string& l : c.lines) h.Add("Cookie", l);
    EXPECT_EQ(ReadCookie(h, "sid"), c.want) << c.name;
  }
}

TEST(CookieTest, HttpDate) {
  EXPECT_EQ(HttpDate(1), "Thu, 01 Jan 1970 00:00:01 GMT");
  // 1798156800 is 20812 whole days, and 20812 leaves 1 over sevens, so the weekday is one past
  // Thursday.
  EXPECT_EQ(HttpDate(1798156800), "Fri, 25 Dec 2026 00:00:00 GMT");
}

TEST(CookieTest, FormatSetCookie) {
  EXPECT_EQ(FormatSetCookie({.name = "a", .value = "v", .expires_unix = 1, .max_age = 0,
                             .http_only = true, .secure = true, .same_site = SameSite::kLax}),
            "a=v; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; Secure; "
            "SameSite=Lax");
  // The flags left out default to false, so neither attribute appears, and an empty value still
  // keeps its equals sign.
  EXPECT_EQ(FormatSetCookie({.name = "b", .value = "", .expires_unix = 1, .max_age = 60,
                             .same_site = SameSite::kStrict}),
            "b=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=60; SameSite=Strict");
}

}  // namespace
}  // namespace httpserver
