// Binding, serving and stopping. The rest lives in its own rooms, each
// stating its rule at its top: connection.h (one connection's state
// machine), admission.h (the registry and the limits on connections),
// workers.h (the threads and the watch on long requests), parser.h (request
// framing). This is the only part of the server besides them that knows
// Boost.Asio; Beast's parser checks the framing. Routing, body caps and
// every answer are ours.
#include "internal/platform/httpserver/server.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "internal/platform/core/cpus.h"
#include "internal/platform/core/log.h"
#include "internal/platform/core/thread_annotations.h"
#include "internal/platform/httpserver/admission.h"
#include "internal/platform/httpserver/connection.h"
#include "internal/platform/httpserver/parser.h"
#include "internal/platform/httpserver/workers.h"

namespace httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using wire::JoinHostPort;

namespace {

// Once a stop has cancelled the handlers, answers still waiting on their
// clients this much later are cut off.
constexpr auto kStopWriteGrace = std::chrono::seconds(5);

// One event loop per CPU the process may use, each run by its own thread.
size_t LoopCount() {
  return std::clamp<size_t>(core::UsableCpus(), 2, 16);
}

}  // namespace

struct Server::Impl {
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)),
        options(std::move(o)),
        admission(options),
        workers(LoopCount(), [this] { admission.MaybeTrim(); }) {
    stop.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop.wake_fd < 0) throw core::Error(fmt::format("http: eventfd: {}", std::strerror(errno)));
    std::tie(stop.ctx, cancel_handlers) = options.base_context.WithCancel();
  }
  ~Impl() {
    if (stop.wake_fd >= 0) ::close(stop.wake_fd);
  }

  Handler handler;
  ServerOptions options;
  std::string host;
  int port = -1;
  bool bound = false;
  // The stop's stages (see ServerOptions); every request's context hangs
  // off stop.ctx.
  wire::StopStages stop;
  core::Context::CancelFunc cancel_handlers;

  core::Mutex mu;
  core::CondVar cv;
  bool accepting GUARDED_BY(mu) = false;
  std::string accept_failure GUARDED_BY(mu);

  wire::Admission admission;
  // After admission, so it goes first: handlers still queued on its loops
  // hold connections, which leave admission as they go.
  wire::Workers workers;
  wire::Shared shared{options, handler, stop, admission, workers};

  // The acceptor lives on its strand; a stop from any thread refuses new
  // connections at once through the listening socket, while it is open.
  std::optional<asio::strand<asio::io_context::executor_type>> accept_strand;
  std::optional<tcp::acceptor> acceptor;
  int listen_fd GUARDED_BY(mu) = -1;
  std::optional<asio::steady_timer> accept_retry;

  void DoAccept();
  void OnAccept(const error_code& ec, tcp::socket sock);
  void EndAccepting() EXCLUDES(mu);
  void StopInStages() EXCLUDES(mu);
  bool FinishedUntil(std::chrono::steady_clock::time_point until) EXCLUDES(mu);
  void CloseBodies();
  void CancelHandlers();
  void CutConnections();
};

void Server::Impl::DoAccept() {
  acceptor->async_accept(asio::make_strand(workers.Next().ioc), [this](const error_code& ec, tcp::socket sock) {
    OnAccept(ec, std::move(sock));
  });
}

void Server::Impl::EndAccepting() {
  error_code ignored;
  core::MutexLock lock(mu);
  listen_fd = -1;
  if (acceptor) acceptor->close(ignored);
  accepting = false;
  cv.NotifyAll();
}

void Server::Impl::OnAccept(const error_code& ec, tcp::socket sock) {
  if (stop.requested) {
    error_code ignored;
    sock.close(ignored);
    EndAccepting();
    return;
  }
  if (ec) {
    int e = ec.value();
    if (ec == asio::error::operation_aborted) {
      EndAccepting();
      return;
    }
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // Out of descriptors or memory for a moment: wait, then go on.
      core::Logf("http: accept failed: {}; retrying", std::strerror(e));
      accept_retry->expires_after(std::chrono::milliseconds(100));
      accept_retry->async_wait([this](const error_code&) { DoAccept(); });
      return;
    }
    if (e == ECONNABORTED || e == EPROTO || e == EPERM || e == EINTR || e == EAGAIN) {
      DoAccept();
      return;
    }
    {
      core::MutexLock lock(mu);
      accept_failure = std::strerror(e);
    }
    stop.requested = true;
    EndAccepting();
    admission.StopAll();
    return;
  }
  if (!admission.Admit()) {
    error_code ignored;
    sock.close(ignored);
    DoAccept();
    return;
  }
  error_code opt_ec;
  sock.set_option(tcp::no_delay(true), opt_ec);
  sock.non_blocking(true, opt_ec);
  std::string remote;
  auto ep = sock.remote_endpoint(opt_ec);
  if (!opt_ec) remote = JoinHostPort(ep.address().to_string(), ep.port());
  // The connection is made on its own loop's thread, so its memory comes
  // from that thread's arena: made here, it would sit among the socket
  // records that the event loop keeps for reuse, and pin their pages after
  // a flood. It counts as arriving until it joins, so the limit never
  // misses it.
  auto ex = sock.get_executor();
  asio::post(ex, [this, sock = std::move(sock), remote = std::move(remote)]() mutable {
    std::make_shared<wire::Conn>(shared, std::move(sock), std::move(remote))->Start();
  });
  DoAccept();
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {
  impl_->accept_strand.emplace(asio::make_strand(impl_->workers.First().ioc));
  impl_->accept_retry.emplace(*impl_->accept_strand);
}

Server::~Server() {
  Shutdown();
}

