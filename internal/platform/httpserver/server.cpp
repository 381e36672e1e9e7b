// The only place that knows cpp-httplib. It parses the wire format and runs
// the connection threads; routing, body caps and every answer are ours.
#include "internal/platform/httpserver/server.h"

#include <httplib.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "internal/platform/core/log.h"
#include "internal/platform/core/text.h"

namespace httpserver {

namespace {

// Request threads get a large stack: the library's header parsing uses
// the standard library regular expressions, which recurse per input character.
constexpr size_t kThreadStack = size_t(64) << 20;
// Unread body bytes drained after a handler so the connection stays usable.
constexpr size_t kDrainLimit = size_t(1) << 20;

// One thread per connection, joined on shutdown; no bound, so slow clients
// and long handlers never wait for a free worker.
class ThreadPerTask final : public httplib::TaskQueue {
 public:
  ~ThreadPerTask() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    Reap();
    auto worker = std::make_unique<Worker>();
    worker->fn = std::move(fn);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    Worker* raw = worker.get();
    int rc = pthread_create(&raw->thread, &attr, &Worker::Run, raw);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      // Out of threads: serve this connection on the accepting thread rather
      // than dropping it.
      raw->fn();
      return;
    }
    std::lock_guard lock(mu_);
    workers_.push_back(std::move(worker));
  }

  void shutdown() override {
    std::list<std::unique_ptr<Worker>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(workers_);
    }
    for (auto& w : all) pthread_join(w->thread, nullptr);
  }

 private:
  struct Worker {
    pthread_t thread{};
    std::function<void()> fn;
    std::atomic<bool> done{false};
    static void* Run(void* arg) {
      auto* self = static_cast<Worker*>(arg);
      self->fn();
      self->fn = nullptr;
      self->done.store(true, std::memory_order_release);
      return nullptr;
    }
  };

  void Reap() {
    std::list<std::unique_ptr<Worker>> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = workers_.begin(); it != workers_.end();) {
        if ((*it)->done.load(std::memory_order_acquire)) {
          finished.push_back(std::move(*it));
          it = workers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : finished) pthread_join(w->thread, nullptr);
  }

  std::mutex mu_;
  std::list<std::unique_ptr<Worker>> workers_;
};

class LibServer final : public httplib::Server {
 public:
  // Closes the listening socket; the accept loop then ends and joins the
  // connection threads. Unlike stop(), this also works before serving began.
  void CloseListener() {
    auto sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }
  // The library listens with a backlog of 5, which drops bursts of
  // connections; listening again raises it.
  void RaiseBacklog() {
    auto sock = svr_sock_.load();
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }
};

// Headers the library adds to every request for its own use.
bool IsLibraryHeader(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool ExpectsBody(const httplib::Request& req) {
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

}  // namespace

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  LibServer lib;
  std::string host;
  int port = -1;
  std::atomic<bool> stop_requested{false};
  bool bound = false;

  void Dispatch(const httplib::Request& hreq, httplib::Response& hres,
                const httplib::ContentReader* reader);
};

