#include "cmd/bidvault/transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/platform/crypto/aead.h"
#include "internal/platform/crypto/curve25519.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/crypto/random.h"
#include "internal/platform/json/writer.h"
#include "internal/transferquarantine/markers.h"
#include "platform/machinetransfer/package.h"
#include "cmd/bidvault/test_support.h"
#include "tests/dbtest/dbtest.h"
#include "tests/fakes/cloud.h"
#include "tests/matchers/error_kind.h"

namespace bidvault {
namespace {

namespace fs = std::filesystem;
using vaulttest::ClosedUrl;
using vaulttest::ReadFile;
using vaulttest::WriteFile;
using crypto::Base64;

constexpr std::string_view kInstallation =
    "5b1f0c2e-8d3a-4e7b-9c6f-2a1b3c4d5e6f";
constexpr std::string_view kTransfer = "3f2b8c1e-5a4d-4e6f-9b7a-0c1d2e3f4a5b";
constexpr std::string_view kOrganization =
    "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

std::string Url(const std::string& name) {
  const char* port = std::getenv("PGPORT");
  const char* host = std::getenv("PGHOST");
  const char* user = std::getenv("PGUSER");
  return std::string("postgres://") + (user ? user : "postgres") + "@" +
         (host ? host : "127.0.0.1") + ":" + (port ? port : "5432") + "/" +
         name;
}

std::string B64(std::string_view b) {
  return crypto::Base64Encode(Base64::kStd, b);
}

std::string GatewayCredential() {
  return "ovg_" +
         crypto::Base64Encode(Base64::kRawURL, crypto::RandomBytes(32));
}

std::string DocumentJSON(const machinetransfer::TargetChallenge& c) {
  std::string out;
  json::Writer(out)
      .BeginObject()
      .Key("data")
      .BeginObject()
      .Key("id")
      .String(c.ID)
      .Key("installationId")
      .String(c.InstallationID)
      .Key("product")
      .String(c.Product)
      .Key("state")
      .String(c.State)
      .Key("backupDigest")
      .String(c.BackupDigest)
      .Key("manifestDigest")
      .String(c.ManifestDigest)
      .Key("targetProofPublicKey")
      .String(c.TargetProofPublicKey)
      .Key("targetEncryptionPublicKey")
      .String(c.TargetEncryptionPublicKey)
      .Key("proofNonce")
      .String(c.ProofNonce)
      .EndObject()
      .EndObject();
  return out;
}

// What the connector does with a transfer's credentials.
std::string PackageAnswer(const machinetransfer::Transfer& t,
                          const std::string& gateway,
                          const fakes::Cloud::Activation& a) {
  std::string plain;
  json::Writer(plain)
      .BeginObject()
      .Key("installationId")
      .String(t.InstallationID)
      .Key("product")
      .String(t.Product)
      .Key("transferId")
      .String(t.ID)
      .Key("backupDigest")
      .String(t.BackupDigest)
      .Key("tunnelToken")
      .String(a.tunnel_token)
      .Key("installationCredential")
      .String(a.installation_credential)
      .Key("gatewayCredential")
      .String(gateway)
      .Key("lineCredential")
      .Null()
      .EndObject();
  auto eph = crypto::EcPrivateKey::Generate();
  auto target = crypto::EcPublicKey::ParseP256Der(
      crypto::Base64Decode(Base64::kStd, t.TargetEncryptionPublicKey));
  std::string ctx = machinetransfer::ProofMessage(t) + "|ONLINE_CREDENTIALS|";
  std::string salt = crypto::RandomBytes(32), nonce = crypto::RandomBytes(12);
  crypto::Secret shared = crypto::P256Ecdh(eph, *target);
  std::string key = crypto::HkdfSha256(shared.view(), salt, ctx, 32);
  crypto::GcmSealed s = crypto::Aes256GcmSeal(key, nonce, ctx, plain);
  std::string out;
  json::Writer(out)
      .BeginObject()
      .Key("data")
      .BeginObject()
      .Key("package")
      .BeginObject()
      .Key("version")
      .String(machinetransfer::kPackageSuite)
      .Key("ephemeralPublicKey")
      .String(B64(eph.PublicKeyDer()))
      .Key("salt")
      .String(B64(salt))
      .Key("nonce")
      .String(B64(nonce))
      .Key("ciphertext")
      .String(B64(s.ciphertext))
      .Key("tag")
      .String(B64(s.tag))
      .EndObject()
      .Key("sha256")
      .String(crypto::Sha256Hex(s.ciphertext))
      .EndObject()
      .EndObject();
  return out;
}

// One source installation with a final backup, restored once onto a target
// database and data folder; each test works on its own copy of the target
// folder where it changes files.
class TransferTest : public dbtest::MigratedSuite {
 protected:
  static void SetUpTestSuite() {
    dbtest::MigratedSuite::SetUpTestSuite();
    if (!dbtest::Unavailable().empty()) return;
    char tmpl[] = "/tmp/bidvault-transfer.XXXXXX";
    scratch_ = ::mkdtemp(tmpl);
    source_ = scratch_ + "/source/data";
    WriteFile(source_ + "/a/b.txt", "b");
    WriteFile(source_ + "/c.txt", "c");
    seed_ = crypto::RandomBytes(32);
    DbPool().InTx(core::Context(), [](database::Tx& tx) {
      tx.Exec(
          "INSERT INTO company_binding (installation_id, organization_id, "
          "organization_name, "
          "hostname, stage, created_at, updated_at) VALUES ($1, $2, 'Acme', "
          "'acme.example', "
          "'ACTIVE', now(), now())",
          kInstallation, kOrganization);
      crypto::X25519KeyPair enc = crypto::X25519Generate();
      tx.Exec(
          "INSERT INTO b2b_gateway_state (installation_id, tax_id, "
          "encryption_private_key, "
          "signing_seed, enrollment_nonce, credential, stage, created_at, "
          "enabled_at) VALUES "
          "($1, '12345678', $2, $3, 'n', 'ovg_old', 'ACTIVE', now(), now())",
          kInstallation, database::Bytes(enc.private_key.view()),
          database::Bytes(seed_));
    });
    core::Context ctx;
    backup_ = Create(ctx, {Url(Db().Name()), source_, scratch_ + "/backups",
                           ClosedUrl(), "pg_dump", nullptr})
                  .Dir;
    digest_ = crypto::Sha256Hex(ReadFile(backup_ + "/manifest.json"));
    target_db_ = dbtest::Empty();
    target_ = scratch_ + "/target/data";
    Restore(ctx, {Url(target_db_->Name()), target_, backup_, ClosedUrl(),
                  "pg_restore"});
  }
  static void TearDownTestSuite() {
    target_db_.reset();
    if (!scratch_.empty()) fs::remove_all(scratch_);
    dbtest::MigratedSuite::TearDownTestSuite();
  }

