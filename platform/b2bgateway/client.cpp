/*
 * Enrolls this installation's keys with the gateway and keeps the outcome in the database. Enable
 * stores new keys and a nonce as a PENDING row and then posts the public halves; the credential
 * comes back in a separate request to EnrollmentHandler, which matches it against that row and
 * turns it ACTIVE. AutoEnable repeats the attempt while failures look temporary and records why it
 * gave up, and Status reads both tables together. The steps share their enrollment state through
 * the database rather than through Client members, so the row must be written before the gateway
 * is called.
 */
#include "platform/b2bgateway/client.h"

#include <fmt/format.h>

#include "internal/platform/core/log.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/random.h"
#include "internal/platform/httpserver/request.h"
#include "internal/platform/httpserver/response.h"
#include "internal/platform/json/value.h"
#include "platform/companyconnection/buildvalues.h"
#include "platform/companyconnection/endpoints.h"

namespace b2bgateway {
namespace {

// Used both for the enrollment body and for checking the keys the gateway sends back; the two must
// stay the same encoding or no call-back would match.
std::string RawURL(std::string_view bytes) {
  return crypto::Base64Encode(crypto::Base64::kRawURL, bytes);
}

std::string BytesText(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

// The stop reason of an automatic enabling failure; empty when it is
// temporary and worth another try.
std::string StopReason(const core::Error& err) {
  if (const APIError* api = AsAPIError(err)) {
    // Status 429, 5xx and an installation not yet eligible are worth retrying. Other answers are
    // final: a 400 without a code becomes ENROLLMENT_REFUSED, one with a code is kept under that
    // code.
    if (api->Status() == 429 || api->Status() >= 500 ||
        api->Code() == "INSTALLATION_NOT_ELIGIBLE") {
      return {};
    }
    return api->Code().empty() ? "ENROLLMENT_REFUSED" : api->Code();
  }
  if (err.Is(ErrNoPairedTaxID)) return "TAX_ID_MISSING";
  if (err.Is(ErrInvalidTaxID)) return "TAX_ID_INVALID";
  if (err.Is(ErrCompanyNotActive)) return "COMPANY_NOT_ACTIVE";
  // Any other core::Error counts as temporary. A new permanent error kind needs its own line
  // above, or AutoEnable will retry it until its context ends.
  return {};
}

}  // namespace

bool EightDigits(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidGatewayCredential(std::string_view s) {
  const std::string_view prefix = companyconnection::kGatewayCredentialPrefix;
  // The length is checked before the text is cut, so exactly 43 characters reach the decoder.
  if (s.size() != prefix.size() + 43 || !s.starts_with(prefix)) return false;
  try {
    // The decoder refuses characters outside the URL-safe alphabet by throwing, which the handler
    // below turns into false.
    return crypto::Base64Decode(crypto::Base64::kRawURL,
                                s.substr(prefix.size()))
               .size() == 32;
  } catch (const core::Error&) {
    return false;
  }
}

void Write(json::Writer& w, const Recipient& r) {
  w.BeginObject();
  w.Key("organizationId").String(r.OrganizationID);
  w.Key("organizationName").String(r.OrganizationName);
  w.Key("installationId").String(r.InstallationID);
  w.Key("product").String(r.Product);
  w.Key("state").String(r.State);
  w.EndObject();
}

void Write(json::Writer& w, const Delivery& d) {
  w.BeginObject();
  w.Key("deliveryId").String(d.DeliveryID);
  w.Key("state").String(d.State);
  w.Key("recipientRekeyed").Bool(d.RecipientRekeyed);
  w.EndObject();
}

Client::Client(Config config) : config_(std::move(config)) {}

std::unique_ptr<Client> Client::New(Config config) {
  // Resolved before the other checks, so a bad activation endpoint is reported ahead of a wrong
  // product or a missing dependency.
  std::string base =
      config.ApprovedTestOrigin
          ? companyconnection::OrvalingBaseURL(config.ActivationEndpoint,
                                               *config.ApprovedTestOrigin)
          : companyconnection::OrvalingBaseURL(config.ActivationEndpoint);
  if (config.Product != kProductRFQ && config.Product != kProductQuotation) {
    throw core::Error("b2b gateway product must be RFQ or QUOTATION");
  }
  if (config.ConnectorSecrets == nullptr) {
    throw core::Error("b2b gateway connector secret store is required");
  }
  if (config.Pool == nullptr || config.Bindings == nullptr) {
    throw core::Error("b2b gateway needs a database pool and a binding loader");
  }
  // Taken out of config before the next line moves it away.
  httpclient::Options http =
      config.HTTPClient ? *config.HTTPClient : GatewayClientOptions();
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Client> c(new Client(std::move(config)));
  // The clock, pool, binding loader and secret store are borrowed pointers and must outlive the
  // client.
  c->clock_ = c->config_.Now != nullptr ? c->config_.Now
                                        : &core::SystemClock::Instance();
  c->requests_ = std::make_unique<Requests>(
      std::move(base), *c->config_.ConnectorSecrets,
      StateRowCredential(*c->config_.Pool), std::move(http));
  return c;
}

bool Client::Sleep(const core::Context& ctx, std::chrono::nanoseconds d) const {
  if (config_.Sleep) return config_.Sleep(ctx, d);
  return ctx.SleepFor(d);
}

// The return type is qualified because inside the class the name Status means this method.
b2bgateway::Status Client::Status(const core::Context& ctx) {
  return config_.Pool->WithConn(ctx, [](database::Conn& c) {
    // Selecting from a one-row subquery with left joins yields a row even when both tables are
    // empty. It also lets a stop reason show when no enrollment was ever stored, as after
    // TAX_ID_MISSING.
    database::Row row = c.QueryOne(
        "SELECT coalesce(s.stage, ''), coalesce(s.tax_id, ''), "
        "coalesce(s.installation_id, ''), "
        "coalesce(a.stop_reason, '') FROM (SELECT 1) AS one "
        "LEFT JOIN b2b_gateway_state AS s ON s.singleton "
        "LEFT JOIN b2b_gateway_auto_enable AS a ON a.singleton");
    return b2bgateway::Status{row.Text(0), row.Text(1), row.Text(2),
                              row.Text(3)};
  });
}

B2BStatus Client::ConnectionStatus(const core::Context& ctx) {
  b2bgateway::Status s = Status(ctx);
  return B2BStatus{s.Stage, s.StopReason};
}

Client::OwnKeys Client::LoadKeys(const core::Context& ctx) {
  auto row = config_.Pool->WithConn(ctx, [](database::Conn& c) {
    return c.QueryRow(
        "SELECT encryption_private_key, signing_seed, stage, enrollment_nonce "
        "FROM b2b_gateway_state WHERE singleton");
  });
  // A missing row is the only state refused here. A PENDING row loads as well, so callers must
  // look at the stage themselves, as EnrollmentHandler does.
  if (!row) throw core::Error(ErrNotEnabled);
  OwnKeys k;
  k.encryption_private = crypto::Secret(BytesText(row->Bytes(0)));
  crypto::Secret seed(BytesText(row->Bytes(1)));
  // Only the private halves are stored; deriving the public keys here means they cannot disagree
  // with them.
  k.encryption_public = crypto::X25519PublicKey(k.encryption_private.view());
  k.signing = crypto::Ed25519FromSeed(seed.view());
  k.stage = row->Text(2);
  k.nonce = row->Text(3);
  return k;
}

void Client::Enable(const core::Context& ctx, std::string_view tax_id) {
  if (!EightDigits(tax_id)) throw core::Error(ErrInvalidTaxID);
  companyconnection::CompanyBinding binding = config_.Bindings->Load(ctx);
  if (binding.Stage != companyconnection::kStageActive)
    throw core::Error(ErrCompanyNotActive);
  if (Status(ctx).Stage == kStageActive) throw core::Error(ErrAlreadyEnabled);

  // Every call makes new keys and a new nonce. Starting over while PENDING therefore invalidates
  // the earlier request: its call-back no longer matches the row and gets 409.
  crypto::X25519KeyPair encryption = crypto::X25519Generate();
  crypto::Secret seed(crypto::RandomBytes(crypto::kEd25519SeedSize));
  const std::string nonce = RawURL(crypto::RandomBytes(24));
  const core::Time now = Now();
  // Written before the request goes out, because the gateway's call-back may arrive before Call
  // returns and needs the nonce and keys to compare with.
  config_.Pool->WithConn(ctx, [&](database::Conn& c) {
    // An active enrollment is never overwritten; a pending one starts over.
    c.Exec(
        "INSERT INTO b2b_gateway_state (installation_id, tax_id, "
        "encryption_private_key, "
        "signing_seed, enrollment_nonce, credential, stage, created_at, "
        "enabled_at) "
        "VALUES ($1, $2, $3, $4, $5, NULL, 'PENDING', $6, NULL) "
        "ON CONFLICT (singleton) DO UPDATE SET installation_id = "
        "EXCLUDED.installation_id, "
        "tax_id = EXCLUDED.tax_id, encryption_private_key = "
        "EXCLUDED.encryption_private_key, "
        "signing_seed = EXCLUDED.signing_seed, enrollment_nonce = "
        "EXCLUDED.enrollment_nonce, "
        "created_at = EXCLUDED.created_at WHERE b2b_gateway_state.stage = "
        "'PENDING'",
        binding.InstallationID, std::string(tax_id),
        database::Bytes(encryption.private_key.view()),
        database::Bytes(seed.view()), nonce, now);
  });

  // Derived from the stored seed in the same way as in LoadKeys, so the key announced here equals
  // the one the call-back is checked against.
  crypto::Ed25519KeyPair signing = crypto::Ed25519FromSeed(seed.view());
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("encryptionPublicKey").String(RawURL(encryption.public_key));
  w.Key("installationId").String(binding.InstallationID);
  w.Key("nonce").String(nonce);
  w.Key("signingPublicKey").String(RawURL(signing.public_key));
  w.Key("taxId").String(tax_id);
  w.EndObject();
  // If this throws, the PENDING row stays behind; the next Enable replaces it.
  requests_->Call(ctx, "POST", "/api/b2b/v1/enrollments", "", std::move(body));
}

// One attempt: Enable with the paired tax id, ErrAlreadyEnabled when the
// enrollment is already active, ErrNoPairedTaxID when there is no tax id.
void Client::TryEnable(const core::Context& ctx) {
  companyconnection::CompanyBinding binding = config_.Bindings->Load(ctx);
  if (!binding.TaxID.empty()) {
    Enable(ctx, binding.TaxID);
    return;
  }
  // Checked before complaining about the tax id: an active enrollment without a paired id must end
  // AutoEnable quietly, not leave TAX_ID_MISSING in Status.
  if (Status(ctx).Stage == kStageActive) throw core::Error(ErrAlreadyEnabled);
  throw core::Error(ErrNoPairedTaxID);
}

void Client::AutoEnable(const core::Context& ctx) {
  // A stop reason from an earlier run is cleared first so that Status does not show it during the
  // new attempts. Failing to clear it is logged and does not prevent them.
  try {
    config_.Pool->WithConn(ctx, [](database::Conn& c) {
      c.Exec("DELETE FROM b2b_gateway_auto_enable");
    });
  } catch (const std::exception& e) {
    core::Logf("b2b gateway automatic enable could not clear its last stop: {}",
               e.what());
  }
  std::chrono::seconds wait = kRetryInterval;
  std::string reason;
  std::string failure;
  for (;;) {
    try {
      TryEnable(ctx);
      // Success means that the gateway took the request; the stage stays PENDING until the
      // call-back delivers the credential.
      return;
    } catch (const core::Error& e) {
      // An active enrollment is the goal reached, and an ended context is a shutdown. Neither is
      // stored as a stop reason.
      if (e.Is(ErrAlreadyEnabled) || ctx.Done()) return;
      reason = StopReason(e);
      failure = e.Text();
    } catch (const std::exception& e) {
      if (ctx.Done()) return;
      // The reason is still empty here, since a non-empty one has already left the loop, so
      // failures that are not core::Error are retried.
      failure = e.what();
    }
    if (!reason.empty()) break;
    core::Logf("b2b gateway automatic enable will retry: {}", failure);
    if (!Sleep(ctx, wait)) return;
    // Doubles up to the cap: the waits are 30, 60, 120 and 240 seconds, then 300 instead of 480.
    wait = std::min(wait * 2, std::chrono::seconds(kPollInterval));
  }
  core::Logf("b2b gateway automatic enable stopped: {}", failure);
  // Caught and logged as well, because AutoEnable promises its caller not to throw. Status then
  // lacks the reason and the log is the one place that has it.
  try {
    config_.Pool->WithConn(ctx, [&](database::Conn& c) {
      c.Exec(
          "INSERT INTO b2b_gateway_auto_enable (stop_reason, stopped_at) "
          "VALUES ($1, $2) "
          "ON CONFLICT (singleton) DO UPDATE SET stop_reason = "
          "EXCLUDED.stop_reason, "
          "stopped_at = EXCLUDED.stopped_at",
          reason, Now());
    });
  } catch (const std::exception& e) {
    core::Logf(
        "b2b gateway automatic enable could not keep its stop reason {}: {}",
        reason, e.what());
  }
}

httpserver::Handler Client::EnrollmentHandler() {
  // The handler captures this, so the client must live as long as the server can call it.
  return [this](httpserver::Response& w, httpserver::Request& r) {
    auto answer = [&](int status) { w.WriteHeader(status); };
    if (r.Method() != "POST") return answer(400);
    std::string installation_id, nonce, encryption_key, signing_key, credential;
    try {
      std::string body = r.ReadAll(kMaxEnrollmentBody);
      // Parsing is lenient about repeated names and trailing data, and other members are ignored.
      // The five below must be present as strings, or the answer is 400.
      json::Value v = json::Parse(
          body, {.detect_duplicates = false, .allow_trailing = true});
      if (!v.IsObject()) return answer(400);
      for (auto [name, out] : {std::pair{"installationId", &installation_id},
                               {"nonce", &nonce},
                               {"encryptionPublicKey", &encryption_key},
                               {"signingPublicKey", &signing_key},
                               {"credential", &credential}}) {
        const json::Value* m = v.Find(name);
        if (m == nullptr || !m->IsString()) return answer(400);
        *out = m->Text();
      }
    } catch (const core::Error&) {
      return answer(400);
    }
    // The credential goes into a request header later: only its exact form
    // is stored.
    if (!ValidGatewayCredential(credential)) return answer(400);

    const core::Context& ctx = r.Context();
    try {
      // The binding is loaded anew for each request, so a connection that has since become
      // inactive or changed its hostname is refused with 403. A failed load gives the same answer.
      companyconnection::CompanyBinding binding = config_.Bindings->Load(ctx);
      if (binding.Stage != companyconnection::kStageActive ||
          r.Host() != binding.Hostname ||
          installation_id != binding.InstallationID) {
        return answer(403);
      }
    } catch (const std::exception&) {
      return answer(403);
    }
    try {
      // Without an enrollment row this throws ErrNotEnabled, which the handler below logs and
      // answers with 409.
      OwnKeys keys = LoadKeys(ctx);
      if (keys.stage != kStagePending ||
          !crypto::ConstantTimeEqual(nonce, keys.nonce) ||
          encryption_key != RawURL(keys.encryption_public) ||
          signing_key != RawURL(keys.signing.public_key)) {
        return answer(409);
      }
      // The row may change between LoadKeys and this update, so stage and nonce are tested again
      // in the statement itself. If a second call-back or a new Enable got in first, no row
      // changes and the answer is 409; of two equal call-backs only one gets 204.
      size_t changed = config_.Pool->WithConn(ctx, [&](database::Conn& c) {
        return c
            .Exec(
                "UPDATE b2b_gateway_state SET credential = $1, stage = "
                "'ACTIVE', enabled_at = $2 "
                "WHERE singleton AND stage = 'PENDING' AND enrollment_nonce = "
                "$3",
                credential, Now(), nonce)
            .AffectedRows();
      });
      if (changed != 1) return answer(409);
    } catch (const std::exception& e) {
      core::Logf("b2b gateway enrollment call-back failed: {}", e.what());
      return answer(409);
    }
    answer(204);
  };
}

}  // namespace b2bgateway
