/*
 * Signs a member in over two GET requests and remembers nothing on the server between them. Login
 * makes a random state and a PKCE verifier, keeps both in a signed cookie and redirects to the
 * broker with the state and a hash of the verifier. Callback takes the cookie back, checks its
 * signature, age and state, then runs Exchange, the identity claim and the session issue in that
 * order. A failure at one step answers with an error code and skips the rest. The factory
 * functions check the configuration before a handler exists.
 */
#include "platform/auth/oauth.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/platform/core/text.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/crypto/random.h"
#include "internal/platform/httpclient/url.h"
#include "internal/platform/httpserver/cookie.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "platform/auth/wire.h"
#include "platform/members/address.h"
#include "platform/product/product.h"
#include "platform/runtimeconfig/runtimeconfig.h"

namespace auth {
namespace {

// Used twice in Login: for the expiry inside the signed payload and for the cookie's Max-Age, so
// browser and server agree on the lifetime.
constexpr int kTransactionSeconds = 300;
constexpr size_t kMaxBrokerAnswer = 65536;
constexpr size_t kMinSecret = 32;
constexpr std::string_view kSubjectPrefix = "orvalen:";
// Counts the 8-byte prefix, which leaves up to 200 bytes for the rest of the subject.
constexpr size_t kMaxSubject = 208;

// 36 characters with the four hyphens of the usual form, not the nil UUID.
std::optional<core::Uuid> ParseDFormatUUID(std::string_view s) {
  // The length is tested first so that the four index reads stay in range. A 32-digit form without
  // hyphens or a 38-character form in braces is refused here, before the parser sees it.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return std::nullopt;
  }
  try {
    core::Uuid id = core::Uuid::Parse(s);
    if (id.IsNil()) return std::nullopt;
    return id;
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

// Trimming can only shorten, so equal sizes mean nothing was cut. "orvalen:x " has 10 bytes and
// trims to 9, which gives false; an empty string gives true.
bool NoOuterSpace(std::string_view s) { return core::TrimSpace(s).size() == s.size(); }

// A member without a value becomes an empty string, so callers need just one test for both absent
// and empty.
std::string StringMember(const json::ObjectReader& o, std::string_view name) {
  return o.String(name).value_or("");
}

}  // namespace

bool ValidBrokerBase(std::string_view base) {
  try {
    httpclient::URL u = httpclient::ParseURL(base);
    // The path must be empty because Login and Exchange append "/api/broker/..." straight to the
    // base; even a single trailing slash is refused, as it would double the slash.
    return u.scheme == "https" && !u.Hostname().empty() && !u.has_user && u.path.empty() &&
           u.raw_query.empty() && !u.force_query && !u.has_fragment && u.opaque.empty();
  } catch (const core::Error&) {
    return false;
  }
}

bool ValidOAuthSessionSecret(std::string_view secret) {
  // The view's explicit length of 3 is needed because its first character is NUL. Built from the
  // bare literal it would be empty, and the search would then find nothing in any secret.
  return secret.size() >= kMinSecret && secret.size() <= runtimeconfig::kMaxSecretSize &&
         secret.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

std::string MachineOAuthSessionSecretReader::ReadOAuthSessionSecret(const core::Context& ctx) {
  std::string secret;
  try {
    std::vector<std::uint8_t> raw = runtimeconfig::ReadInstalledMachineSecret(ctx, "oauth-session");
    // The bytes are taken over without trimming, so a line feed at the end makes the check below
    // fail instead of being dropped.
    secret.assign(raw.begin(), raw.end());
  } catch (const core::Error&) {
    // A failed read and bad content end in the same error kind; the cause is not passed on.
    throw core::Error(ErrOAuthSessionSecretUnavailable);
  }
  if (!ValidOAuthSessionSecret(secret)) throw core::Error(ErrOAuthSessionSecretUnavailable);
  return secret;
}

std::string UnavailableOAuthSessionSecretReader::ReadOAuthSessionSecret(const core::Context&) {
  throw core::Error(ErrOAuthSessionSecretUnavailable);
}

BrokerTransport NewBrokerTransport() {
  // Never follows a redirect: the first answer is the answer.
  httpclient::Options options;
  options.timeout = std::chrono::seconds(10);
  options.max_body = kMaxBrokerAnswer;
  // A longer answer is cut, not refused. A JSON object that runs past the limit loses its closing
  // brace and then fails to parse in Exchange.
  options.cut_body = true;
  // The client is held by shared_ptr because std::function needs a copyable callable; copies of
  // the transport share this one client.
  auto client = std::make_shared<httpclient::Client>(std::move(options));
  return [client](const core::Context& ctx, const httpclient::Request& req) {
    return client->Do(ctx, req);
  };
}

std::unique_ptr<OAuthHandler> NewOAuthHandler(OAuthConfig config, const core::Clock* clock,
                                              std::string secret, IdentityClaimer* claimer,
                                              BrokerTransport transport) {
  if (!ValidBrokerBase(config.BrokerBase)) {
    throw core::Error("login broker must be an HTTPS origin");
  }
  try {
    // The nil case throws inside the try so that it and a malformed ID leave through the same
    // handler with the same message.
    if (core::Uuid::Parse(config.InstallationID).IsNil()) throw core::Error(core::ErrInvalidUuid);
  } catch (const core::Error&) {
    throw core::Error("installation ID is required");
  }
  if (core::TrimSpace(config.OrganizationName).empty()) {
    throw core::Error("organization name is required");
  }
  if (!config.InstallationCredential) {
    throw core::Error("installation credential reader is required");
  }
  if (secret.size() < kMinSecret) throw core::Error("session secret must be at least 32 bytes");
  if (claimer == nullptr) throw core::Error("identity claimer is required");
  if (!transport) transport = NewBrokerTransport();
  // The handler keeps the addresses of the clock and the claimer and owns neither, so both must
  // outlive it.
  const core::Clock& c = clock ? *clock : core::SystemClock::Instance();
  // The constructor is private and open to this function as a friend; std::make_unique could not
  // call it.
  return std::unique_ptr<OAuthHandler>(
      new OAuthHandler(std::move(config), c, std::move(secret), *claimer, std::move(transport)));
}

std::unique_ptr<OAuthHandler> NewOAuthHandlerIfSessionSecretAvailable(
    const core::Context& ctx, OAuthConfig config, OAuthSessionSecretReader& secrets,
    const core::Clock* clock, IdentityClaimer* claimer, BrokerTransport transport) {
  std::string secret;
  try {
    // Since this comes before the configuration checks, a wrong configuration stays unreported
    // while the secret is unavailable.
    secret = secrets.ReadOAuthSessionSecret(ctx);
  } catch (const core::Error&) {
    return nullptr;
  }
  return NewOAuthHandler(std::move(config), clock, std::move(secret), claimer,
                         std::move(transport));
}

// Members are initialised in the order the class declares them, so secret_ is copied before the
// parameter is moved into sessions_. Declaring sessions_ ahead of secret_ would leave secret_ to
// copy a moved-from string.
OAuthHandler::OAuthHandler(OAuthConfig config, const core::Clock& clock, std::string secret,
                           IdentityClaimer& claimer, BrokerTransport transport)
    : config_(std::move(config)),
      secret_(secret),
      sessions_(std::move(secret), clock),
      claimer_(&claimer),
      transport_(std::move(transport)),
      clock_(&clock) {}

std::string OAuthHandler::TransactionCookieName() { return product::SecureCookie("oauth_tx"); }

void OAuthHandler::ServeHTTP(httpserver::Response& w, httpserver::Request& r) const {
  // Paths must match exactly, and an unknown path gets the same 405 as a wrong method.
  if (r.Method() == "GET" && r.Path() == kLoginPath) return Login(w);
  if (r.Method() == "GET" && r.Path() == kCallbackPath) return Callback(w, r);
  httpserver::Error(w, "method not allowed", 405);
}

void OAuthHandler::Login(httpserver::Response& w) const {
  std::string state, verifier, cookie;
  int64_t expires = 0;
  // Token making, signing and the other steps guarded here finish before a header is touched, so
  // the 500 answer carries neither a cookie nor a Location.
  try {
    state = RandomToken();
    verifier = RandomToken();
    expires = UnixSeconds(clock_->Now()) + kTransactionSeconds;
    std::string payload;
    json::Writer jw(payload);
    jw.BeginObject()
        .Key("state").String(state)
        .Key("verifier").String(verifier)
        .Key("expiresAt").Int(expires)
        .EndObject();
    cookie = SignValue(secret_, payload);
  } catch (const core::Error&) {
    return httpserver::Error(w, "authentication unavailable", 500);
  }
  // The hash is taken over the verifier's text as it stands. Its 32 bytes become 43 characters of
  // unpadded base64url. The broker sees this value now and the verifier itself only in Exchange,
  // which lets it tie the two requests together.
  std::string challenge =
      crypto::Base64Encode(crypto::Base64::kRawURL, crypto::Sha256(verifier));
  w.Header().Add("Set-Cookie", SecureCookieHeader(TransactionCookieName(), cookie, expires,
                                                  kTransactionSeconds, true));
  // The state leaves by two routes, in this address and in the signed cookie; Callback demands
  // that both come back equal.
  w.Header().Set("Location", config_.BrokerBase + "/api/broker/login?" +
                                 httpclient::EncodeQuery({{"codeChallenge", challenge},
                                                          {"installation", config_.InstallationID},
                                                          {"state", state}}));
  w.WriteHeader(302);
}

void OAuthHandler::Callback(httpserver::Response& w, httpserver::Request& r) const {
  // Cleared whatever follows, so a code is tried once per login step.
  w.Header().Add("Set-Cookie", SecureCookieHeader(TransactionCookieName(), "", 1, 0, true));

  // Trimming comes before the empty test, so a code of "+", which decodes to a blank, counts as
  // missing.
  std::string code(core::TrimSpace(r.Query().Get("code")));
  std::string state(core::TrimSpace(r.Query().Get("state")));
  std::optional<std::string> cookie = httpserver::ReadCookie(r.Header(), TransactionCookieName());
  if (!cookie || code.empty() || state.empty()) {
    return httpjson::WriteCodeError(w, 401, "OAUTH_TRANSACTION_INVALID");
  }
  std::string tx_state, verifier;
  int64_t expires_at = 0;
  std::optional<std::string> payload = VerifySignedValue(secret_, *cookie);
  if (!payload) return httpjson::WriteCodeError(w, 401, "OAUTH_TRANSACTION_INVALID");
  try {
    json::Value v = json::Parse(*payload, {.detect_duplicates = false});
    json::Value holder;
    json::ObjectReader o = LenientObject(v, {"state", "verifier", "expiresAt"}, holder);
    tx_state = StringMember(o, "state");
    verifier = StringMember(o, "verifier");
    // A missing expiry becomes 0, which the time check below treats as long past.
    expires_at = o.Int("expiresAt").value_or(0);
  } catch (const core::Error&) {
    return httpjson::WriteCodeError(w, 401, "OAUTH_TRANSACTION_INVALID");
  }
  // The expiry second itself is already too late: a login at second 1000 stores 1300, passes at
  // 1299 and fails at 1300. The states are compared in constant time so that the duration does not
  // tell how many characters matched.
  if (tx_state.empty() || verifier.empty() || UnixSeconds(clock_->Now()) >= expires_at ||
      !crypto::ConstantTimeEqual(state, tx_state)) {
    return httpjson::WriteCodeError(w, 401, "OAUTH_TRANSACTION_INVALID");
  }

  OrvalenIdentity identity;
  try {
    identity = Exchange(r.Context(), code, verifier);
  } catch (const core::Error& e) {
    if (e.Is(ErrOrvalenCompanyRequired)) return httpjson::WriteCodeError(w, 403, "ORVALEN_COMPANY_REQUIRED");
    if (e.Is(ErrBrokerIdentityInvalid)) return httpjson::WriteCodeError(w, 502, "OAUTH_IDENTITY_FAILED");
    if (e.Is(ErrInstallationDisabled)) return httpjson::WriteCodeError(w, 403, "INSTALLATION_DISABLED");
    // Other core errors land here, including those of the credential reader and the transport.
    return httpjson::WriteCodeError(w, 502, "OAUTH_EXCHANGE_FAILED");
  }

  core::Uuid user_id;
  try {
    user_id = claimer_->ClaimIdentity(r.Context(), identity);
  } catch (const core::Error& e) {
    if (e.Is(ErrCompanyNotActivated)) return httpjson::WriteCodeError(w, 409, "COMPANY_NOT_ACTIVATED");
    if (e.Is(ErrOrvalenCompanyMismatch)) return httpjson::WriteCodeError(w, 403, "ORVALEN_COMPANY_MISMATCH");
    if (e.Is(ErrOrvalenCompanyRequired)) return httpjson::WriteCodeError(w, 403, "ORVALEN_COMPANY_REQUIRED");
    return httpjson::WriteCodeError(w, 500, "IDENTITY_CLAIM_FAILED");
  }
  // A claim can return without an error and still name no user; stopping here keeps a session from
  // being issued for the nil ID.
  if (user_id.IsNil()) return httpjson::WriteCodeError(w, 500, "IDENTITY_CLAIM_FAILED");

  try {
    // Issue adds its cookies to the response headers, so it has to run before WriteHeader.
    sessions_.Issue(w, user_id);
  } catch (const core::Error&) {
    return httpjson::WriteCodeError(w, 500, "SESSION_CREATE_FAILED");
  }
  w.Header().Set("Location", std::string(kCompletePath));
  // Status 303 makes the browser fetch the completion page with GET.
  w.WriteHeader(303);
}

OrvalenIdentity OAuthHandler::Exchange(const core::Context& ctx, std::string_view code,
                                       std::string_view verifier) const {
  // The credential is read before the request is built, so when the reader throws nothing is sent
  // and the code is not used up.
  std::string credential = config_.InstallationCredential(ctx);
  httpclient::Request req;
  req.method = "POST";
  req.url = config_.BrokerBase + "/api/broker/exchange";
  json::Writer jw(req.body);
  jw.BeginObject().Key("code").String(code).Key("codeVerifier").String(verifier).EndObject();
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + credential}};
  httpclient::Response res = transport_(ctx, req);
  std::string_view body = res.body;
  // Applied again because a transport given by the caller need not cut its answers as the product
  // one does.
  if (body.size() > kMaxBrokerAnswer) body = body.substr(0, kMaxBrokerAnswer);

