/*
 * Asks a language model for suggestions about one project document, keeps those it can check
 * against that document, and records the decision taken on each. A run reads the document's rows
 * or sections and the project's work items, sends them as JSON, checks each proposal in the
 * answer, and stores the run with its kept suggestions in one transaction. The model is called
 * between the read and the write, outside both database callbacks, so a call that throws leaves no
 * run behind. Stored suggestions start as PENDING and can be decided once. The routes at the end
 * offer running, listing and deciding over HTTP.
 */
#include "internal/precon/suggestions.h"

#include <array>
#include <map>

#include "internal/platform/core/actor.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/text.h"
#include "internal/platform/httpjson/area.h"
#include "internal/precon/encode.h"
#include "internal/precon/model.h"
#include "internal/precon/routes.h"
#include "internal/precon/sources.h"
#include "internal/precon/values.h"
#include "platform/ai/ledger.h"
#include "platform/ai/secrets.h"
#include "platform/ai/settings_store.h"

namespace precon {
namespace {

std::string Trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// Asks the settings reader on each Model call, not at construction. The model name is returned
// next to the client so that the run can be stored with it.
class ConfiguredAI final : public AIProvider {
 public:
  ConfiguredAI(std::shared_ptr<const ai::ProviderConfigurationReader> settings,
               ai::ConfiguredModelRuntime runtime)
      : settings_(std::move(settings)), runtime_(std::move(runtime)) {}

  ModelChoice Model(const core::Context& ctx) const override {
    std::string model = settings_->Read(ctx).model;
    return {runtime_.Snapshot(ctx), std::move(model)};
  }

 private:
  std::shared_ptr<const ai::ProviderConfigurationReader> settings_;
  ai::ConfiguredModelRuntime runtime_;
};

// One suggestion as the model gave it.
struct Proposed {
  std::string kind, location, quote, text;
  // Stays empty when the model gives no code, which matters for MAPPING alone.
  std::optional<std::string> work_item_code;
};

// Missing strings become empty instead of failing the whole answer; SuggestForDocument later
// discards a proposal whose quote or text is empty. Without a suggestions array the result is an
// empty list.
std::vector<Proposed> DecodeAnswer(const json::Value& answer) {
  std::vector<Proposed> out;
  json::ObjectReader root(answer, {"suggestions"});
  if (const json::Value* list = root.Array("suggestions")) {
    for (const json::Value& item : list->Items()) {
      json::ObjectReader s(item, {"kind", "location", "quote", "text", "workItemCode"});
      out.push_back({s.String("kind").value_or(""), s.String("location").value_or(""),
                     s.String("quote").value_or(""), s.String("text").value_or(""),
                     s.String("workItemCode")});
    }
  }
  return out;
}

// Suggestions() reads these columns by index, 0 to 12, so a change of order or a column added in
// between must be made there too. The model and the request time come from the run, r, and are the
// same for all its suggestions.
constexpr std::string_view kSuggestionColumns =
    "s.id, s.run_id, r.model, s.kind, s.location, s.quote, s.text, s.work_item_id, s.status, "
    "s.final_text, s.decided_by, s.decided_at, r.requested_at";

}  // namespace

std::shared_ptr<const AIProvider> NewConfiguredAI(
    database::Pool& pool, std::shared_ptr<const ai::ProviderSecretReader> keys,
    ai::AdapterFactory factory) {
  // One settings store serves both the runtime and the provider, so the client and the reported
  // model name draw on the same configuration.
  auto settings = std::make_shared<ai::ProviderConfigurationStore>(pool);
  // Without a key reader a stand-alone unavailable store takes its place, so the runtime is not
  // handed a null pointer.
  if (!keys) keys = std::make_shared<ai::UnavailableProviderSecretStore>();
  ai::TaskContracts contracts;
  // Gives the runtime the contract version of each schema that TaskContracts() lists.
  for (const auto& [schema, version] : TaskContracts()) contracts.versions[schema] = version;
  ai::ConfiguredModelRuntime runtime(settings, std::move(keys),
                                     std::make_shared<ai::PostgresUsageLedger>(pool), nullptr,
                                     std::move(contracts),
                                     factory ? std::move(factory) : ai::DefaultAdapterFactory());
  return std::make_shared<ConfiguredAI>(settings, std::move(runtime));
}

// Parsed on the first call and kept for the life of the process, so the returned reference stays
// valid. workItemCode is not required here because it applies to MAPPING alone; SuggestForDocument
// enforces that rule, and the check of quotes, which a schema cannot express.
const json::Value& SuggestionSchema() {
  static const json::Value schema = json::Parse(R"({
    "type": "object",
    "additionalProperties": false,
    "required": ["suggestions"],
    "properties": {
      "suggestions": {
        "type": "array",
        "maxItems": 50,
        "items": {
          "type": "object",
          "additionalProperties": false,
          "required": ["kind", "location", "quote", "text"],
          "properties": {
            "kind": {"enum": ["MAPPING", "SUMMARY", "MISSING", "CONFLICT"]},
            "location": {"type": "string"},
            "quote": {"type": "string"},
            "text": {"type": "string"},
            "workItemCode": {"type": "string"}
          }
        }
      }
    }
  })");
  return schema;
}

