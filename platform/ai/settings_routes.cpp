/*
 * Serves the HTTP routes that read, change and test the AI provider setting, list schemas and
 * gateway models, and report availability. The handlers are const methods on one shared State and,
 * except for availability, start with Authorize; failures are thrown as error kinds that kErrors
 * turns into a status and code. A setting is meant to be tested first: Test tries a candidate
 * against the provider and saves it as verified, and Put then enables it. The setting and the key
 * live in separate stores, so both handlers order their writes with care and pass the last
 * updated_at on to the next write.
 */
#include "platform/ai/settings_routes.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "internal/platform/core/actor.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/text.h"
#include "internal/platform/httpclient/url.h"
#include "internal/platform/httpjson/area.h"
#include "internal/platform/json/writer.h"
#include "platform/ai/chat.h"
#include "platform/ai/omniroute.h"

namespace ai {
namespace {

constexpr size_t kMaxBodyBytes = 4096;
constexpr std::string_view kCapabilityStructuredText = "STRUCTURED_TEXT";
constexpr std::string_view kAGYEndpoint = "local://agy";
constexpr size_t kMaxAGYModelBytes = 200;
// Must agree with minItems and maxItems in BuildTestSchema and with the count of 64 written in the
// test prompt; changing one alone makes correct answers fail.
constexpr int kSampleCount = 64;

// Answers of these routes that no shared kind stands for.
inline const core::ErrorKind ErrUnauthenticated{"authenticated user not found"};
inline const core::ErrorKind ErrForbidden{
    "user may not manage the AI provider setting"};
inline const core::ErrorKind ErrMethodNotAllowed{"method not allowed"};
inline const core::ErrorKind ErrInvalidProviderConfiguration{
    "invalid provider configuration"};
inline const core::ErrorKind ErrTestRequired{
    "provider setting has not passed a connection test"};
inline const core::ErrorKind ErrSecretRequired{"provider API key is required"};
inline const core::ErrorKind ErrNotTestable{"provider setting is not testable"};
inline const core::ErrorKind ErrGatewayUnavailable{
    "AI provider gateway is unavailable"};
// Shares its response code with ErrGatewayUnavailable; a client can tell the two apart only by the
// status, 504 against 502.
inline const core::ErrorKind ErrGatewayTimeout{
    "AI provider gateway did not answer in time"};
inline const core::ErrorKind ErrGatewayAuthRequired{
    "AI provider gateway requires authentication"};
inline const core::ErrorKind ErrCatalogInvalid{
    "AI provider model catalog is invalid"};

// First matching row wins: a chat failure carries two kinds (an
// authentication failure is also "unavailable"), so the specific provider
// kinds come before ErrModelOutput and ErrModelUnavailable.
const httpjson::ErrorCode kErrors[] = {
    {&ErrUnauthenticated, 401, "UNAUTHENTICATED"},
    {&ErrForbidden, 403, "FORBIDDEN"},
    {&ErrMethodNotAllowed, 405, "METHOD_NOT_ALLOWED"},
    {&errProviderAPIKeyRequestInvalid, 400, "INVALID_REQUEST"},
    {&ErrProviderConfigurationChanged, 409, "PROVIDER_CONFIGURATION_CHANGED"},
    {&ErrInvalidProviderConfiguration, 422, "INVALID_PROVIDER_CONFIGURATION"},
    {&ErrTestRequired, 422, "AI_PROVIDER_TEST_REQUIRED"},
    {&ErrSecretRequired, 422, "AI_PROVIDER_SECRET_REQUIRED"},
    {&ErrNotTestable, 422, "AI_PROVIDER_NOT_TESTABLE"},
    {&ErrGatewayTimeout, 504, "AI_PROVIDER_GATEWAY_UNAVAILABLE"},
    {&ErrGatewayUnavailable, 502, "AI_PROVIDER_GATEWAY_UNAVAILABLE"},
    {&ErrGatewayAuthRequired, 502, "AI_PROVIDER_GATEWAY_AUTH_REQUIRED"},
    {&ErrCatalogInvalid, 502, "AI_PROVIDER_MODEL_CATALOG_INVALID"},
    {&ErrProviderSecretUnavailable, 503, "PROVIDER_SECRET_UNAVAILABLE"},
    {&ErrAGYToolsUnrestricted, 422, "AGY_TOOLS_UNRESTRICTED"},
    {&ErrProviderAuthentication, 401, "PROVIDER_AUTHENTICATION_FAILED"},
    {&ErrProviderQuota, 429, "PROVIDER_QUOTA_EXCEEDED"},
    {&ErrProviderRejected, 422, "PROVIDER_REJECTED"},
    {&ErrOmniRouteProtocol, 502, "OMNIROUTE_PROTOCOL_INVALID"},
    {&ErrProviderTimeout, 504, "PROVIDER_TIMEOUT"},
    {&ErrModelOutput, 502, "PROVIDER_INVALID_OUTPUT"},
    {&ErrModelUnavailable, 502, "PROVIDER_UNAVAILABLE"},
};

// What a request wants done with the stored key. Only the connection test carries out kReplace;
// Put answers it with a bad request, so a new key is stored only after it has worked.
enum class KeyAction { kKeep, kClear, kReplace };

// One decoded body of the PUT or the connection test.
struct SettingsRequest {
  // Optional so that a missing member differs from false: Put refuses a body without it.
  std::optional<bool> enabled;
  std::string capability;
  ProviderConfigurationUpdate update;
  // Kept next to the plain bool in update because the connection test requires the member to be
  // present, though it may be false.
  std::optional<bool> disable_thinking;
  std::optional<std::string> api_key_action;
  // Holds the key in clear text for the length of the request. ResolveKeyAction looks only at
  // whether it is present; the key rule is applied later, in PrepareProviderAPIKey.
  std::optional<std::string> api_key;
};

// At most 4096 bytes, exactly one JSON value and white space, only the
// allowed members. Anything else is ErrBadRequest.
SettingsRequest DecodeSettingsRequest(
    httpjson::Call& c, std::initializer_list<std::string_view> allowed) {
  SettingsRequest out;
  // Reading, parsing and member access share one try, so an oversized body, broken JSON and a
  // member of the wrong type all give the client the same answer.
  try {
    std::string body = c.Req().ReadAll(kMaxBodyBytes);
    json::Value v = json::Parse(body, {.detect_duplicates = false});
    json::ObjectReader o(v, allowed);
    // The two routes accept different members: Put lists "enabled" and the connection test lists
    // "capability". Each is read only where the list names it.
    auto allows = [&](std::string_view name) {
      return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
    };
    if (allows("enabled")) out.enabled = o.Bool("enabled");
    if (allows("capability"))
      out.capability = o.String("capability").value_or("");
    out.update.adapter = o.String("adapter").value_or("");
    out.update.endpoint = o.String("endpoint").value_or("");
    out.update.model = o.String("model").value_or("");
    out.update.authentication_mode =
        o.String("authenticationMode").value_or("");
    out.disable_thinking = o.Bool("disableThinking");
    out.update.disable_thinking = out.disable_thinking.value_or(false);
    out.api_key_action = o.String("apiKeyAction");
    out.api_key = o.String("apiKey");
  } catch (const core::Error& e) {
    throw core::Error::Wrap(httpjson::ErrBadRequest, "body", e);
  }
  return out;
}

// The action a body names; nullopt when it is not allowed.
std::optional<KeyAction> ResolveKeyAction(const SettingsRequest& r) {
  const bool has_key = r.api_key.has_value();
  const std::string action = r.api_key_action.value_or("");
  // A missing or empty action is derived from the key: with a key it means replace, without one
  // keep. A named action must agree with the key, so "KEEP" sent with a key gives nullopt, and so
  // does "REPLACE" without one. The comparison is case sensitive.
  if (action.empty()) return has_key ? KeyAction::kReplace : KeyAction::kKeep;
  if (action == "KEEP" && !has_key) return KeyAction::kKeep;
  if (action == "CLEAR" && !has_key) return KeyAction::kClear;
  if (action == "REPLACE" && has_key) return KeyAction::kReplace;
  return std::nullopt;
}

// The setting with endpoint and model trimmed, or nullopt when it is not
// valid.
std::optional<ProviderConfigurationUpdate> Normalize(
    ProviderConfigurationUpdate u) {
  try {
    // Sees the values as the client sent them; trimming comes afterwards, and the checks below
    // work on the trimmed text.
    ValidateProviderIdentity(u);
  } catch (const core::Error&) {
    return std::nullopt;
  }
  u.endpoint = std::string(core::TrimSpace(u.endpoint));
  u.model = std::string(core::TrimSpace(u.model));
  if (u.authentication_mode == kAuthBearerAPIKey && !u.endpoint.empty()) {
    try {
      httpclient::URL url = httpclient::ParseURL(u.endpoint);
      std::string host = url.Hostname();
      if (host != "127.0.0.1" && host != "localhost" && host != "::1" &&
          url.scheme != "https") {
        return std::nullopt;
      }
    } catch (const core::Error&) {
      return std::nullopt;
    }
  }
  // This adapter has one fixed endpoint and returns before the chat URL check. A model is
  // required, so it cannot be saved blank; 200 bytes is the longest name accepted, and thinking
  // must be disabled.
  if (u.adapter == kProviderAGY) {
    if (u.endpoint != kAGYEndpoint || u.model.empty() ||
        u.model.size() > kMaxAGYModelBytes || core::HasControl(u.model) ||
        !u.disable_thinking) {
      return std::nullopt;
    }
    return u;
  }
  // Only adds restrictions: a setting that passes here still goes through the common checks below.
  if (u.adapter == kProviderOmniRoute) {
    if (u.endpoint != kOmniRouteBaseURL || IsOmniRouteAutomaticModel(u.model))
      return std::nullopt;
  }
  // Endpoint and model come as a pair. Both blank is a valid, unconfigured setting that Put can
  // save while disabling, though Test refuses it; just one of them blank is invalid.
  if (u.endpoint.empty() && u.model.empty()) return u;
  if (u.endpoint.empty() || u.model.empty()) return std::nullopt;
  if (core::HasControl(u.endpoint) || core::HasControl(u.model)) return std::nullopt;
  try {
    // Called only for its exception, which shows that no chat URL can be formed from the endpoint;
    // the result is not needed.
    ChatCompletionsURL(u.endpoint);
  } catch (const core::Error&) {
    return std::nullopt;
  }
  return u;
}

std::string TimeText(core::Time t) {
  return core::FormatRFC3339Nano(core::InLocalZone(t));
}

void WriteOptTime(json::Writer& w, const std::optional<core::Time>& t) {
  if (t) {
    w.String(TimeText(*t));
  } else {
    w.Null();
  }
}

// Writes null for a time or user that is not set, so the members are present in every answer. Of
// the key, only the hasApiKey flag appears.
void WriteConfiguration(json::Writer& w, const ProviderConfiguration& s) {
  w.BeginObject()
      .Key("enabled").Bool(s.enabled)
      .Key("adapter").String(s.adapter)
      .Key("endpoint").String(s.endpoint)
      .Key("model").String(s.model)
      .Key("authenticationMode").String(s.authentication_mode)
      .Key("disableThinking").Bool(s.disable_thinking)
      .Key("hasApiKey").Bool(s.has_api_key)
      .Key("structuredTextVerifiedAt");
  WriteOptTime(w, s.structured_text_verified_at);
  w.Key("structuredImageVerifiedAt");
  WriteOptTime(w, s.structured_image_verified_at);
  w.Key("updatedAt");
  WriteOptTime(w, s.updated_at);
  w.Key("updatedBy");
  if (s.updated_by) {
    w.String(s.updated_by->String());
  } else {
    w.Null();
  }
  w.EndObject();
}

httpjson::Reply ConfigurationReply(ProviderConfiguration s) {
  // The lambda owns the setting, so the writer can run after the handler has returned.
  return httpjson::Reply::Data(
      200, [s = std::move(s)](json::Writer& w) { WriteConfiguration(w, s); });
}

// A number as its shortest exact decimal form.
std::string NumberText(double v) {
  // Values from 1e-6 up to, but not including, 1e21 are written without an exponent: 62.5 gives
  // "62.5", while 1e21 gives "1e+21". Without a precision argument to_chars picks the fewest
  // digits that read back as the same double, and 64 characters are ample for both forms.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v,
                                 (v >= 1e-6 && v < 1e21)
                                     ? std::chars_format::fixed
                                     : std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// The code decides before the status: a 504 that carries one of the three named codes is reported
// under that code. Without such a code, 504 becomes the timeout and every other status means
// unavailable.
[[noreturn]] void ThrowCatalogFailure(const OmniRouteCatalog& c) {
  if (c.code == "AI_PROVIDER_NOT_TESTABLE")
    throw core::Error(ErrNotTestable);
  if (c.code == "AI_PROVIDER_GATEWAY_AUTH_REQUIRED")
    throw core::Error(ErrGatewayAuthRequired);
  if (c.code == "AI_PROVIDER_MODEL_CATALOG_INVALID")
    throw core::Error(ErrCatalogInvalid);
  if (c.status == 504) throw core::Error(ErrGatewayTimeout);
  throw core::Error(ErrGatewayUnavailable);
}

json::Value BuildTestSchema() {
  return json::Parse(
      R"({"type":"object","properties":{"ok":{"type":"boolean"},)"
      R"("sample":{"type":"array","minItems":64,"maxItems":64,)"
      R"("items":{"type":"string","const":"speed"}}},)"
      R"("required":["ok","sample"],"additionalProperties":false})");
}

}  // namespace

const json::Value& ProviderStructuredTextTestSchema() {
  // Built on first use, once even when threads race for it, and kept until the process ends, so
  // callers may hold the reference.
  static const json::Value schema = BuildTestSchema();
  return schema;
}

// What the handlers share. Each registered route holds a shared_ptr to it, so it outlives the
// ProviderSettingsRoutes object if the router does. Requests may run side by side on it, which is
// why the handlers are const and keep their working data in local variables.
struct ProviderSettingsRoutes::State {
  // The users, store and availability members are dereferenced without a check, so the caller must
  // supply them; only catalog is tested before use.
  ProviderSettingsDeps deps;
  // Use this member, not deps.secrets: the latter may be null, while this one has the unavailable
  // store as its fallback.
  std::shared_ptr<ProviderSecretStore> secrets;
  AdapterFactory factory;
  httpclient::Client catalog_client = NewOmniRouteCatalogClient();
  std::string models_url;
  // Not owned; a clock passed in by the caller must outlive the routes.
  const core::Clock* clock = nullptr;

