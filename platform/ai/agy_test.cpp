#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/platform/json/value.h"
#include "internal/platform/process/process.h"
#include "internal/rfqproduct/rfqproduct.h"
#include "platform/ai/agy_adapter.h"
#include "platform/ai/agy_process.h"
#include "platform/ai/agy_session.h"
#include "tests/matchers/error_kind.h"

namespace ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using bhtest::Caught;

// True while `pid` is a live, non-zombie process.
bool Alive(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 &&
         stat[close + 2] != 'Z';
}

bool GoneSoon(int64_t pid) {
  for (int i = 0; i < 1000 && Alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !Alive(pid);
}

CompletionRequest Request() {
  CompletionRequest req;
  req.schema_name = "document_suggestions";
  req.schema = json::Parse(
      R"({"type":"object","required":["ok"],"properties":{"ok":{"type":"boolean"}}})");
  req.system_prompt = "Suggest <things> & more";
  req.input = json::Parse(R"({"rows":[1,2]})");
  return req;
}

class AGYTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    process::IgnoreSigpipe();
    rfqproduct::Configure();
    std::string path = std::string(BH_FAKES_DIR) + ":" + ::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
  }

  void SetUp() override {
    char dir[] = "/tmp/agy-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    tmp_ = dir;
    log_ = tmp_ / "agy.log";
    ::setenv("FAKE_AGY_LOG", log_.c_str(), 1);
    options_.workspace_root = (tmp_ / "data" / "ai-cli").string();
    options_.processes = &processes_;
    options_.sessions = &sessions_;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // One JSON record per start of the fake.
  std::vector<json::Value> Starts() const {
    std::vector<json::Value> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      out.push_back(json::Parse(line));
    }
    return out;
  }
  static int64_t Int(const json::Value& v, std::string_view name) {
    const json::Value* m = v.Find(name);
    return m == nullptr ? 0 : std::stoll(m->Text());
  }

  size_t Workspaces() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e :
         fs::directory_iterator(options_.workspace_root, ec)) {
      if (e.path().filename().string().starts_with("request-")) ++n;
    }
    return n;
  }

  // Every fake started (and its grandchild) has ended.
  void ExpectNoProcessLeft() {
    for (const auto& s : Starts()) {
      EXPECT_TRUE(GoneSoon(Int(s, "pid")));
      if (s.Find("grandchild")) {
        EXPECT_TRUE(GoneSoon(Int(s, "grandchild")));
      }
    }
  }

  CompletionMetadata Call(const std::string& model, core::Context ctx = {},
                          bool* ok = nullptr) {
    AGYAdapter adapter(model, options_);
    bool got = false;
    auto meta = adapter.CompleteJSON(ctx, Request(), [&](const json::Value& v) {
      got = json::ObjectReader(v, {"ok"}).Bool("ok").value_or(false);
    });
    if (ok) *ok = got;
    return meta;
  }

  fs::path tmp_;
  fs::path log_;
  static constexpr auto kStopGrace = 300ms;
  AGYProcessManager processes_{{.stop_grace = kStopGrace}};
  AGYSessionManager sessions_{{.processes = &processes_}};
  AGYOptions options_;
};

