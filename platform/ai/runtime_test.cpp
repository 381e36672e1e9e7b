/*
 * Checks which settings count as usable, how the runtime turns a setting into a client, and what a
 * call leaves in the ledger. Most of it runs on in-memory readers and a ledger that keeps its
 * records in vectors, with a fake provider answering over HTTP. A test changes the setting between
 * snapshots and then looks at the requests the provider received. The last test swaps in the
 * PostgreSQL ledger and reads the rows back.
 */
#include "platform/ai/runtime.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/platform/database/database.h"
#include "platform/ai/ledger.h"
#include "platform/ai/omniroute.h"
#include "tests/dbtest/dbtest.h"
#include "tests/fakes/chat_provider.h"
#include "tests/matchers/error_kind.h"

namespace ai {
namespace {

using core::Uuid;
using fakes::ChatProvider;

// One fixed instant, so that neither the settings nor the inserted user depend on the system
// clock.
const core::Time kT0 = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1};

using bhtest::Caught;

// In-memory stand-ins for the setting store and the key store.
class MemorySetting final : public ProviderConfigurationReader {
 public:
  // The lock also covers the failure path, and it is released when the exception leaves. The read
  // is counted before the failure is decided, so failed reads count too.
  ProviderConfiguration Read(const core::Context&) const override {
    std::lock_guard lock(mu_);
    ++reads;
    if (fail) throw core::Error("setting read failed");
    return setting;
  }
  void Set(ProviderConfiguration s) {
    std::lock_guard lock(mu_);
    setting = std::move(s);
  }
  mutable std::mutex mu_;
  ProviderConfiguration setting;
  bool fail = false;
  mutable int reads = 0;
};

class MemoryKey final : public ProviderSecretReader {
 public:
  // An empty key plays the failing key store. The message carries a path on purpose, so that a
  // test can show it does not reach the caller.
  std::string Read(const core::Context&) const override {
    ++reads;
    if (key.empty()) throw core::Error("no key in /secret/path");
    return key;
  }
  std::string key;
  mutable int reads = 0;
};

// Despite its name it keeps what it is given, in call order. When calls run one after another, the
// pending record and the final record at the same index belong to the same call.
class NullLedger final : public UsageLedger {
 public:
  void CreatePending(const core::Context&, const UsageAttempt& a) override {
    pending.push_back(a);
  }
  void Finalize(const core::Context&, const UsageFinalization& f) override {
    finals.push_back(f);
  }
  std::vector<UsageAttempt> pending;
  std::vector<UsageFinalization> finals;
};

// Fills in just what SettingUsable asks for in mode NONE. A test that wants a bearer key has to
// set both the mode and has_api_key.
ProviderConfiguration Usable(std::string endpoint,
                             std::string model = "gpt-test") {
  ProviderConfiguration s;
  s.enabled = true;
  s.adapter = "OPENAI_COMPATIBLE";
  s.endpoint = std::move(endpoint);
  s.model = std::move(model);
  s.authentication_mode = "NONE";
  s.disable_thinking = false;
  s.structured_text_verified_at = kT0;
  return s;
}

const json::Value kSchema =
    json::Parse(R"({"type":"object","properties":{"n":{"type":"integer"}}})");

// New ids on each call make every attempt a job of its own; a test that needs to find its rows
// again builds the attribution itself.
core::Context Attributed() {
  return WithUsageAttribution(core::Context(),
                              {.actor_id = Uuid::New(),
                               .logical_job_id = Uuid::New(),
                               .task_type = "DOCUMENT_SUGGESTIONS",
                               .contract_version = "document-suggestions-v1"});
}

// Builds a reader over the answer but takes no value from it, for tests that look at the request,
// the ledger or the error instead.
Target Ignore() {
  return [](const json::Value& v) { json::ObjectReader(v, {"n"}); };
}

TEST(SettingUsableTest, Rules) {
  struct Case {
    std::string name;
    std::function<void(ProviderConfiguration&)> edit;
    bool usable;
  };
  // Each edit changes a setting that is usable to begin with, so a false result comes from that
  // edit alone. The bearer cases on OMNIROUTE and AGY_CLI also set has_api_key, which leaves the
  // adapter as the reason for the refusal.
  std::vector<Case> cases{
      {"usable", [](auto&) {}, true},
      {"disabled", [](auto& s) { s.enabled = false; }, false},
      {"unknown adapter", [](auto& s) { s.adapter = "OTHER"; }, false},
      {"never tested", [](auto& s) { s.structured_text_verified_at.reset(); },
       false},
      {"no endpoint", [](auto& s) { s.endpoint = ""; }, false},
      {"no model", [](auto& s) { s.model = ""; }, false},
      {"unknown mode", [](auto& s) { s.authentication_mode = "BASIC"; }, false},
      {"bearer with key",
       [](auto& s) {
         s.authentication_mode = "BEARER_API_KEY";
         s.has_api_key = true;
       },
       true},
      {"bearer without key",
       [](auto& s) { s.authentication_mode = "BEARER_API_KEY"; }, false},
      {"bearer on OmniRoute",
       [](auto& s) {
         s.adapter = "OMNIROUTE";
         s.authentication_mode = "BEARER_API_KEY";
         s.has_api_key = true;
       },
       false},
      {"bearer on AGY",
       [](auto& s) {
         s.adapter = "AGY_CLI";
         s.authentication_mode = "BEARER_API_KEY";
         s.has_api_key = true;
       },
       false},
      {"AGY", [](auto& s) { s.adapter = "AGY_CLI"; }, true},
  };
  for (const auto& c : cases) {
    // Built afresh for each case so that edits do not add up. The address is not contacted, as the
    // rule asks only that it is not empty.
    ProviderConfiguration s = Usable("http://127.0.0.1:1/v1");
    c.edit(s);
    EXPECT_EQ(SettingUsable(s), c.usable) << c.name;
  }
}

TEST(ConfiguredModelRuntimeTest, SnapshotReadsSettingAndKeyEveryTime) {
  ChatProvider provider;
  ChatProvider::Chat chat;
  chat.content = R"({"n":1})";
  provider.Script("/v1/chat/completions",
                  ChatProvider::Answer{.body = ChatProvider::ChatBody(chat)});
  auto setting = std::make_shared<MemorySetting>();
  auto key = std::make_shared<MemoryKey>();
  auto ledger = std::make_shared<NullLedger>();
  TaskContracts contracts;
  contracts.versions["known"] = "known-v1";
  contracts.token_limits["known"] = 123;
  // The null factory selects the default one, so these snapshots build the real OpenAI-compatible
  // adapter against the fake provider.
  ConfiguredModelRuntime runtime(setting, key, ledger, nullptr, contracts,
                                 nullptr);

  // Not usable, then the reader's own error, then a bearer key that cannot be
  // read.
  setting->Set(Usable(provider.BaseURL() + "/v1"));
  setting->setting.structured_text_verified_at.reset();
  auto err = Caught([&] { runtime.Snapshot(core::Context()); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrAINotConfigured));
  // The setting is still unusable here, so getting the reader's text and not ErrAINotConfigured
  // shows that the read comes first.
  setting->fail = true;
  err = Caught([&] { runtime.Snapshot(core::Context()); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "setting read failed");
  setting->fail = false;
  // The setting claims a stored key while the key reader holds none, so it passes the usability
  // check and fails at the key read.
  ProviderConfiguration bearer = Usable("https://api.example.com/v1");
  bearer.authentication_mode = "BEARER_API_KEY";
  bearer.has_api_key = true;
  setting->Set(bearer);
  err = Caught([&] { runtime.Snapshot(core::Context()); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrProviderSecretUnavailable));
  EXPECT_FALSE(err->Is(ErrAINotConfigured));
  // Comparing the whole text shows that the path in the key reader's message was left out.
  EXPECT_EQ(err->Text(), "AI provider secret unavailable");
  // Without a secret reader the outcome must be the same as with one that fails.
  ConfiguredModelRuntime keyless(setting, nullptr, ledger, nullptr, contracts,
                                 nullptr);
  err = Caught([&] { keyless.Snapshot(core::Context()); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrProviderSecretUnavailable));

  // A usable setting: the schema's contract reaches the adapter; an unlisted
  // schema gets the default limit.
  setting->Set(Usable(provider.BaseURL() + "/v1", "first-model"));
  // Snapshot gets a plain context; the attribution is needed only in the call, where the ledger
  // records it.
  runtime.Snapshot(core::Context())
      ->CompleteJSON(Attributed(), "known", kSchema, "p", {}, Ignore());
  runtime.Snapshot(core::Context())
      ->CompleteJSON(Attributed(), "unlisted", kSchema, "p", {}, Ignore());
  // The setting changes between two calls: the second uses the new model.
  setting->Set(Usable(provider.BaseURL() + "/v1", "second-model"));
  runtime.Snapshot(core::Context())
      ->CompleteJSON(Attributed(), "known", kSchema, "p", {}, Ignore());
  auto got = provider.Requests();
  // Only the three calls reached the provider: the snapshots that failed sent nothing.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].body.find(R"("max_tokens":123,)"), std::string::npos);
  EXPECT_NE(got[0].body.find(R"("model":"first-model")"), std::string::npos);
  // The limit of 123 belongs to the schema "known"; the unlisted one falls back to the adapter's
  // 4000.
  EXPECT_NE(got[1].body.find(R"("max_tokens":4000,)"), std::string::npos);
  EXPECT_NE(got[2].body.find(R"("model":"second-model")"), std::string::npos);
  // The failed snapshots left no pending record either, since a record starts with a call and not
  // with a snapshot.
  ASSERT_EQ(ledger->pending.size(), 3u);
  EXPECT_EQ(ledger->pending[2].provider, "OPENAI_COMPATIBLE");
  EXPECT_EQ(ledger->pending[2].configured_model, "second-model");
  EXPECT_EQ(ledger->finals[2].status, "SUCCEEDED");
}

TEST(ConfiguredModelRuntimeTest, FactoryPicksTheAdapterByName) {
  fakes::OmniRoute gateway;
  gateway.Script("/v1/chat/completions",
                 fakes::OmniRoute::Answered("llama", R"({"n":2})"));
  auto setting = std::make_shared<MemorySetting>();
  auto ledger = std::make_shared<NullLedger>();
  int agy_built = 0;
  // Which adapter it returns does not matter, because the test counts the builds and makes no call
  // through it.
  AdapterFactory agy =
      [&](const ProviderConfiguration&,
          const std::string&) -> std::shared_ptr<const ProviderAdapter> {
    ++agy_built;
    return std::shared_ptr<const ProviderAdapter>(
        NewOmniRouteAdapter("x", true));
  };
  ConfiguredModelRuntime runtime(
      setting, nullptr, ledger, nullptr, {},
      DefaultAdapterFactory(agy, gateway.ChatBaseURL()));
  // The endpoint must not be empty or the setting would be unusable, but its value has no effect:
  // the request goes to the gateway address given to the factory. The scripted evidence names
  // "llama", the root of local/llama, so the answer is accepted.
  ProviderConfiguration s = Usable("ignored", "local/llama");
  s.adapter = "OMNIROUTE";
  setting->Set(s);
  int n = 0;
  runtime.Snapshot(core::Context())
      ->CompleteJSON(Attributed(), "s", kSchema, "p", {},
                     [&](const json::Value& v) {
                       n = int(*json::ObjectReader(v, {"n"}).Int("n"));
                     });
  EXPECT_EQ(n, 2);
  ASSERT_EQ(ledger->finals.size(), 1u);
  EXPECT_EQ(ledger->pending[0].provider, "OMNIROUTE");
  EXPECT_EQ(ledger->finals[0].usage.provider, "OMNIROUTE");

  s.adapter = "AGY_CLI";
  setting->Set(s);
  // No call follows; the count of one below shows that the adapter is built during Snapshot.
  runtime.Snapshot(core::Context());
  EXPECT_EQ(agy_built, 1);

  ConfiguredModelRuntime without_agy(setting, nullptr, ledger, nullptr, {},
                                     DefaultAdapterFactory());
  // Both steps sit inside the lambda, but the failure comes from the call: the placeholder adapter
  // is built without error and throws when used.
  auto err = Caught([&] {
    without_agy.Snapshot(core::Context())
        ->CompleteJSON(Attributed(), "s", kSchema, "p", {}, Ignore());
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrModelUnavailable));
  // The ledger is shared with the first runtime, so the newest record is the one to look at.
  // FAILED shows that a missing adapter still closes its attempt.
  EXPECT_EQ(ledger->finals.back().status, "FAILED");
}

class RuntimeLedgerTest : public dbtest::MigratedSuite {};

// The whole path against the database: a schema-valid answer is decoded and
// leaves a SUCCEEDED row with the reported usage.
TEST_F(RuntimeLedgerTest, AnswerLeavesASucceededRow) {
  core::Context ctx;
  Uuid actor = Uuid::New();
  // The actor gets its row in local_users before the calls, whose ledger rows carry the same id.
  DbPool().WithConn(ctx, [&](database::Conn& c) {
    c.Exec(
        "INSERT INTO local_users (id, external_subject, display_name, "
        "local_role,"
        " created_at, updated_at) VALUES ($1, 'subject:runtime', 'Ann', "
        "'ADMIN', $2, $2)",
        actor, kT0);
  });
  ChatProvider provider;
  ChatProvider::Chat chat;
  chat.content = R"({"n":7})";
  chat.id = "req-42";
  chat.model = "gpt-test-2026";
  // The answers are used in order: the first call succeeds and the second meets status 429.
  provider.Script("/v1/chat/completions",
                  {ChatProvider::Answer{.body = ChatProvider::ChatBody(chat)},
                   ChatProvider::Answer{.status = 429}});
  auto setting = std::make_shared<MemorySetting>();
  setting->Set(Usable(provider.BaseURL() + "/v1"));
  // In the contracts the first inner braces hold the versions and the second, empty ones the token
  // limits, so the adapter's default limit applies.
  ConfiguredModelRuntime runtime(
      setting, nullptr, std::make_shared<PostgresUsageLedger>(DbPool()),
      nullptr, {{{"document_suggestions", "document-suggestions-v1"}}, {}},
      nullptr);
  Uuid job = Uuid::New();
  // Both calls share this context and so the same job id, which lets one query find both rows.
  core::Context call = WithUsageAttribution(
      ctx, {.actor_id = actor,
            .logical_job_id = job,
            .task_type = "DOCUMENT_SUGGESTIONS",
            .contract_version = "document-suggestions-v1"});
  int n = 0;
  runtime.Snapshot(ctx)->CompleteJSON(
      call, "document_suggestions", kSchema, "p", {},
      [&](const json::Value& v) {
        n = int(*json::ObjectReader(v, {"n"}).Int("n"));
      });
  EXPECT_EQ(n, 7);
  // A new snapshot reads the same setting again, so the different outcome comes from the second
  // scripted answer alone.
  auto err = Caught([&] {
    runtime.Snapshot(ctx)->CompleteJSON(call, "document_suggestions", kSchema,
                                        "p", {}, Ignore());
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrProviderQuota));

  auto rows = DbPool().WithConn(ctx, [&](database::Conn& c) {
    // Status breaks a tie when both attempts started at the same recorded time: in descending
    // order SUCCEEDED comes before FAILED, so the rows keep the order of the calls.
    return c.Exec(
        "SELECT status, provider, configured_model, resolved_model, "
        "provider_request_id,"
        " metadata_status, failure_code, input_tokens, output_tokens, "
        "total_tokens, task_type,"
        " contract_version, actor_id, logical_job_id"
        " FROM ai_usage_ledger WHERE logical_job_id = $1 ORDER BY started_at, "
        "status DESC",
        job);
  });
  ASSERT_EQ(rows.size(), 2u);
  auto ok = rows[0];
  EXPECT_EQ(ok.Text("status"), "SUCCEEDED");
  EXPECT_EQ(ok.Text("provider"), "OPENAI_COMPATIBLE");
  EXPECT_EQ(ok.Text("configured_model"), "gpt-test");
  EXPECT_EQ(ok.Text("resolved_model"), "gpt-test-2026");
  EXPECT_EQ(ok.Text("provider_request_id"), "req-42");
  EXPECT_EQ(ok.Text("metadata_status"), "REPORTED");
  // The test sets no token counts, so 11 and 7 come from the fake provider's usage block, and 18
  // is their sum.
  EXPECT_EQ(ok.Int64("input_tokens"), 11);
  EXPECT_EQ(ok.Int64("output_tokens"), 7);
  EXPECT_EQ(ok.Int64("total_tokens"), 18);
  EXPECT_EQ(ok.Text("task_type"), "DOCUMENT_SUGGESTIONS");
  EXPECT_EQ(ok.Uuid("actor_id"), actor);
  auto failed = rows[1];
  EXPECT_EQ(failed.Text("status"), "FAILED");
  // The ledger's code is coarser than the error: the caller can recognise ErrProviderQuota, while
  // the row says that the model was unavailable.
  EXPECT_EQ(failed.Text("failure_code"), "MODEL_UNAVAILABLE");
  // The failed attempt brought no usage report, so the column stays null and does not hold a
  // status of its own.
  EXPECT_TRUE(failed.IsNull("metadata_status"));
}

}  // namespace
}  // namespace ai
