/*
 * Checks start-up in three widening rings: helper functions called with a made-up environment, Run
 * and its database calls against a listener that never answers, and the whole program driven over
 * HTTP on a database of its own. In the last ring the fixture's SetUp creates the database, a
 * temporary folder and the environment map; a test may change the map, then Start runs the program
 * and stores the address it bound in base_, and requests go there. Stop ends the run and gives its
 * error text, empty for a clean end, so a test that changes the map or the folder for start-up
 * must do so before Start.
 */
#include "cmd/bidhall/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/platform/httpclient/client.h"
#include "internal/rfqproduct/rfqproduct.h"
#include "cmd/bidhall/routes.h"
#include "internal/platform/httpserver/server.h"
#include "tests/bidhall/cookie_jar.h"
#include "tests/bidhall/running.h"
#include "tests/dbtest/dbtest.h"
#include "tests/fakes/silent_listener.h"
#include "tests/matchers/captured_log.h"

namespace bidhall {
namespace {

namespace fs = std::filesystem;

// The first argument says whether the program runs installed. A configured value is returned as it
// stands, even a relative one; only the path derived from the program itself has to be absolute.
// From /opt/rfq/bin/bidhall the folder is /opt/rfq/bin, one step up is /opt/rfq, and the cleaned
// result is /opt/rfq/connector/cloudflared.
TEST(StartupPiecesTest, CloudflaredAndReaderDefaults) {
  auto exe = [] { return std::string("/opt/rfq/bin/bidhall"); };
  EXPECT_EQ(CloudflaredPath(false, "", exe), "");
  EXPECT_EQ(CloudflaredPath(false, "/x/cf", exe), "/x/cf");
  EXPECT_EQ(CloudflaredPath(true, "relative/cf", exe), "relative/cf");
  EXPECT_EQ(CloudflaredPath(true, "", exe), "/opt/rfq/connector/cloudflared");
  try {
    CloudflaredPath(true, "", [] { return std::string("bin/bidhall"); });
    // FAIL records the failure and returns from the test, so a call that wrongly succeeds cannot
    // slip past the catch below.
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Text(), "application executable path is not absolute");
  }
  EXPECT_EQ(ReaderPython(false, ""), "python3");
  EXPECT_EQ(ReaderPython(true, ""), "");
  EXPECT_EQ(ReaderPython(true, "/usr/bin/python3"), "/usr/bin/python3");
}

TEST(StartupPiecesTest, ReaderSettingsFromTheEnvironment) {
  using std::chrono::seconds;
  // The expected defaults are read from a default-constructed reader, so the table follows the
  // type when a default changes. The two size limits are also pinned to fixed numbers at the end
  // of the test, where such a change would show.
  precon::SourceReader defaults;
  // Each row pairs an environment with the five limits it must give. Memory is set in MiB but held
  // in bytes, so 512 becomes 512 << 20 = 536870912, while the output limit passes through
  // unscaled, 1000000 staying 1000000.
  struct Case {
    std::map<std::string, std::string> env;
    uint64_t memory;
    seconds cpu;
    int files, concurrency;
    uint64_t output;
  } cases[] = {
      {{}, defaults.MemoryLimit, defaults.CPULimit, defaults.OpenFiles, defaults.Concurrency,
       defaults.OutputLimit},
      {{{"RFQ_READER_MEMORY_MIB", "512"},
        {"RFQ_READER_CPU_SECONDS", "60"},
        {"RFQ_READER_OPEN_FILES", "32"},
        {"RFQ_READER_CONCURRENCY", "3"},
        {"RFQ_READER_OUTPUT_LIMIT", "1000000"}},
       uint64_t{512} << 20, seconds(60), 32, 3, 1000000},
      // Anything but a positive whole number keeps the default.
      {{{"RFQ_READER_MEMORY_MIB", "0"},
        {"RFQ_READER_CPU_SECONDS", "-5"},
        {"RFQ_READER_OPEN_FILES", "12x"},
        {"RFQ_READER_CONCURRENCY", " 2"},
        {"RFQ_READER_OUTPUT_LIMIT", "4GiB"}},
       defaults.MemoryLimit, defaults.CPULimit, defaults.OpenFiles, defaults.Concurrency,
       defaults.OutputLimit},
  };
  for (const auto& c : cases) {
    // An unset name reads as an empty string, which is how EnvLookup reports absence. The empty
    // first row therefore also shows that an empty value keeps the default.
    auto env = [&c](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    };
    precon::SourceReader r = ReaderSettings(env, false, "/d");
    EXPECT_EQ(r.MemoryLimit, c.memory);
    EXPECT_EQ(r.CPULimit, c.cpu);
    EXPECT_EQ(r.OpenFiles, c.files);
    EXPECT_EQ(r.Concurrency, c.concurrency);
    EXPECT_EQ(r.OutputLimit, c.output);
    EXPECT_EQ(r.DataDir, "/d");
    EXPECT_EQ(r.Python, "python3");
  }
  EXPECT_GE(defaults.Concurrency, 1);
  // The 64-bit operand matters: 2 << 30 is 2147483648, one more than a signed 32-bit int can hold,
  // and 4 << 30 is 4294967296, past even an unsigned one.
  EXPECT_EQ(defaults.MemoryLimit, uint64_t{2} << 30);
  EXPECT_EQ(defaults.OutputLimit, uint64_t{4} << 30);
}

TEST(StartupPiecesTest, StopGraceFromTheEnvironment) {
  using std::chrono::milliseconds;
  const milliseconds fallback(20000);
  // Both edges of the range are covered: 30 is kMaxStopGraceSeconds and is still accepted as 30000
  // ms, while 31 falls back whole to 20000 ms and is not cut down to 30.
  struct Case {
    const char* value;  // nullptr: unset
    milliseconds grace;
  } cases[] = {
      {nullptr, fallback}, {"5", milliseconds(5000)}, {"30", milliseconds(30000)},
      // Past the most that keeps the stop within the unit's stop time, or not
      // a whole number: the default stands.
      {"31", fallback}, {"0", fallback}, {"2.5", fallback}, {"20s", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    auto env = [&c](std::string_view name) {
      // The && binds tighter than the conditional, so the string is built from c.value only after
      // it was found non-null. Every other name, and the unset case, gives an empty string.
      return name == "RFQ_STOP_GRACE_SECONDS" && c.value ? std::string(c.value) : std::string();
    };
    EXPECT_EQ(StopGrace(env, fallback), c.grace);
  }
}

// A database that takes connections and never answers: readiness says 503
// within its two seconds, and a stop during start-up ends the run at once.
TEST(SilentDatabaseTest, ReadinessAndStartupStopInTime) {
  rfqproduct::Configure();
  fakes::SilentListener silent;
  database::Pool pool(silent.DatabaseUrl());
  auto health = HealthRoutes(pool, 15);
  httpserver::Server server(
      [health](httpserver::Response& w, httpserver::Request& r) { (*health)(w, r); });
  // Port 0 lets the system choose a free port, so Addr can be asked only after Listen. Serve
  // blocks, which is why it gets a thread, and Shutdown has to come before the join or the join
  // would wait for ever.
  server.Listen("127.0.0.1:0");
  std::thread serving([&] { server.Serve(); });
  httpclient::Client client;
  auto start = std::chrono::steady_clock::now();
  auto ready = client.Get(core::Context().WithTimeout(std::chrono::seconds(10)),
                          "http://" + server.Addr() + "/health/ready", {});
  EXPECT_EQ(ready.status, 503);
  // Two seconds and a margin for a loaded machine, well short of the client's ten.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  server.Shutdown();
  serving.join();

  auto [ctx, cancel] = core::Context().WithCancel();
  RunOptions options;
  // Only DATABASE_URL has a value here. The mode reads as empty, which leads to the development
  // path, where the first contact with the database is in the \"prepare database\" stage expected
  // below. The lambda owns its copy of the address.
  options.env = [url = silent.DatabaseUrl()](std::string_view name) {
    return name == "DATABASE_URL" ? url : std::string();
  };
  // Run blocks until it ends, so it goes on another thread and its outcome is turned into text:
  // \"returned\" for a normal return, the error's text otherwise. The context and the options are
  // copied into the task.
  auto run = std::async(std::launch::async, [ctx = ctx, options]() -> std::string {
    try {
      bidhall::Run(ctx, [] {}, options);
      return "returned";
    } catch (const core::Error& e) {
      return e.Text();
    }
  });
  // The pause gives Run time to reach its wait for the database, so that the cancel meets a call
  // in progress. Start-up's own limit is left at its default of 30 s, hence an end within 5 s can
  // come only from the cancel.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  start = std::chrono::steady_clock::now();
  cancel();
  // At once as a rule, where the database's own limit is thirty seconds.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  std::string text = run.get();
  EXPECT_TRUE(text.starts_with("prepare database: ")) << text;
  EXPECT_EQ(text.find("silentpw"), std::string::npos) << text;
}

// Every database call of start-up has a deadline: against a database that
// takes connections and never answers, start-up ends with one error naming
// the step (which the program logs before it exits with a failure), and
// nothing else is logged about it.
TEST(SilentDatabaseTest, StartupEndsWhenTheDatabaseNeverAnswers) {
  rfqproduct::Configure();
  fakes::SilentListener silent;
  const std::string url = silent.DatabaseUrl();
  const auto limit = std::chrono::milliseconds(300);
  // Builds a start function for one environment. It captures by copy because the returned function
  // is called later, from the case loop, when the arguments of this call are gone. Each call of it
  // makes fresh options with the short 300 ms limit.
  auto run = [&](std::map<std::string, std::string> env, bool installed) {
    return [=](const core::Context& ctx) {
      RunOptions options;
      options.env = [env](std::string_view name) {
        auto it = env.find(std::string(name));
        return it == env.end() ? std::string() : it->second;
      };
      options.startup_database_timeout = limit;
      // An installed run refuses DATABASE_URL from the environment, so the silent address has to
      // come in through the resolver instead.
      if (installed) {
        options.database_url = [url](const core::Context&, std::string_view, std::string_view) {
          return url;
        };
      }
      bidhall::Run(ctx, [] {}, options);
    };
  };
  // An installed Run against this listener already ends at the company connection, as the second
  // case shows. The restore of the update state is therefore called directly, on a handler built
  // here over the same silent database.
  database::Pool silent_pool(url);
  softwareupdate::PostgresStateStore update_state(silent_pool);
  softwareupdate::Handler updates(
      "installed", [] { return std::string("/opt/rfq/bin/bidhall"); },
      std::make_shared<const softwareupdate::ReleaseChecker>(
          "https://feed.test/rfq-releases/windows-x64/latest.json", std::string(32, 'k'),
          [](const core::Context&, const httpclient::Request&) { return httpclient::Response{}; }),
      &update_state, core::SystemClock::Instance());
  // The 300ms in the expected texts is the value of limit above; change one and the other must
  // follow. The step is only a label for failure messages.
  struct Case {
    std::string step;
    std::function<void(const core::Context&)> start;
    std::string error;
  } cases[] = {
      {"development: migrations", run({{"DATABASE_URL", url}}, false),
       "prepare database: database did not answer within 300ms"},
      {"installed: company connection", run({{"RFQ_RUNTIME_MODE", "installed"}}, true),
       "restore company connection: database did not answer within 300ms"},
      {"installed: software update state",
       [&](const core::Context& ctx) { RestoreSoftwareUpdates(ctx, updates, limit); },
       "restore software update state: database did not answer within 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // The capture is held in an optional so that it can be ended before the checks run. Its text
    // has to be copied out first, since the capture is gone after the reset.
    std::optional<bhtest::CapturedLog> log(std::in_place);
    auto [ctx, cancel] = core::Context().WithCancel();
    auto ended = std::async(std::launch::async, [&, ctx = ctx]() -> std::string {
      try {
        c.start(ctx);
        return "returned";
      } catch (const core::Error& e) {
        return e.Text();
      }
    });
    // The order counts. Whether start-up ended by itself is noted before the cancel, because a
    // cancelled run would end too and hide a missing deadline. The cancel then frees a start-up
    // that still hangs, so that get can return, and the log is read only after get, when the task
    // can write no more.
    bool in_time = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    cancel();
    std::string error = ended.get();
    std::string logged = log->Text();
    log.reset();
    EXPECT_TRUE(in_time);
    EXPECT_EQ(error, c.error);
    // A timed-out restore must surface once, as the thrown error, and not also as the logged line
    // that other restore failures get.
    EXPECT_EQ(logged.find("restore failed"), std::string::npos) << logged;
  }
}

// Each test gets a database of its own: the server's state (the local
// administrator above all) must not leak from one test into the next.
class RunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rfqproduct::Configure(); }
  database::Pool& DbPool() { return db_->Pool(); }
  const std::string& DbUrl() { return db_->Url(); }
  // When no database is to be had, the skip returns from here with root_ still empty. Otherwise it
  // lays out a small web folder and points the environment at it. The data folder itself is not
  // created, only named.
  void SetUp() override {
    db_ = dbtest::Migrated();
    if (!db_) GTEST_SKIP() << dbtest::Unavailable();
    // mkdtemp writes the name it chose over the six X characters, so it needs a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/bidhall-run.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ + "/web/assets");
    std::ofstream(root_ + "/web/index.html") << "<!doctype html><title>app</title>\n";
    std::ofstream(root_ + "/web/assets/app.js") << "console.log(1);\n";
    env_ = {{"DATABASE_URL", DbUrl()},
            {"RFQ_LISTEN", "127.0.0.1:0"},
            {"RFQ_DATA_DIR", root_ + "/data"},
            {"RFQ_WEB_DIR", root_ + "/web"}};
  }
  // This runs after a skipped SetUp too, hence the check for an empty root_. The program is
  // stopped before its folders are deleted under it, and since many tests have already called Stop
  // themselves, a second call has to be harmless.
  void TearDown() override {
    Stop();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Starts Run on its own thread and waits until it serves or fails.
  void Start() { base_ = "http://" + run_.Start(env_); }
  // Gives the error text with which the run ended, empty for a clean end. A start that failed is
  // reported here as well, not by Start.
  std::string Stop() { return run_.Stop(); }
  httpclient::Response Get(const std::string& path, httpclient::HeaderList headers = {}) {
    return client_.Get(core::Context().WithTimeout(std::chrono::seconds(10)), base_ + path,
                       std::move(headers));
  }

  // Members are destroyed in reverse order, so the client and the running program go before the
  // database they use. Keep db_ first.
  std::unique_ptr<dbtest::Database> db_;
  std::string root_, base_;
  std::map<std::string, std::string> env_;
  bhtest::RunningBidhall run_;
  httpclient::Client client_;
};

TEST_F(RunTest, ServesHealthAndWebApplication) {
  Start();
  EXPECT_EQ(Get("/health/live").status, 204);
  EXPECT_EQ(Get("/health/ready").status, 204);
  // An unknown path under /health is answered with 404 and does not fall through to the web
  // application, unlike /projects/42 below, which names no file and gets the index page.
  EXPECT_EQ(Get("/health/other").status, 404);
  auto index = Get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<title>app</title>"), std::string::npos);
  auto route = Get("/projects/42");
  EXPECT_EQ(route.status, 200);
  EXPECT_EQ(route.body, index.body);
  auto file = Get("/assets/app.js");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "console.log(1);\n");
  // The request reaches the right address, but its Host header names another site, and that alone
  // brings the refusal.
  EXPECT_EQ(Get("/", {{"Host", "evil.example"}}).status, 403);
  EXPECT_EQ(Stop(), "");
}

// Ready means that the database stands at exactly the version the program knows. Row 99 puts it
// ahead; deleting from 15 upward takes row 99 away together with the newest real version and so
// leaves the database behind. Both give 503, and the two steps never pass through a matching
// state.
TEST_F(RunTest, ReadinessComparesVersionBothWays) {
  Start();
  DbPool().WithConn(core::Context(), [](database::Conn& c) {
    c.Exec("INSERT INTO goose_db_version (version_id, is_applied) VALUES (99, true)");
  });
  auto ahead = Get("/health/ready");
  EXPECT_EQ(ahead.status, 503);
  EXPECT_EQ(ahead.body, "database not ready\n");
  DbPool().WithConn(core::Context(), [](database::Conn& c) {
    c.Exec("DELETE FROM goose_db_version WHERE version_id >= 15");
  });
  EXPECT_EQ(Get("/health/ready").status, 503);
  EXPECT_EQ(Stop(), "");
}

TEST_F(RunTest, MissingIndexGives404ForClientRoutes) {
  // Removed before the start to show that a missing index page does not keep the program from
  // starting, and that files which do exist are still served.
  fs::remove(root_ + "/web/index.html");
  Start();
  EXPECT_EQ(Get("/projects/42").status, 404);
  EXPECT_EQ(Get("/assets/app.js").status, 200);
}

TEST_F(RunTest, FreezeMarkerWrittenWhileServingStopsRun) {
  Start();
  ASSERT_EQ(Get("/health/live").status, 204);
  // The marker stands beside the data folder, its name being the folder's path with a suffix, and
  // not inside it. The watcher looks every 100 ms, so the 20 s below is only a margin for a slow
  // machine, and the run must end without an error.
  std::ofstream(root_ + "/data.source-frozen") << "rfq-source-frozen-v1\n";
  ASSERT_EQ(run_.Done().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(run_.Done().get(), "");
}

TEST_F(RunTest, MarkerAtStartKeepsWatcherOff) {
  // A marker already present at start-up means that no watcher runs. The freeze marker written
  // afterwards is left for 300 ms, about three of the watcher's rounds, and the program must still
  // be serving.
  std::ofstream(root_ + "/data.online-quarantine") << "rfq-transfer-pending-v1\n";
  Start();
  std::ofstream(root_ + "/data.source-frozen") << "rfq-source-frozen-v1\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(run_.Done().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(Get("/health/live").status, 204);
  EXPECT_EQ(Stop(), "");
}

// A database that names one file of a folder holding others (another
// installation's, an older backup's) removes none of them at start-up: they
// are counted. A crash's leftover spool goes, though not while a marker
// stands.
TEST_F(RunTest, StartUpKeepsEveryStoredFileAndRemovesLeftoverSpools) {
  const std::string folder = root_ + "/data/sources/";
  // Stored files are named by 64 characters, the length of a SHA-256 in hex, and an extension. The
  // row inserted below carries the same 64 letters as its hash and this path as stored_path, which
  // makes this the one file the database names.
  const std::string named = folder + std::string(64, 'b') + ".ifc";
  const std::vector<std::string> others = {folder + std::string(64, 'a') + ".ifc",
                                           folder + std::string(64, 'c') + ".docx",
                                           folder + std::string(64, 'd') + ".csv"};
  const std::string spool = folder + ".upload-Xy12Z9";
  fs::create_directories(folder);
  for (const auto& f : others) std::ofstream(f) << "x";
  std::ofstream(named) << "x";
  std::ofstream(spool) << "half an upl";
  DbPool().WithConn(core::Context(), [&](database::Conn& c) {
    c.Exec("INSERT INTO precon.projects VALUES ('00000000-0000-4000-8000-000000000001', 'P', "
           "now())");
    c.Exec(
        "INSERT INTO precon.source_versions (id, project_id, source_type, file_name, "
        "file_sha256, file_size, stored_path, provider, revision_label, import_seq, "
        "imported_by, imported_at, parse_status) VALUES ('00000000-0000-4000-8000-000000000002', "
        "'00000000-0000-4000-8000-000000000001', 'IFC', 'm.ifc', $1, 1, $2, '', '', 1, 'Ann', "
        "now(), 'FAILED')",
        std::string(64, 'b'), named);
  });
  // The first run happens under a marker and must leave the spool alone. Only after the marker is
  // removed do the two later starts clean up.
  std::ofstream(root_ + "/data.online-quarantine") << "rfq-transfer-pending-v1\n";
  Start();
  EXPECT_TRUE(fs::exists(spool));
  EXPECT_EQ(Stop(), "");
  fs::remove(root_ + "/data.online-quarantine");
  for (int start = 0; start < 2; ++start) {
    // A new capture for each round keeps the first round's lines out of the second. The count of 3
    // unnamed files has to appear both times because nothing was removed, whereas the spool's
    // removal is logged in round 0 only, there being none left in round 1.
    bhtest::CapturedLog log;
    Start();
    EXPECT_EQ(Stop(), "");
    EXPECT_FALSE(fs::exists(spool));
    EXPECT_TRUE(fs::exists(named));
    for (const auto& f : others) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_NE(log.Text().find("3 stored files are named by no source version\n"),
              std::string::npos)
        << log.Text();
    EXPECT_EQ(log.Text().find("removed leftover temporary file .upload-Xy12Z9\n") !=
                  std::string::npos,
              start == 0)
        << log.Text();
  }
  EXPECT_FALSE(fs::exists(root_ + "/data.lock"));
}

using bhtest::CookieJar;
using bhtest::Send;

// The text of a member of the answer's data, by JSON pointer.
std::string DataText(const httpclient::Response& r, const std::string& pointer) {
  // The pointer is taken below \"/data\", so \"/id\" reads /data/id. Parsing throws on a body that
  // is not JSON, at throws on a missing member and get on one that is not a string, so an
  // unexpected answer ends the test instead of passing on an empty id.
  auto doc = nlohmann::json::parse(r.body);
  return doc.at(nlohmann::json::json_pointer("/data" + pointer)).get<std::string>();
}

TEST_F(RunTest, LocalAdministratorSequence) {
  Start();
  auto send = [&](const std::string& method, const std::string& path, const std::string& body,
                  CookieJar& jar) { return Send(client_, base_, method, path, body, jar); };
  // The two jars stand for two browsers: jar collects the cookies of the setup, stranger never
  // signs in and so shows what a request without a session gets.
  CookieJar jar, stranger;
  auto status = send("GET", "/api/auth/local-admin/status", "", jar);
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("\"SETUP_REQUIRED\""), std::string::npos) << status.body;
  EXPECT_EQ(send("GET", "/api/v1/current-user", "", stranger).status, 401);

  EXPECT_EQ(send("POST", "/api/auth/local-admin/setup", R"({"password":"s3cret-pass"})", jar).status,
            201);
  EXPECT_EQ(jar.cookies.count("rfq_local_session"), 1u);
  EXPECT_EQ(jar.cookies.count("rfq_local_csrf"), 1u);
  // Setup signs the administrator in, yet this route stays closed until the terms are accepted.
  // The same request is repeated after the acceptance and then succeeds.
  auto terms = send("GET", "/api/v1/current-user", "", jar);
  EXPECT_EQ(terms.status, 403);
  EXPECT_NE(terms.body.find("TERMS_ACCEPTANCE_REQUIRED"), std::string::npos);
  EXPECT_EQ(terms.Header("Cache-Control"), "no-store");
  EXPECT_EQ(send("POST", "/api/auth/local-admin/terms-acceptance", R"({"accepted":true})", jar).status,
            204);
  auto me = send("GET", "/api/v1/current-user", "", jar);
  EXPECT_EQ(me.status, 200);
  EXPECT_NE(me.body.find(R"("companyAccessStage":"LOCAL")"), std::string::npos) << me.body;
  // Being signed in is not enough for this route, which answers 403, while a route that does not
  // exist answers 404 to the same session.
  auto users = send("GET", "/api/v1/local-users", "", jar);
  EXPECT_EQ(users.status, 403);
  EXPECT_NE(users.body.find("FORBIDDEN"), std::string::npos);
  EXPECT_EQ(send("GET", "/api/v1/no-such-route", "", jar).status, 404);
  // The AI settings serve the local administrator while the company is local.
  auto setting = send("GET", "/api/v1/ai-provider-configuration", "", jar);
  EXPECT_EQ(setting.status, 200);
  EXPECT_NE(setting.body.find(R"("enabled":false)"), std::string::npos) << setting.body;
  EXPECT_EQ(send("GET", "/api/v1/ai-availability", "", jar).body,
            "{\"data\":{\"structuredText\":false,\"structuredImage\":false}}\n");
  // Diagnostics jobs are served to the signed-in user, in their own envelope.
  auto jobs = send("GET", "/api/v1/pcces-diagnostics", "", jar);
  EXPECT_EQ(jobs.status, 200);
  EXPECT_EQ(jobs.body, "{\"data\":[]}\n");
  EXPECT_EQ(send("POST", "/api/v1/pcces-diagnostics", "{}", jar).body,
            "{\"error\":{\"code\":\"VALIDATION_ERROR\"}}\n");
  // Software updates are served on the local listener, unconfigured here.
  auto updates = send("GET", "/api/v1/software-update", "", jar);
  EXPECT_EQ(updates.status, 200);
  EXPECT_NE(updates.body.find(R"("releaseState":"NOT_CONFIGURED")"), std::string::npos)
      << updates.body;
  // So is the company connection: local and unpaired, the gateway not enrolled.
  auto connection = send("GET", "/api/v1/company-connection", "", jar);
  EXPECT_EQ(connection.status, 200);
  EXPECT_EQ(connection.body,
            "{\"data\":{\"mode\":\"LOCAL\",\"connectorState\":\"NOT_CONFIGURED\","
            "\"hostname\":null,\"lastErrorCode\":null,\"cloudState\":null,\"pairing\":null,"
            "\"b2b\":{\"stage\":\"\",\"stopReason\":null}}}\n");
  EXPECT_EQ(connection.Header("Cache-Control"), "no-store");
  EXPECT_EQ(send("GET", "/api/v1/company-connection?x=1", "", jar).status, 404);

  // Wrong passwords: four refusals, then the limiter.
  CookieJar guesser;
  // The four attempts 0 to 3 are each checked and refused with 401; the fifth, outside the loop,
  // gets 429.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(send("POST", "/api/auth/local-admin/session", R"({"password":"wrong-pass"})", guesser)
                  .status,
              401);
  }
  EXPECT_EQ(
      send("POST", "/api/auth/local-admin/session", R"({"password":"wrong-pass"})", guesser).status,
      429);

  // A restart draws a new signing key: the old cookies are refused.
  CookieJar kept = jar;
  // Signing out clears the session cookie from jar, so the copy just taken is what still holds the
  // old cookies. Without it the last request would be refused merely for carrying none.
  EXPECT_EQ(send("DELETE", "/api/auth/session", "", jar).status, 204);
  EXPECT_EQ(jar.cookies.count("rfq_local_session"), 0u);
  EXPECT_EQ(Stop(), "");
  // The new run may bind another port. Start renews base_, and send reads it at each call, so the
  // same lambda reaches the new address.
  Start();
  EXPECT_EQ(send("GET", "/api/v1/current-user", "", kept).status, 401);
}

