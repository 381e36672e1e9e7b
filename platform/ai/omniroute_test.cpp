/*
 * Drives the OmniRoute adapter, its evidence check and its catalog reader through the outcomes a
 * caller must be able to tell apart. The adapter and catalog tests script answers into a fake
 * gateway, make the call over HTTP, and compare the error or the result with what is expected. The
 * evidence rules skip the network: they call the check directly on header lists that differ from
 * one accepted list in a single field. Errors are collected with Caught, so a test can look at
 * both the text and the kind of a failure.
 */
#include "platform/ai/omniroute.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/platform/core/text.h"
#include "tests/fakes/chat_provider.h"
#include "tests/matchers/error_kind.h"

namespace ai {
namespace {

using fakes::OmniRoute;

using bhtest::Caught;

// The schema declares the one boolean that Accept reads from the answer. Schema version and token
// limit are not set, because no test here looks at them.
CompletionRequest Request() {
  CompletionRequest req;
  req.schema_name = "document_suggestions";
  req.schema = json::Parse(
      R"({"type":"object","properties":{"ok":{"type":"boolean"}}})");
  req.system_prompt = "p";
  req.input = json::Parse("{}");
  return req;
}

// The returned target keeps a reference to the caller's flag, so the flag must outlive the call.
// An answer without the field sets it to false, and a target that is not run leaves it as it was;
// the refusal test relies on that.
Target Accept(bool& ok) {
  return [&ok](const json::Value& v) {
    ok = json::ObjectReader(v, {"ok"}).Bool("ok").value_or(false);
  };
}

TEST(OmniRouteAdapterTest, SendsItsHeadersAndAcceptsPinnedAnswers) {
  OmniRoute gateway;
  gateway.Script("/v1/chat/completions",
                 OmniRoute::Answered("gpt-4.1", R"({"ok":true})"));
  // The blanks around the model are deliberate: the usage record and the request body below must
  // both show the trimmed name.
  OmniRouteAdapter adapter(gateway.ChatBaseURL(), " openai/gpt-4.1 ", true);
  bool ok = false;
  auto meta = adapter.CompleteJSON(core::Context(), Request(), Accept(ok));
  EXPECT_TRUE(ok);
  EXPECT_EQ(meta.usage.provider, "OMNIROUTE");
  EXPECT_EQ(meta.usage.configured_model, "openai/gpt-4.1");
  EXPECT_EQ(meta.usage.metadata, "REPORTED");

  auto got = gateway.Requests();
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::pair<std::string, std::string>> sent;
  // Authorization is collected along with the X- headers so that the exact comparison below also
  // proves that none was sent. The prefix test is case-sensitive and relies on the spelling the
  // fake gateway reports.
  for (const auto& [k, v] : got[0].headers) {
    if (k.starts_with("X-") || k == "Authorization") sent.emplace_back(k, v);
  }
  // Sorting makes the comparison independent of the order in which the headers were sent.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"X-Omniroute-Compression", "off"},
                      {"X-Omniroute-No-Cache", "true"},
                      {"X-Omniroute-No-Memory", "true"}}));
  EXPECT_NE(got[0].body.find(R"("model":"openai/gpt-4.1")"), std::string::npos);
  // The closing brace belongs to the searched text, so this pins the two members as the last ones
  // of an object and not merely as present.
  EXPECT_NE(got[0].body.find(R"("stream":false,"temperature":0})"),
            std::string::npos);
  // The third constructor argument was true, and it must arrive inverted, as thinking not enabled.
  EXPECT_NE(
      got[0].body.find(R"("chat_template_kwargs":{"enable_thinking":false})"),
      std::string::npos);
}

