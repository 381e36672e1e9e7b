/*
 * Exercises the update handler through its weekly schedule arithmetic, its HTTP answers in
 * development mode, and checks of an installed program against a signed feed. The installed tests
 * share a fixture whose handlers fetch from feed_ and keep their decision in the PostgreSQL table
 * software_update_state, while a fake clock sets the time. Tests steer a handler by changing
 * metadata.json, feed_ or the clock, then compare the returned status, the stored row or the fetch
 * count. A restart is played by building a second handler over the same row.
 */
#include "platform/softwareupdate/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/core/rfc3339.h"
#include "internal/rfqproduct/rfqproduct.h"
#include "platform/softwareupdate/testfeed.h"
#include "tests/dbtest/dbtest.h"

namespace softwareupdate {
namespace {

namespace fs = std::filesystem;
using testing::Manifest;
using testing::Signer;

core::Time At(std::string_view text) { return core::ParseRFC3339(text).instant; }

// Slots are whole weeks since the anchor, rounded down: noon on 29 January is 28.5 days after 1
// January, so slot 4, and the next slot starts at day 35, 5 February. A slot is due when it is
// later than the last one claimed. With none claimed, slot 0 is still not due, so the first
// automatic check comes a full week after the anchor.
TEST(ScheduleTest, WeeklySlotsFromTheAnchor) {
  core::Time anchor = At("2024-01-01T00:00:00Z");
  struct Case {
    std::optional<std::int64_t> last;
    std::string now;
    bool due;
    std::int64_t slot;
    std::string next;
  } cases[] = {
      {std::nullopt, "2024-01-07T23:59:59Z", false, 0, "2024-01-08T00:00:00Z"},
      {std::nullopt, "2024-01-08T00:00:00Z", true, 1, "2024-01-15T00:00:00Z"},
      {1, "2024-01-14T00:00:00Z", false, 1, "2024-01-15T00:00:00Z"},
      {1, "2024-01-29T12:00:00Z", true, 4, "2024-02-05T00:00:00Z"},
      {4, "2024-01-29T12:00:00Z", false, 4, "2024-02-05T00:00:00Z"},
  };
  for (const Case& c : cases) {
    Schedule s = AutomaticSchedule(anchor, c.last, At(c.now));
    EXPECT_EQ(s.due, c.due) << c.now;
    EXPECT_EQ(s.slot, c.slot) << c.now;
    EXPECT_EQ(core::FormatRFC3339(s.next), c.next) << c.now;
  }
}

struct Answer {
  int status;
  std::string body, cache_control, allow;
};

// Calls the router directly, so a test needs neither a socket nor a running server.
Answer Serve(httpserver::Router& router, std::string method, std::string target,
             std::string body = "") {
  httpserver::Request r(std::move(method), std::move(target));
  r.SetBody(std::move(body));
  httpserver::Response w;
  router(w, r);
  return {w.Status(), w.Body(), w.SentHeader().Get("Cache-Control"),
          w.SentHeader().Get("Allow")};
}

// The state store is null, so neither reading the status nor a check may need the database in this
// mode. A check answers with the same NOT_CONFIGURED body as a plain read.
TEST(DevelopmentModeTest, NotConfiguredWithoutNetwork) {
  rfqproduct::Configure();
  auto handler = NewProductionHandler(
      "", [] { return std::string("/x/bin/bidhall"); }, nullptr, core::SystemClock::Instance());
  httpserver::Router router;
  handler->Register(router);
  const std::string status =
      "{\"data\":{\"installedVersion\":\"development\",\"installedCommit\":\"working-tree\","
      "\"target\":\"development\",\"releaseState\":\"NOT_CONFIGURED\",\"latestVersion\":null,"
      "\"downloadUrl\":null,\"packageSha256\":null,\"packageBytes\":null,\"publishedAt\":null,"
      "\"signatureVerified\":false,\"installationAnchor\":null,\"lastAutomaticCheckAt\":null,"
      "\"nextAutomaticCheckAt\":null}}\n";
  const std::string not_found = "{\"error\":{\"code\":\"NOT_FOUND\"}}\n";
  const std::string invalid = "{\"error\":{\"code\":\"INVALID_REQUEST\"}}\n";
  const std::string not_allowed = "Method Not Allowed\n";
  // The handlers' answers carry no-store; another method is the router's
  // plain-text 405 with the methods the path takes.
  struct Case {
    // A query is refused even when it is empty, as the target ending in a bare "?" shows. HEAD
    // reaches the handler and gets its 404 instead of the router's 405, in line with Allow naming
    // it beside GET. A check takes an empty or blank body; 1025 spaces are blank too, yet get 400,
    // so the length is limited apart from the content.
    std::string method, target, body;
    int status;
    std::string answer, cache_control, allow;
  } cases[] = {
      {"GET", "/api/v1/software-update", "", 200, status, "no-store", ""},
      {"POST", "/api/v1/software-update/check", " \n ", 200, status, "no-store", ""},
      {"POST", "/api/v1/software-update/check", "", 200, status, "no-store", ""},
      {"GET", "/api/v1/software-update?x=1", "", 404, not_found, "no-store", ""},
      {"GET", "/api/v1/software-update?", "", 404, not_found, "no-store", ""},
      {"HEAD", "/api/v1/software-update", "", 404, not_found, "no-store", ""},
      {"PUT", "/api/v1/software-update", "", 405, not_allowed, "", "GET, HEAD"},
      {"DELETE", "/api/v1/software-update", "", 405, not_allowed, "", "GET, HEAD"},
      {"PATCH", "/api/v1/software-update", "", 405, not_allowed, "", "GET, HEAD"},
      {"POST", "/api/v1/software-update", "", 405, not_allowed, "", "GET, HEAD"},
      {"GET", "/api/v1/software-update/check", "", 405, not_allowed, "", "POST"},
      {"PUT", "/api/v1/software-update/check", "", 405, not_allowed, "", "POST"},
      {"POST", "/api/v1/software-update/check", "{}", 400, invalid, "no-store", ""},
      {"POST", "/api/v1/software-update/check", "null", 400, invalid, "no-store", ""},
      {"POST", "/api/v1/software-update/check", std::string(1025, ' '), 400, invalid, "no-store",
       ""},
  };
  for (const Case& c : cases) {
    Answer a = Serve(router, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.answer) << c.method << " " << c.target;
    EXPECT_EQ(a.cache_control, c.cache_control) << c.method << " " << c.target;
    EXPECT_EQ(a.allow, c.allow) << c.method << " " << c.target;
  }
}

// Installed mode: metadata beside a program folder, a fake feed, the real
// state table.
class InstalledTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    rfqproduct::Configure();
    // mkdtemp rewrites the X characters in place, so it needs a writable array instead of a string
    // literal.
    char tmpl[] = "/tmp/update-test.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ + "/bin");
    WriteMetadata("1.4.0");
    // The suite's tests share one database, so the row goes back to its unchecked state before
    // each of them. Otherwise a slot claimed by one test would already be taken in the next.
    DbPool().InTx(core::Context(), [](database::Tx& tx) {
      tx.Exec("UPDATE software_update_state SET installation_anchor = '2024-01-01T00:00:00Z', "
              "last_automatic_slot = NULL, last_automatic_attempt_at = NULL, "
              "release_state = 'NOT_CHECKED', release_envelope = NULL");
    });
    feed_.status = 200;
    feed_.body = signer_.Envelope(Manifest("1.5.0"));
  }
  void TearDown() override { fs::remove_all(root_); }

