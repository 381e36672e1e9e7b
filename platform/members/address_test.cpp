/*
 * Fixes which texts ParseAddress accepts and the exact bare address it returns, then the stricter
 * rule of EmailFromAccount, and last that deep nesting in comments is handled. Accepted and
 * refused forms share one table, in which nullopt means refusal.
 */
#include "platform/members/address.h"

#include <gtest/gtest.h>

namespace members {
namespace {

TEST(AddressTest, ParsesOneAddress) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Two rows need care: the quoted local part comes back without its quotes, and the \xff row
  // holds a byte that is never valid in UTF-8. The last row fails on length alone, 5002 bytes
  // against the limit of 4096.
  const Case cases[] = {
      {"jane@example.com", "jane@example.com"},
      {"  jane@example.com  ", "jane@example.com"},
      {"Jane Doe <jane@example.com>", "jane@example.com"},
      {"\"Doe, Jane\" <jane@example.com>", "jane@example.com"},
      {"<jane@example.com>", "jane@example.com"},
      {"jane@example.com (Jane Doe)", "jane@example.com"},
      {"Team: jane@example.com;", "jane@example.com"},
      {"\"jane doe\"@example.com", "jane doe@example.com"},
      {"jane@[192.168.0.1]", "jane@[192.168.0.1]"},
      {"a.b+c@sub.example.com", "a.b+c@sub.example.com"},
      {"", std::nullopt},
      {"jane", std::nullopt},
      {"Jane Doe", std::nullopt},
      {"jane@", std::nullopt},
      {"@example.com", std::nullopt},
      {"jane..doe@example.com", std::nullopt},
      {".jane@example.com", std::nullopt},
      {"jane@example.com.", std::nullopt},
      {"a@b, c@d", std::nullopt},
      {"Team: a@b, c@d;", std::nullopt},
      {"Team: ;", std::nullopt},
      {"Jane <jane@example.com", std::nullopt},
      {"jane@example.com (unclosed", std::nullopt},
      {"jane@[not-an-ip]", std::nullopt},
      {"\"\"@example.com", std::nullopt},
      {"jane@exa\xffmple.com", std::nullopt},
      {std::string(5000, 'a') + "@b", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseAddress(c.in), c.want) << c.in;
  }
}

TEST(AddressTest, EmailFromAccountKeepsOnlyBareAddresses) {
  EXPECT_EQ(EmailFromAccount("jane@example.com"), "jane@example.com");
  EXPECT_EQ(EmailFromAccount("Jane <jane@example.com>"), "");
  EXPECT_EQ(EmailFromAccount(" jane@example.com"), "");
  EXPECT_EQ(EmailFromAccount("jane"), "");
  // 250 + 5 bytes is 255 and refused, 250 + 4 is 254 and kept; both texts are valid addresses, so
  // only the length decides.
  std::string long_local(250, 'a');
  EXPECT_EQ(EmailFromAccount(long_local + "@b.co"), "");   // 255 bytes
  EXPECT_EQ(EmailFromAccount(long_local + "@b.c"), long_local + "@b.c");
}

// Deeply nested comments are read by a counter, not by recursion.
TEST(AddressTest, NestedCommentsAreBounded) {
  std::string deep = "a@b " + std::string(2000, '(') + std::string(2000, ')');
  EXPECT_EQ(ParseAddress(deep), "a@b");
}

}  // namespace
}  // namespace members
