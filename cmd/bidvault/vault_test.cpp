#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/bidvault/root.h"
#include "cmd/bidvault/vault.h"
#include "internal/platform/core/unique_fd.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/process/process.h"
#include "internal/transferquarantine/markers.h"
#include "cmd/bidvault/test_support.h"
#include "tests/dbtest/dbtest.h"
#include "tests/matchers/captured_log.h"
#include "tests/matchers/error_kind.h"

namespace bidvault {
namespace {

namespace fs = std::filesystem;
using vaulttest::ClosedUrl;
using vaulttest::ReadFile;
using vaulttest::WriteFile;

// True while `pid` is a live, non-zombie process.
bool Alive(const std::string& pid) {
  // The process name stands in parentheses and may itself hold blanks or ')', so the last ')' is
  // the fixed point and the state letter follows one blank after it. In "123 (sleep) S 1" the ')'
  // is at 10 and the state at 12. A text without ')' counts as not alive.
  std::string stat = ReadFile("/proc/" + pid + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Permission bits of the entry itself: lstat does not follow a link, and the mask drops the file
// type, so the result compares directly with 0700 or 0600.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A loopback port that answers one HTTP request after another with 503.
class Answering {
 public:
  // The port in the address stays 0, so the kernel picks a free one at bind. The socket listens
  // before the thread starts, so a client that connects early waits in the queue instead of being
  // refused.
  Answering() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // Reads back the address the kernel chose; the port arrives in network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        // A failed accept is the way out of the loop: the destructor's shutdown causes it.
        if (c < 0) return;
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        // The write sends one byte less than the array holds, leaving out the closing NUL. The
        // zero content length tells the client that no body follows.
        const char kAnswer[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
        (void)::write(c, kAnswer, sizeof kAnswer - 1);
        ::close(c);
      }
    });
  }
  // The order matters: the shutdown wakes the thread blocked in accept, and only then can the join
  // return. Closing alone would not reliably wake it, and joining first would wait forever.
  ~Answering() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/health/live"; }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

// The password may stand in the user information or in the query, and comes out decoded: "p%40ss"
// yields "p@ss". The rest of the address, including the other query members, must stay as it was.
TEST(ToolAddressTest, PasswordLeavesTheAddress) {
  struct Case {
    std::string url, want, password, error;
  } cases[] = {
      {"postgres://u:p%40ss@h:5432/db?sslmode=disable", "postgres://u@h:5432/db?sslmode=disable",
       "p@ss", ""},
      {"postgresql://u@h/db?password=s3cret&sslmode=disable",
       "postgresql://u@h/db?sslmode=disable", "s3cret", ""},
      {"postgres://:pw@h/db", "postgres://h/db", "pw", ""},
      {"postgres://h/db", "postgres://h/db", "", ""},
      {"host=h dbname=db", "", "", "database URL must be a PostgreSQL URL"},
      {"mysql://u:p@h/db", "", "", "database URL must be a PostgreSQL URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Declared outside the lambda so that a throwing split leaves both members empty, which is
    // what the two error cases expect.
    ToolAddress got;
    EXPECT_EQ(bhtest::ErrorText([&] { got = SplitToolAddress(c.url); }), c.error);
    EXPECT_EQ(got.url, c.want);
    EXPECT_EQ(got.password, c.password);
  }
}

TEST(ToolAddressTest, InheritedPasswordIsReplaced) {
  ::setenv("PGPASSWORD", "inherited", 1);
  // The environment is captured while the inherited value is set; the variable is removed right
  // after, so later tests in this process do not see it.
  std::vector<std::string> env = ToolEnvironment("ours");
  ::unsetenv("PGPASSWORD");
  int count = 0;
  for (const std::string& e : env) {
    if (e.starts_with("PGPASSWORD=")) {
      ++count;
      EXPECT_EQ(e, "PGPASSWORD=ours");
    }
  }
  // Exactly one entry: an added second one would leave it to the reader of the environment which
  // password wins.
  EXPECT_EQ(count, 1);
}

// The cleaning works on the text alone. In "data/../../x" the first ".." cancels "data" and the
// second remains, giving "../x", which escapes. A path that cleans to "." counts as escaping too,
// since it names the root and nothing inside it. "..x/y" does not, because only a whole ".."
// component climbs.
TEST(PathTest, CleaningAndEscapes) {
  struct Case {
    std::string in, clean;
    bool escapes;
  } cases[] = {
      {"data/a.txt", "data/a.txt", false}, {"./database.dump", "database.dump", false},
      {"data//a", "data/a", false},        {"data/../../x", "../x", true},
      {"../x", "../x", true},              {"/etc/passwd", "/etc/passwd", true},
      {"", ".", true},                     {"data/..", ".", true},
      {"..", "..", true},                  {"..x/y", "..x/y", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(EscapesRoot(CleanPath(c.in)), c.escapes) << c.in;
  }
}

TEST(ManifestTest, EncodedLayoutAndRoundTrip) {
  Manifest m;
  m.Version = "bidvault/v1";
  // The 120 nanoseconds show how fractions are written: nine digits would be .000000120, and the
  // trailing zero is dropped. The snapshot time below has whole seconds and so gets no fraction at
  // all.
  m.CreatedAt = core::Time(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(120);
  m.DatabaseSnapshotAt = core::Time(std::chrono::seconds(1700000000));
  m.MigrationVersion = 15;
  m.DatabaseDump = {"database.dump", 3, std::string(64, 'a')};
  // The key is a quoted schema and table name, so its own quotes must come out escaped in the
  // JSON.
  m.BusinessFingerprint = platformdb::Fingerprint{{"\"a\".\"t\"", {2, std::string(64, 'b')}}};
  std::string text = EncodeManifest(m);
  EXPECT_EQ(text, R"({
  "version": "bidvault/v1",
  "createdAt": "2023-11-14T22:13:20.00000012Z",
  "databaseSnapshotAt": "2023-11-14T22:13:20Z",
  "migrationVersion": 15,
  "databaseDump": {
    "path": "database.dump",
    "size": 3,
    "sha256": ")" + std::string(64, 'a') + R"("
  },
  "dataFiles": [],
  "businessFingerprint": {
    "\"a\".\"t\"": {
      "count": 2,
      "sha256": ")" + std::string(64, 'b') + R"("
    }
  }
})");
  Manifest back = DecodeManifest(text);
  EXPECT_EQ(back.CreatedAt, m.CreatedAt);
  EXPECT_EQ(back.BusinessFingerprint, m.BusinessFingerprint);
  // Encoding the decoded manifest again covers the members that are not compared one by one above.
  EXPECT_EQ(EncodeManifest(back), text);

  // An empty fingerprint is treated differently by the two sides: the encoder silently leaves it
  // out, while the form check refuses it.
  m.BusinessFingerprint = platformdb::Fingerprint{};
  EXPECT_EQ(EncodeManifest(m).find("businessFingerprint"), std::string::npos);
  EXPECT_EQ(bhtest::ErrorText([&] { ValidateBusinessFingerprint(m.BusinessFingerprint); }),
            "empty business fingerprint");
  // The digest has the right length and only hexadecimal digits, but in upper case. The message
  // names the key of the refused entry.
  m.BusinessFingerprint = platformdb::Fingerprint{{"k", {1, std::string(64, 'A')}}};
  EXPECT_EQ(bhtest::ErrorText([&] { ValidateBusinessFingerprint(m.BusinessFingerprint); }),
            "invalid business fingerprint for \"k\"");
}

// A 503 still proves that something is listening, so the status does not matter; only a port that
// refuses the connection counts as offline. An address of blanks and one with a foreign scheme are
// errors of their own, and for the latter only the start of the message is fixed.
TEST(OfflineTest, AnyAnswerMeansRunning) {
  core::Context ctx;
  Answering server;
  EXPECT_EQ(bhtest::ErrorText([&] { RequireOffline(ctx, server.Url()); }),
            "bidhall is still running; stop it before backup");
  EXPECT_EQ(bhtest::ErrorText([&] { RequireOffline(ctx, ClosedUrl()); }), "");
  EXPECT_EQ(bhtest::ErrorText([&] { RequireOffline(ctx, "  "); }), "health URL is required");
  EXPECT_TRUE(bhtest::ErrorText([&] { RequireOffline(ctx, "ftp://x"); }).starts_with("create health request"));
}

// A source installation (migrated database and data folder) and a target
// database, with backups written under a scratch folder.
class VaultTest : public dbtest::MigratedSuite {
 protected:
  static void SetUpTestSuite() {
    dbtest::MigratedSuite::SetUpTestSuite();
    // Without a database the setup ends here and scratch_ stays empty, which the teardown takes as
    // the sign that there is no folder to remove.
    if (!dbtest::Unavailable().empty()) return;
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/bidvault-test.XXXXXX";
    scratch_ = ::mkdtemp(tmpl);
    data_ = scratch_ + "/data";
    WriteFile(data_ + "/sources/" + std::string(kSourceName), kSourceBytes);
    WriteFile(data_ + "/a/b.txt", "b");
    WriteFile(data_ + "/c.txt", "c");
    // An empty folder gets no file record in the manifest, so this one shows whether the copy
    // keeps folders as well as files.
    fs::create_directories(data_ + "/empty");
    DbPool().InTx(core::Context(), [](database::Tx& tx) {
      tx.Exec("INSERT INTO precon.projects (id, name, created_at) VALUES "
              "('11111111-1111-4111-8111-111111111111', 'Tower', now())");
      // The row must agree with the file written above, because create checks stored sources
      // against the database. The digest is computed from the same constant, but the size 6 is
      // written out: it is the length of "ISO-10" and has to change with it.
      tx.Exec(
          "INSERT INTO precon.source_versions (id, project_id, source_type, file_name, "
          "file_sha256, file_size, stored_path, provider, revision_label, import_seq, "
          "imported_by, imported_at, parse_status) VALUES ('22222222-2222-4222-8222-222222222222', "
          "'11111111-1111-4111-8111-111111111111', 'IFC', 'm.ifc', $1, 6, $2, 'p', 'r1', 1, "
          "'Ann', now(), 'SUCCEEDED')",
          crypto::Sha256Hex(kSourceBytes), "sources/" + std::string(kSourceName));
    });
  }
  static void TearDownTestSuite() {
    if (!scratch_.empty()) fs::remove_all(scratch_);
    dbtest::MigratedSuite::TearDownTestSuite();
  }

  // Address of a database on the test server, built from the same PG variables that libpq reads,
  // with defaults for the unset ones. It carries no password.
  static std::string Url(const std::string& name) {
    const char* port = std::getenv("PGPORT");
    const char* host = std::getenv("PGHOST");
    const char* user = std::getenv("PGUSER");
    return std::string("postgres://") + (user ? user : "postgres") + "@" +
           (host ? host : "127.0.0.1") + ":" + (port ? port : "5432") + "/" + name;
  }

  // The values follow the member order of CreateOptions. The last one, nullptr, selects the system
  // clock; a test that needs a fixed folder name sets Now itself.
  CreateOptions CreateFor(const std::string& dest) {
    return {Url(Db().Name()), data_, dest, ClosedUrl(), "pg_dump", nullptr};
  }

  // `bidvault create` into `dest` as a program of its own, with this dump
  // tool.
  process::Command CreateCommand(const std::string& dest, const std::string& dump_tool) {
    // The program gets this process's environment plus its own settings. Running it apart lets a
    // test kill it without ending the test process.
    process::Command cmd;
    cmd.program = BIDVAULT_PATH;
    cmd.args = {"create", dest};
    cmd.env = process::Environ();
    cmd.env.push_back("DATABASE_URL=" + Url(Db().Name()));
    cmd.env.push_back("RFQ_DATA_DIR=" + data_);
    cmd.env.push_back("RFQ_HEALTH_URL=" + ClosedUrl());
    cmd.env.push_back("RFQ_PG_DUMP=" + dump_tool);
    return cmd;
  }

  static constexpr std::string_view kSourceName = "ab12.ifc";
  static constexpr std::string_view kSourceBytes = "ISO-10";
  // Shared by every test of the suite. Several tests count exactly three files in a backup, so the
  // data folder must hold the same three again when a test ends.
  static inline std::string scratch_, data_;
};

TEST_F(VaultTest, CreateVerifyRestoreAndResume) {
  core::Context ctx;
  // A fixed time makes the folder name predictable: 1700000000 seconds is 2023-11-14 22:13:20 UTC,
  // and the 5 nanoseconds appear as nine digits, .000000005.
  core::FakeClock clock(core::Time(std::chrono::seconds(1700000000)) +
                        std::chrono::nanoseconds(5));
  CreateOptions opts = CreateFor(scratch_ + "/backups");
  opts.Now = &clock;
  Created c = Create(ctx, opts);
  EXPECT_EQ(c.Dir, scratch_ + "/backups/bidvault-20231114-221320.000000005");
  EXPECT_EQ(Mode(c.Dir), 0700u);
  EXPECT_EQ(Mode(c.Dir + "/manifest.json"), 0600u);
  EXPECT_EQ(Mode(c.Dir + "/database.dump"), 0600u);
  EXPECT_TRUE(fs::is_directory(c.Dir + "/data/empty"));
  std::vector<std::string> paths;
  for (const FileRecord& r : c.manifest.DataFiles) paths.push_back(r.Path);
  // The records are in path order, and "data/empty" is missing because only files are recorded.
  EXPECT_EQ(paths, (std::vector<std::string>{"data/a/b.txt", "data/c.txt",
                                             "data/sources/ab12.ifc"}));
  ASSERT_TRUE(c.manifest.BusinessFingerprint);
  EXPECT_GT(c.manifest.MigrationVersion, 0);
  EXPECT_EQ(Verify(c.Dir).DataFiles.size(), 3u);
  // Nothing but the final folder is left in the destination.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch_ + "/backups"), fs::directory_iterator()),
            1);

  // Restore into an empty database and a new data folder.
  auto target_db = dbtest::Empty();
  ASSERT_TRUE(target_db);
  std::string target = scratch_ + "/restored/data";
  RestoreOptions r{Url(target_db->Name()), target, c.Dir, ClosedUrl(), "pg_restore"};
  Manifest restored = Restore(ctx, r);
  EXPECT_EQ(restored.DataFiles.size(), 3u);
  EXPECT_EQ(ReadFile(target + "/sources/ab12.ifc"), kSourceBytes);
  EXPECT_TRUE(fs::is_directory(target + "/a"));
  // A restore leaves a quarantine marker beside the data folder, named after it with
  // ".online-quarantine" added. The resume steps below depend on it.
  EXPECT_EQ(transferquarantine::Pending(target).present, true);
  EXPECT_EQ(bhtest::ErrorText([&] { CompareDatabaseFingerprint(ctx, Url(target_db->Name()), c.manifest); }),
            "");
  EXPECT_EQ(bhtest::ErrorText([&] { Restore(ctx, r); }), "restore data directory already exists");

  // A run interrupted after the load committed: the binding and marker stay,
  // the folder is not there. Running again resumes without loading.
  fs::remove_all(target);
  EXPECT_EQ(bhtest::ErrorText([&] { Restore(ctx, r); }), "");
  EXPECT_EQ(ReadFile(target + "/c.txt"), "c");
  // With the folder gone but the database loaded and bound, the marker alone decides: once it is
  // removed too, the restore refuses and must not create the folder.
  fs::remove_all(target);
  fs::remove(target + ".online-quarantine");
  EXPECT_EQ(bhtest::ErrorText([&] { Restore(ctx, r); }), "committed restore requires transfer quarantine");
  EXPECT_FALSE(fs::exists(target));

  // The same data folder setting with another database.
  auto other_db = dbtest::Empty();
  RestoreOptions other = r;
  // The data folder is absent at this point, so the run gets past the "already exists" refusal and
  // reaches the binding, which was made for the first target database.
  other.DatabaseURL = Url(other_db->Name());
  EXPECT_EQ(bhtest::ErrorText([&] { Restore(ctx, other); }),
            "restore binding differs from backup or target database");
  // A filled database with no binding for a new data folder.
  other.DatabaseURL = Url(target_db->Name());
  other.DataDir = scratch_ + "/restored/second";
  EXPECT_EQ(bhtest::ErrorText([&] { Restore(ctx, other); }),
            "restore database is not empty and has no restore binding");
}

// An interrupted restore leaves its working folder behind; the next run for
// the same target removes such folders, and only those: not one a live run
// holds, nor anything merely named alike.
TEST_F(VaultTest, NextRestoreRemovesLeftoverWorkingFolders) {
  core::Context ctx;
  Created c = Create(ctx, CreateFor(scratch_ + "/leftovers-backup"));
  const std::string parent = scratch_ + "/leftovers";
  const std::string target = parent + "/data";
  // Only the exact name is taken for a working folder: a dot, the target's name, ".restore-" and
  // 16 lower-case hexadecimal digits. The others miss by upper case, by 15 or 17 digits, by
  // another target name or by the missing dot. The last has a fitting name but is a link.
  struct Case {
    std::string name;
    bool folder;  // else a symbolic link to a folder outside
    bool removed;
  } cases[] = {
      {".data.restore-0123456789abcdef", true, true},
      {".data.restore-fedcba9876543210", true, false},  // held by a live run below
      {".data.restore-0123456789ABCDEF", true, false},
      {".data.restore-0123456789abcde", true, false},
      {".data.restore-0123456789abcdef0", true, false},
      {".other.restore-0123456789abcdef", true, false},
      {"data.restore-0123456789abcdef", true, false},
      {".data.restore-aaaaaaaaaaaaaaaa", false, false},
  };
  fs::create_directories(scratch_ + "/leftovers-outside");
  WriteFile(scratch_ + "/leftovers-outside/keep.txt", "keep");
  for (const Case& k : cases) {
    if (k.folder) {
      // The folders are not empty, so removing one has to take its contents along.
      WriteFile(parent + "/" + k.name + "/sources/x.ifc", "x");
    } else {
      fs::create_directories(parent);
      fs::create_directory_symlink(scratch_ + "/leftovers-outside", parent + "/" + k.name);
    }
  }
  // Stands for a live run. A flock belongs to the open file description, so it also conflicts with
  // a second open of the folder in this same process. The index ties it to the second case above.
  core::UniqueFd live(::open((parent + "/" + cases[1].name).c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(::flock(live.get(), LOCK_EX | LOCK_NB), 0);

  auto target_db = dbtest::Empty();
  std::string error, logged;
  {
    bhtest::CapturedLog log;
    error = bhtest::ErrorText([&] {
      Restore(ctx, {Url(target_db->Name()), target, c.Dir, ClosedUrl(), "pg_restore"});
    });
    // Taken while the capture still exists; the checks run after it has ended.
    logged = log.Text();
  }
  EXPECT_EQ(error, "");
  EXPECT_EQ(ReadFile(target + "/c.txt"), "c");
  for (const Case& k : cases) {
    // symlink_status looks at the link itself, so the link case tests whether the link is still
    // there and not whether its target is.
    EXPECT_EQ(fs::exists(fs::symlink_status(parent + "/" + k.name)), !k.removed) << k.name;
  }
  EXPECT_EQ(ReadFile(scratch_ + "/leftovers-outside/keep.txt"), "keep");
  EXPECT_NE(logged.find("removed working folder " + parent + "/" + cases[0].name +
                        " of an interrupted restore\n"),
            std::string::npos)
      << logged;
  // This run's own folder became the target; no other working folder is left.
  int working = 0;
  for (const auto& e : fs::directory_iterator(parent)) {
    working += e.path().filename().string().starts_with(".data.restore-") ? 1 : 0;
  }
  // Six of the planted names start with this prefix and one of them was removed. A sixth entry
  // here would be this run's own folder left behind.
  EXPECT_EQ(working, 5);
}

// kill -9 of a create leaves its working folder in the destination; the
// next create there removes it, but not one a live run holds nor anything
// merely named alike.
TEST_F(VaultTest, NextCreateRemovesLeftoverWorkingFolders) {
  core::Context ctx;
  const std::string dest = scratch_ + "/killed-create";
  const std::string tool = scratch_ + "/stuck-dump";
  const std::string pid_file = scratch_ + "/stuck-dump.pid";
  // The id is written under another name and then renamed, so the waiting loop sees either no file
  // or a complete one. The exec keeps the shell's process id, so the id in the file is that of the
  // sleep.
  WriteFile(tool, "#!/bin/sh\necho $$ > " + pid_file + ".tmp\nmv " + pid_file + ".tmp " +
                      pid_file + "\nexec sleep 30\n");
  ::chmod(tool.c_str(), 0755);
  auto vault = process::Child::Start(ctx, CreateCommand(dest, tool), {});
  std::string pid;
  // Waits up to 60 seconds, 1200 times 50 milliseconds, for the dump tool to be running, since
  // only then is the create stopped in the middle of its work.
  for (int i = 0; i < 1200 && pid.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pid = ReadFile(pid_file);
  }
  ASSERT_FALSE(pid.empty()) << "the dump tool never ran";
  vault->Kill();
  ASSERT_TRUE(vault->Wait(ctx.WithTimeout(std::chrono::seconds(60))));
  ::kill(std::stoi(pid), SIGKILL);
  // Listed before the other folders are planted, so the single entry must be the working folder of
  // the killed run.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dest)) left.push_back(e.path().string());
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(fs::path(left[0]).filename().string().starts_with(".bidvault-")) << left[0];

  const std::string held = dest + "/.bidvault-fedcba9876543210";
  const std::string alike = dest + "/.bidvault-0123456789ABCDEF";
  WriteFile(held + "/database.dump", "x");
  WriteFile(alike + "/database.dump", "x");
  core::UniqueFd live(::open(held.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(::flock(live.get(), LOCK_EX | LOCK_NB), 0);
  std::string logged;
  Created c;
  {
    bhtest::CapturedLog log;
    EXPECT_EQ(bhtest::ErrorText([&] { c = Create(ctx, CreateFor(dest)); }), "");
    logged = log.Text();
  }
  EXPECT_FALSE(fs::exists(left[0])) << logged;
  EXPECT_NE(logged.find("removed working folder " + left[0] + " of an interrupted backup\n"),
            std::string::npos)
      << logged;
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(alike));
  // The held folder, the one merely named alike and the new backup.
  EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 3);
  EXPECT_EQ(Verify(c.Dir).DataFiles.size(), 3u);
}

TEST_F(VaultTest, VerifyRefusesTamperingAndEscapes) {
  core::Context ctx;
  Created c = Create(ctx, CreateFor(scratch_ + "/tamper"));
  std::string manifest = ReadFile(c.Dir + "/manifest.json");
  // Puts the given text in place of the manifest and returns what Verify says. The text stays
  // there afterwards, so the original has to be written back before the backup is used further.
  auto with_manifest = [&](const std::string& text) {
    fs::remove(c.Dir + "/manifest.json");
    WriteFile(c.Dir + "/manifest.json", text);
    return bhtest::ErrorText([&] { Verify(c.Dir); });
  };
  // Starts from the untouched manifest each time, so the cases do not add up. The quotes in the
  // search texts make them match a whole member value.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = manifest;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  fs::create_directories(scratch_ + "/outside");
  // Same content as the recorded data/c.txt, so size and digest would match through the link; only
  // the check of the parent folder can refuse it.
  WriteFile(scratch_ + "/outside/c.txt", "c");
  fs::create_symlink(scratch_ + "/outside", c.Dir + "/linked");
  struct Case {
    std::string from, to, error;
  } cases[] = {
      {"\"data/c.txt\"", "\"../x\"", "invalid backup path \"../x\""},
      {"\"data/c.txt\"", "\"/etc/passwd\"", "invalid backup path \"/etc/passwd\""},
      {"\"data/c.txt\"", "\"data/../../x\"", "invalid backup path \"data/../../x\""},
      {"\"data/c.txt\"", "\"data/a\"",
       "backup file is missing or not a regular file: data/a: backup path is not a regular file: "
       "data/a"},
      {"\"data/c.txt\"", "\"linked/c.txt\"",
       "backup file is missing or not a regular file: linked/c.txt: backup parent is not a "
       "directory: linked"},
      {"\"bidvault/v1\"", "\"bidvault/v2\"", "unsupported manifest version \"bidvault/v2\""},
  };
  for (const Case& tc : cases) EXPECT_EQ(with_manifest(replace(tc.from, tc.to)), tc.error);
  with_manifest(manifest);
  EXPECT_EQ(bhtest::ErrorText([&] { Verify(c.Dir); }), "");

  // One flipped byte.
  std::string file = c.Dir + "/data/c.txt";
  ::chmod(file.c_str(), 0600);
  // "C" is as long as "c", so the size still matches and only the digest gives the change away.
  // The file stays changed for the steps below.
  WriteFile(file, "C");
  EXPECT_EQ(bhtest::ErrorText([&] { Verify(c.Dir); }), "backup file does not match manifest: data/c.txt");

  // Several changed files: the first in manifest order is named, however
  // the checks interleave.
  const struct {
    const char* changed;
    const char* named;
  } steps[] = {{"data/sources/ab12.ifc", "data/c.txt"},
               {"data/a/b.txt", "data/a/b.txt"},
               {"database.dump", "database.dump"}};
  // The changes pile up. With ab12.ifc and c.txt both wrong, c.txt is named because it comes
  // first; then a/b.txt precedes both, and the dump precedes all data files.
  for (const auto& step : steps) {
    std::string changed = c.Dir + "/" + step.changed;
    ::chmod(changed.c_str(), 0600);
    WriteFile(changed, "changed");
    // Repeated so that a result depending on the timing of the checks would have several chances
    // to show.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(bhtest::ErrorText([&] { Verify(c.Dir); }),
                std::string("backup file does not match manifest: ") + step.named);
    }
  }
}

TEST_F(VaultTest, CreateRefusals) {
  core::Context ctx;
  Answering server;
  CreateOptions running = CreateFor(scratch_ + "/r");
  running.HealthURL = server.Url();
  EXPECT_EQ(bhtest::ErrorText([&] { Create(ctx, running); }),
            "bidhall is still running; stop it before backup");
  // The refusal comes before the destination is created.
  EXPECT_FALSE(fs::exists(scratch_ + "/r"));

  EXPECT_EQ(bhtest::ErrorText([&] { Create(ctx, CreateFor(data_ + "/inner")); }),
            "backup destination cannot be inside the data directory");
  // Reaching into the data folder through a link is the same destination.
  fs::create_symlink(data_, scratch_ + "/via-link");
  EXPECT_EQ(bhtest::ErrorText([&] { Create(ctx, CreateFor(scratch_ + "/via-link/inner")); }),
            "backup destination cannot be inside the data directory");
  EXPECT_FALSE(fs::exists(data_ + "/inner"));
  // A sibling whose name merely begins with the data folder's name is fine.
  EXPECT_EQ(bhtest::ErrorText([&] { Create(ctx, CreateFor(data_ + "2")); }), "");

  // A changed stored source file, then a link in the data folder.
  std::string source = data_ + "/sources/" + std::string(kSourceName);
  // As long as "ISO-10", so the size in the database row still fits and the digest has to reveal
  // the change.
  WriteFile(source, "ISO-11");
  EXPECT_EQ(bhtest::ErrorText([&] { Create(ctx, CreateFor(scratch_ + "/changed")); }),
            "source file does not match database: ab12.ifc");
  // Put back at once: the next refusal must come from the link alone, and later tests share this
  // folder.
  WriteFile(source, kSourceBytes);
  fs::create_symlink("/etc/hostname", data_ + "/link");
  EXPECT_EQ(bhtest::ErrorText([&] { Create(ctx, CreateFor(scratch_ + "/linked")); }),
            "data directory entry is not a regular file: " + data_ + "/link");
  fs::remove(data_ + "/link");
  // Failed runs leave no folder of their own behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch_ + "/linked"), fs::directory_iterator()),
            0);
}

TEST_F(VaultTest, TerminateStopsTheDumpAndLeavesNothing) {
  std::string tool = scratch_ + "/slow-dump";
  std::string pid_file = scratch_ + "/bidvault.pid";
  // The dump tool's parent is bidvault itself.
  WriteFile(tool, "#!/bin/sh\necho $PPID > " + pid_file + "\nexec sleep 30\n");
  ::chmod(tool.c_str(), 0755);
  std::string dest = scratch_ + "/stopped";
  process::Command cmd = CreateCommand(dest, tool);
  auto [ctx, cancel] = core::Context().WithCancel();
  std::thread stopper([&] {
    // Once the dump tool runs, bidvault is told to stop.
    std::string pid;
    // Polls for at most 10 seconds. If no id ever appears, no signal is sent and the checks below
    // fail.
    for (int i = 0; i < 200 && pid.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pid = ReadFile(pid_file);
    }
    if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
  });
  auto started = std::chrono::steady_clock::now();
  process::Result r = process::Run(ctx.WithTimeout(std::chrono::seconds(20)), cmd);
  stopper.join();
  // Well under the tool's 30 seconds of sleep, so the run ended because the dump was stopped and
  // not because it finished.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // An ordinary exit with 1, and not death by the signal, shows that bidvault handled SIGTERM
  // itself and so could remove its working folder.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 0);
}

TEST_F(VaultTest, KilledVaultTakesItsToolAlong) {
  core::Context ctx;
  // Made with the real dump tool, because the restore case needs a complete backup to get as far
  // as starting its tool.
  Created backup = Create(ctx, CreateFor(scratch_ + "/before-kill"));
  auto target_db = dbtest::Empty();
  ASSERT_TRUE(target_db);
  std::string tool = scratch_ + "/slow-tool";
  std::string pid_file = scratch_ + "/tool.pid";
  WriteFile(tool, "#!/bin/sh\necho $$ > " + pid_file + ".tmp\nmv " + pid_file + ".tmp " + pid_file +
                      "\nexec sleep 30\n");
  ::chmod(tool.c_str(), 0755);
  struct Case {
    const char* name;
    std::vector<std::string> args, env;
  } cases[] = {
      {"pg_dump",
       {"create", scratch_ + "/killed-backup"},
       {"DATABASE_URL=" + Url(Db().Name()), "RFQ_DATA_DIR=" + data_, "RFQ_PG_DUMP=" + tool}},
      {"pg_restore",
       {"restore", backup.Dir},
       {"DATABASE_URL=" + Url(target_db->Name()), "RFQ_DATA_DIR=" + scratch_ + "/killed-restore/data",
        "RFQ_PG_RESTORE=" + tool}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would read the id left by the first and take a dead process for
    // its tool.
    fs::remove(pid_file);
    process::Command cmd;
    cmd.program = BIDVAULT_PATH;
    cmd.args = c.args;
    cmd.env = process::Environ();
    cmd.env.push_back("RFQ_HEALTH_URL=" + ClosedUrl());
    cmd.env.insert(cmd.env.end(), c.env.begin(), c.env.end());
    auto vault = process::Child::Start(ctx, cmd, {});
    std::string pid;
    for (int i = 0; i < 400 && pid.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pid = ReadFile(pid_file);
    }
    ASSERT_FALSE(pid.empty()) << "the tool never ran";
    // The id becomes part of a /proc path, so the line end written by echo must go.
    pid = pid.substr(0, pid.find('\n'));
    ASSERT_TRUE(Alive(pid));

    vault->Kill();  // SIGKILL: bidvault gets no chance to stop its tool
    ASSERT_TRUE(vault->Wait(ctx.WithTimeout(std::chrono::seconds(10))));
    auto killed = std::chrono::steady_clock::now();
    // Waits up to 20 seconds, longer than the 10 allowed below, so that a tool that dies late is
    // told apart from one that never dies. Alive counts a zombie as dead, so it does not matter
    // when the orphan's new parent collects it.
    while (Alive(pid) && std::chrono::steady_clock::now() - killed < std::chrono::seconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(Alive(pid));
    // At once as a rule; the margin is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace bidvault
