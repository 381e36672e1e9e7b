// The transfer commands' own rules: operands, data folder and settings of
// each step. The command line reaches this only where machine transfer is
// supported.
#include <fstream>

#include "cmd/bidvault/transfer.h"
#include "internal/platform/core/text.h"
#include "internal/transferquarantine/markers.h"

namespace bidvault {
namespace {

// This text is thrown as an error by DispatchTransfer when either source command comes with the
// wrong number of operands.
constexpr std::string_view kSourceUsage =
    "usage: bidvault bind-source BACKUP_DIRECTORY TRANSFER_JSON | "
    "finish-source";
constexpr std::string_view kTargetUsage =
    "usage: bidvault target-prepare BACKUP_DIRECTORY INSTALLATION_ID | "
    "target-proof "
    "BACKUP_DIRECTORY TRANSFER_JSON";
constexpr std::string_view kDefaultHealthURL =
    "http://127.0.0.1:18092/health/live";

// An unset variable and one holding only white space both come back empty, so callers need a
// single emptiness test.
std::string Trimmed(const EnvReader& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  return v ? std::string(core::TrimSpace(*v)) : std::string();
}

std::string HealthURL(const EnvReader& env) {
  std::string v = Trimmed(env, "RFQ_HEALTH_URL");
  return v.empty() ? std::string(kDefaultHealthURL) : v;
}

std::string Required(const EnvReader& env, std::string_view message) {
  std::string dir = Trimmed(env, "RFQ_DATA_DIR");
  if (dir.empty()) throw core::Error(std::string(message));
  return dir;
}

// Unlike the other settings this one is passed on untrimmed; unset becomes an empty string.
std::string Endpoint(const EnvReader& env) {
  return env("RFQ_CONNECTOR_ACTIVATION_ENDPOINT").value_or("");
}

std::string Address(const core::Context& ctx, const EnvReader& env,
                    const runtimeconfig::DatabaseURLResolver& resolve) {
  return resolve(ctx, Trimmed(env, "RFQ_RUNTIME_MODE"),
                 Trimmed(env, "DATABASE_URL"));
}

}  // namespace

// Returns nullopt when the operands are not a command handled here, which the caller can tell
// apart from "", a finished command with no closing message. The operand count is part of the
// match for freeze, abort-source and target-import: "freeze x" yields nullopt, whereas
// "finish-source x" throws the usage text.
std::optional<std::string> DispatchTransfer(
    const core::Context& ctx, const std::vector<std::string>& operands,
    const EnvReader& env, const runtimeconfig::DatabaseURLResolver& resolve,
    std::ostream& out) {
  if (operands.empty()) return std::nullopt;
  const std::string& word = operands[0];
  const size_t n = operands.size();
  if (n == 1 && word == "freeze") {
    transferquarantine::FreezeSource(
        Required(env, "RFQ_DATA_DIR is required for source freeze"));
    return "source frozen; stop bidhall and confirm it exited before creating "
           "the final backup";
  }
  if (n == 1 && word == "abort-source") {
    std::string dir =
        Required(env, "RFQ_DATA_DIR is required for source abort");
    // The offline check comes before AbortSource, so the source is not changed if the check
    // throws.
    RequireOffline(ctx, HealthURL(env));
    AbortSource(dir);
    return "";
  }
  if (word == "bind-source" || word == "finish-source") {
    // The data folder is required before the operand count is looked at, so a missing RFQ_DATA_DIR
    // is reported ahead of a usage mistake.
    std::string dir =
        Required(env, "RFQ_DATA_DIR is required for source transfer");
    std::string health = HealthURL(env);
    if (word == "bind-source" && n == 3) {
      // Only bind-source needs the database; finish-source runs without resolving an address.
      std::string url = Address(ctx, env, resolve);
      RunBindSource(ctx, url, dir, operands[1], operands[2], health,
                    Endpoint(env));
      return "";
    }
    if (word == "finish-source" && n == 1) {
      RunFinishSource(ctx, dir, health, Endpoint(env));
      return "";
    }
    throw core::Error(std::string(kSourceUsage));
  }
  if (n == 3 && word == "target-import") {
    TargetOptions o;
    o.DataDir = Required(env, "RFQ_DATA_DIR is required for target import");
    o.DatabaseURL = Address(ctx, env, resolve);
    o.HealthURL = HealthURL(env);
    o.BackupDir = operands[1];
    RunTargetImport(ctx, operands[2], Endpoint(env), o);
    return "";
  }
  // Both commands share their settings and print one JSON document; they differ in where the
  // installation ID comes from. target-prepare takes it as an operand, while target-proof takes it
  // from the transfer document together with the transfer ID and nonce.
  if (word == "target-prepare" || word == "target-proof") {
    TargetOptions o;
    o.DataDir = Required(env, "RFQ_DATA_DIR is required for target proof");
    o.DatabaseURL = Address(ctx, env, resolve);
    o.HealthURL = HealthURL(env);
    if (n != 3) throw core::Error(std::string(kTargetUsage));
    o.BackupDir = operands[1];
    std::string json;
    if (word == "target-prepare") {
      o.InstallationID = operands[2];
      json = EncodeTargetPreparation(PrepareTarget(ctx, o));
    } else {
      // Read and decoded as the document itself; the decoder's error ends it.
      machinetransfer::TargetChallenge c =
          machinetransfer::ReadTransferDocument(operands[2]);
      o.TransferID = c.ID;
      o.InstallationID = c.InstallationID;
      o.ProofNonce = c.ProofNonce;
      o.Challenge = c;
      json = EncodeTargetProof(ProveTarget(ctx, o));
    }
    // The result is the output itself, so it goes to the stream and not into the returned message.
    out << json << '\n';
    out.flush();
    // Buffered output may fail only when flushed, so the stream is tested after the flush;
    // otherwise a full disk could pass for success.
    if (!out) throw core::Error("write result: standard output failed");
    return "";
  }
  return std::nullopt;
}

}  // namespace bidvault
