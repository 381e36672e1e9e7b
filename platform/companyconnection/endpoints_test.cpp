/*
 * Checks the endpoint rules from both sides: the one-argument functions against the values built
 * in, and the two-argument ones against a test origin supplied here. The usability table covers
 * the filter that feeds them. Only the first test depends on how the build is configured.
 */
#include "platform/companyconnection/endpoints.h"

#include <gtest/gtest.h>

#include "platform/companyconnection/buildvalues.h"

namespace companyconnection {
namespace {

TEST(EndpointsTest, BuiltInServices) {
  EXPECT_EQ(ApprovedTestOrigin(), UsableTestOrigin(kApprovedTestOrigin));
  // Runs only when the build carries a usable test origin; the checks after it hold in either kind
  // of build.
  if (std::string test = ApprovedTestOrigin(); !test.empty()) {  // a test build
    EXPECT_EQ(OrvalingConnectorOrigin(test + std::string(kActivationPath)), test);
    EXPECT_EQ(OrvalingBaseURL(test + std::string(kActivationPath)), test);
  }
  EXPECT_EQ(OrvalingConnectorOrigin(""), kConnectorOrigin);
  EXPECT_EQ(OrvalingConnectorOrigin(kActivationEndpoint), kConnectorOrigin);
  EXPECT_EQ(OrvalingBaseURL(""), kWebSiteOrigin);
  EXPECT_EQ(OrvalingBaseURL(kActivationEndpoint), kWebSiteOrigin);
  EXPECT_EQ(std::string(kConnectorOrigin) + std::string(kActivationPath), kActivationEndpoint);
  // Near misses: a trailing slash, a foreign host with the right path, and the right origin
  // without its path.
  for (std::string bad : {std::string(kActivationEndpoint) + "/",
                          std::string("https://evil.example/api/connector/activate"),
                          std::string(kConnectorOrigin)}) {
    // The unary plus turns both lambdas into the same function pointer type, which the braced list
    // needs; the lambdas also settle which overload is called.
    for (auto* fn : {+[](std::string_view s) { return OrvalingConnectorOrigin(s); },
                     +[](std::string_view s) { return OrvalingBaseURL(s); }}) {
      try {
        fn(bad);
        ADD_FAILURE() << bad;
      } catch (const core::Error& e) {
        EXPECT_TRUE(e.Is(ErrInvalidActivationEndpoint));
        EXPECT_EQ(e.Text(), "invalid activation endpoint");
      }
    }
  }
}

TEST(EndpointsTest, TestOriginUsability) {
  struct Case {
    const char* value;
    bool usable;
  } cases[] = {
      {"https://broker.test", true},
      {"https://broker.test:443", true},
      {"https://broker.test:8443", false},
      {"https://broker.test/", false},
      {"https://broker.test/x", false},
      {"https://broker.test?", false},
      {"https://broker.test:", false},
      {"https://Broker.test", false},
      {"http://broker.test", false},
      {"https://user@broker.test", false},
      {"https://connect.orvaling.cloud", false},
      {"https://www.orvaling.cloud", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UsableTestOrigin(c.value), c.usable ? c.value : "") << c.value;
  }
}

TEST(EndpointsTest, ApprovedTestOriginSelectsItself) {
  std::string origin = "https://broker.test";
  EXPECT_EQ(OrvalingConnectorOrigin(origin + "/api/connector/activate", origin), origin);
  EXPECT_EQ(OrvalingBaseURL(origin + "/api/connector/activate", origin), origin);
  // An empty setting selects the built-in site even when a test origin is approved.
  EXPECT_EQ(OrvalingBaseURL("", origin), kWebSiteOrigin);
  EXPECT_THROW(OrvalingConnectorOrigin(origin + "/api/connector/activate/", origin), core::Error);
  EXPECT_THROW(OrvalingConnectorOrigin(origin, origin), core::Error);
  // An empty test origin must not turn the bare path into a match.
  EXPECT_THROW(OrvalingConnectorOrigin("/api/connector/activate", ""), core::Error);
}

}  // namespace
}  // namespace companyconnection
