/*
 * Talks to the connector service in three calls: start a pairing, poll it, and check an
 * activation. Each goes through Send, which reduces the reply to a status plus either an error
 * code or data; the caller then judges that and validates the fields before returning them.
 * StartPairing yields the id and device secret that PollPairing needs, and a connected poll yields
 * the installation id and credential that CheckActivation takes. Replies that fit no known case
 * end as ErrActivationUnavailable, while waiting, refusal and expiry have kinds of their own.
 */
#include "platform/companyconnection/pairing_client.h"

#include <optional>

#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/text.h"
#include "internal/platform/httpclient/url.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "platform/companyconnection/endpoints.h"
#include "platform/companyconnection/patterns.h"
#include "platform/product/product.h"

namespace companyconnection {
namespace {

// Marked noreturn so that a function may end with this call, as CheckActivation does, without a
// return value.
[[noreturn]] void Unavailable() { throw core::Error(ErrActivationUnavailable); }

bool NoOuterSpace(std::string_view s) {
  return core::TrimSpace(s).size() == s.size();
}

// One path segment: unreserved characters and the sub-delimiters a segment
// may hold stay; everything else is percent-escaped.
std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps the shift below in the range 0 to 15 for bytes above 127. A slash,
  // 0x2F, becomes "%2F" and so cannot start a new path segment.
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,:;=@").find(char(c)) !=
                    std::string_view::npos;
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The text members of an object the caller reads; absent or null members
// read as empty, any other type is a decoding failure.
std::string Text(const json::Value& object, std::string_view name) {
  const json::Value* v = object.Find(name);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsString()) throw core::Error(json::ErrDecode, "not a text");
  return v->Text();
}

}  // namespace

// What one call brought back: the status, and the error code or the data
// when the body was a connector answer.
struct HTTPPairingClient::Answer {
  int status = 0;
  // At most one of these two is set. Both stay empty when the body was not JSON or could not be
  // decoded, so callers must test before reading.
  std::optional<std::string> code;
  std::optional<json::Value> data;
};

HTTPPairingClient::HTTPPairingClient(std::string origin,
                                     std::string website_base,
                                     const httpclient::Options& transport)
    : origin_(std::move(origin)),
      website_base_(std::move(website_base)),
      client_([&] {
        // The caller's options are a starting point; the settings below replace whatever they
        // held.
        httpclient::Options o = transport;
        o.no_proxy = true;
        o.timeout = kConnectorTimeout;
        o.redirect = nullptr;
        // One byte more than allowed is let through, so that Send can tell an answer exactly at
        // the limit from one that was cut.
        o.max_body = kMaxConnectorAnswer + 1;
        o.cut_body = true;
        return o;
      }()) {}

// A null body sends neither content nor a content type, and an empty bearer sends no authorization
// header. HTTP error statuses are returned, not thrown, because their meaning differs between
// callers.
HTTPPairingClient::Answer HTTPPairingClient::Send(
    const core::Context& ctx, std::string_view method, std::string_view path,
    std::string_view bearer, const std::string* body) const {
  httpclient::Request req;
  req.method = std::string(method);
  req.url = origin_ + std::string(path);
  if (body != nullptr) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!bearer.empty())
    req.headers.emplace_back("Authorization", "Bearer " + std::string(bearer));
  httpclient::Response res;
  try {
    res = client_.Do(ctx, req);
  } catch (const core::Error& err) {
    // Transport failures get the same kind as a useless answer, with the cause kept inside.
    throw core::Error::Wrap(ErrActivationUnavailable, "activation unavailable",
                            err);
  }
  // A cut body is refused whole, whatever its status.
  if (res.body.size() > kMaxConnectorAnswer) Unavailable();

  Answer out{res.status, std::nullopt, std::nullopt};
  // The status still counts without JSON: a plain 404 page must reach the caller as a 404.
  if (!res.Header("Content-Type").starts_with("application/json")) return out;
  try {
    json::Value v = json::Parse(res.body, {.detect_duplicates = false});
    if (!v.IsObject()) return out;
    const json::Value* err = v.Find("error");
    const json::Value* data = v.Find("data");
    // An error member wins over data when both are present. An error that is not an object leaves
    // both unset.
    if (err != nullptr && !err->IsNull()) {
      if (!err->IsObject()) return out;
      out.code = Text(*err, "code");
    } else if (data != nullptr && !data->IsNull()) {
      out.data = *data;
    }
  } catch (const core::Error&) {
    // Drops anything decoded so far and keeps the status, so a malformed body cannot mask a 401 or
    // 410.
    return {res.status, std::nullopt, std::nullopt};
  }
  return out;
}

