/*
 * Runs the chat client against a scripted local provider and checks both directions: the exact
 * request that goes out, and the completion, usage or error that comes back. A test scripts an
 * answer for a path, calls Complete with a target made by Into, and compares the decoded record,
 * the recorded requests or the caught error. Failures are pinned by their full text, and where
 * kinds matter also by kind, because callers branch on kinds. The last test needs no provider and
 * checks the URL rules on their own.
 */
#include "platform/ai/chat.h"

#include <gtest/gtest.h>

#include "internal/platform/core/text.h"
#include "internal/platform/json/writer.h"
#include "tests/fakes/chat_provider.h"
#include "tests/matchers/error_kind.h"

namespace ai {
namespace {

using fakes::ChatProvider;

using bhtest::Caught;

// Extra members and non-string items break this schema, so an answer such as {"items":[1]} must be
// refused before the target runs.
const json::Value kSchema = json::Parse(
    R"({"type":"object","required":["items"],"additionalProperties":false,)"
    R"("properties":{"items":{"type":"array","items":{"type":"string"}}}})");

// The record the tests decode into: only "items".
struct Answer {
  std::vector<std::string> items;
};
// The returned target keeps a reference to `out` and the raw `calls` pointer, so both must outlive
// the call it is passed to. The counter goes up before decoding, so a run whose decode throws is
// counted too.
Target Into(Answer& out, int* calls = nullptr) {
  return [&out, calls](const json::Value& v) {
    if (calls) ++*calls;
    json::ObjectReader r(v, {"items"});
    out.items.clear();
    for (const auto& item : r.Array("items")->Items())
      out.items.push_back(item.Text());
  };
}

// The prompt and the input contain <, > and & so that the body comparison can see how they are
// escaped. No token limit is set, which makes the client fall back to kDefaultMaxTokens, 4000.
CompletionRequest Request() {
  CompletionRequest req;
  req.schema_name = "document_suggestions";
  req.schema = kSchema;
  req.system_prompt = "List <items> & more.";
  req.input = json::Parse(R"({"sourceType":"DOCX","locations":["a<b"]})");
  return req;
}

class ChatClientTest : public ::testing::Test {
 protected:
  // The spaces around the URL and the model and the trailing "/" of the default path are
  // deliberate input for the trimming: " gpt-test " must reach the provider as "gpt-test", and
  // "/v1/" must lead to /v1/chat/completions.
  OMLXClient Client(std::string auth = "NONE", std::string key = "",
                    bool disable_thinking = false, std::string path = "/v1/") {
    httpclient::Options o;
    o.redirect = httpclient::FollowRedirects(10);
    return OMLXClient("  " + provider_.BaseURL() + path + " ", " gpt-test ",
                      std::move(auth), std::move(key), disable_thinking, o);
  }
  // Inside the fixture this name hides the record type Answer, which is why the tests declare
  // their records as ai::Answer.
  void Answer(ChatProvider::Chat chat, int status = 200) {
    provider_.Script(
        "/v1/chat/completions",
        ChatProvider::Answer{.status = status,
                             .body = ChatProvider::ChatBody(chat)});
  }
  // Sets the content alone; the other fields keep the fake's defaults, on which expected texts
  // such as finish_reason=stop and completion_tokens=7 depend.
  ChatProvider::Chat Content(std::string content) {
    ChatProvider::Chat c;
    c.content = std::move(content);
    return c;
  }

