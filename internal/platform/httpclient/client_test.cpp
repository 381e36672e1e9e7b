/*
 * Runs the client against a live server on a loopback port, started anew for each test. The
 * fixture's routes show what reached the server: /echo gives back the method, the Authorization
 * header and the body, while /to and /loop answer with redirects. /block and /hang hold their
 * answers until one shared future is released, which lets a test cancel or time out an exchange in
 * progress. That future must be released before the server is shut down and its thread joined.
 */
#include "internal/platform/httpclient/client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/platform/httpserver/router.h"
#include "internal/platform/httpserver/server.h"
#include "tests/matchers/error_kind.h"

namespace httpclient {
namespace {

using httpserver::Request;
using httpserver::Response;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("GET /ok", [](Response& w, Request&) { w.Write("0123456789"); });
    router_.Handle("/echo", [](Response& w, Request& r) {
      w.Header().Set("X-Method", r.Method());
      w.Header().Set("X-Auth", r.Header().Get("Authorization"));
      w.Write(r.ReadAll(1 << 20));
    });
    router_.Handle("/to/{code}", [this](Response& w, Request& r) {
      std::string target = r.Query().Get("host") == "other"
                               ? "http://localhost:" + Port() + "/echo"
                               : "/echo";
      w.Header().Set("Location", target);
      w.WriteHeader(std::stoi(r.PathValue("code")));
    });
    router_.Handle("GET /loop/{n}", [](Response& w, Request& r) {
      // /loop/0 points to /loop/1 and so on, so the chain has no end of its own and only the
      // redirect rule stops it.
      w.Header().Set("Location", "/loop/" + std::to_string(std::stoi(r.PathValue("n")) + 1));
      w.WriteHeader(302);
    });
    router_.Handle("GET /block", [this](Response& w, Request&) {
      // Tells the test that the request has arrived. A promise can be set only once, so a test may
      // request /block only once.
      entered_.set_value();
      released_.wait();
      w.Write("late");
    });
    router_.Handle("GET /hang", [this](Response& w, Request&) {
      released_.wait();
      w.Write("late");
    });
    server_ = std::make_unique<httpserver::Server>(router_);
    // Port 0 lets the system pick a free port. Listening before the thread starts means Addr() can
    // be used as soon as SetUp returns.
    server_->Listen("127.0.0.1:0");
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    // Setting a promise twice throws, so this is skipped when the test has already called
    // Release().
    if (!release_set_) release_.set_value();
    server_->Shutdown();
    thread_.join();
  }
  std::string Port() const {
    std::string a = server_->Addr();
    return a.substr(a.rfind(':') + 1);
  }
  std::string URL(const std::string& path) const { return "http://" + server_->Addr() + path; }
  void Release() {
    release_set_ = true;
    release_.set_value();
  }

  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
  std::promise<void> entered_;
  std::promise<void> release_;
  // Must stay below release_: members are initialised in the order of their declaration, and this
  // one takes its future from it.
  std::shared_future<void> released_ = release_.get_future().share();
  bool release_set_ = false;
};

TEST_F(ClientTest, RedirectsOnlyWhenAsked) {
  core::Context ctx;
  Client plain;
  auto res = plain.Get(ctx, URL("/to/302"));
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.Header("Location"), "/echo");

  Client follow({.redirect = FollowRedirects(3)});
  auto get = follow.Get(ctx, URL("/to/302"));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.url, URL("/echo"));

  // A 303 turns the POST into a GET without a body, while a 307 repeats both method and body.
  auto see_other = follow.Post(ctx, URL("/to/303"), "text/plain", "payload");
  EXPECT_EQ(see_other.Header("X-Method"), "GET");
  EXPECT_EQ(see_other.body, "");
  auto temporary = follow.Post(ctx, URL("/to/307"), "text/plain", "payload");
  EXPECT_EQ(temporary.Header("X-Method"), "POST");
  EXPECT_EQ(temporary.body, "payload");

  auto same_host = follow.Get(ctx, URL("/to/302"), {{"Authorization", "Bearer t"}});
  EXPECT_EQ(same_host.Header("X-Auth"), "Bearer t");
  // The credentials were meant for the first host, so they must not travel to another one.
  auto other_host = follow.Get(ctx, URL("/to/302?host=other"), {{"Authorization", "Bearer t"}});
  EXPECT_EQ(other_host.status, 200);
  EXPECT_EQ(other_host.Header("X-Auth"), "");

  try {
    // With a limit of 3, /loop/1, /loop/2 and /loop/3 are requested; the redirect to /loop/4
    // fails.
    follow.Get(ctx, URL("/loop/0"));
    ADD_FAILURE() << "redirect loop followed";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(ErrRedirect));
    EXPECT_EQ(e.Text(), "stopped after 3 redirects");
  }

  std::vector<std::string> seen;
  Client ruled({.redirect = [&](const std::string& next, const std::vector<std::string>& via) {
    seen = via;
    seen.push_back(next);
    return false;
  }});
  EXPECT_EQ(ruled.Get(ctx, URL("/to/301")).status, 301);
  // The rule saw one earlier URL, and an absolute target although the Location header held only
  // "/echo".
  EXPECT_EQ(seen, (std::vector<std::string>{URL("/to/301"), URL("/echo")}));
}

TEST_F(ClientTest, BodyCap) {
  core::Context ctx;
  // The cap is inclusive: ten bytes pass a cap of 10 and fail one of 9.
  EXPECT_EQ(Client({.max_body = 10}).Get(ctx, URL("/ok")).body, "0123456789");
  EXPECT_KIND(Client({.max_body = 9}).Get(ctx, URL("/ok")), ErrBodyTooLarge);
  httpclient::Response cut = Client({.max_body = 4, .cut_body = true}).Get(ctx, URL("/ok"));
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body, "0123");
}

TEST_F(ClientTest, CancellationAndTimeout) {
  auto [ctx, cancel] = core::Context().WithCancel();
  auto pending = std::async(std::launch::async, [&, c = ctx] { return Client().Get(c, URL("/block")); });
  // Without this wait, the cancellation could come before the request was sent and would not test
  // an exchange in progress.
  entered_.get_future().wait();
  cancel();
  EXPECT_KIND(pending.get(), core::ErrCanceled);

  EXPECT_KIND(Client({.timeout = std::chrono::milliseconds(50)}).Get(core::Context(), URL("/hang")), core::ErrDeadlineExceeded);
  // Lets the two handlers, whose clients have already given up, run to their end.
  Release();
}

TEST_F(ClientTest, TransportFailure) {
  std::string addr = server_->Addr();
  httpserver::Server other([](Response&, Request&) {});
  other.Listen("127.0.0.1:0");
  // Taken while the port is bound; after the shutdown nothing listens there, so connecting fails.
  std::string closed = "http://" + other.Addr() + "/";
  other.Shutdown();
  EXPECT_KIND(Client().Get(core::Context(), closed), ErrTransport);
  EXPECT_THROW(Client().Get(core::Context(), "ftp://" + addr + "/"), core::Error);
}

}  // namespace
}  // namespace httpclient
