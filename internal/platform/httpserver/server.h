// HTTP/1.1 server: binding the listener and serving are separate steps, so a
// caller can report either failure on its own. Every connection runs on its
// own thread, so handlers may run for minutes without starving the server;
// only reading a request header and waiting on an idle keep-alive connection
// are timed.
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
  // A keep-alive connection that is idle at that moment is closed once its
  // idle time-out runs out, so Serve may take that long to return.
  void Shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpserver
