// The acting user's id in the request context, put there by the session
// guards and read by the gates, handlers and stores that need to know who
// acts.
#pragma once

#include <optional>

#include "internal/platform/core/context.h"
#include "internal/platform/core/uuid.h"

namespace core {

// A context that carries the id.
Context WithActorID(const Context& ctx, const Uuid& id);

// The id, or nothing when the context carries none or carries the nil UUID:
// both mean no signed-in user.
std::optional<Uuid> ActorID(const Context& ctx);

}  // namespace core