TEST(OmniRouteAdapterTest, RefusesMissingOrDoubledEvidence) {
  OmniRoute gateway;
  OmniRouteAdapter adapter(gateway.ChatBaseURL(), "openai/gpt-4.1", false);
  auto answer = OmniRoute::Answered("gpt-4.1", R"({"ok":true})");
  auto doubled = answer;
  // The second header repeats the correct value, so the refusal can come only from the repetition
  // and not from a mismatch.
  doubled.headers.emplace_back("X-OmniRoute-Model", "gpt-4.1");
  auto missing = answer;
  std::erase_if(missing.headers, [](const auto& h) {
    return h.first == "X-OmniRoute-Decision";
  });
  for (const auto& a : {doubled, missing}) {
    gateway.Script("/v1/chat/completions", a);
    bool ok = false;
    auto err = Caught(
        [&] { adapter.CompleteJSON(core::Context(), Request(), Accept(ok)); });
    ASSERT_TRUE(err);
    // The whole text is compared, which shows that the chat client adds no prefix of its own to a
    // protocol fault.
    EXPECT_EQ(err->Text(), "OmniRoute protocol evidence is invalid");
    EXPECT_TRUE(err->Is(ErrOmniRouteProtocol));
    // The two kinds must stay apart, so that a caller can tell an answer without proof from a
    // model that could not be reached.
    EXPECT_FALSE(err->Is(ErrModelUnavailable));
    // The scripted content would have set the flag to true, so false shows that the target did not
    // receive the refused answer.
    EXPECT_FALSE(ok);
  }
  // A failed status is the chat client's fault, not a protocol fault.
  gateway.Script("/v1/chat/completions",
                 fakes::ChatProvider::Answer{.status = 500, .body = "{}"});
  bool ok = false;
  auto err = Caught(
      [&] { adapter.CompleteJSON(core::Context(), Request(), Accept(ok)); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "local AI model is unavailable: status 500");
  // Redirects are answers, never followed.
  gateway.Script("/v1/chat/completions",
                 fakes::ChatProvider::Answer{
                     .status = 302, .headers = {{"Location", "/elsewhere"}}});
  err = Caught(
      [&] { adapter.CompleteJSON(core::Context(), Request(), Accept(ok)); });
  ASSERT_TRUE(err);
  // The status in the text is the redirect's own; had the client gone on to the new location, the
  // outcome of that second request would be reported instead.
  EXPECT_EQ(err->Text(), "local AI model is unavailable: status 302");
}

TEST(OmniRouteEvidenceTest, Rules) {
  const std::string model = "openai/gpt-4.1";
  auto base = OmniRoute::Evidence("gpt-4.1", "openai");
  // Makes a variant of the accepted headers in one of three ways: a value replaces the field,
  // nullopt removes it, and add set to true keeps the old field and appends a second one. The name
  // is matched exactly, so it must be spelled as in the base list; in another case the old field
  // would stay and the variant would hold two.
  auto with = [&](std::string name, std::optional<std::string> value,
                  bool add = false) {
    auto h = base;
    if (!add) std::erase_if(h, [&](const auto& f) { return f.first == name; });
    if (value) h.emplace_back(name, *value);
    return h;
  };
  struct Case {
    std::string name;
    httpclient::HeaderList headers;
    bool pass;
  };
  // The configured model openai/gpt-4.1 has the root gpt-4.1, so a header with the full name is
  // refused. Model names are compared with case and provider names without it: GPT-4.1 fails while
  // OpenAI passes. The fallback and cache headers may be absent, but the compression header must
  // be there, and of its parts only one may be a bare flag, so "off; level=0" passes and
  // "off;gzip" does not.
  std::vector<Case> cases{
      {"pinned", base, true},
      {"provider in other case", with("X-OmniRoute-Provider", "OpenAI"), true},
      {"decision keys in any case, blanks around",
       with("X-OmniRoute-Decision",
            " Strategy = SINGLE ;provider=openai; pinned"),
       true},
      {"two strategies",
       with("X-OmniRoute-Decision",
            "strategy=single;strategy=single;provider=openai"),
       false},
      {"other strategy",
       with("X-OmniRoute-Decision", "strategy=fallback;provider=openai"),
       false},
      {"two providers",
       with("X-OmniRoute-Decision",
            "strategy=single;provider=openai;provider=openai"),
       false},
      {"provider differs", with("X-OmniRoute-Provider", "anthropic"), false},
      {"no provider header", with("X-OmniRoute-Provider", std::nullopt), false},
      {"blank provider", with("X-OmniRoute-Provider", " "), false},
      {"full model name", with("X-OmniRoute-Model", "openai/gpt-4.1"), false},
      {"model in other case", with("X-OmniRoute-Model", "GPT-4.1"), false},
      {"model twice", with("X-OmniRoute-Model", "gpt-4.1", true), false},
      {"no fallback header",
       with("X-OmniRoute-Fallback-Attempts", std::nullopt), true},
      {"a fallback", with("X-OmniRoute-Fallback-Attempts", "1"), false},
      {"no cache header", with("X-OmniRoute-Cache-Hit", std::nullopt), true},
      {"cache miss in capitals", with("X-OmniRoute-Cache-Hit", "FALSE"), true},
      {"cache hit", with("X-OmniRoute-Cache-Hit", "true"), false},
      {"cache header twice", with("X-OmniRoute-Cache-Hit", "false", true),
       false},
      {"compression off with a setting",
       with("X-OmniRoute-Compression", "off; level=0"), true},
      {"compression with two flags",
       with("X-OmniRoute-Compression", "off;gzip"), false},
      {"compression on", with("X-OmniRoute-Compression", "gzip"), false},
      {"no compression header", with("X-OmniRoute-Compression", std::nullopt),
       false},
  };
  for (const auto& c : cases) {
    httpclient::Response res;
    res.status = 200;
    res.headers = c.headers;
    auto err = Caught([&] { ValidateOmniRouteEvidence(res, model); });
    EXPECT_EQ(!err, c.pass) << c.name;
    if (err) {
      EXPECT_TRUE(err->Is(ErrOmniRouteProtocol)) << c.name;
    }
    // The same headers, good or bad, must pass once the status is not 200, which shows that the
    // status is looked at before the evidence.
    res.status = 503;
    EXPECT_FALSE(Caught([&] { ValidateOmniRouteEvidence(res, model); }))
        << c.name;
  }
  // Trimming has to cover the end as well, or the root of this name would be "c" with a blank
  // after it.
  EXPECT_EQ(OmniRouteModelRoot("  a/b/c "), "c");
  EXPECT_EQ(OmniRouteModelRoot("plain"), "plain");
  EXPECT_TRUE(IsOmniRouteAutomaticModel(" openai/Auto "));
  EXPECT_TRUE(IsOmniRouteAutomaticModel("auto"));
  // A segment has to equal "auto" as a whole; one that merely begins with it names an ordinary
  // model.
  EXPECT_FALSE(IsOmniRouteAutomaticModel("autopilot/x"));
}

TEST(OmniRouteCatalogTest, LoadsAndFiltersTheModelList) {
  OmniRoute gateway;
  auto client = NewOmniRouteCatalogClient();
  core::Context ctx;
  // Of these eight entries three remain. The two automatic names are dropped whatever their case,
  // and so are the two anthropic entries, whose roots differ from the last part of their ids. The
  // local entry is kept with its blanks trimmed, and the exact repeat of openai/gpt-4.1 counts
  // once.
  gateway.Script("/v1/models",
                 fakes::ChatProvider::Answer{
                     .body = OmniRoute::ModelsBody({
                         {"openai/gpt-4.1", "openai", "gpt-4.1"},
                         {"auto", "omniroute", "auto"},
                         {"router/Auto", "omniroute", "Auto"},
                         {"anthropic/claude", "anthropic", ""},
                         {"anthropic/other", "anthropic", "claude"},
                         {" local/llama ", " local ", " llama "},
                         {"openai/gpt-4.1", "openai", "gpt-4.1"},
                         {"a-first", "x", "a-first"},
                     })});
  auto c = LoadOmniRouteModels(ctx, client, gateway.ModelsURL());
  ASSERT_EQ(c.code, "");
  std::vector<std::string> ids;
  for (const auto& m : c.models)
    ids.push_back(m.id + "|" + m.owned_by + "|" + m.root);
  EXPECT_EQ(ids, (std::vector<std::string>{"a-first|x|a-first",
                                           "local/llama|local|llama",
                                           "openai/gpt-4.1|openai|gpt-4.1"}));

  EXPECT_EQ(ValidateOmniRouteModel(ctx, client, gateway.ModelsURL(),
                                   "OMNIROUTE", "local/llama")
                .code,
            "");
  // "llama" is the root of a listed entry but not its id, so it does not count as a match.
  auto missing = ValidateOmniRouteModel(ctx, client, gateway.ModelsURL(),
                                        "OMNIROUTE", "llama");
  EXPECT_EQ(missing.code, "AI_PROVIDER_NOT_TESTABLE");
  EXPECT_EQ(missing.status, 422);
  // A catalog read at this address would fail, as the end of the next test shows, so the empty
  // code proves that another adapter's model is passed without asking the gateway.
  EXPECT_EQ(ValidateOmniRouteModel(ctx, client, "http://127.0.0.1:1/v1/models",
                                   "OPENAI_COMPATIBLE", "x")
                .code,
            "");
}

TEST(OmniRouteCatalogTest, Failures) {
  OmniRoute gateway;
  auto client = NewOmniRouteCatalogClient();
  using Answer = fakes::ChatProvider::Answer;
  // Builds 2049 entries with distinct ids, an owner and a root equal to the id, so that nothing
  // but their number can be refused.
  std::string too_many = R"({"data":[)";
  for (int i = 0; i < 2049; ++i)
    too_many += std::string(i ? "," : "") + R"({"id":"m)" + std::to_string(i) +
                R"(","owned_by":"o","root":"m)" + std::to_string(i) + R"("})";
  too_many += "]}";
  struct Case {
    std::string name;
    Answer answer;
    int status;
    std::string code;
  };
  const std::string invalid = "AI_PROVIDER_MODEL_CATALOG_INVALID";
  // Each body is meant to break one rule. The one over the cap is a valid 11-byte document
  // followed by 1,048,576 blanks, which JSON allows, so its size alone is at fault. The two
  // entries with id a/b differ in owner; unlike an exact repeat, such a conflict refuses the whole
  // catalog. An empty owner also fails the whole read, whereas an empty root merely drops its
  // entry in the test above.
  std::vector<Case> cases{
      {"401", {.status = 401}, 502, "AI_PROVIDER_GATEWAY_AUTH_REQUIRED"},
      {"403", {.status = 403}, 502, "AI_PROVIDER_GATEWAY_AUTH_REQUIRED"},
      {"500", {.status = 500}, 502, "AI_PROVIDER_GATEWAY_UNAVAILABLE"},
      {"redirect",
       {.status = 302, .headers = {{"Location", "/v1/other"}}},
       502,
       "AI_PROVIDER_GATEWAY_UNAVAILABLE"},
      {"not JSON", {.body = "nope"}, 502, invalid},
      {"no data", {.body = R"({"object":"list"})"}, 502, invalid},
      {"null data", {.body = R"({"data":null})"}, 502, invalid},
      {"trailing", {.body = R"({"data":[]} [])"}, 502, invalid},
      {"over the cap",
       {.body = R"({"data":[]})" + std::string(1 << 20, ' ')},
       502,
       invalid},
      {"too many", {.body = too_many}, 502, invalid},
      {"empty owner",
       {.body = OmniRoute::ModelsBody({{"a/b", "", "b"}})},
       502,
       invalid},
      {"control in id",
       {.body = OmniRoute::ModelsBody({{"a/b\x7f", "o", "b"}})},
       502,
       invalid},
      {"C1 control in owner",
       {.body = OmniRoute::ModelsBody({{"a/b", "o\xc2\x80", "b"}})},
       502,
       invalid},
      {"long id",
       {.body = OmniRoute::ModelsBody(
            {{std::string(513, 'm'), "o", std::string(513, 'm')}})},
       502,
       invalid},
      {"same id, other root",
       {.body = OmniRoute::ModelsBody(
            {{"a/b", "o", "b"}, {"b", "o", "b"}, {"a/b", "p", "b"}})},
       502,
       invalid},
      {"id not text",
       {.body = R"({"data":[{"id":1,"owned_by":"o","root":"1"}]})"},
       502,
       invalid},
  };
  for (const auto& c : cases) {
    gateway.Script("/v1/models", c.answer);
    auto got =
        LoadOmniRouteModels(core::Context(), client, gateway.ModelsURL());
    EXPECT_EQ(got.code, c.code) << c.name;
    EXPECT_EQ(got.status, c.status) << c.name;
    // A failed read must not hand out the entries it had accepted before the fault.
    EXPECT_TRUE(got.models.empty()) << c.name;
  }
  // The answer is held back for 5 seconds while the context allows 200 milliseconds, so the
  // context's deadline ends the read.
  gateway.Script("/v1/models", Answer{.body = R"({"data":[]})",
                                      .delay = std::chrono::seconds(5)});
  auto slow = LoadOmniRouteModels(
      core::Context().WithTimeout(std::chrono::milliseconds(200)), client,
      gateway.ModelsURL());
  EXPECT_EQ(slow.code, "AI_PROVIDER_GATEWAY_UNAVAILABLE");
  EXPECT_EQ(slow.status, 504);
  // A refused connection shares its code with the time-out above; the status, 502 against 504, is
  // what separates them.
  auto refused = LoadOmniRouteModels(core::Context(), client,
                                     "http://127.0.0.1:1/v1/models");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.code, "AI_PROVIDER_GATEWAY_UNAVAILABLE");
}

}  // namespace
}  // namespace ai
