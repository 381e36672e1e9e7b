/*
 * Finds out whether a marker file beside the data folder is there and holds what it must.
 * MarkerPath forms the path, lstat rejects whatever is not a regular file, and ReadSmall fetches a
 * bounded amount for an exact comparison or a JSON parse. Functions that return a MarkerState turn
 * a core::Error into a present state carrying it, while MarkerPath, BoundSource and BoundSourceAt
 * throw.
 */
#include "internal/transferquarantine/markers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/platform/core/text.h"
#include "internal/platform/core/uuid.h"

namespace transferquarantine {
namespace {

inline const core::ErrorKind ErrDataDirRequired{"data directory is required"};

// Takes the error number as an argument because later calls may overwrite errno. ENOENT gets its
// own kind so that SourceBindingPresentAt can tell absence from other failures.
core::Error SysError(std::string_view op, const std::string& path, int err) {
  std::string text = std::string(op) + " " + path + ": " + std::strerror(err);
  if (err == ENOENT) return core::Error(ErrNotExist, text);
  return core::Error(text);
}

// Reads a regular file of at most `limit` bytes (one more is read so that a
// larger file is seen as larger).
std::string ReadSmall(const std::string& path, size_t limit) {
  // O_NOFOLLOW makes the open fail on a final symbolic link, even one put there after the caller's
  // lstat.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw SysError("open", path, errno);
  std::string out;
  char buf[1024];
  // The result can be longer than the limit: with a limit of 512, a 600-byte file may arrive whole
  // in the first read. The caller must compare the size or the content itself.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      throw SysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string MarkerPath(std::string_view data_dir, std::string_view suffix) {
  if (data_dir.empty()) throw core::Error(ErrDataDirRequired);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(
      std::filesystem::path(std::string(data_dir)), ec);
  if (ec) throw core::Error("abs " + std::string(data_dir) + ": " + ec.message());
  // The suffix must extend the folder's own name: "/srv/data/" gives "/srv/data.source-frozen".
  // With the trailing slash kept, which normalising does not remove, the marker would lie inside
  // the folder.
  std::string clean = abs.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean + std::string(suffix);
}

MarkerState ReadMarker(const std::string& path, std::string_view expected) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT means absent; a refused permission, for example, is present with an error.
    if (errno == ENOENT) return {};
    return {true, SysError("lstat", path, errno)};
  }
  if (!S_ISREG(st.st_mode)) {
    return {true, core::Error(ErrInvalidMarker,
                              "transfer quarantine marker is not a regular file")};
  }
  try {
    // A longer file comes back longer than the expected text, so the comparison alone rejects it.
    std::string content = ReadSmall(path, expected.size());
    if (content == expected) return {true, std::nullopt};
    return {true, core::Error(ErrInvalidMarker)};
  } catch (const core::Error& e) {
    return {true, e};
  }
}

namespace {
MarkerState ReadNamed(std::string_view data_dir, std::string_view suffix,
                      std::string_view expected) {
  // MarkerPath throws for an empty folder name, and that too must be answered as present with an
  // error.
  try {
    return ReadMarker(MarkerPath(data_dir, suffix), expected);
  } catch (const core::Error& e) {
    return {true, e};
  }
}
}  // namespace

MarkerState Pending(std::string_view data_dir) {
  return ReadNamed(data_dir, kPendingSuffix, kPendingContent);
}
MarkerState SourceFrozen(std::string_view data_dir) {
  return ReadNamed(data_dir, kFrozenSuffix, kFrozenContent);
}
MarkerState SourceRetired(std::string_view data_dir) {
  return ReadNamed(data_dir, kRetiredSuffix, kRetiredContent);
}

namespace {
bool IsUuid(std::string_view s) {
  try {
    core::Uuid::Parse(s);
    return true;
  } catch (const core::Error&) {
    return false;
  }
}
}  // namespace

bool ValidBinding(const SourceBinding& b) {
  return IsUuid(b.transferId) && IsUuid(b.installationId) &&
         core::IsLowerHex(b.backupDigest, 64) && !b.targetEncryptionPublicKey.empty() &&
         !b.proofNonce.empty();
}

SourceBinding BoundSource(std::string_view data_dir) {
  return BoundSourceAt(MarkerPath(data_dir, kBindingSuffix));
}

SourceBinding BoundSourceAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw SysError("lstat", path, errno);
  if (!S_ISREG(st.st_mode)) throw core::Error(ErrInvalidBinding);
  std::string content = ReadSmall(path, kMaxBindingBytes);
  // Exactly 512 bytes are accepted and 513 are refused before any parsing.
  if (content.size() > kMaxBindingBytes) throw core::Error(ErrInvalidBinding);
  SourceBinding b;
  try {
    nlohmann::json doc = nlohmann::json::parse(content);
    if (!doc.is_object()) throw core::Error(ErrInvalidBinding);
    // A missing or null member leaves its field empty for ValidBinding to judge; a value of
    // another type is refused at once. Members with other names are ignored.
    auto take = [&](const char* name, std::string& field) {
      auto it = doc.find(name);
      if (it == doc.end() || it->is_null()) return;
      if (!it->is_string()) throw core::Error(ErrInvalidBinding);
      field = it->get<std::string>();
    };
    take("transferId", b.transferId);
    take("installationId", b.installationId);
    take("backupDigest", b.backupDigest);
    take("targetEncryptionPublicKey", b.targetEncryptionPublicKey);
    take("proofNonce", b.proofNonce);
  } catch (const nlohmann::json::exception&) {
    // Callers catch core::Error only, so the parser's exceptions must not leave this function.
    throw core::Error(ErrInvalidBinding);
  }
  if (!ValidBinding(b)) throw core::Error(ErrInvalidBinding);
  return b;
}

MarkerState SourceBindingPresent(std::string_view data_dir) {
  std::string path;
  try {
    path = MarkerPath(data_dir, kBindingSuffix);
  } catch (const core::Error& e) {
    return {true, e};
  }
  return SourceBindingPresentAt(path);
}

MarkerState SourceBindingPresentAt(const std::string& path) {
  // The usual answer, on every request: no marker, found without throwing.
  struct stat st {};
  // Any other lstat failure goes on to BoundSourceAt, which repeats the call and throws the error
  // to report.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  try {
    BoundSourceAt(path);
    return {true, std::nullopt};
  } catch (const core::Error& e) {
    // The marker can vanish between the check above and the read, which still counts as absent.
    if (e.Is(ErrNotExist)) return {};
    return {true, e};
  }
}

}  // namespace transferquarantine
