// The system-maintenance gate of the local chain: once the company binding is
// active, the local system administrator may use only the maintenance routes.
#pragma once

#include <string_view>

#include "internal/platform/httpserver/handler.h"
#include "platform/members/store.h"

namespace members {

// True when "METHOD path" is exactly one of the maintenance routes.
bool IsSystemMaintenanceRoute(std::string_view method, std::string_view path);

// Needs the acting user in the context (else 500 "INTERNAL_ERROR"); a failed
// current-user read answers 500 "INTERNAL_ERROR"; the system administrator
// outside the maintenance routes while active answers 403
// "SYSTEM_MAINTENANCE_ONLY".
httpserver::Handler NewSystemMaintenanceGate(CurrentUserReader& users,
                                             httpserver::Handler next);

}  // namespace members
