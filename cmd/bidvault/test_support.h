// Files and addresses the bidvault tests share.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/matchers/host.h"

namespace vaulttest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A loopback address where nothing listens.
inline std::string ClosedUrl() {
  return "http://127.0.0.1:" + std::to_string(bhtest::UnusedLoopbackPort()) + "/health/live";
}

}  // namespace vaulttest
