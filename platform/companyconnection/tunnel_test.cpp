/*
 * Runs the tunnel against small fake programs, each named for the way it behaves, and checks the
 * error kinds, the exit detail, the timing and above all that the temporary folder goes away. The
 * fixture points TMPDIR at a fresh folder for each test, so whatever lies in it was made by the
 * code under test. The timing tests use the real limits, so the timeout and kill cases take many
 * seconds.
 */
#include "platform/companyconnection/tunnel.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/platform/core/text.h"
#include "internal/platform/process/process.h"
#include "internal/rfqproduct/rfqproduct.h"

namespace companyconnection {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Fake(const std::string& name) { return std::string(BH_FAKE_CLOUDFLARED_DIR) + "/" + name; }

// Each test gets its own temporary folder, so the tunnel's folder can be
// found and its removal checked.
class TunnelTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Keeps a write to a closed pipe from ending the test program by signal.
    process::IgnoreSigpipe();
    // Sets the product whose slug starts the folder's name; a test below expects "rfq-".
    rfqproduct::Configure();
  }
  void SetUp() override {
    char dir[] = "/tmp/tunnel-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    tmp_ = dir;
    // std::filesystem::temp_directory_path reads TMPDIR, which is how PrepareCloudflared ends up
    // in this folder.
    setenv("TMPDIR", dir, 1);
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    fs::remove_all(tmp_);
  }

  std::vector<fs::path> Folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path());
    return out;
  }
  fs::path OnlyFolder() const {
    auto f = Folders();
    // A failed EXPECT doesn't stop the test, so the return below must still cope with an empty
    // list.
    EXPECT_EQ(f.size(), 1u);
    return f.empty() ? fs::path() : f[0];
  }
  // Expects Start to fail with the kind; returns the error's text.
  std::string StartFails(const std::string& fake, const core::ErrorKind& kind,
                         const core::Context& ctx = {}) {
    auto prepared = PrepareCloudflared(Fake(fake));
    try {
      prepared->Start(ctx, "tok");
      ADD_FAILURE() << fake << " became ready";
    } catch (const core::Error& e) {
      EXPECT_TRUE(e.Is(kind)) << e.Text();
      // `prepared` is still alive here, so an empty folder list shows that the failed Start did
      // the removal and not the destructor.
      EXPECT_TRUE(Folders().empty()) << fake << " left its folder";
      return e.Text();
    }
    return "";
  }

  std::string tmp_;
  core::Context ctx_;
};

TEST_F(TunnelTest, PreparationMakesAPrivateFolderThatDiscardRemoves) {
  for (std::string relative : {"cloudflared", "./bin/cloudflared"}) {
    try {
      PrepareCloudflared(relative);
      ADD_FAILURE() << relative;
    } catch (const core::Error& e) {
      EXPECT_TRUE(e.Is(ErrCloudflaredPathNotAbsolute));
      EXPECT_EQ(e.Text(), "cloudflared path is not absolute");
    }
  }
  // Copied into a string before setenv, which may invalidate the pointer getenv gave.
  std::string path = getenv("PATH");
  // The search path now names only the empty test folder, so the lookup can't find the program.
  setenv("PATH", tmp_.c_str(), 1);
  EXPECT_THROW(PrepareCloudflared(""), core::Error);
  setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(Folders().empty());

  // The program doesn't exist, yet preparation succeeds: only the path's form is checked until
  // Start.
  auto prepared = PrepareCloudflared("/nowhere/cloudflared");
  fs::path folder = OnlyFolder();
  EXPECT_TRUE(folder.filename().string().starts_with("rfq-cloudflared-"));
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  prepared->Discard();
  EXPECT_TRUE(Folders().empty());
  try {
    prepared->Start(ctx_, "tok");
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(ErrCloudflaredPreflightUnavailable));
  }

  // Never started: going away removes the folder; a missing program fails
  // the start and removes it too.
  PrepareCloudflared("/nowhere/cloudflared");
  // The unused result above was destroyed at the end of its statement, and that alone discards the
  // folder.
  EXPECT_TRUE(Folders().empty());
  try {
    PrepareCloudflared("/nowhere/cloudflared")->Start(ctx_, "tok");
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(process::ErrStart)) << e.Text();
  }
  EXPECT_TRUE(Folders().empty());
}