  // The signed-in user who may manage the setting, or the failure.
  core::Uuid Authorize(const httpjson::Call& c) const {
    auto actor = core::ActorID(c.Context());
    if (!actor) throw core::Error(ErrUnauthenticated);
    std::optional<SettingsUser> user = deps.users->SettingsUserFor(c.Context(),
                                                                   *actor);
    if (!user) throw core::Error(ErrUnauthenticated);
    const std::string& stage = user->company_access_stage;
    // Starts as denied, so a stage not named below lets nobody in. Who may manage the setting
    // depends on the stage: at LOCAL and COMPANY_PENDING the system administrator, at ACTIVE a
    // user with the company settings right who is not a system administrator.
    bool allowed = false;
    if (stage == "LOCAL" || stage == "COMPANY_PENDING") {
      allowed = user->is_system_administrator;
    } else if (stage == "ACTIVE") {
      allowed =
          !user->is_system_administrator && user->can_manage_company_settings;
    }
    if (!allowed) throw core::Error(ErrForbidden);
    return *actor;
  }

  // The route table serves HEAD on GET routes; these handlers do not.
  static void RequireMethod(const httpjson::Call& c, std::string_view method) {
    if (c.Req().Method() != method) throw core::Error(ErrMethodNotAllowed);
  }

  void CheckOmniRouteModel(const core::Context& ctx,
                           const ProviderConfigurationUpdate& u) const {
    // Callers do not filter by adapter; the adapter is passed along with the model. An empty code
    // means the model was accepted.
    OmniRouteCatalog c = ValidateOmniRouteModel(ctx, catalog_client,
                                                models_url, u.adapter, u.model);
    if (!c.code.empty()) ThrowCatalogFailure(c);
  }