// Expects the user code in upper case without its dash, and not empty: an empty text is found in
// every path, which would refuse every address.
bool HTTPPairingClient::ValidVerificationURL(std::string_view text,
                                             std::string_view user_code) const {
  httpclient::URL u;
  try {
    u = httpclient::ParseURL(text);
  } catch (const core::Error&) {
    return false;
  }
  // force_query is tested beside raw_query because an address ending in a bare "?" has an empty
  // query text.
  if (u.scheme != "https" || u.has_user || !u.raw_query.empty() ||
      u.force_query || u.has_fragment || !u.opaque.empty()) {
    return false;
  }
  // The code must never travel in the address of the page that asks for it.
  std::string folded;
  // Dashes are dropped and letters raised so that other spellings are caught: "/connect/abcd-efgh"
  // folds to "/CONNECT/ABCDEFGH", which contains "ABCDEFGH".
  for (char c : u.path) {
    if (c != '-') folded += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  }
  if (folded.find(user_code) != std::string::npos) return false;
  // The page must be on the connector's origin or the web site's, compared as exact text.
  std::string origin = u.scheme + "://" + u.host;
  return origin == origin_ || origin == website_base_;
}

PairingStart HTTPPairingClient::StartPairing(const core::Context& ctx) {
  std::string body;
  json::Writer jw(body);
  jw.BeginObject().Key("product").String(product::Current().code).EndObject();
  Answer a = Send(ctx, "POST", "/api/connector/pairings", {}, &body);
  // Only 201 counts as a started pairing; another success status is refused as well.
  if (a.status != 201 || !a.data || !a.data->IsObject()) Unavailable();

  PairingStart out;
  std::string user_code;
  std::string expires_at;
  try {
    out.ID = Text(*a.data, "pairingId");
    out.DeviceSecret = Text(*a.data, "deviceSecret");
    user_code = Text(*a.data, "userCode");
    out.VerificationURL = Text(*a.data, "verificationUrl");
    expires_at = Text(*a.data, "expiresAt");
  } catch (const core::Error&) {
    Unavailable();
  }
  // Removes the first dash only, so "ABCD-EFGH" becomes "ABCDEFGH" and a second dash is left for
  // the check below to judge.
  if (auto dash = user_code.find('-'); dash != std::string::npos)
    user_code.erase(dash, 1);
  if (!ValidUserCode(user_code)) Unavailable();
  try {
    out.ExpiresAt = core::ParseRFC3339(expires_at).instant;
  } catch (const core::Error&) {
    Unavailable();
  }
  // The address is checked after the user code, since its search relies on the bare, already
  // checked form.
  if (!ValidPairingID(out.ID) || !ValidDeviceSecret(out.DeviceSecret) ||
      !ValidVerificationURL(out.VerificationURL, user_code)) {
    Unavailable();
  }
  // The dash is put back after the fourth character, wherever it stood in the answer or if there
  // was none.
  out.UserCode = user_code.substr(0, 4) + "-" + user_code.substr(4);
  return out;
}

