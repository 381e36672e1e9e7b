#include "platform/ai/chat.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "internal/platform/core/text.h"
#include "internal/platform/httpclient/url.h"
#include "internal/platform/json/schema.h"
#include "internal/platform/json/writer.h"

namespace ai {
namespace {

constexpr auto kAdapterTimeout = std::chrono::seconds(300);

std::string Trimmed(std::string_view s) {
  return std::string(core::TrimSpace(s));
}

core::Error Unavailable(std::string_view detail) {
  return KindError(ErrModelUnavailable, detail);
}
core::Error Output(std::string_view detail) {
  return KindError(ErrModelOutput, detail);
}

void WriteSorted(json::Writer& w, const json::Value& v, size_t depth) {
  if (depth > json::kMaxDepthLimit)
    throw core::Error("JSON value nested too deeply");
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      w.Null();
      break;
    case json::Value::Kind::kBool:
      w.Bool(v.Bool());
      break;
    case json::Value::Kind::kNumber:
      w.Number(v.Text());
      break;
    case json::Value::Kind::kString:
      w.String(v.Text());
      break;
    case json::Value::Kind::kArray:
      w.BeginArray();
      for (const auto& item : v.Items()) WriteSorted(w, item, depth + 1);
      w.EndArray();
      break;
    case json::Value::Kind::kObject: {
      std::vector<const json::Member*> members;
      for (const auto& m : v.Members()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member* a, const json::Member* b) {
                         return a->key < b->key;
                       });
      w.BeginObject();
      for (const auto* m : members) {
        w.Key(m->key);
        WriteSorted(w, m->value, depth + 1);
      }
      w.EndObject();
      break;
    }
  }
}

// Characters a path may hold unescaped.
bool PathSafe(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:@[]/").find(char(c)) !=
         std::string_view::npos;
}

