// Restore of a verified backup into an empty database and a new data folder.
// The restored installation starts quarantined, and a restore whose load
// committed can be finished by running it again (the binding file ties the
// attempt to the backup and the target database).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "cmd/bidvault/root.h"
#include "cmd/bidvault/vault.h"
#include "internal/platform/core/safefile.h"
#include "internal/platform/core/text.h"
#include "internal/platform/database/database.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/process/process.h"
#include "internal/transferquarantine/markers.h"

namespace bidvault {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBindingVersion = "rfq-restore/v1";
constexpr size_t kMaxBindingBytes = 4096;

// Counts tables outside the system schemas; above zero means the database is in use. It is also
// embedded in brackets as a subquery, so it must stay a single statement without a closing
// semicolon.
constexpr const char* kTableCount =
    "SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname NOT IN "
    "('pg_catalog', 'information_schema') AND NOT starts_with(schemaname, 'pg_toast')";

// Identifies one restore attempt: which backup, into which folder, in which database. Equality
// covers every field, so a field added here makes binding files written earlier differ, and their
// restores can no longer be resumed.
struct RestoreBinding {
  std::string Version;
  std::string BackupDigest;
  std::string DataDir;
  std::string ClusterIdentifier;
  std::uint32_t DatabaseOID = 0;
  std::string DatabaseName;

  friend bool operator==(const RestoreBinding&, const RestoreBinding&) = default;
};

std::string EncodeBinding(const RestoreBinding& b) {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .Key("version")
      .String(b.Version)
      .Key("backupDigest")
      .String(b.BackupDigest)
      .Key("dataDir")
      .String(b.DataDir)
      .Key("clusterIdentifier")
      .String(b.ClusterIdentifier)
      .Key("databaseOid")
      .Uint(b.DatabaseOID)
      .Key("databaseName")
      .String(b.DatabaseName)
      .EndObject();
  return out;
}

// Lenient: unknown members ignored; a wrong type fails.
RestoreBinding DecodeBinding(std::string_view text) {
  json::ParseOptions opts;
  opts.detect_duplicates = false;
  json::Value v = json::Parse(text, opts);
  if (!v.IsObject()) throw core::Error("not an object");
  RestoreBinding b;
  auto text_of = [&](std::string_view name, std::string& out) {
    const json::Value* m = v.Find(name);
    if (m == nullptr || m->IsNull()) return;
    if (!m->IsString()) throw core::Error("wrong type");
    out = m->Text();
  };
  text_of("version", b.Version);
  text_of("backupDigest", b.BackupDigest);
  text_of("dataDir", b.DataDir);
  text_of("clusterIdentifier", b.ClusterIdentifier);
  text_of("databaseName", b.DatabaseName);
  if (const json::Value* m = v.Find("databaseOid"); m != nullptr && !m->IsNull()) {
    if (!m->IsNumber()) throw core::Error("wrong type");
    unsigned long long n = 0;
    size_t used = 0;
    try {
      n = std::stoull(m->Text(), &used);
    } catch (const std::exception&) {
      throw core::Error("wrong type");
    }
    // The used count refuses trailing text, as in 12x, where 2 of 3 characters are read. OIDs have
    // 32 bits, so 4294967296 is too large; -1 is wrapped by stoull to a huge number and fails the
    // same limit.
    if (used != m->Text().size() || n > 0xffffffffULL) throw core::Error("wrong type");
    b.DatabaseOID = static_cast<std::uint32_t>(n);
  }
  return b;
}

void RequireEmptyDatabase(const core::Context& ctx, const std::string& url) {
  database::Pool pool(url, {.max_conns = 1});
  // Set as soon as the callback runs, which separates a failed connection from a failed query in
  // the error text.
  bool connected = false;
  std::int64_t tables = 0;
  try {
    pool.WithConn(ctx, [&](database::Conn& c) {
      connected = true;
      tables = c.QueryOne(kTableCount).Int64(0);
    });
  } catch (const core::Error& e) {
    if (!connected) throw core::Error::Wrap("connect restore database", e);
    throw;
  }
  if (tables > 0) throw core::Error("restore database is not empty");
}

// Decides whether the database must be loaded (false) or the load already
// committed and the run resumes (true).
bool PrepareRestoreDatabase(const core::Context& ctx, const std::string& target,
                            const RestoreOptions& options, const Manifest& m) {
  // Without a fingerprint a loaded database could not be compared with the backup later, so such a
  // restore cannot be resumed: it needs an empty database and writes no binding file.
  if (!m.BusinessFingerprint) {
    RequireEmptyDatabase(ctx, options.DatabaseURL);
    return false;
  }
  RestoreBinding expected;
  expected.Version = std::string(kBindingVersion);
  // The manifest's digest stands for the whole backup, since the manifest records the hashes of
  // the dump and the data files.
  expected.BackupDigest =
      HashFile(AbsolutePath(options.BackupDir) + "/" + std::string(kManifestName)).sha256;
  expected.DataDir = target;
  std::int64_t tables = 0;
  {
    database::Pool pool(options.DatabaseURL, {.max_conns = 1});
    bool connected = false;
    try {
      pool.WithConn(ctx, [&](database::Conn& c) {
        connected = true;
        try {
          // Fetches the identity and the table count in one query. The OID matters beside the
          // name: a database dropped and created again under the same name gets a new OID and no
          // longer matches an old binding.
          database::Row r = c.QueryOne(
              std::string("SELECT (SELECT system_identifier::text FROM pg_control_system()), "
                          "(SELECT oid::bigint FROM pg_database WHERE datname = "
                          "current_database()), current_database(), (") +
              kTableCount + ")");
          expected.ClusterIdentifier = r.Text(0);
          expected.DatabaseOID = static_cast<std::uint32_t>(r.Int64(1));
          expected.DatabaseName = r.Text(2);
          tables = r.Int64(3);
        } catch (const core::Error& e) {
          throw core::Error::Wrap("identify restore database", e);
        }
      });
    } catch (const core::Error& e) {
      if (!connected) throw core::Error::Wrap("connect database", e);
      throw;
    }
  }
  // The file lies beside the target and not inside it, because the target folder must not exist
  // until the final rename.
  std::string path = target + ".restore-state";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) throw core::Error("lstat " + path + ": " + std::strerror(errno));
    // Tables without a binding file were not put there by a restore that can be resumed, so they
    // are left alone.
    if (tables > 0) throw core::Error("restore database is not empty and has no restore binding");
    // Written before the load starts. If the run dies after the load committed, the next run finds
    // the file and can tell that the tables are its own.
    core::WriteFileNew(path, EncodeBinding(expected), 0600, ".restore-state-");
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxBindingBytes)) {
    throw core::Error("invalid restore binding file");
  }
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) throw core::Error("open " + path + ": " + std::strerror(errno));
  // One byte more than the limit, so a file that grew after lstat shows up as 4097 bytes and is
  // refused instead of being cut short.
  std::string text(kMaxBindingBytes + 1, '\0');
  ssize_t n = ::read(fd.get(), text.data(), text.size());
  if (n < 0) throw core::Error("read " + path + ": " + std::strerror(errno));
  text.resize(static_cast<size_t>(n));
  if (text.size() > kMaxBindingBytes) throw core::Error("invalid restore binding file");
  bool same = false;
  try {
    same = DecodeBinding(text) == expected;
  } catch (const core::Error&) {
    // A damaged file is treated as a different binding, not as a missing one, so it is not
    // overwritten.
    same = false;
  }
  if (!same) throw core::Error("restore binding differs from backup or target database");
  if (tables == 0) return false;  // the earlier load did not commit
  // Restore sets the marker before it loads, so a loaded database without a valid marker does not
  // fit an interrupted run and is refused.
  transferquarantine::MarkerState pending = transferquarantine::Pending(target);
  if (!pending.present || pending.error) {
    throw core::Error("committed restore requires transfer quarantine");
  }
  // The load is about to be skipped, so the database is first compared with the manifest.
  CompareDatabaseFingerprint(ctx, options.DatabaseURL, m);
  return true;
}