  ChatProvider provider_;
  core::Context ctx_;
};

TEST_F(ChatClientTest, SendsTheRequestAndReportsUsage) {
  ChatProvider::Chat chat = Content(R"({"items":["a","b"]})");
  // The padding must be gone from the reported request id, which is expected as "chatcmpl-9".
  chat.id = " chatcmpl-9 ";
  chat.model = "gpt-test-0613";
  chat.usage_json =
      R"({"prompt_tokens":20,"completion_tokens":5,"total_tokens":25,)"
      R"("prompt_tokens_details":{"cached_tokens":8},"completion_tokens_details":{"reasoning_tokens":2}})";
  Answer(chat);
  ai::Answer out;
  // The key is passed on purpose although the mode is NONE: it must be dropped, so no
  // Authorization header may appear below. The last argument, true, is what adds
  // chat_template_kwargs with enable_thinking false to the body.
  auto meta =
      Client("NONE", "ignored", true).Complete(ctx_, Request(), Into(out));
  EXPECT_EQ(out.items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(meta.usage.provider, "OPENAI_COMPATIBLE");
  EXPECT_EQ(meta.usage.configured_model, "gpt-test");
  EXPECT_EQ(meta.usage.resolved_model, "gpt-test-0613");
  EXPECT_EQ(meta.usage.provider_request_id, "chatcmpl-9");
  EXPECT_EQ(meta.usage.metadata, "REPORTED");
  EXPECT_EQ(meta.usage.input_tokens, 20);
  EXPECT_EQ(meta.usage.output_tokens, 5);
  EXPECT_EQ(meta.usage.total_tokens, 25);
  EXPECT_EQ(meta.usage.cached_input_tokens, 8);
  EXPECT_EQ(meta.usage.reasoning_tokens, 2);
  // The usage has no cache creation count, and a count the provider left out stays unset rather
  // than becoming zero.
  EXPECT_FALSE(meta.usage.cache_creation_tokens);

  auto got = provider_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/chat/completions");
  std::string content_type, authorization;
  // Header names are compared without regard to case. A header that is absent leaves its string
  // empty, which is how the missing Authorization is detected.
  for (const auto& [k, v] : got[0].headers) {
    if (core::EqualFoldASCII(k, "Content-Type")) content_type = v;
    if (core::EqualFoldASCII(k, "Authorization")) authorization = v;
  }
  EXPECT_EQ(content_type, "application/json");
  EXPECT_EQ(authorization, "");
  // Members in byte order at every level, the schema's included; the input
  // travels as compact JSON text with < > & escaped.
  EXPECT_EQ(
      got[0].body,
      R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":4000,"messages":[)"
      R"({"content":"List \u003citems\u003e \u0026 more.","role":"system"},)"
      R"({"content":"{\"sourceType\":\"DOCX\",\"locations\":[\"a\\u003cb\"]}","role":"user"}],)"
      R"("model":"gpt-test","response_format":{"json_schema":{"name":"document_suggestions",)"
      R"("schema":{"additionalProperties":false,"properties":{"items":{"items":{"type":"string"},)"
      R"("type":"array"}},"required":["items"],"type":"object"},"strict":true},"type":"json_schema"},)"
      R"("temperature":0})");
}

TEST_F(ChatClientTest, AnswersWithoutUsageAndBodiesAtTheCap) {
  ChatProvider::Chat chat = Content(R"({"items":[]})");
  chat.usage_json = "";
  std::string body = ChatProvider::ChatBody(chat);
  // Trailing spaces are legal after a JSON value, so the padding changes the size and not the
  // meaning. This body is exactly 4 << 20 = 4194304 bytes and must be accepted.
  body.append(kMaxChatResponseBytes - body.size(), ' ');
  // The answers are served in order: the first call gets the body at the cap, the second gets one
  // byte more, 4194305, and must fail.
  provider_.Script("/v1/chat/completions",
                   {ChatProvider::Answer{.body = body},
                    ChatProvider::Answer{.body = body + " "}});
  ai::Answer out;
  CompletionRequest req = Request();
  req.max_tokens = 17;
  auto meta = Client().Complete(ctx_, req, Into(out));
  EXPECT_EQ(meta.usage.metadata, "UNAVAILABLE");
  EXPECT_FALSE(meta.usage.input_tokens);
  EXPECT_NE(provider_.Requests()[0].body.find(R"("max_tokens":17,)"),
            std::string::npos);

  // The request is the same as before; one extra space in the answer makes the difference.
  auto err = Caught([&] { Client().Complete(ctx_, req, Into(out)); });
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err->Text(),
      "local AI model returned invalid output: response exceeds size limit");
}