// The project list is read inside the session check; every gate of the
// local chain still answers as before, in its order.
TEST_F(RunTest, ProjectListAnswersEveryGate) {
  Start();
  auto send = [&](const std::string& method, const std::string& path, const std::string& body,
                  CookieJar& jar) { return Send(client_, base_, method, path, body, jar); };
  // Changes the database behind the running server's back, so each following request shows whether
  // the gates read the current state and do not answer from something remembered.
  auto exec = [&](const std::string& sql) {
    DbPool().WithConn(core::Context(), [&](database::Conn& c) { c.Exec(sql); });
  };
  CookieJar jar, stranger;
  ASSERT_EQ(send("POST", "/api/auth/local-admin/setup", R"({"password":"s3cret-pass"})", jar).status,
            201);
  auto terms = send("GET", "/api/v1/precon/projects", "", jar);
  EXPECT_EQ(terms.status, 403);
  EXPECT_EQ(terms.body, "{\"error\":{\"code\":\"TERMS_ACCEPTANCE_REQUIRED\"}}\n");
  ASSERT_EQ(send("POST", "/api/auth/local-admin/terms-acceptance", R"({"accepted":true})", jar).status,
            204);
  ASSERT_EQ(send("POST", "/api/v1/precon/projects", R"({"name":"Depot"})", jar).status, 201);

  // A case puts the database into one state with apply, asks, and takes it back with undo; either
  // may be empty. The jar decides who asks.
  struct Case {
    const char* name;
    std::string apply, undo;
    CookieJar* jar;
    int status;
    std::string code;  // empty: the list
  };
  // Each undo restores exactly what its apply changed, so the cases do not build on each other:
  // the broken hash gets one x appended, and left(..., -1) drops that one character again. The
  // session version goes from 1 to 2 and back, which makes the same cookie stale and then good.
  // The last row proves that nothing was left behind.
  const Case cases[] = {
      {"signed in", "", "", &jar, 200, ""},
      {"again, the stored hash now known", "", "", &jar, 200, ""},
      {"no session", "", "", &stranger, 401, "UNAUTHENTICATED"},
      {"terms pending", "UPDATE local_admin_terms_acceptances SET accepted_at = NULL",
       "UPDATE local_admin_terms_acceptances SET accepted_at = now()", &jar, 403,
       "TERMS_ACCEPTANCE_REQUIRED"},
      {"company active", "INSERT INTO company_binding (installation_id, organization_id, "
       "organization_name, hostname, stage, created_at, updated_at) VALUES (gen_random_uuid(), "
       "gen_random_uuid(), 'Acme', 'acme.example.com', 'ACTIVE', now(), now())",
       "DELETE FROM company_binding", &jar, 403, "SYSTEM_MAINTENANCE_ONLY"},
      {"inactive user", "UPDATE local_users SET is_active = false",
       "UPDATE local_users SET is_active = true", &jar, 401, "UNAUTHENTICATED"},
      {"stale session", "UPDATE local_admin_credentials SET session_version = 2",
       "UPDATE local_admin_credentials SET session_version = 1", &jar, 401, "UNAUTHENTICATED"},
      {"stored hash broken", "UPDATE local_admin_credentials SET password_hash = "
       "password_hash || 'x'", "UPDATE local_admin_credentials SET password_hash = "
       "left(password_hash, -1)", &jar, 500, "INTERNAL_ERROR"},
      {"signed in after all", "", "", &jar, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.apply.empty()) exec(c.apply);
    // HEAD has to pass the same gates with the same status and caching header as GET, but its
    // answer has no body, so the body checks are skipped for it.
    for (const char* method : {"GET", "HEAD"}) {
      auto r = send(method, "/api/v1/precon/projects", "", *c.jar);
      EXPECT_EQ(r.status, c.status) << method;
      EXPECT_EQ(r.Header("Cache-Control"), "no-store");
      if (std::string(method) == "HEAD") continue;
      if (c.code.empty()) {
        EXPECT_NE(r.body.find(R"("name":"Depot")"), std::string::npos) << r.body;
      } else {
        EXPECT_EQ(r.body, "{\"error\":{\"code\":\"" + c.code + "\"}}\n");
      }
    }
    // The checks above are EXPECTs, which do not leave the test, so the undo runs even after a
    // mismatch and the next case starts from a good state.
    if (!c.undo.empty()) exec(c.undo);
  }
}

