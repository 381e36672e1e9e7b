/*
 * Drives the process-wide identity through the calls that stop the program and the calls that
 * work. The stopping cases run as death tests, which expect exit code 1 and the message on
 * standard error, so this process stays unconfigured until the last test configures it and reads
 * the derived names back.
 */
#include "platform/product/product.h"

#include <gtest/gtest.h>

namespace product {
namespace {

Identity Sample() {
  return Identity{"ABC", "abc", "ABC", "Maker ABC", 18093, 15433};
}

class ProductDeathTest : public testing::Test {
 protected:
  // Each death test runs in a freshly started copy of this program, so
  // nothing configured by another test leaks in.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProductDeathTest, CurrentBeforeConfigureStops) {
  EXPECT_EXIT(Current(), testing::ExitedWithCode(1),
              "product: Configure was not called");
  EXPECT_EXIT(SecureCookie("session"), testing::ExitedWithCode(1),
              "product: Configure was not called");
}

TEST_F(ProductDeathTest, IncompleteIdentityStops) {
  // Each copy gets one defect and is otherwise valid, so a stop can come only from that field.
  std::vector<Identity> bad(7, Sample());
  bad[0].code.clear();
  bad[1].slug.clear();
  bad[2].install_name.clear();
  bad[3].internal_name.clear();
  bad[4].public_origin_port = 0;
  // 0 and 65536 are the nearest values on either side of the accepted range.
  bad[5].public_origin_port = 65536;
  bad[6].public_origin_port = -1;
  for (const auto& id : bad) {
    EXPECT_EXIT(Configure(id), testing::ExitedWithCode(1),
                "product: incomplete identity");
  }
}

TEST(ProductTest, DerivedNamesAndCopies) {
  Identity id = Sample();
  id.database_port = 0;  // not checked here
  id.public_origin_port = 65535;
  Configure(id);
  EXPECT_EQ(SecureCookie("session"), "__Host-abc_session");
  EXPECT_EQ(LocalCookie("local_csrf"), "abc_local_csrf");
  EXPECT_EQ(PublicOriginAddress(), "127.0.0.1:65535");
  EXPECT_EQ(ReleaseFormat("release"), "orvaling-abc-release/v1");

  Identity copy = Current();
  // Current returns by value, so this edit must not reach the stored record.
  copy.slug = "changed";
  EXPECT_EQ(Current().slug, "abc");
  EXPECT_EQ(Current().database_port, 0);

  // A second call replaces the values.
  Configure(Sample());
  EXPECT_EQ(PublicOriginAddress(), "127.0.0.1:18093");
}

}  // namespace
}  // namespace product