  httpjson::Reply Get(httpjson::Call& c) const {
    // Comes before the method check, so a HEAD request from someone not signed in gets 401 rather
    // than 405.
    Authorize(c);
    RequireMethod(c, "GET");
    return ConfigurationReply(deps.store->Read(c.Context()));
  }

  httpjson::Reply Put(httpjson::Call& c) const {
    // Runs before the body is read, so a caller without the right learns nothing about whether the
    // body was valid.
    core::Uuid actor = Authorize(c);
    SettingsRequest req = DecodeSettingsRequest(
        c, {"enabled", "adapter", "endpoint", "model", "authenticationMode",
            "disableThinking", "apiKeyAction", "apiKey"});
    if (!req.enabled) throw core::Error(httpjson::ErrBadRequest);
    auto identity = Normalize(req.update);
    if (!identity) throw core::Error(ErrInvalidProviderConfiguration);
    // Stays optional on purpose: nullopt is unequal to every KeyAction, so a contradictory key
    // request fails the comparisons in both branches below and ends as a bad request.
    auto action = ResolveKeyAction(req);
    const core::Context& ctx = c.Context();
    const ProviderConfigurationStore& store = *deps.store;

    if (*req.enabled) {
      if (action != KeyAction::kKeep)
        throw core::Error(httpjson::ErrBadRequest);
      ProviderConfiguration stored = store.Read(ctx);
      // Tested before the model check, so a setting that was never verified is refused without a
      // call to the gateway.
      if (!stored.structured_text_verified_at)
        throw core::Error(ErrTestRequired);
      CheckOmniRouteModel(ctx, *identity);
      if (identity->authentication_mode == kAuthBearerAPIKey) {
        if (!stored.has_api_key) throw core::Error(ErrSecretRequired);
        // The key is read and dropped. The has_api_key flag lives apart from the secret, so only a
        // real read shows that the key is still there and meets the rule.
        ReadKey(ctx);
      }
      return ConfigurationReply(
          store.EnableVerified(ctx, actor, *identity, stored.updated_at));
    }

    if (action != KeyAction::kKeep && action != KeyAction::kClear)
      throw core::Error(httpjson::ErrBadRequest);
    ProviderConfiguration stored = store.Read(ctx);
    // With keep, the identity from the body is written. With clear, the stored identity stays and
    // the one in the body is ignored, although it still had to be valid to get this far.
    ProviderConfigurationUpdate target =
        action == KeyAction::kKeep ? *identity : IdentityOf(stored);
    ProviderConfiguration written = store.DisableCurrent(
        ctx, actor, target, stored.has_api_key, stored.updated_at);
    // The setting is written first with its old key flag, then the key is deleted, and only then
    // does the flag become false. If Delete throws, the setting still says that a key is stored,
    // so the client can try again. The second write has to pass the time from the first one, not
    // the time in stored.
    if (action == KeyAction::kClear) {
      secrets->Delete(ctx);
      written =
          store.DisableCurrent(ctx, actor, target, false, written.updated_at);
    }
    return ConfigurationReply(std::move(written));
  }

