// The machine-transfer steps of the backup tool: the source binds its final
// backup to a transfer and later retires or releases itself; the target
// inspects its restored installation, makes and proves its keys, and imports
// the online credentials from the cloud connector. The command line runs
// them on macOS only; elsewhere they are reached as functions.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/bidvault/vault.h"
#include "internal/platform/crypto/ec.h"
#include "internal/platform/httpclient/client.h"
#include "platform/companyconnection/connector_secret.h"
#include "platform/companyconnection/endpoints.h"
#include "platform/machinetransfer/transfer.h"
#include "platform/runtimeconfig/runtimeconfig.h"

namespace bidvault {

// ---- Target inspection, keys and proof ----

struct TargetOptions {
  std::string DatabaseURL;
  std::string DataDir;
  std::string BackupDir;
  std::string HealthURL;
  std::string TransferID;
  std::string InstallationID;
  std::string ProofNonce;
  std::optional<machinetransfer::TargetChallenge> Challenge;
};

struct TargetPreparation {
  std::string InstallationID;
  std::string Product;
  std::string BackupDigest;
  std::string ManifestDigest;  // the restored-state digest
  std::string TargetProofPublicKey;
  std::string TargetEncryptionPublicKey;

  bool operator==(const TargetPreparation&) const = default;
};

struct TargetProof {
  TargetPreparation Preparation;
  std::string TransferID;
  std::string ProofNonce;
  std::string Signature;  // the READY signature
};

// Compact JSON, members in the printed order.
std::string EncodeTargetPreparation(const TargetPreparation& p);
std::string EncodeTargetProof(const TargetProof& p);

// The stored key file beside the data folder; the only copy of both keys.
struct TargetKeys {
  std::string InstallationID;
  std::string BackupDigest;
  std::string ProofPrivateKey;       // standard Base64 of the SEC 1 structure
  std::string EncryptionPrivateKey;  // standard Base64 of the 32-byte scalar

  TargetKeys() = default;
  TargetKeys(const TargetKeys&) = default;
  TargetKeys& operator=(const TargetKeys&) = default;
  ~TargetKeys();
};

struct TargetProofState {
  std::string TransferID;
  std::string InstallationID;
  std::string BackupDigest;
  std::string TargetProofPublicKey;
  std::string TargetEncryptionPublicKey;

