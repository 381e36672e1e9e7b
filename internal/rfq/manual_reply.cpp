// Manual replies turned into quotation documents, and reply evidence files.
#include <algorithm>
#include <unordered_set>

#include "internal/exchange/document.h"
#include "internal/exchange/reconcile.h"
#include "internal/platform/core/text.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/decimal/decimal.h"
#include "internal/rfq/encode.h"
#include "internal/rfq/issued.h"
#include "internal/rfq/replies.h"
#include "internal/rfq/store.h"
#include "internal/rfq/values.h"

namespace rfq {
namespace {

using decimal::Decimal;
using Match = json::ObjectReader::Match;

// These values are compared exactly, unlike the member names, which are read case-insensitively:
// "quoted" is refused as a status.
constexpr std::string_view kQuoted = "QUOTED";
constexpr std::string_view kDeclined = "DECLINED";
constexpr std::string_view kTaxExclusive = "TAX_EXCLUSIVE";
constexpr std::string_view kTaxInclusive = "TAX_INCLUSIVE";

std::string Trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

[[noreturn]] void Invalid() { throw core::Error(ErrInvalidInput); }

// A typed unit price: a non-negative decimal with at most four places
// (trailing zeros count), no exponent and no sign but "-" for zero.
std::optional<Decimal> UnitPrice(std::string_view text) {
  if (text.find_first_of("eE+") != std::string_view::npos) return std::nullopt;
  auto d = Decimal::TryParse(text);
  if (!d || d->Sign() < 0) return std::nullopt;
  // Places are counted on the typed text, not the parsed value: "12.5000" has 7 - 2 - 1 = 4 and
  // passes, "12.50000" has 5 and fails.
  if (size_t dot = text.find('.'); dot != std::string_view::npos && text.size() - dot - 1 > 4) {
    return std::nullopt;
  }
  return d;
}

// One reply line while totals are worked out. The pointer borrows from the caller's input, which
// must outlive it. A declined line leaves the price fields unset, and the writer skips them.
struct BuiltLine {
  const ManualLineInput* in = nullptr;
  bool quoted = false;
  std::string original;
  std::string normalized;
  // Set at once for a tax-exclusive price; for an inclusive one it waits until the net of the
  // whole reply is known.
  Decimal line_total;
  Decimal gross;  // tax-inclusive only
};

// Raises json::ErrDecode, so a malformed time or UUID surfaces as a decoding error, distinct from
// the ErrInvalidInput of the later checks.
[[noreturn]] void Wrong(std::string_view member, std::string_view want) {
  throw core::Error(json::ErrDecode,
                    "json: member \"" + std::string(member) + "\": want " + std::string(want));
}


// Absent members become empty strings and nothing is judged here. A missing status fails later in
// BuildManualQuotation, being neither QUOTED nor DECLINED.
ManualLineInput ReadManualLine(const json::Value& v) {
  json::ObjectReader o(json::ObjectOrEmpty(v), {"rfqLineId", "status", "unitPrice", "leadTime", "note"},
                       Match::kCaseInsensitive);
  ManualLineInput l;
  l.rfq_line_id = o.String("rfqLineId").value_or("");
  l.status = o.String("status").value_or("");
  l.unit_price = o.String("unitPrice").value_or("");
  l.lead_time = o.String("leadTime").value_or("");
  l.note = o.String("note").value_or("");
  return l;
}

}  // namespace

// Checks only form. A missing receivedAt stays unset and is refused by RecordManualReply, while a
// missing evidenceId is passed on as none.
ManualReplyInput ReadManualReplyInput(const json::Value& v) {
  json::ObjectReader o(json::ObjectOrEmpty(v),
                       {"channel", "contactName", "sourceNote", "receivedAt", "evidenceId",
                        "priceBasis", "validUntil", "paymentTerms", "deliveryTerms", "note",
                        "lines"},
                       Match::kCaseInsensitive);
  ManualReplyInput in;
  in.channel = o.String("channel").value_or("");
  in.contact_name = o.String("contactName").value_or("");
  in.source_note = o.String("sourceNote").value_or("");
  if (auto t = o.String("receivedAt")) {
    try {
      in.received_at = core::ParseRFC3339(*t);
    } catch (const core::Error&) {
      Wrong("receivedAt", "an RFC 3339 time");
    }
  }
  if (auto id = o.String("evidenceId")) {
    try {
      in.evidence_id = core::Uuid::Parse(*id);
    } catch (const core::Error&) {
      Wrong("evidenceId", "a UUID");
    }
  }
  in.price_basis = o.String("priceBasis").value_or("");
  in.valid_until = o.String("validUntil").value_or("");
  in.payment_terms = o.String("paymentTerms").value_or("");
  in.delivery_terms = o.String("deliveryTerms").value_or("");
  in.note = o.String("note").value_or("");
  if (const json::Value* lines = o.Array("lines")) {
    for (const json::Value& item : lines->Items()) in.lines.push_back(ReadManualLine(item));
  }
  return in;
}

// Prices the typed lines against the quantities of the issued RFQ and writes the quotation as
// JSON. The caller must have set received_at, which is dereferenced unchecked, and validated
// price_basis, since anything but TAX_INCLUSIVE is calculated as exclusive.
std::string BuildManualQuotation(const ManualReplyInput& in, std::string_view rfq_content,
                                 const core::Uuid& reply_id) {
  std::optional<exchange::RFQ> rfq;
  json::Value doc;
  try {
    auto parsed = exchange::ParseRFQ(rfq_content);
    if (!parsed.ok()) Invalid();
    rfq = std::move(parsed.view);
    json::ParseOptions opts;
    opts.max_depth = exchange::kMaxDocumentDepth;
    // The text is parsed a second time because buyer and supplier are copied whole from the raw
    // JSON, while lines and ids come from the typed view.
    doc = json::Parse(rfq_content, opts);
  } catch (const core::Error& e) {
    // The Invalid() above throws inside this try, so it passes through as it is; other parse
    // errors are wrapped to give callers the same ErrInvalidInput.
    if (e.Is(ErrInvalidInput)) throw;
    throw core::Error::Wrap(ErrInvalidInput, "issued RFQ document", e);
  }
  const json::Value* buyer = doc.Find("buyer");
  const json::Value* supplier = doc.Find("supplier");
  if (buyer == nullptr || supplier == nullptr) Invalid();

  std::vector<const exchange::Node*> rfq_lines = exchange::CollectLines(*rfq);
  // Equal counts, known ids and no repeats together prove that each RFQ line is answered exactly
  // once. With RFQ lines A and B, an input of A, A passes the count but fails at the second
  // insert.
  if (in.lines.size() != rfq_lines.size()) Invalid();
  std::unordered_map<std::string_view, Decimal> quantity;
  for (const exchange::Node* n : rfq_lines) quantity.emplace(n->id, Decimal::Parse(n->quantity));

  const bool inclusive = in.price_basis == kTaxInclusive;
  std::unordered_set<std::string_view> named;
  std::vector<BuiltLine> lines;
  Decimal net, gross;
  // Lines are written in the order of the input, not of the RFQ.
  for (const ManualLineInput& l : in.lines) {
    auto q = quantity.find(l.rfq_line_id);
    if (q == quantity.end() || !named.insert(l.rfq_line_id).second) Invalid();
    BuiltLine b;
    b.in = &l;
    // A declined line may not carry a price, though blanks are tolerated, and it adds nothing to
    // the totals.
    if (l.status == kDeclined) {
      if (!core::TrimSpace(l.unit_price).empty()) Invalid();
    } else if (l.status == kQuoted) {
      auto price = UnitPrice(l.unit_price);
      if (!price) Invalid();
      b.quoted = true;
      b.original = price->String();
      if (inclusive) {
        b.normalized = exchange::InclusiveNetUnitPrice(*price).StringFixed(4);
        // The gross is rounded per line before summing, so the reply's gross is the sum of rounded
        // lines. The net share has to wait for that sum.
        b.gross = exchange::Round0(q->second * *price);
        gross += b.gross;
      } else {
        b.normalized = price->StringFixed(4);
        // Rounding comes before summing so that the written line totals add up to the net: 3 at
        // 10.25 is 30.75, counted as 31.
        b.line_total = exchange::Round0(q->second * *price);
        net += b.line_total;
      }
    } else {
      Invalid();
    }
    lines.push_back(std::move(b));
  }

  Decimal tax;
  if (inclusive) {
    // The tax contained in a 5% inclusive price is 5/105 of it: a gross of 1050 holds 50. Net is
    // then found by subtraction, so net plus tax equals gross whatever the rounding did.
    tax = exchange::Round0(exchange::Div(gross * Decimal(5), Decimal(105)));
    net = gross - tax;
    Decimal shared;
    BuiltLine* carrier = nullptr;
    // Splits the net over the lines in proportion to their gross. Three lines of 100 give gross
    // 300, tax 14 and net 286; each share of 95.33 rounds to 95, which sums to 285 and leaves 1
    // over.
    for (BuiltLine& b : lines) {
      if (!b.quoted) continue;
      // Gross is zero when every quoted price came to nothing; the test avoids dividing by zero.
      b.line_total = gross.IsZero() ? Decimal()
                                    : exchange::Round0(exchange::Div(net * b.gross, gross));
      shared += b.line_total;
      // The first line of the largest positive gross.
      if (b.gross.Sign() > 0 && (carrier == nullptr || b.gross > carrier->gross)) carrier = &b;
    }
    Decimal remainder = net - shared;
    // The difference goes to one line so that line totals match the net exactly. It can be
    // negative: three lines of 110 have net 314 and shares of 105, so the first becomes 104.
    if (!remainder.IsZero() && carrier != nullptr) carrier->line_total += remainder;
  } else {
    // Tax is taken once on the summed net, not per line: net 1005 gives 50.25, rounded to 50, and
    // gross 1055.
    tax = exchange::Round0(net * exchange::TaxRate());
    gross = net + tax;
  }

  // Members in ascending name order at every level.
  std::string out;
  json::Writer w(out);
  std::string id = reply_id.String();
  w.BeginObject().Key("buyer");
  // Both parties are copied from the issued RFQ, never from the typed input, so a reply cannot
  // name another supplier.
  WriteSorted(w, *buyer);
  std::string delivery_terms = Trimmed(in.delivery_terms), note = Trimmed(in.note),
              payment_terms = Trimmed(in.payment_terms);
  // Blank optional texts are left out instead of being written as empty strings.
  if (!delivery_terms.empty()) w.Key("deliveryTerms").String(delivery_terms);
  // The number is derived from the id: one starting 3f2a9c10 gives M-3f2a9c10.
  w.Key("documentId").String(id).Key("documentNo").String("M-" + id.substr(0, 8));
  w.Key("issuedAt").String(core::FormatRFC3339(*in.received_at));
  w.Key("lines").BeginArray();
  for (const BuiltLine& b : lines) {
    std::string lead_time = Trimmed(b.in->lead_time), line_note = Trimmed(b.in->note);
    w.BeginObject();
    if (!lead_time.empty()) w.Key("leadTime").String(lead_time);
    if (b.quoted) {
      w.Key("lineTotal").String(b.line_total.String());
      w.Key("normalizedNetUnitPrice").String(b.normalized);
    }
    if (!line_note.empty()) w.Key("note").String(line_note);
    if (b.quoted) w.Key("originalUnitPrice").String(b.original);
    w.Key("rfqLineId").String(b.in->rfq_line_id).Key("status").String(b.in->status);
    if (b.quoted && inclusive) w.Key("taxBasis").String(kTaxInclusive);
    w.EndObject();
  }
  w.EndArray();
  if (!note.empty()) w.Key("note").String(note);
  if (!payment_terms.empty()) w.Key("paymentTerms").String(payment_terms);
  w.Key("priceBasis").String(in.price_basis);
  w.Key("rfqDocumentId").String(rfq->document_id).Key("rfqDocumentNo").String(rfq->document_no);
  w.Key("specVersion").String(exchange::kSpecVersion);
  w.Key("supplier");
  WriteSorted(w, *supplier);
  // The rate is a literal here and must agree with exchange::TaxRate() and the 5/105 above;
  // changing one means changing all three.
  w.Key("totals")
      .BeginObject()
      .Key("grossTotal").String(gross.String())
      .Key("netTotal").String(net.String())
      .Key("taxAmount").String(tax.String())
      .Key("taxRate").String("0.05")
      .EndObject();
  if (!in.valid_until.empty()) w.Key("validUntil").String(in.valid_until);
  w.EndObject();
  return out;
}

// Adding a month keeps the day number, which may not exist in the new month: 31 January 2025
// becomes 31 February, fails ok() and is replaced by 28 February. 31 December simply rolls into 31
// January.
std::chrono::year_month_day OneCalendarMonthAfter(std::chrono::year_month_day day) {
  std::chrono::year_month_day next = day + std::chrono::months(1);
  if (next.ok()) return next;
  return std::chrono::year_month_day_last(next.year(), std::chrono::month_day_last(next.month()));
}

// Checks who replied, how and when, loads the issued RFQ, builds a quotation from the typed values
// and passes it to ImportReply together with its source details.
ReplySummary Store::RecordManualReply(const core::Context& ctx, const std::string& actor,
                                      const core::Uuid& document_id,
                                      const ManualReplyInput& in) {
  ReplySource src;
  src.channel = kChannelManual;
  src.received_by = Trimmed(actor);
  src.manual_channel = in.channel;
  src.manual_contact_name = Trimmed(in.contact_name);
  src.manual_note = Trimmed(in.source_note);
  src.manual_evidence_id = in.evidence_id;
  // The has_value() test must precede the instant test, which dereferences received_at. Texts are
  // checked after trimming, so blanks alone count as missing.
  bool ok = IsContactChannel(in.channel) && !src.manual_contact_name.empty() &&
            !src.manual_note.empty() && !src.received_by.empty() && in.received_at.has_value() &&
            in.received_at->instant != core::kZeroTime;  // the zero time is no time
  for (const std::string* s : {&src.manual_contact_name, &src.manual_note, &src.received_by}) {
    ok = ok && core::StorableText(*s);
  }
  // The price basis has to be settled here, because BuildManualQuotation does not reject an
  // unknown one.
  ok = ok && (in.price_basis == kTaxExclusive || in.price_basis == kTaxInclusive) &&
       (in.valid_until.empty() || ValidDate(in.valid_until));
  if (!ok) Invalid();
  src.manual_received_at = in.received_at->instant;

  auto row = pool_.WithConn(ctx, [&](database::Conn& c) {
    return c.QueryRow("SELECT content FROM rfq.issued_documents WHERE document_id = $1::uuid",
                      document_id);
  });
  if (!row) throw core::Error(ErrNotFound);
  auto bytes = row->Bytes(0);
  std::string rfq_content(bytes.begin(), bytes.end());

  // Each call takes a new id, so entering the same reply twice builds two documents with different
  // ids.
  std::string quotation = BuildManualQuotation(in, rfq_content, core::Uuid::New());
  return ImportReply(ctx, quotation, src);
}

// Stores one evidence file for an issued document and returns its metadata. Name and actor must be
// non-blank and the content non-empty.
Evidence Store::AddReplyEvidence(const core::Context& ctx, const core::Uuid& document_id,
                                 std::string_view name, std::string_view media_type,
                                 std::string_view content, std::string_view actor) {
  Evidence e;
  e.document_id = document_id;
  e.name = Trimmed(name);
  e.media_type = Trimmed(media_type);
  e.uploaded_by = Trimmed(actor);
  if (e.name.empty() || e.uploaded_by.empty() || content.empty() || !core::StorableText(e.name) ||
      !core::StorableText(e.media_type) || !core::StorableText(e.uploaded_by)) {
    Invalid();
  }
  // Tested before the content is hashed or sent to the database; a file of exactly the limit is
  // accepted.
  if (content.size() > kMaxEvidenceBytes) throw core::Error(ErrTooLarge);
  e.id = core::Uuid::New();
  e.size = static_cast<int64_t>(content.size());
  e.sha256 = crypto::Sha256Hex(content);
  e.uploaded_at = Now();
  if (e.media_type.empty()) e.media_type = "application/octet-stream";

  auto inserted = pool_.WithConn(ctx, [&](database::Conn& c) {
    // Selecting from issued_documents makes the existence check part of the insert: an unknown
    // document inserts no row, which is reported below as ErrNotFound.
    return c.Exec(
        "INSERT INTO rfq.reply_evidence (id, rfq_document_id, name, media_type, content, size, "
        "sha256, uploaded_at, uploaded_by) "
        "SELECT $1::uuid, d.document_id, $3, $4, $5, $6, $7, $8, $9 "
        "FROM rfq.issued_documents d WHERE d.document_id = $2::uuid",
        e.id, document_id, e.name, e.media_type, database::Bytes(content), e.size, e.sha256,
        e.uploaded_at, e.uploaded_by);
  });
  if (inserted.AffectedRows() == 0) throw core::Error(ErrNotFound);
  return e;
}

namespace {

// The order must match the indexes in ReadEvidence. ReplyEvidenceContent appends content as column
// 8, so adding a column here shifts that index too.
constexpr std::string_view kEvidenceColumns =
    "id, rfq_document_id, name, media_type, size, sha256, uploaded_at, uploaded_by";

Evidence ReadEvidence(const database::Row& row) {
  return Evidence{row.Uuid(0), row.Uuid(1),  row.Text(2), row.Text(3),
                  row.Int64(4), row.Text(5), row.Time(6), row.Text(7)};
}

}  // namespace

// Lists metadata without loading contents. The id breaks ties between equal upload times, and an
// unknown document gives an empty list, not an error.
std::vector<Evidence> Store::ReplyEvidence(const core::Context& ctx,
                                           const core::Uuid& document_id) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    std::vector<Evidence> out;
    for (const auto& row :
         c.Exec("SELECT " + std::string(kEvidenceColumns) +
                    " FROM rfq.reply_evidence WHERE rfq_document_id = $1::uuid "
                    "ORDER BY uploaded_at, id",
                document_id)) {
      out.push_back(ReadEvidence(row));
    }
    return out;
  });
}

