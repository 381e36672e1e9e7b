/*
 * Drives the suggestion routes end to end: requests go over loopback HTTP into a router, which
 * works on a migrated test database. The fixture records one LIST source and one work item, then
 * serves the routes with a fake that is both the AI provider and its model. A test scripts the
 * model's answer or error, posts to the source's suggestion route, and checks the HTTP answer,
 * what the model was asked and what a later GET lists. One test swaps the fake for the configured
 * provider, talking to a scripted chat server. Serve must run again to change the provider or the
 * acting user, while the fake's fields can change between requests.
 */
#include "internal/precon/suggestions.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/platform/core/actor.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/httpserver/server.h"
#include "internal/platform/json/value.h"
#include "internal/precon/documents.h"
#include "internal/precon/store.h"
#include "internal/precon/test_support.h"
#include "platform/ai/errors.h"
#include "tests/dbtest/dbtest.h"
#include "tests/fakes/chat_provider.h"

namespace precon {
namespace {

// Data needs a success body and Code an error body, because the result of Find is dereferenced
// without a check. Data returns a copy since the parsed document is a temporary that ends with the
// call.
struct Answer {
  int status = 0;
  std::string body;
  json::Value Data() const { return *json::Parse(body).Find("data"); }
  std::string Code() const { return json::Parse(body).Find("error")->Find("code")->Text(); }
};

// A model that answers the scripted JSON, or throws the scripted error, and
// keeps what it was asked.
class FakeModel final : public ai::ModelClient, public AIProvider {
 public:
  // The schema argument is ignored and the scripted answer is not checked against it, so whatever
  // a test scripts reaches the code that filters suggestions.
  void CompleteJSON(const core::Context& ctx, std::string_view schema_name, const json::Value&,
                    std::string_view system_prompt, const json::Value& input,
                    const ai::Target& target) const override {
    std::lock_guard lock(mu_);
    // Counted before the scripted error is thrown, so failed calls count too.
    ++calls;
    asked_schema = std::string(schema_name);
    asked_prompt = std::string(system_prompt);
    asked_input = json::Serialize(input);
    // Copied out because the context belongs to the request; without an attribution the previous
    // one stays in place.
    if (const ai::UsageAttribution* a = ai::UsageAttributionFrom(ctx)) attribution = *a;
    // The error is thrown on each call until the test resets it.
    if (error) throw *error;
    target(json::Parse(answer));
  }
  ModelChoice Model(const core::Context&) const override {
    // Thrown before any client is handed out, so an unconfigured request leaves the call count as
    // it was.
    if (unconfigured) throw core::Error(ai::ErrAINotConfigured);
    return {std::shared_ptr<const ai::ModelClient>(shared_from_this_), "gpt-test"};
  }

