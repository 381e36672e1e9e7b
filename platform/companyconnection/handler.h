// The company-connection routes of the local listener: the connection's
// status and the start of a pairing, both joined with the B2B gateway's
// stage. Errors answer {"error":{"code":...}}; every answer is "no-store".
#pragma once

#include <functional>
#include <string>

#include "internal/platform/core/context.h"
#include "internal/platform/httpserver/router.h"
#include "platform/companyconnection/connector.h"

namespace companyconnection {

// The gateway's stage as the routes show it.
struct B2BStatus {
  std::string Stage;
  std::string StopReason;  // may be empty
};
using B2BStatusReader = std::function<B2BStatus(const core::Context&)>;

class Handler {
 public:
  // The connection must outlive the routes; the handler itself need not.
  explicit Handler(Connection& connection) : connection_(connection) {}
  // Adds the gateway's stage to every answer; a failing read shows as null.
  Handler& WithB2B(B2BStatusReader read) {
    b2b_ = std::move(read);
    return *this;
  }
  // "GET /api/v1/company-connection" and
  // "POST /api/v1/company-connection/pairings".
  void Register(httpserver::Router& router) const;

 private:
  Connection& connection_;
  B2BStatusReader b2b_;
};

}  // namespace companyconnection