  if (res.status != 200) {
    std::string error_code;
    // Parsing the error body is best effort: if it is not readable JSON, error_code stays empty
    // and the general exchange error is thrown.
    try {
      json::Value v = json::Parse(body, {.detect_duplicates = false});
      json::Value holder, inner_holder;
      json::ObjectReader o = LenientObject(v, {"error"}, holder);
      if (const json::Value* err = o.Object("error")) {
        error_code = StringMember(LenientObject(*err, {"code"}, inner_holder), "code");
      }
    } catch (const core::Error&) {
    }
    if (error_code == "INSTALLATION_DISABLED") throw core::Error(ErrInstallationDisabled);
    throw core::Error(ErrBrokerExchangeFailed);
  }

  std::string subject, account, display_name, organization_id;
  try {
    json::Value v = json::Parse(body, {.detect_duplicates = false});
    json::Value holder, data_holder;
    json::ObjectReader o = LenientObject(v, {"data"}, holder);
    const json::Value* data = o.Object("data");
    // Caught by this function's own handler just below, which throws the same kind again.
    if (data == nullptr) throw core::Error(ErrBrokerIdentityInvalid);
    json::ObjectReader d = LenientObject(
        *data, {"subject", "account", "displayName", "organizationId"}, data_holder);
    subject = StringMember(d, "subject");
    account = StringMember(d, "account");
    display_name = StringMember(d, "displayName");
    organization_id = StringMember(d, "organizationId");
  } catch (const core::Error&) {
    throw core::Error(ErrBrokerIdentityInvalid);
  }
  // At least one byte must follow the prefix. A subject with outer blanks is refused, while the
  // display name and account are trimmed further down.
  if (!subject.starts_with(kSubjectPrefix) || subject.size() <= kSubjectPrefix.size() ||
      subject.size() > kMaxSubject || !NoOuterSpace(subject)) {
    throw core::Error(ErrBrokerIdentityInvalid);
  }
  std::optional<core::Uuid> org = ParseDFormatUUID(organization_id);
  // Comes after the subject check, so an answer wrong in both reports an invalid identity. A
  // missing organisation ID arrives here as an empty string.
  if (!org) throw core::Error(ErrOrvalenCompanyRequired);

  OrvalenIdentity id;
  id.Subject = subject;
  id.DisplayName = std::string(core::TrimSpace(display_name));
  id.Email = members::EmailFromAccount(core::TrimSpace(account));
  id.OrganizationID = *org;
  // The name comes from the local configuration; the broker supplies just the ID.
  id.OrganizationName = config_.OrganizationName;
  return id;
}

}  // namespace auth