  // The stored key; any failure is ErrProviderSecretUnavailable.
  std::string ReadKey(const core::Context& ctx) const {
    try {
      return secrets->Read(ctx);
    } catch (const std::exception&) {
      throw core::Error(ErrProviderSecretUnavailable);
    }
  }

  // The outcome of the key checks. The key is empty when the candidate does not use a bearer key;
  // has_key is the flag saved after a pass, and action tells Test which writes to make then.
  struct PreparedKey {
    std::string key;
    bool has_key = false;
    KeyAction action = KeyAction::kKeep;
  };

  // Which key the test uses and which key flag a pass saves.
  PreparedKey PrepareProviderAPIKey(const core::Context& ctx,
                                    const SettingsRequest& req,
                                    const ProviderConfigurationUpdate& candidate,
                                    const ProviderConfiguration& stored) const {
    auto action = ResolveKeyAction(req);
    if (!action) throw core::Error(errProviderAPIKeyRequestInvalid);
    PreparedKey p;
    p.action = *action;
    if (candidate.authentication_mode == kAuthBearerAPIKey) {
      switch (*action) {
        case KeyAction::kKeep:
          if (!stored.has_api_key)
            throw core::Error(ErrProviderSecretUnavailable);
          // The flag alone is not enough; the test needs the key itself, so an unreadable secret
          // ends the request here.
          p.key = ReadKey(ctx);
          p.has_key = true;
          return p;
        case KeyAction::kReplace:
          // A key that breaks the rule is the client's mistake, not an
          // unavailable store.
          if (!ValidProviderAPIKey(*req.api_key))
            throw core::Error(errProviderAPIKeyRequestInvalid);
          // Held only in this struct for now; Test stores it after the provider has accepted it.
          p.key = *req.api_key;
          p.has_key = true;
          return p;
        case KeyAction::kClear:
          // A bearer candidate cannot be tested while its key is being removed.
          throw core::Error(errProviderAPIKeyRequestInvalid);
      }
    }
    // Without bearer authentication a new key has no use and is refused. Keep and clear go on with
    // an empty key and has_key false.
    if (*action == KeyAction::kReplace)
      throw core::Error(errProviderAPIKeyRequestInvalid);
    return p;
  }