TEST_F(ChatClientTest, FailuresCarryTheirKinds) {
  // One row per failure: the scripted answer, the full error text and the exact set of kinds. No
  // row sets target_calls, so the target must not run in any of them.
  struct Case {
    std::string name;
    ChatProvider::Answer answer;
    std::string text;
    std::vector<const core::ErrorKind*> kinds;
    int target_calls = 0;
  };
  // Starts from an answer that would succeed and lets the row change what it tests, so a failure
  // can be traced to that one edit.
  auto body = [](auto edit) {
    ChatProvider::Chat c;
    c.content = R"({"items":["x"]})";
    edit(c);
    return ChatProvider::ChatBody(c);
  };
  // Leaves the body good, so the 400 and 500 rows prove that the status decides even when the
  // content would pass.
  auto ok = [](ChatProvider::Chat&) {};
  const std::string unavailable = "local AI model is unavailable";
  const std::string output = "local AI model returned invalid output";
  std::vector<Case> cases{
      {"400",
       {.status = 400, .body = body(ok)},
       unavailable + ": AI provider rejected the request",
       {&ErrModelUnavailable, &ErrProviderRejected}},
      {"404",
       {.status = 404, .body = "{}"},
       unavailable + ": AI provider rejected the request",
       {&ErrModelUnavailable, &ErrProviderRejected}},
      {"401",
       {.status = 401},
       unavailable + ": AI provider authentication failed",
       {&ErrModelUnavailable, &ErrProviderAuthentication}},
      {"403",
       {.status = 403},
       unavailable + ": AI provider authentication failed",
       {&ErrModelUnavailable, &ErrProviderAuthentication}},
      {"429",
       {.status = 429},
       unavailable + ": AI provider quota exceeded",
       {&ErrModelUnavailable, &ErrProviderQuota}},
      {"500",
       {.status = 500, .body = body(ok)},
       unavailable + ": status 500",
       {&ErrModelUnavailable}},
      {"not JSON",
       {.body = "<html>"},
       output + ": response envelope invalid",
       {&ErrModelOutput}},
      {"two choices",
       {.body = body([](auto& c) { c.choices = 2; })},
       output + ": response envelope invalid",
       {&ErrModelOutput}},
      {"no choice",
       {.body = body([](auto& c) { c.choices = 0; })},
       output + ": response envelope invalid",
       {&ErrModelOutput}},
      {"empty refusal",
       {.body = body([](auto& c) { c.refusal = ""; })},
       output + ": provider refused output",
       {&ErrModelOutput}},
      {"blank content",
       {.body = body([](auto& c) { c.content = " \n"; })},
       output + ": response content empty",
       {&ErrModelOutput}},
      {"length",
       {.body = body([](auto& c) { c.finish_reason = "length"; })},
       output + ": finish_reason=length completion_tokens=7 content_bytes=15",
       {&ErrModelOutput}},
      {"length without usage",
       {.body = body([](auto& c) {
          // The content {"items":["x"]} is 15 bytes long, which gives content_bytes=15 in the
          // expected text.
          c.finish_reason = "length";
          // Without usage the completion token count in the message falls back to 0, where the row
          // above shows the fake's 7.
          c.usage_json = "";
        })},
       output + ": finish_reason=length completion_tokens=0 content_bytes=15",
       {&ErrModelOutput}},
      {"tool calls",
       {.body = body([](auto& c) { c.finish_reason = "tool_calls"; })},
       output + ": finish reason invalid",
       {&ErrModelOutput}},
      {"off schema",
       {.body = body([](auto& c) { c.content = R"({"items":[1]})"; })},
       output + ": structured output does not match schema",
       {&ErrModelOutput}},
      {"not JSON content",
       {.body = body([](auto& c) { c.content = "items: x"; })},
       output + ": structured output does not match schema",
       {&ErrModelOutput}},
      {"trailing",
       {.body =
            body([](auto& c) { c.content = R"({"items":[]} {"items":[]})"; })},
       output + ": structured output has trailing content",
       {&ErrModelOutput}},
      {"negative usage",
       {.body =
            body([](auto& c) { c.usage_json = R"({"prompt_tokens":-1})"; })},
       output + ": response usage invalid",
       {&ErrModelOutput}},
      {"fractional usage",
       {.body =
            body([](auto& c) { c.usage_json = R"({"prompt_tokens":1.5})"; })},
       output + ": response envelope invalid",
       {&ErrModelOutput}},
  };
  for (auto& c : cases) {
    // Scripting the path again gives this row its own answer.
    provider_.Script("/v1/chat/completions", c.answer);
    ai::Answer out;
    int calls = 0;
    auto err =
        Caught([&] { Client().Complete(ctx_, Request(), Into(out, &calls)); });
    // Stops the test when nothing was thrown, since the checks below dereference the error.
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Text(), c.text) << c.name;
    // The count together with the loop below makes the match exact: a 429 must be both
    // ErrModelUnavailable and ErrProviderQuota, while a 500 must be ErrModelUnavailable and
    // nothing else.
    EXPECT_EQ(err->Kinds().size(), c.kinds.size()) << c.name;
    for (const auto* k : c.kinds)
      EXPECT_TRUE(err->Is(*k)) << c.name << ": " << k->Text();
    EXPECT_EQ(calls, c.target_calls) << c.name;
  }
}

