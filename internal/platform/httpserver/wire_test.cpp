// Raw requests over a socket: framing, refusals, pipelining, body bounds and
// connection limits, checked by the bytes that come back and by whether the
// server closes the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/httpserver/multipart.h"
#include "internal/platform/httpserver/router.h"
#include "internal/platform/httpserver/server.h"
#include "internal/platform/httpserver/static.h"
#include "internal/platform/httpserver/wire_testing.h"
#include "tests/matchers/host.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using namespace wiretest;

Router TestRouter() {
  Router router;
  router.Handle("GET /echo", [](Response& w, Request& r) {
    w.Write("host=" + r.Host() + " header=" + r.Header().Get("Host") + " path=" + r.Target());
  });
  router.Handle("POST /read", [](Response& w, Request& r) {
    try {
      w.Write("read " + std::to_string(r.ReadAll(1 << 20).size()));
    } catch (const core::Error& e) {
      w.WriteHeader(e.Is(ErrBodyTooLarge) ? 413 : 422);
    }
  });
  router.Handle("POST /refuse", [](Response& w, Request&) { w.WriteHeader(401); });
  router.Handle("GET /inject", [](Response& w, Request&) {
    w.Header().Set("X-Bad", "a\r\nSet-Cookie: evil=1");
    w.Header().Set("X-Good", "fine");
    w.Write("ok");
  });
  return router;
}

