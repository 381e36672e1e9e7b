// The target import: once the connector moved the transfer to cut-over, the
// target proves itself again, fetches and opens the credential package,
// stores the connector secret and the gateway credential, confirms the
// import and, when the connector reports the transfer completed, leaves the
// online quarantine.
#include "cmd/bidvault/transfer.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "internal/transferquarantine/markers.h"
#include "platform/companyconnection/buildvalues.h"
#include "platform/companyconnection/endpoints.h"
#include "platform/machinetransfer/package.h"

namespace bidvault {
namespace {

constexpr std::string_view kProduct = "RFQ";

// Stores both credentials, reports the import and only then lifts the quarantine. Each step throws
// on failure, so Release is reached only after the secret was read back, the gateway credential
// was written and the server answered with the completed state. Keep Release last: moved earlier,
// a failed import would leave the installation out of quarantine.
void SaveAndFinish(const core::Context& ctx, const std::string& package_hash,
                   const crypto::EcPrivateKey& proof_key,
                   const ImportOptions& o, const machinetransfer::Transfer& t,
                   const machinetransfer::Credentials& c) {
  // Checked before anything is stored, so a malformed gateway credential leaves the existing
  // connector secret untouched.
  if (!ValidGatewayCredential(c.GatewayCredential))
    throw core::Error("invalid gateway credential");
  std::string secret;
  json::Writer(secret)
      .BeginObject()
      .Key("tunnelToken")
      .String(c.TunnelToken)
      .Key("installationCredential")
      .String(c.InstallationCredential)
      .EndObject();
  crypto::Secret wiped(std::move(secret));
  try {
    o.Secrets->Replace(ctx, wiped.view());
  } catch (const core::Error&) {
    // The store's own error is replaced by a fixed text here and in the steps below, so its
    // details do not travel further.
    throw core::Error("connector credential was not saved");
  }
  // Stays false when the read throws, so an unreadable secret and a differing one end in the same
  // error.
  bool same = false;
  try {
    std::string back = o.Secrets->Read(ctx);
    same = back == wiped.view();
    crypto::Wipe(back);
  } catch (const core::Error&) {
  }
  if (!same) throw core::Error("connector credential could not be verified");
  try {
    o.WriteGateway(ctx, t.InstallationID, c.GatewayCredential);
  } catch (const core::Error&) {
    throw core::Error("gateway credential was not saved");
  }
  // The signature ties the receipt to the hash of the package that was opened and to this
  // transfer. It is sent after both credentials are stored, so the server is not told of an import
  // that did not last.
  std::string signature =
      machinetransfer::SignImported(package_hash, proof_key, t);
  std::string state;
  try {
    state = o.Server->Receipt(ctx, t.InstallationID, t.ID, signature);
  } catch (const core::Error&) {
    throw core::Error("transfer receipt was not confirmed");
  }
  // Any other state leaves the quarantine in place, although both credentials are already stored
  // by now.
  if (state != machinetransfer::kStateCompleted) {
    throw core::Error("central transfer is not completed");
  }
  transferquarantine::Release(o.TargetOptions.DataDir);
}

}  // namespace

// Sends the signature as a small JSON body and returns the raw reply. Package and Receipt differ
// only in the action, which is the last part of the URL, and in how they treat the reply.
std::string HttpTransferServer::Post(const core::Context& ctx,
                                     std::string_view action,
                                     const std::string& installation_id,
                                     const std::string& transfer_id,
                                     const std::string& signature) {
  httpclient::Request req;
  req.method = "POST";
  req.url = origin_ + "/api/connector/installations/" + installation_id +
            "/transfers/" + transfer_id + "/" + std::string(action);
  req.headers = {{"Content-Type", "application/json"}};
  json::Writer(req.body)
      .BeginObject()
      .Key("signature")
      .String(signature)
      .EndObject();
  httpclient::Response res;
  try {
    res = client_.Do(ctx, req);
  } catch (const core::Error& e) {
    // Cancellation is tested first, because an interrupted request also fails and would otherwise
    // be reported as an unavailable server.
    if (ctx.Cancelled()) throw core::Error(core::ErrCanceled);
    if (e.Is(httpclient::ErrBodyTooLarge))
      throw core::Error("invalid transfer server response");
    throw core::Error("transfer server unavailable");
  }
  // Only 200 counts as success; other 2xx answers are refused as well.
  if (res.status != 200) {
    throw core::Error("transfer server rejected " + std::string(action) +
                      ": HTTP " + std::to_string(res.status));
  }
  // A body of exactly the maximum size is still accepted.
  if (res.body.size() > machinetransfer::kMaxPackageResponseSize) {
    throw core::Error("invalid transfer server response");
  }
  return std::move(res.body);
}

std::string HttpTransferServer::Package(const core::Context& ctx,
                                        const std::string& installation_id,
                                        const std::string& transfer_id,
                                        const std::string& signature) {
  return Post(ctx, "package", installation_id, transfer_id, signature);
}

// Returns the state only if the reply names the same transfer, installation and product as the
// request. Broken JSON, a member of the wrong type and a mismatch all end in the one error at the
// bottom. A missing state comes back as an empty string, which the caller has to compare.
std::string HttpTransferServer::Receipt(const core::Context& ctx,
                                        const std::string& installation_id,
                                        const std::string& transfer_id,
                                        const std::string& signature) {
  std::string body =
      Post(ctx, "receipt", installation_id, transfer_id, signature);
  try {
    json::Value doc = json::Parse(body);
    const json::Value* data = doc.IsObject() ? doc.Find("data") : nullptr;
    if (data != nullptr && data->IsObject() &&
        TextMember(*data, "id") == transfer_id &&
        TextMember(*data, "installationId") == installation_id &&
        TextMember(*data, "product") == kProduct) {
      return TextMember(*data, "state");
    }
  } catch (const core::Error&) {
  }
  throw core::Error("invalid transfer receipt response");
}

// Accepts the prefix followed by 32 bytes in unpadded URL-safe base64. 32 bytes are 256 bits, and
// at 6 bits a character that takes 43 characters.
bool ValidGatewayCredential(std::string_view credential) {
  constexpr std::string_view prefix =
      companyconnection::kGatewayCredentialPrefix;
  if (credential.size() != prefix.size() + 43 ||
      !credential.starts_with(prefix))
    return false;
  std::string_view rest = credential.substr(prefix.size());
  try {
    std::string raw = crypto::Base64Decode(crypto::Base64::kRawURL, rest);
    // 43 characters hold 258 bits, so the last one carries two spare bits. Encoding again and
    // comparing refuses a text whose spare bits are not zero, leaving one accepted spelling for
    // each key.
    bool ok = raw.size() == 32 &&
              crypto::Base64Encode(crypto::Base64::kRawURL, raw) == rest;
    crypto::Wipe(raw);
    return ok;
  } catch (const core::Error&) {
    return false;
  }
}

// Changes an existing active enrolment and does not create one. The value is then read back
// through the same connection and compared before the call returns.
void WriteGatewayCredential(const core::Context& ctx,
                            const std::string& database_url,
                            const std::string& installation_id,
                            const std::string& credential) {
  if (!ValidGatewayCredential(credential))
    throw core::Error("invalid gateway credential");
  database::Pool pool(database_url, {.max_conns = 1});
  pool.WithConn(ctx, [&](database::Conn& c) {
    constexpr std::string_view kRow =
        " WHERE singleton AND installation_id = $1 AND stage = 'ACTIVE'";
    database::Result r =
        c.Exec("UPDATE public.b2b_gateway_state SET credential = $2" +
                   std::string(kRow),
               installation_id, credential);
    // Zero rows means that the restored database has no active enrolment for this installation, so
    // the transfer belongs to something else.
    if (r.AffectedRows() != 1) {
      throw core::Error("restored gateway enrollment differs from transfer");
    }
    // Remains empty when the row is gone, the column is null or the query fails; all three count
    // as not verified.
    std::optional<std::string> back;
    try {
      auto row = c.QueryRow(
          "SELECT credential FROM public.b2b_gateway_state" + std::string(kRow),
          installation_id);
      if (row) back = row->OptText(0);
    } catch (const core::Error&) {
    }
    bool same = back && *back == credential;
    if (back) crypto::Wipe(*back);
    if (!same) throw core::Error("gateway credential could not be verified");
  });
}

// Checks everything that can be checked locally before the first request to the server. The
// restored target, its key file, its saved proof state and the transfer document must all agree;
// only then is the package fetched, opened and handed to SaveAndFinish.
void ImportTarget(const core::Context& ctx, const ImportOptions& o) {
  const TargetOptions& to = o.TargetOptions;
  const machinetransfer::TargetChallenge& doc = o.Challenge;
  RequireOffline(ctx, to.HealthURL);
  transferquarantine::MarkerState pending =
      transferquarantine::Pending(to.DataDir);
  // A marker that is present but reported with an error is refused just like a missing one.
  if (!pending.present || pending.error)
    throw core::Error("valid target quarantine is required");
  // The completed state is allowed too, so that an import can be repeated with a document taken
  // after the server had already completed the transfer.
  if (doc.State != machinetransfer::kStateCuttingOver &&
      doc.State != machinetransfer::kStateCompleted) {
    throw core::Error("central transfer is not cutting over");
  }
  TargetPreparation inspected = InspectTarget(ctx, to);
  TargetKeys keys = ReadTargetKeys(TargetKeyPath(to.DataDir));
  ParsedTargetKeys parsed = ParseTargetKeys(keys);
  // The public keys are derived from the private keys on this machine, so the comparisons below
  // show that the document was issued for keys held here.
  std::string proof_public = machinetransfer::ProofPublicKey(parsed.Proof);
  std::string encryption_public =
      machinetransfer::EncryptionPublicKey(parsed.Encryption);

  bool state_ok = false;
  try {
    TargetProofState s = ReadTargetProofState(to.DataDir);
    // One comparison covers the transfer ID, installation, backup digest and both public keys. A
    // read error leaves the flag false and gives the same message as a difference.
    state_ok = s == TargetProofState{doc.ID, inspected.InstallationID,
                                     inspected.BackupDigest, proof_public,
                                     encryption_public};
  } catch (const core::Error&) {
  }
  if (!state_ok)
    throw core::Error("target proof state differs from the transfer");

  // The empty manifest digest is refused separately, because two empty digests would compare as
  // equal. The key file is checked as well, so keys made for another installation or backup are
  // not used.
  if (doc.InstallationID != inspected.InstallationID ||
      doc.Product != kProduct || doc.BackupDigest != inspected.BackupDigest ||
      doc.ManifestDigest.empty() ||
      doc.ManifestDigest != inspected.ManifestDigest ||
      doc.TargetProofPublicKey != proof_public ||
      doc.TargetEncryptionPublicKey != encryption_public ||
      keys.InstallationID != inspected.InstallationID ||
      keys.BackupDigest != inspected.BackupDigest) {
    throw core::Error("central transfer differs from restored target");
  }
  // By now these values have been matched against the local ones; the nonce is the exception and
  // is taken from the document as it stands.
  machinetransfer::Transfer t{doc.ID,
                              doc.InstallationID,
                              doc.Product,
                              doc.BackupDigest,
                              doc.ManifestDigest,
                              proof_public,
                              encryption_public,
                              doc.ProofNonce};
  std::string fetch = machinetransfer::SignFetch(parsed.Proof, t);
  std::string response =
      o.Server->Package(ctx, doc.InstallationID, doc.ID, fetch);
  machinetransfer::PackageResponse pr =
      machinetransfer::ParsePackageResponse(response);
  machinetransfer::Credentials c =
      machinetransfer::Open(pr.SHA256, parsed.Encryption, t, pr.Package);
  SaveAndFinish(ctx, pr.SHA256, parsed.Proof, o, t, c);
}

// Builds the real server, secret store and gateway writer for ImportTarget. The options hold plain
// pointers to the two local objects, which works because ImportTarget finishes before they go out
// of scope.
void RunTargetImport(const core::Context& ctx, const std::string& transfer_path,
                     std::string_view activation_setting,
                     const TargetOptions& given,
                     const ConnectorAccess& access) {
  machinetransfer::TargetChallenge doc = ReadTransferJSON(transfer_path);
  TargetOptions to = given;
  // The document supplies these fields and overwrites whatever the caller had put there.
  to.TransferID = doc.ID;
  to.InstallationID = doc.InstallationID;
  to.ProofNonce = doc.ProofNonce;
  to.Challenge = doc;
  std::string origin = companyconnection::OrvalingConnectorOrigin(
      activation_setting, access.approved_test_origin);
  HttpTransferServer server(origin, TransferClient(access.transport));
  companyconnection::MachineSecretStore secrets;
  std::string url = to.DatabaseURL;
  ImportTarget(
      ctx, {to, doc, &server, &secrets,
            [url](const core::Context& c, const std::string& installation_id,
                  const std::string& credential) {
              WriteGatewayCredential(c, url, installation_id, credential);
            }});
}

}  // namespace bidvault