// The demands for one input location, an exact quote and an existing work item code match the
// checks in SuggestForDocument. If the wording and those checks drift apart, more proposals are
// discarded.
std::string_view SuggestionSystemPrompt() {
  static const std::string prompt =
      "You assist a Taiwanese contractor's preconstruction team. The input is one document "
      "read from a\n"
      "project source: rows or specification sections, each with a location, plus the "
      "project's work items.\n"
      "Return suggestions in Traditional Chinese:\n"
      "- MAPPING: a row that corresponds to an existing work item; set workItemCode to that "
      "item's code.\n"
      "- SUMMARY: a short summary of what a location requires.\n"
      "- MISSING: a value the row or section should have but does not (unit, quantity, "
      "specification, scope).\n"
      "- CONFLICT: two locations that disagree.\n"
      "Every suggestion must cite one input location and quote text copied exactly from that "
      "location.\n"
      "Never invent quantities or prices. If nothing applies, return an empty list.";
  return prompt;
}

// The entry gets its own clone of the schema, apart from the static value that the model calls
// use.
std::vector<ai::SchemaCatalogEntry> SchemaCatalog() {
  return {{"DOCUMENT_SUGGESTIONS", std::string(kSuggestionSchemaName),
           std::string(kSuggestionContractVersion), false,
           ai::CloneSchema(SuggestionSchema())}};
}

