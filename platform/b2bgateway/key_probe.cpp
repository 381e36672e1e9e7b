/*
 * Proves restored gateway keys by using them instead of just looking at their form. The database
 * check reads the enrollment row, tests its owner and stage, and passes the private keys to a
 * trial in which the installation seals an envelope to itself and opens it. It then takes the
 * newest outbox envelope and verifies its signature if that envelope names the restored signing
 * key. Success is silent, and every failed check throws.
 */
#include "platform/b2bgateway/key_probe.h"

#include <string>

#include "internal/platform/crypto/curve25519.h"

namespace b2bgateway {
namespace {

inline const core::ErrorKind ErrEnrollmentMissing{
    "restored B2B enrollment is missing"};

// 22 bytes; it never leaves the process.
constexpr std::string_view kProbeDocument = "bidvault key probe v1\n";
static_assert(kProbeDocument.size() == 22);
constexpr std::string_view kProbeName = "offline-probe";

std::string AsText(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

}  // namespace

// Derives both public keys from the private material, so the trial depends on nothing else that
// was stored. A seed of the wrong length and an unusable encryption key each get their own error
// before anything is sealed.
void ProbeKeyMaterial(std::string_view encryption_key,
                      std::string_view signing_seed,
                      std::string_view installation_id) {
  if (signing_seed.size() != crypto::kEd25519SeedSize) {
    throw core::Error("invalid restored B2B signing seed");
  }
  std::string x25519_public;
  try {
    x25519_public = crypto::X25519PublicKey(encryption_key);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("invalid restored B2B encryption key", e);
  }
  crypto::Ed25519KeyPair signing = crypto::Ed25519FromSeed(signing_seed);
  // Sender and recipient are the same installation, so one set of keys serves both ends: the
  // signing key names the sender, the encryption key the recipient.
  b2benvelope::Route route{
      std::string(b2benvelope::kDocumentTypeRFQ),
      std::string(kProbeName),
      {std::string(kProbeName), std::string(installation_id),
       b2benvelope::KeyID(signing.public_key)},
      {std::string(kProbeName), std::string(installation_id),
       b2benvelope::KeyID(x25519_public)}};
  b2benvelope::Envelope sealed;
  try {
    sealed = b2benvelope::Seal(kProbeDocument, x25519_public,
                               signing.private_key.view(), route);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("seal restored B2B key probe", e);
  }
  // An envelope that does not open and one that opens to another text mean the same here. The
  // exception is dropped because opened is then still false and the error below covers both.
  bool opened = false;
  try {
    opened = b2benvelope::Open(sealed, signing.public_key, route.Recipient,
                               encryption_key)
                 .Document == kProbeDocument;
  } catch (const core::Error&) {
  }
  if (!opened)
    throw core::Error("restored B2B keys failed offline envelope probe");
}

void ProbeStoredSignature(const b2benvelope::Envelope& stored,
                          std::string_view ed25519_public_key) {
  b2benvelope::Header header;
  try {
    header = b2benvelope::ParseHeader(stored);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("invalid restored B2B outbox envelope", e);
  }
  // The signature of an envelope that names another key cannot be judged with this one, so it
  // passes unchecked. The header is parsed just for this id; the verification runs over the stored
  // header bytes as they are.
  if (header.Sender.KeyID != b2benvelope::KeyID(ed25519_public_key)) return;
  if (!crypto::Ed25519Verify(ed25519_public_key, stored.Header,
                             stored.Signature)) {
    throw core::Error(
        "restored B2B outbox signature does not match signing key");
  }
}

void ProbeRestoredKeys(database::Tx& tx, std::string_view installation_id) {
  std::optional<std::string> table;
  try {
    // to_regclass yields NULL for a table that does not exist, where selecting from it would raise
    // an error and leave the transaction aborted. A missing table and a missing row then give the
    // same ErrEnrollmentMissing.
    table = tx.QueryOne("SELECT to_regclass('public.b2b_gateway_state')::text")
                .OptText(0);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("inspect restored B2B table", e);
  }
  if (!table) throw core::Error(ErrEnrollmentMissing);

  std::optional<database::Row> row;
  try {
    row = tx.QueryRow(
        "SELECT installation_id, encryption_private_key, signing_seed, stage, "
        "credential "
        "FROM public.b2b_gateway_state WHERE singleton");
  } catch (const core::Error& e) {
    throw core::Error::Wrap("read restored B2B keys", e);
  }
  if (!row) throw core::Error(ErrEnrollmentMissing);
  std::string stored_installation, stage;
  std::optional<std::string> credential;
  std::string encryption_key, seed;
  try {
    stored_installation = row->Text(0);
    encryption_key = AsText(row->Bytes(1));
    seed = AsText(row->Bytes(2));
    stage = row->Text(3);
    credential = row->OptText(4);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("read restored B2B keys", e);
  }
  // The keys move into Secret objects that last to the end of the function, since the calls below
  // take views into them.
  crypto::Secret encryption_secret(std::move(encryption_key));
  crypto::Secret seed_secret(std::move(seed));
  // Owner and stage are tested before the keys are tried, so a sound key pair of another
  // installation is reported as such and does not pass.
  if (stored_installation != installation_id) {
    throw core::Error("restored B2B keys belong to another installation");
  }
  if (stage != "ACTIVE" || !credential || credential->empty()) {
    throw core::Error("restored B2B enrollment is not active");
  }
  ProbeKeyMaterial(encryption_secret.view(), seed_secret.view(),
                   installation_id);

  std::optional<database::Row> newest;
  b2benvelope::Envelope stored;
  try {
    newest = tx.QueryRow(
        "SELECT envelope_header, envelope_signature, ciphertext FROM "
        "public.b2b_gateway_outbox "
        "ORDER BY created_at DESC LIMIT 1");
    if (newest) {
      stored.Header = AsText(newest->Bytes(0));
      stored.Signature = AsText(newest->Bytes(1));
      stored.Ciphertext = AsText(newest->Bytes(2));
    }
  } catch (const core::Error& e) {
    throw core::Error::Wrap("read restored B2B outbox", e);
  }
  // An installation that has sent nothing has no signature to compare, and the key trial alone
  // decides.
  if (!newest) return;
  // The pair is derived again from the seed because ProbeKeyMaterial keeps its own to itself.
  crypto::Ed25519KeyPair signing = crypto::Ed25519FromSeed(seed_secret.view());
  ProbeStoredSignature(stored, signing.public_key);
}

}  // namespace b2bgateway