  httpjson::Reply Test(httpjson::Call& c) const {
    core::Uuid actor = Authorize(c);
    SettingsRequest req = DecodeSettingsRequest(
        c, {"capability", "adapter", "endpoint", "model", "authenticationMode",
            "disableThinking", "apiKeyAction", "apiKey"});
    if (req.capability != kCapabilityStructuredText || !req.disable_thinking)
      throw core::Error(httpjson::ErrBadRequest);
    auto candidate = Normalize(req.update);
    // Normalize accepts a setting with both fields blank, but there is nothing to call in that
    // case.
    if (!candidate || candidate->endpoint.empty() || candidate->model.empty())
      throw core::Error(ErrNotTestable);
    const core::Context& ctx = c.Context();
    CheckOmniRouteModel(ctx, *candidate);
    const ProviderConfigurationStore& store = *deps.store;
    // Read before the provider is called. Nothing is written until the answer has passed, so a
    // failure up to that point leaves the setting and the key as they were.
    ProviderConfiguration stored = store.Read(ctx);
    PreparedKey key = PrepareProviderAPIKey(ctx, req, *candidate, stored);

    // A temporary setting made from the candidate, so the adapter can be tried without saving
    // anything. For a replacement, the factory receives the new key, not the stored one.
    ProviderConfiguration setting;
    setting.adapter = candidate->adapter;
    setting.endpoint = candidate->endpoint;
    setting.model = candidate->model;
    setting.authentication_mode = candidate->authentication_mode;
    setting.disable_thinking = candidate->disable_thinking;
    std::shared_ptr<const ProviderAdapter> adapter = factory(setting, key.key);

    CompletionRequest task;
    task.schema_name = "provider_structured_text_test";
    task.schema_version = "1";
    task.schema = ProviderStructuredTextTestSchema();
    task.system_prompt =
        "Return only a JSON object with ok set to true and sample containing "
        "exactly 64 copies of the string speed.";
    task.input = json::Parse(
        R"({"purpose":"provider configuration test","requiredResult":true})");
    task.max_tokens = 2048;

    bool ok = false;
    std::vector<std::string> sample;
    core::Time started = clock->Now();
    CompletionMetadata meta =
        adapter->CompleteJSON(ctx, task, [&](const json::Value& answer) {
          json::ObjectReader o(answer, {"ok", "sample"});
          ok = o.Bool("ok").value_or(false);
          // Starts from empty so that strings from an earlier answer do not count if the adapter
          // calls back more than once.
          sample.clear();
          if (const json::Value* items = o.Array("sample")) {
            for (const json::Value& item : items->Items()) {
              if (!item.IsString())
                throw core::Error("json: sample holds a non-text element");
              sample.push_back(item.Text());
            }
          }
        });
    core::Time finished = clock->Now();

    // Checks the answer here as well, whatever the provider made of the schema. There must be
    // exactly 64 strings, each equal to "speed"; 63 correct ones fail, and so does an empty
    // sample, which the loop alone would let through.
    bool passed = ok && sample.size() == kSampleCount;
    for (const std::string& s : sample) passed = passed && s == "speed";
    if (!passed)
      throw KindError(ErrModelOutput, "test answer is not the expected one");

    // Measured over the whole CompleteJSON call, waiting time included: 130 output tokens in 2
    // seconds give 65. Without a token count, or when no time has passed on the clock, it stays
    // empty and is written as null, which also avoids a division by zero.
    std::optional<double> tokens_per_second;
    const auto& out_tokens = meta.usage.output_tokens;
    double elapsed =
        std::chrono::duration<double>(finished - started).count();
    if (out_tokens && *out_tokens > 0 && elapsed > 0)
      tokens_per_second = double(*out_tokens) / elapsed;

    // The time handed to the next write. Each DisableCurrent below replaces it with the time of
    // its own result; with keep it remains the one read before the provider was called.
    std::optional<core::Time> expected = stored.updated_at;
    const ProviderConfigurationUpdate stored_identity = IdentityOf(stored);
    if (key.action == KeyAction::kReplace || key.action == KeyAction::kClear) {
      // A replacement clears the flag before the secret changes, so a failure in between does not
      // leave the setting vouching for a key that may be old or missing. A clear keeps the old
      // flag until Delete has succeeded.
      bool flag = key.action == KeyAction::kClear ? stored.has_api_key : false;
      expected = store.DisableCurrent(ctx, actor, stored_identity, flag,
                                      expected)
                     .updated_at;
    }
    if (key.action == KeyAction::kReplace) secrets->Replace(ctx, key.key);
    if (key.action == KeyAction::kClear) {
      secrets->Delete(ctx);
      expected = store.DisableCurrent(ctx, actor, stored_identity, false,
                                      expected)
                     .updated_at;
    }
    // Comes last, when the secret is already in its final state, so the verified setting is not
    // saved if storing or deleting the key failed.
    ProviderConfiguration saved = store.SaveStructuredTextVerified(
        ctx, actor, *candidate, key.has_key, expected);

    return httpjson::Reply::Data(200, [saved = std::move(saved),
                                       tokens_per_second](json::Writer& w) {
      w.BeginObject()
          .Key("capability").String(kCapabilityStructuredText)
          .Key("structuredTextTest").String("PASSED")
          .Key("tokensPerSecond");
      if (tokens_per_second) {
        w.Number(NumberText(*tokens_per_second));
      } else {
        w.Null();
      }
      w.Key("configuration");
      WriteConfiguration(w, saved);
      w.EndObject();
    });
  }