// The canonical escaping of a decoded path.
std::string EscapePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(char(c)) !=
                               std::string_view::npos) {
      out.push_back(char(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Reads an optional integer member; anything but an integer that fits is an
// invalid envelope.
std::optional<int64_t> OptCount(const json::Value* obj, std::string_view name) {
  if (obj == nullptr || obj->IsNull()) return std::nullopt;
  if (!obj->IsObject()) throw Output("response envelope invalid");
  const json::Value* v = obj->Find(name);
  if (v == nullptr || v->IsNull()) return std::nullopt;
  if (!v->IsNumber()) throw Output("response envelope invalid");
  const std::string& t = v->Text();
  int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size())
    throw Output("response envelope invalid");
  if (n < 0) throw Output("response usage invalid");
  return n;
}

// An optional text member; null and absent are empty.
std::string OptText(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.Find(name);
  if (v == nullptr || v->IsNull()) return "";
  if (!v->IsString()) throw Output("response envelope invalid");
  return v->Text();
}

struct ChatAnswer {
  std::string id;
  std::string model;
  std::string content;
  bool refused = false;
  std::string finish_reason;
  bool has_usage = false;
  Usage usage;
};

ChatAnswer ParseAnswer(const std::string& body) {
  json::Value root;
  try {
    root = json::Parse(body, {.detect_duplicates = false, .allow_nul = false});
  } catch (const core::Error&) {
    throw Output("response envelope invalid");
  }
  if (!root.IsObject()) throw Output("response envelope invalid");
  ChatAnswer a;
  a.id = OptText(root, "id");
  a.model = OptText(root, "model");
  const json::Value* choices = root.Find("choices");
  if (choices == nullptr || !choices->IsArray() ||
      choices->Items().size() != 1) {
    throw Output("response envelope invalid");
  }
  const json::Value& choice = choices->Items()[0];
  if (!choice.IsObject()) throw Output("response envelope invalid");
  a.finish_reason = OptText(choice, "finish_reason");
  if (const json::Value* msg = choice.Find("message");
      msg != nullptr && !msg->IsNull()) {
    if (!msg->IsObject()) throw Output("response envelope invalid");
    a.content = OptText(*msg, "content");
    const json::Value* refusal = msg->Find("refusal");
    if (refusal != nullptr && !refusal->IsNull()) {
      if (!refusal->IsString()) throw Output("response envelope invalid");
      a.refused = true;
    }
  }
  const json::Value* usage = root.Find("usage");
  if (usage != nullptr && !usage->IsNull()) {
    if (!usage->IsObject()) throw Output("response envelope invalid");
    a.has_usage = true;
    a.usage.input_tokens = OptCount(usage, "prompt_tokens");
    a.usage.output_tokens = OptCount(usage, "completion_tokens");
    a.usage.total_tokens = OptCount(usage, "total_tokens");
    a.usage.cached_input_tokens =
        OptCount(usage->Find("prompt_tokens_details"), "cached_tokens");
    a.usage.reasoning_tokens =
        OptCount(usage->Find("completion_tokens_details"), "reasoning_tokens");
  }
  return a;
}

json::Value ParseStructured(const json::Value& schema,
                            std::string_view content) {
  json::Schema compiled;
  try {
    compiled = json::Schema::Compile(json::Serialize(schema),
                                     {.assert_formats = false});
  } catch (const core::Error&) {
    throw Output("structured output schema invalid");
  }
  try {
    json::Value answer = json::Parse(content, {.allow_trailing = true});
    if (!compiled.IsValid(answer))
      throw Output("structured output does not match schema");
    return answer;
  } catch (const core::Error& e) {
    if (e.Is(ErrModelOutput)) throw;
    throw Output("structured output does not match schema");
  }
}

}  // namespace

std::string SortedJSON(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  WriteSorted(w, v, 0);
  return out;
}

std::string ChatCompletionsURL(std::string_view endpoint) {
  const core::Error invalid("invalid provider endpoint");
  httpclient::URL u;
  try {
    u = httpclient::ParseURL(endpoint);
  } catch (const core::Error&) {
    throw invalid;
  }
  if ((u.scheme != "http" && u.scheme != "https") || u.host.empty() ||
      u.has_user || !u.raw_query.empty() || u.force_query || u.has_fragment ||
      !u.opaque.empty()) {
    throw invalid;
  }
  // The path as written: after "scheme://authority", up to the end (no query
  // or fragment is left by now).
  size_t start = endpoint.find("://");
  if (start == std::string_view::npos) throw invalid;
  start += 3;
  size_t slash = endpoint.find('/', start);
  std::string raw = slash == std::string_view::npos
                        ? ""
                        : std::string(endpoint.substr(slash));
  if (raw.find('%') != std::string::npos) {
    if (raw != EscapePath(u.path)) throw invalid;
  } else {
    if (!std::all_of(raw.begin(), raw.end(),
                     [](char c) { return PathSafe((unsigned char)c); })) {
      throw invalid;
    }
  }
  while (!raw.empty() && raw.back() == '/') raw.pop_back();
  if (!raw.ends_with("/chat/completions")) raw += "/chat/completions";
  return u.scheme + "://" + u.host + raw;
}

void ValidateStructuredOutput(const json::Value& schema,
                              std::string_view content) {
  ParseStructured(schema, content);
}

OMLXClient::OMLXClient(std::string base_url, std::string model,
                       std::string auth_mode, std::string api_key,
                       bool disable_thinking, httpclient::Options options,
                       CompletionPolicy policy)
    : base_url_(Trimmed(base_url)),
      model_(Trimmed(model)),
      auth_mode_(std::move(auth_mode)),
      api_key_(auth_mode_ == kAuthNone ? "" : std::move(api_key)),
      disable_thinking_(disable_thinking),
      http_([&] {
        if (auth_mode_ == kAuthBearerAPIKey) options.redirect = nullptr;
        // The status of an oversized answer still decides first; the size is
        // judged once the status is 200.
        options.max_body = kMaxChatResponseBytes + 1;
        options.cut_body = true;
        return options;
      }()),
      policy_(std::move(policy)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

CompletionMetadata OMLXClient::Complete(const core::Context& ctx,
                                        const CompletionRequest& request,
                                        const Target& target) const {
  std::vector<std::pair<std::string, std::string>> messages{
      {"system", request.system_prompt},
      {"user", json::Serialize(request.input)},
  };
  int64_t max_tokens =
      request.max_tokens > 0 ? request.max_tokens : kDefaultMaxTokens;
  return CompletionMetadata{CompleteJSONWithMetadata(ctx, request.schema_name,
                                                     request.schema, messages,
                                                     max_tokens, target)
                                .usage};
}

Completion OMLXClient::CompleteJSONWithMetadata(
    const core::Context& ctx, std::string_view schema_name,
    const json::Value& schema,
    const std::vector<std::pair<std::string, std::string>>& messages,
    int64_t max_tokens, const Target& target) const {
  if (base_url_.empty() || model_.empty())
    throw Unavailable("provider endpoint or model is missing");
  if (auth_mode_ != kAuthNone && auth_mode_ != kAuthBearerAPIKey) {
    throw Unavailable("unsupported authentication mode");
  }
  if (auth_mode_ == kAuthBearerAPIKey && api_key_.empty()) {
    throw Unavailable("provider API key is missing");
  }

  httpclient::Request req;
  req.method = "POST";
  try {
    json::Writer w(req.body);
    w.BeginObject();
    if (disable_thinking_) {
      w.Key("chat_template_kwargs")
          .BeginObject()
          .Key("enable_thinking")
          .Bool(false)
          .EndObject();
    }
    w.Key("max_tokens").Int(max_tokens);
    w.Key("messages").BeginArray();
    for (const auto& [role, content] : messages) {
      w.BeginObject()
          .Key("content")
          .String(content)
          .Key("role")
          .String(role)
          .EndObject();
    }
    w.EndArray();
    w.Key("model").String(model_);
    w.Key("response_format").BeginObject();
    w.Key("json_schema")
        .BeginObject()
        .Key("name")
        .String(schema_name)
        .Key("schema");
    WriteSorted(w, schema, 0);
    w.Key("strict").Bool(true).EndObject();
    w.Key("type").String("json_schema").EndObject();
    if (policy_.force_non_streaming) w.Key("stream").Bool(false);
    w.Key("temperature").Int(0);
    w.EndObject();
  } catch (const core::Error&) {
    throw Unavailable("invalid provider request");
  }

  try {
    req.url = ChatCompletionsURL(base_url_);
  } catch (const core::Error&) {
    throw Unavailable("invalid provider request");
  }
  if (auth_mode_ == kAuthBearerAPIKey && !req.url.starts_with("https://")) {
    throw Unavailable("bearer authentication requires HTTPS");
  }
  req.headers.emplace_back("Content-Type", "application/json");
  for (const auto& h : policy_.request_headers) req.headers.push_back(h);
  if (auth_mode_ == kAuthBearerAPIKey)
    req.headers.emplace_back("Authorization", "Bearer " + api_key_);

  httpclient::Response res;
  try {
    res = http_.Do(ctx, req);
  } catch (const core::Error& e) {
    if (e.Is(core::ErrDeadlineExceeded))
      throw KindError(ErrModelUnavailable, ErrProviderTimeout);
    throw Unavailable("request failed");
  }

  if (policy_.validate_response) policy_.validate_response(res, model_);

  switch (res.status) {
    case 200:
      break;
    case 400:
    case 404:
      throw KindError(ErrModelUnavailable, ErrProviderRejected);
    case 401:
    case 403:
      throw KindError(ErrModelUnavailable, ErrProviderAuthentication);
    case 429:
      throw KindError(ErrModelUnavailable, ErrProviderQuota);
    default:
      throw Unavailable(fmt::format("status {}", res.status));
  }
  if (res.body.size() > kMaxChatResponseBytes)
    throw Output("response exceeds size limit");

  ChatAnswer a = ParseAnswer(res.body);
  if (a.refused) throw Output("provider refused output");
  if (core::TrimSpace(a.content).empty())
    throw Output("response content empty");
  int64_t completion_tokens = a.usage.output_tokens.value_or(0);
  if (a.finish_reason == "length") {
    throw Output(fmt::format(
        "finish_reason=length completion_tokens={} content_bytes={}",
        completion_tokens, a.content.size()));
  }
  if (!a.finish_reason.empty() && a.finish_reason != "stop")
    throw Output("finish reason invalid");

  json::Value answer = ParseStructured(schema, a.content);
  // Trailing content is judged before the target sees anything, so the
  // target is filled only by an answer that passed every check.
  try {
    json::Parse(a.content);
  } catch (const core::Error& e) {
    if (e.Is(json::ErrTrailingData))
      throw Output("structured output has trailing content");
    throw Output("structured output does not match schema");
  }
  try {
    target(answer);
  } catch (const core::Error&) {
    throw Output(
        fmt::format("structured output target decode failed finish_reason={} "
                    "completion_tokens={} content_bytes={}",
                    a.finish_reason, completion_tokens, a.content.size()));
  }

  Completion c;
  c.usage = std::move(a.usage);
  c.usage.provider = policy_.usage_provider.empty()
                         ? std::string(kProviderOpenAICompatible)
                         : policy_.usage_provider;
  c.usage.configured_model = model_;
  c.usage.resolved_model = Trimmed(a.model);
  c.usage.provider_request_id = Trimmed(a.id);
  c.usage.metadata =
      std::string(a.has_usage ? kUsageReported : kUsageUnavailable);
  return c;
}

std::shared_ptr<OpenAICompatibleAdapter> NewOpenAICompatibleAdapter(
    std::string endpoint, std::string model, std::string auth_mode,
    std::string api_key, bool disable_thinking) {
  httpclient::Options options;
  options.timeout = kAdapterTimeout;
  options.redirect = httpclient::FollowRedirects(10);
  return std::make_shared<OpenAICompatibleAdapter>(
      OMLXClient(std::move(endpoint), std::move(model), std::move(auth_mode),
                 std::move(api_key), disable_thinking, std::move(options)));
}

}  // namespace ai
