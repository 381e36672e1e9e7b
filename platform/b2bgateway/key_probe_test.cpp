/*
 * Exercises the probe that checks restored gateway keys, mostly on a migrated test database. The
 * database tests write an enrollment row holding freshly generated keys, may add signed envelopes
 * to the outbox, and compare the probe's error text with the expected one; an empty text means the
 * keys passed. Enrolling clears the outbox too, so it has to come before adding envelopes. Further
 * tests check the key material without a database, a database with no tables, and migration under
 * a role whose name matches a schema.
 */
#include "platform/b2bgateway/key_probe.h"

#include <gtest/gtest.h>

#include "internal/platform/crypto/curve25519.h"
#include "internal/platform/crypto/random.h"
#include "db/migrate.h"
#include "tests/dbtest/dbtest.h"
#include "tests/matchers/error_kind.h"

namespace b2bgateway {
namespace {

// Used for the enrollment row and for the sender side of the envelopes, so both describe the same
// installation unless a test passes another id.
constexpr std::string_view kInstallation =
    "5b1f0c2e-8d3a-4e7b-9c6f-2a1b3c4d5e6f";

// Every instance generates new random pairs. A test has to hand the same instance to Enroll and
// Sent if the envelope signature is to match the stored seed.
struct Keys {
  crypto::X25519KeyPair encryption = crypto::X25519Generate();
  crypto::Ed25519KeyPair signing = crypto::Ed25519Generate();
  // The first 32 bytes of the private key, stored as signing_seed; an Ed25519 key pair can be
  // derived again from its 32-byte seed.
  std::string Seed() const { return signing.private_key.str().substr(0, 32); }
};

// An envelope the installation sent to a peer, signed with `signing`.
b2benvelope::Envelope Sent(const crypto::Ed25519KeyPair& signing,
                           std::string_view id) {
  crypto::X25519KeyPair peer = crypto::X25519Generate();
  // The sender's key id comes from the signing key, so an envelope sealed with another pair names
  // another key.
  b2benvelope::Route route{
      "rfq",
      std::string(id),
      {"org-a", std::string(kInstallation),
       b2benvelope::KeyID(signing.public_key)},
      {"org-b", "peer", b2benvelope::KeyID(peer.public_key)}};
  return b2benvelope::Seal("{}", peer.public_key, signing.private_key.view(),
                           route);
}

// The installation's enrollment row, with no credential unless active.
void Enroll(database::Pool& pool, const Keys& k, std::string_view installation,
            std::string_view stage) {
  pool.InTx(core::Context(), [&](database::Tx& tx) {
    // The outbox is emptied together with the state, so envelopes left by an earlier step,
    // possibly signed with other keys, cannot decide the next probe.
    tx.Exec("DELETE FROM b2b_gateway_outbox");
    tx.Exec("DELETE FROM b2b_gateway_state");
    // Decides two columns at once: "ACTIVE" stores a credential and a fixed enabled_at, while
    // "PENDING" leaves both null.
    bool active = stage == "ACTIVE";
    tx.Exec(
        "INSERT INTO b2b_gateway_state (installation_id, tax_id, "
        "encryption_private_key, "
        "signing_seed, enrollment_nonce, credential, stage, created_at, "
        "enabled_at) "
        "VALUES ($1, '12345678', $2, $3, 'n', $4, $5, now(), $6)",
        installation, database::Bytes(k.encryption.private_key.view()),
        database::Bytes(k.Seed()),
        active ? std::optional<std::string>("ovg_x") : std::nullopt, stage,
        active
            ? std::optional<core::Time>(core::Time(std::chrono::seconds(1)))
            : std::nullopt);
  });
}

// The probe's failure text, empty when the restored keys pass.
std::string Probe(database::Pool& pool, std::string_view installation = kInstallation) {
  return bhtest::ErrorText([&] {
    // Repeatable read gives the probe one snapshot for all its queries, and read-only makes the
    // database refuse any write it might attempt.
    pool.InTx(
        core::Context(),
        [&](database::Tx& tx) { ProbeRestoredKeys(tx, installation); },
        {.isolation = database::Isolation::kRepeatableRead,
         .read_only = true});
  });
}

class KeyProbeTest : public dbtest::MigratedSuite {
 protected:
  void Enroll(const Keys& k, std::string_view installation,
              std::string_view stage) {
    // Qualified because this member hides the free function of the same name; an unqualified call
    // would find only the member.
    b2bgateway::Enroll(DbPool(), k, installation, stage);
  }
  // Stores an envelope whose created_at lies age_seconds in the past. The age, not the order of
  // insertion, determines which envelope is newest: 0 is newer than 10, and 10 newer than 60.
  void Outbox(const b2benvelope::Envelope& e, std::string_view id,
              int age_seconds) {
    DbPool().InTx(core::Context(), [&](database::Tx& tx) {
      tx.Exec(
          "INSERT INTO b2b_gateway_outbox (document_id, document_type, "
          "document_sha256, "
          "recipient_organization_id, recipient_installation_id, "
          "envelope_header, "
          "envelope_signature, ciphertext, created_at) VALUES ($1, 'rfq', 'x', "
          "'o', 'i', $2, $3, "
          "$4, now() - make_interval(secs => $5))",
          id, database::Bytes(e.Header), database::Bytes(e.Signature),
          database::Bytes(e.Ciphertext), age_seconds);
    });
  }
  std::string Probe(std::string_view installation = kInstallation) {
    return b2bgateway::Probe(DbPool(), installation);
  }
};

TEST_F(KeyProbeTest, EnrollmentMustBeTheInstallationsAndActive) {
  // The table exists here but has no row; the case without any table is tested separately below.
  DbPool().InTx(core::Context(), [](database::Tx& tx) {
    tx.Exec("DELETE FROM b2b_gateway_state");
  });
  EXPECT_EQ(Probe(), "restored B2B enrollment is missing");
  Keys k;
  // The row is active and its keys are valid, so the foreign installation id alone causes the
  // failure.
  Enroll(k, "another", "ACTIVE");
  EXPECT_EQ(Probe(), "restored B2B keys belong to another installation");
  Enroll(k, kInstallation, "PENDING");
  EXPECT_EQ(Probe(), "restored B2B enrollment is not active");
  // Never sent anything: the key material alone decides.
  Enroll(k, kInstallation, "ACTIVE");
  EXPECT_EQ(Probe(), "");
}

TEST_F(KeyProbeTest, NewestOutboxEnvelopeMustCarryTheKeysSignature) {
  Keys k;
  Enroll(k, kInstallation, "ACTIVE");
  // One flipped signature bit would make the probe fail if it looked at this envelope. At 60
  // seconds old it stands behind the intact one added next, which is 10 seconds old.
  b2benvelope::Envelope older = Sent(k.signing, "d1");
  older.Signature[0] ^= 1;
  Outbox(older, "d1", 60);
  // Only the newest envelope is examined.
  Outbox(Sent(k.signing, "d2"), "d2", 10);
  EXPECT_EQ(Probe(), "");

  // With age 0 this becomes the newest envelope, ahead of d2, so its damaged signature now counts.
  b2benvelope::Envelope bad = Sent(k.signing, "d3");
  bad.Signature[5] ^= 1;
  Outbox(bad, "d3", 0);
  EXPECT_EQ(Probe(),
            "restored B2B outbox signature does not match signing key");

  // An envelope sent under an earlier key passes unchecked.
  Enroll(k, kInstallation, "ACTIVE");
  // Signed with a pair that is not the enrolled one, and damaged as well. Passing therefore shows
  // that the signature was not held against the restored key.
  b2benvelope::Envelope earlier = Sent(crypto::Ed25519Generate(), "d4");
  earlier.Signature[0] ^= 1;
  Outbox(earlier, "d4", 0);
  EXPECT_EQ(Probe(), "");

  Enroll(k, kInstallation, "ACTIVE");
  // Header and signature stay as sealed and only the ciphertext changes, which must be reported as
  // a bad envelope instead of a key mismatch. Just the prefix is compared, leaving the cause after
  // the colon open.
  b2benvelope::Envelope changed = Sent(k.signing, "d5");
  changed.Ciphertext[0] ^= 1;
  Outbox(changed, "d5", 0);
  EXPECT_TRUE(Probe().starts_with("invalid restored B2B outbox envelope: "))
      << Probe();
}

TEST(KeyMaterialTest, SeedAndKeyChecks) {
  Keys k;
  EXPECT_EQ(bhtest::ErrorText([&] {
              ProbeKeyMaterial(k.encryption.private_key.view(), k.Seed(),
                               kInstallation);
            }),
            "");
  // Dropping the first byte leaves 31 of the 32 seed bytes.
  EXPECT_EQ(bhtest::ErrorText([&] {
              ProbeKeyMaterial(k.encryption.private_key.view(),
                               k.Seed().substr(1), kInstallation);
            }),
            "invalid restored B2B signing seed");
  // 31 bytes, one short of an X25519 private key.
  EXPECT_TRUE(bhtest::ErrorText([&] {
                ProbeKeyMaterial(std::string(31, 'k'), k.Seed(), kInstallation);
              }).starts_with("invalid restored B2B encryption key: "));
}

// Nothing is migrated here, so the state table does not exist. The probe has to report this with
// the same text as an empty table and not let a database error through.
TEST(KeyProbeEmptyTest, MissingTable) {
  auto db = dbtest::Empty();
  if (!db) GTEST_SKIP() << dbtest::Unavailable();
  EXPECT_EQ(bhtest::ErrorText([&] {
              db->Pool().InTx(core::Context(), [](database::Tx& tx) {
                ProbeRestoredKeys(tx, kInstallation);
              });
            }),
            "restored B2B enrollment is missing");
}

// A role named like the application's own schema heads the default search
// path with that schema; migrated as such a role, every platform object is
// still made in public, where the restored key probe reads it.
TEST(KeyProbeRoleTest, PlatformObjectsStayPublicUnderARoleNamedRfq) {
  auto db = dbtest::EmptyOwnedBy("rfq");
  if (!db) GTEST_SKIP() << dbtest::Unavailable();
  migrations::Migrate(core::Context(), db->Url());
  // Tables and the ledger's trigger function; the schemas each is found in.
  const char* platform_objects[] = {
      "local_users",
      "company_binding",
      "ai_jobs",
      "ai_provider_configuration",
      "ai_usage_ledger",
      "ai_usage_ledger_allow_final_transition",
      "local_admin_credentials",
      "local_admin_terms_acceptances",
      "member_invites",
      "software_update_state",
      "b2b_gateway_state",
      "b2b_gateway_peers",
      "b2b_gateway_outbox",
      "b2b_gateway_auto_enable",
      "pcces_diagnostic_jobs",
      "goose_db_version",
      "platform_goose_db_version",
  };
  for (const char* name : platform_objects) {
    // Looks the name up among ordinary tables and among functions, then joins the schemas found in
    // alphabetical order. An object present twice would give "public,rfq" and a missing one an
    // empty text, so comparing with "public" catches both.
    std::string schemas = db->Pool().WithConn(core::Context(), [&](database::Conn& c) {
      return c
          .QueryOne(
              "SELECT coalesce(string_agg(n.nspname, ',' ORDER BY n.nspname), '') FROM "
              "(SELECT relnamespace AS ns FROM pg_catalog.pg_class WHERE relname = $1 AND "
              "relkind = 'r' UNION ALL SELECT pronamespace FROM pg_catalog.pg_proc WHERE "
              "proname = $1) o JOIN pg_catalog.pg_namespace n ON n.oid = o.ns",
              std::string(name))
          .Text(0);
    });
    EXPECT_EQ(schemas, "public") << name;
  }
  // Runs enrollment and probe once in this database too, so the unqualified table names in the
  // queries must resolve to the objects in public.
  Keys k;
  Enroll(db->Pool(), k, kInstallation, "ACTIVE");
  EXPECT_EQ(Probe(db->Pool()), "");
}

}  // namespace
}  // namespace b2bgateway
