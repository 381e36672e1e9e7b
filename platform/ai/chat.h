// The client of an OpenAI-compatible chat-completions endpoint with a
// JSON-schema response format, and the adapter that offers it. One
// non-creative completion (temperature 0) whose content must match the
// caller's schema; the answer is checked strictly before the target sees it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/httpclient/client.h"
#include "platform/ai/model.h"

namespace ai {

inline constexpr std::string_view kAuthNone = "NONE";
inline constexpr std::string_view kAuthBearerAPIKey = "BEARER_API_KEY";

// Token limit used when a request gives none.
inline constexpr int64_t kDefaultMaxTokens = 4000;
// Largest answer body read.
inline constexpr size_t kMaxChatResponseBytes = size_t(4) << 20;

// Per-provider additions to the plain client.
struct CompletionPolicy {
  // Extra request headers, sent after Content-Type.
  std::vector<std::pair<std::string, std::string>> request_headers;
  // Sends "stream": false.
  bool force_non_streaming = false;
  // Runs on every answer, before its status is examined, with the configured
  // model; its error is thrown unchanged.
  std::function<void(const httpclient::Response&,
                     const std::string& configured_model)>
      validate_response;
  // Provider name in the usage; empty means "OPENAI_COMPATIBLE".
  std::string usage_provider;
};

class OMLXClient {
 public:
  // The base URL and model are trimmed (the URL also of trailing "/"); with
  // "NONE" the key is dropped. Without client options the default client is
  // used. With "BEARER_API_KEY" redirects are never followed (a redirect
  // answer is the answer); with "NONE" the options' own rule applies.
  OMLXClient(std::string base_url, std::string model, std::string auth_mode,
             std::string api_key, bool disable_thinking,
             httpclient::Options options, CompletionPolicy policy = {});

  // The completion itself; `messages` are (role, content) pairs.
  Completion CompleteJSONWithMetadata(
      const core::Context& ctx, std::string_view schema_name,
      const json::Value& schema,
      const std::vector<std::pair<std::string, std::string>>& messages,
      int64_t max_tokens, const Target& target) const;

  // The adapter call: system prompt, the input as compact JSON, the
  // request's token limit or kDefaultMaxTokens.
  CompletionMetadata Complete(const core::Context& ctx,
                              const CompletionRequest& request,
                              const Target& target) const;

  const std::string& Model() const { return model_; }

 private:
  std::string base_url_;
  std::string model_;
  std::string auth_mode_;
  std::string api_key_;
  bool disable_thinking_;
  httpclient::Client http_;
  CompletionPolicy policy_;
};

class OpenAICompatibleAdapter final : public ProviderAdapter {
 public:
  explicit OpenAICompatibleAdapter(OMLXClient client)
      : client_(std::move(client)) {}
  CompletionMetadata CompleteJSON(const core::Context& ctx,
                                  const CompletionRequest& request,
                                  const Target& target) const override {
    return client_.Complete(ctx, request, target);
  }

 private:
  OMLXClient client_;
};

// The adapter with a 300-second client that follows up to 10 redirects (none
// with a bearer key) and an empty policy.
std::shared_ptr<OpenAICompatibleAdapter> NewOpenAICompatibleAdapter(
    std::string endpoint, std::string model, std::string auth_mode,
    std::string api_key, bool disable_thinking);

// The chat-completions URL of an endpoint: http or https, a host, no user
// information, query or fragment, and no percent-encoded path other than the
// canonical encoding of its decoded form; trailing "/" removed and
// "/chat/completions" appended unless already there. Throws core::Error
// "invalid provider endpoint".
std::string ChatCompletionsURL(std::string_view endpoint);

// Checks the content against the schema (JSON Schema 2020-12, formats not
// asserted). Throws ErrModelOutput "structured output schema invalid" or
// "structured output does not match schema". Only the first JSON value of
// the content is checked.
void ValidateStructuredOutput(const json::Value& schema,
                              std::string_view content);

// The schema document as compact JSON with every object's members in byte
// order, as it is sent to the provider.
std::string SortedJSON(const json::Value& v);

}  // namespace ai
