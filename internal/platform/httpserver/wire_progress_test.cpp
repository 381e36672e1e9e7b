// Progress over raw sockets: at the connection limit, connections that keep
// moving are never the ones closed to make room; and an answer a handler
// decided before its body turned out malformed is the one the client gets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/httpserver/router.h"
#include "internal/platform/httpserver/server.h"
#include "internal/platform/httpserver/wire_testing.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using namespace wiretest;
using SteadyClock = std::chrono::steady_clock;

// Sleeps until `done` bytes at `rate` bytes a second from `start` are due.
void Pace(SteadyClock::time_point start, uint64_t done, double rate) {
  std::this_thread::sleep_until(start + std::chrono::duration_cast<SteadyClock::duration>(
                                            std::chrono::duration<double>(double(done) / rate)));
}

// At a cap of 16, 20 idle connections arrive every second. A download and
// an upload moving at 2 MB/s and a header arriving a line every 200 ms go
// longer without progress than none of the idle ones, so they all finish,
// while the idle ones make room for each other.
TEST(WireProgressTest, AFloodOfIdleConnectionsNeverCutsOnesThatKeepMoving) {
  constexpr uint64_t kSize = 12 << 20;  // 6 s at the rate below
  constexpr double kRate = 2 << 20;
  constexpr int kLines = 30;  // 6 s at one line every 200 ms
  Router router;
  router.Handle("GET /big", [](Response& w, Request&) { w.Write(std::string(kSize, 'd')); });
  router.Handle("POST /up", [](Response& w, Request& r) {
    uint64_t n = 0;
    try {
      r.ReadBody(2 * kSize, [&](std::string_view chunk) {
        n += chunk.size();
        return true;
      });
      w.Write("got " + std::to_string(n));
    } catch (const core::Error&) {
      w.WriteHeader(422);
    }
  });
  // Counts the fields besides Host.
  router.Handle("GET /echo",
                [](Response& w, Request& r) { w.Write("lines " + std::to_string(r.Header().Fields().size() - 1)); });
  ServerOptions options;
  options.max_connections = 16;
  Running srv(router, options);

  std::latch moving(3);
  std::atomic<bool> done_moving{false};
  auto download = std::async(std::launch::async, [&] {
    int fd = Dial(srv.Port());
    SendAll(fd, "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string got;
    char buf[65536];
    auto start = SteadyClock::now();
    bool first = true;
    while (true) {
      Pace(start, got.size(), kRate);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 15000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
      if (first) moving.count_down();
      first = false;
      size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos && got.size() - head - 4 >= kSize) break;
    }
    ::close(fd);
    return got;
  });
  auto upload = std::async(std::launch::async, [&] {
    int fd = Dial(srv.Port());
    SendAll(fd, "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
    moving.count_down();
    std::string block(64 * 1024, 'u');
    auto start = SteadyClock::now();
    for (uint64_t sent = 0; sent < kSize; sent += block.size()) {
      Pace(start, sent, kRate);
      if (!SendAll(fd, block)) break;
    }
    std::string answer = ReadAnswer(fd, 15000ms, "\r\n\r\ngot");
    std::string rest = ReadUntilQuiet(fd, 200ms, 200ms).bytes;
    ::close(fd);
    return answer + rest;
  });
  auto header = std::async(std::launch::async, [&] {
    int fd = Dial(srv.Port());
    SendAll(fd, "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    moving.count_down();
    for (int i = 1; i <= kLines; ++i) {
      std::this_thread::sleep_for(200ms);
      if (!SendAll(fd, "X-Line-" + std::to_string(i) + ": x\r\n")) break;
    }
    SendAll(fd, "\r\n");
    std::string answer = ReadAnswer(fd, 15000ms, "lines");
    std::string rest = ReadUntilQuiet(fd, 200ms, 200ms).bytes;
    ::close(fd);
    return answer + rest;
  });
  // The flood starts once all three are under way.
  moving.wait();
  std::vector<int> idle;
  auto flood = std::async(std::launch::async, [&] {
    while (!done_moving) {
      idle.push_back(Dial(srv.Port()));
      std::this_thread::sleep_for(50ms);
    }
  });

  std::string got_down = download.get();
  std::string got_up = upload.get();
  std::string got_header = header.get();
  done_moving = true;
  flood.get();

  EXPECT_TRUE(got_down.starts_with("HTTP/1.1 200")) << got_down.substr(0, 200);
  size_t head = got_down.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(got_down.size() - head - 4, kSize);
  EXPECT_TRUE(got_up.starts_with("HTTP/1.1 200")) << got_up;
  EXPECT_NE(got_up.find("got " + std::to_string(kSize)), std::string::npos) << got_up;
  EXPECT_TRUE(got_header.starts_with("HTTP/1.1 200")) << got_header;
  EXPECT_NE(got_header.find("lines " + std::to_string(kLines)), std::string::npos) << got_header;
  // Far more idle connections came than fit: the oldest made room.
  ASSERT_GT(idle.size(), 40u);
  EXPECT_TRUE(ClosedWithin(idle.front(), 10000ms));
  EXPECT_FALSE(ClosedWithin(idle.back(), 200ms));
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(Probe(srv.Port()));
}

// A handler that answers without reading its chunked body has acted on the
// request: when the unread body then turns out malformed, whether it was
// there already, came while the handler ran or came after the answer, the
// client gets the handler's answer, and the connection closes.
TEST(WireProgressTest, AnAnswerDecidedBeforeTheBodyIsBadStands) {
  std::atomic<int> acted{0};
  std::promise<void> entered_p;
  std::shared_future<void> entered;
  std::promise<void> release_p;
  std::shared_future<void> release;
  Router router;
  router.Handle("POST /act", [&](Response& w, Request& r) {
    ++acted;
    if (r.Header().Get("X-Hold") == "1") {
      entered_p.set_value();
      release.wait();
    }
    w.WriteHeader(202);
    w.Write("acted");
  });
  Running srv(router);

  enum class When { kWithHeader, kWhileHandlerRuns, kAfterAnswer };
  struct Case {
    std::string name;
    std::string bad;  // body bytes after the header
    When when;
  } cases[] = {
      {"bad chunk size with the header", "-2\r\nab\r\n0\r\n\r\n", When::kWithHeader},
      {"bad chunk size while the handler runs", "zz\r\nab\r\n", When::kWhileHandlerRuns},
      {"bad chunk size after the answer", "3\r\nabc\r\nzz\r\n", When::kAfterAnswer},
      {"chunk data without its line end", "3\r\nabcX0\r\n\r\n", When::kWithHeader},
      {"endless chunk extension after the answer", "1;a=" + std::string(200000, 'b'), When::kAfterAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    acted = 0;
    entered_p = {};
    entered = entered_p.get_future().share();
    release_p = {};
    release = release_p.get_future().share();
    int fd = Dial(srv.Port());
    ASSERT_GE(fd, 0);
    std::string head = std::string("POST /act HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n") +
                       (c.when == When::kWhileHandlerRuns ? "X-Hold: 1\r\n" : "") + "\r\n";
    std::string got;
    switch (c.when) {
      case When::kWithHeader:
        SendAll(fd, head + c.bad);
        break;
      case When::kWhileHandlerRuns:
        SendAll(fd, head);
        ASSERT_EQ(entered.wait_for(15s), std::future_status::ready);
        SendAll(fd, c.bad);
        std::this_thread::sleep_for(100ms);  // the bytes reach the server first, most of the time
        release_p.set_value();
        break;
      case When::kAfterAnswer:
        SendAll(fd, head);
        got = ReadAnswer(fd, 15000ms, "acted");
        SendAll(fd, c.bad);
        break;
    }
    Received r = ReadUntilQuiet(fd, 5000ms);
    ::close(fd);
    got += r.bytes;
    EXPECT_EQ(acted.load(), 1);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 202")) << got.substr(0, 200);
    EXPECT_NE(got.find("acted"), std::string::npos) << got.substr(0, 200);
    EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << got.substr(0, 400);  // one answer only
    EXPECT_TRUE(r.closed);
  }
}

}  // namespace
}  // namespace httpserver
