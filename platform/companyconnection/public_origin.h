// What the loopback public origin hands every request from the tunnel to: a
// router with the origin's current state.
#pragma once

#include <string>

#include "internal/platform/httpserver/request.h"
#include "internal/platform/httpserver/response.h"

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

}  // namespace companyconnection
