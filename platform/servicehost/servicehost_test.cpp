/*
 * Exercises failure summaries, log rotation and service mode through the host's public functions.
 * The log tests work on real files in a fresh temporary folder that is removed after each test.
 * The service-mode tests pass a recorder where the notify function goes and compare the exact
 * sequence of messages. One of them sends a real SIGTERM to the test process, so it depends on
 * RunService turning that signal into a cancelled context.
 */
#include "platform/servicehost/servicehost.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace servicehost {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kStages = {"prepare database", "listen", "serve"};

// Only text before the first colon can name a stage, and it must match exactly: "listen" without a
// colon, a capital L, and a stage name after the colon give the fallback.
TEST(ServiceHostTest, FailureSummary) {
  struct {
    const char* text;
    const char* summary;
  } cases[] = {
      {"listen: address already in use", "listen"},
      {"  prepare database : DATABASE_URL is required", "prepare database"},
      {"listen", "application runtime failed"},
      {"Listen: x", "application runtime failed"},
      {"database password is secret: listen", "application runtime failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuntimeFailureSummary(c.text, kStages), c.summary) << c.text;
  }
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/servicelog-test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/api.log";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Fill(const std::string& path, size_t n) {
    std::ofstream(path, std::ios::binary) << std::string(n, 'x');
  }
  std::string dir_, path_;
};

TEST_F(LogFileTest, RotatesOnlyAboveFiveMiB) {
  Fill(path_, kRotateAboveBytes);
  ::close(OpenRotatingServiceLog(path_));
  EXPECT_EQ(fs::file_size(path_), kRotateAboveBytes);
  EXPECT_FALSE(fs::exists(path_ + ".1"));

  // A 3-byte backup already exists here, so the size check on it below shows that rotation
  // replaces an older backup.
  Fill(path_ + ".1", 3);
  Fill(path_, kRotateAboveBytes + 1);
  int fd = OpenRotatingServiceLog(path_);
  ASSERT_EQ(::write(fd, "a", 1), 1);
  ::close(fd);
  EXPECT_EQ(fs::file_size(path_ + ".1"), kRotateAboveBytes + 1);
  EXPECT_EQ(fs::file_size(path_), 1u);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LogFileTest, RefusesFolderAndMissingParent) {
  fs::create_directory(path_);
  try {
    OpenRotatingServiceLog(path_);
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Text(), "service log is not a regular file");
  }
  try {
    OpenRotatingServiceLog(dir_ + "/missing/api.log");
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Text().rfind("open service log: ", 0), 0u) << e.Text();
  }
}

// Keeps the first line of each message. The mutex makes it uncopyable, so the tests pass it with
// std::ref.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> messages;
  void operator()(std::string_view m) {
    std::lock_guard lock(mu);
    messages.emplace_back(m.substr(0, m.find('\n')));
  }
};

TEST(ServiceModeTest, ReadyThenStopRequest) {
  Recorder rec;
  Config cfg{"RFQ", {}, kStages};
  std::thread stopper;
  RunService(
      cfg,
      [&](const core::Context& ctx, const std::function<void()>& ready) {
        ready();
        ready();  // only the first call counts
        // The signal comes from a second thread while the runner polls. The thread object is
        // declared outside the runner so that it can be joined after RunService returns.
        stopper = std::thread([] { ::kill(::getpid(), SIGTERM); });
        while (!ctx.Cancelled()) ctx.SleepFor(std::chrono::milliseconds(5));
      },
      std::ref(rec));
  stopper.join();
  EXPECT_EQ(rec.messages, (std::vector<std::string>{
                              "STATUS=starting", "READY=1", "STOPPING=1"}));
}

TEST(ServiceModeTest, FailureIsSummarisedWithoutCause) {
  Recorder rec;
  Config cfg{"RFQ", {}, kStages};
  try {
    RunService(
        cfg,
        [](const core::Context&, const std::function<void()>&) {
          throw core::Error("listen: secret detail");
        },
        std::ref(rec));
    FAIL();
  } catch (const core::Error& e) {
    // The stage name survives, the text after the colon does not, and RFQ appears in lower case.
    EXPECT_TRUE(e.Is(ErrServiceFailed));
    EXPECT_EQ(e.Text(), "rfq service stopped with an error: listen");
  }
  EXPECT_EQ(rec.messages, std::vector<std::string>{"STATUS=starting"});
}

}  // namespace
}  // namespace servicehost