  // Opening the stream truncates the file, and the temporary closes at the end of the statement,
  // so a handler reading afterwards sees the complete new version.
  void WriteMetadata(std::string version) {
    std::ofstream(root_ + "/metadata.json")
        << "{\"format\":\"orvaling-rfq-payload-metadata/v1\",\"productInternalName\":\""
        << product::Current().internal_name << "\",\"productDisplayName\":\"RFQ\","
        << "\"applicationVersion\":\"" << version << "\",\"commit\":\"" << std::string(40, 'c')
        << "\",\"target\":\"windows-x64\",\"databaseLoopbackPort\":15433}\n";
  }

  // The lambda reads feed_ at the moment of each fetch, so a test can change the feed after the
  // handler exists. Handlers of one test share store_ and fetches_, which lets a second one stand
  // for a restart or another process. They point into the fixture and must not outlive it.
  std::unique_ptr<Handler> NewHandler() {
    auto checker = std::make_shared<const ReleaseChecker>(
        "https://feed.test/rfq-releases/windows-x64/latest.json", signer_.PublicKey(),
        [this](const core::Context&, const httpclient::Request&) {
          ++fetches_;
          return feed_;
        });
    return std::make_unique<Handler>(
        "installed", [this] { return root_ + "/bin/bidhall"; }, checker, &store_, clock_);
  }

  // Read straight from the table, not from a handler: AVAILABLE:true means that state with an
  // envelope stored, CHECK_FAILED:false that state without one.
  std::string StoredState() {
    return DbPool().InTx(core::Context(), [](database::Tx& tx) {
      return tx.QueryOne("SELECT release_state || ':' || (release_envelope IS NOT NULL)::text "
                         "FROM software_update_state")
          .Text(0);
    });
  }

  std::string root_;
  // GoogleTest builds a new fixture object for each test, so each has its own key pair and a fetch
  // count that starts at zero.
  Signer signer_;
  httpclient::Response feed_;
  int fetches_ = 0;
  PostgresStateStore store_{DbPool()};
  // Two days after the anchor, still in slot 0, so no automatic check is due until a test moves
  // the clock.
  core::FakeClock clock_{At("2024-01-03T00:00:00Z")};
};

