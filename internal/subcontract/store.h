// The subcontract store: the tendering record of RFQ packages that go out to
// subcontractors in numbered rounds instead of one plain issue. It keeps the
// registrations with their kind, the rounds and the documents issued in
// each, withdrawals, negotiation notes, reasons for planning beyond the
// confirmed quantity, awards and closures (schema `sub`), and reads planned
// and awarded quantities for preconstruction.
//
// Failures are core::Error with the kinds of errors.h, or the RFQ store's
// kinds where its issue answers (rfq::ErrStaleRevision, rfq::ErrAwarded,
// rfq::DocumentError, ...). Every operation completes its one statement or
// transaction or changes nothing; input checks come before any database
// access.
//
// Lock order on a package: the RFQ package row first, then its subcontract
// row. Round issue, award, closing and reopening hold the subcontract row
// until commit, so they never interleave for one package; award, closing and
// reopening take no package row lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/database/database.h"
#include "internal/platform/json/writer.h"
#include "internal/rfq/issued.h"
#include "internal/rfq/store.h"
#include "internal/subcontract/errors.h"
#include "internal/transfer/transfer.h"

namespace subcontract {

// The subcontract kinds, compared exactly (case-sensitive, untrimmed).
inline constexpr std::string_view kKinds[] = {"MATERIAL_AND_LABOR", "LABOR_ONLY",
                                              "MATERIAL_ONLY"};
bool ValidKind(std::string_view kind);

// A bidder across the rounds of one subcontract: "tax:" and the trimmed tax
// id when there is one, else "name:" and the name's words joined by single
// blanks. Nothing else is normalised.
std::string BidderKey(std::string_view tax_id, std::string_view name);

// A demand line planned beyond its confirmed quantity by one line of the
// package.
struct Overage {
  core::Uuid source_line_id;
  std::string name;
  std::string unit;
  std::string confirmed;      // plain decimal text
  std::string planned_total;  // requested here + planned elsewhere
  std::optional<std::string> reason;
};

struct Withdrawal {
  std::string bidder_key;
  std::string bidder_name;
  std::string reason;
  std::string decided_by;
  core::Time decided_at;
};

struct Note {
  core::Uuid id;
  int64_t round_no = 0;
  std::string bidder_key;
  std::string bidder_name;
  std::string note;
  std::string recorded_by;
  core::Time recorded_at;
};

// ---- Comparison and award ----

// One requested line of a round, as its issued document writes it.
struct CompareLine {
  std::string rfq_line_id;
  std::string item_no;
  std::string name;
  std::string specification;
  std::string unit;
  std::string quantity;
};

// An alternative item offered for a line; prices are the normalised net ones.
struct Alternative {
  std::string name;
  std::string specification;
  std::string unit;
  std::string unit_price;
  std::string line_total;
};

struct OfferLine {
  std::string status;
  std::string tax_basis;  // "TAX_EXCLUSIVE" when the reply gives none
  std::string original_unit_price;
  std::string unit_price;  // normalised net unit price
  std::string line_total;
  std::string lead_time;
  std::string note;
  std::optional<Alternative> alternative;
};

// One reply read for comparison.
struct Offer {
  core::Uuid document_id;  // the reply's own id
  std::string channel;
  std::string document_no;
  core::Time received_at;
  int64_t earlier_replies = 0;  // other replies to the same RFQ document
  std::string price_basis;
  std::string net_total;
  std::string tax_amount;
  std::string gross_total;
  std::string valid_until;
  std::string payment_terms;
  std::string delivery_terms;
  std::string note;
  std::map<std::string, OfferLine> lines;  // by RFQ line id
  int64_t declined_lines = 0;
  int64_t alternative_lines = 0;
  bool comparable = false;  // nothing declined, no alternative
  bool latest_for_bidder = false;
};

// One invited document of a round, with the latest reply to it.
struct BidderOffer {
  std::string key;
  std::string name;
  core::Uuid document_id;  // the issued RFQ document
  std::string document_no;
  bool withdrawn = false;
  std::optional<Offer> offer;
};

struct RoundComparison {
  int64_t round_no = 0;
  int64_t package_revision = 0;
  std::vector<CompareLine> lines;
  std::vector<BidderOffer> bidders;  // by RFQ document number
  std::optional<std::string> lowest_comparable;  // a bidder key
};

struct AwardLine {
  core::Uuid rfq_line_id;
  std::string item_no;
  std::string name;
  std::string unit;
  std::string quantity;
  std::string status;
  std::optional<std::string> unit_price;
  std::optional<std::string> line_total;
  // Read back from the awarded reply, not stored.
  std::string tax_basis;
  std::string original_unit_price;
};

struct Award {
  core::Uuid id;
  int64_t round_no = 0;
  std::string bidder_key;
  std::string bidder_name;
  core::Uuid reply_document_id;
  std::string channel;
  std::string price_basis;
  std::string tax_amount;
  std::string gross_total;
  std::string net_total;
  bool lowest_comparable = false;
  std::string reason;
  std::string decided_by;
  core::Time decided_at;
  std::optional<std::string> revoke_reason;
  std::optional<std::string> revoked_by;
  std::optional<core::Time> revoked_at;
  std::vector<AwardLine> lines;
};

// The requested lines of an issued RFQ document, depth first in document
// order; other keys are ignored. Throws on a document that does not parse.
std::vector<CompareLine> IssuedLines(std::string_view content);
// A stored quotation read for comparison (only the content's members; the
// reply record's are the caller's). Throws on content that does not parse.
Offer ParseOffer(std::string_view content);

// ---- List and detail ----

struct Summary {
  core::Uuid package_id;
  std::string title;
  std::string kind;
  std::string status;  // CLOSED, AWARDED, NEGOTIATING, INVITING or PLANNING
  int64_t rounds = 0;
  int64_t bidders = 0;  // distinct bidder keys, withdrawn included
  std::optional<std::string> awarded_to;
  core::Time updated_at;
  bool closed = false;
};

struct Bidder {
  std::string key;
  std::string name;
  core::Uuid document_id;
  std::string document_no;
  int64_t replies = 0;
};

struct Round {
  int64_t round_no = 0;
  int64_t package_revision = 0;  // content revision at opening
  std::string opened_by;
  core::Time opened_at;
  std::vector<Bidder> bidders;  // by RFQ document number
};

struct Closure {
  core::Uuid id;
  core::Uuid package_id;
  std::string reason;
  core::Time closed_at;
  std::string closed_by;
  std::optional<core::Time> reopened_at;
  std::optional<std::string> reopened_by;
  std::optional<std::string> reopen_reason;
};

struct Detail {
  Summary summary;
  int64_t package_revision = 0;
  int64_t content_revision = 0;
  std::vector<Round> rounds;
  std::vector<Withdrawal> withdrawals;
  std::vector<Note> notes;
  std::vector<Overage> overages;
  std::optional<Award> award;
  std::vector<Award> revoked_awards;  // by decision time
  std::vector<Closure> closures;      // by closing time
};

class Store final : public transfer::PlanReader {
 public:
  // `packages` gives package planning, `issuer` the RFQ issue the rounds go
  // through; both must outlive the store.
  Store(database::Pool& pool, rfq::Store& packages, rfq::IssuedStore& issuer,
        const core::Clock& clock)
      : pool_(pool), packages_(packages), issuer_(issuer), clock_(clock) {}

