/*
 * Tests the key rule and the three stores behind their common interface. The memory and machine
 * stores run through the same sequence of replace, read and delete, chosen by a bool parameter.
 * SecretFiles points PROGRAMDATA and HOME at a temporary tree named after the process id, so the
 * machine store works on files of this run alone.
 */
#include "platform/ai/secrets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/rfqproduct/rfqproduct.h"
#include "platform/runtimeconfig/runtimeconfig.h"

namespace ai {
namespace {

namespace fs = std::filesystem;

// True only when fn throws a core::Error of the expected kind. Returning normally or throwing
// another kind gives false; an exception of another type leaves the helper and fails the test.
bool Unavailable(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.Is(ErrProviderSecretUnavailable);
  }
  return false;
}

TEST(ProviderAPIKeyRuleTest, Cases) {
  // The lengths 1024 and 1025 sit on either side of the limit. The NUL case passes its length, 7,
  // because a string built from the bare literal would stop at "sk", which is valid.
  const struct {
    std::string key;
    bool valid;
  } cases[] = {
      {"sk-test", true},
      {std::string(1024, 'k'), true},
      {std::string(1025, 'k'), false},
      {"", false},
      {"sk-test\n", false},
      {" sk-test", false},
      {"sk-test\t", false},
      {"sk\rtest", false},
      {"sk\ntest", false},
      {std::string("sk\0test", 7), false},
      {"sk test", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidProviderAPIKey(c.key), c.valid) << c.key.size();
  }
}

// A ProgramData folder and an account of the test's own.
class SecretFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    rfqproduct::Configure();
    root_ = fs::temp_directory_path() /
            ("ai-secrets-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    config_ = root_ / "programdata" / "Orvaling" / "RFQ" / "config";
    fs::create_directories(config_ / "secrets");
    // Copied before HOME is overwritten, since setenv may invalidate the pointer that getenv
    // returned.
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("PROGRAMDATA", (root_ / "programdata").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PROGRAMDATA");
    ::setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(root_);
  }

  fs::path root_, config_;
  std::string old_home_;
  core::Context ctx_;
};

// The memory and machine stores behave alike.
class ProviderSecretStoreTest : public SecretFiles,
                                public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // The folders and environment variables must exist before the store is used; true selects the
    // machine store.
    SecretFiles::SetUp();
    store_ = NewRuntimeProviderSecretStore(GetParam());
  }
  std::shared_ptr<ProviderSecretStore> store_;
};

TEST_P(ProviderSecretStoreTest, ReplaceReadDelete) {
  // Empty at first; deleting what was never stored succeeds.
  EXPECT_TRUE(Unavailable([&] { store_->Read(ctx_); }));
  store_->Delete(ctx_);

  store_->Replace(ctx_, "sk-first");
  EXPECT_EQ(store_->Read(ctx_), "sk-first");
  // A key that breaks the rule leaves the stored one.
  EXPECT_TRUE(Unavailable([&] { store_->Replace(ctx_, "sk-second\n"); }));
  EXPECT_TRUE(Unavailable([&] { store_->Replace(ctx_, std::string(1025, 'k')); }));
  EXPECT_EQ(store_->Read(ctx_), "sk-first");

  store_->Replace(ctx_, std::string(1024, 'k'));
  EXPECT_EQ(store_->Read(ctx_), std::string(1024, 'k'));
  store_->Delete(ctx_);
  EXPECT_TRUE(Unavailable([&] { store_->Read(ctx_); }));
  store_->Delete(ctx_);
}

INSTANTIATE_TEST_SUITE_P(Stores, ProviderSecretStoreTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "Machine" : "Memory";
                         });

TEST_F(SecretFiles, MachineSecretBreakingTheRuleReadsUnavailable) {
  MachineProviderSecretStore store;
  std::string bad = " sk-padded";
  // Writes through runtimeconfig because the store's own Replace would refuse the leading space.
  runtimeconfig::ReplaceInstalledMachineSecret(
      ctx_, "ai-provider",
      std::span(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()));
  EXPECT_TRUE(Unavailable([&] { store.Read(ctx_); }));
  // A file that does not open reads as unavailable too.
  std::ofstream(config_ / "secrets" / "ai-provider.dpapi") << "garbage";
  // The temporary stream was destroyed at the end of its statement, so the file is already flushed
  // and closed here.
  EXPECT_TRUE(Unavailable([&] { store.Read(ctx_); }));
}

TEST(UnavailableProviderSecretStoreTest, EveryOperationFails) {
  UnavailableProviderSecretStore store;
  core::Context ctx;
  EXPECT_TRUE(Unavailable([&] { store.Read(ctx); }));
  EXPECT_TRUE(Unavailable([&] { store.Replace(ctx, "sk-test"); }));
  // Unlike the other stores, Delete fails here even though there is nothing to remove.
  EXPECT_TRUE(Unavailable([&] { store.Delete(ctx); }));
}

}  // namespace
}  // namespace ai
