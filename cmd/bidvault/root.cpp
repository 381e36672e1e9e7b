/*
 * Confines file access to the folder held open by the root's descriptor. Paths are first reduced
 * as text, then refused if they point outside, and what remains is resolved relative to that
 * descriptor with links rejected. Checking and opening each repeat the escape test, so neither
 * relies on the other having run.
 */
#include "cmd/bidvault/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/platform/core/error.h"

namespace bidvault {
namespace {

// The caller passes errno by value, so the string building here cannot change the code being
// reported.
[[noreturn]] void Fail(std::string_view step, const std::string& path, int err) {
  throw core::Error(std::string(step) + " " + path + ": " + std::strerror(err));
}

std::vector<std::string_view> Split(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The closing round at i == size keeps trailing empties: "a/" gives "a" and "", and "" gives one
  // empty element.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view e : Split(path)) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // "a/../../b" becomes "../b", as the second ".." has nothing left to remove, while "/../b"
      // becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

bool EscapesRoot(std::string_view cleaned) {
  return cleaned == "." || cleaned.starts_with("/") || cleaned == ".." ||
         cleaned.starts_with("../");
}

Root::Root(const std::string& dir) : dir_(dir) {
  fd_ = core::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd_.get() < 0) Fail("open", dir, errno);
}

void Root::RequireRegularFile(const std::string& cleaned) const {
  if (EscapesRoot(cleaned)) throw core::Error("backup path escapes root: " + cleaned);
  // Ancestors from the nearest up to the top.
  for (size_t slash = cleaned.rfind('/'); slash != std::string::npos && slash > 0;
       slash = cleaned.rfind('/', slash - 1)) {
    std::string parent = cleaned.substr(0, slash);
    struct stat st {};
    if (::fstatat(fd_.get(), parent.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      Fail("lstat", parent, errno);
    }
    if (!S_ISDIR(st.st_mode)) throw core::Error("backup parent is not a directory: " + parent);
  }
  struct stat st {};
  if (::fstatat(fd_.get(), cleaned.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    Fail("lstat", cleaned, errno);
  }
  if (!S_ISREG(st.st_mode)) throw core::Error("backup path is not a regular file: " + cleaned);
}

core::UniqueFd Root::Open(const std::string& cleaned) const {
  if (EscapesRoot(cleaned)) throw core::Error("backup path escapes root: " + cleaned);
  std::vector<std::string_view> parts = Split(cleaned);
  core::UniqueFd dir;
  int at = fd_.get();
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string name(parts[i]);
    // "a/../b" passes EscapesRoot but stops here, so uncleaned input is refused.
    if (name.empty() || name == "." || name == "..") {
      throw core::Error("backup path escapes root: " + cleaned);
    }
    bool last = i + 1 == parts.size();
    // O_NOFOLLOW also guards just the last element, hence one openat per element.
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? 0 : O_DIRECTORY);
    core::UniqueFd next(::openat(at, name.c_str(), flags));
    if (next.get() < 0) Fail("open", cleaned, errno);
    if (last) return next;
    dir = std::move(next);
    // The next step must start from the folder just opened, which dir keeps open.
    at = dir.get();
  }
  throw core::Error("backup path escapes root: " + cleaned);
}

}  // namespace bidvault