  // ---- Registration, overages, withdrawals, notes (store.cpp) ----

  // Makes an RFQ package that was never issued a subcontract of `kind`.
  // ErrInvalidInput: unknown kind, blank actor, or already registered;
  // ErrNotFound: no such package; ErrAlreadyIssued: the package has issued
  // documents (registered or not).
  void Register(const core::Context& ctx, const core::Uuid& package_id, std::string_view kind,
                std::string_view actor);

  // The package's lines whose demand line is planned beyond its confirmed
  // quantity (requested here plus planned in other packages), in planning
  // order, each with its recorded reason or none. A demand line drawn by two
  // lines of the package is judged once per line.
  std::vector<Overage> Overages(const core::Context& ctx, const core::Uuid& package_id);

  // Records, or replaces, why the demand line may be planned beyond its
  // confirmed quantity in this package; the line id is not checked.
  // ErrReasonRequired: blank reason or actor; ErrNotFound: not registered.
  void SetOverageReason(const core::Context& ctx, const core::Uuid& package_id,
                        const core::Uuid& source_line_id, std::string_view reason,
                        std::string_view actor);

  // Withdraws the bidder from the whole subcontract, for good; accepted in
  // every state. ErrReasonRequired: blank reason or actor; ErrInvalidInput:
  // the key was never invited in this package, or has already withdrawn.
  void Withdraw(const core::Context& ctx, const core::Uuid& package_id,
                std::string_view bidder_key, std::string_view reason, std::string_view actor);

  // A negotiation note on a bidder invited in that round. ErrInvalidInput:
  // blank note or actor, or no document of that bidder in that round.
  Note AddNote(const core::Context& ctx, const core::Uuid& package_id, int64_t round_no,
               std::string_view bidder_key, std::string_view note, std::string_view actor);

  // ---- Round issue (rounds.cpp) ----

  // Issues the package to the chosen suppliers (positions in its supplier
  // list) through the RFQ issue, recording the documents in a new round
  // (`new_round`) or in the latest round. All or nothing. Failures in the
  // order a caller meets them: ErrOverageReasonRequired; the RFQ issue's own
  // (rfq::ErrInvalidInput, rfq::ErrNotFound, rfq::ErrStaleRevision,
  // rfq::DocumentError); then ErrNotFound (not registered), rfq::ErrAwarded,
  // ErrClosed, rfq::ErrStaleRevision (an attachment changed while the
  // documents were built), ErrInvalidInput (no round to join),
  // ErrRoundRevisionChanged
  // (the content changed since the latest round opened), and per document
  // ErrBidderWithdrawn and ErrBidderInRound.
  std::vector<rfq::IssuedDocument> IssueRound(const core::Context& ctx,
                                              const core::Uuid& package_id,
                                              int64_t expected_revision,
                                              const std::vector<int64_t>& supplier_indexes,
                                              bool new_round, const std::string& actor);

