// Test fixture: one migrated database per suite, emptied of
// users, credentials, acceptances and bindings before every test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "internal/platform/database/database.h"
#include "tests/dbtest/dbtest.h"

namespace localadmin::testdb {

class AdminSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override;

  static database::Pool& Pool() { return db_->Pool(); }
  // Empties the tables this module reads and writes.
  static void Reset();

 private:
  static inline std::unique_ptr<dbtest::Database> db_;
};

}  // namespace localadmin::testdb
