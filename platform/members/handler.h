// HTTP handlers of the members routes: the current user, the local-user list
// and access change, user removal and member invites. Both write their own
// envelopes: {"data": ...} on success, {"error": {"code": ...}} on failure.
#pragma once

#include <string_view>

#include "internal/platform/httpserver/handler.h"
#include "internal/platform/httpserver/router.h"
#include "platform/members/store.h"

namespace members {

// "GET /api/v1/current-user".
httpserver::Handler NewCurrentUserHandler(CurrentUserReader& reader);

// The local-user and invite routes; dispatches on the request itself.
httpserver::Handler NewHandler(Repository& repository);

// On both the local and the public route table: current user, user list and
// access change.
void RegisterBusinessRoutes(httpserver::Router& router,
                            const httpserver::Handler& current_user,
                            const httpserver::Handler& users);
// On the local route table only: user removal and the invites.
void RegisterLocalOnlyRoutes(httpserver::Router& router,
                             const httpserver::Handler& users);

}  // namespace members