  // ---- Closure and reopening (closure.cpp) ----

  // Closes a subcontract without an active award. ErrReasonRequired: blank
  // reason or actor; ErrNotFound: not registered; ErrAlreadyAwarded: revoke
  // the award first; ErrClosed: already closed. Reason and actor are stored
  // trimmed.
  Closure Close(const core::Context& ctx, const core::Uuid& package_id, std::string_view reason,
                std::string_view actor);
  // Reopens the open closure, keeping it as history. ErrReasonRequired:
  // blank reason or actor; ErrNotFound: not registered or not closed.
  void Reopen(const core::Context& ctx, const core::Uuid& package_id, std::string_view reason,
              std::string_view actor);

  // ---- Comparison and award (award.cpp) ----

  // Every round of the package with its requested lines, the latest reply to
  // each invited document and the lowest comparable bidder (lowest net
  // total among offers without declined lines or alternatives, ties to the
  // first document number). ErrNotFound: not registered.
  std::vector<RoundComparison> Comparison(const core::Context& ctx, const core::Uuid& package_id);

  // Awards the subcontract to a bidder's latest reply, freezing its priced
  // lines and the demand lines behind them. ErrReasonRequired: blank reason
  // or actor; ErrClosed; ErrNotFound: not registered; ErrNotLatestReply: not
  // the latest reply to a document of the package, or the bidder replied
  // later elsewhere; ErrBidderWithdrawn; ErrAlreadyAwarded.
  Award AwardTo(const core::Context& ctx, const core::Uuid& package_id,
                const core::Uuid& reply_document_id, std::string_view reason,
                std::string_view actor);

  // Revokes the active award, keeping it as history. ErrReasonRequired:
  // blank reason or actor; ErrNotAwarded: no active award.
  void Revoke(const core::Context& ctx, const core::Uuid& package_id, std::string_view reason,
              std::string_view actor);

  // The package's awards by decision time, revoked ones included.
  std::vector<Award> Awards(const core::Context& ctx, const core::Uuid& package_id);

  // ---- List and detail (detail.cpp) ----

  // Every subcontract, the most recently updated package first.
  std::vector<Summary> List(const core::Context& ctx);
  // ErrNotFound: not registered.
  Detail Get(const core::Context& ctx, const core::Uuid& package_id);

  // ---- Plan reader ----

  // Every given id gets a plan: the requested quantities of package lines
  // still drawn from it, and the quantities of quoted lines of awards not
  // revoked; the database's numeric text, "0" when there is nothing.
  std::unordered_map<core::Uuid, transfer::LinePlan> LinePlans(
      const core::Context& ctx, const std::vector<core::Uuid>& line_ids) override;

 private:
  // The clock's time at the database's precision, so an answer equals what
  // a later read gives.
  core::Time Now() const;
  // Records the issued documents in their round, inside the issue;
  // `content_before` is the content revision read before the issue began.
  void RecordRound(database::Tx& tx, const core::Uuid& package_id, bool new_round,
                   const std::string& actor, std::optional<int64_t> content_before,
                   const std::vector<rfq::IssuedDocument>& issued);

  // Runs one statement on the pool or inside a caller's transaction.
  using Query =
      std::function<database::Result(std::string_view sql, const std::vector<database::Arg>& args)>;
  // Reads the content of an issued document (issued true) or of a reply by
  // its id.
  using ContentReader = std::function<std::string(bool issued, const core::Uuid& id)>;
  // With a reader, the documents a comparison parses are read through it,
  // beside the parsing of the others, instead of in its own statement.
  std::vector<RoundComparison> CompareOn(const Query& q, const core::Uuid& package_id,
                                         const ContentReader* read = nullptr);
  std::vector<Award> AwardsOn(const Query& q, const core::Uuid& package_id);
  std::vector<Round> Rounds(const core::Context& ctx, const core::Uuid& package_id);

  database::Pool& pool_;
  rfq::Store& packages_;
  rfq::IssuedStore& issuer_;
  const core::Clock& clock_;
};

// A database failure of a foreign key (23503) becomes ErrNotFound, of a
// unique key (23505) ErrInvalidInput; anything else is rethrown unchanged.
[[noreturn]] void ThrowMapped(const core::Error& err);

void Write(json::Writer& w, const Overage& o);
void Write(json::Writer& w, const Withdrawal& x);
void Write(json::Writer& w, const Note& n);
void Write(json::Writer& w, const Closure& c);
void Write(json::Writer& w, const RoundComparison& r);
void Write(json::Writer& w, const Award& a);
void Write(json::Writer& w, const Summary& s);
void Write(json::Writer& w, const Detail& d);

}  // namespace subcontract