// Fills the working folder from the backup. Opening goes through Root and the copy reads from that
// descriptor, so the path is not looked up a second time for copying.
void CopyRestoredData(const std::string& backup_dir, const std::string& working,
                      const std::vector<FileRecord>& records) {
  Root root(backup_dir);
  std::set<std::string> seen;
  for (const FileRecord& r : records) {
    std::string cleaned = CleanPath(r.Path);
    // A path must start with data/, be already in the form CleanPath gives, and appear once. A
    // repeated path is caught here with a clear message, before the exclusive file creation would
    // fail on it.
    if (!cleaned.starts_with("data/") || cleaned != r.Path || !seen.insert(cleaned).second) {
      throw core::Error("invalid data backup path " + core::QuoteText(r.Path));
    }
    root.RequireRegularFile(cleaned);
    core::UniqueFd in = root.Open(cleaned);
    // Drops the five characters of "data/": data/a/b.pdf becomes a/b.pdf under the working folder.
    std::string target = working + "/" + cleaned.substr(5);
    MakeDirs(fs::path(target).parent_path().string());
    CopyFileFromFd(in.get(), target);
  }
}

void RestoreDatabase(const core::Context& ctx, const std::string& tool, const std::string& url,
                     const std::string& backup_dir) {
  ToolAddress address = SplitToolAddress(url);
  Root root(backup_dir);
  core::UniqueFd dump = root.Open(std::string(kDumpName));
  core::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null.get() < 0) throw core::Error(std::string("open /dev/null: ") + std::strerror(errno));
  process::Command cmd;
  cmd.program = tool;
  // The single transaction makes the load all or nothing. PrepareRestoreDatabase relies on it when
  // it takes zero tables to mean that nothing was committed.
  cmd.args = {"--exit-on-error", "--single-transaction", "--no-owner", "--no-privileges",
              "--dbname=" + address.url};
  // The password travels in the environment, because command arguments can be seen in process
  // listings.
  cmd.env = ToolEnvironment(address.password);
  cmd.stdin_fd = dump.get();
  cmd.stdout_fd = null.get();
  cmd.stderr_fd = STDERR_FILENO;
  // A tool that cannot be started and one that ends with an error are gathered here and reported
  // with the same wrapping.
  std::optional<core::Error> failed;
  try {
    failed = process::Run(ctx, cmd).Err();
  } catch (const core::Error& e) {
    failed = e;
  }
  if (failed) throw core::Error::Wrap("run pg_restore", *failed);
}

}  // namespace