// Both ids must match, so evidence belonging to another document is reported as not found.
EvidenceFile Store::ReplyEvidenceContent(const core::Context& ctx, const core::Uuid& document_id,
                                         const core::Uuid& evidence_id) {
  auto row = pool_.WithConn(ctx, [&](database::Conn& c) {
    return c.QueryRow("SELECT " + std::string(kEvidenceColumns) +
                          ", content FROM rfq.reply_evidence "
                          "WHERE id = $1::uuid AND rfq_document_id = $2::uuid",
                      evidence_id, document_id);
  });
  if (!row) throw core::Error(ErrNotFound);
  auto bytes = row->Bytes(8);
  return EvidenceFile{ReadEvidence(*row), std::string(bytes.begin(), bytes.end())};
}

// The call chain breaks after uploadedAt because WriteTime takes the writer itself to supply the
// value.
void Write(json::Writer& w, const Evidence& e) {
  w.BeginObject()
      .Key("id").String(e.id.String())
      .Key("documentId").String(e.document_id.String())
      .Key("name").String(e.name)
      .Key("mediaType").String(e.media_type)
      .Key("size").Int(e.size)
      .Key("sha256").String(e.sha256)
      .Key("uploadedAt");
  WriteTime(w, e.uploaded_at);
  w.Key("uploadedBy").String(e.uploaded_by).EndObject();
}

}  // namespace rfq
