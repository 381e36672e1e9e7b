// The loopback public origin: the server's second HTTP listener, which the
// tunnel forwards company members' requests to. It adds fixed server limits
// and three security headers, and hands every request with the origin's
// current state to a router.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/platform/core/context.h"
#include "internal/platform/httpserver/request.h"
#include "internal/platform/httpserver/response.h"
#include "platform/companyconnection/done_signal.h"

namespace companyconnection {

// Read under the origin's lock and passed by value with each request.
struct PublicOriginState {
  std::string Hostname;  // the company hostname the tunnel serves; empty until configured
  bool Ready = false;    // the origin serves through a ready tunnel
};

class PublicOriginRouter {
 public:
  virtual ~PublicOriginRouter() = default;
  virtual void ServePublicHTTP(httpserver::Response& w, httpserver::Request& r,
                               const PublicOriginState& state) const = 0;
};

// Server limits of the public origin.
inline constexpr std::chrono::seconds kPublicOriginHeaderTimeout{5};
inline constexpr std::chrono::seconds kPublicOriginRequestTimeout{10};
inline constexpr std::chrono::seconds kPublicOriginWriteTimeout{10};
inline constexpr std::chrono::seconds kPublicOriginIdleTimeout{60};
inline constexpr std::size_t kPublicOriginMaxHeaderBytes = 16 << 10;

class RunningOrigin {
 public:
  virtual ~RunningOrigin() = default;
  // Sets the company hostname the router is told about.
  virtual void Configure(const std::string& hostname) = 0;
  // Tells the router the origin serves through a ready tunnel; for good.
  virtual void MarkReady() = 0;
  // Fires once the server stopped serving, by Shutdown or by itself.
  virtual const DoneSignal& Done() const = 0;
  // Graceful: stops accepting and waits for running requests; throws the
  // context's error when it ends first (the server still stops).
  virtual void Shutdown(const core::Context& ctx) = 0;
  // The bound address, "127.0.0.1:port".
  virtual std::string Addr() const = 0;
};

// Listens on the product's public origin address (IPv4 loopback only) and
// serves the router in a task of its own. A listen error (the port is
// taken) is thrown as it comes. The router must outlive the origin.
std::shared_ptr<RunningOrigin> StartPublicOrigin(const PublicOriginRouter& router);
// The same on another loopback address ("127.0.0.1:0" in tests).
std::shared_ptr<RunningOrigin> StartPublicOrigin(const PublicOriginRouter& router,
                                                 const std::string& address);

}  // namespace companyconnection
