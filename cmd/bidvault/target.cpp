// The target's side of a machine transfer before the import: inspection of
// the restored installation, the key file and the proof-state file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cmd/bidvault/transfer.h"
#include "internal/platform/core/safefile.h"
#include "internal/platform/core/unique_fd.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "internal/transferquarantine/markers.h"
#include "platform/b2bgateway/key_probe.h"
#include "platform/machinetransfer/package.h"
#include "platform/platformdb/fingerprint.h"

namespace bidvault {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProduct = "RFQ";
constexpr size_t kMaxStateFile = 64 * 1024;

// Reads a state file that must be a regular 0600 file, never through a link.
std::string ReadOwnerFile(const std::string& path, std::string_view refusal) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    std::string text = "lstat " + path + ": " + std::strerror(err);
    if (err == ENOENT) throw core::Error(transferquarantine::ErrNotExist, text);
    throw core::Error(text);
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600)
    throw core::Error(std::string(refusal));
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.open())
    throw core::Error("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw core::Error("read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxStateFile) throw core::Error(std::string(refusal));
  }
  return out;
}

json::Value ParseObject(std::string_view text) {
  json::Value v = json::Parse(text);
  if (!v.IsObject()) throw core::Error(json::ErrDecode, "json: want an object");
  return v;
}

std::string EncodeKeys(const TargetKeys& k) {
  std::string out;
  json::Writer(out)
      .BeginObject()
      .Key("installationId")
      .String(k.InstallationID)
      .Key("backupDigest")
      .String(k.BackupDigest)
      .Key("proofPrivateKey")
      .String(k.ProofPrivateKey)
      .Key("encryptionPrivateKey")
      .String(k.EncryptionPrivateKey)
      .EndObject();
  return out;
}

std::string EncodeProofState(const TargetProofState& s) {
  std::string out;
  json::Writer(out)
      .BeginObject()
      .Key("transferId")
      .String(s.TransferID)
      .Key("installationId")
      .String(s.InstallationID)
      .Key("backupDigest")
      .String(s.BackupDigest)
      .Key("targetProofPublicKey")
      .String(s.TargetProofPublicKey)
      .Key("targetEncryptionPublicKey")
      .String(s.TargetEncryptionPublicKey)
      .EndObject();
  return out;
}

void WritePreparationMembers(json::Writer& w, const TargetPreparation& p) {
  w.Key("installationId")
      .String(p.InstallationID)
      .Key("product")
      .String(p.Product)
      .Key("backupDigest")
      .String(p.BackupDigest)
      .Key("manifestDigest")
      .String(p.ManifestDigest)
      .Key("targetProofPublicKey")
      .String(p.TargetProofPublicKey)
      .Key("targetEncryptionPublicKey")
      .String(p.TargetEncryptionPublicKey);
}

// The restored-state digest over the framed field list.
std::string RestoredStateDigest(
    const std::string& backup_digest, std::int64_t migration_version,
    const std::vector<FileRecord>& files,
    const std::vector<std::pair<std::string, std::int64_t>>& tables) {
  crypto::Sha256Hasher h;
  auto field = [&](std::string_view f) {
    h.Update(machinetransfer::ProofFields({f}));
  };
  field("target-restore/v1");
  field(backup_digest);
  field(std::to_string(migration_version));
  field(std::to_string(files.size()));
  for (const FileRecord& r : files) {
    field(r.Path);
    field(std::to_string(r.Size));
    field(r.SHA256);
  }
  field(std::to_string(tables.size()));
  for (const auto& [name, count] : tables) {
    field(name);
    field(std::to_string(count));
  }
  return crypto::HexEncode(h.Finish());
}


}  // namespace

TargetKeys::~TargetKeys() {
  crypto::Wipe(ProofPrivateKey);
  crypto::Wipe(EncryptionPrivateKey);
}

std::string EncodeTargetPreparation(const TargetPreparation& p) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  WritePreparationMembers(w, p);
  w.EndObject();
  return out;
}

