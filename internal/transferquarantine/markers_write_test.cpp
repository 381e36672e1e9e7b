/*
 * Runs the marker writers against a temporary folder and then looks at the files themselves. Put
 * and PutBinding lay down markers without the code under test, Read, Exists and Entries inspect
 * the result, and ErrorText gives the text of a thrown error to compare. The tests cover repeated
 * and conflicting writes, the way from a binding to retirement or cancellation, and refusals that
 * must leave existing markers as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/transferquarantine/markers.h"
#include "tests/matchers/error_kind.h"

namespace transferquarantine {
namespace {

namespace fs = std::filesystem;

// The second id is in urn:uuid form with capitals; the last test passes only if validation accepts
// it.
const SourceBinding kBinding{"6f1c1b9e-3a52-4c1e-9d0a-3f2b7c9e8a10",
                             "urn:uuid:0F1C1B9E-3A52-4C1E-9D0A-3F2B7C9E8A11",
                             std::string(64, 'a'), "key", "nonce"};

class MarkerWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marker-write.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    data_ = root_ + "/data";
    fs::create_directory(data_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void Put(std::string_view suffix, std::string_view content) {
    std::ofstream(data_ + std::string(suffix), std::ios::binary) << content;
  }
  // BindSource refuses even a valid binding here, so the marker has to be written by hand.
  void PutBinding() {
    Put(kBindingSuffix,
        R"({"transferId":")" + kBinding.transferId + R"(","installationId":")" +
            kBinding.installationId + R"(","backupDigest":")" + kBinding.backupDigest +
            R"(","targetEncryptionPublicKey":"key","proofNonce":"nonce"})");
  }
  // A missing file reads as an empty string, so absence is tested with Exists instead.
  std::string Read(std::string_view suffix) {
    std::ifstream in(data_ + std::string(suffix), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(std::string_view suffix) { return fs::exists(data_ + std::string(suffix)); }
  // Nothing but the data folder and the named markers stands in the parent.
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) out.push_back(e.path().filename());
    // Directory iteration has no set order, and the comparison needs one.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string root_, data_;
};

TEST_F(MarkerWriteTest, FreezeWritesOnceWithOwnerOnlyModeAndNoLeftovers) {
  FreezeSource(data_);
  FreezeSource(data_);  // the same content: nothing to do
  EXPECT_EQ(Read(kFrozenSuffix), kFrozenContent);
  struct stat st {};
  ASSERT_EQ(::stat((data_ + std::string(kFrozenSuffix)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"data", "data.source-frozen"}));
}

TEST_F(MarkerWriteTest, ExistingOtherContentIsNeverReplaced) {
  // One extra byte, the carriage return, is enough to make the content differ.
  Put(kFrozenSuffix, "rfq-source-frozen-v1\r\n");
  EXPECT_EQ(bhtest::ErrorText([&] { FreezeSource(data_); }), "invalid transfer quarantine marker");
  EXPECT_EQ(Read(kFrozenSuffix), "rfq-source-frozen-v1\r\n");
  // The bad freeze marker still stands, but retirement is checked first and gives the error. The
  // trailing slash leads to the same markers.
  Put(kRetiredSuffix, kRetiredContent);
  EXPECT_EQ(bhtest::ErrorText([&] { FreezeSource(data_ + "/"); }), "retired source cannot be frozen");
}

TEST_F(MarkerWriteTest, CompleteAndCancel) {
  EXPECT_NE(bhtest::ErrorText([&] { CompleteSource(data_); }), "");  // no binding
  FreezeSource(data_);
  PutBinding();
  CompleteSource(data_);
  EXPECT_FALSE(Exists(kFrozenSuffix));
  EXPECT_EQ(Read(kRetiredSuffix), kRetiredContent);
  EXPECT_TRUE(Exists(kBindingSuffix));
  EXPECT_EQ(bhtest::ErrorText([&] { CancelSource(data_); }), "retired source cannot resume");
  EXPECT_TRUE(Exists(kBindingSuffix));

  // Takes the retirement back by hand; the binding written above is still there for CancelSource
  // to find.
  fs::remove(data_ + std::string(kRetiredSuffix));
  FreezeSource(data_);
  CancelSource(data_);
  EXPECT_FALSE(Exists(kFrozenSuffix));
  EXPECT_FALSE(Exists(kBindingSuffix));
}

TEST_F(MarkerWriteTest, QuarantineMarkAndRelease) {
  EXPECT_EQ(bhtest::ErrorText([&] { Release(data_); }), "valid transfer quarantine is required");
  Put(kPendingSuffix, "other");
  EXPECT_EQ(bhtest::ErrorText([&] { Release(data_); }), "valid transfer quarantine is required");
  EXPECT_TRUE(Exists(kPendingSuffix));
  // Mark would refuse to replace the wrong content, so it is cleared first.
  fs::remove(data_ + std::string(kPendingSuffix));
  Mark(data_);
  EXPECT_EQ(Read(kPendingSuffix), kPendingContent);
  Release(data_);
  EXPECT_FALSE(Exists(kPendingSuffix));
}

TEST_F(MarkerWriteTest, BindIsValidatedThenRefusedHere) {
  SourceBinding bad = kBinding;
  // An empty nonce fails validation, which comes before the platform refusal, so the two messages
  // show how far each call got.
  bad.proofNonce.clear();
  EXPECT_EQ(bhtest::ErrorText([&] { BindSource(data_, bad); }), "invalid source binding");
  EXPECT_EQ(bhtest::ErrorText([&] { BindSource(data_, kBinding); }),
            "machine transfer is supported on macOS only");
  EXPECT_FALSE(Exists(kBindingSuffix));
}

}  // namespace
}  // namespace transferquarantine
