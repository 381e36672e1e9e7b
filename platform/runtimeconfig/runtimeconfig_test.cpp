#include "platform/runtimeconfig/runtimeconfig.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "internal/rfqproduct/rfqproduct.h"
#include "platform/product/product.h"

namespace runtimeconfig {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

void WriteRaw(const fs::path& p, const std::vector<std::uint8_t>& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()),
            static_cast<std::streamsize>(data.size()));
}

std::string ExpectFailure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.Text();
  }
  return "no failure";
}

class RuntimeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rfqproduct::Configure();
    root_ = fs::temp_directory_path() /
            ("h4-runtimeconfig-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "programdata");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "other-home");
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("PROGRAMDATA", (root_ / "programdata").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    config_ = root_ / "programdata" / "Orvaling" / "RFQ" / "config";
    fs::create_directories(config_ / "secrets");
  }
  void TearDown() override {
    ::unsetenv("PROGRAMDATA");
    ::setenv("HOME", old_home_.c_str(), 1);
    rfqproduct::Configure();
    fs::remove_all(root_);
  }
  // Runs fn as another account (another key).
  void AsOtherAccount(const std::function<void()>& fn) {
    ::setenv("HOME", (root_ / "other-home").c_str(), 1);
    fn();
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }
  fs::path root_, config_;
  std::string old_home_;
  core::Context ctx_;
};

TEST_F(RuntimeConfigTest, DatabaseAddressByMode) {
  EXPECT_EQ(DatabaseURL(ctx_, "", "not even a url"), "not even a url");
  EXPECT_EQ(DatabaseURL(ctx_, "Installed", "x"), "x");
  EXPECT_EQ(ExpectFailure([&] { DatabaseURL(ctx_, "", ""); }),
            "DATABASE_URL is required");
  EXPECT_EQ(ExpectFailure([&] { DatabaseURL(ctx_, "installed", "x"); }),
            "DATABASE_URL is not allowed in installed runtime mode");
  EXPECT_EQ(ExpectFailure([&] { DatabaseURL(ctx_, "installed", ""); }),
            "installed database secret is unavailable");

  struct Case {
    std::string plain;
    std::string want;  // "" = refused
  } cases[] = {
      {"p@ss:w/rd\r\n", "p@ss:w/rd"},
      {"plain\n", "plain"},
      {"a\nb", ""},
      {"\n", ""},
      {"x\r\r\n", ""},
      {std::string("nul\0x", 5), ""},
      {std::string(1024, 'k'), std::string(1024, 'k')},
      {std::string(1025, 'k'), ""},
  };
  for (const Case& c : cases) {
    WriteRaw(config_ / "database.dpapi", Protect(Bytes(c.plain)));
    if (c.want.empty()) {
      EXPECT_EQ(ExpectFailure([&] { DatabaseURL(ctx_, "installed", ""); }),
                "installed database secret is unavailable")
          << c.plain;
      continue;
    }
    std::string url = DatabaseURL(ctx_, "installed", "");
    // libpq reads back the password unchanged.
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
    ASSERT_NE(opts, nullptr) << url;
    std::map<std::string, std::string> got;
    for (auto* o = opts; o->keyword; ++o) {
      if (o->val) got[o->keyword] = o->val;
    }
    PQconninfoFree(opts);
    EXPECT_EQ(got["password"], c.want);
    EXPECT_EQ(got["user"], "rfq_app");
    EXPECT_EQ(got["host"], "127.0.0.1");
    EXPECT_EQ(got["port"], "15433");
    EXPECT_EQ(got["dbname"], "rfq");
    EXPECT_EQ(got["sslmode"], "disable");
  }
  EXPECT_EQ(InstalledDatabaseURL("a@b:c/d ~$&+,;=!é"),
            "postgresql://rfq_app:a%40b%3Ac%2Fd%20~$&+,;=%21%C3%A9@127.0.0.1:"
            "15433/rfq?sslmode=disable");

  // Not openable: written under another account, empty, or not protected.
  AsOtherAccount([&] {
    WriteRaw(config_ / "database.dpapi", Protect(Bytes("secret")));
  });
  EXPECT_EQ(ExpectFailure([&] { DatabaseURL(ctx_, "installed", ""); }),
            "installed database secret is unavailable");
  WriteRaw(config_ / "database.dpapi", {});
  EXPECT_EQ(ExpectFailure([&] { DatabaseURL(ctx_, "installed", ""); }),
            "installed database secret is unavailable");

  product::Identity id = rfqproduct::kIdentity;
  id.database_port = 0;
  product::Configure(id);
  EXPECT_EQ(ExpectFailure([&] { DatabaseURL(ctx_, "installed", ""); }),
            "product database port is not configured");
}

