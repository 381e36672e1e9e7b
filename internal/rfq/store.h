// The RFQ store's package half: packages with their node tree, invited
// suppliers and attachments, the save revision and content revision, the
// refusal to edit awarded or closed subcontracts, package planning, the
// buyer profile and the reception of demand transfers.
//
// Lock order on a package: the package row (FOR UPDATE) first, then its
// subcontract row in sub.subcontracts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/database/database.h"
#include "internal/rfq/errors.h"
#include "internal/rfq/model.h"
#include "internal/rfq/pcces.h"
#include "internal/rfq/replies.h"
#include "internal/transfer/transfer.h"
#include "platform/companyconnection/binding_store.h"

namespace rfq {

// Largest stored package attachment (25 MiB).
inline constexpr size_t kMaxAttachmentBytes = 26'214'400;

// The company binding as the buyer profile reads it: Load throws
// companyconnection::ErrCompanyBindingNotFound when the installation is not
// bound.
using BindingLoader = companyconnection::BindingLoader;

class Store : public transfer::Receiver {
 public:
  Store(database::Pool& pool, const core::Clock& clock, BindingLoader& bindings)
      : pool_(pool), clock_(clock), bindings_(bindings) {}

  // Newest update first.
  std::vector<PackageSummary> ListPackages(const core::Context& ctx);
  // `created_by` nil: no creator recorded.
  core::Uuid CreatePackage(const core::Context& ctx, const PackageInput& in,
                           const core::Uuid& created_by);
  void SavePackage(const core::Context& ctx, const core::Uuid& id,
                   int64_t expected_revision, const PackageInput& in);
  Package GetPackage(const core::Context& ctx, const core::Uuid& id);
  void DeletePackage(const core::Context& ctx, const core::Uuid& id);

  Attachment AddAttachment(const core::Context& ctx, const core::Uuid& package_id,
                           std::string_view name, std::string_view media_type,
                           std::string_view content);
  AttachmentFile AttachmentContent(const core::Context& ctx, const core::Uuid& package_id,
                                   const core::Uuid& attachment_id);
  void DeleteAttachment(const core::Context& ctx, const core::Uuid& package_id,
                        const core::Uuid& attachment_id);

  // The demand sources of the package's existing lines; empty for an
  // unknown package.
  std::vector<SourcePlan> PackagePlanning(const core::Context& ctx, const core::Uuid& id);

  // The buyer with the bound company's name and tax id in front.
  Party BuyerProfile(const core::Context& ctx);
  BuyerProfileView BuyerProfileWithSource(const core::Context& ctx);
  void SaveBuyerProfile(const core::Context& ctx, const Party& party);

  // A draft package from a demand transfer document; idempotent per
  // transfer id (transfer::ErrInvalid, transfer::ErrConflict).
  core::Uuid ReceiveTransfer(const core::Context& ctx, std::string_view content) override;

  // ---- Replies and reply evidence (replies.cpp, manual_reply.cpp) ----
  //
  // Every reply, whatever its channel, is validated, reconciled with the RFQ
  // it cites and stored once per reply document id; the same bytes again
  // answer the stored reply with `duplicate` true, other bytes under a stored
  // id ErrReplyConflict. Findings are ReplyRejected with their field errors.

  // An uploaded quotation file; the confirmer and the actor must not be blank
  // (ErrInvalidInput).
  ReplySummary ImportReplyFile(const core::Context& ctx, std::string_view content,
                               std::string_view sender_confirmed_by, std::string_view actor);
  // The gateway client's receive call-back: imports a "quotation" document
  // (any other type fails); an identical repeat succeeds again, so the
  // document may be acknowledged whenever this returns.
  void ImportReplyFromGateway(const core::Context& ctx, const GatewayQuotation& received);
  // A reply typed in by hand: ErrInvalidInput for a refused entry,
  // ErrNotFound for an unknown issued document.
  ReplySummary RecordManualReply(const core::Context& ctx, const std::string& actor,
                                 const core::Uuid& document_id, const ManualReplyInput& in);
  // The package's replies by received time, then storing order; empty for an
  // unknown package.
  std::vector<ReplySummary> Replies(const core::Context& ctx, const core::Uuid& package_id);