std::string EncodeTargetProof(const TargetProof& p) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  WritePreparationMembers(w, p.Preparation);
  w.Key("transferId")
      .String(p.TransferID)
      .Key("proofNonce")
      .String(p.ProofNonce)
      .Key("signature")
      .String(p.Signature);
  w.EndObject();
  return out;
}

bool CanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  bool nonzero = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      nonzero = nonzero || c != '0';
    } else {
      return false;
    }
  }
  return nonzero;
}

std::vector<FileRecord> RestoredFiles(const std::string& root,
                                      const std::vector<FileRecord>& expected) {
  std::vector<FileRecord> found;
  try {
    for (auto it = fs::recursive_directory_iterator(root);
         it != fs::recursive_directory_iterator(); ++it) {
      fs::file_status st = it->symlink_status();
      if (fs::is_directory(st)) continue;
      std::string path = it->path().string();
      if (!fs::is_regular_file(st)) {
        throw core::Error("restored data entry is not a regular file: " + path);
      }
      Hashed h = HashFile(path);
      found.push_back(
          {"data/" + it->path().lexically_relative(root).generic_string(),
           h.size, h.sha256});
    }
  } catch (const fs::filesystem_error& e) {
    throw core::Error(e.what());
  }
  std::vector<FileRecord> want = expected;
  auto by_path = [](const FileRecord& a, const FileRecord& b) {
    return a.Path < b.Path;
  };
  std::sort(found.begin(), found.end(), by_path);
  std::sort(want.begin(), want.end(), by_path);
  if (found.size() != want.size())
    throw core::Error("restored file count differs from backup");
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i].Path != want[i].Path || found[i].Size != want[i].Size ||
        found[i].SHA256 != want[i].SHA256) {
      throw core::Error("restored file differs from backup: " + found[i].Path);
    }
  }
  return found;
}

std::string TargetKeyPath(const std::string& data_dir) {
  return AbsolutePath(data_dir) + ".target-keys";
}

std::string TargetProofStatePath(const std::string& data_dir) {
  return AbsolutePath(data_dir) + ".target-proof-state";
}

void WriteTargetKeys(const std::string& path, const TargetKeys& keys) {
  std::string text = EncodeKeys(keys);
  try {
    core::WriteFileNew(path, text, 0600, ".target-keys-");
  } catch (const core::Error& e) {
    crypto::Wipe(text);
    if (e.Is(core::ErrFileExists)) return;  // the keys already there win
    throw;
  }
  crypto::Wipe(text);
}

TargetKeys ReadTargetKeys(const std::string& path) {
  std::string text =
      ReadOwnerFile(path, "target key file must be a regular 0600 file");
  TargetKeys k;
  try {
    json::Value v = ParseObject(text);
    k.InstallationID = TextMember(v, "installationId");
    k.BackupDigest = TextMember(v, "backupDigest");
    k.ProofPrivateKey = TextMember(v, "proofPrivateKey");
    k.EncryptionPrivateKey = TextMember(v, "encryptionPrivateKey");
  } catch (...) {
    crypto::Wipe(text);
    throw;
  }
  crypto::Wipe(text);
  return k;
}

ParsedTargetKeys ParseTargetKeys(const TargetKeys& keys) {
  ParsedTargetKeys out;
  crypto::Secret proof(
      crypto::Base64Decode(crypto::Base64::kStd, keys.ProofPrivateKey));
  out.Proof = crypto::EcPrivateKey::ParseSec1Der(proof.view());
  if (!out.Proof.IsP256()) throw core::Error("invalid P-256 target proof key");
  crypto::Secret scalar(
      crypto::Base64Decode(crypto::Base64::kStd, keys.EncryptionPrivateKey));
  out.Encryption = crypto::EcPrivateKey::FromP256Scalar(scalar.view());
  return out;
}

TargetProofState ReadTargetProofState(const std::string& data_dir) {
  std::string text =
      ReadOwnerFile(TargetProofStatePath(data_dir),
                    "target proof state must be a regular 0600 file");
  json::Value v = ParseObject(text);
  return {TextMember(v, "transferId"), TextMember(v, "installationId"),
          TextMember(v, "backupDigest"), TextMember(v, "targetProofPublicKey"),
          TextMember(v, "targetEncryptionPublicKey")};
}