  // An ordinary member despite its name. SetUp fills it with a pointer that does not own the
  // object, so Model can return a client from a const method.
  std::shared_ptr<FakeModel> shared_from_this_;
  std::string answer = R"({"suggestions":[]})";
  std::optional<core::Error> error;
  bool unconfigured = false;
  mutable std::mutex mu_;
  mutable int calls = 0;
  mutable std::string asked_schema, asked_prompt, asked_input;
  mutable ai::UsageAttribution attribution;
};

class SuggestionsTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip in the base set-up does not end this function by itself; without the return, the
    // lines below would go on to use the database.
    if (IsSkipped()) return;
    model_ = std::make_shared<FakeModel>();
    // The empty deleter matters: an owning pointer stored inside its own object would keep the
    // count above zero, and the model would never be freed.
    model_->shared_from_this_ = std::shared_ptr<FakeModel>(model_.get(), [](FakeModel*) {});
    store_ = std::make_unique<Store>(DbPool(), clock_);
    documents_ = std::make_unique<Documents>(DbPool(), clock_);
    suggestions_ = std::make_unique<AISuggestions>(DbPool(), clock_);
    project_ = store_->CreateProject(ctx_, "Tower").id;
    user_ = core::Uuid::New();
    DbPool().WithConn(ctx_, [&](database::Conn& c) {
      c.Exec("INSERT INTO local_users (id, external_subject, display_name, local_role, "
             "created_at, updated_at) VALUES ($1::uuid, 'subject:' || $1, 'Ann', 'ADMIN', $2, $2)",
             user_, testing::T0());
      work_item_ = core::Uuid::New();
      c.Exec("INSERT INTO precon.work_items (id, project_id, code, name, specification, unit, "
             "dimension, scope, created_at) VALUES ($1::uuid, $2::uuid, 'W1', 'Rebar', 'SD420', "
             "'t', 'WEIGHT', '', $3)",
             work_item_, project_, testing::T0());
    });
    // Two rows with distinct locations, S!A2 and S!A3, which the scripted answers cite. Their cell
    // texts are what the quotes must match, so changing them breaks the expected counts and the
    // expected model input.
    list_ = Record("LIST", R"({"status":"SUCCEEDED","sheets":[{"sheet":"S","header":["n"],
      "rows":[{"location":"S!A2","cells":["Rebar","t","12.5"]},
              {"location":"S!A3","cells":["Concrete","m3"]}]}]})");
    Serve(model_);
  }
  // The handler captures the fixture and its router, so the server thread has to end while both
  // still exist.
  void TearDown() override { server_.Stop(); }

  // Stores a reading as if the reader had already produced it, and returns the id used as the
  // source id in the routes.
  core::Uuid Record(std::string kind, std::string_view reading) {
    ImportFile f;
    f.project_id = project_;
    f.source_type = std::move(kind);
    f.file_name = "f";
    f.digest = std::string(64, 'a');
    f.size = 1;
    f.stored_path = "/nowhere";
    f.actor = "Ann";
    return documents_->RecordReading(ctx_, f, ReaderOutput::FromText(reading), std::nullopt).id;
  }

  void Serve(std::shared_ptr<const AIProvider> ai, bool with_user = true) {
    // Stop comes first because the running handler calls through router_. The server's own Serve
    // also stops the old one, but only after the router here has been replaced.
    server_.Stop();
    router_ = std::make_unique<httpserver::Router>();
    RegisterSuggestions(*router_, *suggestions_, std::move(ai));
    // The port is ephemeral, so the base address is taken anew on each call.
    base_ = server_.Serve(
        [this, with_user](httpserver::Response& w, httpserver::Request& r) {
          // The padding is deliberate: the decision test expects the stored name to be "Ann".
          core::Context ctx = httpjson::WithActor(r.Context(), " Ann ");
          // Without this the request has an actor name but no user id, which a suggestion request
          // refuses with 422.
          if (with_user) ctx = core::WithActorID(ctx, user_);
          r.SetContext(ctx);
          (*router_)(w, r);
        });
  }

  Answer Get(const std::string& path) {
    auto r = client_.Get(ctx_, base_ + path);
    return {r.status, r.body};
  }
  Answer Post(const std::string& path, const std::string& body,
              const std::string& type = "application/json") {
    auto r = client_.Post(ctx_, base_ + path, type, body);
    return {r.status, r.body};
  }
  Answer Suggest(const core::Uuid& source) {
    // The body must be an empty JSON object; an empty string or an unknown member gets 400.
    return Post("sources/" + source.String() + "/ai-suggestions", "{}");
  }
  int64_t Runs() {
    return DbPool().WithConn(ctx_, [&](database::Conn& c) {
      return c.QueryOne("SELECT count(*) FROM precon.ai_suggestion_runs WHERE source_id = "
                        "$1::uuid", list_).Int64(0);
    });
  }

  core::Context ctx_;
  core::FakeClock clock_{testing::T0()};
  std::shared_ptr<FakeModel> model_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Documents> documents_;
  std::unique_ptr<AISuggestions> suggestions_;
  core::Uuid project_, user_, work_item_, list_;
  std::unique_ptr<httpserver::Router> router_;
  testing::LoopbackServer server_;
  std::string base_;
  httpclient::Client client_;
};

