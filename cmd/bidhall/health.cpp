/*
 * Builds the two health routes: liveness answers 204 without touching the database, readiness
 * compares the applied migration version with the expected one.
 */
#include <chrono>

#include "cmd/bidhall/routes.h"
#include "internal/platform/httpserver/response.h"

namespace bidhall {

// The ready route keeps a reference to the pool, so the pool must outlive the router.
std::shared_ptr<httpserver::Router> HealthRoutes(database::Pool& pool,
                                                 std::int64_t latest_version) {
  auto router = std::make_shared<httpserver::Router>();
  router->Handle("GET /health/live",
                 [](httpserver::Response& w, httpserver::Request&) { w.WriteHeader(204); });
  router->Handle("GET /health/ready", [&pool, latest_version](httpserver::Response& w,
                                                              httpserver::Request& r) {
    core::Context ctx = r.Context().WithTimeout(std::chrono::seconds(2));
    try {
      std::int64_t version = pool.WithConn(ctx, [](database::Conn& c) {
        return c
            .QueryOne("SELECT COALESCE(max(version_id), 0) FROM goose_db_version "
                      "WHERE is_applied")
            .Int64(0);
      });
      // Only equality counts: a database with no applied migration reads as 0, and a newer one
      // also falls through to the 503.
      if (version == latest_version) {
        w.WriteHeader(204);
        return;
      }
    } catch (const std::exception&) {
      // Unreachable, too slow or not migrated: not ready.
    }
    httpserver::Error(w, "database not ready", 503);
  });
  return router;
}

}  // namespace bidhall