namespace {

// Room for every allowed connection plus the server's other files.
void RaiseFileLimit(size_t connections) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = rlim_t(connections) + 1024;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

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

  error_code ec;
  asio::ip::address ip = asio::ip::make_address(h, ec);
  if (ec) {
    tcp::resolver resolver(impl_->workers.First().ioc);
    auto results = resolver.resolve(h, "", ec);
    if (ec || results.empty()) throw fail(fmt::format("lookup {}: {}", h, ec ? ec.message() : "no address"));
    ip = results.begin()->endpoint().address();
  }
  tcp::endpoint ep(ip, uint16_t(port));
  tcp::acceptor acc(*impl_->accept_strand);
  auto sys_fail = [&](std::string_view op, const error_code& e) {
    return fail(fmt::format("{}: {}", op, std::strerror(e.value())));
  };
  acc.open(ep.protocol(), ec);
  if (ec) throw sys_fail("socket", ec);
  // SO_REUSEADDR only: a second server must not share a taken port.
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) throw sys_fail("bind", ec);
  acc.listen(SOMAXCONN, ec);
  if (ec) throw sys_fail("listen", ec);
  RaiseFileLimit(impl_->options.max_connections);
  impl_->port = acc.local_endpoint(ec).port();
  impl_->acceptor.emplace(std::move(acc));
  impl_->host = h;
  impl_->bound = true;
  core::MutexLock lock(impl_->mu);
  if (impl_->stop.requested) {
    error_code ignored;
    impl_->acceptor->close(ignored);
  } else {
    impl_->listen_fd = impl_->acceptor->native_handle();
  }
}

std::string Server::Addr() const { return JoinHostPort(impl_->host, impl_->port); }

void Server::Serve() {
  Impl& s = *impl_;
  if (!s.bound) throw core::Error("serve: not listening");
  {
    core::MutexLock lock(s.mu);
    if (s.stop.requested) return;
    s.accepting = true;
  }
  // Every thread is there before the first connection is taken.
  s.workers.Start();
  asio::post(*s.accept_strand, [&s] {
    if (s.stop.requested || !s.acceptor->is_open()) {
      s.EndAccepting();
    } else {
      s.DoAccept();
    }
  });
  {
    core::MutexLock lock(s.mu);
    while (!s.stop.requested) s.cv.Wait(s.mu);
  }
  s.StopInStages();
  s.workers.Stop();
  std::string failure;
  {
    core::MutexLock lock(s.mu);
    failure = s.accept_failure;
  }
  if (!failure.empty()) throw core::Error(fmt::format("accept tcp {}: {}", Addr(), failure));
}

// Waits, from the stop, until nothing is left, taking the stop's steps at
// their times (see ServerOptions).
void Server::Impl::StopInStages() {
  using SteadyClock = std::chrono::steady_clock;
  const SteadyClock::time_point from = SteadyClock::now();
  const SteadyClock::time_point cancel_at = from + options.stop_grace;
  const SteadyClock::time_point bodies_at = from + std::min(options.stop_body_grace, options.stop_grace);
  const std::pair<SteadyClock::time_point, void (Impl::*)()> steps[] = {
      {bodies_at, &Impl::CloseBodies},
      {cancel_at, &Impl::CancelHandlers},
      {cancel_at + kStopWriteGrace, &Impl::CutConnections},
  };
  for (const auto& [at, step] : steps) {
    if (FinishedUntil(at)) return;
    (this->*step)();
  }
  FinishedUntil(SteadyClock::time_point::max());
}

// Whether accepting has ended and every connection has gone, waiting until
// `until` at most.
bool Server::Impl::FinishedUntil(std::chrono::steady_clock::time_point until) {
  {
    core::MutexLock lock(mu);
    while (accepting) {
      if (!cv.WaitUntil(mu, until)) return !accepting && admission.WaitEmptyUntil(until);
    }
  }
  return admission.WaitEmptyUntil(until);
}

// Handlers waiting for body bytes stop waiting, and no more waits begin.
void Server::Impl::CloseBodies() {
  stop.bodies_closed = true;
  size_t waiting = admission.CloseBodies();
  uint64_t one = 1;
  if (::write(stop.wake_fd, &one, sizeof one) < 0) {
    core::Logf("http: cannot wake the requests waiting for their bodies: {}", std::strerror(errno));
  }
  if (waiting > 0) {
    core::Logf("http: stopping: {} requests still waiting for their bodies are answered 503", waiting);
  }
}

void Server::Impl::CancelHandlers() {
  size_t running = workers.Running();
  stop.handlers_cancelled = true;
  if (running > 0) {
    core::Logf("http: stopping: {} requests still running after {} ms are cancelled", running,
               options.stop_grace.count());
  }
  cancel_handlers();
}

// Closes every connection; one whose handler still runs closes once it has
// returned, its answer going out only as far as the socket takes it.
void Server::Impl::CutConnections() {
  stop.connections_cut = true;
  if (size_t open = admission.ExpelAll(); open > 0) {
    core::Logf("http: stopping: closing {} connections still open", open);
  }
}

void Server::Shutdown() {
  Impl& s = *impl_;
  {
    core::MutexLock lock(s.mu);
    if (s.stop.requested.exchange(true)) {
      s.cv.NotifyAll();
      return;
    }
    // Refuses new connections at once; the acceptor itself is closed on
    // its strand.
    if (s.listen_fd >= 0) ::shutdown(s.listen_fd, SHUT_RDWR);
    if (s.accepting) {
      asio::post(*s.accept_strand, [&s] { s.EndAccepting(); });
    }
    s.cv.NotifyAll();
  }
  s.admission.StopAll();
}

}  // namespace httpserver
