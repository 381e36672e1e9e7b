// Verification of a backup folder against its manifest, every file read
// through a confined root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>
#include <vector>

#include "cmd/bidvault/root.h"
#include "cmd/bidvault/vault.h"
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
// failure answered is that of the first failing record in manifest order,
// as checking one after another would answer, and records after a known
// failure are not begun.
void VerifyRecords(const Root& root, const std::vector<const FileRecord*>& records) {
  std::vector<std::exception_ptr> errors(records.size());
  std::atomic<size_t> next{0};
  std::atomic<size_t> first_failed{records.size()};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < records.size();) {
      if (i > first_failed.load()) return;
      try {
        VerifyRecord(root, *records[i]);
      } catch (...) {
        errors[i] = std::current_exception();
        for (size_t seen = first_failed.load();
             i < seen && !first_failed.compare_exchange_weak(seen, i);) {
        }
      }
    }
  };
  size_t workers = std::min<size_t>(records.size(),
                                    std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  std::vector<std::jthread> threads;
  for (size_t t = 1; t < workers; ++t) threads.emplace_back(work);
  work();
  threads.clear();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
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
