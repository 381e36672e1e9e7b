/*
 * Compares bidders' offers round by round, awards a package to one reply, revokes that award and
 * lists awards. Stored JSON is scanned into plain structs by two event readers that share a base
 * for tracking position. CompareOn gathers rows first, then parses their documents in parallel and
 * picks each round's lowest comparable offer. AwardTo runs the same comparison inside its
 * transaction, after locking the subcontract row, and stores the priced lines. AwardsOn joins the
 * stored award with details parsed again from its reply.
 */
#include <algorithm>

#include "internal/platform/core/parallel.h"
#include "internal/platform/core/text.h"
#include "internal/platform/decimal/decimal.h"
#include "internal/platform/json/value.h"
#include "internal/subcontract/store.h"

namespace subcontract {
namespace {

// Stored documents passed their checks on the way in; they are read here
// without refusing what is not needed, so duplicates and depth are relaxed.
// Only the members a comparison shows are taken from the reader's events: no
// tree of a large document is built. Where a name repeats, the last member
// counts, as in a tree.
void ReadStored(std::string_view content, std::string_view what, json::Events& events) {
  json::ParseOptions options;
  options.detect_duplicates = false;
  options.max_depth = json::kMaxDepthLimit;
  try {
    json::Scan(content, events, options);
  } catch (const core::Error& e) {
    // Malformed JSON still fails; the label tells the caller which kind of document it was.
    throw core::Error::Wrap("read " + std::string(what), e);
  }
}

// Follows where the reader is: one role per open container, and the field
// (if any) the next value fills. A member's text is a string, or a number
// as written; anything else leaves the field empty.
template <class Role>
class StoredReader : public json::Events {
 public:
  void String(std::string& s) override { Scalar(&s); }
  void Number(const std::string& text) override { Scalar(&text); }
  void Literal(std::string_view) override { Scalar(nullptr); }
  void StartObject() override { Open(true); }
  void StartArray() override { Open(false); }
  void EndObject() override { Close(); }
  void EndArray() override { Close(); }

 protected:
  // The role a container opened under `parent` takes.
  virtual Role Opened(Role parent, bool object) = 0;
  // Runs after the container is popped, so Top() is then its parent. When the outermost container
  // closes there is no parent, and Top() must not be called.
  virtual void Closed(Role role) = 0;
  // The field of the open container that the coming value fills.
  void Fill(std::string* field, Role next) {
    // Clearing at the key, not at the value, is what makes the last member count: a note of "a"
    // followed by a second note of null ends up empty instead of keeping "a".
    field->clear();
    target_ = field;
    next_ = next;
  }
  void Expect(Role next) {
    target_ = nullptr;
    next_ = next;
  }
  Role Top() const { return roles_.back(); }
  bool AtRoot() const { return roles_.empty(); }
  Role Next() const { return next_; }
  // Role{} is the enumerator with value zero, so a role enum used here must list its skip role
  // first.
  Role skip_{};

 private:
  // A key prepares exactly one value. Both members are reset after it, so later scalars, such as
  // further array elements, have no field to land in.
  void Scalar(const std::string* text) {
    if (target_ != nullptr && text != nullptr) *target_ = *text;
    target_ = nullptr;
    next_ = skip_;
  }
  void Open(bool object) {
    // Opened must run before the reset and the push: it relies on Next() still holding what the
    // key asked for, and on AtRoot() being true for the outermost container.
    Role role = Opened(roles_.empty() ? skip_ : roles_.back(), object);
    target_ = nullptr;
    next_ = skip_;
    roles_.push_back(role);
  }
  void Close() {
    Role role = roles_.back();
    roles_.pop_back();
    target_ = nullptr;
    next_ = skip_;
    Closed(role);
  }

