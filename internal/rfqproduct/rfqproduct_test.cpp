/*
 * Configures the product first, because the names checked afterwards come from the current
 * identity: the slug rfq shows up in both cookie forms, and port 18093 in the public origin
 * address.
 */
#include "internal/rfqproduct/rfqproduct.h"

#include <gtest/gtest.h>

namespace rfqproduct {
namespace {

TEST(RfqProductTest, ConfiguresTheProductNames) {
  Configure();
  EXPECT_EQ(product::Current().internal_name, "Orvaling RFQ");
  EXPECT_EQ(product::Current().database_port, 15433);
  EXPECT_EQ(product::SecureCookie("session"), "__Host-rfq_session");
  EXPECT_EQ(product::SecureCookie("oauth_tx"), "__Host-rfq_oauth_tx");
  EXPECT_EQ(product::LocalCookie("local_session"), "rfq_local_session");
  EXPECT_EQ(product::PublicOriginAddress(), "127.0.0.1:18093");
  EXPECT_EQ(product::ReleaseFormat("payload-metadata"),
            "orvaling-rfq-payload-metadata/v1");
}

}  // namespace
}  // namespace rfqproduct