TEST(WireTest, FramingAndRefusals) {
  Router router = TestRouter();
  std::string root = ::testing::TempDir() + "wire-static-" + std::to_string(::getpid());
  std::filesystem::create_directories(root + "/web");
  std::ofstream(root + "/web/index.html") << "index";
  std::ofstream(root + "/secret.txt") << "secret";
  router.Handle("GET /", FileServer(root + "/web"));
  Running srv(router);

  const std::string h = "Host: 127.0.0.1\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;  // prefix of the first answer
    bool closes;
    std::string body_has = {};
    std::string never = {};  // bytes the answer must not hold
  } cases[] = {
      {"plain", "GET /echo HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 200", false, "host=127.0.0.1"},
      {"negative length", "POST /read HTTP/1.1\r\n" + h + "Content-Length: -1\r\n\r\n", "HTTP/1.1 400", true},
      {"overflowing length",
       "POST /read HTTP/1.1\r\n" + h + "Content-Length: 99999999999999999999999\r\n\r\n", "HTTP/1.1 400", true},
      {"two lengths",
       "POST /read HTTP/1.1\r\n" + h + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.1 400", true},
      {"length and chunked",
       "POST /read HTTP/1.1\r\n" + h + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400", true},
      {"unknown coding", "POST /read HTTP/1.1\r\n" + h + "Transfer-Encoding: xchunked\r\n\r\n", "HTTP/1.1 501", true},
      {"chunked not last",
       "POST /read HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked, identity\r\n\r\n", "HTTP/1.1 400", true},
      {"bad chunk size",
       "POST /read HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n-2\r\nab\r\n0\r\n\r\n",
       "HTTP/1.1 400", true},
      // A handler that answered without reading the body has acted: its
      // answer stands, and the malformed body closes the connection.
      {"bad chunk size, body unread",
       "POST /refuse HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n-2\r\nab\r\n0\r\n\r\n",
       "HTTP/1.1 401", true},
      {"chunked body", "POST /read HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200", false, "read 3"},
      // A chunk line or a trailer section is held whole until it ends: past
      // the header limit it is refused, not buffered without end.
      {"endless chunk extension",
       "POST /read HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n1;a=" + std::string(200000, 'b'),
       "HTTP/1.1 400", true},
      {"endless chunk extension, body unread",
       "POST /refuse HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n1;a=" + std::string(200000, 'b'),
       "HTTP/1.1 401", true},
      {"endless trailer",
       "POST /read HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " +
           std::string(200000, 'b'),
       "HTTP/1.1 400", true},
      {"two hosts", "GET /echo HTTP/1.1\r\n" + h + "Host: evil.example\r\n\r\n", "HTTP/1.1 400", true},
      {"no host", "GET /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 400", true},
      {"blank in a name", "GET /echo HTTP/1.1\r\n" + h + "X Y: 1\r\n\r\n", "HTTP/1.1 400", true},
      {"bare CR in a value", "GET /echo HTTP/1.1\r\n" + h + "X-A: 1\r2\r\n\r\n", "HTTP/1.1 400", true},
      {"NUL in a value", "GET /echo HTTP/1.1\r\n" + h + std::string("X-A: 1\0" "2\r\n\r\n", 12), "HTTP/1.1 400", true},
      {"HTTP/2.0 line", "GET /echo HTTP/2.0\r\n" + h + "\r\n", "HTTP/1.1 400", true},
      {"huge header", "GET /echo HTTP/1.1\r\n" + h + "X-A: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431", true},
      {"absolute form names the host",
       "GET http://evil.example:80/echo HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 200", false,
       "host=evil.example:80 header=evil.example:80"},
      {"NUL in the path", "GET /..%00/ HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 400", true, "", "secret"},
      {"only NUL", "GET /%00 HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 400", true},
      {"line break in the path",
       "GET /%00/%0d%0aSet-Cookie:%20rfq_local_csrf=evil HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 400", true, "",
       "Set-Cookie"},
      {"injected answer header", "GET /inject HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 200", false, "X-Good: fine",
       "Set-Cookie"},
      {"unread large body closes",
       "POST /refuse HTTP/1.1\r\n" + h + "Content-Length: 1000000000\r\n\r\n" + std::string(1000, 'x'),
       "HTTP/1.1 401", true, "Connection: close"},
      {"refused with 405 before the body",
       "POST /nothing HTTP/1.1\r\n" + h + "Content-Length: 1000000000\r\n\r\n", "HTTP/1.1 405", true},
      {"over the cap", "POST /read HTTP/1.1\r\n" + h + "Content-Length: 2000000\r\n\r\n" + std::string(1100000, 'x'),
       "HTTP/1.1 413", true},
      {"HTTP/1.0 closes", "GET /echo HTTP/1.0\r\n\r\n", "HTTP/1.1 200", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Dial(srv.Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, c.request);
    Received r = ReadUntilQuiet(fd, c.closes ? 5000ms : 500ms);
    ::close(fd);
    EXPECT_TRUE(r.bytes.starts_with(c.status_line)) << r.bytes.substr(0, 200);
    EXPECT_EQ(r.closed, c.closes) << r.bytes.substr(0, 200);
    if (!c.body_has.empty()) {
      EXPECT_NE(r.bytes.find(c.body_has), std::string::npos) << r.bytes;
    }
    if (!c.never.empty()) {
      EXPECT_EQ(r.bytes.find(c.never), std::string::npos) << r.bytes;
    }
    // Exactly one answer per request.
    EXPECT_EQ(r.bytes.find("HTTP/1.1 ", 1), std::string::npos) << r.bytes;
  }
  std::filesystem::remove_all(root);
}

// A header that comes in pieces, as from a slow client or over a network
// with small segments: the pauses let the server read each piece alone.
TEST(WireTest, HeaderArrivingInPiecesIsReadOnce) {
  Running srv(TestRouter());
  auto send_pieces = [&](const std::vector<std::string>& pieces) {
    int fd = Dial(srv.Port());
    EXPECT_GE(fd, 0);
    for (const auto& piece : pieces) {
      SendAll(fd, piece);
      std::this_thread::sleep_for(30ms);
    }
    Received r = ReadUntilQuiet(fd, 500ms);
    ::close(fd);
    return r;
  };
  const std::string h = "Host: 127.0.0.1\r\n";
  Received split = send_pieces(
      {"POST /read HTTP/1.1\r\n", h + "Content-Le", "ngth: 5\r\n", "\r\nhel", "lo"});
  EXPECT_TRUE(split.bytes.starts_with("HTTP/1.1 200")) << split.bytes;
  EXPECT_NE(split.bytes.find("read 5"), std::string::npos) << split.bytes;
  EXPECT_FALSE(split.closed);

  // The header limit counts every piece: 6 fields of 10,000 bytes fit in
  // 64 KiB, 7 do not.
  for (int fields : {6, 7}) {
    SCOPED_TRACE(fields);
    std::vector<std::string> pieces = {"GET /echo HTTP/1.1\r\n" + h};
    for (int i = 0; i < fields; ++i) pieces.push_back("X-A: " + std::string(9993, 'a') + "\r\n");
    pieces.push_back("\r\n");
    Received r = send_pieces(pieces);
    EXPECT_TRUE(r.bytes.starts_with(fields == 6 ? "HTTP/1.1 200" : "HTTP/1.1 431"))
        << r.bytes.substr(0, 200);
  }
}

TEST(WireTest, PipelinedRequestsAreAnsweredInOrderWithoutStalls) {
  Running srv(TestRouter());
  int fd = Dial(srv.Port());
  ASSERT_GE(fd, 0);
  std::string batch;
  for (const char* p : {"/echo?1", "/echo?2", "/echo?3"}) {
    batch += std::string("GET ") + p + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  batch += "POST /read HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello";
  batch += "GET /echo?4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  SendAll(fd, batch);
  Received r = ReadUntilQuiet(fd, 500ms);
  EXPECT_FALSE(r.closed);
  size_t at = 0;
  for (const char* want : {"path=/echo?1", "path=/echo?2", "path=/echo?3", "read 5", "path=/echo?4"}) {
    size_t found = r.bytes.find(want, at);
    EXPECT_NE(found, std::string::npos) << want << " in " << r.bytes;
    if (found != std::string::npos) at = found;
  }

  // One connection, one request at a time: no delayed acknowledgement stall
  // (about 40 ms a request when an answer goes out in two small writes).
  // The median round shows it however busy the machine is.
  constexpr int kRounds = 200;
  std::vector<std::chrono::steady_clock::duration> rounds;
  for (int i = 0; i < kRounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    SendAll(fd, "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string got;
    char buf[4096];
    while (got.find("path=/echo") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, size_t(n));
    }
    rounds.push_back(std::chrono::steady_clock::now() - start);
  }
  std::nth_element(rounds.begin(), rounds.begin() + kRounds / 2, rounds.end());
  EXPECT_LT(rounds[kRounds / 2], 20ms);
  ::close(fd);
}

TEST(WireTest, AGigabyteBodyIsStreamedNotHeld) {
  std::atomic<uint64_t> counted{0};
  Router router;
  router.Handle("POST /count", [&](Response& w, Request& r) {
    uint64_t n = 0;
    r.ReadBody(size_t(2) << 30, [&](std::string_view chunk) {
      n += chunk.size();
      return true;
    });
    counted = n;
    w.Write("counted");
  });
  Running srv(router);
  constexpr uint64_t kSize = uint64_t(1) << 30;

  bhtest::ResidentPeak memory;
  int fd = Dial(srv.Port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
  std::string block(1 << 20, 'b');
  for (uint64_t sent = 0; sent < kSize; sent += block.size()) ASSERT_TRUE(SendAll(fd, block));
  Received r = ReadUntilQuiet(fd, 500ms);
  ::close(fd);
  memory.Stop();
  EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 200")) << r.bytes;
  EXPECT_EQ(counted.load(), kSize);
  EXPECT_LT(memory.Growth(), int64_t(64) << 20);
  EXPECT_LT(bhtest::ResidentBytes() - memory.Before(), int64_t(64) << 20);
}


// Clients that send a body slowly or take no answer hold no thread: an
// answer decided before the body goes out at once, the rest of the body is
// dropped on the event loop within a bounded time, and an answer the client
// does not take waits on the event loop.
TEST(WireTest, SlowClientsHoldNoThread) {
  Router router = TestRouter();
  router.Handle("GET /big", [](Response& w, Request&) { w.Write(std::string(4 << 20, 'b')); });
  Running srv(router);
  ASSERT_TRUE(Probe(srv.Port()));
  const int before = ProcessThreads();

  std::vector<int> slow_bodies, non_readers;
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 200; ++i) {
    int fd = Dial(srv.Port());
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    SendAll(fd, "POST /refuse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nab");
    std::string answer = ReadAnswer(fd);
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start));
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
    slow_bodies.push_back(fd);
  }
  for (int i = 0; i < 50; ++i) {
    int fd = Dial(srv.Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    non_readers.push_back(fd);
  }
  // Not held for the body: a handler waiting for it would wait out the
  // body rate's 10 s grace.
  EXPECT_LT(slowest, 5000ms);
  EXPECT_TRUE(Probe(srv.Port()));
  // Threads added while the large answers were built leave again.
  int threads = ProcessThreads();
  for (int i = 0; i < 300 && threads > before + 4; ++i) {
    std::this_thread::sleep_for(50ms);
    threads = ProcessThreads();
  }
  EXPECT_LE(threads, before + 4);

  // The unread bodies are dropped for a few seconds at most.
  EXPECT_TRUE(ClosedWithin(slow_bodies.front(), 15000ms));
  for (int fd : slow_bodies) ::close(fd);
  for (int fd : non_readers) ::close(fd);
  EXPECT_TRUE(Probe(srv.Port()));
}

TEST(WireTest, DeadlinesCutSlowHeadersAndTricklingBodies) {
  ServerOptions options;
  options.header_timeout = 1s;
  options.min_body_rate = 1000;
  options.body_rate_grace = 1s;
  Running srv(TestRouter(), options);
  struct Case {
    std::string name;
    std::string first;
    std::string trickle;  // sent every 100 ms
    std::string answer;   // what comes back before the close
  } cases[] = {
      {"header a line at a time", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-A: 1\r\n", ""},
      {"body a byte at a time", "POST /read HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n", "b",
       "HTTP/1.1 422"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Dial(srv.Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, c.first);
    auto start = std::chrono::steady_clock::now();
    std::string got;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < 20s) {
      if (!SendAll(fd, c.trickle)) break;
      Received r = ReadUntilQuiet(fd, 100ms, 100ms);
      got += r.bytes;
      closed = r.closed;
    }
    closed = closed || ClosedWithin(fd, 5000ms);
    ::close(fd);
    EXPECT_TRUE(closed);
    // Cut off after about a second, where nothing would stop it otherwise.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_TRUE(got.starts_with(c.answer)) << got;
    if (c.answer.empty()) {
      EXPECT_EQ(got, "");
    }
  }
}

TEST(WireTest, AtTheConnectionLimitTheLongestWaitingMakesRoom) {
  std::latch entered(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Router router = TestRouter();
  router.Handle("GET /hold", [&](Response& w, Request&) {
    entered.count_down();
    released.wait();
    w.Write("held");
  });
  ServerOptions options;
  options.max_connections = 40;
  options.idle_timeout = 60s;
  Running srv(router, options);

  // A flood of unfinished headers fills the limit; every probe still gets
  // through, each in place of the oldest of the flood.
  std::vector<int> flood;
  for (int i = 0; i < 40; ++i) {
    int fd = Dial(srv.Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    flood.push_back(fd);
    // Apart enough that the server sees them in order on a busy machine.
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(Probe(srv.Port())) << i;
  EXPECT_TRUE(ClosedWithin(flood.front(), 10000ms));
  EXPECT_FALSE(ClosedWithin(flood.back(), 200ms));
  for (int fd : flood) ::close(fd);

  // Connections busy with a request are never closed for a newcomer: with
  // every place taken by one, a new connection is closed at once.
  std::this_thread::sleep_for(200ms);
  std::vector<int> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(Dial(srv.Port()));
    SendAll(busy.back(), "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  entered.wait();
  std::vector<int> idle;
  for (int i = 0; i < 38; ++i) {
    idle.push_back(Dial(srv.Port()));
    SendAll(idle.back(), kGet);
    EXPECT_TRUE(ReadAnswer(idle.back()).starts_with("HTTP/1.1 200"));
  }
  EXPECT_TRUE(Probe(srv.Port()));  // takes the place of the oldest idle one
  EXPECT_TRUE(ClosedWithin(idle.front(), 10000ms));
  release.set_value();
  for (int fd : busy) EXPECT_NE(ReadUntilQuiet(fd, 500ms).bytes.find("held"), std::string::npos);

  // Idle keep-alive connections do not hold the stop up (they would for
  // their 60 s idle timeout).
  auto start = std::chrono::steady_clock::now();
  srv.server().Shutdown();
  srv.thread().join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(ClosedWithin(busy.front(), 5000ms));
  for (int fd : busy) ::close(fd);
  for (int fd : idle) ::close(fd);
}

// Handlers waiting for trickling bodies each hold a thread: only so many
// wait at once, and at the connection limit such a wait makes room like an
// idle connection. Either way the client that has gone longest without
// sending is cut off, and its handler's read fails.
TEST(WireTest, WaitsForSlowBodiesAreBoundedAndMakeRoom) {
  std::atomic<int> failed_reads{0};
  Router router = TestRouter();
  router.Handle("POST /body", [&](Response& w, Request& r) {
    try {
      w.Write("read " + std::to_string(r.ReadAll(1 << 20).size()));
    } catch (const core::Error& e) {
      if (e.Is(ErrBodyRead)) ++failed_reads;
      w.WriteHeader(422);
    }
  });
  const std::string slow_body = "POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nab";
  struct Case {
    std::string name;
    size_t max_body_waits;
    size_t max_connections;
    int clients;
  } cases[] = {
      {"more waits than allowed", 8, 10000, 60},
      {"at the connection limit", 256, 20, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failed_reads = 0;
    ServerOptions options;
    options.max_body_waits = c.max_body_waits;
    options.max_connections = c.max_connections;
    Running srv(router, options);
    ASSERT_TRUE(Probe(srv.Port()));
    const int before = ProcessThreads();
    std::vector<int> fds;
    for (int i = 0; i < c.clients; ++i) {
      int fd = Dial(srv.Port());
      ASSERT_GE(fd, 0);
      SendAll(fd, slow_body);
      fds.push_back(fd);
      std::this_thread::sleep_for(20ms);  // seen in order on a busy machine
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(Probe(srv.Port()));
    EXPECT_TRUE(ClosedWithin(fds.front(), 15000ms));
    EXPECT_FALSE(ClosedWithin(fds.back(), 200ms));
    EXPECT_GT(failed_reads.load(), 0);
    // A loop's spare thread for each held one, and a few on their way out.
    EXPECT_LE(ProcessThreads(), before + 2 * int(std::min<size_t>(c.max_body_waits, c.clients)) + 4);
    // The youngest still completes its request.
    SendAll(fds.back(), std::string(98, 'b'));
    EXPECT_NE(ReadUntilQuiet(fds.back(), 500ms).bytes.find("read 100"), std::string::npos);
    for (int fd : fds) ::close(fd);
  }
}

// A client that takes its answer too slowly is cut off, and at the
// connection limit the one that has gone longest without taking any makes
// room; one that keeps up gets the whole answer.
TEST(WireTest, ClientsThatTakeNoAnswerAreCutOff) {
  constexpr size_t kBig = 8 << 20;
  Router router = TestRouter();
  router.Handle("GET /big", [](Response& w, Request&) { w.Write(std::string(kBig, 'b')); });
  ServerOptions options;
  options.max_connections = 8;
  options.min_send_rate = 256 * 1024;
  options.send_rate_grace = 1s;
  Running srv(router, options);
  // Small receive buffers, so an answer cannot all go into the kernel.
  auto ask_big = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(srv.Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    SendAll(fd, "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return fd;
  };
  // Reads at most `pace` bytes a second until the server closes or the
  // answer is in; what came.
  auto take = [](int fd, double pace) {
    std::string got;
    char buf[65536];
    auto start = std::chrono::steady_clock::now();
    while (got.size() < kBig) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(double(got.size()) / pace)));
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  };

  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    fds.push_back(ask_big());
    std::this_thread::sleep_for(20ms);
  }
  // Each answer has begun, so each waits on its client, not on a handler
  // that a busy machine has yet to run.
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30000), 1);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Probe(srv.Port()));  // in place of the oldest
  // Cut off after about a second; room for a busy machine.
  std::this_thread::sleep_for(5000ms);
  for (int fd : fds) {
    EXPECT_LT(take(fd, 1e9).size(), kBig);
    ::close(fd);
  }

  // Well over the least rate: the whole answer.
  int fd = ask_big();
  EXPECT_GE(take(fd, 4 << 20).size(), kBig);
  ::close(fd);
}

// After an answer that closes the connection, a client that keeps sending
// fast must not keep its event loop from the other connections.
TEST(WireTest, AFloodWhileLingeringLeavesOthersTheirTurn) {
  Running srv(TestRouter());
  std::vector<int> probes;  // spread over every event loop
  for (int i = 0; i < 32; ++i) probes.push_back(Dial(srv.Port()));
  int fd = Dial(srv.Port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "POST /refuse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n");
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::string junk(1 << 20, 'x');
    while (!stop && ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  std::this_thread::sleep_for(300ms);
  auto worst = 0ms;
  for (int round = 0; round < 3; ++round) {
    for (int p : probes) {
      auto start = std::chrono::steady_clock::now();
      SendAll(p, kGet);
      std::string got = ReadAnswer(p, 5000ms, "path=/echo");
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
      worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start));
    }
  }
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  flood.join();
  ::close(fd);
  for (int p : probes) ::close(p);
  // Held up by the flood, a probe would wait out the 2 s linger.
  EXPECT_LT(worst, 1500ms);
}

TEST(WireTest, UnfinishedHeadersShareABoundedAllowance) {
  ServerOptions options;
  options.max_header_bytes_total = 256 * 1024;
  Running srv(TestRouter(), options);
  // 16 headers of 30 KB stopped short: the oldest go until the rest fit.
  std::vector<int> fds;
  for (int i = 0; i < 16; ++i) {
    int fd = Dial(srv.Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: " + std::string(30000, 'a'));
    fds.push_back(fd);
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_TRUE(ClosedWithin(fds.front(), 10000ms));
  EXPECT_FALSE(ClosedWithin(fds.back(), 200ms));
  // The youngest still completes its request.
  SendAll(fds.back(), "\r\n\r\n");
  EXPECT_TRUE(ReadAnswer(fds.back()).starts_with("HTTP/1.1 200"));
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(Probe(srv.Port()));
}

// A handler that waits on its request's context sees the client go away;
// pipelined bytes of the next request are no such sign.
TEST(WireTest, AClientThatGoesAwayCancelsItsRequest) {
  std::atomic<int> entered{0};
  std::atomic<bool> cancelled{false};
  std::atomic<int64_t> cancelled_after_ms{-1};
  Router router = TestRouter();
  auto wait_on_context = [&](Response& w, Request& r, std::chrono::milliseconds hold) {
    ++entered;
    auto start = std::chrono::steady_clock::now();
    bool slept = r.Context().SleepFor(hold);
    if (!slept) {
      cancelled = true;
      cancelled_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    }
    w.Write(slept ? "waited" : "cancelled");
  };
  router.Handle("GET /wait", [&](Response& w, Request& r) { wait_on_context(w, r, 10s); });
  router.Handle("POST /wait", [&](Response& w, Request& r) {
    r.ReadAll(1 << 20);
    wait_on_context(w, r, 10s);
  });
  router.Handle("GET /brief", [&](Response& w, Request& r) { wait_on_context(w, r, 400ms); });
  Running srv(router);

  // A half-close with nothing more asked looks like a close and counts as
  // one.
  struct Case {
    std::string name;
    std::string request;
    bool half_close = false;
  } gone[] = {
      {"no body", "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"body read", "POST /wait HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"},
      {"half-closed", "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
  };
  for (const auto& c : gone) {
    SCOPED_TRACE(c.name);
    entered = 0;
    cancelled = false;
    int fd = Dial(srv.Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, c.request);
    for (int i = 0; i < 1000 && entered == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    if (c.half_close) {
      ::shutdown(fd, SHUT_WR);
    } else {
      ::close(fd);
    }
    for (int i = 0; i < 800 && !cancelled; ++i) std::this_thread::sleep_for(10ms);
    if (c.half_close) ::close(fd);
    EXPECT_TRUE(cancelled);
    // Well before the handler's 10 s.
    EXPECT_LT(cancelled_after_ms.load(), 5000);
  }

  // A later request, read along with the first or still in the socket, is
  // no sign of going away, even when the client then half-closes.
  struct Stays {
    std::string name;
    bool together;  // the next request sent with the first
    bool half_close;
  } stays[] = {
      {"pipelined after", false, false},
      {"pipelined after, then half-closed", false, true},
      {"pipelined along, then half-closed", true, true},
  };
  for (const auto& c : stays) {
    SCOPED_TRACE(c.name);
    entered = 0;
    cancelled = false;
    int fd = Dial(srv.Port());
    ASSERT_GE(fd, 0);
    std::string first = "GET /brief HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    SendAll(fd, c.together ? first + kGet : first);
    for (int i = 0; i < 1000 && entered == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    if (!c.together) SendAll(fd, kGet);
    if (c.half_close) ::shutdown(fd, SHUT_WR);
    Received r = ReadUntilQuiet(fd, 1000ms);
    ::close(fd);
    EXPECT_FALSE(cancelled);
    EXPECT_NE(r.bytes.find("waited"), std::string::npos) << r.bytes;
    EXPECT_NE(r.bytes.find("path=/echo"), std::string::npos) << r.bytes;
  }
}

TEST(WireTest, AMultipartBodyOfCountlessPartsIsRefusedAtOnce) {
  Router router;
  router.Handle("POST /form", [](Response& w, Request& r) {
    try {
      Form form = ReadForm(r, 64 << 20);
      w.Write("parts " + std::to_string(form.values.size()));
    } catch (const core::Error& e) {
      w.WriteHeader(e.Is(ErrBodyTooLarge) ? 413 : 400);
    }
  });
  Running srv(router);
  std::string body;
  for (int i = 0; i < 300000; ++i) body += "--B\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n";
  body += "--B--\r\n";
  std::string request = "POST /form HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int64_t before = bhtest::ResidentBytes();
  int fd = Dial(srv.Port());
  ASSERT_GE(fd, 0);
  std::thread sender([&] { SendAll(fd, request); });
  std::string answer = ReadAnswer(fd);
  int64_t grown = bhtest::ResidentBytes() - before;
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_LT(grown, int64_t(8) << 20);
}

// A stop ends whatever the clients do: a handler waiting for a body that
// does not come has its read fail and the client hears 503; a handler still
// running after the grace is cancelled, and its 500 goes out as 503; an
// answer the client does not take is cut off. Nothing else here would end
// any of them.
TEST(WireTest, StopIsBoundedWhateverTheClientsDo) {
  std::atomic<bool> read_failed{false}, cancelled{false};
  std::latch entered(2);
  Router router;
  router.Handle("POST /upload", [&](Response& w, Request& r) {
    entered.count_down();
    try {
      r.ReadAll(1 << 20);
      w.Write("read");
    } catch (const core::Error&) {
      read_failed = true;
      w.WriteHeader(422);
    }
  });
  router.Handle("GET /wait", [&](Response&, Request& r) {
    entered.count_down();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, r.Context().StopToken(), [] { return false; });
    cancelled = true;
    r.Context().Check();
  });
  const std::string big(64 << 20, 'b');
  router.Handle("GET /big", [&](Response& w, Request&) { w.Write(big); });
  ServerOptions o;
  o.stop_body_grace = 300ms;
  o.stop_grace = 1s;
  o.read_timeout = o.write_timeout = 600s;
  o.min_body_rate = o.min_send_rate = 0;
  Running srv(router, o);

  int upload = Dial(srv.Port());
  int wait = Dial(srv.Port());
  int big_answer = Dial(srv.Port());
  ASSERT_TRUE(SendAll(upload, "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\npart"));
  ASSERT_TRUE(SendAll(wait, "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(SendAll(big_answer, "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  entered.wait();
  // The big answer is under way; the client then takes no more of it.
  EXPECT_TRUE(ReadAnswer(big_answer, 30000ms).starts_with("HTTP/1.1 200"));

  auto served = std::async(std::launch::async, [&] { srv.thread().join(); });
  srv.server().Shutdown();
  EXPECT_TRUE(ReadAnswer(upload, 30000ms).starts_with("HTTP/1.1 503")) << "upload";
  EXPECT_TRUE(read_failed);
  EXPECT_TRUE(ReadAnswer(wait, 30000ms).starts_with("HTTP/1.1 503")) << "wait";
  EXPECT_TRUE(cancelled);
  ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
  size_t taken = 0;
  char buf[65536];
  for (ssize_t n; (n = ::recv(big_answer, buf, sizeof buf, 0)) > 0;) taken += size_t(n);
  EXPECT_LT(taken, big.size());
  for (int fd : {upload, wait, big_answer}) ::close(fd);
}

}  // namespace
}  // namespace httpserver
