/*
 * Tests the migration step at two levels. The first test calls Run with a map as environment and a
 * fake migration, so it needs no database. The others start the built program: once through the
 * shell against an empty database, and once as a child process against a listener that accepts a
 * connection but never answers. The shell runs inherit this process's environment, so the settings
 * must be in place before each run.
 */
#include "cmd/bidshift/run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <re2/re2.h>
#include "internal/rfqproduct/rfqproduct.h"
#include "internal/platform/process/process.h"
#include "tests/dbtest/dbtest.h"
#include "tests/fakes/silent_listener.h"

namespace bidshift {
namespace {

TEST(RunTest, ResolvesTheAddressAndMigrates) {
  rfqproduct::Configure();
  struct Case {
    std::map<std::string, std::string> env;
    std::string want_address;  // "" when it fails
    std::string want_error;
  } cases[] = {
      {{{"DATABASE_URL", " postgres://x/y \n"}}, "postgres://x/y", ""},
      {{{"RFQ_RUNTIME_MODE", "development"}, {"DATABASE_URL", "dsn"}}, "dsn", ""},
      {{}, "", "DATABASE_URL is required"},
      {{{"RFQ_RUNTIME_MODE", "installed"}, {"DATABASE_URL", "postgres://x"}},
       "",
       "DATABASE_URL is not allowed in installed runtime mode"},
      {{{"RFQ_RUNTIME_MODE", " installed\t"}, {"DATABASE_URL", "postgres://x"}},
       "",
       "DATABASE_URL is not allowed in installed runtime mode"},
  };
  // Both outcomes go through one body. A case that should fail but does not is caught by the
  // address check, and one that should pass but throws is caught because its want_error is empty.
  for (const Case& c : cases) {
    std::string got_address;
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto migrate = [&](const core::Context&, const std::string& address) {
      got_address = address;
      // An arbitrary version: Run must hand back whatever the migration returns.
      return std::int64_t{15};
    };
    try {
      EXPECT_EQ(bidshift::Run(core::Context(), env, runtimeconfig::DatabaseURL, migrate),
                15);
      EXPECT_EQ(got_address, c.want_address);
    } catch (const core::Error& e) {
      EXPECT_EQ(e.Text(), c.want_error);
      // The resolver failed, so the migration must not have been called.
      EXPECT_TRUE(got_address.empty());
    }
  }
  // A migration error comes back unchanged.
  try {
    // The environment gives "dsn" for both names, and this resolver ignores the mode, so the
    // migration is reached and its error is the one under test.
    bidshift::Run(core::Context(),
        [](std::string_view) { return std::optional<std::string>("dsn"); },
        [](const core::Context&, std::string_view, std::string_view d) {
          return std::string(d);
        },
        [](const core::Context&, const std::string&) -> std::int64_t {
          throw core::Error("apply migrations: boom");
        });
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Text(), "apply migrations: boom");
  }
}

struct Outcome {
  int status;
  std::string log;
};

// Runs the tool through the shell and returns its exit status with what it wrote to standard
// error. The process id in the log name keeps test processes running side by side apart.
Outcome RunTool(const std::string& args) {
  std::string log_path = ::testing::TempDir() + "bidshift-" +
                         std::to_string(::getpid()) + ".log";
  int rc = std::system((std::string(BIDSHIFT_PATH) + " " + args + " 2> " +
                        log_path)
                           .c_str());
  std::ifstream in(log_path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(log_path.c_str());
  // A wait status without a normal exit becomes -1, which no expected status equals.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ss.str()};
}

TEST(BidshiftTest, MigratesAnEmptyDatabaseOnce) {
  auto db = dbtest::Empty();
  if (!db) GTEST_SKIP() << dbtest::Unavailable();
  ::unsetenv("RFQ_RUNTIME_MODE");
  ::setenv("DATABASE_URL", db->Url().c_str(), 1);
  // FullMatch must cover the whole log, so any extra line fails the test.
  const std::string line_re =
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d rfq database is at migration version 16\n)";
  // The second run finds the database already migrated and must report the same version and
  // succeed.
  for (int i = 0; i < 2; ++i) {
    Outcome out = RunTool("ignored --arguments");
    EXPECT_EQ(out.status, 0) << out.log;
    EXPECT_TRUE(RE2::FullMatch(out.log, line_re)) << out.log;
  }
  auto rows = db->Pool().InTx(core::Context(), [](database::Tx& tx) {
    return tx.QueryOne("SELECT count(*) FROM goose_db_version").Int64(0);
  });
  // Counted after both runs: a second run that recorded its migrations again would raise the
  // number.
  EXPECT_EQ(rows, 17);

  ::setenv("RFQ_RUNTIME_MODE", " installed ", 1);
  // DATABASE_URL is still set from above, which is what installed mode refuses; the blanks around
  // the mode check the trimming in the real program.
  Outcome out = RunTool("");
  EXPECT_EQ(out.status, 1);
  EXPECT_TRUE(RE2::FullMatch(
      out.log,
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d DATABASE_URL is not allowed in installed runtime mode\n)"))
      << out.log;
  ::unsetenv("RFQ_RUNTIME_MODE");
  ::unsetenv("DATABASE_URL");
}

// A terminate signal while the database says nothing ends the tool at once
// with its error. The signal goes once the tool has connected, so a slow
// start on a loaded machine never meets it before the tool listens for it.
TEST(BidshiftTest, StopsOnTerminateWhileTheDatabaseIsSilent) {
  fakes::SilentListener silent;
  process::Command cmd;
  cmd.program = BIDSHIFT_PATH;
  cmd.env = {"DATABASE_URL=" + silent.DatabaseUrl()};
  std::mutex mu;
  std::string said;
  process::Child::Options options;
  options.stderr_sink = [&](std::string_view chunk) {
    // The sink and the checks at the end share `said`, so both take the lock.
    std::lock_guard lock(mu);
    said += chunk;
  };
  auto tool = process::Child::Start(core::Context(), cmd, options);
  ASSERT_TRUE(silent.WaitForClient(std::chrono::seconds(60)));
  // Taken after the client has connected, so the tool's start-up time does not count towards the
  // ten seconds below.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(tool->Pid(), SIGTERM), 0);
  // Silent for good, so only the signal ends the tool; at once as a rule,
  // the margin is for a loaded machine.
  ASSERT_TRUE(tool->Wait(core::Context().WithTimeout(std::chrono::seconds(30))));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  process::Result r = tool->Outcome();
  std::lock_guard lock(mu);
  EXPECT_EQ(r.exit_code, 1) << r.Status() << " " << said;
  EXPECT_NE(said.find("canceled"), std::string::npos) << said;
  EXPECT_EQ(said.find("silentpw"), std::string::npos) << said;
}

}  // namespace
}  // namespace bidshift
