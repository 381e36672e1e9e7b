// Verification of a backup folder against its manifest, every file read
// through a confined root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "cmd/bidvault/root.h"
#include "cmd/bidvault/vault.h"
#include "internal/platform/core/parallel.h"
#include "internal/platform/core/text.h"

namespace bidvault {
namespace {

constexpr size_t kMaxManifestBytes = 256 << 20;

std::string ReadAll(int fd, const std::string& name) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::Error("read " + name + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxManifestBytes) throw core::Error("read " + name + ": file too large");
  }
  return out;
}

void VerifyRecord(const Root& root, const FileRecord& r) {
  std::string cleaned = CleanPath(r.Path);
  if (EscapesRoot(cleaned)) throw core::Error("invalid backup path " + core::QuoteText(r.Path));
  try {
    root.RequireRegularFile(cleaned);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("backup file is missing or not a regular file: " + r.Path, e);
  }
  core::UniqueFd fd;
  try {
    fd = root.Open(cleaned);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("open backup file " + r.Path, e);
  }
  Hashed h;
  try {
    h = HashFd(fd.get(), r.Path);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("verify " + r.Path, e);
  }
  if (!fd.Close()) throw core::Error("close " + r.Path + ": " + std::strerror(errno));
  if (h.size != r.Size || h.sha256 != r.SHA256) {
    throw core::Error("backup file does not match manifest: " + r.Path);
  }
}

// Checks the records on a few threads, since hashing is the whole cost; the
// failure answered is that of the first failing record in manifest order.
void VerifyRecords(const Root& root, const std::vector<const FileRecord*>& records) {
  core::ParallelFor(records.size(), 4, [&](size_t i) { VerifyRecord(root, *records[i]); });
}

}  // namespace

Manifest Verify(const std::string& backup_dir) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(backup_dir, ec).string();
  if (ec) throw core::Error("abs " + backup_dir + ": " + ec.message());
  Root root(abs);
  std::string manifest_name(kManifestName);
  try {
    root.RequireRegularFile(manifest_name);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("manifest is missing or not a regular file", e);
  }
  std::string text;
  try {
    core::UniqueFd fd = root.Open(manifest_name);
    text = ReadAll(fd.get(), manifest_name);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("read manifest", e);
  }
  Manifest m;
  try {
    m = DecodeManifest(text);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("decode manifest", e);
  }
  if (m.Version != kManifestVersion) {
    throw core::Error("unsupported manifest version " + core::QuoteText(m.Version));
  }
  ValidateBusinessFingerprint(m.BusinessFingerprint);
  std::vector<const FileRecord*> records{&m.DatabaseDump};
  for (const FileRecord& r : m.DataFiles) records.push_back(&r);
  VerifyRecords(root, records);
  return m;
}

}  // namespace bidvault
