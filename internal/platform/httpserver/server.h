// HTTP/1.1 server: binding the listener and serving are separate steps, so a
// caller can report either failure on its own. Request headers are read
// without holding a thread, so idle and slow connections cost only memory;
// each handler runs on a worker thread of a pool that grows while handlers
// are busy, so handlers may run for minutes without starving the server.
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
  // Longest time for a whole request header, counted from its first byte;
  // zero for none.
  std::chrono::seconds header_timeout{0};
  // Longest time for a whole request, header and body, counted from its
  // first byte; zero for none.
  std::chrono::seconds request_timeout{0};
  // Largest request header (request line and fields); a larger one is
  // answered 431.
  size_t max_header_bytes = 64 * 1024;
  // Most connections open at once; beyond it a new connection is closed at
  // once (and logged).
  size_t max_connections = 10000;
  // Parent of every request's context.
  core::Context base_context;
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

  // Serves until Shutdown; returns once in-flight requests have finished.
  // Throws core::Error when accepting fails for another reason.
  void Serve();

  // Graceful stop without a deadline: no new connections; in-flight requests
  // finish and Serve returns. Safe from any thread, before or during Serve.
  // Connections that are not running a handler are closed at once.
  void Shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpserver
