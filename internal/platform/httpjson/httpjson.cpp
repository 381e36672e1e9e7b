/*
 * Writes the JSON envelopes and decodes parts of a request, answering the client itself when a
 * part is bad. The envelope writers pass their members as a callback to one shared function, which
 * collects the text and sends it in a single write. Once a decoder returns nullopt or false the
 * response is already written, and the caller must stop without answering again.
 */
#include "internal/platform/httpjson/httpjson.h"

#include "internal/platform/core/log.h"
#include "internal/platform/httpserver/multipart.h"

namespace httpjson {

std::optional<ErrorCode> FindErrorCode(const core::Error& err,
                                       std::span<const ErrorCode> table) {
  for (const ErrorCode& row : table) {
    // An error may carry several kinds, so a row for a narrower kind must stand before one for a
    // broader kind. The returned copy still points at the kind and code text the row refers to.
    if (err.Is(*row.kind)) return row;
  }
  return std::nullopt;
}

namespace {

// Private to this module: nothing else can name it.
const core::ContextKey<std::string> kActorKey;

// Headers and status go out before the body callback runs, so a failing callback can no longer
// change them. Collecting the text in a string first keeps half a value from being sent.
void WriteEnvelope(Response& w, int status, const ValueWriter& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string out;
  try {
    json::Writer jw(out);
    body(jw);
  } catch (const std::exception& e) {
    // The status stands; an answer that cannot be encoded goes without body.
    core::Logf("http: cannot encode answer: {}", e.what());
    return;
  }
  json::AppendNewline(out);
  w.Write(out);
}

ValueWriter OfValue(const json::Value& v) {
  // Holds v by reference, so the writer must not outlive the value. The overloads below run it
  // before they return.
  return [&v](json::Writer& out) { json::WriteValue(out, v); };
}

}  // namespace

void WriteData(Response& w, int status, const ValueWriter& value) {
  WriteEnvelope(w, status, [&](json::Writer& out) {
    out.BeginObject().Key("data");
    value(out);
    out.EndObject();
  });
}

void WriteData(Response& w, int status, const json::Value& value) {
  WriteData(w, status, OfValue(value));
}

void WriteErrorDetails(Response& w, int status, std::string_view code,
                       const ValueWriter& details) {
  WriteEnvelope(w, status, [&](json::Writer& out) {
    out.BeginObject().Key("error").BeginObject().Key("code").String(code);
    // An empty function converts to false; calling it would throw std::bad_function_call.
    if (details) {
      out.Key("details");
      details(out);
    }
    out.Key("status").Int(status).EndObject().EndObject();
  });
}

void WriteErrorDetails(Response& w, int status, std::string_view code,
                       const json::Value& details) {
  WriteErrorDetails(w, status, code, OfValue(details));
}

void WriteError(Response& w, int status, std::string_view code) {
  WriteErrorDetails(w, status, code, ValueWriter());
}

void WriteCodeError(Response& w, int status, std::string_view code) {
  WriteEnvelope(w, status, [&](json::Writer& out) {
    out.BeginObject().Key("error").BeginObject().Key("code").String(code).EndObject().EndObject();
  });
}

std::optional<json::Value> Decode(Response& w, Request& r) {
  bool json_type = false;
  // A header that cannot be parsed counts as a wrong media type and gets 415, not 400.
  try {
    json_type = httpserver::ParseMediaType(r.Header().Get("Content-Type")).type ==
                "application/json";
  } catch (const core::Error&) {
    json_type = false;
  }
  if (!json_type) {
    WriteError(w, 415, "JSON_REQUIRED");
    return std::nullopt;
  }
  std::string body;
  bool cut = false;
  try {
    // Chunks are appended as they arrive, so after ErrBodyTooLarge the body still holds what was
    // read up to the cap.
    r.ReadBody(kMaxBodyBytes, [&](std::string_view chunk) {
      body.append(chunk);
      return true;
    });
  } catch (const core::Error& e) {
    if (!e.Is(httpserver::ErrBodyTooLarge)) {
      WriteError(w, 400, "INVALID_REQUEST");
      return std::nullopt;
    }
    // Past the cap: a value that already ended within it still counts.
    cut = true;
  }
  try {
    json::ParseOptions opts;
    opts.detect_duplicates = false;  // the last member wins, as decoders do
    opts.allow_trailing = true;
    opts.max_depth = json::kMaxDepthLimit;
    json::Value v = json::Parse(body, opts);
    // A number cut by the cap might have gone on.
    if (cut && v.IsNumber()) throw core::Error(json::ErrInvalidJson);
    return v;
  } catch (const core::Error&) {
    WriteError(w, 400, "INVALID_REQUEST");
    return std::nullopt;
  }
}

bool Decode(Response& w, Request& r, const std::function<void(const json::Value&)>& into) {
  auto v = Decode(w, r);
  if (!v) return false;
  try {
    // May have filled part of the caller's target before it throws, so the target must not be used
    // after false. Exceptions other than core::Error pass through to the caller with no answer
    // written.
    into(*v);
  } catch (const core::Error&) {
    WriteError(w, 400, "INVALID_REQUEST");
    return false;
  }
  return true;
}

std::optional<core::Uuid> PathID(Response& w, const Request& r, std::string_view name) {
  try {
    // A name the route does not define is answered with 400, just as a malformed id is.
    return core::Uuid::Parse(r.PathValue(name));
  } catch (const core::Error&) {
    WriteError(w, 400, "INVALID_REQUEST");
    return std::nullopt;
  }
}

core::Context WithActor(const core::Context& ctx, std::string name) {
  // The given context stays as it is; the name is found only through the returned one and contexts
  // derived from it.
  return ctx.WithValue(kActorKey, std::move(name));
}

std::string Actor(const core::Context& ctx) {
  // Null means that no name was set, which reads the same to callers as an empty name.
  const std::string* name = ctx.Value(kActorKey);
  return name ? *name : std::string();
}

std::string Actor(const Request& r) { return Actor(r.Context()); }

}  // namespace httpjson