// From a demand line to a draft RFQ package and back to the sheet's coverage.
TEST_F(RunTest, DemandHandedOverToRFQ) {
  Start();
  CookieJar jar;
  auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
    return Send(client_, base_, method, path, body, jar);
  };
  // This has to come first: it fills the jar that every later request sends.
  ASSERT_TRUE(bhtest::SetUpAdministrator(client_, base_, jar));
  auto project = send("POST", "/api/v1/precon/projects", R"({"name":"Tower"})");
  ASSERT_EQ(project.status, 201) << project.body;
  auto sheet = send("POST", "/api/v1/precon/projects/" + DataText(project, "/id") + "/sheets",
                    R"({"title":"Structure"})");
  ASSERT_EQ(sheet.status, 201) << sheet.body;
  const std::string sheet_id = DataText(sheet, "/id");
  auto line = send("POST", "/api/v1/precon/sheets/" + sheet_id + "/lines",
                   R"({"level":"WORK_ITEM","name":"鋼筋 SD420","specification":"#5",)"
                   R"("unit":"t","quantity":"12.5","scope":"supply"})");
  ASSERT_EQ(line.status, 201) << line.body;
  const std::string line_id = DataText(line, "/id");
  // The line is confirmed before the revision is made. It is the sheet's first revision, hence the
  // fixed number 1 in the export and transfer paths below.
  ASSERT_EQ(send("POST", "/api/v1/precon/lines/" + line_id + "/confirm", "{}").status, 200);
  auto revision = send("POST", "/api/v1/precon/sheets/" + sheet_id + "/revisions", "{}");
  ASSERT_EQ(revision.status, 201) << revision.body;

  auto csv = send("GET", "/api/v1/precon/sheets/" + sheet_id + "/revisions/1/export.csv", "");
  EXPECT_EQ(csv.status, 200);
  // The three bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise the
  // encoding; the name looked for next is not ASCII.
  EXPECT_EQ(csv.body.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(csv.body.find("鋼筋 SD420"), std::string::npos);

  auto handed = send("POST", "/api/v1/precon/sheets/" + sheet_id + "/revisions/1/transfers",
                     R"({"selections":[{"lineId":")" + line_id + R"(","requestedQuantity":"10"}]})");
  ASSERT_EQ(handed.status, 201) << handed.body;
  auto packages = send("GET", "/api/v1/rfq/packages", "");
  ASSERT_EQ(packages.status, 200);
  auto list = nlohmann::json::parse(packages.body)["data"];
  // The database is new, so the one package in the list can only be the draft made by the
  // transfer.
  ASSERT_EQ(list.size(), 1u) << packages.body;
  auto package = send("GET", "/api/v1/rfq/packages/" + list[0]["id"].get<std::string>(), "");
  ASSERT_EQ(package.status, 200);
  EXPECT_NE(package.body.find("鋼筋 SD420"), std::string::npos) << package.body;

  auto coverage = send("GET", "/api/v1/precon/sheets/" + sheet_id + "/coverage", "");
  ASSERT_EQ(coverage.status, 200) << coverage.body;
  EXPECT_NE(coverage.body.find(R"("planned":"10","awarded":"0","remaining":"2.5","status":"PARTIAL")"),
            std::string::npos)
      << coverage.body;
  EXPECT_EQ(Stop(), "");
}

