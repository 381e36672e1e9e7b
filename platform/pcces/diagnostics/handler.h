// HTTP routes of the diagnostics jobs under "/api/v1/pcces-diagnostics":
// upload and analysis, the caller's job list, one job, its decision list, its
// report as a download and its correction plan. Every answer is the area's
// own: {"data":..} or {"error":{"code":..}}, never cached. A job belongs to
// the acting user; without one every route answers 401 "UNAUTHENTICATED".
#pragma once

#include <cstddef>

#include "internal/platform/core/clock.h"
#include "internal/platform/httpserver/router.h"
#include "platform/pcces/diagnostics/store.h"

namespace pcces::diagnostics {

// Largest upload body: two files and the form around them.
inline constexpr std::size_t kMaxUploadBytes = 42008576;
// Largest decision list body.
inline constexpr std::size_t kMaxDecisionBytes = 2097152;

class Handler {
 public:
  // The repository and the clock must outlive the routes.
  Handler(Repository& repo, const core::Clock& clock) : repo_(repo), clock_(clock) {}

  // Registers the six routes.
  void Register(httpserver::Router& router) const;

 private:
  Repository& repo_;
  const core::Clock& clock_;
};

}  // namespace pcces::diagnostics
