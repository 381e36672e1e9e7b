/*
 * Starts public origins on loopback ports and talks to them over HTTP, or over a raw socket where
 * the client has to stall. A Recorder usually stands behind the origin and keeps the states it is
 * handed, which shows whether a request got through and with what. Each test declares its router
 * before the origin, because the origin holds a reference to it.
 */
#include "platform/companyconnection/public_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/platform/httpclient/client.h"
#include "internal/rfqproduct/rfqproduct.h"
#include "platform/product/product.h"
#include "platform/publicruntime/router.h"

namespace companyconnection {
namespace {

using namespace std::chrono_literals;

// Answers 200 and keeps the state it was handed.
struct Recorder : PublicOriginRouter {
  void ServePublicHTTP(httpserver::Response& w, httpserver::Request&,
                       const PublicOriginState& state) const override {
    std::lock_guard lock(mu);
    seen.push_back(state);
    if (replace) w.Header().Set("Cache-Control", "max-age=60");
    w.Write("ok");
  }
  // Mutable because the interface's handler is const, and locked because the handler does not run
  // on the test's thread.
  mutable std::mutex mu;
  mutable std::vector<PublicOriginState> seen;
  // Makes the recorder overwrite the Cache-Control value that the origin has already set.
  bool replace = false;
};

class PublicOriginTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { rfqproduct::Configure(); }

  httpclient::Response Get(const RunningOrigin& origin, httpclient::HeaderList headers = {}) {
    // Each request gets its own 10-second limit, so an origin that hangs fails the test instead of
    // blocking it.
    return client_.Get(ctx_.WithTimeout(10s), "http://" + origin.Addr() + "/health",
                       std::move(headers));
  }
  static void ExpectSecurityHeaders(const httpclient::Response& r) {
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    EXPECT_EQ(r.Header("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
  // The public router writes a policy of its own.
  static void ExpectRouterHeaders(const httpclient::Response& r) {
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    EXPECT_NE(r.Header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }

  core::Context ctx_;
  httpclient::Client client_;
};

TEST_F(PublicOriginTest, RouterSeesTheStateAndAnswersCarryTheHeaders) {
  Recorder router;
  auto origin = StartPublicOrigin(router, "127.0.0.1:0");
  EXPECT_TRUE(origin->Addr().starts_with("127.0.0.1:"));

  auto r = Get(*origin);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  ExpectSecurityHeaders(r);
  // A change shows from the next request on: the three requests see no hostname, then the
  // hostname, then the hostname with Ready set.
  origin->Configure("acme.example.com");
  Get(*origin);
  origin->MarkReady();
  Get(*origin);
  {
    // The block frees the lock before the next request; the handler takes the same mutex and could
    // not answer while the test held it.
    std::lock_guard lock(router.mu);
    ASSERT_EQ(router.seen.size(), 3u);
    EXPECT_EQ(router.seen[0].Hostname, "");
    EXPECT_FALSE(router.seen[0].Ready);
    EXPECT_EQ(router.seen[1].Hostname, "acme.example.com");
    EXPECT_FALSE(router.seen[1].Ready);
    EXPECT_EQ(router.seen[2].Hostname, "acme.example.com");
    EXPECT_TRUE(router.seen[2].Ready);
  }

  // The router may replace a header.
  router.replace = true;
  EXPECT_EQ(Get(*origin).Header("Cache-Control"), "max-age=60");

  EXPECT_FALSE(origin->Done().Fired());
  origin->Shutdown(ctx_.WithTimeout(10s));
  // Shutdown returns normally only after the signal has fired, so no further wait is needed here.
  EXPECT_TRUE(origin->Done().Fired());
  EXPECT_THROW(Get(*origin), core::Error);
}

TEST_F(PublicOriginTest, PublicRouterRefusesAForeignHost) {
  publicruntime::Router router = publicruntime::NewRouter({});
  auto origin = StartPublicOrigin(router, "127.0.0.1:0");
  origin->Configure("acme.example.com");
  // Only the Host header is foreign; the connection still goes to the origin's loopback address.
  auto foreign = Get(*origin, {{"Host", "other.example.com"}});
  EXPECT_EQ(foreign.status, 404);
  ExpectRouterHeaders(foreign);
  // Its own host before the tunnel is ready: not healthy.
  auto own = Get(*origin, {{"Host", "acme.example.com"}});
  EXPECT_EQ(own.status, 503);
  ExpectRouterHeaders(own);
}

TEST_F(PublicOriginTest, LimitsAndTheTakenPort) {
  Recorder router;
  auto origin = StartPublicOrigin(router, "127.0.0.1:0");
  try {
    // Asks for the exact address, port included, that the first origin still holds.
    StartPublicOrigin(router, origin->Addr());
    ADD_FAILURE() << "two origins on one port";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Text().starts_with("listen tcp " + origin->Addr())) << e.Text();
  }

  // An oversized header never reaches the router; one just within passes.
  auto big = Get(*origin, {{"X-Big", std::string(kPublicOriginMaxHeaderBytes, 'a')}});
  EXPECT_EQ(big.status, 431);
  {
    std::lock_guard lock(router.mu);
    EXPECT_TRUE(router.seen.empty());
  }
  // 15360 bytes leave 1024 for the rest of the request's header.
  auto within = Get(*origin, {{"X-Big", std::string(kPublicOriginMaxHeaderBytes - 1024, 'a')}});
  EXPECT_EQ(within.status, 200);
  std::lock_guard lock(router.mu);
  EXPECT_EQ(router.seen.size(), 1u);
}

TEST_F(PublicOriginTest, SlowHeaderIsCutOffAfterFiveSeconds) {
  Recorder router;
  auto origin = StartPublicOrigin(router, "127.0.0.1:0");
  std::string addr = origin->Addr();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Bounds the test: if the server never closed, the read would give up after 15 seconds and the
  // upper limit below would fail.
  timeval tv{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The blank line that ends a header is left out, so the server keeps waiting for more.
  std::string part = "GET /health HTTP/1.1\r\nHost: acme.example.com\r\n";
  ASSERT_EQ(write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  auto start = std::chrono::steady_clock::now();
  char buf[512];
  // Drops whatever the server sends and ends when it closes the connection or the read fails.
  while (read(fd, buf, sizeof buf) > 0) {
  }
  auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  // The limit is 5 seconds. The clock starts only after the write, so slightly less may be
  // measured, and the upper bound leaves room for a slow machine.
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 8s);
  std::lock_guard lock(router.mu);
  EXPECT_TRUE(router.seen.empty());
}

TEST_F(PublicOriginTest, ListensOnTheProductAddress) {
  Recorder router;
  std::shared_ptr<RunningOrigin> origin;
  try {
    origin = StartPublicOrigin(router);
  } catch (const core::Error& e) {
    // The address is fixed, so a port already taken on this machine skips the test instead of
    // failing it.
    GTEST_SKIP() << "public origin port in use here: " << e.Text();
  }
  // The literal pins the port itself; the comparison after it ties the origin to the product's
  // setting.
  EXPECT_EQ(origin->Addr(), "127.0.0.1:18093");
  EXPECT_EQ(origin->Addr(), product::PublicOriginAddress());
}

}  // namespace
}  // namespace companyconnection
