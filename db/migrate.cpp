#include "db/migrate.h"

#include <optional>

#include "platform/platformdb/migrate.h"

namespace migrations {

namespace {

// Session advisory lock held while either set is applied.
constexpr std::int64_t kMigrationLockKey = 0x6d696772'61746521;  // "migrate!"

}  // namespace

std::int64_t Migrate(const core::Context& ctx, const std::string& address) {
  return MigrateWith(ctx, address,
                     database::FromEmbedded(EmbeddedMigrations()),
                     database::FromEmbedded(platformdb::EmbeddedMigrations()));
}

std::int64_t MigrateWith(const core::Context& ctx, const std::string& address,
                         std::vector<database::MigrationFile> application,
                         std::vector<database::MigrationFile> platform) {
  std::optional<database::Pool> pool;
  try {
    pool.emplace(address, database::PoolOptions{.max_conns = 1});
  } catch (const core::Error& e) {
    throw core::Error::Wrap("open database", e);
  }
  bool pinged = false;
  try {
    return pool->WithConn(ctx, [&](database::Conn& c) -> std::int64_t {
      c.Exec("SELECT 1");
      pinged = true;
      try {
        c.AdvisoryLock(kMigrationLockKey);
      } catch (const core::Error& e) {
        throw core::Error::Wrap("lock migrations", e);
      }
      // Versions are read only now, after the other program finished.
      std::optional<database::Migrator> app;
      try {
        app.emplace(std::move(application), kVersionTable);
        app->Up(c);
      } catch (const core::Error& e) {
        throw core::Error::Wrap("apply migrations", e);
      }
      platformdb::UpWith(c, std::move(platform));
      std::int64_t version;
      try {
        version = app->Version(c);
      } catch (const core::Error& e) {
        throw core::Error::Wrap("read migration version", e);
      }
      c.AdvisoryUnlock(kMigrationLockKey);
      return version;
    });
  } catch (const core::Error& e) {
    if (!pinged) throw core::Error::Wrap("ping database", e);
    throw;
  }
}

std::int64_t LatestVersion() {
  auto files = database::FromEmbedded(EmbeddedMigrations());
  return database::LatestVersion(files);
}

}  // namespace migrations