// Each call makes a new run and leaves earlier ones in place. A proposal that fails a check is
// counted, not reported as an error, so kept plus discarded equals the number proposed: 7
// proposals with 2 failures return 5 and 2.
SuggestionRun AISuggestions::SuggestForDocument(const core::Context& ctx, const AIProvider& ai,
                                                const core::Uuid& version_id,
                                                const core::Uuid& user_id,
                                                std::string_view actor) {
  std::string by = Trimmed(actor);
  if (by.empty() || user_id.IsNil()) throw core::Error(ErrInvalidInput);
  Sources sources(pool_, clock_);
  // Loaded first because the version's type decides which table is read and its project decides
  // which work items are offered.
  SourceVersion version = sources.GetSource(ctx, version_id);

  // The locations and their texts, in document order; a repeated location
  // keeps its later text for the quote check.
  std::vector<std::pair<std::string, std::string>> locations;
  std::map<std::string, std::string, std::less<>> text_at;
  // The work items: code, name, specification, unit; and code -> id.
  std::vector<std::array<std::string, 4>> items;
  std::map<std::string, core::Uuid, std::less<>> item_by_code;
  pool_.WithConn(ctx, [&](database::Conn& c) {
    // A row's text is its fields as JSON text. The model sees exactly this form and quotes are
    // searched in it, so both sides must keep using the same string.
    if (version.source_type == "LIST" || version.source_type == "DOCX") {
      for (const auto& r : c.Exec("SELECT location, fields::text FROM precon.document_rows "
                                  "WHERE source_id = $1::uuid ORDER BY row_index",
                                  version_id)) {
        locations.emplace_back(r.Text(0), r.Text(1));
      }
    } else if (version.source_type == "SPEC") {
      // A section becomes its code, a blank, its title, a line break and its body, so a quote may
      // also come from the heading.
      for (const auto& r : c.Exec("SELECT location, code || ' ' || title || E'\\n' || body "
                                  "FROM precon.spec_sections WHERE source_id = $1::uuid "
                                  "ORDER BY position",
                                  version_id)) {
        locations.emplace_back(r.Text(0), r.Text(1));
      }
    } else {
      // Thrown before the model is called, so an unsupported source type costs no model call and
      // stores nothing.
      throw core::Error(ErrInvalidInput, "suggestions need a list, document or specification");
    }
    for (const auto& r : c.Exec("SELECT id, code, name, specification, unit "
                                "FROM precon.work_items WHERE project_id = $1::uuid "
                                "ORDER BY code, created_at",
                                version.project_id)) {
      items.push_back({r.Text(1), r.Text(2), r.Text(3), r.Text(4)});
      // Items without a code are still sent to the model but cannot be the target of a MAPPING.
      // Where a code repeats, the order by created_at makes the later item win: of two items coded
      // "A1", the one created last is linked.
      if (!r.Text(1).empty()) item_by_code[r.Text(1)] = r.Uuid(0);
    }
  });
  for (const auto& [location, text] : locations) text_at[location] = text;

  ModelChoice choice = ai.Model(ctx);

  // Made before the call so that the model usage is booked under the same id that the run row gets
  // afterwards.
  core::Uuid run_id = core::Uuid::New();
  core::Context call = ai::WithUsageAttribution(
      ctx, {.actor_id = user_id,
            .logical_job_id = run_id,
            .task_type = std::string(kSuggestionTaskType),
            .contract_version = std::string(kSuggestionContractVersion)});
  std::string input_text;
  {
    json::Writer w(input_text);
    w.BeginObject();
    w.Key("sourceType").String(version.source_type);
    w.Key("locations");
    // An empty list is written as null, not as [], here and for workItems below; the key itself is
    // present either way.
    if (locations.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& [location, text] : locations) {
        w.BeginObject().Key("location").String(location).Key("text").String(text).EndObject();
      }
      w.EndArray();
    }
    w.Key("workItems");
    if (items.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& i : items) {
        w.BeginObject().Key("code").String(i[0]).Key("name").String(i[1]);
        w.Key("specification").String(i[2]).Key("unit").String(i[3]).EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  // The writer above puts each key once into an object, so looking for duplicates is not needed.
  // The nesting is three deep, object, array, object, well within the limit of 8.
  json::Value input = json::Parse(input_text, {.detect_duplicates = false, .max_depth = 8});
  std::vector<Proposed> proposed;
  // The answer arrives through the callback, which replaces proposed instead of adding to it;
  // should it run more than once, the last decoded answer counts.
  choice.client->CompleteJSON(call, kSuggestionSchemaName, SuggestionSchema(),
                              SuggestionSystemPrompt(), input,
                              [&](const json::Value& answer) { proposed = DecodeAnswer(answer); });

  struct Kept {
    std::string kind, location, quote, text;
    // The id found for the model's code; set for MAPPING and empty for the other kinds.
    std::optional<core::Uuid> work_item;
  };
  std::vector<Kept> kept;
  int64_t discarded = 0;
  for (const Proposed& p : proposed) {
    auto at = text_at.find(p.location);
    std::string quote = Trimmed(p.quote);
    std::string text = Trimmed(p.text);
    std::optional<core::Uuid> work_item;
    // The location is tested first because at->second may not be read at the end of the map. The
    // empty test on the quote is needed as find("") succeeds in any text. With the text "Rebar
    // SD420", the quote " SD420 " is trimmed and found, while "SD 420" is not and the proposal is
    // discarded.
    bool ok = at != text_at.end() && !quote.empty() &&
              at->second.find(quote) != std::string::npos && !text.empty();
    // A MAPPING without a code, or with one the project does not have, is discarded. On other
    // kinds a code is ignored and the suggestion is kept without a work item.
    if (ok && p.kind == "MAPPING") {
      auto it = p.work_item_code ? item_by_code.find(*p.work_item_code) : item_by_code.end();
      ok = it != item_by_code.end();
      if (ok) work_item = it->second;
    }
    if (!ok) {
      ++discarded;
      continue;
    }
    kept.push_back({p.kind, p.location, std::move(quote), std::move(text), work_item});
  }

  // Taken once the model has answered and stored as requested_at, by which Suggestions() orders
  // the runs.
  core::Time now = clock_.Now();
  // The run and its suggestions are stored together or not at all. The run row goes first because
  // the suggestions refer to its id, and it is written even when nothing was kept, so the
  // discarded count is not lost.
  pool_.InTx(ctx, [&](database::Tx& tx) {
    tx.Exec("INSERT INTO precon.ai_suggestion_runs (id, source_id, model, discarded_count, "
            "requested_by, requested_at) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6)",
            run_id, version_id, choice.model, discarded, by, now);
    for (const Kept& k : kept) {
      tx.Exec("INSERT INTO precon.ai_suggestions (id, run_id, kind, location, quote, text, "
              "work_item_id, status) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6, $7::uuid, "
              "'PENDING')",
              core::Uuid::New(), run_id, k.kind, k.location, k.quote, k.text, k.work_item);
    }
  });
  return {run_id, static_cast<int64_t>(kept.size()), discarded};
}

// Newest run first; r.id keeps two runs with the same time from mixing, and s.id fixes the order
// within a location. A run that kept nothing has no row in this join, and an unknown version gives
// an empty list.
std::vector<Suggestion> AISuggestions::Suggestions(const core::Context& ctx,
                                                   const core::Uuid& version_id) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    std::vector<Suggestion> out;
    for (const auto& r :
         c.Exec(std::string("SELECT ") + std::string(kSuggestionColumns) +
                    " FROM precon.ai_suggestions s JOIN precon.ai_suggestion_runs r "
                    "ON r.id = s.run_id WHERE r.source_id = $1::uuid "
                    "ORDER BY r.requested_at DESC, r.id, s.location, s.id",
                version_id)) {
      Suggestion s;
      s.id = r.Uuid(0);
      s.run_id = r.Uuid(1);
      s.model = r.Text(2);
      s.kind = r.Text(3);
      s.location = r.Text(4);
      s.quote = r.Text(5);
      s.text = r.Text(6);
      s.work_item_id = r.OptUuid(7);
      s.status = r.Text(8);
      // The final text and the decision fields are null while a suggestion is PENDING; after a
      // decision the final text is set for MODIFIED alone.
      s.final_text = r.OptText(9);
      s.decided_by = r.OptText(10);
      s.decided_at = r.OptTime(11);
      s.requested_at = r.Time(12);
      out.push_back(std::move(s));
    }
    return out;
  });
}

