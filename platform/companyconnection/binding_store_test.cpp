/*
 * Exercises the text patterns and the PostgreSQL binding store, the latter against a migrated
 * database. A store test takes the valid activation from Good(), changes a field or two, binds it
 * and reads the result back through Load or plain SQL. The fixture empties the tables before each
 * store test and gives the store a fake clock, so timestamps can be compared with literals. Some
 * tests edit rows by SQL between calls to reach states that Bind does not write.
 */
#include "platform/companyconnection/binding_store.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/companyconnection/buildvalues.h"
#include "platform/companyconnection/patterns.h"
#include "tests/dbtest/dbtest.h"
#include "tests/matchers/error_kind.h"

namespace companyconnection {
namespace {

using core::Uuid;

// The SQL literals '2026-04-01Z' and '2026-04-01 02:00Z' further down are derived from this
// instant; change them together.
const core::Time kT0 = std::chrono::sys_days{std::chrono::year{2026} / 4 / 1};
const std::string kInstallation = "6f1c2a9e-0b7d-4c3e-9a51-2d8e7f4b1c03";
const Uuid kOrg = Uuid::Parse("1d4e5f60-7a8b-4c9d-8e0f-112233445566");
const std::string kHost = "acme." + std::string(kCompanyDomain);

// An activation that passes every rule for product "RFQ". The tunnel token and installation
// credential stay empty, which is accepted because the store does not keep them. Tests copy this
// value and break one thing at a time, so it has to stay valid itself.
Activation Good() {
  Activation a;
  a.InstallationID = kInstallation;
  a.Product = "RFQ";
  a.OrganizationID = kOrg;
  a.OrganizationName = "Acme Builders";
  a.Hostname = kHost;
  a.TaxID = "12345678";
  a.Administrator = {"orvalen:boss", "boss@acme.example", "The Boss"};
  return a;
}

// Most rows sit on a boundary: a 63-character host label passes and 64 fails, a secret needs its
// own prefix plus exactly 43 characters, and a trailing newline spoils a hostname. The connector
// host appears twice on purpose: it has the shape of a company hostname, so MatchesCompanyHostname
// takes it, while ValidCompanyHostname refuses it as reserved.
TEST(PatternsTest, Table) {
  std::string tail43(43, 'A');
  struct Case {
    std::function<bool(std::string_view)> fn;
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {ValidCompanyHostname, kHost, true},
      {ValidCompanyHostname, "a-1." + std::string(kCompanyDomain), true},
      {ValidCompanyHostname, std::string(63, 'a') + "." + std::string(kCompanyDomain), true},
      {ValidCompanyHostname, std::string(64, 'a') + "." + std::string(kCompanyDomain), false},
      {ValidCompanyHostname, "-acme." + std::string(kCompanyDomain), false},
      {ValidCompanyHostname, "acme-." + std::string(kCompanyDomain), false},
      {ValidCompanyHostname, "Acme." + std::string(kCompanyDomain), false},
      {ValidCompanyHostname, "a.b." + std::string(kCompanyDomain), false},
      {ValidCompanyHostname, "acme.example.com", false},
      {ValidCompanyHostname, kHost + "\n", false},
      {ValidCompanyHostname, std::string(kWebSiteHost), false},
      {ValidCompanyHostname, std::string(kConnectorHost), false},
      {MatchesCompanyHostname, std::string(kConnectorHost), true},
      {ValidPairingID, "abc_DEF-123", true},
      {ValidPairingID, std::string(101, 'a'), false},
      {ValidPairingID, "", false},
      {ValidPairingID, "a b", false},
      {ValidDeviceSecret, std::string(kDeviceSecretPrefix) + tail43, true},
      {ValidDeviceSecret, std::string(kDeviceSecretPrefix) + tail43 + "A", false},
      {ValidDeviceSecret, std::string(kInstallationCredentialPrefix) + tail43, false},
      {ValidDeviceSecret, std::string(kDeviceSecretPrefix) + std::string(42, 'A') + "+", false},
      {ValidInstallationCredential, std::string(kInstallationCredentialPrefix) + tail43, true},
      {ValidInstallationCredential, std::string(kDeviceSecretPrefix) + tail43, false},
      {ValidUserCode, "AB12CD34", true},
      {ValidUserCode, "ab12cd34", false},
      {ValidUserCode, "AB12CD3", false},
      {ValidTaxID, "12345678", true},
      {ValidTaxID, "1234567", false},
      {ValidTaxID, "1234567a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;
}

class BindingStoreTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip raised in the base SetUp does not leave this function, so it has to return by itself
    // before the pool is used.
    if (IsSkipped()) return;
    // CASCADE also empties tables that refer to these three, so rows of an earlier test cannot
    // influence the counts below.
    Exec("TRUNCATE b2b_gateway_state, local_users, company_binding CASCADE");
    // The store keeps references to the pool and to clock_, so advancing clock_ later changes the
    // time the store sees.
    store_ = std::make_unique<PostgresBindingStore>(DbPool(), clock_, "RFQ");
  }
  void Exec(const std::string& sql) {
    DbPool().WithConn(ctx_, [&](database::Conn& c) { c.Exec(sql); });
  }
  database::Row One(const std::string& sql) {
    return DbPool().WithConn(ctx_, [&](database::Conn& c) { return c.QueryOne(sql); });
  }
  int64_t Count(const std::string& table) {
    return One("SELECT count(*) FROM " + table).Int64(0);
  }
  void ExpectMismatch(const Activation& a, const std::string& what) {
    EXPECT_KIND(store_->Bind(ctx_, a), ErrCompanyBindingMismatch);
  }

  core::Context ctx_;
  core::FakeClock clock_{kT0};
  std::unique_ptr<PostgresBindingStore> store_;
};

// Every case breaks a single rule of the valid activation. It must fail both in the validator and
// in Bind, and the empty tables at the end show that no refused call left a row. The long subject
// is 8 bytes of prefix plus 201, thus 209 against a limit of 208.
TEST_F(BindingStoreTest, InvalidActivationsAreRefusedWithoutStatements) {
  struct Case {
    const char* what;
    std::function<void(Activation&)> edit;
  };
  const Case cases[] = {
      {"upper-case installation id", [](Activation& a) { a.InstallationID = "6F1C2A9E-0B7D-4C3E-9A51-2D8E7F4B1C03"; }},
      {"brace installation id", [](Activation& a) { a.InstallationID = "{" + kInstallation + "}"; }},
      {"nil installation id", [](Activation& a) { a.InstallationID = Uuid().String(); }},
      {"other product", [](Activation& a) { a.Product = "ERP"; }},
      {"nil organisation", [](Activation& a) { a.OrganizationID = Uuid(); }},
      {"organisation name blank", [](Activation& a) { a.OrganizationName = ""; }},
      {"organisation name trailing blank", [](Activation& a) { a.OrganizationName = "Acme "; }},
      {"web-site host", [](Activation& a) { a.Hostname = std::string(kWebSiteHost); }},
      {"connector host", [](Activation& a) { a.Hostname = std::string(kConnectorHost); }},
      {"foreign host", [](Activation& a) { a.Hostname = "acme.example.com"; }},
      {"short tax id", [](Activation& a) { a.TaxID = "1234567"; }},
      {"subject without prefix", [](Activation& a) { a.Administrator.Subject = "boss"; }},
      {"bare prefix subject", [](Activation& a) { a.Administrator.Subject = "orvalen:"; }},
      {"subject with blank", [](Activation& a) { a.Administrator.Subject = "orvalen:boss "; }},
      {"subject too long", [](Activation& a) { a.Administrator.Subject = "orvalen:" + std::string(201, 'x'); }},
      {"blank display name", [](Activation& a) { a.Administrator.DisplayName = "  "; }},
      {"long account", [](Activation& a) { a.Administrator.Account = std::string(201, 'a'); }},
  };
  // The unedited activation has to pass first; otherwise the failures in the loop would not prove
  // anything about the edits.
  EXPECT_TRUE(ValidActivationBinding(Good(), "RFQ"));
  for (const auto& c : cases) {
    Activation a = Good();
    c.edit(a);
    EXPECT_FALSE(ValidActivationBinding(a, "RFQ")) << c.what;
    ExpectMismatch(a, c.what);
  }
  EXPECT_EQ(Count("company_binding"), 0);
  EXPECT_EQ(Count("local_users"), 0);
}

// Shows how the activation maps to rows: the account becomes the email, the phone stays empty, and
// the new user is an active ADMIN of the organisation without being a system administrator.
TEST_F(BindingStoreTest, FirstBindingEntersTheAdministrator) {
  store_->Bind(ctx_, Good());
  auto b = store_->Load(ctx_);
  EXPECT_EQ(b.InstallationID, kInstallation);
  EXPECT_EQ(b.OrganizationID, kOrg);
  EXPECT_EQ(b.OrganizationName, "Acme Builders");
  EXPECT_EQ(b.Hostname, kHost);
  EXPECT_EQ(b.Stage, "ACTIVE");
  EXPECT_EQ(b.TaxID, "12345678");
  // Both stamps are taken from the injected clock rather than from the database's now().
  EXPECT_TRUE(One("SELECT created_at = updated_at AND created_at = '2026-04-01Z'"
                  " FROM company_binding").Bool(0));
  auto admin = One(
      "SELECT external_subject, display_name, phone, email, local_role,"
      " is_active, is_system_administrator, orvalen_organization_id::text"
      " FROM local_users");
  EXPECT_EQ(admin.Text(0), "orvalen:boss");
  EXPECT_EQ(admin.Text(1), "The Boss");
  EXPECT_EQ(admin.Text(2), "");
  EXPECT_EQ(admin.Text(3), "boss@acme.example");
  EXPECT_EQ(admin.Text(4), "ADMIN");
  EXPECT_TRUE(admin.Bool(5));
  EXPECT_FALSE(admin.Bool(6));
  EXPECT_EQ(admin.Text(7), kOrg.String());
}

TEST_F(BindingStoreTest, RebindingTheSameInstallation) {
  store_->Bind(ctx_, Good());
  // Fills the OAuth columns and adds a gateway row, so that the rebind below has something to
  // clear.
  Exec("UPDATE company_binding SET oauth_provider = 'ORVALEN',"
       " oauth_client_id = 'client', oauth_callback_url = 'https://' || hostname"
       " || '/api/auth/callback/orvalen'");
  Exec("INSERT INTO b2b_gateway_state (installation_id, tax_id,"
       " encryption_private_key, signing_seed, enrollment_nonce, stage,"
       " created_at) VALUES ('x', '12345678', decode(repeat('00', 32), 'hex'),"
       " decode(repeat('00', 32), 'hex'), 'n', 'PENDING', now())");
  // Moves the clock so that the rebind can be told from the first one: created_at must stay at
  // midnight and updated_at must become 02:00.
  clock_.Advance(std::chrono::hours(2));

  Activation again = Good();
  again.OrganizationName = "Acme Builders Ltd";
  again.Hostname = "acme2." + std::string(kCompanyDomain);
  // An empty tax ID is stored as NULL and comes back from Load as an empty string.
  again.TaxID = "";
  again.Administrator.DisplayName = "Renamed";
  store_->Bind(ctx_, again);

  auto b = store_->Load(ctx_);
  EXPECT_EQ(b.OrganizationName, "Acme Builders Ltd");
  EXPECT_EQ(b.Hostname, again.Hostname);
  EXPECT_EQ(b.TaxID, "");
  EXPECT_TRUE(One("SELECT tax_id IS NULL AND oauth_provider IS NULL AND"
                  " oauth_client_id IS NULL AND oauth_callback_url IS NULL AND"
                  " created_at = '2026-04-01Z' AND updated_at = '2026-04-01 02:00Z'"
                  " FROM company_binding").Bool(0));
  EXPECT_EQ(Count("b2b_gateway_state"), 0);
  // An active administrator exists: users stay as they were.
  EXPECT_EQ(One("SELECT display_name FROM local_users").Text(0), "The Boss");

  // Once every company administrator is gone, binding brings one back.
  Exec("UPDATE local_users SET is_active = false, email = 'kept@acme.example'");
  // The same subject is bound again while its user is inactive. The row is reactivated instead of
  // duplicated, and since the account is no email address the stored one is kept.
  Activation third = Good();
  third.Administrator.Account = "not an address";
  store_->Bind(ctx_, third);
  auto admin = One("SELECT is_active, local_role, email FROM local_users");
  EXPECT_TRUE(admin.Bool(0));
  EXPECT_EQ(admin.Text(1), "ADMIN");
  EXPECT_EQ(admin.Text(2), "kept@acme.example");
  EXPECT_EQ(Count("local_users"), 1);
}

// Each attempt changes one of the two identifiers and leaves the other equal, so both are shown to
// be compared on their own. The stored binding must survive the refusals.
TEST_F(BindingStoreTest, OtherOrganisationOrInstallationIsRefused) {
  store_->Bind(ctx_, Good());
  Activation other_org = Good();
  other_org.OrganizationID = Uuid::New();
  ExpectMismatch(other_org, "other organisation");
  Activation other_installation = Good();
  other_installation.InstallationID = Uuid::New().String();
  ExpectMismatch(other_installation, "other installation");
  EXPECT_EQ(store_->Load(ctx_).InstallationID, kInstallation);
}

// The administrator's subject already belongs to a system administrator here. Bind must fail as a
// whole: the binding row shares the transaction with the administrator, so it may not remain.
TEST_F(BindingStoreTest, SystemAdministratorSubjectFailsTheWholeBinding) {
  Exec("INSERT INTO local_users (id, external_subject, display_name,"
       " local_role, created_at, updated_at, is_system_administrator)"
       " VALUES (gen_random_uuid(), 'orvalen:boss', 'Admin', 'ADMIN', now(),"
       " now(), true)");
  ExpectMismatch(Good(), "system administrator subject");
  EXPECT_EQ(Count("company_binding"), 0);
}

TEST_F(BindingStoreTest, LoadRefusesMissingAndInvalidRows) {
  EXPECT_KIND(store_->Load(ctx_), ErrCompanyBindingNotFound);
  store_->Bind(ctx_, Good());
  // A pending stage is still a valid stored binding; only the foreign hostname set afterwards
  // makes Load reject the row.
  Exec("UPDATE company_binding SET stage = 'COMPANY_PENDING'");
  EXPECT_EQ(store_->Load(ctx_).Stage, "COMPANY_PENDING");
  Exec("UPDATE company_binding SET hostname = 'acme.example.com'");
  EXPECT_KIND(store_->Load(ctx_), ErrCompanyBindingInvalid);
}

}  // namespace
}  // namespace companyconnection