// A handed-over package tendered as a subcontract: two manual replies
// compared, the lower awarded, and the award seen by the sheet's coverage.
TEST_F(RunTest, DemandAwardedThroughSubcontract) {
  Start();
  CookieJar jar;
  auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
    return Send(client_, base_, method, path, body, jar);
  };
  ASSERT_TRUE(bhtest::SetUpAdministrator(client_, base_, jar));
  auto project = send("POST", "/api/v1/precon/projects", R"({"name":"Tower"})");
  auto sheet = send("POST", "/api/v1/precon/projects/" + DataText(project, "/id") + "/sheets",
                    R"({"title":"Roof"})");
  const std::string sheet_id = DataText(sheet, "/id");
  auto line = send("POST", "/api/v1/precon/sheets/" + sheet_id + "/lines",
                   R"({"level":"WORK_ITEM","name":"Membrane","specification":"",)"
                   R"("unit":"m2","quantity":"12.5","scope":"supply"})");
  const std::string line_id = DataText(line, "/id");
  ASSERT_EQ(send("POST", "/api/v1/precon/lines/" + line_id + "/confirm", "{}").status, 200);
  ASSERT_EQ(send("POST", "/api/v1/precon/sheets/" + sheet_id + "/revisions", "{}").status, 201);
  ASSERT_EQ(send("POST", "/api/v1/precon/sheets/" + sheet_id + "/revisions/1/transfers",
                 R"({"selections":[{"lineId":")" + line_id + R"(","requestedQuantity":"10"}]})")
                .status,
            201);
  std::string package_id =
      nlohmann::json::parse(send("GET", "/api/v1/rfq/packages", "").body)["data"][0]["id"];

  // Two suppliers and the terms an issue needs.
  auto package = nlohmann::json::parse(send("GET", "/api/v1/rfq/packages/" + package_id, "").body);
  // The saved package is the one just read, with changes. The revision is taken out before the
  // members that are not sent back are erased, because it travels beside the package in the
  // request and not inside it.
  nlohmann::json input = package["data"];
  int revision = input["revision"];
  for (const char* k : {"id", "revision", "attachments", "createdAt", "updatedAt"}) input.erase(k);
  input["projectName"] = "Tower";
  input["nodes"][0]["itemKind"] = "MATERIAL_AND_LABOR";
  input["replyDueAt"] = "2099-01-01T00:00:00Z";
  input["requestedValidDays"] = 30;
  // The positions count: supplierIndexes 0 and 1 below refer to this order, and the issued
  // documents come back in it too, docs[0] for Roofers and docs[1] for Crew Lin.
  input["suppliers"] = nlohmann::json::array(
      {{{"name", "Roofers"}, {"taxId", "12345678"}, {"contactName", "Al"}, {"phone", ""},
        {"email", ""}},
       {{"name", "Crew Lin"}, {"taxId", ""}, {"contactName", "Lin"}, {"phone", ""},
        {"email", ""}}});
  // Replies must quote the package's own line, so its id is kept for the rfqLineId that reply
  // sends.
  std::string node_id = input["nodes"][0]["id"];
  auto saved = send("PUT", "/api/v1/rfq/packages/" + package_id,
                    nlohmann::json{{"revision", revision}, {"package", input}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;

  ASSERT_EQ(send("PUT", "/api/v1/rfq/buyer-profile",
                 R"({"name":"Buyer Co","taxId":"01234567","contactName":"Bo","phone":"",)"
                 R"("email":""})")
                .status,
            200);
  const std::string sub = "/api/v1/sub/subcontracts/" + package_id;
  ASSERT_EQ(send("POST", "/api/v1/sub/subcontracts",
                 R"({"packageId":")" + package_id + R"(","kind":"LABOR_ONLY"})")
                .status,
            201);
  // The save above raised the package's revision by one, so the round is issued against revision +
  // 1; the number read earlier would be out of date.
  auto issued = send("POST", sub + "/rounds",
                     R"({"revision":)" + std::to_string(revision + 1) +
                         R"(,"supplierIndexes":[0,1],"newRound":true})");
  ASSERT_EQ(issued.status, 201) << issued.body;
  auto docs = nlohmann::json::parse(issued.body)["data"];
  auto reply = [&](const std::string& doc, const std::string& price) {
    auto r = send("POST", "/api/v1/rfq/issued/" + doc + "/manual-replies",
                  R"({"channel":"PHONE","contactName":"Lee","sourceNote":"called",)"
                  R"("receivedAt":"2026-03-05T10:20:30+08:00","priceBasis":"TAX_EXCLUSIVE",)"
                  R"("lines":[{"rfqLineId":")" + node_id + R"(","status":"QUOTED","unitPrice":")" +
                      price + R"("}]})");
    // An ASSERT is not possible here, since it returns without a value and this lambda returns a
    // string.
    EXPECT_EQ(r.status, 201) << r.body;
    return DataText(r, "/documentId");
  };
  std::string dearer = reply(docs[0]["documentId"], "100");
  std::string cheaper = reply(docs[1]["documentId"], "95.5");

  auto compared = send("GET", sub + "/comparison", "");
  ASSERT_EQ(compared.status, 200) << compared.body;
  auto round = nlohmann::json::parse(compared.body)["data"][0];
  // Crew Lin was entered with an empty tax id and is identified by name here. Its offer is 95.5 x
  // 10 = 955 against 100 x 10 = 1000; the quantity is the 10 handed over, not the 12.5 of the
  // sheet.
  EXPECT_EQ(round["lowestComparable"], "name:Crew Lin");
  EXPECT_EQ(round["bidders"][1]["offer"]["netTotal"], "955");

  auto award = [&](const std::string& reply_id) {
    return send("POST", sub + "/award",
                R"({"replyDocumentId":")" + reply_id + R"(","reason":"lowest"})");
  };
  auto won = award(cheaper);
  ASSERT_EQ(won.status, 201) << won.body;
  auto snapshot = nlohmann::json::parse(won.body)["data"];
  EXPECT_EQ(snapshot["bidderName"], "Crew Lin");
  EXPECT_EQ(snapshot["lowestComparable"], true);
  // The unit price comes back with four decimals and the line total without trailing zeros, so the
  // two texts must be compared in their own forms.
  EXPECT_EQ(snapshot["lines"][0]["unitPrice"], "95.5000");
  EXPECT_EQ(snapshot["lines"][0]["lineTotal"], "955");
  // A standing award blocks a second one even for another reply. After the revoke an award is
  // possible again, and the same reply may win once more.
  auto again = award(dearer);
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find("ALREADY_AWARDED"), std::string::npos) << again.body;
  EXPECT_EQ(send("POST", sub + "/award/revoke", R"({"reason":"recheck"})").status, 200);
  EXPECT_EQ(award(cheaper).status, 201);

  // Read after the revoke and the renewed award: the awarded quantity is 10 and not 20, so the
  // revoked award no longer counts.
  auto coverage = send("GET", "/api/v1/precon/sheets/" + sheet_id + "/coverage", "");
  EXPECT_NE(coverage.body.find(R"("planned":"10","awarded":"10")"), std::string::npos)
      << coverage.body;
  EXPECT_EQ(Stop(), "");
}