void BindTargetProofState(const std::string& data_dir,
                          const TargetProofState& state) {
  try {
    core::WriteFileNew(TargetProofStatePath(data_dir), EncodeProofState(state),
                       0600, ".target-proof-");
  } catch (const core::Error& e) {
    if (!e.Is(core::ErrFileExists)) throw;
    if (!(ReadTargetProofState(data_dir) == state)) {
      throw core::Error("restored target is already bound to another transfer");
    }
  }
}

TargetPreparation InspectTarget(const core::Context& ctx,
                                const TargetOptions& o) {
  RequireOffline(ctx, o.HealthURL);
  transferquarantine::MarkerState pending =
      transferquarantine::Pending(o.DataDir);
  if (!pending.present || pending.error) {
    throw core::Error("target transfer quarantine is required");
  }
  if (!CanonicalUUID(o.InstallationID)) {
    throw core::Error("installation ID must be a canonical UUID");
  }
  Manifest m = Verify(o.BackupDir);
  if (!m.BusinessFingerprint) {
    throw core::Error("transfer requires a backup with a business fingerprint");
  }
  std::string backup_digest =
      HashFile(o.BackupDir + "/" + std::string(kManifestName)).sha256;
  std::string data_dir = AbsolutePath(o.DataDir);
  struct stat st {};
  if (::lstat(data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw core::Error("restored data directory is missing or invalid");
  }
  std::vector<FileRecord> files = RestoredFiles(data_dir, m.DataFiles);
  VerifyRestoredData(ctx, o.DatabaseURL, data_dir, m);

  std::vector<std::pair<std::string, std::int64_t>> tables;
  database::Pool pool(o.DatabaseURL, {.max_conns = 1});
  pool.InTx(
      ctx,
      [&](database::Tx& tx) {
        if (MigrationVersion(tx) != m.MigrationVersion) {
          throw core::Error("restored migration version differs from backup");
        }
        std::string installation;
        try {
          installation = tx.QueryOne(
                               "SELECT installation_id::text FROM "
                               "public.company_binding WHERE singleton")
                             .Text(0);
        } catch (const core::Error& e) {
          throw core::Error::Wrap("read restored installation", e);
        }
        if (installation != o.InstallationID) {
          throw core::Error("restored installation ID differs from target");
        }
        b2bgateway::ProbeRestoredKeys(tx, installation);
        platformdb::CompareBusinessFingerprints(
            m.BusinessFingerprint, platformdb::BusinessFingerprint(tx));
        database::Result list = tx.Exec(
            "SELECT schemaname::text, tablename::text FROM "
            "pg_catalog.pg_tables "
            "WHERE schemaname NOT IN ('pg_catalog', 'information_schema') "
            "AND NOT starts_with(schemaname, 'pg_toast') AND tablename <> "
            "'goose_db_version' "
            "ORDER BY schemaname, tablename");
        for (database::Row r : list) {
          std::string schema = r.Text(0), table = r.Text(1);
          std::int64_t count =
              tx.QueryOne("SELECT count(*) FROM " + platformdb::TableKey(schema, table))
                  .Int64(0);
          tables.emplace_back(schema + "." + table, count);
        }
      },
      {.isolation = database::Isolation::kRepeatableRead, .read_only = true});

  TargetPreparation p;
  p.InstallationID = o.InstallationID;
  p.Product = std::string(kProduct);
  p.BackupDigest = backup_digest;
  p.ManifestDigest =
      RestoredStateDigest(backup_digest, m.MigrationVersion, files, tables);
  return p;
}

TargetPreparation PrepareTarget(const core::Context& ctx,
                                const TargetOptions& o) {
  TargetPreparation p = InspectTarget(ctx, o);
  std::string key_path = TargetKeyPath(o.DataDir);
  TargetKeys keys;
  try {
    keys = ReadTargetKeys(key_path);
  } catch (const core::Error& e) {
    if (!e.Is(transferquarantine::ErrNotExist)) throw;
    crypto::EcPrivateKey proof = crypto::EcPrivateKey::Generate();
    crypto::EcPrivateKey encryption = crypto::EcPrivateKey::Generate();
    TargetKeys fresh;
    fresh.InstallationID = p.InstallationID;
    fresh.BackupDigest = p.BackupDigest;
    fresh.ProofPrivateKey =
        crypto::Base64Encode(crypto::Base64::kStd, proof.Sec1Der().view());
    fresh.EncryptionPrivateKey = crypto::Base64Encode(
        crypto::Base64::kStd, encryption.P256Scalar().view());
    WriteTargetKeys(key_path, fresh);
    keys = ReadTargetKeys(key_path);
  }
  if (keys.InstallationID != p.InstallationID ||
      keys.BackupDigest != p.BackupDigest) {
    throw core::Error("target keys belong to another installation or backup");
  }
  ParsedTargetKeys parsed = ParseTargetKeys(keys);
  p.TargetProofPublicKey = machinetransfer::ProofPublicKey(parsed.Proof);
  p.TargetEncryptionPublicKey =
      machinetransfer::EncryptionPublicKey(parsed.Encryption);
  try {
    TargetProofState s = ReadTargetProofState(o.DataDir);
    if (s.InstallationID != p.InstallationID ||
        s.BackupDigest != p.BackupDigest ||
        s.TargetProofPublicKey != p.TargetProofPublicKey ||
        s.TargetEncryptionPublicKey != p.TargetEncryptionPublicKey) {
      throw core::Error(
          "target proof state differs from restored installation or keys");
    }
  } catch (const core::Error& e) {
    if (!e.Is(transferquarantine::ErrNotExist)) throw;
  }
  return p;
}

TargetProof ProveTarget(const core::Context& ctx, const TargetOptions& o) {
  if (!CanonicalUUID(o.TransferID))
    throw core::Error("transfer ID must be a canonical UUID");
  bool nonce_ok = false;
  try {
    nonce_ok =
        crypto::Base64Decode(crypto::Base64::kStd, o.ProofNonce).size() == 32;
  } catch (const core::Error&) {
  }
  if (!nonce_ok) throw core::Error("proof nonce must be 32 base64 bytes");
  try {
    ReadTargetKeys(TargetKeyPath(o.DataDir));
  } catch (const core::Error& e) {
    throw core::Error::Wrap("target keys must be prepared before signing", e);
  }
  TargetPreparation p = PrepareTarget(ctx, o);
  if (o.Challenge) {
    const machinetransfer::TargetChallenge& c = *o.Challenge;
    if (c.ID != o.TransferID || c.InstallationID != o.InstallationID ||
        c.Product != kProduct || c.State != machinetransfer::kStatePreparing ||
        c.BackupDigest != p.BackupDigest ||
        (!c.ManifestDigest.empty() && c.ManifestDigest != p.ManifestDigest) ||
        c.TargetProofPublicKey != p.TargetProofPublicKey ||
        c.TargetEncryptionPublicKey != p.TargetEncryptionPublicKey ||
        c.ProofNonce != o.ProofNonce) {
      throw core::Error("transfer challenge differs from restored target");
    }
  }
  ParsedTargetKeys keys =
      ParseTargetKeys(ReadTargetKeys(TargetKeyPath(o.DataDir)));
  machinetransfer::Transfer t{o.TransferID,
                              o.InstallationID,
                              std::string(kProduct),
                              p.BackupDigest,
                              p.ManifestDigest,
                              p.TargetProofPublicKey,
                              p.TargetEncryptionPublicKey,
                              o.ProofNonce};
  std::string signature = crypto::Base64Encode(
      crypto::Base64::kStd,
      crypto::P256Sign(keys.Proof, machinetransfer::ProofMessage(t)));
  BindTargetProofState(o.DataDir,
                       {o.TransferID, o.InstallationID, p.BackupDigest,
                        p.TargetProofPublicKey, p.TargetEncryptionPublicKey});
  return {p, o.TransferID, o.ProofNonce, signature};
}

}  // namespace bidvault