  std::vector<Role> roles_;
  std::string* target_ = nullptr;
  Role next_{};
};

// The view borrows the vector's bytes and must not outlive them.
std::string_view AsText(const std::vector<std::uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

enum class OfferRole { kSkip, kTop, kTotals, kLines, kLine, kAlternative };

// Fills the Offer directly for top-level members, but collects each line in line_ and line_id_
// until the line closes, because rfqLineId may come after the members it identifies.
class OfferReader : public StoredReader<OfferRole> {
 public:
  explicit OfferReader(Offer& o) : o_(o) {}
  bool top_is_object() const { return top_is_object_; }

  void Key(std::string& k) override {
    using R = OfferRole;
    switch (Top()) {
      case R::kTop:
        if (k == "documentNo") return Fill(&o_.document_no, R::kSkip);
        if (k == "priceBasis") return Fill(&o_.price_basis, R::kSkip);
        if (k == "validUntil") return Fill(&o_.valid_until, R::kSkip);
        if (k == "paymentTerms") return Fill(&o_.payment_terms, R::kSkip);
        if (k == "deliveryTerms") return Fill(&o_.delivery_terms, R::kSkip);
        if (k == "note") return Fill(&o_.note, R::kSkip);
        // A repeated totals object replaces the whole earlier one. If the first has a taxAmount
        // and the second only a netTotal, the tax must end up empty, so all three fields are
        // cleared here.
        if (k == "totals") {
          o_.net_total.clear();
          o_.tax_amount.clear();
          o_.gross_total.clear();
          return Expect(R::kTotals);
        }
        if (k == "lines") {
          o_.lines.clear();
          return Expect(R::kLines);
        }
        break;
      case R::kTotals:
        if (k == "netTotal") return Fill(&o_.net_total, R::kSkip);
        if (k == "taxAmount") return Fill(&o_.tax_amount, R::kSkip);
        if (k == "grossTotal") return Fill(&o_.gross_total, R::kSkip);
        break;
      case R::kLine:
        if (k == "status") return Fill(&line_.status, R::kSkip);
        if (k == "taxBasis") return Fill(&line_.tax_basis, R::kSkip);
        if (k == "originalUnitPrice") return Fill(&line_.original_unit_price, R::kSkip);
        if (k == "normalizedNetUnitPrice") return Fill(&line_.unit_price, R::kSkip);
        if (k == "lineTotal") return Fill(&line_.line_total, R::kSkip);
        if (k == "leadTime") return Fill(&line_.lead_time, R::kSkip);
        if (k == "note") return Fill(&line_.note, R::kSkip);
        if (k == "rfqLineId") return Fill(&line_id_, R::kSkip);
        // Only an opening object creates the alternative again, so null or a scalar here means the
        // line has none.
        if (k == "alternative") {
          line_.alternative.reset();
          return Expect(R::kAlternative);
        }
        break;
      case R::kAlternative:
        // The dereference relies on Opened having created the alternative before giving this role.
        if (k == "name") return Fill(&line_.alternative->name, R::kSkip);
        if (k == "specification") return Fill(&line_.alternative->specification, R::kSkip);
        if (k == "unit") return Fill(&line_.alternative->unit, R::kSkip);
        if (k == "normalizedNetUnitPrice") return Fill(&line_.alternative->unit_price, R::kSkip);
        if (k == "lineTotal") return Fill(&line_.alternative->line_total, R::kSkip);
        break;
      default:
        break;
    }
    // An unknown name gives its container the skip role, and everything nested below inherits it.
    // A note inside an unknown object therefore never overwrites the offer's own note.
    Expect(R::kSkip);
  }

 protected:
  OfferRole Opened(OfferRole parent, bool object) override {
    using R = OfferRole;
    if (AtRoot()) {
      top_is_object_ = object;
      return object ? R::kTop : R::kSkip;
    }
    // Elements of the lines array have no key, so they are recognised by their parent. An object
    // starts from a fresh line, so nothing carries over from the previous one; other elements are
    // ignored.
    if (parent == R::kLines) {
      if (!object) return R::kSkip;
      line_ = OfferLine{};
      line_id_.clear();
      return R::kLine;
    }
    // The container must have the expected shape as well as the expected name: totals given as an
    // array, or lines as an object, is skipped.
    if (Next() == R::kTotals && object) return R::kTotals;
    if (Next() == R::kLines && !object) return R::kLines;
    if (Next() == R::kAlternative && object) {
      line_.alternative.emplace();
      return R::kAlternative;
    }
    return R::kSkip;
  }
  void Closed(OfferRole role) override {
    if (role != OfferRole::kLine) return;
    // A basis that is missing, null or empty counts as tax excluded, so later readers of a line
    // need not handle an empty basis.
    if (line_.tax_basis.empty()) line_.tax_basis = "TAX_EXCLUSIVE";
    // A later line with the same rfqLineId overwrites the earlier one, and lines without an id
    // share the empty key.
    o_.lines[line_id_] = std::move(line_);
  }

 private:
  Offer& o_;
  OfferLine line_;
  std::string line_id_;
  bool top_is_object_ = false;
};

enum class NodeRole { kSkip, kTop, kNodes, kNode };

// Nodes are kept in the order they open, which is depth-first document
// order; a node's children come between its opening and its closing, so its
// own members are filled by index.
class LinesReader : public StoredReader<NodeRole> {
 public:
  // Moves the values out of the slots, so it gives its result once, after the scan. Only nodes
  // whose type is LINE and whose list was not replaced are returned.
  std::vector<CompareLine> Lines() {
    std::vector<CompareLine> out;
    for (Slot& s : slots_) {
      if (s.line && !s.dropped) out.push_back(std::move(s.value));
    }
    return out;
  }

  void Key(std::string& k) override {
    using R = NodeRole;
    if (Top() == R::kTop) {
      if (k == "nodes") {
        // A later list replaces the earlier one.
        for (Slot& s : slots_) s.dropped = true;
        return Expect(R::kNodes);
      }
    } else if (Top() == R::kNode) {
      Frame& f = frames_.back();
      // Fill keeps a pointer into slots_, which moves its elements when it grows. That holds
      // because the very next value uses or drops the pointer, and slots_ grows only when a node
      // opens.
      CompareLine& v = slots_[f.slot].value;
      // The type is kept in the frame and judged when the node closes, since nodeType may follow
      // the other members or be repeated. Resetting the flag makes a later non-string type undo an
      // earlier LINE.
      if (k == "nodeType") {
        f.type.clear();
        f.type_is_string = false;
        type_target_ = true;
        return Fill(&f.type, R::kSkip);
      }
      if (k == "id") return Fill(&v.rfq_line_id, R::kSkip);
      if (k == "itemNo") return Fill(&v.item_no, R::kSkip);
      if (k == "name") return Fill(&v.name, R::kSkip);
      if (k == "specification") return Fill(&v.specification, R::kSkip);
      if (k == "unit") return Fill(&v.unit, R::kSkip);
      if (k == "quantity") return Fill(&v.quantity, R::kSkip);
      if (k == "children") {
        // While this node is open, all slots after its own are its descendants. If it has slot 2
        // and a first children list filled slots 3 and 4, a second list drops those two and its
        // nodes start at slot 5.
        for (size_t i = f.slot + 1; i < slots_.size(); ++i) slots_[i].dropped = true;
        return Expect(R::kNodes);
      }
    }
    Expect(R::kSkip);
  }
  void String(std::string& s) override {
    // Only the string that directly follows a nodeType key sets the flag; each kind of value,
    // containers included, clears type_target_.
    if (type_target_) frames_.back().type_is_string = true;
    type_target_ = false;
    StoredReader::String(s);
  }
  void Number(const std::string& text) override {
    type_target_ = false;
    StoredReader::Number(text);
  }
  void Literal(std::string_view word) override {
    type_target_ = false;
    StoredReader::Literal(word);
  }

 protected:
  NodeRole Opened(NodeRole parent, bool object) override {
    using R = NodeRole;
    type_target_ = false;
    if (AtRoot()) return object ? R::kTop : R::kSkip;
    // The nodes list and each children list take the same role, so nodes at any depth pass through
    // here. The frame stores the slot's index, taken before the slot is added.
    if (parent == R::kNodes) {
      if (!object) return R::kSkip;
      frames_.push_back({slots_.size(), {}, false});
      slots_.emplace_back();
      return R::kNode;
    }
    if (Next() == R::kNodes && !object) return R::kNodes;
    return R::kSkip;
  }
  void Closed(NodeRole role) override {
    if (role != NodeRole::kNode) return;
    Frame& f = frames_.back();
    // The frame is the innermost open node, so its type belongs to the node now closing, even
    // after its children were read.
    slots_[f.slot].line = f.type_is_string && f.type == "LINE";
    frames_.pop_back();
  }

 private:
  // Slots stay until the scan ends, and replaced ones are only marked, because open frames refer
  // to slots by index.
  struct Slot {
    CompareLine value;
    bool line = false;
    bool dropped = false;
  };
  // One frame per open node, innermost last; unlike slots_, this stack shrinks as nodes close.
  struct Frame {
    size_t slot;
    std::string type;
    bool type_is_string = false;
  };
  std::vector<Slot> slots_;
  std::vector<Frame> frames_;
  bool type_target_ = false;  // the coming value is a node's type
};

}  // namespace

// Returns the LINE nodes in document order. A document whose top value is not an object gives an
// empty list, where ParseOffer throws.
std::vector<CompareLine> IssuedLines(std::string_view content) {
  LinesReader reader;
  ReadStored(content, "issued RFQ document", reader);
  return reader.Lines();
}

Offer ParseOffer(std::string_view content) {
  Offer o;
  OfferReader reader(o);
  ReadStored(content, "stored reply", reader);
  if (!reader.top_is_object()) throw core::Error("read stored reply: not an object");
  // Counting waits until the scan is over, so a line that was replaced under its id is not counted
  // twice.
  for (const auto& [id, line] : o.lines) {
    if (line.status == "DECLINED") ++o.declined_lines;
    if (line.alternative) ++o.alternative_lines;
  }
  // One declined line or one alternative is enough to keep an offer out of the search for the
  // lowest: its total would not cover the same work as a full quote.
  o.comparable = o.declined_lines == 0 && o.alternative_lines == 0;
  return o;
}

std::vector<RoundComparison> Store::Comparison(const core::Context& ctx,
                                               const core::Uuid& package_id) {
  // Each statement takes a connection and gives it back, so that no thread
  // holds one while it waits for another. Each document is read on its own
  // connection while the others are parsed; issued documents and replies
  // never change, so it is read as the statement that chose it saw it.
  Query q = [&](std::string_view sql, const std::vector<database::Arg>& args) {
    return pool_.WithConn(ctx, [&](database::Conn& c) { return c.ExecArgs(sql, args); });
  };
  // Called from the parallel jobs in CompareOn; the flag chooses between issued documents and
  // replies.
  ContentReader read = [&](bool issued, const core::Uuid& id) {
    return pool_.WithConn(ctx, [&](database::Conn& c) {
      return c
          .QueryOne(issued ? "SELECT convert_from(content, 'UTF8') FROM rfq.issued_documents "
                             "WHERE document_id = $1::uuid"
                           : "SELECT convert_from(content, 'UTF8') FROM rfq.replies "
                             "WHERE document_id = $1::uuid",
                    id)
          .Text(0);
    });
  };
  // With a reader given, the query leaves both content columns empty and the jobs fetch each
  // document themselves.
  return CompareOn(q, package_id, &read);
}

std::vector<RoundComparison> Store::CompareOn(const Query& q, const core::Uuid& package_id,
                                              const ContentReader* read) {
  // An unknown subcontract is an error, so an empty result means that it has no round documents
  // yet.
  if (q("SELECT 1 FROM sub.subcontracts WHERE package_id = $1::uuid", {package_id}).empty()) {
    throw core::Error(ErrNotFound);
  }
  // Only the first document of a round is read for the round's lines, so
  // only its content is fetched. Stored documents are checked JSON, so valid
  // UTF-8, and come as text: half the bytes of a bytea's text form. A reply's order is (received time, intake
  // sequence); a bidder's latest reply is its greatest over the package.
  database::Result rows = q(
      "WITH docs AS ("
      "  SELECT rd.round_no, r.package_revision, rd.bidder_key, rd.bidder_name, "
      "         rd.document_id, d.document_no, "
      "         row_number() OVER (PARTITION BY rd.round_no "
      "                            ORDER BY d.document_no COLLATE \"C\") AS nth "
      "    FROM sub.round_documents rd "
      "    JOIN sub.rounds r ON r.package_id = rd.package_id AND r.round_no = rd.round_no "
      "    JOIN rfq.issued_documents d ON d.document_id = rd.document_id "
      "   WHERE rd.package_id = $1::uuid), "
      "bidder_latest AS ("
      "  SELECT DISTINCT ON (docs.bidder_key) docs.bidder_key, p.document_id "
      "    FROM docs JOIN rfq.replies p ON p.rfq_document_id = docs.document_id "
      "   ORDER BY docs.bidder_key, p.received_at DESC, p.record_sequence DESC) "
      "SELECT docs.round_no, docs.package_revision, docs.bidder_key, docs.bidder_name, "
      "       docs.document_id, docs.document_no, "
      "       CASE WHEN docs.nth = 1 THEN " +
      std::string(read != nullptr ? "''" : "(SELECT convert_from(i.content, 'UTF8') "
                                           "FROM rfq.issued_documents i "
                                           "WHERE i.document_id = docs.document_id)") +
      " END, "
      "       EXISTS (SELECT 1 FROM sub.withdrawals w "
      "                WHERE w.package_id = $1::uuid AND w.bidder_key = docs.bidder_key), "
      "       lr.document_id, " +
      std::string(read != nullptr ? "NULL::text" : "convert_from(lr.content, 'UTF8')") +
      ", lr.received_at, lr.channel, "
      "       (SELECT count(*) - 1 FROM rfq.replies c "
      "         WHERE c.rfq_document_id = docs.document_id), "
      "       lr.document_id IS NOT NULL AND lr.document_id = bl.document_id "
      "  FROM docs "
      "  LEFT JOIN LATERAL (SELECT p.document_id, p.content, p.received_at, p.channel "
      "                       FROM rfq.replies p WHERE p.rfq_document_id = docs.document_id "
      "                      ORDER BY p.received_at DESC, p.record_sequence DESC LIMIT 1) lr "
      "    ON true "
      "  LEFT JOIN bidder_latest bl ON bl.bidder_key = docs.bidder_key "
      " ORDER BY docs.round_no, docs.document_no COLLATE \"C\"",
      {package_id});

  // Rows first, then the documents they carry read side by side.
  std::vector<RoundComparison> out;
  // One document to parse and the place its result goes. Exactly one of lines and offer is set
  // before the jobs start, and that choice also decides which parser runs.
  struct Pending {
    std::string content;                        // empty while the reader has it to read
    core::Uuid document;                        // the issued document, for the reader
    std::vector<CompareLine>* lines = nullptr;  // an issued document's lines
    Offer* offer = nullptr;                     // or a reply's offer
  };
  std::vector<Pending> pending;
  for (database::Row row : rows) {
    int64_t round_no = row.Int64(0);
    // Rows come sorted by round, so comparing with the last round is enough to group them. Rows
    // for rounds 1, 1, 2 give two entries, the first with two bidders.
    if (out.empty() || out.back().round_no != round_no) {
      RoundComparison r;
      r.round_no = round_no;
      r.package_revision = row.Int64(1);
      // The query fills this column only for the round's first document number, in the same "C"
      // collation that orders the rows. The first row of a round must therefore have it, as an
      // empty text when a reader is used; null would mean the two orders disagree.
      std::optional<std::string> content = row.OptText(6);
      if (!content) throw core::Error("comparison: round without its first document");
      pending.push_back({std::move(*content), row.Uuid(4)});
      out.push_back(std::move(r));
    }
    BidderOffer b;
    b.key = row.Text(2);
    b.name = row.Text(3);
    b.document_id = row.Uuid(4);
    b.document_no = row.Text(5);
    b.withdrawn = row.Bool(7);
    // The joined reply is the newest one to this document. Without one the bidder is still listed,
    // just with no offer.
    if (auto reply = row.OptUuid(8)) {
      Offer o;
      o.document_id = *reply;
      o.received_at = row.Time(10);
      o.channel = row.Text(11);
      // The count leaves out the reply shown: three replies to this document give 2.
      o.earlier_replies = row.Int64(12);
      // False when the bidder has a newer reply to another of the package's documents, for example
      // one from a later round.
      o.latest_for_bidder = row.Bool(13);
      b.offer = std::move(o);
      pending.push_back({read != nullptr ? std::string() : row.Text(9), {}});
    }
    out.back().bidders.push_back(std::move(b));
  }
  // Pointers only once the vectors stop growing.
  size_t p = 0;
  // This walk must repeat the order in which the rows filled pending: a round's issued document,
  // then its bidders that have an offer. If only B replied in round 1 and C in round 2, the
  // entries are document 1, B, document 2, C.
  for (RoundComparison& r : out) {
    pending[p++].lines = &r.lines;
    for (BidderOffer& b : r.bidders) {
      if (b.offer) pending[p++].offer = &*b.offer;
    }
  }
  // Reading and parsing large replies one after another would make a
  // comparison wait on one core.
  core::ParallelFor(pending.size(), 8, [&](size_t i) {
    Pending& job = pending[i];
    if (job.lines != nullptr) {
      if (read != nullptr) job.content = (*read)(true, job.document);
      *job.lines = IssuedLines(job.content);
      return;
    }
    Offer& o = *job.offer;
    if (read != nullptr) job.content = (*read)(false, o.document_id);
    // ParseOffer knows only the document, so the fields that came from the row are carried over
    // before the parsed offer replaces the old one. A new row field must be added here too, or it
    // is lost.
    Offer parsed = ParseOffer(job.content);
    parsed.document_id = o.document_id;
    parsed.received_at = o.received_at;
    parsed.channel = std::move(o.channel);
    parsed.earlier_replies = o.earlier_replies;
    parsed.latest_for_bidder = o.latest_for_bidder;
    o = std::move(parsed);
  });

  for (RoundComparison& r : out) {
    // Totals are compared as decimals, since as text "1000" would sort before "900". The strict
    // comparison lets the first bidder in document number order win a tie: of 1200, 1000 and 1000
    // the second is chosen. Whether a reply is the bidder's latest plays no part here.
    std::optional<decimal::Decimal> lowest;
    for (const BidderOffer& b : r.bidders) {
      if (b.withdrawn || !b.offer || !b.offer->comparable) continue;
      // A stored net total always parses; one that does not cannot be the
      // lowest.
      std::optional<decimal::Decimal> net = decimal::Decimal::TryParse(b.offer->net_total);
      if (!net) continue;
      if (!lowest || *net < *lowest) {
        lowest = net;
        r.lowest_comparable = b.key;
      }
    }
  }
  return out;
}

Award Store::AwardTo(const core::Context& ctx, const core::Uuid& package_id,
                     const core::Uuid& reply_document_id, std::string_view reason,
                     std::string_view actor) {
  // The trimmed reason is what gets stored; the actor is only checked for being blank and is
  // stored as given.
  std::string_view why = core::TrimSpace(reason);
  if (why.empty() || core::TrimSpace(actor).empty()) throw core::Error(ErrReasonRequired);
  core::Uuid award_id = core::Uuid::New();
  core::Time decided_at = Now();
  try {
    pool_.InTx(ctx, [&](database::Tx& tx) {
      Query q = [&tx](std::string_view sql, const std::vector<database::Arg>& args) {
        return tx.ExecArgs(sql, args);
      };
      // The subcontract row serialises this with round issue, closing,
      // reopening and package edits; no package row lock is taken here.
      tx.Exec("SELECT 1 FROM sub.subcontracts WHERE package_id = $1::uuid FOR UPDATE",
              package_id);
      // Asked after the row lock is taken, so a closing that waits for the same row cannot slip in
      // between this check and the insert. A closure that was reopened does not count.
      if (tx.QueryOne("SELECT EXISTS (SELECT 1 FROM sub.closures WHERE package_id = $1::uuid "
                      "AND reopened_at IS NULL)",
                      package_id)
              .Bool(0)) {
        throw core::Error(ErrClosed);
      }
      // No reader is passed, so the documents are read through this transaction. For an unknown
      // package the lock above finds no row, and this call throws ErrNotFound.
      std::vector<RoundComparison> rounds = CompareOn(q, package_id);
      const RoundComparison* round = nullptr;
      const BidderOffer* bidder = nullptr;
      // Only the newest reply to each document is in the comparison, so an older reply is not
      // found at all. The pointers stay valid because rounds is not changed afterwards.
      for (const RoundComparison& r : rounds) {
        for (const BidderOffer& b : r.bidders) {
          if (b.offer && b.offer->document_id == reply_document_id) {
            round = &r;
            bidder = &b;
          }
        }
      }
      if (bidder == nullptr) throw core::Error(ErrNotLatestReply);
      if (bidder->withdrawn) throw core::Error(ErrBidderWithdrawn);
      // The reply is the newest to its own document, but the bidder has since answered another
      // document of the package.
      if (!bidder->offer->latest_for_bidder) throw core::Error(ErrNotLatestReply);
      // Revoked awards stay in the table and do not block a new one. The row lock makes a second
      // AwardTo for the package wait until the first has finished, so this check and the insert
      // belong together.
      if (tx.QueryOne("SELECT EXISTS (SELECT 1 FROM sub.awards WHERE package_id = $1::uuid "
                      "AND revoked_at IS NULL)",
                      package_id)
              .Bool(0)) {
        throw core::Error(ErrAlreadyAwarded);
      }
      // The net total and the lowest mark are copied into the award, and AwardsOn later returns
      // these stored values without comparing again.
      const Offer& offer = *bidder->offer;
      tx.Exec(
          "INSERT INTO sub.awards (id, package_id, round_no, bidder_key, bidder_name, "
          "reply_document_id, net_total, lowest_comparable, reason, decided_by, decided_at) "
          "VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6::uuid, $7::numeric, $8, $9, $10, $11)",
          award_id, package_id, round->round_no, bidder->key, bidder->name, reply_document_id,
          offer.net_total, round->lowest_comparable == bidder->key, why, actor, decided_at);

      // The lines as priced, in one statement; an absent price is the empty
      // text here and null in the table.
      std::vector<std::string> ids, item_nos, names, units, quantities, statuses, prices, totals;
      // The issued document decides which lines are awarded: each of its lines needs an answer in
      // the reply, and extra reply lines are ignored.
      for (const CompareLine& l : round->lines) {
        auto it = offer.lines.find(l.rfq_line_id);
        if (it == offer.lines.end()) {
          throw core::Error("award: the reply has no line " + l.rfq_line_id);
        }
        const OfferLine& ol = it->second;
        std::string price, total;
        // An alternative's prices replace the line's own: with 120 quoted and an alternative at
        // 95, the award stores 95. Lines with another status keep both texts empty.
        if (ol.status == "QUOTED") {
          price = ol.alternative ? ol.alternative->unit_price : ol.unit_price;
          total = ol.alternative ? ol.alternative->line_total : ol.line_total;
          if (price.empty() || total.empty()) {
            throw core::Error("award: quoted line " + l.rfq_line_id + " has no price");
          }
        }
        // unnest pairs the arrays by position, so each line must add exactly one element to all
        // eight, even when it has no price.
        ids.push_back(l.rfq_line_id);
        item_nos.push_back(l.item_no);
        names.push_back(l.name);
        units.push_back(l.unit);
        quantities.push_back(l.quantity);
        statuses.push_back(ol.status);
        prices.push_back(std::move(price));
        totals.push_back(std::move(total));
      }
      // Must run before the insert into award_sources, which selects the rows written here.
      tx.Exec(
          "INSERT INTO sub.award_lines (award_id, rfq_line_id, item_no, name, unit, quantity, "
          "status, unit_price, line_total) "
          "SELECT $1::uuid, l.id, l.item_no, l.name, l.unit, l.quantity::numeric, l.status, "
          "       NULLIF(l.price, '')::numeric, NULLIF(l.total, '')::numeric "
          "  FROM unnest($2::uuid[], $3::text[], $4::text[], $5::text[], $6::text[], "
          "              $7::text[], $8::text[], $9::text[]) "
          "       AS l(id, item_no, name, unit, quantity, status, price, total)",
          award_id, database::TextArray(std::move(ids)), database::TextArray(std::move(item_nos)),
          database::TextArray(std::move(names)), database::TextArray(std::move(units)),
          database::TextArray(std::move(quantities)), database::TextArray(std::move(statuses)),
          database::TextArray(std::move(prices)), database::TextArray(std::move(totals)));
      // The demand lines behind each awarded line, as they stand now.
      tx.Exec(
          "INSERT INTO sub.award_sources (award_id, rfq_line_id, source_line_id, quantity) "
          "SELECT al.award_id, al.rfq_line_id, s.source_line_id, s.requested_quantity "
          "  FROM sub.award_lines al "
          "  JOIN rfq.package_line_sources s "
          "    ON s.package_id = $2::uuid AND s.node_id = al.rfq_line_id "
          " WHERE al.award_id = $1::uuid",
          award_id, package_id);
    });
  } catch (const core::Error& e) {
    // Errors thrown on purpose inside the transaction, such as ErrClosed, pass through here as
    // well as database errors.
    ThrowMapped(e);
  }
  // The award is read back after the transaction, so the caller gets the same form as from Awards,
  // with numbers as the database writes them and the details parsed from the reply.
  for (Award& a : Awards(ctx, package_id)) {
    if (a.id == award_id) return std::move(a);
  }
  throw core::Error(ErrNotFound);
}

void Store::Revoke(const core::Context& ctx, const core::Uuid& package_id,
                   std::string_view reason, std::string_view actor) {
  std::string_view why = core::TrimSpace(reason);
  if (why.empty() || core::TrimSpace(actor).empty()) throw core::Error(ErrReasonRequired);
  core::Time now = Now();
  // One UPDATE both finds and ends the active award. The row is kept with its reason, and a second
  // revoke matches nothing and ends in ErrNotAwarded, as does a package without an award.
  size_t changed = pool_.WithConn(ctx, [&](database::Conn& c) {
    return c
        .Exec(
            "UPDATE sub.awards SET revoke_reason = $2, revoked_by = $3, revoked_at = $4 "
            "WHERE package_id = $1::uuid AND revoked_at IS NULL",
            package_id, why, actor, now)
        .AffectedRows();
  });
  if (changed == 0) throw core::Error(ErrNotAwarded);
}

std::vector<Award> Store::Awards(const core::Context& ctx, const core::Uuid& package_id) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    return AwardsOn(
        [&c](std::string_view sql, const std::vector<database::Arg>& args) {
          return c.ExecArgs(sql, args);
        },
        package_id);
  });
}