TEST_F(RunTest, StartupFailuresNameTheirStage) {
  // Each case lays its values over the fixture's environment, so the first still has DATABASE_URL
  // set, which an installed run refuses. An empty DATABASE_URL counts as missing. The mode is
  // compared with its case, so \"Installed\" is not taken as installed. The bad port gets past the
  // database stages and fails only at \"listen\".
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{{"RFQ_RUNTIME_MODE", "installed"}},
       "prepare database: DATABASE_URL is not allowed in installed runtime mode"},
      {{{"DATABASE_URL", ""}}, "prepare database: DATABASE_URL is required"},
      {{{"RFQ_RUNTIME_MODE", "Installed"}, {"DATABASE_URL", ""}},
       "prepare database: DATABASE_URL is required"},
      {{{"RFQ_LISTEN", "127.0.0.1:notaport"}}, "listen: "},
  };
  for (const Case& c : cases) {
    auto saved = env_;
    for (auto& [k, v] : c.env) env_[k] = v;
    Start();
    std::string err = Stop();
    // Only the beginning is compared, because what follows \"listen: \" is left open in the table.
    // For the other cases the whole expected text has to match.
    EXPECT_EQ(err.substr(0, c.error.size()), c.error) << err;
    env_ = saved;
  }
}

class SampleDataTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be asked for here
    // before going on.
    if (IsSkipped()) return;
    log_ = std::make_unique<bhtest::CapturedLog>();
  }
  void TearDown() override {
    // The base stops the program first, while the capture still stands; ending the capture earlier
    // would take it away from a program that may still be logging.
    RunTest::TearDown();
    log_.reset();
  }
  // First-run setup over HTTP; answers the setup's status.
  int FirstRunSetup() {
    Start();
    CookieJar jar;
    int status =
        Send(client_, base_, "POST", "/api/auth/local-admin/setup", R"({"password":"s3cret-pass"})",
             jar)
            .status;
    // The run is ended before the caller counts rows or reads the log, so neither can still
    // change.
    EXPECT_EQ(Stop(), "");
    return status;
  }
  int64_t Count(const std::string& table) {
    return DbPool().WithConn(core::Context(), [&](database::Conn& c) {
      // The argument is pasted in after FROM, so it may carry a WHERE clause as well as a table
      // name, as the table of expected counts uses it. It is meant for literals in these tests.
      return c.QueryRow("SELECT count(*) FROM " + table)->Int64(0);
    });
  }
  std::unique_ptr<bhtest::CapturedLog> log_;
};