  httpjson::Reply Schemas(httpjson::Call& c) const {
    Authorize(c);
    RequireMethod(c, "GET");
    std::vector<SchemaCatalogEntry> entries;
    // Without a catalog function the answer is an empty array, not an error.
    if (deps.catalog) entries = deps.catalog();
    return httpjson::Reply::Data(
        200, [entries = std::move(entries)](json::Writer& w) {
          w.BeginArray();
          // The schema text goes in raw because it is already JSON; as a string it would reach the
          // client quoted and escaped.
          for (const SchemaCatalogEntry& e : entries) {
            w.BeginObject()
                .Key("functionName").String(e.function_name)
                .Key("schemaName").String(e.schema_name)
                .Key("schemaVersion").String(e.schema_version)
                .Key("requiresImage").Bool(e.requires_image)
                .Key("schema").Raw(SortedJSON(e.schema));
            w.EndObject();
          }
          w.EndArray();
        });
  }

  httpjson::Reply Models(httpjson::Call& c) const {
    Authorize(c);
    RequireMethod(c, "GET");
    OmniRouteCatalog catalog =
        LoadOmniRouteModels(c.Context(), catalog_client, models_url);
    // The models are used only when the code is empty; otherwise this call throws.
    if (!catalog.code.empty()) ThrowCatalogFailure(catalog);
    return httpjson::Reply::Data(
        200, [models = std::move(catalog.models)](json::Writer& w) {
          w.BeginArray();
          for (const OmniRouteModel& m : models) {
            w.BeginObject()
                .Key("id").String(m.id)
                .Key("ownedBy").String(m.owned_by)
                .Key("root").String(m.root)
                .EndObject();
          }
          w.EndArray();
        });
  }

