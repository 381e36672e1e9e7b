/*
 * Checks how marker files beside a data folder are read and how broken ones are told from missing
 * ones. The fixture makes a fresh temporary root holding a data folder, the tests put markers next
 * to that folder, and the read functions report whether something stands there and what is wrong
 * with it. A broken marker counts as present with an error, so a caller has to look at both
 * members.
 */
#include "internal/transferquarantine/markers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace transferquarantine {
namespace {

namespace fs = std::filesystem;

class MarkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/markers-test.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Markers are siblings of the data folder; one level below the root they land where TearDown
    // removes them.
    data_ = root_ + "/data";
    fs::create_directory(data_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(std::string_view suffix, std::string_view content) {
    std::ofstream(data_ + std::string(suffix), std::ios::binary) << content;
  }
  std::string root_, data_;
};

TEST_F(MarkersTest, PathIsCleanSibling) {
  EXPECT_EQ(MarkerPath(data_ + "/./", kFrozenSuffix), data_ + ".source-frozen");
  EXPECT_THROW(MarkerPath("", kFrozenSuffix), core::Error);
  // With no directory there is nothing to look up, yet the state says present, so a check of that
  // flag alone does not read it as unfrozen.
  MarkerState s = SourceFrozen("");
  EXPECT_TRUE(s.present);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->Text(), "data directory is required");
}

TEST_F(MarkersTest, ReadingRules) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    bool folder;
    bool present;
    const char* error;  // nullptr: none
  } cases[] = {
      {"missing", "", false, false, nullptr},
      {"exact", "rfq-source-frozen-v1\n", false, true, nullptr},
      {"no newline", "rfq-source-frozen-v1", false, true,
       "invalid transfer quarantine marker"},
      {"longer", "rfq-source-frozen-v1\nx", false, true,
       "invalid transfer quarantine marker"},
      {"folder", "", true, true,
       "transfer quarantine marker is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears a file or a folder alike, so each row starts without a marker.
    fs::remove_all(data_ + ".source-frozen");
    if (c.folder) fs::create_directory(data_ + ".source-frozen");
    if (!c.content.empty()) Write(kFrozenSuffix, c.content);
    MarkerState s = SourceFrozen(data_);
    EXPECT_EQ(s.present, c.present);
    if (c.error) {
      ASSERT_TRUE(s.error);
      EXPECT_EQ(s.error->Text(), c.error);
    } else {
      EXPECT_FALSE(s.error);
    }
  }
  // A link is not followed, even to a valid marker.
  Write(".other", "rfq-transfer-pending-v1\n");
  fs::create_symlink(data_ + ".other", data_ + ".online-quarantine");
  MarkerState link = Pending(data_);
  EXPECT_TRUE(link.present);
  EXPECT_TRUE(link.error);
}

TEST_F(MarkersTest, BindingPresence) {
  EXPECT_FALSE(SourceBindingPresent(data_).present);
  // The inner handler checks the error kind and throws again, so the outer macro still sees the
  // error.
  EXPECT_THROW(
      try { BoundSource(data_); } catch (const core::Error& e) {
        EXPECT_TRUE(e.Is(ErrNotExist));
        throw;
      },
      core::Error);
  std::string digest(64, 'a');
  // A braced id, an id without hyphens, an unknown member and a trailing space are all accepted.
  Write(kBindingSuffix,
        R"({"transferId":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}",)"
        R"("installationId":"6f9619ff8b86d011b42d00c04fc964ff","backupDigest":")" +
            digest + R"(","targetEncryptionPublicKey":"k","proofNonce":"n","extra":1} )");
  MarkerState ok = SourceBindingPresent(data_);
  EXPECT_TRUE(ok.present);
  EXPECT_FALSE(ok.error);
  // Missing members, an array, a number for a string, 602 bytes of mostly padding, and two values
  // in one file.
  for (std::string bad : {std::string("{}"), std::string("[]"),
                          std::string(R"({"transferId":1})"), std::string(600, ' ') + "{}",
                          std::string("{} {}")}) {
    SCOPED_TRACE(bad);
    Write(kBindingSuffix, bad);
    MarkerState s = SourceBindingPresent(data_);
    EXPECT_TRUE(s.present);
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->Text(), "invalid source binding marker");
  }
}

}  // namespace
}  // namespace transferquarantine