TEST_F(SuggestionsTest, KeepsOnlySuggestionsThatCiteTheDocument) {
  // Two of the eight survive. The first is kept with quote and text trimmed, and the SUMMARY is
  // kept because its quote matches the row's JSON text, quotation marks included. Dropped are the
  // MAPPING with unknown code W9, the MAPPING with no code, the quote "rebar" that differs in
  // case, the unknown location S!A9, the blank text and the blank quote.
  model_->answer = R"({"suggestions":[
    {"kind":"MAPPING","location":"S!A2","quote":" Rebar ","text":" maps ","workItemCode":"W1"},
    {"kind":"MAPPING","location":"S!A2","quote":"Rebar","text":"x","workItemCode":"W9"},
    {"kind":"MAPPING","location":"S!A2","quote":"Rebar","text":"x"},
    {"kind":"SUMMARY","location":"S!A3","quote":"\"Concrete\", \"m3\"","text":"sum","workItemCode":"W1"},
    {"kind":"MISSING","location":"S!A2","quote":"rebar","text":"case differs"},
    {"kind":"MISSING","location":"S!A9","quote":"Rebar","text":"no such location"},
    {"kind":"CONFLICT","location":"S!A2","quote":"Rebar","text":"  "},
    {"kind":"CONFLICT","location":"S!A2","quote":"   ","text":"blank quote"}]})";
  Answer run = Suggest(list_);
  ASSERT_EQ(run.status, 201) << run.body;
  EXPECT_EQ(run.Data().Find("kept")->Text(), "2");
  EXPECT_EQ(run.Data().Find("discarded")->Text(), "6");
  std::string run_id = run.Data().Find("runId")->Text();

  EXPECT_EQ(model_->asked_schema, "document_suggestions");
  // Pins the prompt's length in bytes, so an edit that changes it has to update this number.
  EXPECT_EQ(model_->asked_prompt.size(), 710u);
  // Each row is sent as JSON text with its sheet and header. The key order and spacing match
  // PostgreSQL's jsonb text form, and the quote "Concrete", "m3" above relies on that space after
  // the comma.
  EXPECT_EQ(model_->asked_input,
            R"({"sourceType":"LIST","locations":[)"
            R"({"location":"S!A2","text":"{\"cells\": [\"Rebar\", \"t\", \"12.5\"], \"sheet\": \"S\", \"header\": [\"n\"]}"},)"
            R"({"location":"S!A3","text":"{\"cells\": [\"Concrete\", \"m3\"], \"sheet\": \"S\", \"header\": [\"n\"]}"}],)"
            R"("workItems":[{"code":"W1","name":"Rebar","specification":"SD420","unit":"t"}]})");
  EXPECT_EQ(model_->attribution.actor_id, user_);
  // The model already sees the run id in its context, so the id has to be chosen before the call
  // and not when the run is stored.
  EXPECT_EQ(model_->attribution.logical_job_id.String(), run_id);
  EXPECT_EQ(model_->attribution.task_type, "DOCUMENT_SUGGESTIONS");
  EXPECT_EQ(model_->attribution.contract_version, "document-suggestions-v1");
  EXPECT_FALSE(model_->attribution.company_organization_id);

  auto list = Get("sources/" + list_.String() + "/ai-suggestions").Data().Items();
  ASSERT_EQ(list.size(), 2u);
  // Compares the whole item, which fixes the member order and the explicit nulls. The id and
  // requestedAt are taken from the answer itself, so their values are not tested here.
  EXPECT_EQ(json::Serialize(list[0]),
            R"({"id":")" + list[0].Find("id")->Text() + R"(","runId":")" + run_id +
                R"(","model":"gpt-test","kind":"MAPPING","location":"S!A2","quote":"Rebar",)"
                R"("text":"maps","workItemId":")" + work_item_.String() +
                R"(","status":"PENDING","finalText":null,"decidedBy":null,"decidedAt":null,)"
                R"("requestedAt":")" + list[0].Find("requestedAt")->Text() + R"("})");
  EXPECT_EQ(list[1].Find("kind")->Text(), "SUMMARY");
  // The SUMMARY named W1, yet it is kept without a work item link.
  EXPECT_TRUE(list[1].Find("workItemId")->IsNull());

  std::string first = "ai-suggestions/" + list[0].Find("id")->Text() + "/decision";
  std::string second = "ai-suggestions/" + list[1].Find("id")->Text() + "/decision";
  // The order matters. Both 422 steps must leave the first suggestion pending, or the ACCEPTED
  // step could not return 200; after that REJECTED meets a decided row and gets 409. An unknown id
  // also gives 409, and an unknown member gives 400 even though that suggestion is already
  // decided.
  struct Step {
    std::string path, body;
    int status;
  } steps[] = {
      {first, R"({"status":"MODIFIED","finalText":"   "})", 422},
      {first, R"({"status":"accepted"})", 422},
      {first, R"({"status":"ACCEPTED","finalText":"ignored"})", 200},
      {first, R"({"status":"REJECTED"})", 409},
      {second, R"({"status":"MODIFIED","finalText":" better "})", 200},
      {"ai-suggestions/" + core::Uuid::New().String() + "/decision", R"({"status":"REJECTED"})",
       409},
      {first, R"({"status":"REJECTED","other":1})", 400},
  };
  for (const auto& s : steps) {
    Answer a = Post(s.path, s.body);
    EXPECT_EQ(a.status, s.status) << s.body << " " << a.body;
  }
  EXPECT_EQ(Post(first, R"({"status":"REJECTED"})").Code(), "ALREADY_DECIDED");
  list = Get("sources/" + list_.String() + "/ai-suggestions").Data().Items();
  EXPECT_EQ(list[0].Find("status")->Text(), "ACCEPTED");
  // The final text sent with ACCEPTED is not stored, while the MODIFIED one below is stored
  // trimmed.
  EXPECT_TRUE(list[0].Find("finalText")->IsNull());
  EXPECT_EQ(list[0].Find("decidedBy")->Text(), "Ann");
  EXPECT_EQ(list[1].Find("status")->Text(), "MODIFIED");
  EXPECT_EQ(list[1].Find("finalText")->Text(), "better");

  // A later run lists first; an empty answer still stores its run.
  clock_.Advance(std::chrono::minutes(1));
  // Cites S!A3, which sorts after the earlier run's S!A2, so finding it first shows that run time
  // outranks location. Its PENDING status tells it apart from the earlier ones, which are decided.
  model_->answer = R"({"suggestions":[{"kind":"SUMMARY","location":"S!A3","quote":"m3","text":"t"}]})";
  ASSERT_EQ(Suggest(list_).status, 201);
  EXPECT_EQ(Get("sources/" + list_.String() + "/ai-suggestions").Data().Items()[0]
                .Find("status")->Text(), "PENDING");
  model_->answer = R"({"suggestions":[]})";
  Answer empty = Suggest(list_);
  ASSERT_EQ(empty.status, 201);
  EXPECT_EQ(empty.Data().Find("kept")->Text(), "0");
  EXPECT_EQ(empty.Data().Find("discarded")->Text(), "0");
  EXPECT_EQ(Runs(), 3);
  // Listing an unknown source gives an empty list, whereas asking for suggestions on one gives
  // 404.
  EXPECT_TRUE(Get("sources/" + core::Uuid::New().String() + "/ai-suggestions")
                  .Data().Items().empty());
}