  // ErrInvalidInput (blank name or actor, empty content), ErrTooLarge (over
  // kMaxEvidenceBytes), ErrNotFound (unknown issued document).
  Evidence AddReplyEvidence(const core::Context& ctx, const core::Uuid& document_id,
                            std::string_view name, std::string_view media_type,
                            std::string_view content, std::string_view actor);
  // By upload time; empty for an unknown document.
  std::vector<Evidence> ReplyEvidence(const core::Context& ctx, const core::Uuid& document_id);
  // ErrNotFound unless the evidence belongs to the document.
  EvidenceFile ReplyEvidenceContent(const core::Context& ctx, const core::Uuid& document_id,
                                    const core::Uuid& evidence_id);

 private:
  // What the channel's caller knows about a reply.
  struct ReplySource {
    std::string_view channel;
    std::string sender_confirmed_by;  // FILE
    std::string sender_organization_id, sender_installation_id, document_id;  // GATEWAY
    std::string received_by;
    std::string manual_channel, manual_note, manual_contact_name;  // MANUAL
    std::optional<core::Uuid> manual_evidence_id;
    std::optional<core::Time> manual_received_at;
  };
  // The one way into rfq.replies.
  ReplySummary ImportReply(const core::Context& ctx, std::string_view content,
                           const ReplySource& src);
  // ---- end of replies ----

 private:
  core::Time Now() const;
  companyconnection::CompanyBinding CompanyIdentity(const core::Context& ctx);

  database::Pool& pool_;
  const core::Clock& clock_;
  BindingLoader& bindings_;

  // ---- Line merging and the PCCES code dictionary ----
 public:
  // Joins equal lines of the package into the first of `node_ids`: its
  // quantity becomes the exact sum, it takes over their demand sources, the
  // others are deleted, and both revisions rise. ErrInvalidInput (fewer than
  // two ids, an id named twice, not a line of the package), ErrNotFound,
  // ErrStaleRevision, ErrAwarded, ErrClosed, ErrMergeMismatch (texts or
  // codes differ byte for byte, or a line has no quantity).
  void MergeLines(const core::Context& ctx, int64_t expected_revision,
                  const std::vector<core::Uuid>& node_ids, const core::Uuid& package_id);

  // Adds or updates the codes of a PCCES code dictionary file in one
  // statement; gives the number of items the file held (repeats included).
  // ErrNotPccesDictionary when the file does not read.
  int64_t ImportPccesDictionary(const core::Context& ctx, std::string_view content);
  // At most 20 codes that begin with the query or whose name contains it
  // (letter case ignored, the query taken literally), code matches first,
  // then by code. A blank query gives none.
  std::vector<PccesCode> SearchPccesCodes(const core::Context& ctx, std::string_view query);
  int64_t CountPccesCodes(const core::Context& ctx);
};

// Deepest node nesting a package may have (top-level nodes are level 1).
// Node level n lies at JSON depth 2n+1 of the issued document (root object,
// "nodes" array, then an object and a "children" array per level), and
// whatever a save accepts must still issue.
inline constexpr size_t kMaxNodeLevels = (exchange::kMaxDocumentDepth - 1) / 2;
static_assert(kMaxNodeLevels >= 33, "32 group levels with their lines must fit");

// The input checks of create and save; ErrInvalidInput when they fail.
void CheckPackageInput(const PackageInput& in);

// Steps inside a caller's transaction.

// Writes header, nodes and suppliers of an existing package row whose nodes
// and suppliers were removed; raises `revision` and sets `updated_at`.
void WritePackage(database::Tx& tx, const core::Uuid& id, const PackageInput& in,
                  core::Time now);
// Locks the subcontract row when there is one; ErrAwarded for an active
// award, ErrClosed for an open closure. Take the package row lock first.
void RejectAwarded(database::Tx& tx, const core::Uuid& id);
// Header and nodes of the package, suppliers and attachments left out; only
// equality of two values means anything.
std::string ContentFingerprint(database::Tx& tx, const core::Uuid& id);
void BumpContentRevision(database::Tx& tx, const core::Uuid& id);

}  // namespace rfq