void Server::Impl::Dispatch(const httplib::Request& hreq, httplib::Response& hres,
                            const httplib::ContentReader* reader) {
  // The library hands out a const view of a request it owns mutably; we take
  // over range handling, decoding and compression so that bodies stay as
  // the handler wrote and read them.
  auto& mreq = const_cast<httplib::Request&>(hreq);
  mreq.ranges.clear();

  std::optional<Request> req;
  try {
    req.emplace(hreq.method, hreq.target);
  } catch (const core::Error&) {
    hres.status = 400;
    hres.set_header("Connection", "close");
    hres.set_content("400 Bad Request", "text/plain; charset=utf-8");
    return;
  }
  for (const auto& [k, v] : hreq.headers) {
    if (!IsLibraryHeader(k)) req->Header().Add(k, v);
  }
  mreq.headers.erase("Accept-Encoding");
  mreq.headers.erase("Content-Encoding");
  mreq.headers.erase("Content-Type");
  req->SetRemoteAddr(JoinHostPort(hreq.remote_addr, hreq.remote_port));

  if (reader != nullptr) {
    int64_t length = -1;
    if (hreq.has_header("Content-Length")) {
      length = int64_t(hreq.get_header_value<uint64_t>("Content-Length"));
    } else if (!hreq.has_header("Transfer-Encoding")) {
      length = 0;
    }
    req->SetBody(
        [reader](const BodySink& sink) {
          return (*reader)([&](const char* data, size_t n) {
            return sink(std::string_view(data, n));
          });
        },
        length);
  }

  auto [ctx, cancel] = options.base_context.WithCancel();
  req->SetContext(ctx);
  Response w;
  try {
    handler(w, *req);
  } catch (const std::exception& e) {
    core::Logf("http: handler failed for {} {}: {}", hreq.method, req->Path(), e.what());
    if (!w.HeaderWritten()) Error(w, "Internal Server Error", 500);
  } catch (...) {
    core::Logf("http: handler failed for {} {}", hreq.method, req->Path());
    if (!w.HeaderWritten()) Error(w, "Internal Server Error", 500);
  }
  cancel();

  bool close = w.ClosesConnection();
  if (reader != nullptr) {
    if (!req->BodyStarted() && !req->BodyDone()) {
      try {
        req->ReadBody(kDrainLimit, [](std::string_view) { return true; });
      } catch (const core::Error&) {
        close = true;
      }
    } else if (!req->BodyDone()) {
      close = true;
    }
  } else if (ExpectsBody(hreq)) {
    close = true;
  }

  hres.status = w.Status();
  hres.headers.clear();
  for (const auto& [k, v] : w.SentHeader().Fields()) {
    if (core::EqualFoldASCII(k, "Content-Length") || core::EqualFoldASCII(k, "Connection")) continue;
    hres.headers.emplace(k, v);
  }
  if (close) hres.headers.emplace("Connection", "close");
  hres.body = w.TakeBody();
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  auto& lib = impl_->lib;
  lib.new_task_queue = [] { return new ThreadPerTask(); };
  lib.set_socket_options([](socket_t sock) {
    // SO_REUSEADDR only: a second server must not share a taken port.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  lib.set_read_timeout(impl_->options.read_timeout);
  lib.set_write_timeout(impl_->options.write_timeout);
  lib.set_keep_alive_timeout(std::max<time_t>(1, impl_->options.idle_timeout.count()));
  lib.set_keep_alive_max_count(100000);
  lib.set_payload_max_length(std::numeric_limits<size_t>::max());
  Impl* impl = impl_.get();
  lib.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    const std::string& m = req.method;
    bool body = m == "POST" || m == "PUT" || m == "PATCH" || m == "PRI" ||
                (m == "DELETE" && req.has_header("Content-Length"));
    if (body) return httplib::Server::HandlerResponse::Unhandled;
    impl->Dispatch(req, res, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto with_body = [impl](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    impl->Dispatch(req, res, &reader);
  };
  // [\s\S] so that a decoded line break in the path still matches.
  const std::string any = R"([\s\S]*)";
  lib.Post(any, with_body);
  lib.Put(any, with_body);
  lib.Patch(any, with_body);
  lib.Delete(any, with_body);
}

Server::~Server() {
  Shutdown();
}

void Server::Listen(std::string_view address) {
  auto fail = [&](std::string_view cause) {
    return core::Error(fmt::format("listen tcp {}: {}", address, cause));
  };
  if (impl_->bound) throw fail("already listening");
  std::string_view host, port_text;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      throw fail("missing port in address");
    }
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) throw fail("missing port in address");
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) throw fail("too many colons in address");
  }
  int port = 0;
  if (port_text.empty() || port_text.size() > 5) throw fail("invalid port");
  for (char c : port_text) {
    if (c < '0' || c > '9') throw fail("invalid port");
    port = port * 10 + (c - '0');
  }
  if (port > 65535) throw fail("invalid port");
  std::string h = host.empty() ? "0.0.0.0" : std::string(host);
  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = impl_->lib.bind_to_any_port(h);
  } else if (impl_->lib.bind_to_port(h, port)) {
    bound = port;
  }
  if (bound < 0) {
    int err = errno;
    throw fail(err != 0 ? std::string("bind: ") + std::strerror(err)
                        : std::string("cannot bind"));
  }
  impl_->lib.RaiseBacklog();
  impl_->host = h;
  impl_->port = bound;
  impl_->bound = true;
  if (impl_->stop_requested) impl_->lib.CloseListener();
}

std::string Server::Addr() const { return JoinHostPort(impl_->host, impl_->port); }

void Server::Serve() {
  if (!impl_->bound) throw core::Error("serve: not listening");
  if (impl_->stop_requested) return;
  errno = 0;
  bool ok = impl_->lib.listen_after_bind();
  int err = errno;
  if (!ok && !impl_->stop_requested) {
    throw core::Error(fmt::format("accept tcp {}: {}", Addr(),
                                  err != 0 ? std::strerror(err) : "failed"));
  }
}

void Server::Shutdown() {
  impl_->stop_requested = true;
  impl_->lib.CloseListener();
}

}  // namespace httpserver