TEST_F(SuggestionsTest, SpecificationSectionsAreCitedByCodeTitleAndBody) {
  core::Uuid spec = Record("SPEC", R"({"status":"SUCCEEDED","sections":[
    {"code":"3.1","title":"General","body":"Concrete 280.","location":"section 3.1"}]})");
  // The quote runs across the joins of the section text: code, a space, title, a line break, then
  // body. The \n is a JSON escape inside the raw string and becomes a real line break when parsed.
  model_->answer = R"({"suggestions":[
    {"kind":"SUMMARY","location":"section 3.1","quote":"3.1 General\nConcrete","text":"ok"}]})";
  Answer a = Suggest(spec);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Data().Find("kept")->Text(), "1");
  EXPECT_NE(model_->asked_input.find(R"("sourceType":"SPEC")"), std::string::npos);
}

TEST_F(SuggestionsTest, RefusalsAndModelFailures) {
  ImportFile f;
  f.project_id = project_;
  f.file_name = "m.ifc";
  f.digest = std::string(64, 'b');
  f.stored_path = "/nowhere";
  f.actor = "Ann";
  Sources sources(DbPool(), clock_);
  // Recorded through Sources, not Documents, so this version is not a LIST, DOCX or SPEC and
  // cannot be suggested on.
  core::Uuid ifc = sources.RecordObservation(ctx_, f, ReaderOutput::FromText(R"({"status":"SUCCEEDED"})"), std::nullopt).id;

  // Wrong sources fail the same way whether AI is configured or not.
  model_->unconfigured = true;
  // 422 and 404 instead of 503 show that the source is checked before the provider is asked for a
  // model.
  EXPECT_EQ(Suggest(ifc).status, 422);
  EXPECT_EQ(Suggest(core::Uuid::New()).status, 404);
  Answer off = Suggest(list_);
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.Code(), "AI_DISABLED");
  model_->unconfigured = false;

  // The AI error kinds map to 503 or 502 with their own codes; the last case is a plain error of
  // no AI kind and falls through to 500.
  struct Case {
    core::Error error;
    int status;
    std::string code;
  } cases[] = {
      {ai::KindError(ai::ErrModelUnavailable, "connection refused"), 503, "AI_UNAVAILABLE"},
      {ai::KindError(ai::ErrModelUnavailable, ai::ErrProviderTimeout), 503, "AI_UNAVAILABLE"},
      {core::Error(ai::ErrProviderSecretUnavailable), 503, "AI_UNAVAILABLE"},
      {ai::KindError(ai::ErrModelOutput, "not the schema"), 502, "AI_OUTPUT_INVALID"},
      {core::Error("finalize AI usage ledger: gone"), 500, "INTERNAL_ERROR"},
  };
  for (const auto& c : cases) {
    model_->error = c.error;
    Answer a = Suggest(list_);
    EXPECT_EQ(a.status, c.status) << c.error.Text();
    // The code is read only when the status matched, since an unexpected success body has no error
    // member to dereference.
    if (a.status == c.status) EXPECT_EQ(a.Code(), c.code);
  }
  model_->error.reset();
  // Five failed calls and the refused requests have left no run behind.
  EXPECT_EQ(Runs(), 0);

  std::string path = "sources/" + list_.String() + "/ai-suggestions";
  EXPECT_EQ(Post(path, "{}", "text/plain").status, 415);
  EXPECT_EQ(Post(path, "").status, 400);
  EXPECT_EQ(Post(path, R"({"x":1})").status, 400);
  Serve(model_, /*with_user=*/false);
  EXPECT_EQ(Suggest(list_).status, 422);
  // One call for each of the five error cases. The requests refused for their source, missing
  // setting, content type, body or missing user never reached the model.
  EXPECT_EQ(model_->calls, 5);
}

