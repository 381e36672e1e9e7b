// Backups of an installation: a folder holding a dump of the whole database,
// a copy of the data folder and a manifest with sizes, digests, the migration
// version and the business fingerprint; verification of such a folder; and
// restore into an empty database and a new data folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/unique_fd.h"
#include "internal/platform/database/database.h"
#include "internal/platform/json/value.h"
#include "platform/platformdb/fingerprint.h"

namespace bidvault {

// A text member of a JSON object: absent or null read as "", another type
// is an error.
std::string TextMember(const json::Value& obj, std::string_view name);

inline constexpr std::string_view kManifestVersion = "bidvault/v1";
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kDumpName = "database.dump";

struct FileRecord {
  std::string Path;  // relative to the backup folder, forward slashes
  std::int64_t Size = 0;
  std::string SHA256;
};

struct Manifest {
  std::string Version;
  core::Time CreatedAt;
  core::Time DatabaseSnapshotAt;
  std::int64_t MigrationVersion = 0;
  FileRecord DatabaseDump;
  std::vector<FileRecord> DataFiles;
  std::optional<platformdb::Fingerprint> BusinessFingerprint;
};

// Two-blank indented JSON without a final line end; the fingerprint is left
// out when absent or empty.
std::string EncodeManifest(const Manifest& m);
// Lenient: unknown members are ignored.
Manifest DecodeManifest(std::string_view text);

struct CreateOptions {
  std::string DatabaseURL;
  std::string DataDir;
  std::string Destination;
  std::string HealthURL;
  std::string PGDumpPath;
  const core::Clock* Now = nullptr;  // nullptr: the system clock
};

struct RestoreOptions {
  std::string DatabaseURL;
  std::string DataDir;
  std::string BackupDir;
  std::string HealthURL;
  std::string PGRestorePath;
};

struct Created {
  std::string Dir;
  Manifest manifest;
};

// Fails with "bidhall is still running; stop it before backup" when anything
// answers the health address within a second.
void RequireOffline(const core::Context& ctx, std::string_view health_url);

Created Create(const core::Context& ctx, const CreateOptions& options);
Manifest Verify(const std::string& backup_dir);
Manifest Restore(const core::Context& ctx, const RestoreOptions& options);
// The restored database's migration version, the restored data files and the
// stored source files against the manifest.
void VerifyRestoredData(const core::Context& ctx, const std::string& url,
                        const std::string& data_dir, const Manifest& m);

// ---- Pieces shared by create, verify and restore ----

struct Hashed {
  std::int64_t size = 0;
  std::string sha256;
};
Hashed HashFile(const std::string& path);
Hashed HashFd(int fd, const std::string& name);
// Creates `target` exclusively (0600) and copies the stream into it.
Hashed CopyFileFromFd(int fd, const std::string& target);
Hashed CopyFile(const std::string& source, const std::string& target);

// A source file row of the database: the stored file's name and digest.
struct SourceFile {
  std::string name;
  std::string sha256;
};
std::vector<SourceFile> ReadSourceFiles(database::Tx& tx);
void ValidateSourceFiles(const std::vector<SourceFile>& sources,
                         const std::vector<FileRecord>& records);

// Form check of a fingerprint read from a manifest.
void ValidateBusinessFingerprint(const std::optional<platformdb::Fingerprint>& fp);
// The manifest's fingerprint against the database at the address.
void CompareDatabaseFingerprint(const core::Context& ctx, const std::string& url,
                                const Manifest& m);

// A PostgreSQL address split for the dump tools: the address without its
// password (neither in the user information nor in the query) and the
// password. Fails with "database URL must be a PostgreSQL URL".
struct ToolAddress {
  std::string url;
  std::string password;
};
ToolAddress SplitToolAddress(std::string_view url);
// This process's environment with PGPASSWORD replaced by the password.
std::vector<std::string> ToolEnvironment(const std::string& password);

// The highest applied version of the application's migration table.
std::int64_t MigrationVersion(database::Tx& tx);

// The path made absolute and cleaned, without a trailing separator.
std::string AbsolutePath(const std::string& path);
// Creates the folder with its missing parents; `mode` is set on the folder
// itself.
void MakeDirs(const std::string& path, mode_t mode = 0700);

// Renames `from` to `to`, failing when `to` exists (even an empty folder).
void RenameNoReplace(const std::string& from, const std::string& to);
// Creates a folder "<parent>/<prefix><random>" with mode 0700.
std::string MakeTempDir(const std::string& parent, std::string_view prefix);

// The working folder of a run, locked for as long as the run holds the
// lock: the lock tells a later run that the folder is in use, and the
// kernel drops it when the process ends, however it ends.
struct WorkingFolder {
  std::string path;
  core::UniqueFd lock;
};
// Removes the working folders that earlier runs left in `parent` (named
// `prefix` and MakeTempDir's suffix; an interrupted run never removes its
// own) and that no live run holds, logging each ("removed working folder
// <path> of an interrupted <run>"), then makes this run's own as
// MakeTempDir does. On a file system without locks no folder can be known
// to be unused, and none is removed.
WorkingFolder MakeWorkingFolder(const std::string& parent, std::string_view prefix,
                                std::string_view run);

}  // namespace bidvault
