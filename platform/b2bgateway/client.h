// The B2B gateway client: enrollment of this installation's keys, the
// directory with its pinned keys, the sending outbox, the inbox poller and
// the gateway's two call-back endpoints (enrollment and wake-up trigger).
// Every call to the gateway goes through the request layer (requests.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/crypto/curve25519.h"
#include "internal/platform/database/database.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/httpserver/handler.h"
#include "internal/platform/json/writer.h"
#include "platform/b2benvelope/envelope.h"
#include "platform/b2bgateway/requests.h"
#include "platform/companyconnection/binding_store.h"
#include "platform/companyconnection/connector_secret.h"

namespace b2bgateway {

inline const core::ErrorKind ErrAlreadyEnabled{
    "b2b gateway is already enabled"};
inline const core::ErrorKind ErrCompanyNotActive{
    "company connection is not active"};
inline const core::ErrorKind ErrInvalidTaxID{"tax id must be 8 digits"};
inline const core::ErrorKind ErrNoPairedTaxID{"pairing brought no tax id"};
inline const core::ErrorKind ErrPeerKeyChanged{
    "the other installation's public key changed"};
inline const core::ErrorKind ErrPeerNotUsable{
    "the other installation cannot receive this document"};
inline const core::ErrorKind ErrDocumentConflict{
    "this document id was already sent with different content"};
// Thrown by a receive call-back for a document it will never accept (its
// content is refused, not the moment): the poller then stops offering it.
inline const core::ErrorKind ErrDocumentRefused{"b2b gateway document refused"};

inline constexpr std::string_view kProductRFQ = "RFQ";
inline constexpr std::string_view kProductQuotation = "QUOTATION";
inline constexpr std::string_view kStagePending = "PENDING";
inline constexpr std::string_view kStageActive = "ACTIVE";

inline constexpr std::chrono::seconds kRetryInterval{30};
inline constexpr std::chrono::seconds kPollInterval{300};
inline constexpr std::chrono::seconds kPollTimeout{120};
inline constexpr int kInboxLimit = 20;
// Deliveries refused for good that a poll steps over; past this many, new
// refusals are offered again at every poll.
inline constexpr std::size_t kMaxRefusedDeliveries = 480;
inline constexpr std::size_t kMaxCiphertext =
    b2benvelope::kMaxDocumentSize + 64;
inline constexpr std::size_t kMaxEnrollmentBody = 8192;

// Stage, tax id and installation id of the enrollment and why automatic
// enabling last stopped; each empty when there is none.
struct Status {
  std::string Stage;  // "", "PENDING" or "ACTIVE"
  std::string TaxID;
  std::string InstallationID;
  std::string StopReason;
};

// What the company connection shows of the gateway.
struct B2BStatus {
  std::string Stage;
  std::string StopReason;
};

// Another installation as the directory lists it.
struct Recipient {
  std::string OrganizationID;
  std::string OrganizationName;
  std::string InstallationID;
  std::string Product;
  std::string State;
};
void Write(json::Writer& w, const Recipient& r);

// The gateway's answer to a sent document.
struct Delivery {
  std::string DeliveryID;
  std::string State;
  bool RecipientRekeyed = false;
};
void Write(json::Writer& w, const Delivery& d);

// A document taken from the inbox, opened and checked.
struct Received {
  b2benvelope::Header Header;
  std::string Document;
};

using ReceiveFunc = std::function<void(const core::Context&, const Received&)>;
using SleepFunc =
    std::function<bool(const core::Context&, std::chrono::nanoseconds)>;

struct Config {
  database::Pool* Pool = nullptr;
  companyconnection::BindingLoader* Bindings = nullptr;
  companyconnection::SecretStore* ConnectorSecrets = nullptr;  // required
  std::string ActivationEndpoint;
  std::string Product;  // "RFQ" or "QUOTATION"
  ReceiveFunc Receive;
  // The HTTP client's options; none: GatewayClientOptions().
  std::optional<httpclient::Options> HTTPClient;
  const core::Clock* Now = nullptr;  // none: the system clock
  // Tests: the approved test origin in place of the build's, and the waits
  // of automatic enabling.
  std::optional<std::string> ApprovedTestOrigin;
  SleepFunc Sleep;
};

class Client {
 public:
  // Throws companyconnection::ErrInvalidActivationEndpoint, or a plain error
  // for a wrong product or a missing connector secret store.
  static std::unique_ptr<Client> New(Config config);

  // ---- Set-up, status and enrollment ----

