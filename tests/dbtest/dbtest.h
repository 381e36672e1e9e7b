// Fresh PostgreSQL databases for tests, on the server named by the PG*
// environment variables. A migrated database is copied from a template that
// is migrated once per set of built-in migrations; each Database is dropped
// when it goes away. Outside CI an unreachable server skips the tests; in CI
// (CI set) it fails them.
//
//   class StoreTest : public dbtest::MigratedSuite {};
//   TEST_F(StoreTest, X) { auto& pool = DbPool(); ... DbUrl() ... }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/platform/database/database.h"

namespace dbtest {

class Database {
 public:
  // `url` empty: the database reached as the test server's user.
  Database(std::string name, std::string maintenance_url, std::string url = "");
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& Name() const { return name_; }
  // A libpq address of this database (key=value form; the password, if any,
  // stays in PGPASSWORD).
  const std::string& Url() const { return url_; }
  database::Pool& Pool() { return *pool_; }

 private:
  std::string name_;
  std::string maintenance_url_;
  std::string url_;
  std::unique_ptr<database::Pool> pool_;
};

// Why databases are unavailable, or "" when they are.
std::string Unavailable();

// A fresh empty database; nullptr when no server answers outside CI (in CI
// that throws).
std::unique_ptr<Database> Empty();
// A fresh database holding both built-in migration sets.
std::unique_ptr<Database> Migrated();
// A fresh empty database owned by `role` (a login role, made when missing)
// and reached as that role.
std::unique_ptr<Database> EmptyOwnedBy(const std::string& role);

// The address of a database with the given name on the test server, as the
// given user (empty: the test server's user).
std::string UrlFor(const std::string& name, const std::string& user = "");

template <bool kMigrated>
class Suite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = kMigrated ? Migrated() : Empty(); }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override {
    if (!db_) GTEST_SKIP() << Unavailable();
  }
  static database::Pool& DbPool() { return db_->Pool(); }
  static const std::string& DbUrl() { return db_->Url(); }
  static Database& Db() { return *db_; }

 private:
  static inline std::unique_ptr<Database> db_;
};

// One fresh database per test suite.
using EmptySuite = Suite<false>;
using MigratedSuite = Suite<true>;

}  // namespace dbtest
