// File work shared by create, verify and restore: hashing and copying in one
// pass, exclusive creation, no-replace renames, temporary folders and the
// working folders of runs.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "cmd/bidvault/vault.h"
#include "internal/platform/core/log.h"
#include "internal/platform/core/text.h"
#include "internal/platform/core/unique_fd.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/crypto/random.h"

namespace bidvault {
namespace {

[[noreturn]] void Fail(std::string_view step, const std::string& path, int err) {
  throw core::Error(std::string(step) + " " + path + ": " + std::strerror(err));
}

constexpr size_t kChunk = 1 << 20;

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads the stream to its end, feeding the digest and, when `out` >= 0,
// writing the same bytes there.
Hashed Stream(int in, const std::string& name, int out, const std::string& target) {
  crypto::Sha256Hasher digest;
  std::string buf(kChunk, '\0');
  Hashed h;
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("read", name, errno);
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    digest.Update(chunk);
    if (out >= 0 && !WriteAll(out, chunk.data(), chunk.size())) Fail("write", target, errno);
    h.size += n;
  }
  h.sha256 = crypto::HexEncode(digest.Finish());
  return h;
}

}  // namespace

Hashed HashFd(int fd, const std::string& name) { return Stream(fd, name, -1, ""); }

Hashed HashFile(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) Fail("open", path, errno);
  return HashFd(fd.get(), path);
}

Hashed CopyFileFromFd(int fd, const std::string& target) {
  core::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) Fail("create", target, errno);
  Hashed h = Stream(fd, target, out.get(), target);
  if (::close(out.Release()) != 0) Fail("close", target, errno);
  return h;
}

Hashed CopyFile(const std::string& source, const std::string& target) {
  core::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) Fail("open", source, errno);
  return CopyFileFromFd(in.get(), target);
}

std::string AbsolutePath(const std::string& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(p), ec);
  if (ec) throw core::Error("abs " + p + ": " + ec.message());
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void MakeDirs(const std::string& path, mode_t mode) {
  // Only the folders made here get the mode; an existing one keeps its own.
  std::vector<std::string> missing;
  for (std::filesystem::path p(path); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) Fail("mkdir", p.string(), ENOTDIR);
      break;
    }
    if (errno != ENOENT) Fail("stat", p.string(), errno);
    missing.push_back(p.string());
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) Fail("mkdir", *it, errno);
    if (::chmod(it->c_str(), mode) != 0) Fail("chmod", *it, errno);
  }
}

void RenameNoReplace(const std::string& from, const std::string& to) {
  // A plain rename would silently replace an empty folder at `to`.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    Fail("rename " + from + " to", to, errno);
  }
}

std::string MakeTempDir(const std::string& parent, std::string_view prefix) {
  std::string path = parent + "/" + std::string(prefix) +
                     crypto::HexEncode(crypto::RandomBytes(8));
  if (::mkdir(path.c_str(), 0700) != 0) Fail("mkdir", path, errno);
  if (::chmod(path.c_str(), 0700) != 0) {
    int err = errno;
    ::rmdir(path.c_str());
    Fail("chmod", path, err);
  }
  return path;
}

namespace {

// Working folder names end in the 16 lower-case hexadecimal digits of
// MakeTempDir's random suffix.
bool WorkingFolderName(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && core::IsLowerHex(name.substr(prefix.size()), 16);
}

core::UniqueFd LockFolder(const std::string& path, int how) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 || ::flock(fd.get(), how) != 0) return core::UniqueFd();
  return fd;
}

}  // namespace

WorkingFolder MakeWorkingFolder(const std::string& parent, std::string_view prefix,
                                std::string_view run) {
  // Both under a lock on the parent folder, so that no run sees another's
  // new folder before it is locked.
  core::UniqueFd parent_lock = LockFolder(parent, LOCK_EX);
  std::vector<std::string> leftovers;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent, ec), end;
       parent_lock.get() >= 0 && !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (WorkingFolderName(name, prefix)) leftovers.push_back(parent + "/" + name);
  }
  for (const std::string& path : leftovers) {
    // Not a folder (a link, say), or held by a live run: left alone.
    core::UniqueFd held = LockFolder(path, LOCK_EX | LOCK_NB);
    if (held.get() < 0) continue;
    std::error_code removed;
    std::filesystem::remove_all(path, removed);
    if (removed) {
      core::Logf("could not remove working folder {} of an interrupted {}: {}", path, run,
                 removed.message());
    } else {
      core::Logf("removed working folder {} of an interrupted {}", path, run);
    }
  }
  WorkingFolder w;
  w.path = MakeTempDir(parent, prefix);
  w.lock = LockFolder(w.path, LOCK_EX | LOCK_NB);
  return w;
}

}  // namespace bidvault
