/*
 * Runs an HTTP server on a thread of its own and passes each request to a router with a snapshot
 * of the hostname and readiness. Construction binds the address and starts serving; the state can
 * then change while requests run, guarded by a shared mutex. The done signal fires when serving
 * ends, and Shutdown waits for it.
 */
#include "platform/companyconnection/public_origin.h"

#include <shared_mutex>
#include <thread>

#include "internal/platform/core/log.h"
#include "internal/platform/httpserver/server.h"
#include "platform/product/product.h"

namespace companyconnection {
namespace {

class HttpOrigin final : public RunningOrigin {
 public:
  HttpOrigin(const PublicOriginRouter& router, const std::string& address) : router_(router) {
    httpserver::ServerOptions options;
    options.header_timeout = kPublicOriginHeaderTimeout;
    options.request_timeout = kPublicOriginRequestTimeout;
    options.read_timeout = kPublicOriginRequestTimeout;
    options.write_timeout = kPublicOriginWriteTimeout;
    options.idle_timeout = kPublicOriginIdleTimeout;
    options.max_header_bytes = kPublicOriginMaxHeaderBytes;
    server_ = std::make_unique<httpserver::Server>(
        [this](httpserver::Response& w, httpserver::Request& r) { Gate(w, r); }, options);
    // Binding happens before the thread starts, so a listen error reaches the caller while there
    // is no thread to join.
    server_->Listen(address);
    serving_ = std::thread([this] {
      // An exception leaving the thread function would terminate the process, so it is logged and
      // the signal below still fires.
      try {
        server_->Serve();
      } catch (const std::exception& e) {
        core::Logf("public origin: {}", e.what());
      }
      done_.Fire();
    });
  }
  ~HttpOrigin() override {
    // Serving has to stop first, or the join would wait on. The thread uses this object's members,
    // so it must end before they are destroyed.
    server_->Shutdown();
    serving_.join();
  }

  void Configure(const std::string& hostname) override {
    std::unique_lock lock(mu_);
    hostname_ = hostname;
  }
  void MarkReady() override {
    std::unique_lock lock(mu_);
    ready_ = true;
  }
  const DoneSignal& Done() const override { return done_; }
  void Shutdown(const core::Context& ctx) override {
    server_->Shutdown();
    if (!done_.Wait(ctx)) ctx.Check();
  }
  std::string Addr() const override { return server_->Addr(); }

 private:
  void Gate(httpserver::Response& w, httpserver::Request& r) const {
    // Set before the router runs, so the router can replace them.
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    // The state is copied and the lock released before routing, so a slow handler cannot hold up
    // Configure or MarkReady.
    PublicOriginState state;
    {
      std::shared_lock lock(mu_);
      state.Hostname = hostname_;
      state.Ready = ready_;
    }
    router_.ServePublicHTTP(w, r, state);
  }

  const PublicOriginRouter& router_;
  mutable std::shared_mutex mu_;
  std::string hostname_;
  bool ready_ = false;
  std::unique_ptr<httpserver::Server> server_;
  DoneSignal done_;
  std::thread serving_;
};

}  // namespace

std::shared_ptr<RunningOrigin> StartPublicOrigin(const PublicOriginRouter& router) {
  return StartPublicOrigin(router, product::PublicOriginAddress());
}

std::shared_ptr<RunningOrigin> StartPublicOrigin(const PublicOriginRouter& router,
                                                 const std::string& address) {
  return std::make_shared<HttpOrigin>(router, address);
}

}  // namespace companyconnection
