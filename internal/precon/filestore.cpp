#include "internal/precon/filestore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "internal/platform/core/error.h"
#include "internal/platform/core/safefile.h"
#include "internal/platform/core/text.h"

namespace precon {
namespace {

[[noreturn]] void Fail(std::string_view step, const std::string& path, int err) {
  throw core::Error(fmt::format("{} {}: {}", step, path, std::strerror(err)));
}

// Makes the folder and its missing parents with mode 0755.
void MakeFolders(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (part.empty() || at == at.root_path()) continue;
    if (::mkdir(at.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    Fail("create folder", at.string(), err);
  }
}

// "<64 lower-case hex><extension>", the extension a full stop and more.
bool StoredName(std::string_view name) {
  return name.size() >= 66 && name[64] == '.' && core::IsLowerHex(name.substr(0, 64), 64);
}

}  // namespace

std::string SourcesFolder(const std::string& data_dir) {
  return (std::filesystem::path(data_dir) / "sources").string();
}

SpooledFile::SpooledFile(const std::string& data_dir, std::size_t limit)
    : data_dir_(data_dir), hash_(std::make_unique<crypto::Sha256Hasher>()), limit_(limit) {
  StoreTemporary t = CreateStoreTemporary(data_dir);
  temp_ = std::move(t.path);
  fd_ = std::move(t.fd);
}

core::UniqueFd OpenScratchFile(const std::string& data_dir) {
  StoreTemporary t = CreateStoreTemporary(data_dir);
  if (::unlink(t.path.c_str()) != 0) Fail("remove temporary file", t.path, errno);
  return std::move(t.fd);
}

SpooledFile::~SpooledFile() { Discard(); }

SpooledFile::SpooledFile(SpooledFile&& o) noexcept
    : data_dir_(std::move(o.data_dir_)),
      temp_(std::exchange(o.temp_, {})),
      fd_(std::move(o.fd_)),
      hash_(std::move(o.hash_)),
      limit_(o.limit_),
      size_(o.size_) {}

SpooledFile& SpooledFile::operator=(SpooledFile&& o) noexcept {
  if (this != &o) {
    Discard();
    data_dir_ = std::move(o.data_dir_);
    temp_ = std::exchange(o.temp_, {});
    fd_ = std::move(o.fd_);
    hash_ = std::move(o.hash_);
    limit_ = o.limit_;
    size_ = o.size_;
  }
  return *this;
}

void SpooledFile::Discard() {
  // Unlinked while still held, so that no sweep can take the name for
  // another's file in between.
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  fd_.Close();
}

void SpooledFile::Append(std::string_view chunk) {
  uint64_t before = size_;
  size_ += chunk.size();
  if (!fd_.open() || before >= limit_) return;
  chunk = chunk.substr(0, std::min<uint64_t>(chunk.size(), limit_ - before));
  hash_->Update(chunk);
  while (!chunk.empty()) {
    ssize_t n = ::write(fd_.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      std::string temp = temp_;
      Discard();
      Fail("write", temp, err);
    }
    chunk.remove_prefix(static_cast<size_t>(n));
  }
}

StoredFile SpooledFile::Keep(std::string_view extension) {
  if (!fd_.open() || size_ > limit_) {
    throw core::Error("keep upload: the content was not kept whole");
  }
  StoredFile out;
  out.digest = core::HexEncode(hash_->Finish());
  std::string dir = SourcesFolder(data_dir_);
  out.path = fmt::format("{}/{}{}", dir, out.digest, extension);
  if (::fchmod(fd_.get(), 0444) != 0) Fail("set mode of", temp_, errno);
  if (::fsync(fd_.get()) != 0) Fail("flush", temp_, errno);
  // Linked while the spool is still held: a sweep may remove only what no
  // one holds. A link never replaces: when the name is taken, the file there
  // (the same content, as its name says) wins.
  if (::link(temp_.c_str(), out.path.c_str()) != 0 && errno != EEXIST) {
    Fail("create", out.path, errno);
  }
  std::string temp = temp_;
  ::unlink(temp_.c_str());
  temp_.clear();
  if (!fd_.Close()) Fail("close", temp, errno);
  core::SyncDirectory(dir);
  return out;
}

StoredFile StoreSourceFile(const std::string& data_dir, std::string_view content,
                           std::string_view extension) {
  SpooledFile spool(data_dir, content.size());
  spool.Append(content);
  return spool.Keep(extension);
}

StoreTemporary CreateStoreTemporary(const std::string& data_dir) {
  std::string dir = SourcesFolder(data_dir);
  MakeFolders(dir);
  // A sweep that judged the new file unheld before it was locked has
  // removed it: then another is made.
  for (int attempt = 0; attempt < 100; ++attempt) {
    StoreTemporary t;
    t.path = fmt::format("{}/{}XXXXXX", dir, kSpoolPrefix);
    t.fd = core::UniqueFd(::mkostemp(t.path.data(), O_CLOEXEC));
    if (!t.fd.open()) Fail("create upload file in", dir, errno);
    int locked;
    while ((locked = ::flock(t.fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    // Without locks no sweep can judge the file unheld either.
    if (locked != 0) return t;
    struct stat own, named;
    if (::fstat(t.fd.get(), &own) == 0 && own.st_nlink > 0 &&
        ::lstat(t.path.c_str(), &named) == 0 && own.st_dev == named.st_dev &&
        own.st_ino == named.st_ino) {
      return t;
    }
  }
  throw core::Error(fmt::format("create upload file in {}: removed as soon as made", dir));
}

namespace {

// The six characters mkstemp puts in place of "XXXXXX".
bool TempSuffix(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// Names the code gives temporary files in the store: spools
// ("<kSpoolPrefix>XXXXXX") and the earlier direct writes'
// (".<stored name>.tmp-XXXXXX").
bool TemporaryName(std::string_view name) {
  if (name.starts_with(kSpoolPrefix)) return TempSuffix(name.substr(kSpoolPrefix.size()));
  constexpr std::string_view kTmp = ".tmp-";
  if (!name.starts_with('.') || name.size() < 1 + kTmp.size() + 6) return false;
  std::string_view base = name.substr(1, name.size() - 1 - kTmp.size() - 6);
  return name.substr(name.size() - kTmp.size() - 6, kTmp.size()) == kTmp &&
         TempSuffix(name.substr(name.size() - 6)) && StoredName(base);
}

// Removes one temporary file unless someone holds it. Its lock is taken
// without waiting and kept until the name is gone, so that its maker, who
// locks it before use, either finds it removed or is never disturbed.
// False with a cause when it could not be removed; true when it was, or
// when it is held (`removed` false).
bool RemoveUnheld(const std::string& path, bool& removed, std::string& cause) {
  removed = false;
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.open()) {
    int err = errno;
    cause = std::strerror(err);
    return err == ENOENT;
  }
  struct stat own, named;
  if (::fstat(fd.get(), &own) != 0 || !S_ISREG(own.st_mode)) return true;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Held by a live maker; or locks do not work here, and then nothing
    // can be known to be unheld.
    if (errno != EINTR) return true;
  }
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != own.st_dev ||
      named.st_ino != own.st_ino) {
    return true;
  }
  if (::unlink(path.c_str()) != 0) {
    int err = errno;
    cause = std::strerror(err);
    return err == ENOENT;
  }
  removed = true;
  return true;
}

}  // namespace

SweepResult SweepSourcesFolder(const std::string& data_dir) {
  SweepResult out;
  std::string dir = SourcesFolder(data_dir);
  std::vector<std::string> temporary;
  {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      if (errno != ENOENT) out.failed.push_back(fmt::format("{}: {}", dir, std::strerror(errno)));
      return out;
    }
    struct Close {
      DIR* d;
      ~Close() { ::closedir(d); }
    } close{d};
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (TemporaryName(name)) {
        temporary.emplace_back(name);
        continue;
      }
      if (!StoredName(name)) continue;
      struct stat st;
      std::string path = fmt::format("{}/{}", dir, name);
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.stored.emplace_back(name);
    }
  }
  for (const std::string& name : temporary) {
    bool removed = false;
    std::string cause;
    if (!RemoveUnheld(fmt::format("{}/{}", dir, name), removed, cause)) {
      out.failed.push_back(fmt::format("{}: {}", name, cause));
    } else if (removed) {
      out.removed.push_back(name);
    }
  }
  if (!out.removed.empty()) core::SyncDirectory(dir);
  return out;
}

}  // namespace precon
