// The source's side of a machine transfer: binding the final backup to the
// transfer the connector holds, and retiring or releasing the source once
// the connector says how the transfer ended.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cmd/bidvault/transfer.h"
#include "internal/platform/core/safefile.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "internal/transferquarantine/markers.h"
#include "platform/companyconnection/endpoints.h"
#include "platform/machinetransfer/package.h"

namespace bidvault {
namespace {

// Largest body, in bytes, accepted from the outcome and source-ready calls.
constexpr size_t kMaxSourceAnswer = 4096;

// {"data": sourceOutcome}, leniently.
SourceOutcome DecodeOutcome(std::string_view body) {
  json::Value doc = json::Parse(body);
  if (!doc.IsObject()) throw core::Error("json: want an object");
  // data below is a reference, so the stand-by value for a missing member is static and outlives
  // the expression that picks it.
  static const json::Value kAbsent;
  const json::Value* member = doc.Find("data");
  const json::Value& data =
      json::ObjectOrEmpty(member != nullptr ? *member : kAbsent);
  if (!data.IsObject()) throw core::Error("json: data is not an object");
  SourceOutcome o;
  o.TransferID = TextMember(data, "transferId");
  o.InstallationID = TextMember(data, "installationId");
  o.Product = TextMember(data, "product");
  o.State = TextMember(data, "state");
  o.BackupDigest = TextMember(data, "backupDigest");
  o.TargetEncryptionPublicKey = TextMember(data, "targetEncryptionPublicKey");
  o.ProofNonce = TextMember(data, "proofNonce");
  o.ManifestDigest = TextMember(data, "manifestDigest");
  // Absent or null leaves SourceReady at its default; another type, such as the string "true", is
  // an error.
  if (const json::Value* r = data.Find("sourceReady");
      r != nullptr && !r->IsNull()) {
    if (!r->IsBool()) throw core::Error("json: sourceReady is not a boolean");
    o.SourceReady = r->Bool();
  }
  return o;
}

// Each caller supplies its own wording. rejected is a prefix that ends in a space, giving for
// example "transfer outcome rejected: HTTP 404".
struct CallTexts {
  std::string_view unavailable, rejected, unreadable, differs;
};

// Sends the request and answers the body of a 200 answer within the cap; the
// transport's own error is never shown.
std::string Exchange(const core::Context& ctx, const httpclient::Client& client,
                     const httpclient::Request& req, size_t cap,
                     const CallTexts& texts) {
  httpclient::Response res;
  try {
    res = client.Do(ctx, req);
  } catch (const core::Error& e) {
    // Cancellation is tested first, because an interrupted request would otherwise be reported as
    // an unavailable server.
    if (ctx.Cancelled()) throw core::Error(core::ErrCanceled);
    if (e.Is(httpclient::ErrBodyTooLarge))
      throw core::Error(std::string(texts.unreadable));
    throw core::Error(std::string(texts.unavailable));
  }
  // Status comes before size, so a 500 with a huge body is reported as HTTP 500 and not as an
  // unreadable answer.
  if (res.status != 200) {
    throw core::Error(std::string(texts.rejected) + "HTTP " +
                      std::to_string(res.status));
  }
  // With a cap of 4096, a body of 4096 bytes passes and one of 4097 is refused.
  if (res.body.size() > cap) throw core::Error(std::string(texts.unreadable));
  return std::move(res.body);
}

std::string TransferPath(const std::string& origin,
                         const std::string& installation_id,
                         const std::string& transfer_id,
                         std::string_view action) {
  return origin + "/api/connector/installations/" + installation_id +
         "/transfers/" + transfer_id + "/" + std::string(action);
}

// The installation credential; any failure to read it counts as none.
std::string RequireCredential(const core::Context& ctx, const SourceCredentialReader& credential) {
  std::string cred;
  try {
    cred = credential(ctx);
  } catch (const core::Error&) {
  }
  // Covers both a reader that threw and one that returned an empty credential.
  if (cred.empty()) throw core::Error("source installation credential unavailable");
  return cred;
}

}  // namespace

machinetransfer::TargetChallenge ReadTransferJSON(const std::string& path) {
  try {
    return machinetransfer::ReadTransferDocument(path);
  } catch (const core::Error& e) {
    // Only parse and decode failures get the fixed text. An oversized document is rethrown as it
    // came even if it also counts as a decode error, and so are other failures such as those from
    // reading the file.
    bool decoding = e.Is(json::ErrInvalidJson) || e.Is(json::ErrDecode);
    if (!decoding || e.Is(machinetransfer::ErrTransferDocumentTooLarge)) throw;
    throw core::Error("invalid transfer JSON");
  }
}

httpclient::Client TransferClient(const httpclient::Options& transport) {
  // The caller's options are copied first, so the timeout, redirect and body settings below
  // replace whatever transport held for them.
  httpclient::Options o = transport;
  o.timeout = std::chrono::seconds(15);
  o.redirect = nullptr;
  // One byte past the largest cap is kept, so each call sees an oversized
  // answer after its status check.
  o.max_body = machinetransfer::kMaxPackageResponseSize + 1;
  o.cut_body = true;
  return httpclient::Client(o);
}

std::string SourceCredential(const core::Context& ctx) {
  companyconnection::MachineSecretStore store;
  return companyconnection::InstallationCredential(ctx, store);
}

SourceOutcomeReader CentralSourceOutcome(std::string origin,
                                         httpclient::Client client) {
  // The closure owns its origin and client, so the reader can outlive the arguments it was built
  // from.
  return [origin = std::move(origin), client = std::move(client)](
             const core::Context& ctx, const std::string& installation_id,
             const std::string& transfer_id, const std::string& credential) {
    httpclient::Request req;
    req.method = "GET";
    req.url = TransferPath(origin, installation_id, transfer_id, "outcome");
    req.headers = {{"Authorization", "Bearer " + credential}};
    std::string body = Exchange(
        ctx, client, req, kMaxSourceAnswer,
        {"transfer outcome unavailable",
         "transfer outcome rejected: ", "invalid transfer outcome", ""});
    SourceOutcome o;
    bool ok = false;
    try {
      o = DecodeOutcome(body);
      // Checks that the answer belongs to this transfer and has the fields needed for binding.
      // State and the actual digest are left to BindSource and FinishSource, which know what to
      // compare them with.
      ok = o.TransferID == transfer_id && o.InstallationID == installation_id &&
           o.Product == "RFQ" && !o.BackupDigest.empty() &&
           !o.TargetEncryptionPublicKey.empty() && !o.ProofNonce.empty();
    } catch (const core::Error&) {
    }
    // ok stays false when decoding throws, so a malformed answer and a mismatched one give the
    // same error.
    if (!ok) throw core::Error("transfer outcome differs from source binding");
    return o;
  };
}

SourceReadyWriter CentralSourceReady(std::string origin,
                                     httpclient::Client client) {
  return [origin = std::move(origin), client = std::move(client)](
             const core::Context& ctx, const std::string& installation_id,
             const std::string& transfer_id, const std::string& backup_digest,
             const std::string& credential) {
    httpclient::Request req;
    req.method = "POST";
    req.url =
        TransferPath(origin, installation_id, transfer_id, "source-ready");
    req.headers = {{"Authorization", "Bearer " + credential},
                   {"Content-Type", "application/json"}};
    // Writes an object with the single member backupDigest straight into the request body.
    json::Writer(req.body)
        .BeginObject()
        .Key("backupDigest")
        .String(backup_digest)
        .EndObject();
    std::string body = Exchange(
        ctx, client, req, kMaxSourceAnswer,
        {"source-ready server unavailable",
         "source-ready rejected: ", "invalid source-ready response", ""});
    bool ok = false;
    try {
      SourceOutcome o = DecodeOutcome(body);
      // A 200 status alone does not count: the answer must repeat the digest just sent and have
      // sourceReady set to true.
      ok = o.TransferID == transfer_id && o.InstallationID == installation_id &&
           o.Product == "RFQ" && o.BackupDigest == backup_digest &&
           o.SourceReady;
    } catch (const core::Error&) {
    }
    if (!ok)
      throw core::Error("source-ready response differs from local binding");
  };
}

void CompareSourceFiles(const std::string& data_dir,
                        const std::vector<FileRecord>& expected) {
  std::string dir = AbsolutePath(data_dir);
  struct stat st {};
  // lstat does not follow a link, so a data folder that is itself a symbolic link fails the
  // directory test below.
  if (::lstat(dir.c_str(), &st) != 0) {
    int err = errno;
    // A missing folder matches a backup that lists no data files. With files expected, it is
    // reported as ErrNotExist so that callers can tell it from other status failures.
    if (err == ENOENT && expected.empty()) return;
    std::string text = "lstat " + dir + ": " + std::strerror(err);
    if (err == ENOENT) throw core::Error(transferquarantine::ErrNotExist, text);
    throw core::Error(text);
  }
  if (!S_ISDIR(st.st_mode))
    throw core::Error("source data directory is not a regular directory");
  // The comparison reaches the caller only as an exception; returning normally means the files
  // were accepted.
  RestoredFiles(dir, expected);
}

// Works from local evidence outward: offline and frozen source, verified backup, transfer
// document, then the connector's view. Nothing is recorded until all of these agree, so a failed
// check leaves no binding behind. The order of the last two calls matters as well, because the
// source has to hold its binding before the connector hears that it is ready.
void BindSource(const core::Context& ctx, const std::string& database_url,
                const std::string& data_dir, const std::string& backup_dir,
                const std::string& transfer_path, const std::string& health_url,
                const SourceCredentialReader& credential,
                const SourceOutcomeReader& outcome,
                const SourceReadyWriter& ready) {
  RequireOffline(ctx, health_url);
  transferquarantine::MarkerState frozen =
      transferquarantine::SourceFrozen(data_dir);
  // A marker that is present but came with an error does not count as a freeze.
  if (!frozen.present || frozen.error)
    throw core::Error("valid source freeze is required");
  Manifest m = Verify(backup_dir);
  // The live files and database are compared with the manifest Verify returned, so a source that
  // no longer matches its backup cannot be bound.
  CompareSourceFiles(data_dir, m.DataFiles);
  CompareDatabaseFingerprint(ctx, database_url, m);
  // The SHA-256 of the manifest file stands for the whole backup; the document, the connector and
  // the stored binding are all held to this value.
  std::string digest =
      HashFile(backup_dir + "/" + std::string(kManifestName)).sha256;
  machinetransfer::TargetChallenge doc = ReadTransferJSON(transfer_path);
  // The document must still be in the preparing state, though the connector's answer below may
  // already have moved on to verified.
  if (doc.Product != "RFQ" || doc.State != machinetransfer::kStatePreparing ||
      doc.BackupDigest != digest || doc.TargetEncryptionPublicKey.empty() ||
      doc.ProofNonce.empty()) {
    throw core::Error("transfer differs from final backup");
  }
  const std::string cred = RequireCredential(ctx, credential);
  SourceOutcome o = outcome(ctx, doc.InstallationID, doc.ID, cred);
  // The connector must agree with the document on each identifying value. The manifest digest is
  // compared only if the document has one: an empty one accepts whatever the connector reports,
  // while "abc" against an empty answer fails.
  if (o.TransferID != doc.ID || o.InstallationID != doc.InstallationID ||
      o.Product != "RFQ" || o.BackupDigest != digest ||
      o.TargetEncryptionPublicKey != doc.TargetEncryptionPublicKey ||
      o.ProofNonce != doc.ProofNonce ||
      (!doc.ManifestDigest.empty() && o.ManifestDigest != doc.ManifestDigest) ||
      (o.State != machinetransfer::kStatePreparing &&
       o.State != machinetransfer::kStateVerified)) {
    throw core::Error("central transfer differs from final backup");
  }
  // Written before ready is called. If that call then fails, the binding remains, so AbortSource
  // refuses from here on and FinishSource can still look up the outcome.
  transferquarantine::BindSource(
      data_dir, {doc.ID, doc.InstallationID, digest,
                 doc.TargetEncryptionPublicKey, doc.ProofNonce});
  ready(ctx, doc.InstallationID, doc.ID, digest, cred);
}

// Relies on the binding stored by BindSource, not on a transfer document, so no file has to be
// supplied again. The connector's answer decides between release and retirement, and it is trusted
// to do so only after it matches that binding.
void FinishSource(const core::Context& ctx, const std::string& data_dir,
                  const std::string& health_url,
                  const SourceCredentialReader& credential,
                  const SourceOutcomeReader& outcome) {
  RequireOffline(ctx, health_url);
  transferquarantine::SourceBinding b =
      transferquarantine::BoundSource(data_dir);
  const std::string cred = RequireCredential(ctx, credential);
  SourceOutcome o = outcome(ctx, b.installationId, b.transferId, cred);
  // Each stored value must match before the state is looked at, so another transfer's outcome
  // cannot release or retire this source.
  if (o.TransferID != b.transferId || o.InstallationID != b.installationId ||
      o.BackupDigest != b.backupDigest ||
      o.TargetEncryptionPublicKey != b.targetEncryptionPublicKey ||
      o.ProofNonce != b.proofNonce || o.Product != "RFQ") {
    throw core::Error("central transfer differs from source binding");
  }
  // Canceled and completed are the only final states. In any other state the function throws
  // without calling CancelSource or CompleteSource, and the command can be run again later.
  if (o.State == machinetransfer::kStateCanceled)
    return transferquarantine::CancelSource(data_dir);
  if (o.State == machinetransfer::kStateCompleted) {
    return transferquarantine::CompleteSource(data_dir);
  }
  throw core::Error("central transfer is not finished");
}

// Supplies BindSource with the stored credential and the connector's HTTP calls. BindSource takes
// them as functions, so its checks can also run without a network.
void RunBindSource(const core::Context& ctx, const std::string& database_url,
                   const std::string& data_dir, const std::string& backup_dir,
                   const std::string& transfer_path,
                   const std::string& health_url,
                   std::string_view activation_setting,
                   const ConnectorAccess& access) {
  std::string origin = companyconnection::OrvalingConnectorOrigin(
      activation_setting, access.approved_test_origin);
  httpclient::Client client = TransferClient(access.transport);
  // Both closures get their own copy of the same client and origin, so the outcome is read from
  // the server that is later told the source is ready.
  BindSource(ctx, database_url, data_dir, backup_dir, transfer_path, health_url,
             SourceCredential, CentralSourceOutcome(origin, client),
             CentralSourceReady(origin, client));
}

void RunFinishSource(const core::Context& ctx, const std::string& data_dir,
                     const std::string& health_url,
                     std::string_view activation_setting,
                     const ConnectorAccess& access) {
  std::string origin = companyconnection::OrvalingConnectorOrigin(
      activation_setting, access.approved_test_origin);
  // Only the outcome reader is needed, since finishing sends nothing to the connector.
  FinishSource(ctx, data_dir, health_url, SourceCredential,
               CentralSourceOutcome(origin, TransferClient(access.transport)));
}

// Lifts a freeze that has not yet led to a binding. Once bound, the source can be released only
// through FinishSource, because the connector may already be counting on it.
void AbortSource(const std::string& data_dir) {
#ifdef __APPLE__
  transferquarantine::MarkerState bound =
      transferquarantine::SourceBindingPresent(data_dir);
  // An error while looking for the binding is treated like a binding, since its absence cannot be
  // shown.
  if (bound.present || bound.error)
    throw core::Error("bound source cannot be aborted");
  transferquarantine::MarkerState frozen =
      transferquarantine::SourceFrozen(data_dir);
  if (frozen.error) throw *frozen.error;
  // Without a freeze there is nothing to undo, so repeating the command succeeds.
  if (!frozen.present) return;
  std::string path = transferquarantine::MarkerPath(
      data_dir, transferquarantine::kFrozenSuffix);
  if (::unlink(path.c_str()) != 0)
    throw core::Error("remove " + path + ": " + std::strerror(errno));
  // Removing a name changes its parent folder, so that folder is synced to make the removal last
  // through a crash. If the sync throws, the marker is already gone, and another run returns at
  // the presence test above.
  core::SyncDirectory(std::filesystem::path(path).parent_path().string());
#else
  (void)data_dir;
  throw core::Error(transferquarantine::ErrMacOSOnly);
#endif
}

}  // namespace bidvault
