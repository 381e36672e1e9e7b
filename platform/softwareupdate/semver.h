// Semantic versions (SemVer 2.0.0): grammar and precedence. Build metadata is
// checked and dropped; it takes no part in ordering.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace softwareupdate {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;
};

// Throws core::Error with the grammar rule that failed: "invalid semantic
// version", "invalid build metadata", "invalid prerelease", "version must have
// major, minor, and patch", "numeric version has a leading zero or is empty",
// "numeric version is out of range".
SemanticVersion ParseSemanticVersion(std::string_view text);

// -1, 0 or 1 as a orders before, with or after b.
int CompareSemanticVersion(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace softwareupdate
