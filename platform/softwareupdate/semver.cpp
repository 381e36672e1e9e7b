/*
 * Turns version text into a SemanticVersion and orders two of them. Parsing peels the text from
 * the right: what follows '+' is checked and cut off, what follows the first '-' becomes the
 * prerelease list, and the rest must be three numbers. Comparison relies on the parser having
 * refused leading zeros in numeric identifiers, so a SemanticVersion built by hand has to keep
 * that rule too.
 */
#include "platform/softwareupdate/semver.h"

#include "internal/platform/core/error.h"

namespace softwareupdate {
namespace {

// Empty parts are kept so callers can refuse them: "1..3" gives "1", "" and "3", and empty input
// gives one empty part. The views point into the text behind s, which must outlive them.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Non-empty dot-separated parts of ASCII letters, digits and hyphens.
bool ValidIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  for (std::string_view part : SplitDots(s)) {
    if (part.empty()) return false;
    for (char c : part) {
      bool ok = IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

std::uint64_t Numeric(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) {
    throw core::Error("numeric version has a leading zero or is empty");
  }
  std::uint64_t v = 0;
  for (char c : part) {
    if (!IsDigit(c)) throw core::Error("numeric version is out of range");
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow wraps silently. For 18446744073709551615
    // the last digit 5 gives the bound 1844674407370955161, which v equals, so it passes; a last
    // digit of 6 lowers the bound by one and throws.
    if (v > (UINT64_MAX - d) / 10) throw core::Error("numeric version is out of range");
    v = v * 10 + d;
  }
  return v;
}

int CompareIdentifier(std::string_view a, std::string_view b) {
  bool da = AllDigits(a), db = AllDigits(b);
  if (da && db) {
    // With no leading zeros, more digits means a larger number, so "2" sorts before "11" without
    // conversion or overflow. Equal lengths fall through to the text comparison, which then agrees
    // with numeric order.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (da != db) {
    return da ? -1 : 1;
  }
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

SemanticVersion ParseSemanticVersion(std::string_view text) {
  if (text.empty() || text.find_first_of(" \t\r\n") != std::string_view::npos) {
    throw core::Error("invalid semantic version");
  }
  // '+' is handled before '-' because build metadata may contain hyphens: "1.0.0+a-b" has no
  // prerelease.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!ValidIdentifiers(text.substr(plus + 1))) throw core::Error("invalid build metadata");
    text = text.substr(0, plus);
  }
  SemanticVersion v;
  if (size_t hyphen = text.find('-'); hyphen != std::string_view::npos) {
    std::string_view pre = text.substr(hyphen + 1);
    if (!ValidIdentifiers(pre)) throw core::Error("invalid prerelease");
    for (std::string_view id : SplitDots(pre)) {
      if (id.size() > 1 && id[0] == '0' && AllDigits(id)) throw core::Error("invalid prerelease");
      v.prerelease.emplace_back(id);
    }
    text = text.substr(0, hyphen);
  }
  std::vector<std::string_view> core_parts = SplitDots(text);
  if (core_parts.size() != 3) throw core::Error("version must have major, minor, and patch");
  v.major = Numeric(core_parts[0]);
  v.minor = Numeric(core_parts[1]);
  v.patch = Numeric(core_parts[2]);
  return v;
}

int CompareSemanticVersion(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // With equal numbers, a version without a prerelease ranks above one that has it.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    if (int c = CompareIdentifier(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace softwareupdate