  // Never fails for missing rows: they read as empty texts.
  b2bgateway::Status Status(const core::Context& ctx);
  // Stage and stop reason of Status, for the company connection.
  B2BStatus ConnectionStatus(const core::Context& ctx);
  // Starts an enrollment for the tax id: ErrInvalidTaxID, the binding
  // loader's errors, ErrCompanyNotActive, ErrAlreadyEnabled, or the
  // gateway's answer (APIError) and transport failures. The credential
  // arrives later through EnrollmentHandler.
  void Enable(const core::Context& ctx, std::string_view tax_id);
  // Enables with the tax id the pairing brought, retrying temporary failures
  // (30 s, doubling up to 300 s) until it succeeds, stops for good (the
  // reason is kept for Status) or the context ends. Never throws. The company
  // connector calls it once the cloud reports the installation active.
  void AutoEnable(const core::Context& ctx);
  // "POST /api/v1/b2b-gateway/enrollment": the gateway delivers the
  // credential of the pending enrollment. Bare statuses: 204, 400, 403, 409.
  httpserver::Handler EnrollmentHandler();

  // ---- Directory, key pinning and sending ----

  // The installation of the product registered for the tax id; a gateway
  // 404 (APIError) when there is none.
  Recipient FindByTaxID(const core::Context& ctx, std::string_view tax_id,
                        std::string_view product);
  // Seals and posts the document; a repeat of the same id and bytes posts
  // the stored envelope again, other bytes under the id ErrDocumentConflict.
  Delivery Send(const core::Context& ctx, std::string_view document_type,
                std::string_view document_id, std::string_view document,
                std::string_view recipient_installation_id);
  std::string DeliveryState(const core::Context& ctx,
                            std::string_view document_id);

  // ---- Inbox ----

  // Polls at once, then after each wait (PollWait) or wake, until ctx ends.
  void Run(const core::Context& ctx);
  // One poll: every waiting document is checked, opened, handed to Receive
  // and acknowledged once Receive accepted it. A failed document does not
  // fail the poll.
  void PollOnce(const core::Context& ctx);
  // The wait after a poll that ended with `failure` (none: success).
  static std::chrono::seconds PollWait(const core::Error* failure);
  // "POST /api/v1/b2b-gateway/trigger": the gateway's signed wake-up.
  // Bare statuses: 202, 400, 401, 403.
  httpserver::Handler TriggerHandler();

  const std::string& BaseURL() const { return requests_->BaseURL(); }

 private:
  struct OwnKeys {
    crypto::Secret encryption_private;
    std::string encryption_public;
    crypto::Ed25519KeyPair signing;
    std::string stage;
    std::string nonce;
  };
  struct Peer {
    Recipient recipient;
    std::string encryption_key;
    std::string signing_key;
  };
  struct DirectoryEntry {
    Recipient recipient;
    std::string encryption_key;
    std::string signing_key;
    core::Time enabled_at;
  };
  struct InboxItem {
    std::string delivery_id;
    std::string header;
    std::string signature;
  };

  explicit Client(Config config);
  OwnKeys LoadKeys(const core::Context& ctx);
  void TryEnable(const core::Context& ctx);
  bool Sleep(const core::Context& ctx, std::chrono::nanoseconds d) const;
  core::Time Now() const { return clock_->Now(); }

  std::pair<Peer, bool> LookupPeer(const core::Context& ctx,
                                   std::string_view installation_id);
  std::pair<Peer, bool> Pin(const core::Context& ctx, bool repin,
                            const DirectoryEntry& e);
  static DirectoryEntry DecodeEntry(const json::Value& data);

  void Receive(const core::Context& ctx, const InboxItem& item,
               const OwnKeys& keys, const b2benvelope::Party& own);
  std::string Download(const core::Context& ctx, const std::string& path);
  void Wake();
  // Waits for `d`, a wake or the end of ctx; false when ctx ended.
  bool WaitForWake(const core::Context& ctx, std::chrono::nanoseconds d);
  bool Refused(const std::string& delivery_id);
  void MarkRefused(const std::string& delivery_id);

  Config config_;
  const core::Clock* clock_;
  std::unique_ptr<Requests> requests_;

  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  bool wake_pending_ = false;

  std::mutex refused_mu_;
  std::set<std::string> refused_;
};

// `s` escaped as one URL path segment.
std::string PathSegment(std::string_view s);
// True when `s` is 8 ASCII digits.
bool EightDigits(std::string_view s);
// The gateway credential's whole form: the prefix and 43 URL-safe Base64
// characters that decode to 32 bytes.
bool ValidGatewayCredential(std::string_view s);

}  // namespace b2bgateway