// Returns only for a connected pairing. Waiting is reported by throwing ErrPairingPending or
// ErrPairingProvisioning, so a polling caller must catch those two and try again.
Activation HTTPPairingClient::PollPairing(const core::Context& ctx,
                                          const PairingStart& start) {
  Answer a =
      Send(ctx, "GET", "/api/connector/pairings/" + EscapePathSegment(start.ID),
           start.DeviceSecret, nullptr);
  // A 410 with an unknown code, or with none, counts as expired; comparing an unset code with a
  // text is simply false.
  if (a.status == 410) {
    if (a.code == "PAIRING_CONSUMED") throw core::Error(ErrPairingConsumed);
    if (a.code == "PAIRING_REJECTED") throw core::Error(ErrPairingRejected);
    throw core::Error(ErrPairingExpired);
  }
  if (a.status == 401 || a.status == 403 || a.status == 404)
    throw core::Error(ErrPairingInvalid);
  if (a.status != 200 || !a.data) Unavailable();

  std::string state, installation_id, organization_id;
  Activation out;
  // Points into the answer's data, so the answer must stay alive and unchanged until the last
  // check.
  const json::Value* admin = nullptr;
  try {
    const json::Value& d = *a.data;
    if (!d.IsObject()) Unavailable();
    state = Text(d, "state");
    installation_id = Text(d, "installationId");
    out.Product = Text(d, "product");
    out.Hostname = Text(d, "hostname");
    out.TunnelToken = Text(d, "tunnelToken");
    organization_id = Text(d, "organizationId");
    out.OrganizationName = Text(d, "organizationName");
    out.TaxID = Text(d, "taxId");
    out.InstallationCredential = Text(d, "installationCredential");
    admin = d.Find("administrator");
    if (admin != nullptr && admin->IsNull()) admin = nullptr;
    if (admin != nullptr) {
      if (!admin->IsObject()) Unavailable();
      out.Administrator.Subject = Text(*admin, "subject");
      out.Administrator.Account = Text(*admin, "account");
      out.Administrator.DisplayName = Text(*admin, "displayName");
    }
  } catch (const core::Error&) {
    Unavailable();
  }
  // The state is judged before the other fields because a waiting answer may lack them; they have
  // merely been read as empty so far.
  if (state == "PENDING") throw core::Error(ErrPairingPending);
  if (state == "PROVISIONING") throw core::Error(ErrPairingProvisioning);
  if (state != "CONNECTED") Unavailable();
  try {
    // Parsing and printing again gives the installation id one uniform spelling.
    out.InstallationID = ParseDFormatUUID(installation_id).String();
    out.OrganizationID = ParseDFormatUUID(organization_id);
  } catch (const core::Error&) {
    Unavailable();
  }
  // The tax id may be absent but must be valid when given. Outer spaces in the token or
  // organization name refuse the answer, whereas the administrator's names are trimmed further
  // down.
  if (out.Product != product::Current().code ||
      !ValidCompanyHostname(out.Hostname) || out.TunnelToken.empty() ||
      !NoOuterSpace(out.TunnelToken) || out.OrganizationName.empty() ||
      !NoOuterSpace(out.OrganizationName) ||
      (!out.TaxID.empty() && !ValidTaxID(out.TaxID)) ||
      !ValidInstallationCredential(out.InstallationCredential) ||
      admin == nullptr || !ValidAdministrator(out.Administrator)) {
    Unavailable();
  }
  out.Administrator.Account =
      std::string(core::TrimSpace(out.Administrator.Account));
  out.Administrator.DisplayName =
      std::string(core::TrimSpace(out.Administrator.DisplayName));
  return out;
}

std::string HTTPPairingClient::CheckActivation(
    const core::Context& ctx, std::string_view installation_id,
    std::string_view installation_credential) {
  Answer a = Send(ctx, "POST",
                  "/api/connector/installations/" +
                      EscapePathSegment(installation_id) + "/activation-check",
                  installation_credential, nullptr);
  // Comes before the status checks, so that a disabled installation answered with 403 is not
  // reported as a rejected credential.
  if (a.code == "INSTALLATION_DISABLED")
    throw core::Error(ErrInstallationDisabled);
  if (a.status == 401 || a.status == 403 || a.status == 404) {
    throw core::Error(ErrInstallationCredentialRejected);
  }
  if (a.status == 200 && a.data && a.data->IsObject()) {
    // Only the two known states are passed on; an unknown one falls through to the unavailable
    // error.
    const json::Value* state = a.data->Find("state");
    if (state != nullptr && state->IsString() &&
        (state->Text() == kActivationStateActive ||
         state->Text() == kActivationStateAwaiting)) {
      return state->Text();
    }
  }
  Unavailable();
}

HTTPPairingClient NewHTTPPairingClient(std::string_view setting,
                                       std::string_view approved_test_origin,
                                       const httpclient::Options& transport) {
  // The resolver functions expect an origin that is already judged usable or empty, so it is
  // filtered once here. A bad setting throws before any client is made.
  std::string test = UsableTestOrigin(approved_test_origin);
  return HTTPPairingClient(OrvalingConnectorOrigin(setting, test),
                           OrvalingBaseURL(setting, test), transport);
}

HTTPPairingClient NewHTTPPairingClient(std::string_view setting,
                                       const httpclient::Options& transport) {
  // This origin has been filtered already; filtering it again leaves it unchanged.
  return NewHTTPPairingClient(setting, ApprovedTestOrigin(), transport);
}

core::Uuid ParseDFormatUUID(std::string_view text) {
  // The dashed form has 36 characters, so 32 bare hex digits or a 38-character braced form are
  // refused before parsing.
  if (text.size() != 36) throw core::Error(ErrInvalidUUIDText);
  core::Uuid id;
  try {
    id = core::Uuid::Parse(text);
  } catch (const core::Error&) {
    throw core::Error(ErrInvalidUUIDText);
  }
  // The all-zero id parses well but identifies nothing, so it is refused with the same kind.
  if (id.IsNil()) throw core::Error(ErrInvalidUUIDText);
  return id;
}

}  // namespace companyconnection
