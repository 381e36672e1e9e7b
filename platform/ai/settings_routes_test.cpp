/*
 * Runs the settings routes behind a real HTTP server on the loopback address and checks what a
 * client sees. The fixture wires database-backed stores, an in-memory key store and two scripted
 * fakes, one for a chat provider and one for the gateway, into the routes; a test scripts a fake,
 * sends requests through Do and reads the JSON that comes back. The signed-in user travels in a
 * request header that the server's handler turns into the context's actor. Tests build on stored
 * state, so order matters: script the fake before posting a connection test, and pass that test
 * before enabling the setting.
 */
#include "platform/ai/settings_routes.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/core/actor.h"
#include "internal/platform/database/database.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/httpserver/server.h"
#include "platform/members/store.h"
#include "platform/ai/settings_test_support.h"
#include "tests/dbtest/dbtest.h"
#include "tests/fakes/chat_provider.h"

namespace ai {
namespace {

using core::Uuid;
using fakes::ChatProvider;
using fakes::OmniRoute;

// One instant serves both the Suite and the clock of the members store, so the two agree on the
// time.
const core::Time kT0 = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1};
// Do searches each response body for this exact text. A test that stores a key should use this
// one, since the search would not notice another value.
const std::string kKey = "sk-secret-key-1234";

// The members store seen as the routes' user reader, as start-up wires it.
class MembersUsers final : public ProviderSettingsUserReader {
 public:
  explicit MembersUsers(database::Pool& pool) : store_(pool, clock_) {}
  std::optional<SettingsUser> SettingsUserFor(
      const core::Context& ctx, const Uuid& id) const override {
    try {
      members::CurrentUser u = store_.CurrentUser(ctx, id);
      // Filled by position, so the order must follow the fields of SettingsUser. The first two are
      // both bool, and swapping them would compile and silently exchange the two administrator
      // rights.
      return SettingsUser{u.IsSystemAdministrator,
                          u.Permissions.CanManageCompanySettings,
                          u.CompanyAccessStage};
    } catch (const core::Error& e) {
      // Just this one error means "no such user" to the routes. Anything else is rethrown, so that
      // a failing database is not reported as a signed-out user.
      if (e.Is(members::ErrUnauthenticated)) return std::nullopt;
      throw;
    }
  }

 private:
  // Must stay declared before store_: members are built in declaration order, and store_ is
  // constructed from this clock.
  core::FakeClock clock_{kT0};
  // Mutable so that the const SettingsUserFor can call into it.
  mutable members::Store store_;
};

// Joins n quoted copies of speed with commas, putting the comma before each copy but the first:
// Samples(2) gives "speed","speed" and Samples(0) gives an empty string.
std::string Samples(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + "\"speed\"";
  return s;
}
// The answer the connection test accepts: ok true and 64 samples. ProviderFailuresChangeNothing
// shows that 63 samples, or ok false, is refused.
const std::string kPassing = R"({"ok":true,"sample":[)" + Samples(64) + "]}";

// What the tests keep of a response. Headers are dropped here because Do has already checked the
// content type.
struct Answer {
  int status = 0;
  std::string body;
};

// GoogleTest builds a new fixture for each test, so scripts, stored keys and routes held in its
// members do not carry over from one test to the next.
class ProviderSettingsRoutesTest : public settingstest::Suite {
 protected:
  ProviderSettingsRoutesTest() : Suite(kT0) {}

  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be checked here
    // before the database is touched. server_ then stays null, which TearDown allows for.
    if (IsSkipped()) return;
    ResetSettings();
    // The user Do sends by default. This one may manage the setting until a company becomes
    // ACTIVE; WhoMayManageTheSetting covers the change.
    admin_ = AddUser(true, "ADMIN", true, std::nullopt);