TEST_F(TunnelTest, ReadyTunnelRunsWithItsOwnCommandLineAndStopsOnce) {
  auto prepared = PrepareCloudflared(Fake("good"));
  std::shared_ptr<RunningTunnel> tunnel = prepared->Start(ctx_, "tok-123");
  // The fake refuses any other command line; it reports its environment.
  EXPECT_EQ(tunnel->ExitDetail(), R"(running; cloudflared said: "env: TUNNEL_TOKEN=tok-123,")");
  fs::path pid_file = OnlyFolder() / "cloudflared.pid";
  struct stat st {};
  ASSERT_EQ(stat(pid_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(tunnel->Done().Fired());
  // The folder was handed over by the first start, so this one is refused without touching the
  // running tunnel.
  EXPECT_THROW(prepared->Start(ctx_, "tok-123"), core::Error);
  prepared->Discard();  // the running tunnel owns the folder now
  EXPECT_EQ(Folders().size(), 1u);

  auto stop = [&] { tunnel->Stop(ctx_); };
  // Both calls may arrive together. The single "interrupted" in the detail below shows that they
  // shared one stop sequence.
  auto a = std::async(std::launch::async, stop);
  auto b = std::async(std::launch::async, stop);
  a.get();
  b.get();
  EXPECT_TRUE(tunnel->Done().Fired());
  EXPECT_TRUE(Folders().empty());
  // Interrupted once, and it went quietly.
  EXPECT_EQ(tunnel->ExitDetail(),
            R"(exited: <nil>; cloudflared said: "env: TUNNEL_TOKEN=tok-123, | interrupted")");
  // Stopped already: no new wait for the process (that would take seconds).
  auto start = Clock::now();
  tunnel->Stop(ctx_);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(TunnelTest, ReadinessFailuresStopTheProcessAndRemoveTheFolder) {
  std::string mismatch = StartFails("wrong-pid", ErrCloudflaredPidfileMismatch);
  EXPECT_TRUE(mismatch.starts_with("cloudflared pidfile mismatch (exited: ")) << mismatch;

  // Adds up to 1573 bytes: 23 for the first line, 1500 x's and 50 for the rest.
  std::string said = "env: TUNNEL_TOKEN=tok,\n" + std::string(1500, 'x') +
                     "\nfailed to connect\n\tunauthorized: \"invalid token\"\n";
  // The last 1024 bytes are 974 x's and the closing 50, so the line with the environment is cut
  // away.
  std::string tail = said.substr(said.size() - 1024);
  // The final line feed is trimmed from the detail, so it must not turn into a separator here.
  tail.pop_back();
  size_t at;
  while ((at = tail.find('\n')) != std::string::npos) tail.replace(at, 1, " | ");
  EXPECT_EQ(StartFails("exits-early", ErrCloudflaredExitedBeforeReadiness),
            "cloudflared exited before readiness (exited: exit status 1; cloudflared said: " +
                core::QuoteText(tail) + ")");
  // Checks the expected text itself: only line feeds are replaced, and the tab after one stays.
  EXPECT_NE(tail.find(" | \tunauthorized"), std::string::npos);

  // The cancellation comes after 300 ms, far inside the 20 s readiness time, so a quick end can
  // only come from the context.
  auto [ctx, cancel] = ctx_.WithCancel();
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  auto start = Clock::now();
  std::string canceled = StartFails("never-ready", ErrCloudflaredStartupCanceled, ctx);
  canceller.join();
  EXPECT_LT(Clock::now() - start, 5s) << canceled;
  // "exited" shows that the process was really stopped, although the context given to Start was
  // already canceled.
  EXPECT_TRUE(canceled.starts_with("cloudflared startup canceled (exited: ")) << canceled;
}

TEST_F(TunnelTest, NoPidFileWithinTwentySecondsIsATimeout) {
  auto start = Clock::now();
  std::string text = StartFails("never-ready", ErrCloudflaredReadinessTimeout);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 20s);
  // Leaves 4 s beyond the readiness time for the stop and the folder's removal.
  EXPECT_LT(took, 24s);
  EXPECT_TRUE(text.starts_with("cloudflared readiness timeout (exited: <nil>; ")) << text;
}

TEST_F(TunnelTest, ProcessThatIgnoresTheInterruptIsKilledAfterFiveSeconds) {
  auto tunnel = PrepareCloudflared(Fake("ignores-interrupt"))->Start(ctx_, "tok");
  auto start = Clock::now();
  tunnel->Stop(ctx_);
  auto took = Clock::now() - start;
  // The lower bound proves that the process got its full grace period; the upper one leaves 3 s
  // for the kill and the cleanup.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(tunnel->ExitDetail().starts_with("exited: signal: killed; ")) << tunnel->ExitDetail();
  EXPECT_TRUE(Folders().empty());

  // A caller may give up waiting; the stop goes on without it.
  auto again = PrepareCloudflared(Fake("ignores-interrupt"))->Start(ctx_, "tok");
  try {
    // 200 ms is well short of the 5 s grace period, so this call gives up while the stop sequence
    // is still waiting.
    again->Stop(ctx_.WithTimeout(200ms));
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(core::ErrDeadlineExceeded));
  }
  // Joins the sequence the first call began and sees its result, free of the first caller's
  // deadline.
  again->Stop(ctx_);
  EXPECT_TRUE(again->Done().Fired());
}

TEST_F(TunnelTest, EndOfTheProcessOrItsContextFiresDone) {
  // Dies by itself.
  auto tunnel = PrepareCloudflared(Fake("good"))->Start(ctx_, "tok");
  // The pid is read from the tunnel's own file, so the signal reaches the process without the
  // tunnel knowing.
  std::ifstream in(OnlyFolder() / "cloudflared.pid");
  int pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(tunnel->Done().Wait(ctx_.WithTimeout(10s)));
  EXPECT_TRUE(Folders().empty());
  EXPECT_TRUE(tunnel->ExitDetail().starts_with("exited: signal: terminated; "))
      << tunnel->ExitDetail();
  // Nothing is left to stop: the call must return without an error.
  tunnel->Stop(ctx_);

  // Its context (the connector's lifecycle) ends: interrupted.
  auto [ctx, cancel] = ctx_.WithCancel();
  auto bound = PrepareCloudflared(Fake("good"))->Start(ctx, "tok");
  cancel();
  // Waits under ctx_, because the tunnel's own context is already canceled and would end the wait
  // at once.
  ASSERT_TRUE(bound->Done().Wait(ctx_.WithTimeout(10s)));
  // The outcome names the context's end, where a stop through Stop gave <nil>; the output shows
  // the same interrupt.
  EXPECT_EQ(bound->ExitDetail(),
            R"(exited: context canceled; cloudflared said: "env: TUNNEL_TOKEN=tok, | interrupted")");
  EXPECT_TRUE(Folders().empty());
}

}  // namespace
}  // namespace companyconnection