TEST_F(SuggestionsTest, ConfiguredProviderReachesAnOpenAICompatibleServer) {
  fakes::ChatProvider provider;
  fakes::ChatProvider::Chat chat;
  chat.content =
      R"({"suggestions":[{"kind":"MISSING","location":"S!A3","quote":"Concrete","text":"數量"}]})";
  provider.Script("/v1/chat/completions",
                  fakes::ChatProvider::Answer{.body = fakes::ChatProvider::ChatBody(chat)});
  // The null key reader stays in use for the successful call further down, so this endpoint has to
  // work without a key.
  Serve(NewConfiguredAI(DbPool(), nullptr));
  Answer off = Suggest(list_);
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.Code(), "AI_DISABLED");

  DbPool().WithConn(ctx_, [&](database::Conn& c) {
    // This is an update, so the configuration row must already exist. The routes are not served
    // again afterwards: the next request succeeds only because the setting is read anew each time.
    c.Exec("UPDATE ai_provider_configuration SET enabled = true, endpoint = $1, "
           "model = 'gpt-test', structured_text_verified_at = $2",
           provider.BaseURL() + "/v1", testing::T0());
  });
  Answer a = Suggest(list_);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Data().Find("kept")->Text(), "1");
  std::string sent = provider.Requests().at(0).body;
  EXPECT_NE(sent.find("document_suggestions"), std::string::npos);
  auto ledger = DbPool().WithConn(ctx_, [&](database::Conn& c) {
    return c.QueryOne("SELECT status, actor_id, logical_job_id::text, task_type FROM "
                      "ai_usage_ledger");
  });
  EXPECT_EQ(ledger.Text(0), "SUCCEEDED");
  EXPECT_EQ(ledger.Uuid(1), user_);
  // The ledger's job id equals the run id given to the client, which is what links recorded usage
  // to a stored run.
  EXPECT_EQ(ledger.Text(2), a.Data().Find("runId")->Text());
  EXPECT_EQ(ledger.Text(3), "DOCUMENT_SUGGESTIONS");
  auto list = Get("sources/" + list_.String() + "/ai-suggestions").Data().Items();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Find("model")->Text(), "gpt-test");
}

TEST(SchemaCatalogTest, OneEntryWithItsOwnCopyOfTheSchema) {
  auto entries = SchemaCatalog();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].function_name, "DOCUMENT_SUGGESTIONS");
  EXPECT_EQ(entries[0].schema_name, "document_suggestions");
  EXPECT_EQ(entries[0].schema_version, "document-suggestions-v1");
  EXPECT_FALSE(entries[0].requires_image);
  EXPECT_EQ(json::Serialize(entries[0].schema), json::Serialize(SuggestionSchema()));
  // Emptying the entry's schema must leave the shared one untouched; if both used the same
  // storage, the next line would see "{}".
  entries[0].schema.Members().clear();
  EXPECT_NE(json::Serialize(SuggestionSchema()), "{}");
}

}  // namespace
}  // namespace precon
