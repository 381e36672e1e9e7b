#include "internal/precon/filestore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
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

// A new file in the store's folder named like an upload spool, which is
// all that start-up's sweep needs to remove one a crash left behind.
core::UniqueFd CreateSpool(const std::string& data_dir, std::string& path, std::string_view what) {
  std::string dir = SourcesFolder(data_dir);
  MakeFolders(dir);
  path = fmt::format("{}/{}XXXXXX", dir, kSpoolPrefix);
  core::UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd.open()) {
    int err = errno;
    path.clear();
    Fail(fmt::format("create {} in", what), dir, err);
  }
  return fd;
}

}  // namespace

std::string SourcesFolder(const std::string& data_dir) {
  return (std::filesystem::path(data_dir) / "sources").string();
}

SpooledFile::SpooledFile(const std::string& data_dir, std::size_t limit)
    : data_dir_(data_dir), hash_(std::make_unique<crypto::Sha256Hasher>()), limit_(limit) {
  fd_ = CreateSpool(data_dir, temp_, "upload file");
}

core::UniqueFd OpenScratchFile(const std::string& data_dir) {
  std::string path;
  core::UniqueFd fd = CreateSpool(data_dir, path, "temporary file");
  if (::unlink(path.c_str()) != 0) Fail("remove temporary file", path, errno);
  return fd;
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
  fd_.Close();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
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
  if (!fd_.Close()) Fail("close", temp_, errno);
  // A link never replaces: when the name is taken, the file there (the same
  // content, as its name says) wins.
  if (::link(temp_.c_str(), out.path.c_str()) != 0 && errno != EEXIST) {
    Fail("create", out.path, errno);
  }
  Discard();
  core::SyncDirectory(dir);
  return out;
}

StoredFile StoreSourceFile(const std::string& data_dir, std::string_view content,
                           std::string_view extension) {
  SpooledFile spool(data_dir, content.size());
  spool.Append(content);
  return spool.Keep(extension);
}

core::UniqueFd LockDataFolder(const std::string& data_dir) {
  // By the folder's real place: another spelling of it (a link, a relative
  // path) meets the same lock.
  if (data_dir.empty()) throw core::Error("lock data folder: no folder given");
  std::error_code ec;
  std::filesystem::path place = std::filesystem::absolute(data_dir, ec);
  if (!ec) place = std::filesystem::weakly_canonical(place, ec);
  if (ec) throw core::Error(fmt::format("lock data folder {}: {}", data_dir, ec.message()));
  std::string path = place.lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path += ".lock";
  MakeFolders(std::filesystem::path(path).parent_path());
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.open()) Fail("open", path, errno);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return core::UniqueFd();
    if (errno != EINTR) Fail("lock", path, errno);
  }
  return fd;
}

SweepResult SweepSourcesFolder(const std::string& data_dir,
                               const std::vector<std::string>& kept) {
  SweepResult out;
  std::string dir = SourcesFolder(data_dir);
  std::set<std::string, std::less<>> keep(kept.begin(), kept.end());
  std::vector<std::string> doomed;
  size_t stored_files = 0, named = 0;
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
      // Spools, and the temporary files of the earlier direct writes
      // (".<stored name>.tmp-XXXXXX"), are never anyone's stored file.
      bool temporary = name.starts_with(kSpoolPrefix) ||
                       (name.starts_with('.') && StoredName(name.substr(1)) &&
                        name.find(".tmp-") != std::string_view::npos);
      bool stored = !temporary && StoredName(name);
      if (!temporary && !stored) continue;
      struct stat st;
      std::string path = fmt::format("{}/{}", dir, name);
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (stored) {
        ++stored_files;
        if (keep.contains(name)) {
          ++named;
          continue;
        }
      }
      doomed.emplace_back(name);
    }
  }
  // Versions that name none of the stored files are another folder's (a
  // fresh or wrong database): this folder's files are not theirs to judge.
  if (stored_files > 0 && named == 0) {
    out.unjudged = stored_files;
    return out;
  }
  bool removed_any = false;
  for (const std::string& name : doomed) {
    std::string path = fmt::format("{}/{}", dir, name);
    if (::unlink(path.c_str()) != 0) {
      out.failed.push_back(fmt::format("{}: {}", name, std::strerror(errno)));
      continue;
    }
    removed_any = true;
    out.removed.push_back(name);
  }
  if (removed_any) core::SyncDirectory(dir);
  return out;
}

}  // namespace precon
