/*
 * Connects to an OmniRoute gateway on the same machine. Completions go through a wrapped client
 * whose policy sends routing headers and passes each response to ValidateOmniRouteEvidence, which
 * throws unless the headers of a 200 answer show the configured model served directly. Separately,
 * the catalog functions fetch and filter the gateway's model list; they report request and content
 * failures as a status and code inside OmniRouteCatalog, where an empty code means success. Both
 * halves rely on OmniRouteModelRoot to compare model names.
 */
#include "platform/ai/omniroute.h"

#include <algorithm>
#include <map>

#include "internal/platform/core/text.h"

namespace ai {
namespace {

constexpr auto kAdapterTimeout = std::chrono::seconds(900);
constexpr auto kCatalogTimeout = std::chrono::seconds(5);
constexpr size_t kMaxCatalogBytes = size_t(1) << 20;
constexpr size_t kMaxCatalogEntries = 2048;
// In bytes, applied separately to id, owner and root.
constexpr size_t kMaxCatalogText = 512;

// Keeps empty pieces: "a;;b" gives "a", "" and "b", and an empty input gives one empty piece. The
// pieces are views into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos
                                      ? std::string_view::npos
                                      : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

// Reads one evidence header: at most once, exactly once when required;
// absent reads as empty. False when the rule is broken.
bool ReadEvidence(const httpclient::Response& res, std::string_view name,
                  bool required, std::string& value) {
  auto values = res.HeaderValues(name);
  // A repeated header is refused even when its values agree. A required header that is present but
  // blank passes, so the caller must test for empty where that matters.
  if (values.size() > 1 || (required && values.empty())) return false;
  value = values.empty() ? "" : std::string(core::TrimSpace(values[0]));
  return true;
}

// Values of the decision items with this key ("key=value", compared without
// regard to case); items without "=" are ignored.
std::vector<std::string> DecisionValues(std::string_view decision,
                                        std::string_view key) {
  // Returns every match so that the caller can refuse duplicates. With key "provider",
  // "strategy=single; provider=x" gives one value, "x".
  std::vector<std::string> out;
  for (std::string_view item : Split(decision, ';')) {
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (core::EqualFoldASCII(core::TrimSpace(item.substr(0, eq)), key)) {
      out.emplace_back(core::TrimSpace(item.substr(eq + 1)));
    }
  }
  return out;
}

OmniRouteCatalog Fail(int status, std::string code) {
  OmniRouteCatalog c;
  c.status = status;
  c.code = std::move(code);
  return c;
}

// Absent and null both read as empty; another type clears ok. The flag is never set back to true,
// so one flag can cover several reads.
std::string EntryText(const json::Value& entry, std::string_view name,
                      bool& ok) {
  const json::Value* v = entry.Find(name);
  if (v == nullptr || v->IsNull()) return "";
  if (!v->IsString()) {
    ok = false;
    return "";
  }
  return std::string(core::TrimSpace(v->Text()));
}

}  // namespace

// The headers ask for no cache and no compression; the response check then verifies that both were
// honoured. The options come from a lambda called in place because the member must be built in the
// initializer list.
OmniRouteAdapter::OmniRouteAdapter(std::string base_url, std::string model,
                                   bool disable_thinking)
    : client_(
          std::move(base_url), std::move(model), std::string(kAuthNone), "",
          disable_thinking,
          [] {
            httpclient::Options o;
            o.timeout = kAdapterTimeout;
            // The gateway is on this machine; no proxy stands between.
            o.no_proxy = true;
            return o;
          }(),
          CompletionPolicy{
              .request_headers = {{"X-Omniroute-No-Cache", "true"},
                                  {"X-Omniroute-No-Memory", "true"},
                                  {"X-Omniroute-Compression", "off"}},
              .force_non_streaming = true,
              .validate_response = ValidateOmniRouteEvidence,
              .usage_provider = std::string(kProviderOmniRoute),
          }) {}

std::shared_ptr<OmniRouteAdapter> NewOmniRouteAdapter(std::string model,
                                                      bool disable_thinking) {
  return std::make_shared<OmniRouteAdapter>(std::string(kOmniRouteBaseURL),
                                            std::move(model), disable_thinking);
}

// "a/b/c" gives "c", a name without a slash is only trimmed, and a trailing slash gives an empty
// root.
std::string OmniRouteModelRoot(std::string_view model) {
  std::string_view m = core::TrimSpace(model);
  size_t slash = m.rfind('/');
  return std::string(slash == std::string_view::npos ? m : m.substr(slash + 1));
}

// Matches whole segments only: "x/AUTO" is automatic, "autopilot" is not.
bool IsOmniRouteAutomaticModel(std::string_view model) {
  for (std::string_view seg : Split(core::TrimSpace(model), '/')) {
    if (core::EqualFoldASCII(seg, "auto")) return true;
  }
  return false;
}

void ValidateOmniRouteEvidence(const httpclient::Response& res,
                               const std::string& configured_model) {
  // Other statuses carry no answer to vouch for and pass through without a check.
  if (res.status != 200) return;
  const core::Error invalid(ErrOmniRouteProtocol);
  std::string decision, provider, model, fallback, cache_hit, compression;
  // Fallback and cache headers may be absent; the rest are required.
  if (!ReadEvidence(res, "X-OmniRoute-Decision", true, decision) ||
      !ReadEvidence(res, "X-OmniRoute-Provider", true, provider) ||
      !ReadEvidence(res, "X-OmniRoute-Model", true, model) ||
      !ReadEvidence(res, "X-OmniRoute-Fallback-Attempts", false, fallback) ||
      !ReadEvidence(res, "X-OmniRoute-Cache-Hit", false, cache_hit) ||
      !ReadEvidence(res, "X-OmniRoute-Compression", true, compression)) {
    throw invalid;
  }
  auto strategy = DecisionValues(decision, "strategy");
  // Two strategy items fail even if both say "single".
  if (strategy.size() != 1 || !core::EqualFoldASCII(strategy[0], "single"))
    throw invalid;
  auto decided = DecisionValues(decision, "provider");
  // The provider is stated twice, in its own header and in the decision, and both must agree.
  if (provider.empty() || decided.size() != 1 ||
      !core::EqualFoldASCII(decided[0], provider)) {
    throw invalid;
  }
  // Compared case-sensitively with the last segment: configured "p/m1" needs "m1". The empty test
  // stops a blank header from matching a configured name that ends in a slash.
  if (model.empty() || model != OmniRouteModelRoot(configured_model))
    throw invalid;
  if (!fallback.empty() && fallback != "0") throw invalid;
  if (!cache_hit.empty() && !core::EqualFoldASCII(cache_hit, "false"))
    throw invalid;
  // Only items without "=" count as flags: "off; x=1" passes, "off; on" does not.
  std::vector<std::string_view> flags;
  for (std::string_view item : Split(compression, ';')) {
    item = core::TrimSpace(item);
    if (!item.empty() && item.find('=') == std::string_view::npos)
      flags.push_back(item);
  }
  if (flags.size() != 1 || !core::EqualFoldASCII(flags[0], "off"))
    throw invalid;
}

httpclient::Client NewOmniRouteCatalogClient() {
  httpclient::Options o;
  o.timeout = kCatalogTimeout;
  o.no_proxy = true;
  return httpclient::Client(std::move(o));
}

OmniRouteCatalog LoadOmniRouteModels(const core::Context& ctx,
                                     const httpclient::Client& client,
                                     const std::string& url) {
  static constexpr std::string_view kUnavailable =
      "AI_PROVIDER_GATEWAY_UNAVAILABLE";
  static constexpr std::string_view kInvalid =
      "AI_PROVIDER_MODEL_CATALOG_INVALID";
  httpclient::Request req;
  req.url = url;
  // A cap of our own: the client's options are the caller's.
  httpclient::Options capped = client.GetOptions();
  // One byte over the limit, so the size check below can tell a body of exactly 1,048,576 bytes,
  // which is accepted, from a longer one.
  capped.max_body = kMaxCatalogBytes + 1;
  capped.cut_body = true;
  capped.redirect = nullptr;
  httpclient::Response res;
  try {
    res = httpclient::Client(std::move(capped)).Do(ctx, req);
  } catch (const core::Error& e) {
    // Both failures share a code; only the status separates a time-out from other errors.
    if (e.Is(core::ErrDeadlineExceeded))
      return Fail(504, std::string(kUnavailable));
    return Fail(502, std::string(kUnavailable));
  }
  // The gateway's own 401 or 403 is not passed on as such; the code carries the reason.
  if (res.status == 401 || res.status == 403)
    return Fail(502, "AI_PROVIDER_GATEWAY_AUTH_REQUIRED");
  if (res.status != 200) return Fail(502, std::string(kUnavailable));
  if (res.body.size() > kMaxCatalogBytes)
    return Fail(502, std::string(kInvalid));

  json::Value root;
  try {
    root = json::Parse(res.body, {.detect_duplicates = false});
  } catch (const core::Error&) {
    return Fail(502, std::string(kInvalid));
  }
  const json::Value* data = root.IsObject() ? root.Find("data") : nullptr;
  if (data == nullptr || !data->IsArray() ||
      data->Items().size() > kMaxCatalogEntries) {
    return Fail(502, std::string(kInvalid));
  }
  // Keyed by id, which exposes repeats and leaves the result sorted by id.
  std::map<std::string, OmniRouteModel> kept;
  for (const json::Value& entry : data->Items()) {
    if (!entry.IsObject() && !entry.IsNull())
      return Fail(502, std::string(kInvalid));
    bool ok = true;
    OmniRouteModel m{EntryText(entry, "id", ok),
                     EntryText(entry, "owned_by", ok),
                     EntryText(entry, "root", ok)};
    if (!ok) return Fail(502, std::string(kInvalid));
    // Skipped before the checks below, so an automatic entry without an owner does not spoil the
    // catalog.
    if (IsOmniRouteAutomaticModel(m.id)) continue;
    // A bad id or owner rejects the whole catalog, while a missing or mismatched root only drops
    // that entry.
    if (m.id.empty() || m.owned_by.empty() || m.id.size() > kMaxCatalogText ||
        m.owned_by.size() > kMaxCatalogText || core::HasControl(m.id) ||
        core::HasControl(m.owned_by)) {
      return Fail(502, std::string(kInvalid));
    }
    if (m.root.empty()) continue;
    if (m.root.size() > kMaxCatalogText || core::HasControl(m.root))
      return Fail(502, std::string(kInvalid));
    if (m.root != OmniRouteModelRoot(m.id)) continue;
    // emplace keeps the first entry. An identical repeat is ignored; one with another owner makes
    // the catalog invalid.
    auto [it, inserted] = kept.emplace(m.id, m);
    if (!inserted &&
        (it->second.owned_by != m.owned_by || it->second.root != m.root)) {
      return Fail(502, std::string(kInvalid));
    }
  }
  OmniRouteCatalog c;
  for (auto& [id, m] : kept) c.models.push_back(std::move(m));
  return c;
}

// For any other adapter this returns an empty result with no code and sends no request, so an
// empty code does not prove that a model was looked up.
OmniRouteCatalog ValidateOmniRouteModel(const core::Context& ctx,
                                        const httpclient::Client& client,
                                        const std::string& url,
                                        std::string_view adapter,
                                        std::string_view model) {
  if (adapter != kProviderOmniRoute) return {};
  OmniRouteCatalog c = LoadOmniRouteModels(ctx, client, url);
  if (!c.code.empty()) return c;
  // The whole id must match exactly, prefix and case included. Automatic models were filtered out
  // earlier, so they end in the 422 below.
  bool listed =
      std::any_of(c.models.begin(), c.models.end(),
                  [&](const OmniRouteModel& m) { return m.id == model; });
  if (!listed) return Fail(422, "AI_PROVIDER_NOT_TESTABLE");
  return c;
}

}  // namespace ai
