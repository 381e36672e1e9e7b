// JSON forms of comparisons, awards, summaries and the detail, members in the
// order clients see them.
#include "internal/rfq/encode.h"
#include "internal/subcontract/store.h"

namespace subcontract {
namespace {

// Declared ahead of List and Opt because argument-dependent lookup does not search an unnamed
// namespace: a template sees these overloads only if they are declared before it. A new element
// type whose Write is kept in this namespace needs its line here too.
void Write(json::Writer& w, const CompareLine& l);
void Write(json::Writer& w, const OfferLine& l);
void Write(json::Writer& w, const Offer& o);
void Write(json::Writer& w, const BidderOffer& b);
void Write(json::Writer& w, const AwardLine& l);
void Write(json::Writer& w, const Bidder& b);
void Write(json::Writer& w, const Round& r);

// Keeps the vector's order and writes an empty vector as [], never as null, so a client can loop
// over it without a check.
template <class T>
void List(json::Writer& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const T& item : items) Write(w, item);
  w.EndArray();
}

// The item, or null when absent.
template <class T>
void Opt(json::Writer& w, const std::optional<T>& v) {
  // Write is an overload set, so its bare name cannot be passed as a callback. The lambda fixes
  // the item type and with it the overload.
  w.Opt(v, [](json::Writer& out, const T& item) { Write(out, item); });
}

// Lines are most of a comparison's answer: their text members go out with
// one room check each.
void Write(json::Writer& w, const CompareLine& l) {
  // Quantity goes out as a JSON string like the rest, so decimal text such as "12.500" keeps its
  // trailing zeros.
  w.BeginObject()
      .Members({{"rfqLineId", l.rfq_line_id},
                {"itemNo", l.item_no},
                {"name", l.name},
                {"specification", l.specification},
                {"unit", l.unit},
                {"quantity", l.quantity}})
      .EndObject();
}

// The text members go out in one call, and the chain then stops at an open key because the
// alternative needs a branch. Both branches must write exactly one value for that key.
void Write(json::Writer& w, const OfferLine& l) {
  w.BeginObject()
      .Members({{"status", l.status},
                {"taxBasis", l.tax_basis},
                {"originalUnitPrice", l.original_unit_price},
                {"unitPrice", l.unit_price},
                {"lineTotal", l.line_total},
                {"leadTime", l.lead_time},
                {"note", l.note}})
      .Key("alternative");
  // The nested object repeats only the five members an alternative has of its own. Status, tax
  // basis, lead time and note are found on the enclosing line alone.
  if (const auto& a = l.alternative) {
    w.BeginObject()
        .Key("name").String(a->name)
        .Key("specification").String(a->specification)
        .Key("unit").String(a->unit)
        .Key("unitPrice").String(a->unit_price)
        .Key("lineTotal").String(a->line_total)
        .EndObject();
  } else {
    // The key is already written, so leaving the value out here would break the JSON.
    w.Null();
  }
  // Closes the offer line itself; the alternative's object was closed inside its branch.
  w.EndObject();
}

// Identity and totals come first, then the lines, then the counts and flags about them. The chain
// breaks wherever a value comes from a free function or a loop rather than from a writer method.
void Write(json::Writer& w, const Offer& o) {
  w.BeginObject()
      .Key("documentId").String(o.document_id.String())
      .Key("channel").String(o.channel)
      .Key("documentNo").String(o.document_no)
      .Key("receivedAt");
  // WriteTime supplies the value of the key just written, so nothing may be written between the
  // two.
  rfq::WriteTime(w, o.received_at);
  w.Key("earlierReplies").Int(o.earlier_replies)
      .Key("priceBasis").String(o.price_basis)
      .Key("netTotal").String(o.net_total)
      .Key("taxAmount").String(o.tax_amount)
      .Key("grossTotal").String(o.gross_total)
      .Key("validUntil").String(o.valid_until)
      .Key("paymentTerms").String(o.payment_terms)
      .Key("deliveryTerms").String(o.delivery_terms)
      .Key("note").String(o.note)
      .Key("lines").BeginObject();
  // Lines form an object keyed by id, not an array, so a client can pick one line directly. Their
  // order is the container's own iteration order, and an offer without lines gives {}.
  for (const auto& [id, line] : o.lines) {
    w.Key(id);
    Write(w, line);
  }
  // This first EndObject closes the lines, so the counts and flags that follow belong to the offer
  // and cannot be mistaken for line ids.
  w.EndObject()
      .Key("declinedLines").Int(o.declined_lines)
      .Key("alternativeLines").Int(o.alternative_lines)
      .Key("comparable").Bool(o.comparable)
      .Key("latestForBidder").Bool(o.latest_for_bidder)
      .EndObject();
}

// The document id and number stand beside the offer as well as inside it, so they are written even
// when the offer is null.
void Write(json::Writer& w, const BidderOffer& b) {
  w.BeginObject()
      .Key("key").String(b.key)
      .Key("name").String(b.name)
      .Key("documentId").String(b.document_id.String())
      .Key("documentNo").String(b.document_no)
      .Key("withdrawn").Bool(b.withdrawn)
      .Key("offer");
  Opt(w, b.offer);
  w.EndObject();
}

// The two prices are optional while the other members are plain text. Their keys are written
// either way, so each award line has the same set of members.
void Write(json::Writer& w, const AwardLine& l) {
  w.BeginObject()
      .Key("rfqLineId").String(l.rfq_line_id.String())
      .Key("itemNo").String(l.item_no)
      .Key("name").String(l.name)
      .Key("unit").String(l.unit)
      .Key("quantity").String(l.quantity)
      .Key("status").String(l.status)
      .Key("unitPrice");
  w.OptString(l.unit_price);
  w.Key("lineTotal").OptString(l.line_total);
  w.Key("taxBasis").String(l.tax_basis)
      .Key("originalUnitPrice").String(l.original_unit_price)
      .EndObject();
}

void Write(json::Writer& w, const Bidder& b) {
  w.BeginObject()
      .Key("key").String(b.key)
      .Key("name").String(b.name)
      .Key("documentId").String(b.document_id.String())
      .Key("documentNo").String(b.document_no)
      .Key("replies").Int(b.replies)
      .EndObject();
}

// Holds only the bidders of the round; the compared lines and offers are written by the
// RoundComparison overload.
void Write(json::Writer& w, const Round& r) {
  w.BeginObject()
      .Key("roundNo").Int(r.round_no)
      .Key("packageRevision").Int(r.package_revision)
      .Key("openedBy").String(r.opened_by)
      .Key("openedAt");
  rfq::WriteTime(w, r.opened_at);
  w.Key("bidders");
  List(w, r.bidders);
  w.EndObject();
}

// The summary's members, inside an object the caller opened.
void SummaryMembers(json::Writer& w, const Summary& s) {
  // No braces are written here, so Detail can add its own members to the same object and the
  // summary stays flat within it. A name added here must therefore not be one that Detail uses:
  // "rounds" is the count, which is why the list there is called "roundList".
  w.Key("packageId").String(s.package_id.String())
      .Key("title").String(s.title)
      .Key("kind").String(s.kind)
      .Key("status").String(s.status)
      .Key("rounds").Int(s.rounds)
      .Key("bidders").Int(s.bidders)
      .Key("awardedTo");
  w.OptString(s.awarded_to);
  w.Key("updatedAt");
  rfq::WriteTime(w, s.updated_at);
  w.Key("closed").Bool(s.closed);
}

}  // namespace

