/*
 * Checks the text a connector keeps as its secret and the two stores that hold it. The text takes
 * an idle form, a pending pairing or a bound token with credential, and the first tests encode,
 * decode and validate those forms, with refused neighbours of each. The store tests then put the
 * same texts through an in-memory store and a file-backed one. In both, a refused write must leave
 * the earlier text in place, and the credential can be had from the bound form but not from the
 * idle one.
 */
#include "platform/companyconnection/connector_secret.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/platform/core/rfc3339.h"
#include "internal/rfqproduct/rfqproduct.h"
#include "platform/runtimeconfig/runtimeconfig.h"
#include "tests/matchers/error_kind.h"
#include "tests/matchers/zero_time.h"

namespace companyconnection {
namespace {

// Both samples carry 43 characters after their prefix. The device secret ends in a hyphen, so the
// round trip also shows that a character beyond letters and digits is accepted.
const std::string kCredential = "ovi_" + std::string(43, 'A');
const std::string kDevice = "ovd_" + std::string(42, 'b') + "-";
// Compared byte for byte with the encoder's output, so key order and the absence of spaces matter
// here.
const std::string kBound =
    R"({"tunnelToken":"tok","installationCredential":")" + kCredential + R"("})";

// The half second is deliberate: the encoded expiry must read 10:00:00.5Z, with the fraction kept
// and no zeros added.
PairingStart Start() {
  return {"pair_1", kDevice, "ABCD-1234", "https://www.orvaling.cloud/connect",
          core::ParseRFC3339("2026-12-17T10:00:00.5Z").instant};
}

// Turns the validator's throw into a bool for the tables. An error of another kind still gives
// false but also fails the test, so a refusal for the wrong reason is not hidden.
bool Valid(std::string_view text) {
  try {
    ValidateConnectorSecret(text);
    return true;
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(ErrConnectorSecretUnavailable));
    return false;
  }
}

TEST(ConnectorSecretTest, FormsRoundTrip) {
  std::string pending = EncodePendingPairing(Start());
  EXPECT_EQ(pending,
            R"({"state":"pairing","pairing":{"id":"pair_1","deviceSecret":")" + kDevice +
                R"(","userCode":"ABCD-1234","verificationUrl":"https://www.orvaling.cloud/connect","expiresAt":"2026-12-17T10:00:00.5Z"}})");
  PairingStart back = DecodePendingPairing(pending);
  EXPECT_EQ(back.ID, "pair_1");
  EXPECT_EQ(back.UserCode, "ABCD-1234");
  EXPECT_EQ(back.ExpiresAt, Start().ExpiresAt);
  EXPECT_TRUE(Valid(pending));

  EXPECT_EQ(EncodeConnectorSecret("tok", kCredential), kBound);
  EXPECT_EQ(DecodeConnectorSecret(kBound).InstallationCredential, kCredential);
  EXPECT_EQ(DecodeConnectorSecret(kBound).TunnelToken, "tok");
}

TEST(ConnectorSecretTest, ValidityTable) {
  // Four characters carry three bytes, so 64 give 48. The rows with 63 and 65 characters are both
  // refused.
  std::string b64_64(64, 'A');  // 48 zero bytes
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {std::string(kIdleConnectorSecret), true},
      {R"({"state": "idle"})", false},
      {b64_64, true},
      {b64_64.substr(1), false},
      {b64_64 + "A", false},
      {kBound, true},
      {kBound + "\n", false},
      {R"({"tunnelToken":"tok","installationCredential":")" + kCredential + R"(","x":1})", false},
      {R"({"tunnelToken":" tok","installationCredential":")" + kCredential + R"("})", false},
      {R"({"tunnelToken":"","installationCredential":")" + kCredential + R"("})", false},
      {R"({"tunnelToken":"tok","installationCredential":"ovx_)" + std::string(43, 'A') + R"("})", false},
      {R"({"tunnelToken":")" + std::string(1000, 't') + R"(","installationCredential":")" + kCredential + R"("})", false},
      {kBound + " ", false},
      {kBound + "{}", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c.text), c.valid) << c.text;
}

// A stored pairing that expires at the zero time has no expiry: the form is
// refused in every spelling; other times, 1970's first instant too, are kept.
TEST(ConnectorSecretTest, PendingPairingExpiringAtTheZeroTime) {
  // Builds the JSON by hand because EncodePendingPairing itself throws for the zero time, so it
  // could not produce the texts to be refused.
  auto pending = [](std::string_view expires) {
    return R"({"state":"pairing","pairing":{"id":"pair_1","deviceSecret":")" + kDevice +
           R"(","userCode":"ABCD-1234","verificationUrl":"https://www.orvaling.cloud/connect",)"
           R"("expiresAt":")" + std::string(expires) + "\"}}";
  };
  for (std::string_view at : bhtest::kZeroTimeSpellings) EXPECT_FALSE(Valid(pending(at))) << at;
  for (std::string_view at :
       {bhtest::kJustAfterZeroTime, std::string_view("1970-01-01T00:00:00Z")}) {
    EXPECT_TRUE(Valid(pending(at))) << at;
  }
}