  // A fresh restored target folder (with its quarantine marker) per name.
  static TargetOptions Target(const std::string& name) {
    std::string dir = scratch_ + "/" + name + "/data";
    fs::create_directories(dir);
    fs::copy(target_, dir, fs::copy_options::recursive);
    transferquarantine::Mark(dir);
    TargetOptions o;
    o.DatabaseURL = Url(target_db_->Name());
    o.DataDir = dir;
    o.BackupDir = backup_;
    o.HealthURL = ClosedUrl();
    o.InstallationID = std::string(kInstallation);
    return o;
  }

  static machinetransfer::TargetChallenge Challenge(
      const TargetPreparation& p, std::string state = "PREPARING") {
    return {std::string(kTransfer),
            p.InstallationID,
            "RFQ",
            std::move(state),
            p.BackupDigest,
            p.ManifestDigest,
            p.TargetProofPublicKey,
            p.TargetEncryptionPublicKey,
            B64(std::string(32, 'n'))};
  }

  static TargetOptions ProofOptions(TargetOptions o,
                                    const machinetransfer::TargetChallenge& c) {
    o.TransferID = c.ID;
    o.InstallationID = c.InstallationID;
    o.ProofNonce = c.ProofNonce;
    o.Challenge = c;
    return o;
  }

  static inline std::string scratch_, source_, backup_, digest_, target_, seed_;
  static inline std::unique_ptr<dbtest::Database> target_db_;
};

TEST_F(TransferTest, PrepareAndProve) {
  core::Context ctx;
  TargetOptions o = Target("prove");
  // Proving needs the keys first.
  machinetransfer::TargetChallenge early{std::string(kTransfer),
                                         o.InstallationID,
                                         "RFQ",
                                         "PREPARING",
                                         digest_,
                                         "",
                                         "",
                                         "",
                                         B64(std::string(32, 'n'))};
  EXPECT_TRUE(
      bhtest::ErrorText([&] {
        ProveTarget(ctx, ProofOptions(o, early));
      }).starts_with("target keys must be prepared before signing: lstat "));

  TargetPreparation p = PrepareTarget(ctx, o);
  EXPECT_EQ(p.InstallationID, kInstallation);
  EXPECT_EQ(p.Product, "RFQ");
  EXPECT_EQ(p.BackupDigest, digest_);
  EXPECT_EQ(p.ManifestDigest.size(), 64u);
  EXPECT_EQ(p.TargetProofPublicKey.size(), 124u);
  EXPECT_NE(p.TargetProofPublicKey, p.TargetEncryptionPublicKey);
  // Run again: the same keys, byte-identical output.
  EXPECT_EQ(EncodeTargetPreparation(PrepareTarget(ctx, o)),
            EncodeTargetPreparation(p));
  struct stat st {};
  ASSERT_EQ(::lstat(TargetKeyPath(o.DataDir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An empty sub-folder does not count.
  fs::create_directories(o.DataDir + "/empty");
  EXPECT_EQ(PrepareTarget(ctx, o).ManifestDigest, p.ManifestDigest);

  machinetransfer::TargetChallenge c = Challenge(p);
  c.ManifestDigest.clear();  // not carried yet: the signature still covers it
  TargetProof proof = ProveTarget(ctx, ProofOptions(o, c));
  EXPECT_EQ(proof.Preparation, p);
  machinetransfer::Transfer t{c.ID,
                              c.InstallationID,
                              "RFQ",
                              p.BackupDigest,
                              p.ManifestDigest,
                              p.TargetProofPublicKey,
                              p.TargetEncryptionPublicKey,
                              c.ProofNonce};
  auto pub = crypto::EcPublicKey::ParseP256Der(
      crypto::Base64Decode(Base64::kStd, p.TargetProofPublicKey));
  EXPECT_TRUE(
      crypto::P256Verify(*pub, machinetransfer::ProofMessage(t),
                         crypto::Base64Decode(Base64::kStd, proof.Signature)));
  // Again for the same transfer; never for another.
  EXPECT_EQ(bhtest::ErrorText([&] { ProveTarget(ctx, ProofOptions(o, c)); }),
            "");
  machinetransfer::TargetChallenge other = c;
  other.ID = "4f2b8c1e-5a4d-4e6f-9b7a-0c1d2e3f4a5b";
  EXPECT_EQ(
      bhtest::ErrorText([&] { ProveTarget(ctx, ProofOptions(o, other)); }),
      "restored target is already bound to another transfer");
  machinetransfer::TargetChallenge verified = Challenge(p, "VERIFIED");
  EXPECT_EQ(
      bhtest::ErrorText([&] { ProveTarget(ctx, ProofOptions(o, verified)); }),
      "transfer challenge differs from restored target");

  // A loosened key file is refused and left alone.
  ::chmod(TargetKeyPath(o.DataDir).c_str(), 0644);
  EXPECT_EQ(bhtest::ErrorText([&] { PrepareTarget(ctx, o); }),
            "target key file must be a regular 0600 file");
  ASSERT_EQ(::lstat(TargetKeyPath(o.DataDir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(TransferTest, InspectionRefusals) {
  core::Context ctx;
  TargetOptions o = Target("inspect");
  struct Case {
    std::string installation, error;
  } ids[] = {
      {"5B1F0C2E-8D3A-4E7B-9C6F-2A1B3C4D5E6F",
       "installation ID must be a canonical UUID"},
      {"{5b1f0c2e-8d3a-4e7b-9c6f-2a1b3c4d5e6f}",
       "installation ID must be a canonical UUID"},
      {"5b1f0c2e8d3a4e7b9c6f2a1b3c4d5e6f",
       "installation ID must be a canonical UUID"},
      {"00000000-0000-0000-0000-000000000000",
       "installation ID must be a canonical UUID"},
      {"6b1f0c2e-8d3a-4e7b-9c6f-2a1b3c4d5e6f",
       "restored installation ID differs from target"},
  };
  for (const Case& c : ids) {
    TargetOptions x = o;
    x.InstallationID = c.installation;
    EXPECT_EQ(bhtest::ErrorText([&] { InspectTarget(ctx, x); }), c.error)
        << c.installation;
  }
  WriteFile(o.DataDir + "/extra.txt", "x");
  EXPECT_EQ(bhtest::ErrorText([&] { InspectTarget(ctx, o); }),
            "restored file count differs from backup");
  fs::remove(o.DataDir + "/extra.txt");
  fs::create_symlink("/etc/hostname", o.DataDir + "/a/link");
  EXPECT_EQ(
      bhtest::ErrorText([&] { InspectTarget(ctx, o); }),
      "restored data entry is not a regular file: " + o.DataDir + "/a/link");
  fs::remove(o.DataDir + "/a/link");
  transferquarantine::Release(o.DataDir);
  EXPECT_EQ(bhtest::ErrorText([&] { InspectTarget(ctx, o); }),
            "target transfer quarantine is required");
}

class ImportTest : public TransferTest {
 protected:
  // A prepared and proven target, the document at cut-over and a connector
  // that hands out the package.
  void SetUp() override {
    TransferTest::SetUp();
    if (IsSkipped()) return;
    core::Context ctx;
    o_ =
        Target(::testing::UnitTest::GetInstance()->current_test_info()->name());
    TargetPreparation p = PrepareTarget(ctx, o_);
    doc_ = Challenge(p);
    ProveTarget(ctx, ProofOptions(o_, doc_));
    doc_.State = "CUTTING_OVER";
    transfer_ = {doc_.ID,
                 doc_.InstallationID,
                 "RFQ",
                 doc_.BackupDigest,
                 doc_.ManifestDigest,
                 doc_.TargetProofPublicKey,
                 doc_.TargetEncryptionPublicKey,
                 doc_.ProofNonce};
    cloud_.Handle("POST /api/connector/installations/{i}/transfers/{t}/package",
                  [this](const fakes::Cloud::Call&) {
                    return fakes::Cloud::Answer{
                        200,
                        "application/json",
                        PackageAnswer(transfer_, gateway_, activation_),
                        {}};
                  });
    Receipt("COMPLETED");
    before_ = StoredGatewayCredential();
    server_ = std::make_unique<HttpTransferServer>(
        cloud_.Origin(), TransferClient(cloud_.Transport()));
  }
  void Receipt(std::string_view state) {
    cloud_.Handle(
        "POST /api/connector/installations/{i}/transfers/{t}/receipt",
        [this, state = std::string(state)](const fakes::Cloud::Call&) {
          return fakes::Cloud::Data(
              200, R"({"id":")" + doc_.ID + R"(","installationId":")" +
                       doc_.InstallationID + R"(","product":"RFQ","state":")" +
                       state + R"("})");
        });
  }
  std::string Import(const machinetransfer::TargetChallenge& doc) {
    TargetOptions o = ProofOptions(o_, doc);
    std::string url = o.DatabaseURL;
    return bhtest::ErrorText([&] {
      ImportTarget(core::Context(),
                   {o, doc, server_.get(), &secrets_,
                    [url](const core::Context& c, const std::string& id,
                          const std::string& cred) {
                      WriteGatewayCredential(c, url, id, cred);
                    }});
    });
  }
  std::string StoredGatewayCredential() {
    return target_db_->Pool().InTx(core::Context(), [](database::Tx& tx) {
      return tx.QueryOne("SELECT credential FROM b2b_gateway_state").Text(0);
    });
  }

  TargetOptions o_;
  std::string before_;
  machinetransfer::TargetChallenge doc_;
  machinetransfer::Transfer transfer_;
  fakes::Cloud cloud_;
  fakes::Cloud::Activation activation_ = fakes::Cloud::Activation::Sample();
  std::string gateway_ = GatewayCredential();
  companyconnection::MemorySecretStore secrets_;
  std::unique_ptr<HttpTransferServer> server_;
};

TEST_F(ImportTest, CompletedImportStoresCredentialsAndLeavesQuarantine) {
  Receipt("CUTTING_OVER");
  EXPECT_EQ(Import(doc_), "central transfer is not completed");
  EXPECT_TRUE(transferquarantine::Pending(o_.DataDir).present);
  Receipt("COMPLETED");
  EXPECT_EQ(Import(doc_), "");
  EXPECT_EQ(secrets_.Read(core::Context()),
            R"({"tunnelToken":")" + activation_.tunnel_token +
                R"(","installationCredential":")" +
                activation_.installation_credential + R"("})");
  EXPECT_EQ(StoredGatewayCredential(), gateway_);
  EXPECT_FALSE(transferquarantine::Pending(o_.DataDir).present);
  // FETCH and IMPORTED signatures with the target's proof key.
  auto pub = crypto::EcPublicKey::ParseP256Der(
      crypto::Base64Decode(Base64::kStd, transfer_.TargetProofPublicKey));
  auto calls = cloud_.Calls(
      "POST /api/connector/installations/{i}/transfers/{t}/package");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().Header("Authorization"), "");
  std::string sig = calls.back().body.substr(14, 88);
  EXPECT_TRUE(crypto::P256Verify(
      *pub, machinetransfer::ProofMessage(transfer_) + "|FETCH|",
      crypto::Base64Decode(Base64::kStd, sig)));
  EXPECT_EQ(Import(doc_), "valid target quarantine is required");
  // The fingerprint leaves the rewritten credential out, so the target still
  // inspects.
  transferquarantine::Mark(o_.DataDir);
  EXPECT_EQ(bhtest::ErrorText([&] { InspectTarget(core::Context(), o_); }), "");
}

TEST_F(ImportTest, Refusals) {
  machinetransfer::TargetChallenge preparing = doc_;
  preparing.State = "PREPARING";
  EXPECT_EQ(Import(preparing), "central transfer is not cutting over");
  machinetransfer::TargetChallenge empty = doc_;
  empty.ManifestDigest.clear();
  EXPECT_EQ(Import(empty), "central transfer differs from restored target");
  machinetransfer::TargetChallenge other = doc_;
  other.ID = "4f2b8c1e-5a4d-4e6f-9b7a-0c1d2e3f4a5b";
  EXPECT_EQ(Import(other), "target proof state differs from the transfer");

  for (std::string bad :
       {gateway_.substr(0, 46), gateway_ + "A", "ovx_" + gateway_.substr(4),
        "ovg_" + crypto::Base64Encode(Base64::kRawURL, std::string(31, 'g')) +
            "AA"}) {
    gateway_ = bad;
    EXPECT_EQ(Import(doc_), "invalid gateway credential") << bad;
  }
  EXPECT_TRUE(
      companyconnection::IsIdleConnectorSecret(secrets_.Read(core::Context())));
  EXPECT_EQ(StoredGatewayCredential(), before_);

  gateway_ = GatewayCredential();
  cloud_.Script("POST /api/connector/installations/{i}/transfers/{t}/package",
                {200, "application/json", std::string(98'305, ' '), {}});
  EXPECT_EQ(Import(doc_), "invalid transfer server response");
  cloud_.Script("POST /api/connector/installations/{i}/transfers/{t}/package",
                fakes::Cloud::Error(409, "TRANSFER_NOT_READY"));
  EXPECT_EQ(Import(doc_), "transfer server rejected package: HTTP 409");
  EXPECT_TRUE(transferquarantine::Pending(o_.DataDir).present);
}

TEST_F(ImportTest, EnrollmentOfAnotherInstallation) {
  EXPECT_EQ(bhtest::ErrorText([&] {
              WriteGatewayCredential(core::Context(), o_.DatabaseURL,
                                     "6b1f0c2e-8d3a-4e7b-9c6f-2a1b3c4d5e6f",
                                     GatewayCredential());
            }),
            "restored gateway enrollment differs from transfer");
  EXPECT_EQ(StoredGatewayCredential(), before_);
}

class SourceTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    if (IsSkipped()) return;
    transferquarantine::FreezeSource(source_);
    doc_ = {std::string(kTransfer),
            std::string(kInstallation),
            "RFQ",
            "PREPARING",
            digest_,
            "",
            "proof-key",
            "encryption-key",
            B64(std::string(32, 'n'))};
    outcome_ = OutcomeJSON("PREPARING");
    cloud_.Handle("GET /api/connector/installations/{i}/transfers/{t}/outcome",
                  [this](const fakes::Cloud::Call&) {
                    return fakes::Cloud::Data(200, outcome_);
                  });
  }
  void TearDown() override {
    for (std::string_view suffix :
         {transferquarantine::kFrozenSuffix, transferquarantine::kBindingSuffix,
          transferquarantine::kRetiredSuffix}) {
      fs::remove(transferquarantine::MarkerPath(source_, suffix));
    }
  }
  std::string OutcomeJSON(std::string_view state) {
    return R"({"transferId":")" + doc_.ID + R"(","installationId":")" +
           doc_.InstallationID + R"(","product":"RFQ","state":")" +
           std::string(state) + R"(","backupDigest":")" + digest_ +
           R"(","targetEncryptionPublicKey":"encryption-key","proofNonce":")" +
           doc_.ProofNonce + R"(","manifestDigest":")" + std::string(64, 'e') +
           R"("})";
  }
  std::string Bind(const machinetransfer::TargetChallenge& doc) {
    std::string path = scratch_ + "/transfer.json";
    WriteFile(path, DocumentJSON(doc));
    httpclient::Client client = TransferClient(cloud_.Transport());
    return bhtest::ErrorText([&] {
      BindSource(
          core::Context(), Url(Db().Name()), source_, backup_, path,
          ClosedUrl(),
          [](const core::Context&) { return std::string("ovi_credential"); },
          CentralSourceOutcome(cloud_.Origin(), client),
          CentralSourceReady(cloud_.Origin(), client));
    });
  }
  std::string Finish() {
    return bhtest::ErrorText([&] {
      FinishSource(
          core::Context(), source_, ClosedUrl(),
          [](const core::Context&) { return std::string("ovi_credential"); },
          CentralSourceOutcome(cloud_.Origin(),
                               TransferClient(cloud_.Transport())));
    });
  }

  machinetransfer::TargetChallenge doc_;
  std::string outcome_;
  fakes::Cloud cloud_;
};

TEST_F(SourceTest, BindChecksEverythingBeforeTheMarker) {
  // Every check passes; writing the binding is where this platform stops.
  EXPECT_EQ(Bind(doc_), "machine transfer is supported on macOS only");
  auto calls = cloud_.Calls(
      "GET /api/connector/installations/{i}/transfers/{t}/outcome");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("Authorization"), "Bearer ovi_credential");

