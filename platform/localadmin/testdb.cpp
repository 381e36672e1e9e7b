/*
 * Prepares the shared database of the administrator tests and the product identity they run under.
 */
#include "platform/localadmin/testdb.h"

#include "internal/rfqproduct/rfqproduct.h"

namespace localadmin::testdb {
namespace {

// Cookie names come from the product identity, set as each program starts.
class ProductEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { rfqproduct::Configure(); }
};

// Registered during static initialisation, before the tests run; googletest owns the environment
// and deletes it.
const auto* const kProductEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProductEnvironment);

}  // namespace

void AdminSuite::SetUpTestSuite() { db_ = dbtest::Migrated(); }

void AdminSuite::SetUp() {
  // GTEST_SKIP returns from SetUp, so Reset never reaches a null db_.
  if (!db_) GTEST_SKIP() << dbtest::Unavailable();
  Reset();
}

void AdminSuite::Reset() {
  Pool().WithConn(core::Context(), [](database::Conn& c) {
    c.Exec("TRUNCATE local_admin_terms_acceptances, local_admin_credentials, "
           "local_users, company_binding CASCADE");
  });
}

}  // namespace localadmin::testdb