    ProviderSettingsDeps deps;
    deps.store = std::make_shared<ProviderConfigurationStore>(DbPool());
    // A second store object over the same pool: both read the same rows, so a save through the
    // first shows in the availability answer.
    deps.availability = std::make_shared<ProviderConfigurationStore>(DbPool());
    deps.users = std::make_shared<MembersUsers>(DbPool());
    // Shared with the fixture, so a test can put a key into the very store the routes use and look
    // at it afterwards.
    deps.secrets = secrets_;
    deps.catalog = [] {
      return std::vector<SchemaCatalogEntry>{
          {"DOCUMENT_SUGGESTIONS", "document_suggestions",
           "document-suggestions-v1", false,
           json::Parse(R"({"type":"object","required":[],"additionalProperties":false})")}};
    };
    // Requests for the gateway go to the fake, while the settings in the tests still name the
    // fixed endpoint on port 20128.
    deps.omniroute_base_url = gateway_.ChatBaseURL();
    deps.omniroute_models_url = gateway_.ModelsURL();
    // The routes object is a temporary that is gone after this statement. The handlers left in
    // router_ therefore depend on sharing ownership of its state, not on the object itself.
    ProviderSettingsRoutes(std::move(deps)).Register(router_);
    server_ = std::make_unique<httpserver::Server>(
        [this](httpserver::Response& w, httpserver::Request& r) {
          // Stands in for sign-in: the header's user id becomes the context's actor before the
          // router runs. Without the header no actor is set, and the routes answer
          // UNAUTHENTICATED.
          std::string user = r.Header().Get("X-Test-User");
          if (!user.empty())
            r.SetContext(core::WithActorID(r.Context(), Uuid::Parse(user)));
          router_(w, r);
        });
    // Port 0 lets the system choose a free port, so the base address can be built only after
    // Listen has returned.
    server_->Listen("127.0.0.1:0");
    base_ = "http://" + server_->Addr() + "/api/v1/";
    serving_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      // Shutdown has to come before join, because the thread sits in Serve until the server stops.
      // Leaving the thread unjoined would end the process when the fixture is destroyed.
      server_->Shutdown();
      serving_.join();
    }
  }

  // Sends one request and waits for its answer. With no user given it acts as admin_; a nil Uuid
  // sends no user header at all, which is how a test asks as nobody.
  Answer Do(const std::string& method, const std::string& path,
            std::string body = "", std::optional<Uuid> user = {}) {
    httpclient::Request req{method, base_ + path, {}, std::move(body)};
    Uuid who = user.value_or(admin_);
    if (!who.IsNil()) req.headers.push_back({"X-Test-User", who.String()});
    httpclient::Response r = client_.Do(ctx_, req);
    // Placed here so that each answer of each test is searched for the key, error answers
    // included.
    EXPECT_EQ(r.body.find(kKey), std::string::npos) << "the key leaked";
    if (r.status != 204 && method != "HEAD") {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
    return {r.status, r.body};
  }
  // For error answers only: it follows error and code without checking that they are there.
  std::string Code(const Answer& a) {
    return json::Parse(a.body).Find("error")->Find("code")->Text();
  }
  // The status check does not stop the test, so the body is printed on a mismatch and parsing
  // still goes on. The value is returned as a copy because the parsed document ends with the
  // statement.
  json::Value Data(const Answer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    return *json::Parse(a.body).Find("data");
  }

  // A connection-test body for the fake chat provider.
  std::string Candidate(const std::string& extra = "",
                       const std::string& model = "test-model") {
    // The extra text goes in just before the closing brace, so it must begin with a comma, as in
    // ,"apiKeyAction":"CLEAR". Without it the body names no key action, which counts as KEEP.
    return R"({"capability":"STRUCTURED_TEXT","adapter":"OPENAI_COMPATIBLE",)"
           R"("endpoint":")" + provider_.BaseURL() + R"(/v1","model":")" +
           model + R"(","authenticationMode":"NONE","disableThinking":true)" +
           extra + "}";
  }
  // The identity of TestBody as a PUT body.
  std::string PutBody(bool enabled, const std::string& extra = "") {
    // Endpoint, model, mode and thinking must stay equal to those in Candidate; otherwise enabling
    // after a passed test answers 409 instead of 200. Extra text is added as in Candidate, leading
    // comma included.
    return std::string(R"({"enabled":)") + (enabled ? "true" : "false") +
           R"(,"adapter":"OPENAI_COMPATIBLE","endpoint":")" +
           provider_.BaseURL() +
           R"(/v1","model":"test-model","authenticationMode":"NONE","disableThinking":true)" +
           extra + "}";
  }
  // The word default leaves the fake's own usage figures in place. An empty string replaces them,
  // which the first test uses for a provider that reports no usage.
  void ScriptChat(const std::string& content, std::string usage = "default") {
    ChatProvider::Chat chat;
    chat.content = content;
    if (usage != "default") chat.usage_json = usage;
    provider_.Script("/v1/chat/completions",
                     ChatProvider::Answer{.body = ChatProvider::ChatBody(chat)});
  }
  bool Available() {
    return Data(Do("GET", "ai-availability")).Find("structuredText")->Bool();
  }

  ChatProvider provider_;
  OmniRoute gateway_;
  std::shared_ptr<MemoryProviderSecretStore> secrets_ =
      std::make_shared<MemoryProviderSecretStore>();
  // The server's handler refers to this router, so it is declared before server_ and destroyed
  // after it.
  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;
  std::thread serving_;
  std::string base_;
  httpclient::Client client_;
  Uuid admin_;
};

