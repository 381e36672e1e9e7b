// The inbox poller and the gateway's wake-up trigger.
#include <fmt/format.h>

#include <charconv>

#include "internal/platform/core/log.h"
#include "internal/platform/core/text.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/crypto/random.h"
#include "internal/platform/httpserver/request.h"
#include "internal/platform/httpserver/response.h"
#include "internal/platform/json/value.h"
#include "platform/b2bgateway/client.h"

namespace b2bgateway {
namespace {

// Used both to match the request path and to build the signed message, so a change here changes
// what the caller has to sign.
inline constexpr std::string_view kTriggerPath = "/api/v1/b2b-gateway/trigger";

// The error marked as a refusal for good: the same delivery can never pass.
[[noreturn]] void Refuse(const core::Error& cause) {
  // The cause is copied and given a second kind, so its own text still reaches the log while
  // PollOnce can recognize the refusal by ErrDocumentRefused.
  core::Error e = cause;
  e.Add(ErrDocumentRefused);
  throw e;
}

// Reads a whole decimal number or nothing. from_chars takes no leading plus, so one is removed
// first: "+5" gives 5, while "++5", "5 ", an empty text and a number beyond 64 bits give nullopt.
std::optional<int64_t> ParseInt64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// A null failure means the poll succeeded. A gateway that is not enabled, or an installation the
// server has disabled, is a standing state that a quick retry would not change, so both wait the
// ordinary interval; other failures wait kRetryInterval.
std::chrono::seconds Client::PollWait(const core::Error* failure) {
  if (failure == nullptr || failure->Is(ErrNotEnabled)) return kPollInterval;
  if (const APIError* api = AsAPIError(*failure);
      api && api->Code() == "INSTALLATION_DISABLED") {
    return kPollInterval;
  }
  return kRetryInterval;
}

// Polls at once, then after each wait, until ctx is cancelled. Errors are caught within the loop,
// so a failed poll affects the length of the next wait and does not end the polling.
void Client::Run(const core::Context& ctx) {
  for (;;) {
    std::chrono::seconds wait = kPollInterval;
    try {
      // The time limit belongs to this poll's own context. A poll that runs out of time leaves the
      // outer ctx uncancelled, so it is logged and tried again, whereas a failure during shutdown
      // stays silent.
      PollOnce(ctx.WithTimeout(kPollTimeout));
    } catch (const core::Error& e) {
      wait = PollWait(&e);
      if (!e.Is(ErrNotEnabled) && !ctx.Cancelled()) {
        core::Logf("b2b gateway inbox poll failed: {}", e.Text());
      }
    } catch (const std::exception& e) {
      wait = kRetryInterval;
      if (!ctx.Cancelled())
        core::Logf("b2b gateway inbox poll failed: {}", e.what());
    }
    if (!WaitForWake(ctx, wait)) return;
  }
}

// The flag keeps a wake-up that arrives while a poll is running: the next WaitForWake sees it and
// returns at once. Several calls before that merge into one poll.
void Client::Wake() {
  {
    std::lock_guard lock(wake_mu_);
    wake_pending_ = true;
  }
  wake_cv_.notify_all();
}

// Returns true for a wake-up and for a wait that ran its full time, since Run polls in both cases,
// and false on cancellation, which wins over a pending wake-up. The stop token ends the wait early
// on shutdown.
bool Client::WaitForWake(const core::Context& ctx, std::chrono::nanoseconds d) {
  std::unique_lock lock(wake_mu_);
  wake_cv_.wait_for(lock, ctx.StopToken(), d, [&] { return wake_pending_; });
  if (ctx.Cancelled()) return false;
  wake_pending_ = false;
  return true;
}

bool Client::Refused(const std::string& delivery_id) {
  std::lock_guard lock(refused_mu_);
  return refused_.contains(delivery_id);
}

void Client::MarkRefused(const std::string& delivery_id) {
  std::lock_guard lock(refused_mu_);
  // Once the set is full, a further refusal is not remembered and its delivery is tried again at
  // the next poll. The cap also bounds the listing size that PollOnce asks for.
  if (refused_.size() < kMaxRefusedDeliveries) refused_.insert(delivery_id);
}

// One pass over the inbox: list, receive what is not known as refused, then forget refusals that
// have left. A failure before or during the listing goes to Run, while a failure of a single
// delivery is logged here and does not hold up the ones after it.
void Client::PollOnce(const core::Context& ctx) {
  OwnKeys keys = LoadKeys(ctx);
  if (keys.stage != kStageActive) throw core::Error(ErrNotEnabled);
  companyconnection::CompanyBinding binding = config_.Bindings->Load(ctx);
  const b2benvelope::Party own{binding.OrganizationID.String(),
                               binding.InstallationID,
                               b2benvelope::KeyID(keys.encryption_public)};

  // Deliveries refused for good stay in the inbox (they were never
  // accepted); the listing reaches past them so that later ones still come.
  size_t skipped_known;
  {
    std::lock_guard lock(refused_mu_);
    skipped_known = refused_.size();
  }
  // With 3 remembered refusals the request asks for kInboxLimit + 3 items, so even if those 3 come
  // first, a full kInboxLimit of others still fits.
  const size_t limit = kInboxLimit + skipped_known;
  std::vector<InboxItem> items;
  requests_->Authorized(
      ctx, "GET", fmt::format("/api/b2b/v1/inbox?limit={}", limit),
      std::nullopt, [&](const json::Value& data) {
        if (!data.IsArray()) {
          throw core::Error(ErrUnexpectedPayload, "inbox is not a list");
        }
        for (const json::Value& v : data.Items()) {
          DataReader r(v);
          items.push_back(InboxItem{r.Text("deliveryId"),
                                    r.Text("envelopeHeader"),
                                    r.Text("envelopeSignature")});
        }
      });

  std::set<std::string> listed;
  int handled = 0;
  for (const InboxItem& item : items) {
    listed.insert(item.delivery_id);
    // Known refusals are skipped before the count, so they take nothing from this pass's share.
    // Failed attempts do count, which bounds the downloads of one poll.
    if (Refused(item.delivery_id)) continue;
    if (handled == kInboxLimit) break;
    ++handled;
    try {
      Receive(ctx, item, keys, own);
      core::Logf("b2b gateway document {} received", item.delivery_id);
    } catch (const core::Error& e) {
      // A refusal is remembered and skipped from now on. Other errors leave no mark, so the
      // delivery, still unacknowledged, gets another attempt at a later poll.
      if (e.Is(ErrDocumentRefused)) {
        MarkRefused(item.delivery_id);
        core::Logf(
            "b2b gateway document {} refused; it is left unacknowledged and "
            "not offered again: "
            "{}",
            item.delivery_id, e.Text());
      } else {
        core::Logf("b2b gateway document {} not received: {}", item.delivery_id,
                   e.Text());
      }
    } catch (const std::exception& e) {
      core::Logf("b2b gateway document {} not received: {}", item.delivery_id,
                 e.what());
    }
  }
  // A short listing shows the whole inbox: refusals no longer in it are gone.
  if (items.size() < limit) {
    std::lock_guard lock(refused_mu_);
    std::erase_if(refused_,
                  [&](const std::string& id) { return !listed.contains(id); });
  }
}

// Takes one delivery from listing to acknowledgement. Checks whose outcome is fixed by the
// envelope or by who sent it end in Refuse; errors from the download, the peer lookup, the
// receiver and the acknowledgement pass unmarked and so can be retried.
void Client::Receive(const core::Context& ctx, const InboxItem& item,
                     const OwnKeys& keys, const b2benvelope::Party& own) {
  b2benvelope::Envelope envelope;
  try {
    envelope.Header =
        crypto::Base64Decode(crypto::Base64::kRawURL, item.header);
    envelope.Signature =
        crypto::Base64Decode(crypto::Base64::kRawURL, item.signature);
  } catch (const core::Error&) {
    Refuse(core::Error(ErrUnexpectedPayload));
  }
  const std::string segment = PathSegment(item.delivery_id);
  envelope.Ciphertext =
      Download(ctx, "/api/b2b/v1/inbox/" + segment + "/ciphertext");

  b2benvelope::Header header;
  try {
    header = b2benvelope::ParseHeader(envelope);
  } catch (const core::Error& e) {
    Refuse(e);
  }
  // Organization ids are compared without regard to ASCII case, here and for the sender below, so
  // a different spelling of the same id is no ground for refusal.
  if (!core::EqualFoldASCII(header.Recipient.OrganizationID,
                            own.OrganizationID)) {
    Refuse(core::Error(ErrPeerNotUsable));
  }
  // A changed key is not a refusal for good: the sender may yet show newer
  // keys, and the alarm is worth repeating.
  Peer peer = LookupPeer(ctx, header.Sender.InstallationID).first;
  if (!core::EqualFoldASCII(peer.recipient.OrganizationID,
                            header.Sender.OrganizationID)) {
    Refuse(core::Error(ErrPeerNotUsable));
  }
  // The reverse of the choice in Send: an RFQ must come from an RFQ installation, and every other
  // type from a quotation installation.
  const std::string_view wanted =
      header.DocumentType == b2benvelope::kDocumentTypeRFQ ? kProductRFQ
                                                           : kProductQuotation;
  if (peer.recipient.Product != wanted) Refuse(core::Error(ErrPeerNotUsable));

  b2benvelope::Opened opened;
  try {
    // The organization is passed as the header spells it, because it was matched above ignoring
    // case. Installation and key id are this installation's own, so the envelope is measured
    // against them and not against its own claims.
    opened =
        b2benvelope::Open(envelope, peer.signing_key,
                          b2benvelope::Party{header.Recipient.OrganizationID,
                                             own.InstallationID, own.KeyID},
                          keys.encryption_private.view());
  } catch (const core::Error& e) {
    Refuse(e);
  }
  if (!config_.Receive) throw core::Error("b2b gateway has no receiver");
  // The acknowledgement follows only when the receiver has returned. If the receiver throws, the
  // delivery stays in the inbox; if the acknowledgement fails, the same document is handed over
  // again later, so the receiver must cope with repeats.
  config_.Receive(ctx, Received{opened.Header, std::move(opened.Document)});
  requests_->Authorized(ctx, "POST", "/api/b2b/v1/inbox/" + segment + "/ack",
                        std::nullopt);
}

// Fetches raw bytes, so it goes through Send and tests the status itself instead of using the JSON
// callback. kMaxCiphertext is passed as the limit for the body.
std::string Client::Download(const core::Context& ctx,
                             const std::string& path) {
  httpclient::Request req = requests_->NewRequest(ctx, "GET", path);
  httpclient::Response res = requests_->Send(ctx, req, kMaxCiphertext);
  if (res.status != 200) throw APIError(res.status, "");
  return std::move(res.body);
}

// Checks a signed call and wakes the poller. The request brings no document: Run fetches the inbox
// itself afterwards. The handler holds this client by pointer, so the client must outlive it.
httpserver::Handler Client::TriggerHandler() {
  return [this](httpserver::Response& w, httpserver::Request& r) {
    auto answer = [&](int status) { w.WriteHeader(status); };
    const std::string installation =
        r.Header().Get("X-Orvaling-Installation-Id");
    const std::string dispatch = r.Header().Get("X-Orvaling-Dispatch-Id");
    const std::string issued_text = r.Header().Get("X-Orvaling-Issued-At");
    const std::string signature = r.Header().Get("X-Orvaling-Signature");
    std::optional<int64_t> issued = ParseInt64(issued_text);
    // The signature covers the bare path, so a query string is rejected rather than left unsigned.
    // A missing header or an unreadable time also ends here, before any stored data is loaded.
    if (r.Method() != "POST" || r.RawPath() != kTriggerPath ||
        r.Target().find('?') != std::string::npos || installation.empty() ||
        dispatch.empty() || signature.empty() || !issued) {
      return answer(400);
    }
    const auto now =
        std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch())
            .count();
    const core::TimeCount skew =
        core::TimeCount(now) - core::TimeCount(*issued);
    // The clocks may differ by 300 seconds either way: at 1000, a call issued at 700 passes, and
    // one issued at 699 gives 301 and is answered with 401.
    if (skew > 300 || skew < -300) return answer(401);

    const core::Context& ctx = r.Context();
    std::string credential;
    try {
      companyconnection::CompanyBinding binding = config_.Bindings->Load(ctx);
      // The call must name this very installation and its host, and the binding must be active. A
      // failure to load the binding or the credential gets the same 403, so the answer does not
      // tell the cases apart.
      if (binding.Stage != companyconnection::kStageActive ||
          r.Host() != binding.Hostname ||
          installation != binding.InstallationID) {
        return answer(403);
      }
      credential = requests_->Credential(ctx);
    } catch (const std::exception&) {
      return answer(403);
    }
    // Five lines without a final newline. The time goes in as the text received, not as the parsed
    // number, so "+5" has to be signed as "+5".
    const std::string message =
        fmt::format("POST\n{}\n{}\n{}\n{}", kTriggerPath, installation,
                    dispatch, issued_text);
    // The HMAC key is the SHA-256 digest of the credential, not the credential itself, and the
    // caller must derive it the same way.
    const std::string expected =
        "v1=" + crypto::Base64Encode(
                    crypto::Base64::kRawURL,
                    crypto::HmacSha256(crypto::Sha256(credential), message));
    // Compared in constant time, so the time to answer does not show how much of the signature
    // matched.
    if (!crypto::ConstantTimeEqual(expected, signature)) return answer(401);
    Wake();
    answer(202);
  };
}

}  // namespace b2bgateway