// Without the sample files the install stops after the project; setup still
// succeeds and the cause is logged.
TEST_F(SampleDataTest, FailingInstallLeavesSetupSuccessful) {
  // The fixture's web folder has no samples in it. The project is created before the first file is
  // read and is not taken back, which is why one project is found but no sheet.
  ASSERT_EQ(FirstRunSetup(), 201);
  EXPECT_NE(log_->Text().find("sample data was not fully installed: read "
                               "samples/sample-house.ifc: open samples/sample-house.ifc: "
                               "No such file or directory"),
            std::string::npos)
      << log_->Text();
  EXPECT_EQ(Count("precon.projects"), 1);
  EXPECT_EQ(Count("precon.demand_sheets"), 0);
  EXPECT_EQ(Count("local_admin_credentials"), 1);
}

TEST_F(SampleDataTest, DatabaseWithBusinessDataGetsNone) {
  DbPool().WithConn(core::Context(), [](database::Conn& c) {
    c.Exec("INSERT INTO precon.projects (id, name, created_at) "
           "VALUES (gen_random_uuid(), 'Own', now())");
  });
  // Points at the web folder that holds the samples, so that missing files cannot be the reason
  // why nothing is installed. The user's own project alone must prevent it, without a word in the
  // log.
  env_["RFQ_WEB_DIR"] = BH_SOURCE_DIR "/web/dist";
  ASSERT_EQ(FirstRunSetup(), 201);
  EXPECT_EQ(Count("precon.projects"), 1);
  EXPECT_EQ(Count("rfq.packages"), 0);
  EXPECT_EQ(log_->Text().find("sample data"), std::string::npos) << log_->Text();
}

