// HTTP/1.1 server: binding the listener and serving are separate steps, so a
// caller can report either failure on its own. No thread waits on a client:
// request headers are read, answers written and unread bodies dropped on the
// event loop, so idle and slow connections cost only a little memory. Each
// handler runs on a worker thread of a pool that grows while handlers are
// busy, so handlers may run for minutes without starving the server; a
// handler that reads its body holds its thread meanwhile, so a client that
// sends too slowly is cut off and only so many handlers wait for body bytes
// at once. A client that goes away while its handler runs cancels the
// request's context.
// Framing is strict: a malformed request is answered 400 (501 for an unknown
// transfer coding) and its connection closed. Pipelined requests are answered
// in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/core/context.h"
#include "internal/platform/httpserver/handler.h"

namespace httpserver {

struct ServerOptions {
  // Longest wait for the next bytes of a request (header or body).
  std::chrono::seconds read_timeout{30};
  // Longest wait for the next request on an idle keep-alive connection.
  std::chrono::seconds idle_timeout{5};
  // Longest wait for the client to take the next bytes of an answer.
  std::chrono::seconds write_timeout{60};
  // Once an answer waits on the client, the client must take it at this
  // rate in bytes a second, counted from when it first fell behind, after a
  // grace period; a slower one is cut off. Zero for no check.
  size_t min_send_rate = 1024;
  std::chrono::seconds send_rate_grace{10};
  // Longest time for a whole request header, counted from its first byte;
  // zero for none.
  std::chrono::seconds header_timeout{30};
  // Longest time for a whole request, header and body, counted from its
  // first byte; zero for none.
  std::chrono::seconds request_timeout{0};
  // While a handler reads the body, the client must keep up this rate in
  // bytes a second over the time spent waiting for it, after a grace
  // period; a slower one is cut off. Zero for no check.
  size_t min_body_rate = 1024;
  std::chrono::seconds body_rate_grace{10};
  // Most handlers waiting for body bytes at once, each holding a thread.
  // Past it, the one whose client has gone longest without sending is cut
  // off (its read fails), logged at most every 10 s. Zero for no limit.
  size_t max_body_waits = 256;
  // Largest request header (request line and fields); a larger one is
  // answered 431.
  size_t max_header_bytes = 64 * 1024;
  // Most bytes held in unfinished request headers over all connections;
  // beyond it the connections that have waited longest are closed.
  size_t max_header_bytes_total = 64 << 20;
  // Most connections open at once. At the limit a new connection takes the
  // place of the one that has gone longest without progress while it waits
  // between requests, in an unfinished header, for body bytes its handler
  // asks for, or for the client to take its answer; when every connection
  // runs a handler that waits on nothing from its client, the new one is
  // closed at once. Both are logged, at most every 10 s.
  size_t max_connections = 10000;
  // Parent of every request's context.
  core::Context base_context;

  // The stop's bounds, so that it ends in time whatever the clients do.
  // A handler still waiting for body bytes `stop_body_grace` after
  // Shutdown has its read fail, and its request is answered 503 whatever
  // the handler wrote. Running handlers get `stop_grace`; then their
  // contexts are cancelled, and an answer of theirs with a 5xx status goes
  // out as 503. Answers still waiting on their clients 5 s after that are
  // cut off with their connections.
  std::chrono::milliseconds stop_body_grace{5000};
  std::chrono::milliseconds stop_grace{20000};
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Stops the server; destroy it only once Serve has returned (or never ran).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" (port 0 picks a free one). Throws core::Error
  // "listen tcp ADDRESS: cause" when the address is malformed or taken.
  void Listen(std::string_view address);
  // The bound address, "host:port".
  std::string Addr() const;

  // Serves until Shutdown; returns once in-flight requests have finished
  // or were cut off as the stop's bounds (see ServerOptions) say. Throws
  // core::Error when accepting fails for another reason.
  void Serve();

  // Graceful stop within the bounds of ServerOptions: no new connections;
  // in-flight requests finish and Serve returns. Safe from any thread,
  // before or during Serve. Connections that are not running a handler are
  // closed at once, or once their answer is out.
  void Shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpserver
