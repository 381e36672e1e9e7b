// OmniRoute, the AI gateway on this machine: an adapter that sends chat
// completions through it with caching, memory and compression switched off
// and accepts an answer only when the gateway's evidence headers show that
// exactly the configured model answered; and its model catalog.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/httpclient/client.h"
#include "platform/ai/chat.h"

namespace ai {

// Fixed addresses; the setting's endpoint for OmniRoute must equal the base.
inline constexpr std::string_view kOmniRouteBaseURL =
    "http://127.0.0.1:20128/v1";
inline constexpr std::string_view kOmniRouteModelsURL =
    "http://127.0.0.1:20128/v1/models";

class OmniRouteAdapter final : public ProviderAdapter {
 public:
  // A chat client on `base_url` (the fixed address outside tests) with a
  // 900-second client that never follows redirects, no authentication, the
  // no-cache, no-memory and no-compression headers, "stream": false, the
  // evidence check and usage provider "OMNIROUTE".
  OmniRouteAdapter(std::string base_url, std::string model,
                   bool disable_thinking);

  CompletionMetadata CompleteJSON(const core::Context& ctx,
                                  const CompletionRequest& request,
                                  const Target& target) const override {
    return client_.Complete(ctx, request, target);
  }

 private:
  OMLXClient client_;
};

std::shared_ptr<OmniRouteAdapter> NewOmniRouteAdapter(std::string model,
                                                      bool disable_thinking);

// The evidence check of one answer. A non-200 answer passes (its status is
// handled by the chat client). A 200 answer must carry exactly one decision
// with strategy "single" and the provider named by X-OmniRoute-Provider, the
// model root of the configured model in X-OmniRoute-Model, no fallback
// attempt, no cache hit and the compression flag "off"; no evidence header
// may occur twice. Throws ErrOmniRouteProtocol, unwrapped.
void ValidateOmniRouteEvidence(const httpclient::Response& response,
                               const std::string& configured_model);

// The model name trimmed, then the part after its last "/".
std::string OmniRouteModelRoot(std::string_view model);
// True when the trimmed, lower-cased name has a "/"-segment "auto".
bool IsOmniRouteAutomaticModel(std::string_view model);

// One catalog entry; JSON "id", "ownedBy", "root".
struct OmniRouteModel {
  std::string id;
  std::string owned_by;
  std::string root;
};

// A catalog read: the models sorted by id in byte order, or an error code
// and the HTTP status to answer it with.
struct OmniRouteCatalog {
  std::vector<OmniRouteModel> models;
  std::string code;  // empty on success
  int status = 200;
};

// The catalog client: 5-second time-out, no redirects.
httpclient::Client NewOmniRouteCatalogClient();

// Reads the gateway's model list at `url` (kOmniRouteModelsURL outside
// tests). Codes: 502/504 "AI_PROVIDER_GATEWAY_UNAVAILABLE", 502
// "AI_PROVIDER_GATEWAY_AUTH_REQUIRED", 502 "AI_PROVIDER_MODEL_CATALOG_INVALID".
// Nothing is cached. Never throws for what the gateway does.
OmniRouteCatalog LoadOmniRouteModels(const core::Context& ctx,
                                     const httpclient::Client& client,
                                     const std::string& url);

// For the setting routes and the connection test: any adapter but
// "OMNIROUTE" passes (empty code); for "OMNIROUTE" the catalog's failure, or
// 422 "AI_PROVIDER_NOT_TESTABLE" when no entry's id equals the model exactly.
OmniRouteCatalog ValidateOmniRouteModel(const core::Context& ctx,
                                        const httpclient::Client& client,
                                        const std::string& url,
                                        std::string_view adapter,
                                        std::string_view model);

}  // namespace ai
