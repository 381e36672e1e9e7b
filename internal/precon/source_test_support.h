// Test helpers for the source reader: a scratch folder and the fake reader
// script driven by a recipe written beside it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/precon/reader.h"

namespace precon::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A fresh folder removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string t = (std::filesystem::temp_directory_path() / "precon-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~ScratchDir() {
    std::error_code ec;
    // Stored files are read-only; their folder is not, so removal works.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Settings that run the fake reader from its own folder in `dir`; the
// recipe goes to <dir>/reader/recipe.json.
class FakeReader {
 public:
  explicit FakeReader(const ScratchDir& dir) : dir_(dir.Path() + "/reader") {
    std::filesystem::create_directories(dir_);
    std::filesystem::copy_file(BH_SOURCE_ROOT "/tests/fakes/fake_reader.py",
                               dir_ + "/fake_reader.py");
    settings.Python = "python3";
    settings.Script = dir_ + "/fake_reader.py";
    settings.DataDir = dir.Path() + "/data";
    Recipe("{}");
  }
  void Recipe(std::string_view json) { WriteFile(dir_ + "/recipe.json", json); }
  std::string Folder() const { return dir_; }

  SourceReader settings;

 private:
  std::string dir_;
};

// Debian's interpreter, which has the spreadsheet and Word libraries.
inline std::string SystemPython() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// True while the process is alive and not a zombie.
inline bool Alive(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

}  // namespace precon::testing