  httpjson::Reply Availability(httpjson::Call& c) const {
    RequireMethod(c, "GET");
    // Being signed in is enough here, since the answer gives two flags and no details of the
    // setting.
    if (!core::ActorID(c.Context())) throw core::Error(ErrUnauthenticated);
    ProviderConfiguration s = deps.availability->Read(c.Context());
    bool text = SettingUsable(s);
    // Image support needs a usable setting as well as its own verification, so image is never true
    // while text is false.
    bool image = text && s.structured_image_verified_at.has_value();
    return httpjson::Reply::Data(200, [text, image](json::Writer& w) {
      w.BeginObject()
          .Key("structuredText").Bool(text)
          .Key("structuredImage").Bool(image)
          .EndObject();
    });
  }
};

ProviderSettingsRoutes::ProviderSettingsRoutes(ProviderSettingsDeps deps) {
  auto s = std::make_shared<State>();
  // With this fallback the handlers need no null check: each use of the key fails with the usual
  // 503, while settings that need no key keep working.
  s->secrets = deps.secrets
                   ? deps.secrets
                   : std::make_shared<UnavailableProviderSecretStore>();
  s->factory = DefaultAdapterFactory(deps.agy, deps.omniroute_base_url);
  s->models_url = deps.omniroute_models_url.empty()
                      ? std::string(kOmniRouteModelsURL)
                      : deps.omniroute_models_url;
  s->clock =
      deps.clock != nullptr ? deps.clock : &core::SystemClock::Instance();
  // The move must stay last, because the statements above still read deps.
  s->deps = std::move(deps);
  state_ = std::move(s);
}

void ProviderSettingsRoutes::Register(httpserver::Router& table) const {
  httpjson::Area area(table, {"/api/v1/", kErrors, httpjson::ErrorStyle::kCodeOnly,
                              "ai settings"});
  // Each handler below copies this pointer, which keeps the state alive for as long as the route
  // exists.
  std::shared_ptr<const State> s = state_;
  area.Get("ai-provider-configuration",
           [s](httpjson::Call& c) { return s->Get(c); })
      .Put("ai-provider-configuration",
           [s](httpjson::Call& c) { return s->Put(c); })
      .Post("ai-provider-tests", [s](httpjson::Call& c) { return s->Test(c); })
      .Get("ai-provider-schemas",
           [s](httpjson::Call& c) { return s->Schemas(c); })
      .Get("ai-provider-models", [s](httpjson::Call& c) { return s->Models(c); })
      .Get("ai-availability",
           [s](httpjson::Call& c) { return s->Availability(c); });
}

}  // namespace ai
