/*
 * Passes the two trimmed settings to the resolver and its address to the migration. An unset
 * setting becomes an empty string, so the resolver sees unset and blank values alike.
 */
#include "cmd/bidshift/run.h"

#include "internal/platform/core/text.h"

namespace bidshift {

std::int64_t Run(const core::Context& ctx, const EnvReader& env,
                 const runtimeconfig::DatabaseURLResolver& resolve,
                 const migrations::MigrationFunc& migrate) {
  auto setting = [&](std::string_view name) {
    return std::string(core::TrimSpace(env(name).value_or("")));
  };
  std::string mode = setting("RFQ_RUNTIME_MODE");
  std::string development_url = setting("DATABASE_URL");
  std::string address = resolve(ctx, mode, development_url);
  return migrate(ctx, address);
}

}  // namespace bidshift
