/*
 * Runs real servers on loopback ports and checks what clients see. Running binds a server, serves
 * it on a thread of its own and stops it on destruction. Plain requests go through Send; raw
 * sockets are used where a test must leave a header unfinished or put exact bytes on one
 * connection. Where timing matters, handlers block on a promise, so a request is known to be in
 * flight until the test releases it.
 */
#include "internal/platform/httpserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "internal/platform/httpclient/client.h"
#include "internal/platform/httpserver/multipart.h"
#include "internal/platform/httpserver/router.h"

namespace httpserver {
namespace {

// A server on an ephemeral loopback port, served on its own thread.
class Running {
 public:
  // Listen runs here, before the thread starts, so a bind error leaves the constructor and URL is
  // usable as soon as it returns. A client that connects before Serve accepts waits in the
  // socket's backlog.
  explicit Running(Handler h) : server_(std::move(h)) {
    server_.Listen("127.0.0.1:0");
    thread_ = std::thread([this] {
      try {
        server_.Serve();
      } catch (const std::exception& e) {
        // An exception that left the thread function would end the whole process, so its text is
        // kept for the test to read.
        serve_error_ = e.what();
      }
      served_ = true;
    });
  }
  // Shutdown makes Serve return, which lets the join end. Both steps also work after a test has
  // stopped and joined by itself: a second Shutdown returns early, and joinable is then false.
  ~Running() {
    server_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  std::string URL(const std::string& target) const { return "http://" + server_.Addr() + target; }
  Server& server() { return server_; }
  void Join() { thread_.join(); }
  bool served() const { return served_; }
  const std::string& serve_error() const { return serve_error_; }

 private:
  Server server_;
  std::thread thread_;
  std::atomic<bool> served_{false};
  // Written by the serving thread; read it after Join, or once served() is true, which is set
  // later.
  std::string serve_error_;
};

httpclient::Response Send(const std::string& method, const std::string& url,
                          std::string body = {}, httpclient::HeaderList headers = {}) {
  // Each call has a client of its own, so calls made from several threads share none. A failed
  // connection throws instead of returning a status.
  httpclient::Client client;
  return client.Do(core::Context(), {method, url, std::move(headers), std::move(body)});
}

// Threads of this process now.
int ProcessThreads() {
  // The line reads like "Threads:", a tab and 12; stoi skips the tab. The count covers the whole
  // process, the test's own client threads included.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

int Port(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A raw connection that sends part of a request and then waits.
int OpenStalled(int port, const std::string& path = "/slow") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  // Stops inside the field name Content-Length, so the header is incomplete and no handler starts.
  // A caller may finish it by sending "ngth: " and the rest. The descriptor returned is the
  // caller's to close.
  std::string partial = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le";
  (void)::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
  return fd;
}

TEST(ServerTest, RequestAndAnswer) {
  Router router;
  router.Handle("GET /items/{id}", [](Response& w, Request& r) {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("X-Id", r.PathValue("id"));
    w.Header().Set("X-Query", r.Query().Get("q"));
    w.Header().Set("X-Remote", r.RemoteIP());
    w.Header().Set("X-Target", r.Target());
    w.Header().Set("X-Host", r.Host());
    w.Header().Set("X-Lib", r.Header().Get("REMOTE_ADDR"));
    w.WriteHeader(201);
    // The header was fixed by WriteHeader above, so this field must not reach the client.
    w.Header().Set("X-Late", "ignored");
    w.Write(std::string(2000, 'x'));
  });
  router.Handle("POST /fail", [](Response&, Request&) { throw std::runtime_error("boom"); });
  Running srv(router);

  auto res = Send("GET", srv.URL("/items/a%2Fb?q=1"), {},
                  {{"Range", "bytes=0-3"}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.Header("X-Id"), "a/b");
  EXPECT_EQ(res.Header("X-Query"), "1");
  EXPECT_EQ(res.Header("X-Remote"), "127.0.0.1");
  EXPECT_EQ(res.Header("X-Target"), "/items/a%2Fb?q=1");
  EXPECT_EQ(res.Header("X-Host"), srv.server().Addr());
  EXPECT_EQ(res.Header("X-Lib"), "");
  EXPECT_EQ(res.Header("X-Late"), "");
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  // Neither sliced by the Range header nor compressed.
  EXPECT_EQ(res.Header("Content-Encoding"), "");
  EXPECT_EQ(res.body, std::string(2000, 'x'));

  auto head = Send("HEAD", srv.URL("/items/z"));
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(head.body, "");

  auto missing = Send("GET", srv.URL("/nothing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  auto wrong = Send("DELETE", srv.URL("/items/1"));
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.Header("Allow"), "GET, HEAD");
  EXPECT_EQ(wrong.body, "Method Not Allowed\n");
  // Bodies on every method reach the router, long paths included.
  EXPECT_EQ(Send("POST", srv.URL("/" + std::string(8000, 'p')), "x").status, 404);
  // Grows in steps of 4 from 9 bytes to 7001, large but well under the default 64 KiB header
  // limit, so the answer stays the router's 404.
  std::string ranges = "bytes=0-1";
  while (ranges.size() < 7000) ranges += ",0-1";
  EXPECT_EQ(Send("GET", srv.URL("/nothing"), {}, {{"Range", ranges}}).status, 404);
  EXPECT_EQ(Send("POST", srv.URL("/fail"), "x").status, 500);
}

TEST(ServerTest, BodyCapsAreTheRoutesOwn) {
  Router router;
  router.Handle("POST /small", [](Response& w, Request& r) {
    try {
      // Ten bytes pass, an eleventh throws ErrBodyTooLarge. The handler picks the status and text
      // itself, and the client must get them unchanged.
      std::string body = r.ReadAll(10);
      w.Write("got " + body);
    } catch (const core::Error& e) {
      w.WriteHeader(e.Is(ErrBodyTooLarge) ? 413 : 400);
      w.Write("{\"error\":\"mine\"}");
    }
  });
  router.Handle("POST /ignore", [](Response& w, Request&) { w.WriteHeader(401); });
  router.Handle("POST /upload", [](Response& w, Request& r) {
    size_t total = 0;
    std::string names;
    PartVisitor v;
    v.on_part = [&](const FormPart& p) { names += p.name + ";"; };
    // Adds up the data of all parts: 1 byte of kind and 300000 of file make 300001.
    v.on_data = [&](std::string_view chunk) { total += chunk.size(); };
    try {
      ReadMultipart(r, 1 << 20, v);
    } catch (const core::Error& e) {
      w.WriteHeader(e.Is(ErrBodyTooLarge) ? 413 : 400);
      return;
    }
    w.Write(names + std::to_string(total));
  });
  Running srv(router);

  auto ok = Send("POST", srv.URL("/small"), "0123456789");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "got 0123456789");
  auto big = Send("POST", srv.URL("/small"), std::string(5 << 20, 'z'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "{\"error\":\"mine\"}");
  // The rest of that body was never read, so the connection cannot be reused.
  EXPECT_EQ(big.Header("Connection"), "close");
  EXPECT_EQ(Send("POST", srv.URL("/ignore"), std::string(100, 'z')).status, 401);

  std::string file(300000, 'f');
  std::string form = "--B\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nx\r\n"
                     "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
                     file + "\r\n--B--\r\n";
  auto up = Send("POST", srv.URL("/upload"), form, {{"Content-Type", "multipart/form-data; boundary=B"}});
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "kind;file;300001");
  auto not_form = Send("POST", srv.URL("/upload"), form, {{"Content-Type", "text/plain"}});
  EXPECT_EQ(not_form.status, 400);
}

// Reads from the socket until `count` answers' header blocks have arrived.
std::string ReadAnswers(int fd, int count) {
  // The whole buffer is scanned again after each read, so a header block split over two reads is
  // still counted. Bodies may be incomplete on return, and a close or a failed recv returns what
  // came so far, so callers must check the content.
  std::string got;
  char buf[4096];
  while (true) {
    int heads = 0;
    for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) {
      if (got.find("\r\n\r\n", at) != std::string::npos) ++heads;
    }
    if (heads >= count) return got;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, size_t(n));
  }
}

TEST(ServerTest, UnreadBodyIsNeverTakenForTheNextRequest) {
  std::atomic<int> counted{0};
  Router router;
  router.Handle("POST /refuse", [](Response& w, Request&) { w.WriteHeader(401); });
  router.Handle("GET /count", [&](Response& w, Request& r) {
    ++counted;
    w.Write("counted " + r.Target() + ".");
  });
  Running srv(router);
  int fd = OpenStalled(Port(srv.server().Addr()), "/refuse");
  ASSERT_GE(fd, 0);
  std::string inner = "GET /count HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Completes the stalled header: a refused POST whose body ends in what looks
  // like a request, far enough in that it is still unread when the handler
  // answers.
  std::string body = std::string(64 * 1024, '\n') + inner;
  // Completes Content-Le to Content-Length. The declared length, 65536 + 40 = 65576, covers the
  // inner request, which is therefore body and nothing else.
  std::string rest = "ngth: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), ssize_t(rest.size()));
  std::string first = ReadAnswers(fd, 1);
  EXPECT_NE(first.find("HTTP/1.1 401"), std::string::npos) << first;
  // The same connection then carries one real request.
  std::string real = "GET /count?real HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, real.data(), real.size(), MSG_NOSIGNAL), ssize_t(real.size()));
  std::string second;
  char buf[4096];
  // The dot after the target marks the end of the handler's text and tells "/count?real." from
  // "/count.".
  while (second.find("?real.") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    second.append(buf, size_t(n));
  }
  ::close(fd);
  EXPECT_NE(second.find("counted /count?real."), std::string::npos) << second;
  EXPECT_EQ(second.find("counted /count."), std::string::npos) << second;
  // The counter also catches an inner request whose answer already came with the first read and so
  // is missing from second.
  EXPECT_EQ(counted.load(), 1);
}

TEST(ServerTest, ListenErrorsAreReported) {
  Server first([](Response&, Request&) {});
  first.Listen("127.0.0.1:0");
  Server second([](Response&, Request&) {});
  try {
    second.Listen(first.Addr());
    ADD_FAILURE() << "second bind succeeded";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Text(), "listen tcp " + first.Addr() + ": bind: Address already in use");
  }
  // No port, a port that is not digits, one above 65535, an IPv6 host without brackets, and a
  // bracket never closed. Each fails while the address is parsed, before a socket is opened.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000", "::1:80", "[::1"}) {
    SCOPED_TRACE(bad);
    Server s([](Response&, Request&) {});
    EXPECT_THROW(s.Listen(bad), core::Error);
  }
  // A stop before serving began still ends Serve at once.
  first.Shutdown();
  first.Serve();
}

TEST(ServerTest, GracefulStopWaitsForInFlightRequests) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Router router;
  router.Handle("GET /slow", [&](Response& w, Request&) {
    // A promise can be set once, so a second run of this handler would throw; the request sent
    // after Shutdown must not get this far.
    entered.set_value();
    released.wait();
    w.Write("finished");
  });
  Running srv(router);
  std::string addr = srv.server().Addr();
  // On another thread, since Send returns only with the answer. Waiting for entered then ensures
  // that the handler is running before the stop begins.
  auto pending = std::async(std::launch::async, [&] { return Send("GET", srv.URL("/slow")); });
  entered.get_future().wait();

