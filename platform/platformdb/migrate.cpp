/*
 * Runs the platform's migrations in three steps, building the migrator, applying the files and
 * reading back the version, and wraps a core::Error from each with the step that failed.
 */
#include "platform/platformdb/migrate.h"

#include <optional>

namespace platformdb {

std::int64_t Up(database::Conn& conn) {
  return UpWith(conn, database::FromEmbedded(EmbeddedMigrations()));
}

std::int64_t UpWith(database::Conn& conn,
                    std::vector<database::MigrationFile> files) {
  // Optional, so that it can be built inside one try block and used in the next two.
  std::optional<database::Migrator> runner;
  try {
    runner.emplace(std::move(files), kVersionTable);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("create platform migration provider", e);
  }
  try {
    runner->Up(conn);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("apply platform migrations", e);
  }
  try {
    return runner->Version(conn);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("read platform migration version", e);
  }
}

}  // namespace platformdb
