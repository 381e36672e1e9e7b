// The gateway request layer: every call of the B2B gateway client goes
// through it. It builds the request on the gateway base address, attaches
// the installation credential (every request) and the gateway credential
// (every request but the enrollment), caps and decodes answers, and turns
// error answers into APIError. It keeps no state: both credentials are read
// anew for every request, so a replaced credential takes effect at once. It
// logs nothing and retries nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/database/database.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/json/value.h"
#include "platform/companyconnection/connector_secret.h"

namespace b2bgateway {

inline const core::ErrorKind ErrNotEnabled{"b2b gateway is not enabled"};
inline const core::ErrorKind ErrUnexpectedPayload{
    "unexpected gateway response"};
// Carried by every APIError.
inline const core::ErrorKind ErrAPI{"b2b gateway error answer"};

inline constexpr std::size_t kMaxAnswer = std::size_t(1) << 20;
inline constexpr std::chrono::seconds kRequestTimeout{60};

// A gateway error answer (status 300 or more; redirects are never
// followed). Text "b2b gateway STATUS CODE"; the code is empty when the
// answer carried none. Wrapping keeps only the kind, so test ErrAPI and read
// the fields from the error the layer threw (AsAPIError).
class APIError : public core::Error {
 public:
  APIError(int status, std::string code);
  int Status() const { return status_; }
  const std::string& Code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

// The error as an APIError, or null when it is another error.
const APIError* AsAPIError(const core::Error& err);

// The gateway credential: throws ErrNotEnabled while there is none.
using CredentialSource = std::function<std::string(const core::Context&)>;
// The credential column of the gateway state row; no row or no credential
// yet is ErrNotEnabled, a database failure is thrown as it comes.
CredentialSource StateRowCredential(database::Pool& pool);

// Decodes an answer's "data" into the caller's result. A member the caller
// uses that is missing or unusable must throw (DataReader does), so an
// empty answer never passes as success.
using Decoder = std::function<void(const json::Value& data)>;

// Reads the members a caller uses from an answer's "data"; unknown members
// are ignored. Each getter throws ErrUnexpectedPayload when its member is
// absent, null, of another type, or (Text) empty.
class DataReader {
 public:
  // Throws ErrUnexpectedPayload unless `data` is an object.
  explicit DataReader(const json::Value& data);
  std::string Text(std::string_view name) const;
  // Absent or null reads as empty.
  std::string OptionalText(std::string_view name) const;
  bool Bool(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  const json::Value& Object(std::string_view name) const;
  const json::Value& Array(std::string_view name) const;

 private:
  const json::Value& Member(std::string_view name) const;
  const json::Value& data_;
};

// The gateway's HTTP client: 60 seconds overall; `transport` may bring
// trust roots and connection routes (tests).
httpclient::Options GatewayClientOptions(
    const httpclient::Options& transport = {});

class Requests {
 public:
  // `base_url`: the gateway base address (an HTTPS origin, no trailing
  // slash). `client`: the HTTP client's options (GatewayClientOptions unless
  // the configuration brings its own); redirects are never followed and the
  // answer cap is set per call, whatever they say.
  Requests(std::string base_url, companyconnection::SecretStore& secrets,
           CredentialSource credential, httpclient::Options client);

  // The gateway credential (ErrNotEnabled while there is none).
  std::string Credential(const core::Context& ctx) const;
  // The request for base address + path with "X-Installation-Credential";
  // throws ErrConnectorSecretUnavailable without an installation credential.
  httpclient::Request Request(const core::Context& ctx, std::string_view method,
                              std::string_view path,
                              std::string body = {}) const;
  // Credential, then Request, then the bearer header: for callers that set
  // their own body and headers or read the raw answer.
  httpclient::Request NewRequest(const core::Context& ctx,
                                 std::string_view method, std::string_view path,
                                 std::string body = {}) const;
  // With an input (compact JSON, written by the caller), the body and
  // "application/json"; with a non-empty bearer, "Authorization"; then Do.
  void Call(const core::Context& ctx, std::string_view method,
            std::string_view path, std::string_view bearer,
            std::optional<std::string> input, const Decoder& output = {}) const;
  // Credential, then Call with it.
  void Authorized(const core::Context& ctx, std::string_view method,
                  std::string_view path, std::optional<std::string> input,
                  const Decoder& output = {}) const;
  // Sends the request and reads the answer up to 1 MiB. Below 300: without
  // an output, success whatever the body; with one, the body must be an
  // object whose "data" is present and not null, and `output` must accept
  // it, else ErrUnexpectedPayload. From 300 on: APIError with the "code" of
  // the answer's "error" object when it has one. Transport failures and
  // time-outs are thrown as they come.
  void Do(const core::Context& ctx, const httpclient::Request& request,
          const Decoder& output = {}) const;
  // Sends the request with the layer's client, the answer body cut at
  // `max_body` bytes; the answer is returned whatever its status.
  httpclient::Response Send(const core::Context& ctx,
                            const httpclient::Request& request,
                            std::size_t max_body) const;

  const std::string& BaseURL() const { return base_url_; }

 private:
  std::string base_url_;
  companyconnection::SecretStore& secrets_;
  CredentialSource credential_;
  httpclient::Options client_;
};

}  // namespace b2bgateway