TEST_F(ChatClientTest, TargetDecodeAndSchemaFailures) {
  // Valid by a schema that allows more than the record has.
  CompletionRequest req = Request();
  // This schema accepts "extra", so validation passes and the failure has to come from the target,
  // whose reader knows just "items".
  req.schema = json::Parse(R"({"type":"object"})");
  Answer(Content(R"({"items":["a"],"extra":true})"));
  ai::Answer out;
  auto err = Caught([&] { Client().Complete(ctx_, req, Into(out)); });
  ASSERT_TRUE(err);
  // The message ends with facts about the answer instead of its content:
  // {"items":["a"],"extra":true} is 28 bytes.
  EXPECT_EQ(err->Text(),
            "local AI model returned invalid output: structured output target "
            "decode failed "
            "finish_reason=stop completion_tokens=7 content_bytes=28");

  // A keyword the validator does not know makes the schema itself invalid; it is not skipped as an
  // annotation.
  req.schema = json::Parse(R"({"type":"object","unknownKeyword":1})");
  err = Caught([&] { Client().Complete(ctx_, req, Into(out)); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(),
            "local AI model returned invalid output: structured output schema "
            "invalid");
}

TEST_F(ChatClientTest, ConfigurationAndTransportFaultsAreUnavailable) {
  // A good answer is ready, so a row that wrongly reached the provider would succeed and be
  // noticed by the missing error.
  Answer(Content(R"({"items":[]})"));
  ai::Answer out;
  // Building the client must not throw even with bad settings; the faults are expected from
  // Complete, inside the Caught call of the loop.
  struct Case {
    std::string name;
    OMLXClient client;
    std::string text;
  };
  httpclient::Options plain;
  std::vector<Case> cases{
      {"no model",
       OMLXClient(provider_.BaseURL(), " ", "NONE", "", false, plain),
       "provider endpoint or model is missing"},
      {"no endpoint", OMLXClient("", "m", "NONE", "", false, plain),
       "provider endpoint or model is missing"},
      {"mode", OMLXClient(provider_.BaseURL(), "m", "BASIC", "", false, plain),
       "unsupported authentication mode"},
      {"no key",
       OMLXClient("https://api.example.com/v1", "m", "BEARER_API_KEY", "",
                  false, plain),
       "provider API key is missing"},
      {"query",
       OMLXClient(provider_.BaseURL() + "/v1?x=1", "m", "NONE", "", false,
                  plain),
       "invalid provider request"},
      {"fragment",
       OMLXClient(provider_.BaseURL() + "/v1#f", "m", "NONE", "", false, plain),
       "invalid provider request"},
      {"user",
       OMLXClient("http://u:p@127.0.0.1:1/v1", "m", "NONE", "", false, plain),
       "invalid provider request"},
      // No exception for loopback: the key never travels in clear.
      {"bearer over http",
       OMLXClient(provider_.BaseURL() + "/v1", "m", "BEARER_API_KEY", "k",
                  false, plain),
       "bearer authentication requires HTTPS"},
      {"refused",
       OMLXClient("http://127.0.0.1:1/v1", "m", "NONE", "", false, plain),
       "request failed"},
  };
  for (auto& c : cases) {
    auto err = Caught([&] { c.client.Complete(ctx_, Request(), Into(out)); });
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Text(), "local AI model is unavailable: " + c.text)
        << c.name;
    EXPECT_TRUE(err->Is(ErrModelUnavailable)) << c.name;
  }
  // Holds for the whole table: the rows that point at this provider must fail before anything is
  // sent to it, and the others point elsewhere.
  EXPECT_TRUE(provider_.Requests().empty());
}

