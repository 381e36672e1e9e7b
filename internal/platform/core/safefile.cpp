/*
 * Puts a file's whole content under a temporary name in the target's own folder, then gives it the
 * final name with a single system call. Both writers share WriteTemp for the first half and differ
 * in the second: rename overwrites what is there, link refuses to. The order matters: the data is
 * flushed before the final name appears, the folder afterwards. Failures surface as exceptions,
 * and a system call that fails once the temporary file exists has it unlinked first.
 */
#include "internal/platform/core/safefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "internal/platform/core/unique_fd.h"

namespace core {
namespace {

[[noreturn]] void Fail(std::string_view step, const std::string& path,
                       int err) {
  throw Error(std::string(step) + " " + path + ": " + std::strerror(err));
}

std::string ParentOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare name such as "notes" has an empty parent; "." keeps the folder openable.
  return dir.empty() ? "." : dir;
}

using Fd = UniqueFd;

// Writes the data to a new temporary file beside `path`, flushed and closed;
// returns its name.
std::string WriteTemp(const std::string& path, std::string_view data,
                      mode_t mode, std::string_view temp_prefix = {}) {
  std::string dir = ParentOf(path);
  std::string base = std::filesystem::path(path).filename().string();
  // "/srv/a.conf" gives "/srv/.a.conf.tmp-XXXXXX" by default. The folder must be the target's,
  // since rename and link cannot cross file systems.
  std::string temp = temp_prefix.empty() ? dir + "/." + base + ".tmp-XXXXXX"
                                         : dir + "/" + std::string(temp_prefix) + "XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) Fail("create temporary file for", path, errno);
  auto cleanup_and_fail = [&](std::string_view step, int err) {
    ::unlink(temp.c_str());
    Fail(step, path, err);
  };
  // mkostemp creates the file as 0600; fchmod then sets the exact mode, which the umask does not
  // reduce.
  if (::fchmod(fd.get(), mode) != 0) cleanup_and_fail("set mode of", errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      cleanup_and_fail("write", errno);
    }
    // A write may take fewer bytes than asked; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) cleanup_and_fail("flush", errno);
  // Released first, so the destructor cannot close the same number twice.
  if (::close(fd.Release()) != 0) cleanup_and_fail("close", errno);
  return temp;
}

}  // namespace

void SyncDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) Fail("open folder", dir, errno);
  if (::fsync(fd.get()) != 0) Fail("flush folder", dir, errno);
}

void WriteFileReplace(const std::string& path, std::string_view data,
                      mode_t mode) {
  std::string temp = WriteTemp(path, data, mode);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved because unlink may change errno.
    int err = errno;
    ::unlink(temp.c_str());
    Fail("replace", path, err);
  }
  SyncDirectory(ParentOf(path));
}

void WriteFileNew(const std::string& path, std::string_view data,
                  mode_t mode) {
  WriteFileNew(path, data, mode, {});
}

void WriteFileNew(const std::string& path, std::string_view data, mode_t mode,
                  std::string_view temp_prefix) {
  std::string temp = WriteTemp(path, data, mode, temp_prefix);
  // link fails with EEXIST when the name is taken, so check and creation are one step. The
  // temporary name goes either way; on success the content lives on under `path`.
  int rc = ::link(temp.c_str(), path.c_str());
  int err = errno;
  ::unlink(temp.c_str());
  if (rc != 0) {
    if (err == EEXIST) {
      throw Error(ErrFileExists, "create " + path + ": file already exists");
    }
    Fail("create", path, err);
  }
  SyncDirectory(ParentOf(path));
}

}  // namespace core