std::vector<Award> Store::AwardsOn(const Query& q, const core::Uuid& package_id) {
  std::vector<Award> out;
  // Runs parallel to out: offers[i] is the parsed reply of out[i], so the two must be appended
  // together.
  std::vector<Offer> offers;
  // Revoked awards are included, oldest decision first, with the id settling equal times.
  for (database::Row row :
       q("SELECT a.id, a.round_no, a.bidder_key, a.bidder_name, a.reply_document_id, "
         "       a.net_total::text, a.lowest_comparable, a.reason, a.decided_by, a.decided_at, "
         "       a.revoke_reason, a.revoked_by, a.revoked_at, p.content, p.channel "
         "  FROM sub.awards a JOIN rfq.replies p ON p.document_id = a.reply_document_id "
         " WHERE a.package_id = $1::uuid ORDER BY a.decided_at, a.id",
         {package_id})) {
    Award a;
    a.id = row.Uuid(0);
    a.round_no = row.Int64(1);
    a.bidder_key = row.Text(2);
    a.bidder_name = row.Text(3);
    a.reply_document_id = row.Uuid(4);
    a.net_total = row.Text(5);
    a.lowest_comparable = row.Bool(6);
    a.reason = row.Text(7);
    a.decided_by = row.Text(8);
    a.decided_at = row.Time(9);
    a.revoke_reason = row.OptText(10);
    a.revoked_by = row.OptText(11);
    a.revoked_at = row.OptTime(12);
    Offer offer = ParseOffer(AsText(row.Bytes(13)));
    a.channel = row.Text(14);
    // These three come from the reply itself, while the net total above is the award's stored
    // copy.
    a.price_basis = offer.price_basis;
    a.tax_amount = offer.tax_amount;
    a.gross_total = offer.gross_total;
    out.push_back(std::move(a));
    offers.push_back(std::move(offer));
  }
  if (out.empty()) return out;

  // Lines arrive ordered by award id but awards by decision time, so each line finds its award
  // through this map.
  std::unordered_map<core::Uuid, size_t> index;
  for (size_t i = 0; i < out.size(); ++i) index[out[i].id] = i;
  for (database::Row row :
       q("SELECT l.award_id, l.rfq_line_id, l.item_no, l.name, l.unit, l.quantity::text, "
         "       l.status, l.unit_price::text, l.line_total::text "
         "  FROM sub.award_lines l JOIN sub.awards a ON a.id = l.award_id "
         " WHERE a.package_id = $1::uuid ORDER BY l.award_id, l.item_no, l.name",
         {package_id})) {
    size_t i = index.at(row.Uuid(0));
    AwardLine l;
    l.rfq_line_id = row.Uuid(1);
    l.item_no = row.Text(2);
    l.name = row.Text(3);
    l.unit = row.Text(4);
    l.quantity = row.Text(5);
    l.status = row.Text(6);
    l.unit_price = row.OptText(7);
    l.line_total = row.OptText(8);
    // The original price and its tax basis are looked up in the reply under the line's id. A line
    // that was not quoted, or is not found there, keeps these two fields as they were initialised.
    if (l.status == "QUOTED") {
      auto it = offers[i].lines.find(l.rfq_line_id.String());
      if (it != offers[i].lines.end()) {
        if (it->second.alternative) {
          // For an alternative only a normalized net unit price is read, so that price stands in
          // as the original one and the basis is fixed as tax excluded.
          l.tax_basis = "TAX_EXCLUSIVE";
          l.original_unit_price = it->second.alternative->unit_price;
        } else {
          l.tax_basis = it->second.tax_basis;
          l.original_unit_price = it->second.original_unit_price;
        }
      }
    }
    out[i].lines.push_back(std::move(l));
  }
  return out;
}

}  // namespace subcontract