// Read, test, enable, disable: the whole path against the fake provider.
TEST_F(ProviderSettingsRoutesTest, TestSavesVerifiedDisabledThenEnableMakesItAvailable) {
  json::Value seed = Data(Do("GET", "ai-provider-configuration"));
  EXPECT_EQ(json::Parse(Do("GET", "ai-provider-configuration").body)
                .Find("data")
                ->Find("updatedAt")
                ->IsNull(),
            true);
  EXPECT_FALSE(seed.Find("enabled")->Bool());

  ScriptChat(kPassing);
  json::Value passed = Data(Do("POST", "ai-provider-tests", Candidate()));
  EXPECT_EQ(passed.Find("capability")->Text(), "STRUCTURED_TEXT");
  EXPECT_EQ(passed.Find("structuredTextTest")->Text(), "PASSED");
  EXPECT_TRUE(passed.Find("tokensPerSecond")->IsNumber());
  // Refers into passed, which must stay alive and unchanged while saved is in use.
  const json::Value& saved = *passed.Find("configuration");
  EXPECT_FALSE(saved.Find("enabled")->Bool());
  EXPECT_EQ(saved.Find("model")->Text(), "test-model");
  EXPECT_FALSE(saved.Find("structuredTextVerifiedAt")->IsNull());
  EXPECT_EQ(saved.Find("updatedBy")->Text(), admin_.String());
  // Verification alone is not enough: the saved setting is still disabled, so availability stays
  // false until the PUT below enables it.
  EXPECT_FALSE(Available());

  // The request the provider got: the fixed task with the strict schema.
  auto sent = json::Parse(provider_.Requests().back().body);
  EXPECT_EQ(sent.Find("max_tokens")->Text(), "2048");
  EXPECT_EQ(sent.Find("response_format")->Find("json_schema")->Find("name")->Text(),
            "provider_structured_text_test");

  // Enabling repeats the tested identity; another model is a changed setting.
  Answer other = Do("PUT", "ai-provider-configuration",
                    PutBody(true).replace(PutBody(true).find("test-model"), 10,
                                          "other-model"));
  // The request above swaps the 10 characters of test-model and leaves the rest equal to the saved
  // setting, so the 409 comes from the model alone. The refusal costs nothing: the next PUT
  // enables without another connection test.
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(Code(other), "PROVIDER_CONFIGURATION_CHANGED");
  json::Value enabled = Data(Do("PUT", "ai-provider-configuration", PutBody(true)));
  EXPECT_TRUE(enabled.Find("enabled")->Bool());
  EXPECT_TRUE(Available());

  json::Value disabled = Data(Do("PUT", "ai-provider-configuration", PutBody(false)));
  EXPECT_FALSE(disabled.Find("enabled")->Bool());
  // Disabling keeps the time of verification, so availability has to look at the enabled flag and
  // not just at this field.
  EXPECT_FALSE(disabled.Find("structuredTextVerifiedAt")->IsNull());
  EXPECT_FALSE(Available());

  // A provider that reports no usage passes without a rate.
  ScriptChat(kPassing, "");
  EXPECT_TRUE(Data(Do("POST", "ai-provider-tests", Candidate()))
                  .Find("tokensPerSecond")
                  ->IsNull());
}

