/*
 * Builds gateway requests, sends them and turns each answer into decoded data or a typed error.
 * Authorized fetches the gateway credential and passes it to Call, which builds the request and
 * gives it to Do; Do sends it, sorts the answer by status and hands its "data" to the caller's
 * decoder. Callers that want the raw answer combine NewRequest with Send instead. DataReader is
 * what decoders use to read members, and its failures carry the same error kind as an unreadable
 * body.
 */
#include "platform/b2bgateway/requests.h"

#include <fmt/format.h>

namespace b2bgateway {
namespace {

// Being noreturn, it lets callers use a value straight after a failed check, and lets Int end in a
// catch block without a return.
[[noreturn]] void Unexpected(std::string_view why) {
  throw core::Error(ErrUnexpectedPayload,
                    fmt::format("unexpected gateway response: {}", why));
}

}  // namespace

// The base class is initialized first, so the text is formatted before the code is moved into its
// field. Status 409 with TAX_ID_TAKEN reads "b2b gateway 409 TAX_ID_TAKEN"; an empty code leaves a
// trailing space, as in "b2b gateway 502 ".
APIError::APIError(int status, std::string code)
    : core::Error(ErrAPI, fmt::format("b2b gateway {} {}", status, code)),
      status_(status),
      code_(std::move(code)) {}

// The result points at the error passed in, so it is usable only while that error lives.
const APIError* AsAPIError(const core::Error& err) {
  return dynamic_cast<const APIError*>(&err);
}

// The returned function keeps a reference to the pool, which must outlive it, and runs the query
// again on every call.
CredentialSource StateRowCredential(database::Pool& pool) {
  return [&pool](const core::Context& ctx) {
    std::optional<std::string> credential =
        pool.WithConn(ctx, [](database::Conn& c) {
          auto row = c.QueryRow(
              "SELECT credential FROM b2b_gateway_state WHERE singleton");
          // A missing row and a null column both become nullopt here; the check below adds the
          // empty string as a third way of having no credential.
          return row ? row->OptText(0) : std::nullopt;
        });
    if (!credential || credential->empty()) throw core::Error(ErrNotEnabled);
    return *credential;
  };
}

// Keeps a reference, not a copy, so the reader and the references from Object and Array must not
// outlive the parsed document.
DataReader::DataReader(const json::Value& data) : data_(data) {
  if (!data_.IsObject()) Unexpected("data is not an object");
}

// Treats null like an absent member, so the typed getters built on it report "missing" before they
// look at the type.
const json::Value& DataReader::Member(std::string_view name) const {
  const json::Value* v = data_.Find(name);
  if (v == nullptr || v->IsNull())
    Unexpected(fmt::format("missing {:?}", name));
  return *v;
}

std::string DataReader::Text(std::string_view name) const {
  const json::Value& v = Member(name);
  if (!v.IsString() || v.Text().empty())
    Unexpected(fmt::format("{:?} is not a text", name));
  return v.Text();
}

// Unlike Text, this accepts an empty string, but a present member of another type still throws.
std::string DataReader::OptionalText(std::string_view name) const {
  const json::Value* v = data_.Find(name);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsString()) Unexpected(fmt::format("{:?} is not a text", name));
  return v->Text();
}

bool DataReader::Bool(std::string_view name) const {
  const json::Value& v = Member(name);
  if (!v.IsBool()) Unexpected(fmt::format("{:?} is not a boolean", name));
  return v.Bool();
}

int64_t DataReader::Int(std::string_view name) const {
  const json::Value& v = Member(name);
  try {
    if (!v.IsNumber()) throw core::Error("not a number");
    size_t used = 0;
    // stoll stops at the first character that is not part of an integer, and used tells where.
    // "12.5" stops after 2 of 4 characters and is refused, as is "1e3" after 1 of 3. A number
    // beyond the range makes stoll throw, and the catch turns that into the same error.
    long long n = std::stoll(v.Text(), &used);
    if (used != v.Text().size()) throw core::Error("not an integer");
    return n;
  } catch (const std::exception&) {
    Unexpected(fmt::format("{:?} is not an integer", name));
  }
}

const json::Value& DataReader::Object(std::string_view name) const {
  const json::Value& v = Member(name);
  if (!v.IsObject()) Unexpected(fmt::format("{:?} is not an object", name));
  return v;
}

const json::Value& DataReader::Array(std::string_view name) const {
  const json::Value& v = Member(name);
  if (!v.IsArray()) Unexpected(fmt::format("{:?} is not an array", name));
  return v;
}

httpclient::Options GatewayClientOptions(const httpclient::Options& transport) {
  httpclient::Options o = transport;
  // Overrides whatever time-out the transport options bring; their other settings are kept.
  o.timeout = kRequestTimeout;
  return o;
}