  bool operator==(const TargetProofState&) const = default;
};

struct ParsedTargetKeys {
  crypto::EcPrivateKey Proof;
  crypto::EcPrivateKey Encryption;
};

// True for 36 lower-case characters in the hyphenated form, not all zero.
bool CanonicalUUID(std::string_view s);

// Inspects the restored target against the backup and the installation id;
// answers the preparation without the public keys.
TargetPreparation InspectTarget(const core::Context& ctx,
                                const TargetOptions& o);
// Inspects, makes the keys once and answers the record to print.
TargetPreparation PrepareTarget(const core::Context& ctx,
                                const TargetOptions& o);
// Checks the transfer document, signs the READY proof and binds the target to
// this transfer for good.
TargetProof ProveTarget(const core::Context& ctx, const TargetOptions& o);

// Every regular file below `root` ("data/" + relative path) must equal the
// expected records exactly; answers the found records sorted by path.
std::vector<FileRecord> RestoredFiles(const std::string& root,
                                      const std::vector<FileRecord>& expected);

std::string TargetKeyPath(const std::string& data_dir);
std::string TargetProofStatePath(const std::string& data_dir);
// An existing key file wins: writing then does nothing.
void WriteTargetKeys(const std::string& path, const TargetKeys& keys);
// A missing file throws an error of kind transferquarantine::ErrNotExist.
TargetKeys ReadTargetKeys(const std::string& path);
ParsedTargetKeys ParseTargetKeys(const TargetKeys& keys);
TargetProofState ReadTargetProofState(const std::string& data_dir);
// Succeeds again only for the same transfer and keys.
void BindTargetProofState(const std::string& data_dir,
                          const TargetProofState& state);

// ---- Source side ----

// The connector's view of a transfer as the source sees it.
struct SourceOutcome {
  std::string TransferID;
  std::string InstallationID;
  std::string Product;
  std::string State;
  std::string BackupDigest;
  std::string TargetEncryptionPublicKey;
  std::string ProofNonce;
  std::string ManifestDigest;
  bool SourceReady = false;
};

using SourceCredentialReader = std::function<std::string(const core::Context&)>;
using SourceOutcomeReader = std::function<SourceOutcome(
    const core::Context&, const std::string& installation_id,
    const std::string& transfer_id, const std::string& credential)>;
using SourceReadyWriter = std::function<void(
    const core::Context&, const std::string& installation_id,
    const std::string& transfer_id, const std::string& backup_digest,
    const std::string& credential)>;

// The client of the transfer calls: 15 seconds for the whole exchange, no
// redirects; `transport` brings trust roots and routes (tests).
httpclient::Client TransferClient(const httpclient::Options& transport = {});

// The transfer document as bind-source and target-import read it: a file
// over the limit and read failures as they come, anything that does not
// decode "invalid transfer JSON".
machinetransfer::TargetChallenge ReadTransferJSON(const std::string& path);

// The installation credential of the machine secret "connector".
std::string SourceCredential(const core::Context& ctx);
SourceOutcomeReader CentralSourceOutcome(std::string origin,
                                         httpclient::Client client);
SourceReadyWriter CentralSourceReady(std::string origin,
                                     httpclient::Client client);

void BindSource(const core::Context& ctx, const std::string& database_url,
                const std::string& data_dir, const std::string& backup_dir,
                const std::string& transfer_path, const std::string& health_url,
                const SourceCredentialReader& credential,
                const SourceOutcomeReader& outcome,
                const SourceReadyWriter& ready);
void FinishSource(const core::Context& ctx, const std::string& data_dir,
                  const std::string& health_url,
                  const SourceCredentialReader& credential,
                  const SourceOutcomeReader& outcome);
void CompareSourceFiles(const std::string& data_dir,
                        const std::vector<FileRecord>& expected);

// Where the connector is and how to reach it; the defaults are the build's.
struct ConnectorAccess {
  std::string approved_test_origin = companyconnection::ApprovedTestOrigin();
  httpclient::Options transport;
};

void RunBindSource(const core::Context& ctx, const std::string& database_url,
                   const std::string& data_dir, const std::string& backup_dir,
                   const std::string& transfer_path,
                   const std::string& health_url,
                   std::string_view activation_setting,
                   const ConnectorAccess& access = {});
void RunFinishSource(const core::Context& ctx, const std::string& data_dir,
                     const std::string& health_url,
                     std::string_view activation_setting,
                     const ConnectorAccess& access = {});
// Abandons a frozen source that is not yet bound (macOS only).
void AbortSource(const std::string& data_dir);

// ---- Target import ----

class TransferServer {
 public:
  virtual ~TransferServer() = default;
  // The package answer's bytes, unread.
  virtual std::string Package(const core::Context& ctx,
                              const std::string& installation_id,
                              const std::string& transfer_id,
                              const std::string& signature) = 0;
  // The transfer's state after the receipt.
  virtual std::string Receipt(const core::Context& ctx,
                              const std::string& installation_id,
                              const std::string& transfer_id,
                              const std::string& signature) = 0;
};

class HttpTransferServer final : public TransferServer {
 public:
  HttpTransferServer(std::string origin, httpclient::Client client)
      : origin_(std::move(origin)), client_(std::move(client)) {}
  std::string Package(const core::Context& ctx,
                      const std::string& installation_id,
                      const std::string& transfer_id,
                      const std::string& signature) override;
  std::string Receipt(const core::Context& ctx,
                      const std::string& installation_id,
                      const std::string& transfer_id,
                      const std::string& signature) override;

 private:
  std::string Post(const core::Context& ctx, std::string_view action,
                   const std::string& installation_id,
                   const std::string& transfer_id,
                   const std::string& signature);
  std::string origin_;
  httpclient::Client client_;
};

using CredentialWriter =
    std::function<void(const core::Context&, const std::string& installation_id,
                       const std::string& credential)>;

struct ImportOptions {
  bidvault::TargetOptions TargetOptions;
  machinetransfer::TargetChallenge Challenge;
  TransferServer* Server = nullptr;
  companyconnection::SecretStore* Secrets = nullptr;
  CredentialWriter WriteGateway;
};

bool ValidGatewayCredential(std::string_view credential);
void WriteGatewayCredential(const core::Context& ctx,
                            const std::string& database_url,
                            const std::string& installation_id,
                            const std::string& credential);
void ImportTarget(const core::Context& ctx, const ImportOptions& o);
void RunTargetImport(const core::Context& ctx, const std::string& transfer_path,
                     std::string_view activation_setting,
                     const TargetOptions& o,
                     const ConnectorAccess& access = {});

// ---- Dispatch ----

// Reads one environment setting; nullopt when unset.
using EnvReader = std::function<std::optional<std::string>(std::string_view)>;

// The transfer commands as the command line hands them over where they are
// supported: answers the success log line (possibly empty), or nullopt when
// no rule takes the operands. Result records go to `out`.
std::optional<std::string> DispatchTransfer(
    const core::Context& ctx, const std::vector<std::string>& operands,
    const EnvReader& env, const runtimeconfig::DatabaseURLResolver& resolve,
    std::ostream& out);

}  // namespace bidvault