// Lines come before bidders, and lowestComparable is optional text here, whereas an award has a
// yes or no under the same name.
void Write(json::Writer& w, const RoundComparison& r) {
  w.BeginObject()
      .Key("roundNo").Int(r.round_no)
      .Key("packageRevision").Int(r.package_revision)
      .Key("lines");
  List(w, r.lines);
  w.Key("bidders");
  List(w, r.bidders);
  w.Key("lowestComparable").OptString(r.lowest_comparable);
  w.EndObject();
}

// Used for the standing award and for revoked ones alike, so both have the same members in the
// same order.
void Write(json::Writer& w, const Award& a) {
  w.BeginObject()
      .Key("id").String(a.id.String())
      .Key("roundNo").Int(a.round_no)
      .Key("bidderKey").String(a.bidder_key)
      .Key("bidderName").String(a.bidder_name)
      .Key("replyDocumentId").String(a.reply_document_id.String())
      .Key("channel").String(a.channel)
      .Key("priceBasis").String(a.price_basis)
      .Key("taxAmount").String(a.tax_amount)
      .Key("grossTotal").String(a.gross_total)
      .Key("netTotal").String(a.net_total)
      .Key("lowestComparable").Bool(a.lowest_comparable)
      .Key("reason").String(a.reason)
      .Key("decidedBy").String(a.decided_by)
      .Key("decidedAt");
  rfq::WriteTime(w, a.decided_at);
  // The three revocation members are each optional by themselves, and their keys are written
  // whether or not the award was revoked.
  w.Key("revokeReason").OptString(a.revoke_reason);
  w.Key("revokedBy").OptString(a.revoked_by);
  w.Key("revokedAt").Opt(a.revoked_at, rfq::WriteTime);
  w.Key("lines");
  List(w, a.lines);
  w.EndObject();
}

