// bidshift: brings the database up to the newest built-in migrations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/migrate.h"
#include "internal/platform/core/context.h"
#include "platform/runtimeconfig/runtimeconfig.h"

namespace bidshift {

// Reads one environment setting; nullopt when unset.
using EnvReader = std::function<std::optional<std::string>(std::string_view)>;

// Resolves the database address from "RFQ_RUNTIME_MODE" and "DATABASE_URL"
// (both trimmed) and migrates it; returns the application set's version.
// Errors of the resolver and of the migration come back unchanged.
std::int64_t Run(const core::Context& ctx, const EnvReader& env,
                 const runtimeconfig::DatabaseURLResolver& resolve,
                 const migrations::MigrationFunc& migrate);

}  // namespace bidshift