TEST_F(RuntimeConfigTest, MachineSecretsReplaceReadDelete) {
  const std::string unavailable = "installed machine secret is unavailable";
  ReplaceInstalledMachineSecret(ctx_, "connector", Bytes("first"));
  ReplaceInstalledMachineSecret(ctx_, "connector", Bytes("second"));
  EXPECT_EQ(ReadInstalledMachineSecret(ctx_, "connector"), Bytes("second"));
  struct stat st;
  ASSERT_EQ(::stat((config_ / "secrets" / "connector.dpapi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::uint8_t> max(1024, 0xAB);
  ReplaceInstalledMachineSecret(ctx_, "line-sync", max);
  EXPECT_EQ(ReadInstalledMachineSecret(ctx_, "line-sync"), max);

  // Refused values and names leave the old file as it was.
  for (auto bad : {std::vector<std::uint8_t>(1025, 1), std::vector<std::uint8_t>{}}) {
    EXPECT_EQ(ExpectFailure([&] {
                ReplaceInstalledMachineSecret(ctx_, "connector", bad);
              }),
              unavailable);
  }
  EXPECT_EQ(ReadInstalledMachineSecret(ctx_, "connector"), Bytes("second"));
  for (const char* name : {"connector.dpapi", "../connector", "secrets/connector",
                           "Connector", "AI-PROVIDER", "", "other"}) {
    EXPECT_EQ(ExpectFailure([&] { ReadInstalledMachineSecret(ctx_, name); }),
              unavailable)
        << name;
    EXPECT_EQ(ExpectFailure([&] {
                ReplaceInstalledMachineSecret(ctx_, name, Bytes("v"));
              }),
              unavailable)
        << name;
    EXPECT_EQ(ExpectFailure([&] { DeleteInstalledMachineSecret(ctx_, name); }),
              unavailable)
        << name;
  }

  // No temporary file stays behind.
  for (const auto& e : fs::directory_iterator(config_ / "secrets")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".machine-secret-"))
        << e.path();
  }

  DeleteInstalledMachineSecret(ctx_, "connector");
  DeleteInstalledMachineSecret(ctx_, "connector");  // missing counts as done
  EXPECT_EQ(ExpectFailure([&] { ReadInstalledMachineSecret(ctx_, "connector"); }),
            unavailable);
}

TEST_F(RuntimeConfigTest, MachineSecretFilesThatDoNotOpen) {
  const std::string unavailable = "installed machine secret is unavailable";
  fs::path file = config_ / "secrets" / "ai-provider.dpapi";
  auto read = [&] {
    return ExpectFailure([&] { ReadInstalledMachineSecret(ctx_, "ai-provider"); });
  };
  AsOtherAccount([&] {
    ReplaceInstalledMachineSecret(ctx_, "ai-provider", Bytes("theirs"));
    EXPECT_EQ(ReadInstalledMachineSecret(ctx_, "ai-provider"), Bytes("theirs"));
  });
  EXPECT_EQ(read(), unavailable);

  WriteRaw(file, {});
  EXPECT_EQ(read(), unavailable);
  WriteRaw(file, std::vector<std::uint8_t>(4097, 1));
  EXPECT_EQ(read(), unavailable);
  std::vector<std::uint8_t> sealed = Protect(Bytes("mine"));
  sealed.back() ^= 1;  // tampered
  WriteRaw(file, sealed);
  EXPECT_EQ(read(), unavailable);
  WriteRaw(file, Protect(std::vector<std::uint8_t>(1025, 7)));  // plain too long
  EXPECT_EQ(read(), unavailable);

  // The key stays private to the account, outside ProgramData.
  struct stat st;
  ASSERT_EQ(::stat((root_ / "home" / ".orvaling" / "data-protection.key").c_str(),
                   &st),
            0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The folder is not created by a replace.
  fs::remove_all(config_ / "secrets");
  EXPECT_EQ(ExpectFailure([&] {
              ReplaceInstalledMachineSecret(ctx_, "oauth-session", Bytes("v"));
            }),
            unavailable);
  ::setenv("PROGRAMDATA", "relative/path", 1);
  EXPECT_EQ(ExpectFailure([&] { DeleteInstalledMachineSecret(ctx_, "connector"); }),
            unavailable);
}

}  // namespace
}  // namespace runtimeconfig