void AISuggestions::DecideSuggestion(const core::Context& ctx, const core::Uuid& id,
                                     std::string_view status, std::string_view final_text,
                                     std::string_view actor) {
  std::string by = Trimmed(actor);
  if (by.empty() || (status != "ACCEPTED" && status != "MODIFIED" && status != "REJECTED")) {
    throw core::Error(ErrInvalidInput);
  }
  // Stays null for ACCEPTED and REJECTED, where a final_text passed in is ignored; MODIFIED needs
  // one that is not blank.
  std::optional<std::string> final;
  if (status == "MODIFIED") {
    final = Trimmed(final_text);
    if (final->empty()) throw core::Error(ErrInvalidInput);
  }
  core::Time now = clock_.Now();
  int64_t changed = pool_.WithConn(ctx, [&](database::Conn& c) {
    // The PENDING condition is part of the update itself, so of two decisions made at the same
    // time one changes the row and the other matches nothing. RETURNING 1 yields a row per change,
    // which size() counts.
    return c.Exec("UPDATE precon.ai_suggestions SET status = $2, final_text = $3, "
                  "decided_by = $4, decided_at = $5 "
                  "WHERE id = $1::uuid AND status = 'PENDING' RETURNING 1",
                  id, status, final, by, now)
        .size();
  });
  // No changed row means that the suggestion was decided before or that the id is unknown; both
  // give this error.
  if (changed == 0) throw core::Error(ErrAlreadyDecided);
}

