// Backup creation: a dump of one repeatable-read snapshot, the data folder
// copied and hashed in one pass, and a manifest, all built in a hidden folder
// that becomes visible in one rename.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "cmd/bidvault/vault.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/safefile.h"
#include "internal/platform/core/unique_fd.h"
#include "internal/platform/database/database.h"
#include "internal/platform/process/process.h"

namespace bidvault {
namespace {

namespace fs = std::filesystem;

// `err` is passed in because a caller may have to save errno before a clean-up call changes it, as
// SortedNames does.
[[noreturn]] void Fail(std::string_view step, const std::string& path, int err) {
  throw core::Error(std::string(step) + " " + path + ": " + std::strerror(err));
}

// The path with every existing leading part resolved through its links.
std::string RealPrefix(const std::string& abs) {
  fs::path p(abs);
  fs::path rest;
  std::error_code ec;
  // Drops names from the end until the remaining path exists. If /a/link points to /b and "new"
  // does not exist yet, /a/link/new fails, /a/link resolves to /b, and the result is /b/new.
  while (!p.empty()) {
    fs::path real = fs::canonical(p, ec);
    if (!ec) {
      // Joining with an empty `rest` leaves a trailing slash, which is removed so that Inside can
      // compare whole names.
      std::string out = (real / rest).lexically_normal().string();
      while (out.size() > 1 && out.back() == '/') out.pop_back();
      return out;
    }
    if (p == p.root_path()) break;
    rest = p.filename() / rest;
    p = p.parent_path();
  }
  return abs;
}

// True for the folder itself and for everything below it. The character after the prefix must be a
// slash, so /data2 is not inside /data; the root is exempt because its own slash already ends the
// prefix.
bool Inside(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) &&
                         (dir == "/" || path[dir.size()] == '/'));
}

std::string FolderTime(core::Time t) {
  // yyyymmdd-hhmmss.nnnnnnnnn from the RFC 3339 text, always nine digits.
  std::string text = core::FormatRFC3339Nano(t);  // 2006-01-02T15:04:05[.n]Z
  std::string date = text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2);
  std::string clock = text.substr(11, 2) + text.substr(14, 2) + text.substr(17, 2);
  std::string frac;
  // The fraction lies between the dot at index 19 and the final Z. For 2024-03-05T06:07:08.12Z the
  // text has 23 characters, so 2 are taken, "12", and padding gives 20240305-060708.120000000.
  if (text.size() > 20 && text[19] == '.') frac = text.substr(20, text.size() - 21);
  frac.resize(9, '0');
  return date + "-" + clock + "." + frac;
}

// What the database side collects inside its one transaction. The id is of use only while that
// transaction is open; the other fields are read after it has ended.
struct Snapshot {
  std::string id;
  core::Time started;
  std::int64_t version = 0;
  std::vector<SourceFile> sources;
  platformdb::Fingerprint fingerprint;
};

// Runs pg_dump on the exported snapshot and lets it write straight into the new file. The password
// goes through the environment and not the arguments, where other accounts could see it.
void Dump(const core::Context& ctx, const std::string& tool, const std::string& url,
          const std::string& snapshot, const std::string& target) {
  ToolAddress address = SplitToolAddress(url);
  // O_EXCL refuses a file that already exists, and mode 0600 keeps the dump readable by its owner
  // alone.
  core::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    throw core::Error("create database dump: open " + target + ": " + std::strerror(errno));
  }
  process::Command cmd;
  cmd.program = tool;
  cmd.args = {"--format=custom", "--no-owner", "--no-privileges", "--snapshot=" + snapshot,
              "--dbname=" + address.url};
  cmd.env = ToolEnvironment(address.password);
  cmd.stdout_fd = out.get();
  cmd.stderr_fd = STDERR_FILENO;
  // Collects both kinds of failure, a run that throws and a result that reports an error, so that
  // they get the same prefix.
  std::optional<core::Error> failed;
  try {
    process::Result r = process::Run(ctx, cmd);
    failed = r.Err();
  } catch (const core::Error& e) {
    failed = e;
  }
  if (failed) throw core::Error::Wrap("run pg_dump", *failed);
  // Closed by hand because a write error may only show up at close; Release keeps the destructor
  // from closing the descriptor a second time.
  if (::close(out.Release()) != 0) Fail("close", target, errno);
}