  srv.server().Shutdown();
  // New connections are refused while the request is still running.
  try {
    Send("GET", "http://" + addr + "/slow");
    ADD_FAILURE() << "a new request was served during shutdown";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(httpclient::ErrTransport));
  }
  EXPECT_FALSE(srv.served());

  release.set_value();
  auto res = pending.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "finished");
  srv.Join();
  EXPECT_TRUE(srv.served());
  EXPECT_EQ(srv.serve_error(), "");
}

TEST(ServerTest, SlowClientsAndLongHandlersDoNotStarveOthers) {
  // Above the 16 event loops that a server has at most, each with one thread.
  constexpr int kBusy = 40;
  std::latch all_entered(kBusy);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Router router;
  router.Handle("GET /busy", [&](Response& w, Request&) {
    all_entered.count_down();
    released.wait();
    w.Write("busy");
  });
  router.Handle("GET /quick", [](Response& w, Request&) { w.Write("quick"); });
  Running srv(router);
  EXPECT_EQ(Send("GET", srv.URL("/quick")).status, 200);
  const int before = ProcessThreads();

  std::vector<int> stalled;
  for (int i = 0; i < kBusy; ++i) stalled.push_back(OpenStalled(Port(srv.server().Addr())));
  std::vector<std::future<httpclient::Response>> busy;
  for (int i = 0; i < kBusy; ++i) {
    busy.push_back(std::async(std::launch::async, [&] { return Send("GET", srv.URL("/busy")); }));
  }
  // Passes only when all 40 handlers are inside at the same moment; with a pool that could not
  // grow, the test would hang here.
  all_entered.wait();

  auto quick = Send("GET", srv.URL("/quick"));
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "quick");

  release.set_value();
  for (auto& f : busy) EXPECT_EQ(f.get().body, "busy");
  // The client threads have been joined once this is done, so they do not count in the thread
  // total below.
  busy.clear();
  for (int fd : stalled) ::close(fd);

  // The threads added for the long handlers leave once those end, also
  // while requests keep coming; the base threads stay.
  int after = ProcessThreads();
  // Polls for 200 rounds of 20 ms at most, about 4 s plus the requests; with 12 threads before, a
  // count of 14 ends it.
  for (int i = 0; i < 200 && after > before + 2; ++i) {
    EXPECT_EQ(Send("GET", srv.URL("/quick")).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = ProcessThreads();
  }
  EXPECT_LE(after, before + 2);
}

}  // namespace
}  // namespace httpserver
