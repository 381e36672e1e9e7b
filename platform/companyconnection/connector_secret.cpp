/*
 * Turns the connector secret between its JSON text and typed values, and keeps that text in a
 * store. Decoding first applies the shared text rules, then reads the fields of one form and
 * checks their values. The encoders feed their own output back through the matching decoder, so a
 * text that could not be read later is refused at once. Both stores validate on reading and on
 * replacing, which accepts any of the three forms; a caller needing a particular form decodes the
 * text again.
 */
#include "platform/companyconnection/connector_secret.h"

#include <cstdint>
#include <vector>

#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/text.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/httpclient/url.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "platform/companyconnection/buildvalues.h"
#include "platform/companyconnection/endpoints.h"
#include "platform/companyconnection/patterns.h"
#include "platform/runtimeconfig/runtimeconfig.h"

namespace companyconnection {
namespace {

constexpr std::string_view kMachineSecretName = "connector";

// Carries the error kind alone, so a parser's or store's own message, which might quote the
// secret, goes no further.
[[noreturn]] void Unavailable() { throw core::Error(ErrConnectorSecretUnavailable); }

// The general rule of the JSON forms, then the one object read strictly.
json::Value ParseForm(std::string_view text) {
  // A text of 1024 bytes passes and one of 1025 does not. The explicit length 3 keeps the NUL in
  // the search set; without it the view would end before the NUL.
  if (text.empty() || text.size() > kMaxConnectorSecretSize ||
      core::TrimSpace(text).size() != text.size() ||
      text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    Unavailable();
  }
  try {
    json::Value v = json::Parse(text, {.detect_duplicates = false});
    if (!v.IsObject()) Unavailable();
    return v;
  } catch (const core::Error&) {
    Unavailable();
  }
}

bool NoOuterSpace(std::string_view s) { return core::TrimSpace(s).size() == s.size(); }

// "ABCD-EFGH" is checked as "ABCDEFGH". The size test comes first because code[4] and substr(5)
// rely on it.
bool ValidUserCodeText(std::string_view code) {
  return code.size() == 9 && code[4] == '-' &&
         ValidUserCode(std::string(code.substr(0, 4)) + std::string(code.substr(5)));
}

bool ValidStoredVerificationURL(std::string_view text) {
  httpclient::URL u;
  try {
    u = httpclient::ParseURL(text);
  } catch (const core::Error&) {
    return false;
  }
  // Only a bare https address with the path "/connect" passes; even a lone trailing "?" is refused
  // through force_query.
  if (u.scheme != "https" || u.has_user || !u.raw_query.empty() || u.force_query ||
      u.has_fragment || !u.opaque.empty() || u.path != "/connect") {
    return false;
  }
  std::string origin = u.scheme + "://" + u.host;
  std::string test = ApprovedTestOrigin();
  // The scheme and host must equal a known origin exactly, so a subdomain or a longer host name
  // does not match. An empty test origin adds no further choice.
  return origin == kWebSiteOrigin || origin == kConnectorOrigin ||
         (!test.empty() && origin == test);
}

}  // namespace

PairingStart DecodePendingPairing(std::string_view text) {
  json::Value v = ParseForm(text);
  PairingStart out;
  try {
    json::ObjectReader top(v, {"state", "pairing"});
    const json::Value* p = top.Object("pairing");
    if (top.String("state") != "pairing" || p == nullptr) Unavailable();
    json::ObjectReader r(*p, {"id", "deviceSecret", "userCode", "verificationUrl", "expiresAt"});
    // A missing field becomes empty text here and is judged with the others by the checks after
    // this block.
    out.ID = r.String("id").value_or("");
    out.DeviceSecret = r.String("deviceSecret").value_or("");
    out.UserCode = r.String("userCode").value_or("");
    out.VerificationURL = r.String("verificationUrl").value_or("");
    out.ExpiresAt = core::ParseRFC3339(r.String("expiresAt").value_or("")).instant;
  } catch (const core::Error&) {
    Unavailable();
  }
  // Only a zero expiry is refused. A pairing whose time has passed still decodes, so the caller
  // has to compare ExpiresAt with its clock.
  if (!ValidPairingID(out.ID) || !ValidDeviceSecret(out.DeviceSecret) ||
      !ValidUserCodeText(out.UserCode) || !ValidStoredVerificationURL(out.VerificationURL) ||
      out.ExpiresAt == core::kZeroTime) {
    Unavailable();
  }
  return out;
}

BoundConnectorSecret DecodeConnectorSecret(std::string_view text) {
  json::Value v = ParseForm(text);
  BoundConnectorSecret out;
  try {
    json::ObjectReader r(v, {"tunnelToken", "installationCredential"});
    out.TunnelToken = r.String("tunnelToken").value_or("");
    out.InstallationCredential = r.String("installationCredential").value_or("");
  } catch (const core::Error&) {
    Unavailable();
  }
  if (out.TunnelToken.empty() || !NoOuterSpace(out.TunnelToken) ||
      !ValidInstallationCredential(out.InstallationCredential)) {
    Unavailable();
  }
  return out;
}

std::string EncodePendingPairing(const PairingStart& start) {
  std::string out;
  try {
    json::Writer w(out);
    w.BeginObject()
        .Key("state").String("pairing")
        .Key("pairing").BeginObject()
        .Key("id").String(start.ID)
        .Key("deviceSecret").String(start.DeviceSecret)
        .Key("userCode").String(start.UserCode)
        .Key("verificationUrl").String(start.VerificationURL)
        .Key("expiresAt").String(core::FormatRFC3339Nano(start.ExpiresAt))
        .EndObject()
        .EndObject();
  } catch (const core::Error&) {
    Unavailable();
  }
  // The result is dropped; the call is made for its exception, for example when the finished JSON
  // exceeds the size limit.
  DecodePendingPairing(out);
  return out;
}

std::string EncodeConnectorSecret(std::string_view tunnel_token,
                                  std::string_view installation_credential) {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .Key("tunnelToken").String(tunnel_token)
      .Key("installationCredential").String(installation_credential)
      .EndObject();
  // Applies the reader's rules to both values, so an empty token or one with outer spaces throws
  // here and never reaches a store.
  DecodeConnectorSecret(out);
  return out;
}

// Besides the idle JSON, accepts 64 base64 characters that decode to 48 bytes: 16 groups of 4 give
// 16 * 3 = 48, so a padded text, which yields 47 or 46, is not idle.
bool IsIdleConnectorSecret(std::string_view text) {
  if (text == kIdleConnectorSecret) return true;
  if (text.size() != 64) return false;
  try {
    return crypto::Base64Decode(crypto::Base64::kStd, text).size() == 48;
  } catch (const core::Error&) {
    return false;
  }
}

// Tries the forms in turn, taking a decoder's exception as "not this form". The idle JSON fails
// both decoders, having neither a token nor the state "pairing", and is settled by the last test.
void ValidateConnectorSecret(std::string_view text) {
  try {
    DecodeConnectorSecret(text);
    return;
  } catch (const core::Error&) {
  }
  try {
    DecodePendingPairing(text);
    return;
  } catch (const core::Error&) {
  }
  if (!IsIdleConnectorSecret(text)) Unavailable();
}

std::string MachineSecretStore::Read(const core::Context& ctx) {
  std::string text;
  try {
    std::vector<std::uint8_t> raw = runtimeconfig::ReadInstalledMachineSecret(ctx, kMachineSecretName);
    text.assign(raw.begin(), raw.end());
  } catch (const core::Error&) {
    Unavailable();
  }
  ValidateConnectorSecret(text);
  return text;
}

void MachineSecretStore::Replace(const core::Context& ctx, std::string_view text) {
  // Checked before the write, so an invalid text leaves the stored secret as it was.
  ValidateConnectorSecret(text);
  try {
    runtimeconfig::ReplaceInstalledMachineSecret(
        ctx, kMachineSecretName,
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  } catch (const core::Error&) {
    Unavailable();
  }
}

std::string MemorySecretStore::Read(const core::Context&) {
  std::lock_guard lock(mu_);
  ValidateConnectorSecret(text_);
  return text_;
}

void MemorySecretStore::Replace(const core::Context&, std::string_view text) {
  // Parsing happens before the lock is taken, so the mutex covers just the copy into text_.
  ValidateConnectorSecret(text);
  std::lock_guard lock(mu_);
  text_ = std::string(text);
}

std::unique_ptr<SecretStore> NewRuntimeSecretStore(bool installed) {
  if (installed) return std::make_unique<MachineSecretStore>();
  // Each call gives a separate store starting idle, so users that must see the same secret have to
  // share one instance.
  return std::make_unique<MemorySecretStore>();
}

std::string InstallationCredential(const core::Context& ctx, SecretStore& store) {
  std::string text;
  try {
    text = store.Read(ctx);
  } catch (const core::Error&) {
    Unavailable();
  }
  // A valid idle or pending text gets through Read and is turned away here, since only the bound
  // form has a credential.
  return DecodeConnectorSecret(text).InstallationCredential;
}

}  // namespace companyconnection