TEST(ConnectorSecretTest, PendingFormRefusals) {
  // Changes one field of a fresh valid start, so each row below can fail for that field alone.
  auto with = [](auto change) {
    PairingStart s = Start();
    change(s);
    return s;
  };
  // The address must match exactly, so a trailing slash or a query is refused. The device secret
  // row has the right length, 43 after the prefix, but the credential's prefix.
  PairingStart bad[] = {
      with([](PairingStart& s) { s.VerificationURL = "https://www.orvaling.cloud/connect/"; }),
      with([](PairingStart& s) { s.VerificationURL = "https://www.orvaling.cloud/connect?x=1"; }),
      with([](PairingStart& s) { s.VerificationURL = "https://elsewhere.example/connect"; }),
      with([](PairingStart& s) { s.UserCode = "ABCD1234"; }),
      with([](PairingStart& s) { s.UserCode = "abcd-1234"; }),
      with([](PairingStart& s) { s.ID = std::string(101, 'p'); }),
      with([](PairingStart& s) { s.DeviceSecret = "ovi_" + std::string(43, 'b'); }),
      with([](PairingStart& s) { s.ExpiresAt = core::kZeroTime; }),
  };
  for (const auto& b : bad) EXPECT_THROW(EncodePendingPairing(b), core::Error) << b.VerificationURL;
  // The accepted side of the same limits: an ID of 100 characters passes where 101 failed, and a
  // second host is allowed.
  EXPECT_NO_THROW(EncodePendingPairing(with([](PairingStart& s) {
    s.ID = std::string(100, 'p');
    s.VerificationURL = "https://connect.orvaling.cloud/connect";
  })));
}

TEST(ConnectorSecretTest, MemoryStore) {
  core::Context ctx;
  MemorySecretStore store;
  EXPECT_EQ(store.Read(ctx), kIdleConnectorSecret);
  EXPECT_THROW(InstallationCredential(ctx, store), core::Error);
  store.Replace(ctx, EncodePendingPairing(Start()));
  // A pending pairing is valid stored text but holds no credential yet, so the lookup fails
  // although Read would succeed.
  EXPECT_KIND(InstallationCredential(ctx, store), ErrConnectorSecretUnavailable);
  store.Replace(ctx, kBound);
  EXPECT_EQ(InstallationCredential(ctx, store), kCredential);
  try {
    // Replace must validate before it stores: the read at the end still finds the earlier bound
    // text.
    store.Replace(ctx, kBound + "\n");
    ADD_FAILURE() << "invalid text stored";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Text(), "connector secret unavailable");
  }
  EXPECT_EQ(store.Read(ctx), kBound);
}

class MachineStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rfqproduct::Configure();
    // The process id keeps test runs going on at the same time in separate directories.
    root_ = std::filesystem::temp_directory_path() /
            ("h11-connector-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("PROGRAMDATA", (root_ / "programdata").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    std::filesystem::create_directories(root_ / "home");
    // Called after the variables are set, so a path built from them falls under root_. Just the
    // directory is made; with no file in it, the first Read has to throw.
    std::filesystem::create_directories(runtimeconfig::MachineSecretPath("connector")->parent_path());
  }
  void TearDown() override {
    ::unsetenv("PROGRAMDATA");
    ::setenv("HOME", old_home_.c_str(), 1);
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
  std::string old_home_;
};

TEST_F(MachineStoreTest, ReadsAndReplacesTheProtectedSecret) {
  core::Context ctx;
  auto store = NewRuntimeSecretStore(true);
  EXPECT_THROW(store->Read(ctx), core::Error);  // not provisioned yet
  std::string idle(kIdleConnectorSecret);
  // Writes beneath the store, so the next Read shows that the store and runtimeconfig mean the
  // same "connector" secret.
  runtimeconfig::ReplaceInstalledMachineSecret(
      ctx, "connector", std::span(reinterpret_cast<const std::uint8_t*>(idle.data()), idle.size()));
  EXPECT_EQ(store->Read(ctx), idle);
  store->Replace(ctx, kBound);
  EXPECT_EQ(InstallationCredential(ctx, *store), kCredential);
  EXPECT_THROW(store->Replace(ctx, "{}"), core::Error);
  EXPECT_EQ(store->Read(ctx), kBound);

  std::string junk = "not a secret";
  // Goes round the validation in store->Replace to leave bad text on disk. Read has to check what
  // it finds and not rely on the writer.
  runtimeconfig::ReplaceInstalledMachineSecret(
      ctx, "connector", std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()));
  EXPECT_KIND(store->Read(ctx), ErrConnectorSecretUnavailable);
}

}  // namespace
}  // namespace companyconnection
