/*
 * Runs the file writers against a real, fresh folder per test and looks at what is left on disk.
 * Each test compares the content or the error, then lists the folder, so a forgotten temporary
 * file fails it as surely as wrong content would.
 */
#include "internal/platform/core/safefile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>

namespace core {
namespace {

namespace fs = std::filesystem;

class SafeFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/safefile-test-XXXXXX";
    // mkdtemp fills in the X's in place, so `tmpl` holds the real name afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Only the named files: no temporary file is left behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified; sorting makes the comparison stable.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(SafeFileTest, ReplaceWritesWholeContentWithMode) {
  std::string path = (dir_ / "secret").string();
  WriteFileReplace(path, "first");
  // The explicit length 8 keeps the NUL and the "x" after it, showing that the content is not cut
  // at a NUL. The mode also changes, from the default 0600 to 0640.
  WriteFileReplace(path, std::string("second\0x", 8), 0640);
  EXPECT_EQ(Read(path), std::string("second\0x", 8));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Names(), std::vector<std::string>{"secret"});
}

TEST_F(SafeFileTest, NewRefusesExistingFileAndKeepsIt) {
  std::string path = (dir_ / "marker").string();
  WriteFileNew(path, "one");
  try {
    WriteFileNew(path, "two");
    FAIL() << "overwrote";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(ErrFileExists));
  }
  EXPECT_EQ(Read(path), "one");
  EXPECT_EQ(Names(), std::vector<std::string>{"marker"});
}

TEST_F(SafeFileTest, MissingFolderFailsCleanly) {
  std::string path = (dir_ / "absent" / "file").string();
  EXPECT_THROW(WriteFileReplace(path, "x"), Error);
  EXPECT_THROW(WriteFileNew(path, "x"), Error);
  // The temporary file belongs in "absent", so creating it already fails, and neither call may
  // create that folder.
  EXPECT_TRUE(Names().empty());
}

}  // namespace
}  // namespace core
