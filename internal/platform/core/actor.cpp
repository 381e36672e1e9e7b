#include "internal/platform/core/actor.h"

namespace core {
namespace {

// Private to this file, so only these two functions can read or set it.
const ContextKey<Uuid> kActorIDKey;

}  // namespace

Context WithActorID(const Context& ctx, const Uuid& id) {
  return ctx.WithValue(kActorIDKey, id);
}

std::optional<Uuid> ActorID(const Context& ctx) {
  const Uuid* id = ctx.Value(kActorIDKey);
  if (id == nullptr || id->IsNil()) return std::nullopt;
  return *id;
}

}  // namespace core