// The same members as at the start of a Detail, here closed into an object of their own.
void Write(json::Writer& w, const Summary& s) {
  w.BeginObject();
  SummaryMembers(w, s);
  w.EndObject();
}

// One object holds the summary's members followed by the detail's. The lists are written even when
// empty, and only the award can be null as a whole.
void Write(json::Writer& w, const Detail& d) {
  w.BeginObject();
  SummaryMembers(w, d.summary);
  w.Key("packageRevision").Int(d.package_revision)
      .Key("contentRevision").Int(d.content_revision)
      .Key("roundList");
  List(w, d.rounds);
  w.Key("withdrawals");
  List(w, d.withdrawals);
  w.Key("notes");
  List(w, d.notes);
  w.Key("overages");
  List(w, d.overages);
  w.Key("award");
  Opt(w, d.award);
  w.Key("revokedAwards");
  List(w, d.revoked_awards);
  w.Key("closures");
  List(w, d.closures);
  w.EndObject();
}

// Detail reaches this overload and those below through List, which finds them by
// argument-dependent lookup. That works because they stand in the namespace of their types and not
// in the unnamed one.
void Write(json::Writer& w, const Overage& o) {
  w.BeginObject()
      .Key("sourceLineId").String(o.source_line_id.String())
      .Key("name").String(o.name)
      .Key("unit").String(o.unit)
      .Key("confirmed").String(o.confirmed)
      .Key("plannedTotal").String(o.planned_total)
      .Key("reason");
  w.OptString(o.reason);
  w.EndObject();
}

void Write(json::Writer& w, const Withdrawal& x) {
  w.BeginObject()
      .Key("bidderKey").String(x.bidder_key)
      .Key("bidderName").String(x.bidder_name)
      .Key("reason").String(x.reason)
      .Key("decidedBy").String(x.decided_by)
      .Key("decidedAt");
  rfq::WriteTime(w, x.decided_at);
  w.EndObject();
}

void Write(json::Writer& w, const Note& n) {
  w.BeginObject()
      .Key("id").String(n.id.String())
      .Key("roundNo").Int(n.round_no)
      .Key("bidderKey").String(n.bidder_key)
      .Key("bidderName").String(n.bidder_name)
      .Key("note").String(n.note)
      .Key("recordedBy").String(n.recorded_by)
      .Key("recordedAt");
  rfq::WriteTime(w, n.recorded_at);
  w.EndObject();
}

// A closure keeps its three reopening keys even when it was not reopened, so clients can test
// their values and need not test for the keys.
void Write(json::Writer& w, const Closure& c) {
  w.BeginObject()
      .Key("id").String(c.id.String())
      .Key("packageId").String(c.package_id.String())
      .Key("reason").String(c.reason)
      .Key("closedAt");
  rfq::WriteTime(w, c.closed_at);
  w.Key("closedBy").String(c.closed_by).Key("reopenedAt");
  w.Opt(c.reopened_at, rfq::WriteTime);
  w.Key("reopenedBy").OptString(c.reopened_by);
  w.Key("reopenReason").OptString(c.reopen_reason);
  w.EndObject();
}

}  // namespace subcontract
