// Helpers for tests that talk to a running server over raw sockets. Every
// wait ends at its event (bytes, a close) and its bound only stops a test
// that would otherwise hang, so the bounds are generous: on a sanitizer
// build beside a busy test run an answer can take seconds.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "internal/platform/httpserver/server.h"

namespace httpserver::wiretest {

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

inline int Dial(int port) {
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

inline bool SendAll(int fd, std::string_view data) {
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

// Reads until the server closes or nothing arrives for `quiet`, once
// something has come; the first bytes are awaited for up to `first`.
inline Received ReadUntilQuiet(int fd, std::chrono::milliseconds quiet = 1500ms,
                               std::chrono::milliseconds first = 15000ms) {
  Received r;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    auto wait = r.bytes.empty() ? std::max(first, quiet) : quiet;
    if (::poll(&p, 1, int(wait.count())) <= 0) return r;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.bytes.append(buf, size_t(n));
  }
}

inline int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Whether the server has closed the connection, waiting at most `wait`.
inline bool ClosedWithin(int fd, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// Reads until `end` has come (by default the end of the answer's header).
inline std::string ReadAnswer(int fd, std::chrono::milliseconds wait = 15000ms,
                              std::string_view end = "\r\n\r\n") {
  std::string got;
  char buf[4096];
  auto until = std::chrono::steady_clock::now() + wait;
  while (got.find(end) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

inline const std::string kGet = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Whether a plain request gets its answer; what is asserted is that it
// comes, not how fast (the load bench times it).
inline bool Probe(int port) {
  int fd = Dial(port);
  if (fd < 0) return false;
  SendAll(fd, kGet);
  bool ok = ReadAnswer(fd).starts_with("HTTP/1.1 200");
  ::close(fd);
  return ok;
}

}  // namespace httpserver::wiretest