  machinetransfer::TargetChallenge verified = doc_;
  verified.State = "VERIFIED";
  EXPECT_EQ(Bind(verified), "transfer differs from final backup");
  outcome_ = OutcomeJSON("VERIFIED");
  EXPECT_EQ(Bind(doc_), "machine transfer is supported on macOS only");
  machinetransfer::TargetChallenge pinned = doc_;
  pinned.ManifestDigest = std::string(64, 'f');
  EXPECT_EQ(Bind(pinned), "central transfer differs from final backup");
  cloud_.Script("GET /api/connector/installations/{i}/transfers/{t}/outcome",
                fakes::Cloud::Data(200, outcome_ + std::string(4096, ' ')));
  EXPECT_EQ(Bind(doc_), "invalid transfer outcome");
  cloud_.Script("GET /api/connector/installations/{i}/transfers/{t}/outcome",
                fakes::Cloud::Error(401, "UNAUTHORIZED"));
  EXPECT_EQ(Bind(doc_), "transfer outcome rejected: HTTP 401");

  // A changed live data folder stops it before the connector is asked.
  size_t asked = cloud_.Calls().size();
  WriteFile(source_ + "/c.txt", "C");
  EXPECT_EQ(Bind(doc_), "restored file differs from backup: data/c.txt");
  WriteFile(source_ + "/c.txt", "c");
  EXPECT_EQ(cloud_.Calls().size(), asked);
  fs::remove(transferquarantine::MarkerPath(source_,
                                            transferquarantine::kFrozenSuffix));
  EXPECT_EQ(Bind(doc_), "valid source freeze is required");
}

TEST_F(SourceTest, OutcomeAnswerLimitAndReady) {
  httpclient::Client client = TransferClient(cloud_.Transport());
  // Exactly 4,096 bytes are read.
  std::string body = R"({"data":)" + OutcomeJSON("PREPARING") + "}";
  cloud_.Script("GET /api/connector/installations/{i}/transfers/{t}/outcome",
                {200,
                 "application/json",
                 body + std::string(4096 - body.size(), ' '),
                 {}});
  EXPECT_EQ(CentralSourceOutcome(cloud_.Origin(), client)(
                core::Context(), doc_.InstallationID, doc_.ID, "ovi_c")
                .State,
            "PREPARING");
  std::string ready = R"({"transferId":")" + doc_.ID +
                      R"(","installationId":")" + doc_.InstallationID +
                      R"(","product":"RFQ","backupDigest":")" + digest_ +
                      R"(","sourceReady":)";
  auto write = CentralSourceReady(cloud_.Origin(), client);
  auto call = [&] {
    return bhtest::ErrorText([&] {
      write(core::Context(), doc_.InstallationID, doc_.ID, digest_, "ovi_c");
    });
  };
  cloud_.Script(
      "POST /api/connector/installations/{i}/transfers/{t}/source-ready",
      fakes::Cloud::Data(200, ready + "false}"));
  EXPECT_EQ(call(), "source-ready response differs from local binding");
  cloud_.Script(
      "POST /api/connector/installations/{i}/transfers/{t}/source-ready",
      fakes::Cloud::Data(200, ready + "true}"));
  EXPECT_EQ(call(), "");
  auto sent = cloud_.Calls(
      "POST /api/connector/installations/{i}/transfers/{t}/source-ready");
  EXPECT_EQ(sent.back().body, R"({"backupDigest":")" + digest_ + R"("})");
}

