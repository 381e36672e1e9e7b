// JSON forms of comparisons, awards, summaries and the detail, members in the
// order clients see them.
#include "internal/rfq/encode.h"
#include "internal/subcontract/store.h"

namespace subcontract {
namespace {

void OptText(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.String(*s);
  } else {
    w.Null();
  }
}

void OptTime(json::Writer& w, const std::optional<core::Time>& t) {
  if (t) {
    rfq::WriteTime(w, *t);
  } else {
    w.Null();
  }
}

void Write(json::Writer& w, const CompareLine& l);
void Write(json::Writer& w, const OfferLine& l);
void Write(json::Writer& w, const Offer& o);
void Write(json::Writer& w, const BidderOffer& b);
void Write(json::Writer& w, const AwardLine& l);
void Write(json::Writer& w, const Bidder& b);
void Write(json::Writer& w, const Round& r);

template <class T>
void List(json::Writer& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const T& item : items) Write(w, item);
  w.EndArray();
}

void Write(json::Writer& w, const CompareLine& l) {
  w.BeginObject()
      .Key("rfqLineId").String(l.rfq_line_id)
      .Key("itemNo").String(l.item_no)
      .Key("name").String(l.name)
      .Key("specification").String(l.specification)
      .Key("unit").String(l.unit)
      .Key("quantity").String(l.quantity)
      .EndObject();
}

void Write(json::Writer& w, const OfferLine& l) {
  w.BeginObject()
      .Key("status").String(l.status)
      .Key("taxBasis").String(l.tax_basis)
      .Key("originalUnitPrice").String(l.original_unit_price)
      .Key("unitPrice").String(l.unit_price)
      .Key("lineTotal").String(l.line_total)
      .Key("leadTime").String(l.lead_time)
      .Key("note").String(l.note)
      .Key("alternative");
  if (const auto& a = l.alternative) {
    w.BeginObject()
        .Key("name").String(a->name)
        .Key("specification").String(a->specification)
        .Key("unit").String(a->unit)
        .Key("unitPrice").String(a->unit_price)
        .Key("lineTotal").String(a->line_total)
        .EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

void Write(json::Writer& w, const Offer& o) {
  w.BeginObject()
      .Key("documentId").String(o.document_id.String())
      .Key("channel").String(o.channel)
      .Key("documentNo").String(o.document_no)
      .Key("receivedAt");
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
  for (const auto& [id, line] : o.lines) {
    w.Key(id);
    Write(w, line);
  }
  w.EndObject()
      .Key("declinedLines").Int(o.declined_lines)
      .Key("alternativeLines").Int(o.alternative_lines)
      .Key("comparable").Bool(o.comparable)
      .Key("latestForBidder").Bool(o.latest_for_bidder)
      .EndObject();
}

void Write(json::Writer& w, const BidderOffer& b) {
  w.BeginObject()
      .Key("key").String(b.key)
      .Key("name").String(b.name)
      .Key("documentId").String(b.document_id.String())
      .Key("documentNo").String(b.document_no)
      .Key("withdrawn").Bool(b.withdrawn)
      .Key("offer");
  if (b.offer) {
    Write(w, *b.offer);
  } else {
    w.Null();
  }
  w.EndObject();
}

void Write(json::Writer& w, const AwardLine& l) {
  w.BeginObject()
      .Key("rfqLineId").String(l.rfq_line_id.String())
      .Key("itemNo").String(l.item_no)
      .Key("name").String(l.name)
      .Key("unit").String(l.unit)
      .Key("quantity").String(l.quantity)
      .Key("status").String(l.status)
      .Key("unitPrice");
  OptText(w, l.unit_price);
  w.Key("lineTotal");
  OptText(w, l.line_total);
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
  w.Key("packageId").String(s.package_id.String())
      .Key("title").String(s.title)
      .Key("kind").String(s.kind)
      .Key("status").String(s.status)
      .Key("rounds").Int(s.rounds)
      .Key("bidders").Int(s.bidders)
      .Key("awardedTo");
  OptText(w, s.awarded_to);
  w.Key("updatedAt");
  rfq::WriteTime(w, s.updated_at);
  w.Key("closed").Bool(s.closed);
}

}  // namespace

void Write(json::Writer& w, const RoundComparison& r) {
  w.BeginObject()
      .Key("roundNo").Int(r.round_no)
      .Key("packageRevision").Int(r.package_revision)
      .Key("lines");
  List(w, r.lines);
  w.Key("bidders");
  List(w, r.bidders);
  w.Key("lowestComparable");
  OptText(w, r.lowest_comparable);
  w.EndObject();
}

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
  w.Key("revokeReason");
  OptText(w, a.revoke_reason);
  w.Key("revokedBy");
  OptText(w, a.revoked_by);
  w.Key("revokedAt");
  OptTime(w, a.revoked_at);
  w.Key("lines");
  List(w, a.lines);
  w.EndObject();
}

void Write(json::Writer& w, const Summary& s) {
  w.BeginObject();
  SummaryMembers(w, s);
  w.EndObject();
}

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
  if (d.award) {
    Write(w, *d.award);
  } else {
    w.Null();
  }
  w.Key("revokedAwards");
  List(w, d.revoked_awards);
  w.Key("closures");
  List(w, d.closures);
  w.EndObject();
}

}  // namespace subcontract
