/*
 * Checks the log's line format and its behaviour under several threads. Each test installs a sink
 * that keeps lines in memory, logs, and puts the previous sink back. The captured lines are read
 * only after that, when nothing writes to them any more.
 */
#include "internal/platform/core/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <mutex>
#include <thread>
#include <vector>

namespace core {
namespace {

class CaptureSink final : public LogSink {
 public:
  // Needs no lock of its own, since Log calls it under the log's mutex.
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(LogTest, LinesCarryLocalTimePrefixAndOneNewline) {
  auto capture = std::make_shared<CaptureSink>();
  auto previous = SetLogSink(capture);
  Log("plain message");
  Log("already ended\n");
  Logf("rfq database is at migration version {}", 15);
  // Getting the capture back proves it was installed; the message after this must miss it, so the
  // count stays at three.
  EXPECT_EQ(SetLogSink(previous), capture);
  Log("to the previous sink");

  ASSERT_EQ(capture->lines.size(), 3u);
  const RE2 prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
  std::string rest;
  ASSERT_TRUE(RE2::FullMatch(capture->lines[0], prefix, &rest));
  EXPECT_EQ(rest, "plain message");
  ASSERT_TRUE(RE2::FullMatch(capture->lines[1], prefix, &rest));
  EXPECT_EQ(rest, "already ended");
  ASSERT_TRUE(RE2::FullMatch(capture->lines[2], prefix, &rest));
  EXPECT_EQ(rest, "rfq database is at migration version 15");
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  auto capture = std::make_shared<CaptureSink>();
  auto previous = SetLogSink(capture);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) Logf("thread {} line {}", t, i);
    });
  }
  // Every writer must end before the sink is swapped and its vector read without a lock.
  for (auto& th : threads) th.join();
  SetLogSink(previous);
  // 4 threads with 100 messages each; a torn or merged line would fail the pattern below.
  ASSERT_EQ(capture->lines.size(), 400u);
  for (const auto& line : capture->lines) {
    EXPECT_TRUE(RE2::FullMatch(line, R"(\S+ \S+ thread \d line \d+\n)"))
        << line;
  }
}

}  // namespace
}  // namespace core
