// Directory lookups, key pinning (trust on first use; newer enrollments of
// a re-paired installation are the one way to new keys) and the outbox.
#include <fmt/format.h>

#include "internal/platform/core/log.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/text.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/httpclient/url.h"
#include "internal/platform/json/value.h"
#include "platform/b2bgateway/client.h"

namespace b2bgateway {
namespace {

std::string BytesText(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

[[noreturn]] void Unexpected(std::string_view why) {
  throw core::Error(ErrUnexpectedPayload,
                    fmt::format("unexpected gateway response: {}", why));
}

// Decodes the field as unpadded URL-safe base64, in which 32 bytes take 43 characters. Text that
// does not decode and a key of another length both fall through to the same Unexpected error,
// while an error that is already ErrUnexpectedPayload goes on unchanged, with its own message.
std::string Key32(const DataReader& r, std::string_view name) {
  try {
    std::string key =
        crypto::Base64Decode(crypto::Base64::kRawURL, r.Text(name));
    if (key.size() == 32) return key;
  } catch (const core::Error& e) {
    if (e.Is(ErrUnexpectedPayload)) throw;
  }
  Unexpected(fmt::format("{:?} is not a 32-byte key", name));
}

// The database keeps whole microseconds.
core::Time ToMicroseconds(core::Time t) {
  using Micro = std::chrono::duration<core::TimeCount, std::micro>;
  // Pin orders enrollments by this time against the one read back from the table, so a finer
  // fraction could make an enrollment differ from its own stored row. The floor turns .1234567 s
  // into .123456 s.
  return core::Time(std::chrono::floor<Micro>(t.time_since_epoch()));
}

}  // namespace

// One path segment, escaped as a URL path keeps it in one piece.
std::string PathSegment(std::string_view s) {
  // A slash, a question mark or a percent sign is escaped, as in "a/b" to "a%2Fb", so an
  // identifier cannot end its segment or start a query.
  return core::PercentEncode(s, "-_.~$&+,:;=@");
}

// The organization name is the one field that may be absent. Both keys and the time are checked
// here, so Pin can store and compare them without further tests.
Client::DirectoryEntry Client::DecodeEntry(const json::Value& data) {
  DataReader r(data);
  DirectoryEntry e;
  e.recipient.OrganizationID = r.Text("organizationId");
  e.recipient.OrganizationName = r.OptionalText("organizationName");
  e.recipient.InstallationID = r.Text("installationId");
  e.recipient.Product = r.Text("product");
  e.recipient.State = r.Text("state");
  e.encryption_key = Key32(r, "encryptionPublicKey");
  e.signing_key = Key32(r, "signingPublicKey");
  std::string enabled = r.Text("enabledAt");
  core::Time at;
  try {
    at = core::ParseRFC3339(enabled).instant;
  } catch (const core::Error&) {
    Unexpected("\"enabledAt\" is not a time");
  }
  // Pin takes the later of two times as the newer enrollment, so an entry without a real time
  // could not be put in order.
  if (at == core::kZeroTime) Unexpected("\"enabledAt\" is the zero time");
  e.enabled_at = ToMicroseconds(at);
  return e;
}

// Compares a directory entry with the row stored for its installation. The bool tells whether the
// entry's keys differ from the stored ones. Keys of a newer enrollment replace the row if repin is
// set; otherwise the difference is reported and the row stays. Another organization, or other keys
// without a newer time, throw ErrPeerKeyChanged.
std::pair<Client::Peer, bool> Client::Pin(const core::Context& ctx, bool repin,
                                          const DirectoryEntry& e) {
  const std::string& id = e.recipient.InstallationID;
  Peer peer{e.recipient, e.encryption_key, e.signing_key};
  // Insert first, then read: on first contact the row read back is the entry itself, and when
  // another call stored the installation earlier, the insert does nothing and the comparison below
  // runs against that row.
  auto pinned = config_.Pool->WithConn(ctx, [&](database::Conn& c) {
    c.Exec(
        "INSERT INTO b2b_gateway_peers (installation_id, organization_id, "
        "product, "
        "encryption_public_key, signing_public_key, first_seen_at, enabled_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (installation_id) DO "
        "NOTHING",
        id, e.recipient.OrganizationID, e.recipient.Product,
        database::Bytes(e.encryption_key), database::Bytes(e.signing_key),
        Now(), e.enabled_at);
    return c.QueryOne(
        "SELECT organization_id, encryption_public_key, signing_public_key, "
        "enabled_at "
        "FROM b2b_gateway_peers WHERE installation_id = $1",
        id);
  });
  // Newer keys do not excuse a changed organization: this test comes before the times are looked
  // at, and the update below leaves organization_id alone.
  if (pinned.Text(0) != e.recipient.OrganizationID)
    throw core::Error(ErrPeerKeyChanged);
  // Both keys must match. An equal pair passes whatever its enabledAt says, and the stored time is
  // not moved.
  if (BytesText(pinned.Bytes(1)) == e.encryption_key &&
      BytesText(pinned.Bytes(2)) == e.signing_key) {
    return {peer, false};
  }
  const core::Time pinned_at = pinned.Time(3);
  // With a pin from 10:00, other keys enrolled at 10:00 or 09:59 are rejected, and those from
  // 10:01 go on.
  if (e.enabled_at <= pinned_at) throw core::Error(ErrPeerKeyChanged);
  if (!repin) return {peer, true};
  // The time is tested again inside the update, because another call may have pinned an enrollment
  // since the read above. If the row now holds an equal or later time, no row changes and the keys
  // are rejected instead of overwriting it.
  size_t changed = config_.Pool->WithConn(ctx, [&](database::Conn& c) {
    return c
        .Exec(
            "UPDATE b2b_gateway_peers SET encryption_public_key = $2, "
            "signing_public_key = $3, "
            "enabled_at = $4 WHERE installation_id = $1 AND enabled_at < $4",
            id, database::Bytes(e.encryption_key),
            database::Bytes(e.signing_key), e.enabled_at)
        .AffectedRows();
  });
  if (changed != 1) throw core::Error(ErrPeerKeyChanged);
  core::Logf(
      "b2b gateway installation {} re-paired; accepted its new keys enrolled "
      "at {} (pinned {})",
      id, core::FormatRFC3339Nano(e.enabled_at),
      core::FormatRFC3339Nano(pinned_at));
  return {peer, true};
}

// Stores the keys of an installation seen for the first time, but passes repin as false: a search
// by tax number does not replace a pin. The changed flag is dropped, and a key conflict still
// throws.
Recipient Client::FindByTaxID(const core::Context& ctx, std::string_view tax_id,
                              std::string_view product) {
  std::string path = "/api/b2b/v1/directory?" +
                     httpclient::EncodeQuery({{"product", std::string(product)},
                                              {"taxId", std::string(tax_id)}});
  DirectoryEntry entry;
  requests_->Authorized(
      ctx, "GET", path, std::nullopt,
      [&](const json::Value& data) { entry = DecodeEntry(data); });
  return Pin(ctx, false, entry).first.recipient;
}

// The lookup behind both Send and Receive, and the one that lets a newer enrollment replace the
// pinned keys.
std::pair<Client::Peer, bool> Client::LookupPeer(
    const core::Context& ctx, std::string_view installation_id) {
  DirectoryEntry entry;
  requests_->Authorized(
      ctx, "GET",
      "/api/b2b/v1/directory/installations/" + PathSegment(installation_id),
      std::nullopt,
      [&](const json::Value& data) { entry = DecodeEntry(data); });
  return Pin(ctx, true, entry);
}

// The document id makes a send repeatable. The envelope is sealed and stored before it is posted,
// so a call that fails on the way can be made again and finds the same bytes in the outbox.
Delivery Client::Send(const core::Context& ctx, std::string_view document_type,
                      std::string_view document_id, std::string_view document,
                      std::string_view recipient_installation_id) {
  OwnKeys keys = LoadKeys(ctx);
  if (keys.stage != kStageActive) throw core::Error(ErrNotEnabled);
  const std::string digest = crypto::Sha256Hex(document);

  auto stored = config_.Pool->WithConn(ctx, [&](database::Conn& c) {
    return c.QueryRow(
        "SELECT document_sha256, envelope_header, envelope_signature, "
        "ciphertext "
        "FROM b2b_gateway_outbox WHERE document_id = $1",
        std::string(document_id));
  });
  b2benvelope::Envelope envelope;
  // Stays false on a repeat, which makes no directory lookup and so learns nothing about the
  // recipient's keys.
  bool rekeyed = false;
  if (stored) {
    // A repeat goes again, byte for byte, to the installation it was sealed
    // for.
    if (stored->Text(0) != digest) throw core::Error(ErrDocumentConflict);
    envelope.Header = BytesText(stored->Bytes(1));
    envelope.Signature = BytesText(stored->Bytes(2));
    envelope.Ciphertext = BytesText(stored->Bytes(3));
  } else {
    auto [peer, peer_rekeyed] = LookupPeer(ctx, recipient_installation_id);
    // Documents cross between the two products: an RFQ goes to a quotation installation, and every
    // other type to an RFQ installation. Receive applies the mirrored rule to the sender.
    const std::string_view wanted =
        document_type == b2benvelope::kDocumentTypeRFQ ? kProductQuotation
                                                       : kProductRFQ;
    if (peer.recipient.State != kStageActive ||
        peer.recipient.Product != wanted) {
      throw core::Error(ErrPeerNotUsable);
    }
    companyconnection::CompanyBinding binding = config_.Bindings->Load(ctx);
    b2benvelope::Route route;
    route.DocumentType = std::string(document_type);
    route.DocumentID = std::string(document_id);
    // The sender is named by its signing key and the recipient by its encryption key, since one
    // signs the envelope and the other opens it.
    route.Sender = {binding.OrganizationID.String(), binding.InstallationID,
                    b2benvelope::KeyID(keys.signing.public_key)};
    route.Recipient = {peer.recipient.OrganizationID,
                       peer.recipient.InstallationID,
                       b2benvelope::KeyID(peer.encryption_key)};
    envelope = b2benvelope::Seal(document, peer.encryption_key,
                                 keys.signing.private_key.view(), route);
    // This must come before the request. Sealing anew after a lost answer could give the gateway
    // two different envelopes for one document.
    config_.Pool->WithConn(ctx, [&](database::Conn& c) {
      c.Exec(
          "INSERT INTO b2b_gateway_outbox (document_id, document_type, "
          "document_sha256, "
          "recipient_organization_id, recipient_installation_id, "
          "envelope_header, "
          "envelope_signature, ciphertext, created_at) VALUES ($1, $2, $3, $4, "
          "$5, $6, $7, $8, $9)",
          route.DocumentID, route.DocumentType, digest,
          peer.recipient.OrganizationID, peer.recipient.InstallationID,
          database::Bytes(envelope.Header), database::Bytes(envelope.Signature),
          database::Bytes(envelope.Ciphertext), Now());
    });
    rekeyed = peer_rekeyed;
  }

  httpclient::Request req = requests_->NewRequest(
      ctx, "POST", "/api/b2b/v1/documents", envelope.Ciphertext);
  req.headers.emplace_back("Content-Type", "application/octet-stream");
  // The ciphertext travels as the raw body. Header and signature are binary too, so they need
  // base64 to fit into HTTP header fields.
  req.headers.emplace_back(
      "X-B2B-Envelope-Header",
      crypto::Base64Encode(crypto::Base64::kRawURL, envelope.Header));
  req.headers.emplace_back(
      "X-B2B-Envelope-Signature",
      crypto::Base64Encode(crypto::Base64::kRawURL, envelope.Signature));
  Delivery delivery;
  requests_->Do(ctx, req, [&](const json::Value& data) {
    DataReader r(data);
    delivery.DeliveryID = r.Text("deliveryId");
    delivery.State = r.Text("state");
  });
  delivery.RecipientRekeyed = rekeyed;
  return delivery;
}

// Asks the gateway by document id, the key Send stores under, so callers need not keep the
// delivery id. The local outbox table is not read.
std::string Client::DeliveryState(const core::Context& ctx,
                                  std::string_view document_id) {
  std::string state;
  requests_->Authorized(
      ctx, "GET",
      "/api/b2b/v1/outbox?" +
          httpclient::EncodeQuery({{"documentId", std::string(document_id)}}),
      std::nullopt,
      [&](const json::Value& data) { state = DataReader(data).Text("state"); });
  return state;
}

}  // namespace b2bgateway