// The shipped samples read by the real reader scripts.
TEST_F(SampleDataTest, FirstRunSetupInstallsTheSample) {
  env_["RFQ_WEB_DIR"] = BH_SOURCE_DIR "/web/dist";
  env_["RFQ_IFC_PYTHON"] = "/usr/bin/python3";  // Debian's, with openpyxl and docx
  env_["RFQ_IFC_READER"] = BH_SOURCE_DIR "/ifc-reader/read_ifc.py";
  env_["RFQ_DOCUMENT_READER"] = BH_SOURCE_DIR "/doc-reader/read_document.py";
  Start();
  CookieJar jar;
  auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
    return Send(client_, base_, method, path, body, jar);
  };
  ASSERT_EQ(send("POST", "/api/auth/local-admin/setup", R"({"password":"s3cret-pass"})").status,
            201);
  // The log and the lists below are read with no wait after the setup's answer, so the install has
  // to be finished by the time setup answers.
  EXPECT_EQ(log_->Text().find("sample data"), std::string::npos) << log_->Text();
  ASSERT_EQ(send("POST", "/api/auth/local-admin/terms-acceptance", R"({"accepted":true})").status,
            204);

  auto packages = send("GET", "/api/v1/rfq/packages", "");
  auto list = nlohmann::json::parse(packages.body)["data"];
  ASSERT_EQ(list.size(), 1u) << packages.body;
  EXPECT_EQ(list[0]["title"], "示範－屋頂防水工程");
  auto due = nlohmann::json::parse(send("GET", "/api/v1/rfq/follow-ups/due", "").body)["data"];
  ASSERT_EQ(due.size(), 1u) << due;
  EXPECT_EQ(due[0]["supplierName"], "示範－丁工程行");
  EXPECT_EQ(Stop(), "");

  // The table member may hold a condition, and then only matching rows are counted: all four
  // sources have to be read successfully, not merely stored. The buyer profile is expected to stay
  // empty, as the sample must not fill in the user's own details.
  struct Expect {
    std::string table;
    int64_t rows;
  } expected[] = {
      {"precon.projects", 1},
      {"precon.source_versions WHERE parse_status = 'SUCCEEDED'", 4},
      {"precon.demand_sheets", 1},
      {"precon.demand_line_revisions WHERE status = 'CONFIRMED'", 3},
      {"precon.demand_sheet_revisions", 1},
      {"precon.demand_transfers WHERE draft_package_id IS NOT NULL", 1},
      {"rfq.packages", 1},
      {"rfq.package_attachments", 1},
      {"sub.subcontracts", 1},
      {"sub.rounds", 1},
      {"rfq.issued_documents", 4},
      {"rfq.contact_events", 10},
      {"rfq.replies", 2},
      {"rfq.manual_reply_details", 2},
      {"rfq.buyer_profile", 0},
  };
  for (const Expect& e : expected) EXPECT_EQ(Count(e.table), e.rows) << e.table;
  // How many rows and sections the readers find depends on the contents of the sample documents,
  // so these two are checked only for not being empty.
  EXPECT_GT(Count("precon.document_rows"), 0);
  EXPECT_GT(Count("precon.spec_sections"), 0);
}

}  // namespace
}  // namespace bidhall
