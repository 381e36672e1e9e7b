// The application's migration set (schemas precon, rfq and sub) and the one
// operation that brings a database up to date with both built-in sets.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/database/migrate.h"

namespace migrations {

inline constexpr const char* kVersionTable = "goose_db_version";

// The built-in application migration files, in name order.
std::span<const database::EmbeddedFile> EmbeddedMigrations();

// Applies the application set, then the platform set, on the database at the
// address; returns the application set's version. Two programs migrating one
// database at once take turns.
std::int64_t Migrate(const core::Context& ctx, const std::string& address);

// Migrate over the given sets (tests feed their own files).
std::int64_t MigrateWith(const core::Context& ctx, const std::string& address,
                         std::vector<database::MigrationFile> application,
                         std::vector<database::MigrationFile> platform);

using MigrationFunc =
    std::function<std::int64_t(const core::Context&, const std::string&)>;

// The newest built-in application version (for the readiness check).
std::int64_t LatestVersion();

}  // namespace migrations
