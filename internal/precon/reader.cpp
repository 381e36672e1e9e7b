#include "internal/precon/reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/platform/core/safefile.h"
#include "internal/platform/core/text.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/process/process.h"

namespace precon {
namespace {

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
    throw core::Error(fmt::format("create folder {}: {}", at.string(), std::strerror(err)));
  }
}

bool Kept(std::string_view entry) {
  static constexpr std::string_view kNames[] = {"PATH", "HOME", "LANG", "LANGUAGE", "TZ",
                                                "TMPDIR", "USER", "LOGNAME"};
  auto eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view name = entry.substr(0, eq);
  if (name.starts_with("LC_")) return true;
  for (auto n : kNames) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

StoredFile StoreSourceFile(const std::string& data_dir, std::string_view content,
                           std::string_view extension) {
  StoredFile out;
  out.digest = crypto::Sha256Hex(content);
  std::filesystem::path dir = std::filesystem::path(data_dir) / "sources";
  out.path = (dir / (out.digest + std::string(extension))).string();
  MakeFolders(dir);
  struct stat st;
  if (::lstat(out.path.c_str(), &st) == 0) return out;  // same name, same content
  if (errno != ENOENT) {
    throw core::Error(fmt::format("examine {}: {}", out.path, std::strerror(errno)));
  }
  try {
    core::WriteFileNew(out.path, content, 0444);
  } catch (const core::Error& e) {
    // Another import of the same bytes linked it first.
    if (!e.Is(core::ErrFileExists)) throw;
  }
  return out;
}

std::vector<std::string> ReaderEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (Kept(e)) out.push_back(e);
  }
  return out;
}

std::string ErrorTail(std::string_view stderr_text) {
  std::string clean;
  clean.reserve(stderr_text.size());
  for (char c : stderr_text) {
    if (c != '\0') clean.push_back(c);
  }
  clean = core::ReplaceInvalidUTF8(clean);
  std::string_view t = core::TrimSpace(clean);
  if (t.size() > kReaderErrorTail) {
    t.remove_prefix(t.size() - kReaderErrorTail);
    // The text is valid UTF-8 now, so only continuation bytes can lead.
    while (!t.empty() && (static_cast<unsigned char>(t[0]) & 0xC0) == 0x80) {
      t.remove_prefix(1);
    }
  }
  return std::string(t);
}

std::string RunReader(const core::Context& ctx, const SourceReader& reader,
                      const std::string& script, const std::vector<std::string>& args) {
  core::Context run_ctx = ctx.WithTimeout(reader.Timeout);
  process::Command cmd;
  cmd.program = reader.Python;
  cmd.args.push_back(script);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = ReaderEnvironment(process::Environ());
  cmd.stdout_limit = kReaderOutputLimit;
  // Kept generously: the tail is taken after trimming white space.
  cmd.stderr_tail_limit = 64 * 1024;

  auto fail = [](const core::Error& cause, std::string_view err_text) -> core::Error {
    core::Error e(ErrReaderFailed, fmt::format("{}: {}", cause.Text(), ErrorTail(err_text)));
    for (const auto* k : cause.Kinds()) e.Add(*k);
    return e;
  };
  process::Result result;
  try {
    result = process::Run(run_ctx, cmd);
  } catch (const core::Error& e) {
    throw fail(e, "");
  }
  if (auto err = result.Err()) throw fail(*err, result.stderr_tail);
  return std::move(result.stdout_data);
}

}  // namespace precon