void Write(json::Writer& w, const SuggestionRun& v) {
  w.BeginObject();
  w.Key("runId").String(v.run_id.String());
  w.Key("kept").Int(v.kept);
  w.Key("discarded").Int(v.discarded);
  w.EndObject();
}

// Optional values are written as null instead of being left out, so a reader finds the same keys
// in each suggestion. Times are converted to the local zone before formatting.
void Write(json::Writer& w, const Suggestion& v) {
  auto time = [](core::Time t) { return core::FormatRFC3339Nano(core::InLocalZone(t)); };
  w.BeginObject();
  w.Key("id").String(v.id.String());
  w.Key("runId").String(v.run_id.String());
  w.Key("model").String(v.model);
  w.Key("kind").String(v.kind);
  w.Key("location").String(v.location);
  w.Key("quote").String(v.quote);
  w.Key("text").String(v.text);
  w.Key("workItemId");
  if (v.work_item_id) w.String(v.work_item_id->String()); else w.Null();
  w.Key("status").String(v.status);
  w.Key("finalText").OptString(v.final_text);
  w.Key("decidedBy").OptString(v.decided_by);
  w.Key("decidedAt");
  if (v.decided_at) w.String(time(*v.decided_at)); else w.Null();
  w.Key("requestedAt").String(time(v.requested_at));
  w.EndObject();
}

void RegisterSuggestions(httpserver::Router& router, AISuggestions& suggestions,
                         std::shared_ptr<const AIProvider> ai) {
  httpjson::Area area(router, {"/api/v1/precon/", ErrorTable(), httpjson::ErrorStyle::kEnvelope,
                               "precon"});
  // The handlers hold this plain pointer, so suggestions must outlive the router. The provider is
  // captured as a shared pointer and stays alive with its handler.
  AISuggestions* s = &suggestions;
  area.Post("sources/{sourceId}/ai-suggestions", [s, ai](httpjson::Call& c) {
    core::Uuid source = c.Id("sourceId");
    c.EmptyObject();
    // Without an actor id a default Uuid is passed on, which SuggestForDocument refuses if it is
    // nil.
    core::Uuid user = core::ActorID(c.Context()).value_or(core::Uuid());
    // The run takes place within the request: the reply is made after the model has answered and
    // the result is stored.
    return httpjson::Reply::Data(201,
                                 s->SuggestForDocument(c.Context(), *ai, source, user, c.Actor()));
  });
  area.Get("sources/{sourceId}/ai-suggestions", [s](httpjson::Call& c) {
    return httpjson::Reply::Data(200, s->Suggestions(c.Context(), c.Id("sourceId")));
  });
  area.Post("ai-suggestions/{suggestionId}/decision", [s](httpjson::Call& c) {
    core::Uuid id = c.Id("suggestionId");
    std::string status, final_text;
    // A missing status becomes an empty string, which DecideSuggestion refuses; a missing
    // finalText matters for MODIFIED alone.
    c.Object({"status", "finalText"}, [&](const json::ObjectReader& o) {
      status = o.String("status").value_or("");
      final_text = o.String("finalText").value_or("");
    });
    s->DecideSuggestion(c.Context(), id, status, final_text, c.Actor());
    return httpjson::Reply::Null();
  });
}

}  // namespace precon
