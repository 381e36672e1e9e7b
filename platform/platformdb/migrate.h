// The platform's migration set: the public tables shared with the maker's
// other products, recorded in platform_goose_db_version.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/platform/database/database.h"
#include "internal/platform/database/migrate.h"

namespace platformdb {

inline constexpr const char* kVersionTable = "platform_goose_db_version";

// The built-in platform migration files, in name order.
std::span<const database::EmbeddedFile> EmbeddedMigrations();

// Applies every pending platform migration on the connection and returns the
// platform set's version.
std::int64_t Up(database::Conn& conn);

// Up over the given files (tests use their own sets).
std::int64_t UpWith(database::Conn& conn,
                    std::vector<database::MigrationFile> files);

}  // namespace platformdb