TEST_F(SourceTest, FinishRetiresOrWaits) {
  // No binding marker: the file system's not-found error.
  EXPECT_TRUE(Finish().ends_with(".source-transfer: No such file or directory"))
      << Finish();
  // The binding as the macOS build writes it.
  std::string binding;
  json::Writer(binding)
      .BeginObject()
      .Key("transferId")
      .String(doc_.ID)
      .Key("installationId")
      .String(doc_.InstallationID)
      .Key("backupDigest")
      .String(digest_)
      .Key("targetEncryptionPublicKey")
      .String("encryption-key")
      .Key("proofNonce")
      .String(doc_.ProofNonce)
      .EndObject();
  transferquarantine::WriteAtomicMarker(
      transferquarantine::MarkerPath(source_,
                                     transferquarantine::kBindingSuffix),
      binding);
  for (std::string_view state : {"PREPARING", "CUTTING_OVER"}) {
    outcome_ = OutcomeJSON(state);
    EXPECT_EQ(Finish(), "central transfer is not finished");
    EXPECT_TRUE(transferquarantine::SourceFrozen(source_).present);
  }
  outcome_ = OutcomeJSON("COMPLETED");
  EXPECT_EQ(Finish(), "");
  EXPECT_TRUE(transferquarantine::SourceRetired(source_).present);
  EXPECT_FALSE(transferquarantine::SourceFrozen(source_).present);
}