// Checks the database and the copied files against the manifest and then against each other.
// Restore calls it on the working folder, so a mismatch is found before the data folder appears
// under its final name.
void VerifyRestoredData(const core::Context& ctx, const std::string& url,
                        const std::string& data_dir, const Manifest& m) {
  database::Pool pool(url, {.max_conns = 1});
  pool.WithConn(ctx, [&](database::Conn& c) {
    c.InTx([&](database::Tx& tx) {
      std::int64_t found = MigrationVersion(tx);
      if (found != m.MigrationVersion) {
        throw core::Error("restored migration version = " + std::to_string(found) + ", want " +
                          std::to_string(m.MigrationVersion));
      }
      for (const FileRecord& r : m.DataFiles) {
        std::string rel = r.Path.starts_with("data/") ? r.Path.substr(5) : r.Path;
        Hashed h = HashFile(data_dir + "/" + rel);
        if (h.size != r.Size || h.sha256 != r.SHA256) {
          throw core::Error("restored data file mismatch: " + r.Path);
        }
      }
      // The hashes above show that the files match the manifest; this checks them against what the
      // restored database itself refers to.
      ValidateSourceFiles(ReadSourceFiles(tx), m.DataFiles);
    });
  });
}

// Runs the restore so that it can be repeated after an interruption. The order carries the design:
// verify the backup, settle the binding, copy the data, set the quarantine marker, load the
// database, verify, and rename last. A target folder that exists is therefore refused, while a
// committed load without one can be resumed.
Manifest Restore(const core::Context& ctx, const RestoreOptions& options) {
  RequireOffline(ctx, options.HealthURL);
  Manifest m = Verify(options.BackupDir);
  // RestoreDatabase opens the dump by its fixed name, so the manifest must describe that same
  // file.
  if (m.DatabaseDump.Path != kDumpName) throw core::Error("invalid database dump path");
  std::string target = AbsolutePath(options.DataDir);
  struct stat st {};
  // With lstat even a dangling link at the target counts as existing.
  if (::lstat(target.c_str(), &st) == 0) {
    throw core::Error("restore data directory already exists");
  } else if (errno != ENOENT) {
    throw core::Error("lstat " + target + ": " + std::strerror(errno));
  }
  std::string parent = fs::path(target).parent_path().string();
  MakeDirs(parent);
  bool resume = PrepareRestoreDatabase(ctx, target, options, m);
  // For a target /srv/rfq the prefix is ".rfq.restore-". The working folder lies in the same
  // parent, since a rename cannot cross file systems.
  const std::string prefix = "." + fs::path(target).filename().string() + ".restore-";
  WorkingFolder folder = MakeWorkingFolder(parent, prefix, "restore");
  const std::string& working = folder.path;
  try {
    std::string backup_dir = AbsolutePath(options.BackupDir);
    // Done on a resumed run too, because the copy made by the interrupted run is not reused.
    CopyRestoredData(backup_dir, working, m.DataFiles);
    // Must come before the load, so that no committed database exists without its marker, whenever
    // the run is cut off.
    transferquarantine::Mark(target);
    if (!resume) RestoreDatabase(ctx, options.PGRestorePath, options.DatabaseURL, backup_dir);
    VerifyRestoredData(ctx, options.DatabaseURL, working, m);
    try {
      RenameNoReplace(working, target);
    } catch (const core::Error& e) {
      throw core::Error::Wrap("complete data restore", e);
    }
  } catch (...) {
    std::error_code ec;
    // Only the working folder is removed. The binding file and the marker stay, as the next run
    // needs them to recognise a load that committed.
    fs::remove_all(working, ec);
    throw;
  }
  return m;
}

}  // namespace bidvault