TEST_F(InstalledTest, ChecksStoreAndSurviveRestart) {
  auto h = NewHandler();
  h->Restore(core::Context());
  Status s = h->CurrentStatus();
  EXPECT_EQ(s.installedVersion, "1.4.0");
  EXPECT_EQ(s.releaseState, "NOT_CHECKED");
  EXPECT_EQ(core::FormatRFC3339(*s.nextAutomaticCheckAt), "2024-01-08T00:00:00Z");

  s = h->Check(core::Context());
  EXPECT_EQ(s.releaseState, "AVAILABLE");
  EXPECT_EQ(s.latestVersion, "1.5.0");
  EXPECT_EQ(s.packageBytes, 123456);
  EXPECT_TRUE(s.signatureVerified);
  EXPECT_EQ(StoredState(), "AVAILABLE:true");

  // A restart re-verifies the stored envelope.
  auto restarted = NewHandler();
  restarted->Restore(core::Context());
  EXPECT_EQ(restarted->CurrentStatus().releaseState, "AVAILABLE");
  EXPECT_EQ(restarted->CurrentStatus().latestVersion, "1.5.0");

  // A tampered feed fails the check and clears the stored result.
  feed_.body[feed_.body.find("1.5.0")] = '2';
  // One digit of the manifest has changed while the signature is still that of the old text, so
  // the two no longer match.
  s = h->Check(core::Context());
  EXPECT_EQ(s.releaseState, "CHECK_FAILED");
  EXPECT_FALSE(s.latestVersion);
  EXPECT_EQ(StoredState(), "CHECK_FAILED:false");

  // Up to date, then an older publishedAt than the one accepted: stale.
  WriteMetadata("1.5.0");
  feed_.body = signer_.Envelope(Manifest("1.5.0"));
  // h was built while the metadata said 1.4.0; UP_TO_DATE shows that a check reads the installed
  // version afresh.
  EXPECT_EQ(h->Check(core::Context()).releaseState, "UP_TO_DATE");
  ReleaseManifest older = Manifest("1.5.0");
  older.publishedAt = "2026-11-01T00:00:00Z";
  // This manifest is properly signed and differs from the accepted one only in its date, a month
  // earlier, so the date alone must fail it.
  feed_.body = signer_.Envelope(older);
  EXPECT_EQ(h->Check(core::Context()).releaseState, "CHECK_FAILED");
}

// The stored AVAILABLE was decided against 1.4.0. With 1.5.0 installed the same envelope no longer
// leads to that state, and Restore gives the result up instead of turning it into UP_TO_DATE. It
// reports this through the state, without throwing, and clears the envelope from the row.
TEST_F(InstalledTest, RestoreRejectsAChangedDecisionSilently) {
  NewHandler()->Check(core::Context());
  EXPECT_EQ(StoredState(), "AVAILABLE:true");
  WriteMetadata("1.5.0");  // upgraded in place
  auto h = NewHandler();
  h->Restore(core::Context());
  EXPECT_EQ(h->CurrentStatus().releaseState, "CHECK_FAILED");
  EXPECT_EQ(StoredState(), "CHECK_FAILED:false");
}

TEST_F(InstalledTest, EachWeeklySlotIsClaimedOnce) {
  auto h = NewHandler();
  EXPECT_EQ(core::FormatRFC3339(*h->CheckAutomatic(core::Context())), "2024-01-08T00:00:00Z");
  EXPECT_EQ(fetches_, 0);
  clock_.Set(At("2024-01-29T12:00:00Z"));
  // Slots 1 to 3 went by without a check, yet a single fetch covers them: the claim goes to the
  // current slot 4.
  EXPECT_EQ(core::FormatRFC3339(*h->CheckAutomatic(core::Context())), "2024-02-05T00:00:00Z");
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(StoredState(), "AVAILABLE:true");
  // A second handler (another process, say) finds the slot taken.
  EXPECT_EQ(core::FormatRFC3339(*NewHandler()->CheckAutomatic(core::Context())),
            "2024-02-05T00:00:00Z");
  // Still one: the claim lives in the table, so a handler that knows nothing of the first check
  // sees it too.
  EXPECT_EQ(fetches_, 1);
  Status s = h->CurrentStatus();
  EXPECT_EQ(core::FormatRFC3339(*s.lastAutomaticCheckAt), "2024-01-29T12:00:00Z");
  EXPECT_EQ(core::FormatRFC3339(*s.installationAnchor), "2024-01-01T00:00:00Z");
}

// The handler can be built and registered with unusable metadata; the failure shows when a request
// asks for the status, and the body gives no cause.
TEST_F(InstalledTest, BrokenMetadataAnswers500) {
  std::ofstream(root_ + "/metadata.json") << "{\"format\":\"x\"}";
  auto h = NewHandler();
  httpserver::Router router;
  h->Register(router);
  Answer a = Serve(router, "GET", "/api/v1/software-update");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "{\"error\":{\"code\":\"INTERNAL_ERROR\"}}\n");
}

}  // namespace
}  // namespace softwareupdate