TEST(DispatchTest, OperandsAndDataFolder) {
  runtimeconfig::DatabaseURLResolver resolve =
      [](const core::Context&, std::string_view, std::string_view url) {
        if (url.empty()) throw core::Error("DATABASE_URL is required");
        return std::string(url);
      };
  std::map<std::string, std::string> env;
  auto reader = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto run = [&](std::vector<std::string> ops) {
    std::ostringstream out;
    std::optional<std::string> line;
    std::string err = bhtest::ErrorText([&] {
      line = DispatchTransfer(core::Context(), ops, reader, resolve, out);
    });
    if (!err.empty()) return err;
    return line ? "line:" + *line : std::string("no rule");
  };
  EXPECT_EQ(run({"freeze"}), "RFQ_DATA_DIR is required for source freeze");
  EXPECT_EQ(run({"abort-source"}), "RFQ_DATA_DIR is required for source abort");
  EXPECT_EQ(run({"bind-source", "b"}),
            "RFQ_DATA_DIR is required for source transfer");
  EXPECT_EQ(run({"target-import", "b", "t"}),
            "RFQ_DATA_DIR is required for target import");
  EXPECT_EQ(run({"target-proof"}), "RFQ_DATA_DIR is required for target proof");
  char tmpl[] = "/tmp/bidvault-dispatch.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  env["RFQ_DATA_DIR"] = " " + dir + "/data ";
  env["DATABASE_URL"] = "postgres://u@127.0.0.1:1/db";
  EXPECT_EQ(run({"freeze", "x"}), "no rule");
  EXPECT_EQ(run({"target-import", "b"}), "no rule");
  EXPECT_EQ(run({"bind-source", "b"}),
            "usage: bidvault bind-source BACKUP_DIRECTORY TRANSFER_JSON | "
            "finish-source");
  EXPECT_EQ(run({"target-proof", "b"}),
            "usage: bidvault target-prepare BACKUP_DIRECTORY INSTALLATION_ID | "
            "target-proof "
            "BACKUP_DIRECTORY TRANSFER_JSON");
  WriteFile(dir + "/big.json", std::string(1'048'577, ' '));
  EXPECT_EQ(run({"target-proof", "b", dir + "/big.json"}),
            "transfer JSON is too large");
  EXPECT_EQ(run({"freeze"}),
            "line:source frozen; stop bidhall and confirm it exited before "
            "creating the final "
            "backup");
  EXPECT_TRUE(fs::exists(dir + "/data.source-frozen"));
  env.erase("DATABASE_URL");
  EXPECT_EQ(run({"target-prepare", "b", "i"}), "DATABASE_URL is required");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace bidvault