TEST_F(ChatClientTest, DeadlineIsATimeOutAndRedirectsFollowWithoutKey) {
  // The delay of 5 seconds is far beyond the 200 millisecond limit given below, so the time-out
  // does not hinge on close timing.
  ChatProvider::Answer slow{
      .body = ChatProvider::ChatBody(Content(R"({"items":[]})")),
      .delay = std::chrono::seconds(5)};
  provider_.Script("/v1/chat/completions", slow);
  ai::Answer out;
  auto err = Caught([&] {
    Client().Complete(ctx_.WithTimeout(std::chrono::milliseconds(200)),
                      Request(), Into(out));
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(),
            "local AI model is unavailable: AI provider request timed out");
  // A time-out carries two kinds, so callers that test for unavailability in general still match
  // it.
  EXPECT_TRUE(err->Is(ErrModelUnavailable));
  EXPECT_TRUE(err->Is(ErrProviderTimeout));

  // A 307 requires the method and body to be kept, so the POST has to arrive at the new path as it
  // was sent. The Location is a bare path and must be resolved against the provider's own address.
  provider_.Script(
      "/old/chat/completions",
      ChatProvider::Answer{.status = 307,
                           .headers = {{"Location", "/v1/chat/completions"}}});
  // Takes the place of the slow answer scripted above, so the redirected request finds a prompt
  // one.
  provider_.Script("/v1/chat/completions",
                   ChatProvider::Answer{.body = ChatProvider::ChatBody(
                                            Content(R"({"items":["r"]})"))});
  // The client starts at /old, so getting "r" into the record proves that the redirect was
  // followed.
  Client("NONE", "", false, "/old").Complete(ctx_, Request(), Into(out));
  EXPECT_EQ(out.items, std::vector<std::string>{"r"});
}

TEST(ChatCompletionsURLTest, Rules) {
  struct Case {
    std::string endpoint;
    std::string want;  // empty: refused
  };
  // The escape rows turn on re-encoding the decoded path: %20 is a space and encodes back to %20,
  // so it stays. %31 is the digit 1 and %2F is "/", which come back unescaped, so both are
  // refused. A bare "?" with nothing after it counts as a query and is refused too.
  std::vector<Case> cases{
      {"https://api.example.com/v1",
       "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1/chat/completions/",
       "https://api.example.com/v1/chat/completions"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/chat/completions"},
      {"http://127.0.0.1:8080//", "http://127.0.0.1:8080/chat/completions"},
      {"https://api.example.com/a%20b",
       "https://api.example.com/a%20b/chat/completions"},
      {"https://api.example.com/v1%2Fx", ""},
      {"https://api.example.com/v%31", ""},
      {"https://api.example.com/v1?x=1", ""},
      {"https://api.example.com/v1?", ""},
      {"https://api.example.com/v1#top", ""},
      {"https://user@api.example.com/v1", ""},
      {"ftp://api.example.com/v1", ""},
      {"https:///v1", ""},
      {"api.example.com/v1", ""},
  };
  for (const auto& c : cases) {
    if (c.want.empty()) {
      // Refusals share one text, so the endpoint is printed when no error comes to tell the rows
      // apart.
      auto err = Caught([&] { ChatCompletionsURL(c.endpoint); });
      ASSERT_TRUE(err) << c.endpoint;
      EXPECT_EQ(err->Text(), "invalid provider endpoint");
    } else {
      EXPECT_EQ(ChatCompletionsURL(c.endpoint), c.want) << c.endpoint;
    }
  }
}

}  // namespace
}  // namespace ai