std::vector<std::string> SortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) Fail("open", dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  // Saved first, since closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) Fail("read", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

// Copies the data folder depth-first, each folder's entries by name (a
// folder's subtree before its next sibling); the backup's own working
// folder is never copied into itself.
std::vector<FileRecord> CopyDataFiles(const std::string& data_dir, const std::string& target,
                                      const std::string& skip, const core::Context& ctx) {
  MakeDirs(target);
  std::vector<FileRecord> records;
  struct stat st {};
  // A missing data folder is no error: the backup gets an empty data folder and no records. Other
  // stat failures surface when SortedNames opens the folder.
  if (::stat(data_dir.c_str(), &st) != 0 && errno == ENOENT) return records;
  // One open folder: its path below the data folder ("" for the top), its sorted entries and the
  // index of the next one to visit.
  struct Frame {
    std::string rel;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({"", SortedNames(data_dir)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    ctx.Check();
    const std::string& name = top.names[top.next++];
    // Built as a separate string, because pushing a frame may move the stack's storage and with it
    // `name`.
    std::string rel = top.rel.empty() ? name : top.rel + "/" + name;
    std::string full = data_dir + "/" + rel;
    if (full == skip) continue;
    // lstat does not follow links, so a symbolic link is seen as one and refused below, as are
    // sockets and devices. The whole backup fails then, instead of silently lacking an entry.
    struct stat cs {};
    if (::lstat(full.c_str(), &cs) != 0) Fail("lstat", full, errno);
    if (S_ISDIR(cs.st_mode)) {
      MakeDirs(target + "/" + rel);
      stack.push_back({rel, SortedNames(full)});  // `top` is not used after this
      continue;
    }
    if (!S_ISREG(cs.st_mode)) {
      throw core::Error("data directory entry is not a regular file: " + full);
    }
    Hashed h = CopyFile(full, target + "/" + rel);
    // The path is relative to the backup folder, such as "data/sources/a.pdf", the form
    // ValidateSourceFiles looks for.
    records.push_back({"data/" + rel, h.size, h.sha256});
  }
  return records;
}

}  // namespace

// Makes sure the server is offline before writing anything, then runs three jobs at once: this
// thread reads the snapshot, one thread copies the data folder and another runs pg_dump. Only when
// all have ended are the source rows checked against the copied files, the manifest written and
// the folder renamed. A failure after the working folder is made removes it and is thrown on.
Created Create(const core::Context& ctx, const CreateOptions& options) {
  RequireOffline(ctx, options.HealthURL);
  std::string data_dir = AbsolutePath(options.DataDir);
  std::string destination = AbsolutePath(options.Destination);
  // Lexically, and again through links, so that a destination reaching into
  // the data folder by a symbolic link cannot make the backup copy itself.
  if (Inside(destination, data_dir) || Inside(RealPrefix(destination), RealPrefix(data_dir))) {
    throw core::Error("backup destination cannot be inside the data directory");
  }
  const core::Clock& clock = options.Now ? *options.Now : core::SystemClock::Instance();
  // Taken once, so the manifest and the folder name carry the same time.
  core::Time created = clock.Now();
  try {
    MakeDirs(destination);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("create backup destination", e);
  }
  WorkingFolder folder;
  try {
    // Made under the destination so that the final rename stays within one file system.
    folder = MakeWorkingFolder(destination, ".bidvault-", "backup");
  } catch (const core::Error& e) {
    throw core::Error::Wrap("create temporary backup", e);
  }
  const std::string& temp = folder.path;
  try {
    Manifest m;
    m.Version = std::string(kManifestVersion);
    m.CreatedAt = created;
    Snapshot snap;
    std::string dump_path = temp + "/" + std::string(kDumpName);
    // The data folder is copied while the database side runs: the server is
    // offline, so nothing changes it, and the work overlaps.
    auto [side_ctx, cancel_side] = ctx.WithCancel();
    // `copied` and `copy_failed` belong to the copier thread until it is joined; reading them
    // earlier would be a data race.
    std::optional<std::vector<FileRecord>> copied;
    std::exception_ptr copy_failed;
    std::jthread copier([&, side_ctx = side_ctx] {
      try {
        copied = CopyDataFiles(data_dir, temp + "/data", RealPrefix(temp), side_ctx);
      } catch (...) {
        // An exception that left the thread function would end the process, so it is kept and
        // rethrown after the join.
        copy_failed = std::current_exception();
      }
    });
    // Joins the copier on every way out, cancelling it on failure.
    struct JoinCopier {
      std::jthread& t;
      core::Context::CancelFunc& cancel;
      bool ok = false;
      ~JoinCopier() {
        // Cancelling must come before the join: the thread's own destructor would not cancel this
        // context, and a failure here would wait for the whole copy.
        if (!ok) cancel();
        if (t.joinable()) t.join();
      }
    } join_copier{copier, cancel_side};

    database::Pool pool(options.DatabaseURL, {.max_conns = 1});
    // Set as each stage is reached, so the handler below can tell a failed connection from a
    // failed begin; later errors pass with their own text.
    bool connected = false, began = false;
    try {
      pool.WithConn(ctx, [&](database::Conn& conn) {
        connected = true;
        conn.InTx(
            [&](database::Tx& tx) {
              began = true;
              try {
                database::Row r = tx.QueryOne(
                    "SELECT pg_export_snapshot(), now(), "
                    "(SELECT max(version_id) FROM public.goose_db_version WHERE is_applied)");
                snap.id = r.Text(0);
                snap.started = r.Time(1);
                auto v = r.OptInt64(2);
                // max() over no rows gives null, which means that no migration has been applied.
                if (!v) throw core::Error("no applied migration version");
                snap.version = *v;
              } catch (const core::Error& e) {
                throw core::Error::Wrap("export backup snapshot", e);
              }
              // The dump reads the exported snapshot while this transaction
              // reads the same snapshot for the source list and the
              // fingerprint; the transaction stays open until the dump ends,
              // which keeps the snapshot usable.
              auto [dump_ctx, cancel_dump] = ctx.WithCancel();
              std::exception_ptr dump_failed;
              std::jthread dumper([&, dump_ctx = dump_ctx] {
                try {
                  Dump(dump_ctx, options.PGDumpPath, options.DatabaseURL, snap.id, dump_path);
                } catch (...) {
                  dump_failed = std::current_exception();
                }
              });
              try {
                snap.sources = ReadSourceFiles(tx);
                snap.fingerprint = platformdb::BusinessFingerprint(tx);
              } catch (...) {
                // Stops the dump first, so that the join does not wait for it to finish. The read
                // error is the one thrown on; any error of the cancelled dump is dropped.
                cancel_dump();
                dumper.join();
                throw;
              }
              dumper.join();
              if (dump_failed) std::rethrow_exception(dump_failed);
            },
            {.isolation = database::Isolation::kRepeatableRead, .read_only = true});
      });
    } catch (const core::Error& e) {
      if (!connected) throw core::Error::Wrap("connect database", e);
      if (!began) throw core::Error::Wrap("begin backup snapshot", e);
      throw;
    }
    m.DatabaseSnapshotAt = snap.started;
    m.MigrationVersion = snap.version;
    // pg_dump wrote the file itself, so its size and hash are read back from disk.
    Hashed dump = HashFile(dump_path);
    m.DatabaseDump = {std::string(kDumpName), dump.size, dump.sha256};
    copier.join();
    // The copier has ended, so the guard has nothing left to cancel.
    join_copier.ok = true;
    if (copy_failed) std::rethrow_exception(copy_failed);
    // Without a stored exception the copy returned normally, so `copied` holds a value.
    m.DataFiles = std::move(*copied);
    // Compares the snapshot's source rows with the files copied; a missing or different file stops
    // the backup before a manifest exists.
    ValidateSourceFiles(snap.sources, m.DataFiles);
    m.BusinessFingerprint = std::move(snap.fingerprint);
    try {
      core::WriteFileNew(temp + "/" + std::string(kManifestName), EncodeManifest(m), 0600);
    } catch (const core::Error& e) {
      throw core::Error::Wrap("write backup manifest", e);
    }
    std::string final_dir = destination + "/bidvault-" + FolderTime(created);
    try {
      RenameNoReplace(temp, final_dir);
    } catch (const core::Error& e) {
      throw core::Error::Wrap("complete backup", e);
    }
    return {final_dir, std::move(m)};
  } catch (...) {
    // Unwinding has already joined the copier and dumper, so nothing still writes into the folder.
    // The error code form does not throw, so a failed removal cannot replace the original error.
    std::error_code ec;
    fs::remove_all(temp, ec);
    throw;
  }
}

}  // namespace bidvault
