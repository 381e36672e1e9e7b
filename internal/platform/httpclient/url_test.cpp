/*
 * Checks the splitting of whole and partial URLs, the refusal of malformed ones, and query
 * encoding, all on fixed texts.
 */
#include "internal/platform/httpclient/url.h"

#include <gtest/gtest.h>

namespace httpclient {
namespace {

TEST(URLTest, SplitsTheParts) {
  // The escaped "@" must not end the user information; it is decoded only after the split.
  URL u = ParseURL("HTTPS://us%40r@Example.com:8443/a%20b/c?x=1#frag");
  EXPECT_EQ(u.scheme, "https");
  EXPECT_TRUE(u.has_user);
  EXPECT_EQ(u.user, "us@r");
  EXPECT_EQ(u.host, "Example.com:8443");
  EXPECT_EQ(u.Hostname(), "Example.com");
  EXPECT_EQ(u.Port(), "8443");
  EXPECT_EQ(u.path, "/a b/c");
  EXPECT_EQ(u.raw_query, "x=1");
  EXPECT_TRUE(u.has_fragment);
  EXPECT_EQ(u.fragment, "frag");

  URL bare = ParseURL("https://example.com");
  EXPECT_FALSE(bare.has_user);
  EXPECT_EQ(bare.path, "");
  EXPECT_EQ(bare.Port(), "");
  EXPECT_TRUE(ParseURL("https://example.com?").force_query);
  EXPECT_EQ(ParseURL("https://example.com:").Port(), "");
  EXPECT_EQ(ParseURL("https://example.com:").host, "example.com:");
  EXPECT_EQ(ParseURL("mailto:a@b").opaque, "a@b");
  EXPECT_EQ(ParseURL("https://[::1]:443/").Hostname(), "::1");
}

TEST(URLTest, RefusesMalformedText) {
  // In turn: a blank in the host, a letter in the port, a bad escape, a control character, an
  // empty scheme and an escape cut short.
  for (const char* bad : {"https://exa mple.com", "https://example.com:44x",
                          "https://a/%zz", "https://a/\n", "://x", "https://a/%4"}) {
    EXPECT_THROW(ParseURL(bad), core::Error) << bad;
  }
}

TEST(URLTest, EncodesQueries) {
  // "é" is two bytes in UTF-8 and so gives two escapes.
  EXPECT_EQ(EncodeQuery({{"a", "x y&z"}, {"b~", "é"}}), "a=x+y%26z&b~=%C3%A9");
}

}  // namespace
}  // namespace httpclient