// Every failing provider answer maps to its status and code and leaves the
// stored setting as it was.
TEST_F(ProviderSettingsRoutesTest, ProviderFailuresChangeNothing) {
  // Saves a verified setting first, so that the comparison at the end has something to lose.
  // Comparing the whole body also catches a changed time or user.
  ScriptChat(kPassing);
  Data(Do("POST", "ai-provider-tests", Candidate()));
  const std::string before = Do("GET", "ai-provider-configuration").body;

  // Each of the two answers breaks one rule: the first has all 64 samples but ok false, the second
  // has ok true but one sample too few.
  ChatProvider::Chat wrong;
  wrong.content = R"({"ok":false,"sample":[)" + Samples(64) + "]}";
  ChatProvider::Chat short_sample;
  short_sample.content = R"({"ok":true,"sample":[)" + Samples(63) + "]}";
  // The provider's status is translated, not passed on: 401 and 403 both become 401, 400 and 404
  // become 422, and 500 becomes 502. An answer that arrives but fails the checks is a 502 with its
  // own code.
  const struct {
    ChatProvider::Answer answer;
    int status;
    std::string code;
  } cases[] = {
      {{.status = 401}, 401, "PROVIDER_AUTHENTICATION_FAILED"},
      {{.status = 403}, 401, "PROVIDER_AUTHENTICATION_FAILED"},
      {{.status = 429}, 429, "PROVIDER_QUOTA_EXCEEDED"},
      {{.status = 400}, 422, "PROVIDER_REJECTED"},
      {{.status = 404}, 422, "PROVIDER_REJECTED"},
      {{.status = 500}, 502, "PROVIDER_UNAVAILABLE"},
      {{.body = ChatProvider::ChatBody(wrong)}, 502, "PROVIDER_INVALID_OUTPUT"},
      {{.body = ChatProvider::ChatBody(short_sample)}, 502,
       "PROVIDER_INVALID_OUTPUT"},
      {{.body = "not json"}, 502, "PROVIDER_INVALID_OUTPUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + std::to_string(c.answer.status));
    provider_.Script("/v1/chat/completions", c.answer);
    // Each with another model, so that a save would show.
    Answer a = Do("POST", "ai-provider-tests", Candidate("", "new-model"));
    EXPECT_EQ(a.status, c.status) << a.body;
    // Compares the complete body, final line feed included, so no text from the provider can slip
    // into the answer unnoticed.
    EXPECT_EQ(a.body, "{\"error\":{\"code\":\"" + c.code + "\"}}\n");
  }
  EXPECT_EQ(Do("GET", "ai-provider-configuration").body, before);
}

// Bad requests answered before anything is stored or sent.
TEST_F(ProviderSettingsRoutesTest, RequestsRefused) {
  // Drops the closing brace and appends a model value of 4096 characters. That value alone uses up
  // the limit, so the body is too long whatever the length of the fake's address.
  const std::string big =
      PutBody(false).substr(0, PutBody(false).size() - 1) + ",\"model\":\"" +
      std::string(4096, 'm') + "\"}";
  // Malformed requests give 400, while well-formed ones with an unacceptable setting give 422,
  // under one code for the PUT and another for the connection test. A missing disableThinking
  // shows the difference: the PUT reads it as thinking on, which AGY refuses with 422, but the
  // connection test demands the member and answers 400. The rows expect the seeded setting, which
  // is why enabling asks for a test and does not report a changed setting.
  const struct {
    std::string name, method, path, body;
    int status;
    std::string code;
  } cases[] = {
      {"PUT without enabled", "PUT", "ai-provider-configuration",
       R"({"adapter":"OPENAI_COMPATIBLE"})", 400, "INVALID_REQUEST"},
      {"unknown member", "PUT", "ai-provider-configuration",
       PutBody(false, R"(,"extra":1)"), 400, "INVALID_REQUEST"},
      {"over 4096 bytes", "PUT", "ai-provider-configuration", big, 400,
       "INVALID_REQUEST"},
      {"trailing data", "PUT", "ai-provider-configuration",
       PutBody(false) + " {}", 400, "INVALID_REQUEST"},
      {"enable with a key", "PUT", "ai-provider-configuration",
       PutBody(true, R"(,"apiKey":"sk-x")"), 400, "INVALID_REQUEST"},
      {"enable with CLEAR", "PUT", "ai-provider-configuration",
       PutBody(true, R"(,"apiKeyAction":"CLEAR")"), 400, "INVALID_REQUEST"},
      {"enable before a test", "PUT", "ai-provider-configuration",
       PutBody(true), 422, "AI_PROVIDER_TEST_REQUIRED"},
      {"AGY thinking on", "PUT", "ai-provider-configuration",
       R"({"enabled":false,"adapter":"AGY_CLI","endpoint":"local://agy","model":"m","authenticationMode":"NONE"})",
       422, "INVALID_PROVIDER_CONFIGURATION"},
      {"OmniRoute trailing slash", "PUT", "ai-provider-configuration",
       R"({"enabled":false,"adapter":"OMNIROUTE","endpoint":"http://127.0.0.1:20128/v1/","model":"m","authenticationMode":"NONE"})",
       422, "INVALID_PROVIDER_CONFIGURATION"},
      {"bearer over plain HTTP to a public host", "PUT",
       "ai-provider-configuration",
       R"({"enabled":false,"endpoint":"http://llm.example.com/v1","model":"m","adapter":"OPENAI_COMPATIBLE","authenticationMode":"BEARER_API_KEY"})",
       422, "INVALID_PROVIDER_CONFIGURATION"},
      {"one of endpoint and model", "PUT", "ai-provider-configuration",
       R"({"enabled":false,"adapter":"OPENAI_COMPATIBLE","endpoint":"https://x.example.com","authenticationMode":"NONE"})",
       422, "INVALID_PROVIDER_CONFIGURATION"},
      {"other capability", "POST", "ai-provider-tests",
       R"({"capability":"STRUCTURED_IMAGE","adapter":"OPENAI_COMPATIBLE","disableThinking":true})",
       400, "INVALID_REQUEST"},
      {"test without disableThinking", "POST", "ai-provider-tests",
       R"({"capability":"STRUCTURED_TEXT","adapter":"OPENAI_COMPATIBLE","endpoint":"https://x.example.com","model":"m","authenticationMode":"NONE"})",
       400, "INVALID_REQUEST"},
      {"test with an empty model", "POST", "ai-provider-tests",
       Candidate("", ""), 422, "AI_PROVIDER_NOT_TESTABLE"},
      {"test of an invalid setting", "POST", "ai-provider-tests",
       R"({"capability":"STRUCTURED_TEXT","adapter":"OTHER","endpoint":"https://x.example.com","model":"m","authenticationMode":"NONE","disableThinking":true})",
       422, "AI_PROVIDER_NOT_TESTABLE"},
      {"bearer KEEP without a stored key", "POST", "ai-provider-tests",
       R"({"capability":"STRUCTURED_TEXT","adapter":"OPENAI_COMPATIBLE","endpoint":"https://x.example.com","model":"m","authenticationMode":"BEARER_API_KEY","disableThinking":true})",
       503, "PROVIDER_SECRET_UNAVAILABLE"},
      {"bearer REPLACE with a key ending in a line feed", "POST",
       "ai-provider-tests",
       R"({"capability":"STRUCTURED_TEXT","adapter":"OPENAI_COMPATIBLE","endpoint":"https://x.example.com","model":"m","authenticationMode":"BEARER_API_KEY","disableThinking":true,"apiKeyAction":"REPLACE","apiKey":"sk-x\n"})",
       400, "INVALID_REQUEST"},
      {"NONE with REPLACE", "POST", "ai-provider-tests",
       Candidate(R"(,"apiKeyAction":"REPLACE","apiKey":"sk-x")"), 400,
       "INVALID_REQUEST"},
      {"bearer with CLEAR", "POST", "ai-provider-tests",
       R"({"capability":"STRUCTURED_TEXT","adapter":"OPENAI_COMPATIBLE","endpoint":"https://x.example.com","model":"m","authenticationMode":"BEARER_API_KEY","disableThinking":true,"apiKeyAction":"CLEAR"})",
       400, "INVALID_REQUEST"},
      {"HEAD on the setting", "HEAD", "ai-provider-configuration", "", 405, ""},
      {"HEAD on availability", "HEAD", "ai-availability", "", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Do(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // The HEAD rows leave the code empty because their answers have no body to parse.
    if (!c.code.empty()) {
      EXPECT_EQ(Code(a), c.code);
    }
  }
  // Speaks for the rows that name the fake as endpoint. Those naming x.example.com are judged by
  // status and code alone.
  EXPECT_TRUE(provider_.Requests().empty());
  // The seeded, never-configured setting can be disabled as it is.
  EXPECT_EQ(Do("PUT", "ai-provider-configuration",
               R"({"enabled":false,"adapter":"OPENAI_COMPATIBLE","authenticationMode":"NONE","disableThinking":true})")
                .status,
            200);
  // A bearer setting on plain HTTP to this machine is a valid setting.
  EXPECT_EQ(Code(Do("PUT", "ai-provider-configuration",
                    R"({"enabled":false,"adapter":"OPENAI_COMPATIBLE","endpoint":"http://localhost:8080/v1","model":"m","authenticationMode":"BEARER_API_KEY","disableThinking":true})")),
            "PROVIDER_CONFIGURATION_CHANGED");
}

// Follows one stored key through four steps, each starting from what the last one left: kept, kept
// after a failure, cleared by the PUT, then stored again and cleared by a passed test.
TEST_F(ProviderSettingsRoutesTest, KeyActions) {
  // A passed test with KEEP on a keyless mode saves no key flag, even when a
  // key remains in the store.
  secrets_->Replace(ctx_, kKey);
  ScriptChat(kPassing);
  json::Value saved = Data(Do("POST", "ai-provider-tests", Candidate()));
  EXPECT_FALSE(saved.Find("configuration")->Find("hasApiKey")->Bool());
  EXPECT_EQ(secrets_->Read(ctx_), kKey);

  // A failed bearer test leaves the key store as it was.
  Answer failed = Do(
      "POST", "ai-provider-tests",
      R"({"capability":"STRUCTURED_TEXT","adapter":"OPENAI_COMPATIBLE","endpoint":"http://localhost:1/v1","model":"m","authenticationMode":"BEARER_API_KEY","disableThinking":true,"apiKey":"sk-other-key"})");
  // Nothing is expected to listen on port 1, so the request is accepted as well formed and then
  // fails at the connection. The new key it carries must not replace the stored one, because a key
  // action is applied after a pass.
  EXPECT_EQ(failed.status, 502) << failed.body;
  EXPECT_EQ(secrets_->Read(ctx_), kKey);

  // CLEAR disables, deletes the key and lowers the flag, whatever valid
  // identity the body carries.
  Exec("UPDATE ai_provider_configuration SET has_api_key = true");
  // The flag was raised by hand just before, since the keyless test above saved it as false and
  // CLEAR would have had nothing to lower.
  json::Value cleared = Data(Do(
      "PUT", "ai-provider-configuration",
      R"({"enabled":false,"adapter":"AGY_CLI","endpoint":"local://agy","model":"x","authenticationMode":"NONE","disableThinking":true,"apiKeyAction":"CLEAR"})"));
  EXPECT_FALSE(cleared.Find("hasApiKey")->Bool());
  // The body named the AGY adapter and model x, yet the setting saved by the earlier test is still
  // there: clearing does not take over the identity it is sent.
  EXPECT_EQ(cleared.Find("model")->Text(), "test-model");
  // Read throws when no key is stored, so the exception is the proof of deletion.
  EXPECT_THROW(secrets_->Read(ctx_), core::Error);

  // A passed test with CLEAR deletes a key stored again.
  secrets_->Replace(ctx_, kKey);
  // No new script is set, so the passing answer from the start of the test has to serve this
  // request too.
  Data(Do("POST", "ai-provider-tests", Candidate(R"(,"apiKeyAction":"CLEAR")")));
  EXPECT_THROW(secrets_->Read(ctx_), core::Error);
}

// The right to manage changes hands: before a company is bound the system administrator has it and
// the company's administrator is refused; once the company is ACTIVE it is the other way round.
TEST_F(ProviderSettingsRoutesTest, WhoMayManageTheSetting) {
  const Uuid org = Uuid::New();
  Uuid company_admin = AddUser(false, "ADMIN", true, org);
  Uuid member = AddUser(false, "MEMBER", true, org);
  const std::string path = "ai-provider-configuration";
  EXPECT_EQ(Do("GET", path).status, 200);
  EXPECT_EQ(Code(Do("GET", path, "", company_admin)), "FORBIDDEN");
  EXPECT_EQ(Code(Do("GET", path, "", Uuid())), "UNAUTHENTICATED");
  // The line above sends no user at all; this one sends a well-formed id that belongs to nobody.
  // The reader gives nullopt for it, and both cases end in the same code.
  EXPECT_EQ(Code(Do("GET", path, "", Uuid::New())), "UNAUTHENTICATED");
  EXPECT_EQ(Code(Do("GET", "ai-availability", "", Uuid())), "UNAUTHENTICATED");

  Bind(org, "ACTIVE");
  EXPECT_EQ(Do("GET", path, "", company_admin).status, 200);
  // No user is named, so this is admin_, who was allowed on the same path a moment ago.
  Answer refused = Do("GET", path);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":{\"code\":\"FORBIDDEN\"}}\n");
  EXPECT_EQ(Code(Do("GET", "ai-provider-schemas", "", member)), "FORBIDDEN");
  // Availability is for any signed-in user.
  EXPECT_EQ(Do("GET", "ai-availability", "", member).status, 200);
}

TEST_F(ProviderSettingsRoutesTest, OmniRouteModelsAndTest) {
  // Two models are offered but one is expected back: the gateway's own auto entry is left out of
  // the list.
  gateway_.Script("/v1/models",
                  ChatProvider::Answer{.body = OmniRoute::ModelsBody(
                                           {{"openai/gpt-4.1", "openai", "gpt-4.1"},
                                            {"auto", "omniroute", "auto"}})});
  EXPECT_EQ(Do("GET", "ai-provider-models").body,
            R"({"data":[{"id":"openai/gpt-4.1","ownedBy":"openai","root":"gpt-4.1"}]})"
            "\n");

  // Ends inside the open model string, so each use must append a model name followed by a closing
  // quote and brace.
  const std::string body =
      R"({"capability":"STRUCTURED_TEXT","adapter":"OMNIROUTE","endpoint":"http://127.0.0.1:20128/v1","authenticationMode":"NONE","disableThinking":true,"model":")";
  Answer unlisted = Do("POST", "ai-provider-tests", body + R"(openai/gpt-5"})");
  // The model is missing from the scripted list, so the candidate is refused as not testable. No
  // chat answer has been scripted at this point.
  EXPECT_EQ(unlisted.status, 422);
  EXPECT_EQ(Code(unlisted), "AI_PROVIDER_NOT_TESTABLE");

  // The candidate names openai/gpt-4.1 while the answer names gpt-4.1, the root listed for that
  // model, and the test passes.
  gateway_.Script("/v1/chat/completions", OmniRoute::Answered("gpt-4.1", kPassing));
  json::Value passed = Data(Do("POST", "ai-provider-tests", body + R"(openai/gpt-4.1"})"));
  EXPECT_EQ(passed.Find("configuration")->Find("adapter")->Text(), "OMNIROUTE");
  EXPECT_EQ(Data(Do("PUT", "ai-provider-configuration",
                    R"({"enabled":true,"adapter":"OMNIROUTE","endpoint":"http://127.0.0.1:20128/v1","model":"openai/gpt-4.1","authenticationMode":"NONE","disableThinking":true})"))
                .Find("enabled")
                ->Bool(),
            true);

  // Answers without the evidence headers fail the test.
  ChatProvider::Chat bare;
  // The same content that passed above, so the failure cannot come from the samples or the ok
  // value.
  bare.content = kPassing;
  gateway_.Script("/v1/chat/completions",
                  ChatProvider::Answer{.body = ChatProvider::ChatBody(bare)});
  EXPECT_EQ(Code(Do("POST", "ai-provider-tests", body + R"(openai/gpt-4.1"})")),
            "OMNIROUTE_PROTOCOL_INVALID");

  gateway_.Script("/v1/models", ChatProvider::Answer{.status = 401});
  Answer auth = Do("GET", "ai-provider-models");
  // A 401 from the gateway's model list becomes a 502 with its own code, unlike the connection
  // test of a direct provider, where a 401 stays a 401.
  EXPECT_EQ(auth.status, 502);
  EXPECT_EQ(Code(auth), "AI_PROVIDER_GATEWAY_AUTH_REQUIRED");
}

// A test overtaken by another save while the provider works saves nothing.
TEST_F(ProviderSettingsRoutesTest, OvertakenTestSavesNothing) {
  ChatProvider::Chat chat;
  chat.content = kPassing;
  // The long delay only holds the answer back until EndDelays is called below; the test is not
  // meant to wait it out.
  provider_.Script("/v1/chat/completions",
                   ChatProvider::Answer{.body = ChatProvider::ChatBody(chat),
                                        .delay = std::chrono::seconds(60)});
  Answer overtaken;
  std::thread test([&] { overtaken = Do("POST", "ai-provider-tests", Candidate()); });
  // Waits until the fake has received the request, which puts the connection test in the middle of
  // its provider call. Without this the PUT could finish before the test began, and nothing would
  // be overtaken.
  while (provider_.Requests().empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Answer disabled = Do(
      "PUT", "ai-provider-configuration",
      R"({"enabled":false,"adapter":"OPENAI_COMPATIBLE","authenticationMode":"NONE","disableThinking":true})");
  // The provider answers once the save is done, however long that took.
  provider_.EndDelays();
  // The other thread writes overtaken, so it may be read only after this join.
  test.join();
  EXPECT_EQ(disabled.status, 200);
  // The provider's answer was a passing one and the PUT repeated the seeded values, so the
  // conflict comes from a save having happened, not from a different setting.
  EXPECT_EQ(overtaken.status, 409);
  EXPECT_EQ(Code(overtaken), "PROVIDER_CONFIGURATION_CHANGED");
  json::Value now = Data(Do("GET", "ai-provider-configuration"));
  // Still the seeded empty model: the candidate's test-model was not stored.
  EXPECT_EQ(now.Find("model")->Text(), "");
  EXPECT_TRUE(now.Find("structuredTextVerifiedAt")->IsNull());
}

TEST_F(ProviderSettingsRoutesTest, SchemasListTheCatalog) {
  // Inside the schema the members come back in alphabetical order, although the catalog's text
  // begins with type. The outer members keep a fixed order of their own, and the exact comparison
  // holds both in place.
  EXPECT_EQ(Do("GET", "ai-provider-schemas").body,
            R"({"data":[{"functionName":"DOCUMENT_SUGGESTIONS","schemaName":"document_suggestions",)"
            R"("schemaVersion":"document-suggestions-v1","requiresImage":false,)"
            R"("schema":{"additionalProperties":false,"required":[],"type":"object"}}]})"
            "\n");
}

}  // namespace
}  // namespace ai