Requests::Requests(std::string base_url,
                   companyconnection::SecretStore& secrets,
                   CredentialSource credential, httpclient::Options client)
    : base_url_(std::move(base_url)),
      secrets_(secrets),
      credential_(std::move(credential)),
      client_(std::move(client)) {
  // Set after taking over the caller's options, so they cannot turn redirects on. A 302 thus comes
  // back to Do as an ordinary answer and ends as an APIError.
  client_.redirect = nullptr;
}

std::string Requests::Credential(const core::Context& ctx) const {
  return credential_(ctx);
}

httpclient::Request Requests::Request(const core::Context& ctx,
                                      std::string_view method,
                                      std::string_view path,
                                      std::string body) const {
  // Read before anything is built, so a missing installation credential stops the call before any
  // network traffic.
  std::string installation =
      companyconnection::InstallationCredential(ctx, secrets_);
  httpclient::Request req;
  req.method = std::string(method);
  // Plain joining: the path must begin with a slash and already contain its query string.
  req.url = base_url_ + std::string(path);
  req.body = std::move(body);
  req.headers.emplace_back("X-Installation-Credential",
                           std::move(installation));
  return req;
}

httpclient::Request Requests::NewRequest(const core::Context& ctx,
                                         std::string_view method,
                                         std::string_view path,
                                         std::string body) const {
  // The gateway credential is asked for first, so when both credentials are missing the caller
  // sees ErrNotEnabled.
  std::string bearer = Credential(ctx);
  httpclient::Request req = Request(ctx, method, path, std::move(body));
  req.headers.emplace_back("Authorization", "Bearer " + bearer);
  return req;
}

void Requests::Call(const core::Context& ctx, std::string_view method,
                    std::string_view path, std::string_view bearer,
                    std::optional<std::string> input,
                    const Decoder& output) const {
  httpclient::Request req = Request(ctx, method, path, input.value_or(""));
  // No input and an empty input both send an empty body, but only a given input is labelled as
  // JSON.
  if (input) req.headers.emplace_back("Content-Type", "application/json");
  if (!bearer.empty())
    req.headers.emplace_back("Authorization", "Bearer " + std::string(bearer));
  Do(ctx, req, output);
}

void Requests::Authorized(const core::Context& ctx, std::string_view method,
                          std::string_view path,
                          std::optional<std::string> input,
                          const Decoder& output) const {
  // Fetched before Call reads the installation credential, which keeps the same error order as
  // NewRequest.
  std::string bearer = Credential(ctx);
  Call(ctx, method, path, bearer, std::move(input), output);
}

httpclient::Response Requests::Send(const core::Context& ctx,
                                    const httpclient::Request& request,
                                    std::size_t max_body) const {
  // Works on a copy, so the cap chosen for this call does not stick to the shared options.
  httpclient::Options o = client_;
  o.max_body = max_body;
  o.cut_body = true;
  return httpclient::Client(std::move(o)).Do(ctx, request);
}

void Requests::Do(const core::Context& ctx, const httpclient::Request& request,
                  const Decoder& output) const {
  // An answer over 1 MiB arrives cut off, so JSON still open at that point fails to parse below
  // and is reported as unexpected.
  httpclient::Response res = Send(ctx, request, kMaxAnswer);
  if (res.status >= 300) {
    std::string code;
    try {
      json::Value v = json::Parse(res.body, {.detect_duplicates = false});
      const json::Value* err = v.Find("error");
      const json::Value* c = err != nullptr ? err->Find("code") : nullptr;
      if (c != nullptr && c->IsString()) code = c->Text();
    } catch (const core::Error&) {
      // An error answer whose body is not JSON still carries its status.
    }
    // Thrown outside the try block, since APIError is itself a core::Error and the catch above
    // would swallow it.
    throw APIError(res.status, std::move(code));
  }
  // Without a decoder the body is not even parsed, so an empty 204 counts as success.
  if (!output) return;
  // Declared outside the try block because data points into it and must stay valid while the
  // decoder runs.
  json::Value v;
  try {
    v = json::Parse(res.body, {.detect_duplicates = false});
  } catch (const core::Error&) {
    Unexpected("body is not JSON");
  }
  const json::Value* data = v.Find("data");
  // A null or absent result would leave the caller with empty fields that
  // look like a real answer.
  if (data == nullptr || data->IsNull()) Unexpected("no data");
  // A decoder's own ErrUnexpectedPayload passes unchanged and keeps its precise text. Any other
  // core::Error is wrapped, so callers see one kind for every answer they could not use.
  try {
    output(*data);
  } catch (const core::Error& err) {
    if (err.Is(ErrUnexpectedPayload)) throw;
    throw core::Error::Wrap(ErrUnexpectedPayload, "unexpected gateway response",
                            err);
  }
}

}  // namespace b2bgateway
