// Route tables of the local listener: health, web application, and the
// business and local-only registrations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/database/database.h"
#include "internal/platform/httpserver/router.h"

namespace bidhall {

// "GET /health/live" and "GET /health/ready" (database at the built-in
// application version, checked within 2 seconds).
std::shared_ptr<httpserver::Router> HealthRoutes(database::Pool& pool,
                                                 std::int64_t latest_version);

// Every "METHOD /path" the local listener routes: health, the local
// administrator's routes under "/api/auth/" and the business table.
std::vector<std::string> LocalRoutePatterns();

// The single-page application: files of the web folder, and its index page
// for every path that names nothing there.
httpserver::Handler Spa(std::string web_dir);

}  // namespace bidhall