TEST_F(AGYTest, GoodExchangeAnswersWithARestrictedAgentAndCleanEnvironment) {
  ::setenv("DATABASE_URL", "postgres://app:secret@127.0.0.1/rfq", 1);
  ::setenv("RFQ_DATA_DIR", "/srv/rfq", 1);
  ::setenv("PGPASSWORD", "secret", 1);
  bool ok = false;
  auto meta = Call("good", {}, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(meta.usage.provider, "AGY_CLI");
  EXPECT_EQ(meta.usage.configured_model, "good");
  EXPECT_EQ(meta.usage.metadata, "REPORTED");
  EXPECT_EQ(meta.usage.input_tokens, 3);
  EXPECT_EQ(meta.usage.output_tokens, 5);
  EXPECT_EQ(meta.usage.total_tokens, 8);
  EXPECT_FALSE(meta.usage.reasoning_tokens);

  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  const json::Value& s = starts[0];
  std::vector<std::string> args;
  for (const auto& a : s.Find("args")->Items()) args.push_back(a.Text());
  EXPECT_EQ(args, (std::vector<std::string>{
                      "--agent", "rfq-response", "--sandbox",
                      "--disable-slash-commands", "--model", "good",
                      "--input-format", "stream-json", "--output-format",
                      "stream-json", "--json-schema",
                      R"({"properties":{"ok":{"type":"boolean"}},"required":["ok"],"type":"object"})",
                      "--print-timeout", "110s"}));
  EXPECT_TRUE(s.Find("leaked")->Items().empty()) << json::Serialize(s);
  EXPECT_TRUE(s.Find("cwd")->Text().starts_with(options_.workspace_root +
                                                "/request-"));
  EXPECT_EQ(s.Find("agent_md_mode")->Text(), "0o600");
  EXPECT_TRUE(s.Find("git")->Bool());
  EXPECT_EQ(s.Find("agent_md")->Text(),
            "---\nname: rfq-response\ndescription: Produce structured "
            "responses from supplied product data only.\ntools: []\n"
            "mainAgent: true\nsubagent: false\ncommandExecutionPolicy: off\n"
            "mcpServers: []\nskills: []\nplugins: []\n---\nUse only the "
            "supplied input. Return the requested structured response.\nDo "
            "not read files, run commands, browse, or call tools.\n");
  struct stat st;
  ASSERT_EQ(::stat(options_.workspace_root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Workspaces(), 0u);
  ExpectNoProcessLeft();
  EXPECT_FALSE(processes_.AdmissionClosed());
}

TEST_F(AGYTest, ProtocolFaultsFailAndLeaveNothingBehind) {
  struct Case {
    std::string model;
    const core::ErrorKind* kind;  // null: success
    std::chrono::milliseconds timeout{10s};
  } cases[] = {
      {"tools", &ErrAGYToolsUnrestricted},
      {"wrong-model", &ErrAGYToolsUnrestricted},
      {"no-tools", &ErrAGYToolsUnrestricted},
      {"double-init", &ErrAGYToolsUnrestricted},
      {"result-first", &ErrModelUnavailable},
      {"bad-status", &ErrModelUnavailable},
      {"oversize", &ErrModelOutput},
      {"early-exit", &ErrModelOutput},
      {"negative-usage", &ErrModelOutput},
      {"tail", &ErrModelOutput},
      // Long enough for the fake to start (and ignore SIGTERM) first on a
      // loaded machine.
      {"hang", &ErrProviderTimeout, 3s},
      {"ignore-term", &ErrProviderTimeout, 3s},
      {"grandchild", nullptr},
      {"response-text", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    std::filesystem::remove(log_);
    auto started = std::chrono::steady_clock::now();
    bool ok = false;
    auto err = Caught([&] {
      Call(c.model, core::Context().WithTimeout(c.timeout), &ok);
    });
    if (c.kind == nullptr) {
      EXPECT_FALSE(err) << err->Text();
      EXPECT_TRUE(ok);
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(*err, bhtest::HasKind(*c.kind));
    }
    if (c.kind == &ErrProviderTimeout) {
      EXPECT_THAT(*err, bhtest::HasKind(core::ErrDeadlineExceeded));
    }
    if (c.model == "ignore-term") {
      // Terminate first, then kill once the grace has passed.
      EXPECT_GE(std::chrono::steady_clock::now() - started, c.timeout + kStopGrace);
    }
    EXPECT_EQ(Starts().size(), 1u);
    EXPECT_EQ(Workspaces(), 0u);
    ExpectNoProcessLeft();
    EXPECT_FALSE(processes_.AdmissionClosed());
  }
}

TEST_F(AGYTest, MissingCliOrOptionLikeModelStartsNothing) {
  std::string saved_path = ::getenv("PATH");
  std::string saved_home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::setenv("PATH", "/usr/bin:/bin", 1);
  ::setenv("HOME", tmp_.c_str(), 1);
  auto missing = Caught([&] { Call("good"); });
  ::setenv("PATH", saved_path.c_str(), 1);
  ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_TRUE(missing);
  EXPECT_THAT(*missing, bhtest::HasKind(ErrModelUnavailable));
  EXPECT_EQ(missing->Text().rfind("local AI model is unavailable", 0), 0u);

  auto option = Caught([&] { Call("--help"); });
  ASSERT_TRUE(option);
  EXPECT_THAT(*option, bhtest::HasKind(ErrModelUnavailable));
  EXPECT_TRUE(Starts().empty());
  EXPECT_EQ(Workspaces(), 0u);
}

TEST_F(AGYTest, CallerCancellationIsReturnedAsIs) {
  auto [ctx, cancel] = core::Context().WithCancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  auto err = Caught([&, ctx = ctx] { Call("hang", ctx); });
  t.join();
  ASSERT_TRUE(err);
  EXPECT_THAT(*err, bhtest::HasKind(core::ErrCanceled));
  EXPECT_THAT(*err, ::testing::Not(bhtest::HasKind(ErrProviderTimeout)));
  EXPECT_EQ(Workspaces(), 0u);
  ExpectNoProcessLeft();
}

TEST(AGYProcessManagerTest, AdmissionIsLimitedAndFailsClosed) {
  AGYProcessManager m;
  std::vector<AGYAdmission> held;
  for (int i = 0; i < 4; ++i) held.push_back(m.Acquire(core::Context()));
  EXPECT_KIND(m.Acquire(core::Context()), ErrModelUnavailable);
  held.back().Release();
  held.back().Release();  // twice is harmless
  held.pop_back();
  held.push_back(m.Acquire(core::Context()));

  // An expired context fails before the table is looked at.
  auto expired = Caught(
      [&] { m.Acquire(core::Context().WithDeadline(std::chrono::steady_clock::now())); });
  ASSERT_TRUE(expired);
  EXPECT_THAT(*expired, bhtest::HasKind(ErrProviderTimeout));
  EXPECT_THAT(*expired, bhtest::HasKind(core::ErrDeadlineExceeded));
  EXPECT_THAT(*expired, ::testing::Not(bhtest::HasKind(ErrModelUnavailable)));

  m.FailClosed();
  EXPECT_TRUE(m.AdmissionClosed());
  for (const auto& a : held) EXPECT_TRUE(a.Context().Cancelled());
  held.clear();
  EXPECT_KIND(m.Acquire(core::Context()), ErrModelUnavailable);
}

// ---- sessions

class AGYSessionTest : public AGYTest {
 protected:
  std::string SessionCall(const std::string& key, const std::string& model,
                          core::Context ctx = {}) {
    AGYAdapter adapter(model, options_);
    std::string out;
    adapter.CompleteJSON(WithAGYConversationKey(ctx, key), Request(),
                         [&](const json::Value& v) { out = json::Serialize(v); });
    return out;
  }
};

TEST_F(AGYSessionTest, SameKeyReusesOneVerifiedProcess) {
  EXPECT_EQ(SessionCall("k", "good"), R"({"ok":true})");
  EXPECT_EQ(SessionCall("k", "good"), R"({"ok":true})");
  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_EQ(sessions_.Size(), 1u);
  int64_t first = Int(Starts()[0], "pid");
  EXPECT_TRUE(Alive(first));

  // Another model under the same key retires the old session.
  EXPECT_EQ(SessionCall("k", "good@2"), R"({"ok":true})");
  ASSERT_EQ(Starts().size(), 2u);
  EXPECT_TRUE(GoneSoon(first));
  EXPECT_EQ(sessions_.Size(), 1u);
  EXPECT_EQ(Workspaces(), 1u);
}

TEST_F(AGYSessionTest, FullTableEvictsTheLeastRecentlyUsedIdleSession) {
  for (std::string key : {"a", "b", "c", "d"}) SessionCall(key, "good");
  SessionCall("a", "good");  // "b" is now the oldest idle one
  EXPECT_EQ(Starts().size(), 4u);
  int64_t b = Int(Starts()[1], "pid");
  SessionCall("e", "good");
  EXPECT_TRUE(GoneSoon(b));
  EXPECT_EQ(sessions_.Size(), 4u);
  EXPECT_EQ(Workspaces(), 4u);
}

TEST_F(AGYSessionTest, BusySessionsRefuseAFifthKey) {
  std::vector<std::thread> callers;
  std::atomic<int> timed_out = 0;
  for (std::string key : {"a", "b", "c", "d"}) {
    callers.emplace_back([&, key] {
      // Held until all four have started and the fifth was refused, even
      // when starting them is slow on a loaded machine.
      auto err = Caught([&] {
        SessionCall(key, "hang", core::Context().WithTimeout(5s));
      });
      if (err && err->Is(ErrProviderTimeout)) ++timed_out;
    });
  }
  for (int i = 0; i < 2000 && Starts().size() < 4; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Starts().size(), 4u);
  auto err = Caught([&] { SessionCall("e", "good"); });
  ASSERT_TRUE(err);
  EXPECT_THAT(*err, bhtest::HasKind(ErrModelUnavailable));
  for (auto& t : callers) t.join();
  EXPECT_EQ(timed_out, 4);
  // Abandoned sessions are dropped with their processes and workspaces.
  EXPECT_EQ(sessions_.Size(), 0u);
  EXPECT_EQ(Workspaces(), 0u);
  ExpectNoProcessLeft();
}

TEST_F(AGYSessionTest, ProtocolFaultsEndTheSession) {
  struct Case {
    std::string model;
    int good_calls;
    const core::ErrorKind* kind;
  } cases[] = {
      {"double-init", 0, &ErrAGYToolsUnrestricted},
      {"tools", 0, &ErrAGYToolsUnrestricted},
      {"session-reinit", 1, &ErrModelOutput},
      {"oversize", 0, &ErrModelOutput},
      {"early-exit", 0, &ErrModelOutput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    std::filesystem::remove(log_);
    for (int i = 0; i < c.good_calls; ++i) SessionCall("k", c.model);
    auto err = Caught([&] { SessionCall("k", c.model); });
    ASSERT_TRUE(err);
    EXPECT_THAT(*err, bhtest::HasKind(*c.kind));
    for (int i = 0; i < 200 && sessions_.Size() > 0; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sessions_.Size(), 0u);
    for (int i = 0; i < 200 && Workspaces() > 0; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Workspaces(), 0u);
    ExpectNoProcessLeft();
  }
  EXPECT_FALSE(sessions_.Closed());
}

TEST_F(AGYSessionTest, IdleSessionEnds) {
  AGYSessionManager sessions({.idle = 200ms, .processes = &processes_});
  options_.sessions = &sessions;
  SessionCall("k", "grandchild");
  EXPECT_EQ(sessions.Size(), 1u);
  for (int i = 0; i < 300 && sessions.Size() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sessions.Size(), 0u);
  for (int i = 0; i < 200 && Workspaces() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Workspaces(), 0u);
  ExpectNoProcessLeft();
}

}  // namespace
}  // namespace ai
