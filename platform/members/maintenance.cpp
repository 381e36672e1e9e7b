/*
 * Wraps a handler so that, once the company stage is active, a system administrator gets through
 * only on a fixed list of method and path pairs. For each request the gate takes the acting user's
 * id from the context, loads that user through the reader, and then either calls the wrapped
 * handler or leaves the answer to the guard. The acting user must therefore be in the context
 * before this gate runs.
 */
#include "platform/members/maintenance.h"

#include <optional>

#include "internal/platform/core/actor.h"
#include "internal/platform/httpjson/area.h"
#include "platform/members/handler.h"

namespace members {
namespace {

struct Route {
  std::string_view method;
  std::string_view path;
};
constexpr Route kMaintenanceRoutes[] = {
    {"GET", "/api/v1/current-user"},
    {"GET", "/api/v1/software-update"},
    {"POST", "/api/v1/software-update/check"},
    {"GET", "/api/v1/company-connection"},
    {"POST", "/api/v1/company-connection/pairings"},
    {"GET", "/api/v1/ai-provider-configuration"},
    {"PUT", "/api/v1/ai-provider-configuration"},
    {"POST", "/api/v1/ai-provider-tests"},
    {"GET", "/api/v1/ai-provider-schemas"},
    {"GET", "/api/v1/ai-provider-models"},
    {"GET", "/api/v1/product-exchange/device"},
    {"POST", "/api/v1/product-exchange/refresh"},
    {"GET", "/api/v1/product-exchange/listener"},
    {"POST", "/api/v1/product-exchange/listener"},
    {"POST", "/api/v1/product-exchange/pairings"},
};

inline const core::ErrorKind ErrMaintenanceOnly{"only the maintenance routes are open"};

const httpjson::ErrorCode kErrors[] = {
    {&ErrMaintenanceOnly, 403, "SYSTEM_MAINTENANCE_ONLY"},
};

}  // namespace

// Both parts are compared as exact text: "GET" on "/api/v1/software-update/check" is false because
// that path is listed with "POST" alone.
bool IsSystemMaintenanceRoute(std::string_view method, std::string_view path) {
  for (const auto& r : kMaintenanceRoutes) {
    if (r.method == method && r.path == path) return true;
  }
  return false;
}

// The handler keeps a reference to `users`, which must outlive it. The user is read anew for each
// request, so no stage is remembered between requests.
httpserver::Handler NewSystemMaintenanceGate(CurrentUserReader& users,
                                             httpserver::Handler next) {
  httpjson::Area area(
      httpjson::AreaSpec{"/api/v1/", kErrors, httpjson::ErrorStyle::kCodeOnly, "maintenance"});
  return [&users, area, next = std::move(next)](httpserver::Response& w,
                                                httpserver::Request& r) {
    bool pass = area.Guard(w, [&] {
      auto actor = core::ActorID(r.Context());
      if (!actor) throw core::Error("maintenance gate: no acting user in the request");
      CurrentUser user = users.CurrentUser(r.Context(), *actor);
      // Other users pass at any stage, and the system administrator passes everywhere until the
      // stage is active.
      if (user.IsSystemAdministrator && user.CompanyAccessStage == kStageActive &&
          !IsSystemMaintenanceRoute(r.Method(), r.Path())) {
        throw core::Error(ErrMaintenanceOnly);
      }
    });
    // Runs outside the guard, so an error thrown by the wrapped handler is not mapped by this
    // gate.
    if (pass) next(w, r);
  };
}

}  // namespace members
