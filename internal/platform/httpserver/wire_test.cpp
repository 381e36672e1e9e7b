// Raw requests over a socket: framing, refusals, pipelining, body bounds and
// connection limits, checked by the bytes that come back and by whether the
// server closes the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/httpserver/router.h"
#include "internal/platform/httpserver/server.h"
#include "internal/platform/httpserver/static.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;

class Running {
 public:
  explicit Running(Handler h, ServerOptions o = {}) : server_(std::move(h), std::move(o)) {
    server_.Listen("127.0.0.1:0");
    thread_ = std::thread([this] { server_.Serve(); });
  }
  ~Running() {
    server_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const {
    std::string a = server_.Addr();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }
  Server& server() { return server_; }
  std::thread& thread() { return thread_; }

 private:
  Server server_;
  std::thread thread_;
};

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

struct Received {
  std::string bytes;
  bool closed = false;  // the server closed (or reset) the connection
};

// Reads until the server closes or nothing arrives for `quiet`.
Received ReadUntilQuiet(int fd, std::chrono::milliseconds quiet = 1500ms) {
  Received r;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(quiet.count())) <= 0) return r;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.bytes.append(buf, size_t(n));
  }
}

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
      {"bad chunk size, body unread",
       "POST /refuse HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n-2\r\nab\r\n0\r\n\r\n",
       "HTTP/1.1 400", true},
      {"chunked body", "POST /read HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200", false, "read 3"},
      // A chunk line or a trailer section is held whole until it ends: past
      // the header limit it is refused, not buffered without end.
      {"endless chunk extension",
       "POST /read HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n1;a=" + std::string(200000, 'b'),
       "HTTP/1.1 400", true},
      {"endless chunk extension, body unread",
       "POST /refuse HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n1;a=" + std::string(200000, 'b'),
       "HTTP/1.1 400", true},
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
  auto start = std::chrono::steady_clock::now();
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    SendAll(fd, "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string got;
    char buf[4096];
    while (got.find("path=/echo") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, size_t(n));
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ::close(fd);
}

int64_t RssBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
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

  int64_t before = RssBytes();
  std::atomic<int64_t> peak{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), RssBytes());
      std::this_thread::sleep_for(20ms);
    }
  });
  int fd = Dial(srv.Port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
  std::string block(1 << 20, 'b');
  for (uint64_t sent = 0; sent < kSize; sent += block.size()) ASSERT_TRUE(SendAll(fd, block));
  Received r = ReadUntilQuiet(fd, 500ms);
  ::close(fd);
  sampling = false;
  sampler.join();
  EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 200")) << r.bytes;
  EXPECT_EQ(counted.load(), kSize);
  EXPECT_LT(peak.load() - before, int64_t(64) << 20);
  EXPECT_LT(RssBytes() - before, int64_t(64) << 20);
}

TEST(WireTest, ConnectionLimitAndStopWithIdleConnections) {
  Router router = TestRouter();
  ServerOptions options;
  options.max_connections = 2;
  options.idle_timeout = 60s;
  Running srv(router, options);
  std::string get = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int a = Dial(srv.Port()), b = Dial(srv.Port());
  ASSERT_TRUE(SendAll(a, get));
  ASSERT_TRUE(SendAll(b, get));
  EXPECT_TRUE(ReadUntilQuiet(a, 300ms).bytes.starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(ReadUntilQuiet(b, 300ms).bytes.starts_with("HTTP/1.1 200"));
  // Both stay open and idle; a third is closed at once.
  int c = Dial(srv.Port());
  SendAll(c, get);
  Received third = ReadUntilQuiet(c, 2000ms);
  EXPECT_TRUE(third.closed);
  EXPECT_EQ(third.bytes, "");
  ::close(c);

  // Idle keep-alive connections do not hold the stop up.
  auto start = std::chrono::steady_clock::now();
  srv.server().Shutdown();
  srv.thread().join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(ReadUntilQuiet(a, 500ms).closed);
  ::close(a);
  ::close(b);
}

}  // namespace
}  // namespace httpserver
