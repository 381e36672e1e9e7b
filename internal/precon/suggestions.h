// AI suggestions on documents: the configured model reads one document
// source (its rows or sections) with the project's work items and proposes
// suggestions; only those that cite a real location and quote its text are
// kept, as pending candidates of one run, and a person decides each once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/database/database.h"
#include "internal/platform/httpserver/router.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "platform/ai/model.h"
#include "platform/ai/runtime.h"
#include "platform/ai/settings_routes.h"

namespace precon {

inline constexpr std::string_view kSuggestionSchemaName = "document_suggestions";
inline constexpr std::string_view kSuggestionContractVersion = "document-suggestions-v1";
inline constexpr std::string_view kSuggestionTaskType = "DOCUMENT_SUGGESTIONS";

// The client and model name of the current AI setting.
struct ModelChoice {
  std::shared_ptr<const ai::ModelClient> client;
  std::string model;
};

// Asked again on every suggestion request, so a changed setting or key takes
// effect at once. Throws the AI errors (not configured, key unavailable) or
// the setting reader's.
class AIProvider {
 public:
  virtual ~AIProvider() = default;
  virtual ModelChoice Model(const core::Context& ctx) const = 0;
};

// The provider over the stored setting, a usage ledger over the pool and the
// configured runtime with this component's task contracts. A null key
// reader reads as always unavailable. `factory` is for tests; null is the
// adapter factory by adapter name.
std::shared_ptr<const AIProvider> NewConfiguredAI(
    database::Pool& pool, std::shared_ptr<const ai::ProviderSecretReader> keys,
    ai::AdapterFactory factory = nullptr);

// The answer schema, built once.
const json::Value& SuggestionSchema();
// The fixed system prompt.
std::string_view SuggestionSystemPrompt();
// The one catalog entry, with its own copy of the answer schema.
std::vector<ai::SchemaCatalogEntry> SchemaCatalog();

struct SuggestionRun {
  core::Uuid run_id;
  int64_t kept = 0;
  int64_t discarded = 0;
};

struct Suggestion {
  core::Uuid id;
  core::Uuid run_id;
  std::string model;
  std::string kind;
  std::string location;
  std::string quote;
  std::string text;
  std::optional<core::Uuid> work_item_id;
  std::string status;
  std::optional<std::string> final_text;
  std::optional<std::string> decided_by;
  std::optional<core::Time> decided_at;
  core::Time requested_at;
};

class AISuggestions {
 public:
  AISuggestions(database::Pool& pool, const core::Clock& clock) : pool_(pool), clock_(clock) {}

  // Asks the model once about a LIST, DOCX or SPEC version and stores the
  // run with the suggestions that pass the checks. Nothing is stored when
  // the call fails.
  SuggestionRun SuggestForDocument(const core::Context& ctx, const AIProvider& ai,
                                   const core::Uuid& version_id, const core::Uuid& user_id,
                                   std::string_view actor);
  // Every suggestion of the version: newest run first, then by location.
  std::vector<Suggestion> Suggestions(const core::Context& ctx, const core::Uuid& version_id);
  // Decides a pending suggestion; ErrAlreadyDecided when it is not pending
  // (or unknown).
  void DecideSuggestion(const core::Context& ctx, const core::Uuid& id, std::string_view status,
                        std::string_view final_text, std::string_view actor);

 private:
  database::Pool& pool_;
  const core::Clock& clock_;
};

void Write(json::Writer& w, const SuggestionRun& v);
void Write(json::Writer& w, const Suggestion& v);

// Registers the three suggestion routes under "/api/v1/precon/".
void RegisterSuggestions(httpserver::Router& router, AISuggestions& suggestions,
                         std::shared_ptr<const AIProvider> ai);

}  // namespace precon
