// Reply intake: one import for the file, gateway and manual channels, and the
// reply records read back.
#include <fmt/format.h>

#include <future>

#include "internal/exchange/document.h"
#include "internal/exchange/reconcile.h"
#include "internal/platform/core/text.h"
#include "internal/platform/crypto/hash.h"
#include "internal/rfq/encode.h"
#include "internal/rfq/replies.h"
#include "internal/rfq/store.h"

namespace rfq {
namespace {

std::string Trim(std::string_view s) { return std::string(core::TrimSpace(s)); }

// Takes the length from the vector, so NUL bytes inside the document do not end the text early.
std::string BytesText(const std::vector<std::uint8_t>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The reply columns in scanning order; the content is left out (NULL) when
// the caller already holds the bytes.
std::string SummarySelect(bool with_content) {
  // ScanReply reads these columns by position, so any change in order must be made in both.
  // NULL::bytea keeps the content's place when it is left out. The LEFT JOIN keeps file and
  // gateway replies, which have no manual details, and the closing space lets callers append their
  // own clauses.
  return fmt::format(
      "SELECT r.document_id, r.rfq_document_id, r.channel, r.sender_confirmed_by, "
      "r.received_by, r.received_at, {}, m.channel, m.source_note, m.evidence_id "
      "FROM rfq.replies r "
      "LEFT JOIN rfq.manual_reply_details m ON m.reply_document_id = r.document_id ",
      with_content ? "r.content" : "NULL::bytea");
}

ReplySummary ScanReply(const database::Row& row,
                       std::optional<std::string_view> content = std::nullopt) {
  ReplySummary s;
  s.document_id = row.Uuid(0);
  s.rfq_document_id = row.Uuid(1);
  s.channel = row.Text(2);
  s.sender_confirmed_by = row.OptText(3);
  s.received_by = row.Text(4);
  s.received_at = row.Time(5);
  // When the caller passes the content, column 6 is not touched, as SummarySelect(false) makes it
  // NULL.
  s.content = content ? std::string(*content) : BytesText(row.Bytes(6));
  s.manual_channel = row.OptText(7);
  s.source_note = row.OptText(8);
  s.evidence_id = row.OptUuid(9);
  return s;
}

// Used inside the import transaction to answer a repeat from the stored row, so the caller gets
// the original receiver and time, not those of the new attempt.
ReplySummary ReadReply(database::Tx& tx, const core::Uuid& id, bool duplicate) {
  ReplySummary s =
      ScanReply(tx.QueryOne(SummarySelect(true) + "WHERE r.document_id = $1::uuid", id));
  s.duplicate = duplicate;
  return s;
}

// A reply just stored, read back but for its content: the caller holds those
// bytes, so a large document need not travel back from the database.
ReplySummary ReadStoredReply(database::Tx& tx, const core::Uuid& id, std::string_view content) {
  return ScanReply(tx.QueryOne(SummarySelect(false) + "WHERE r.document_id = $1::uuid", id),
                   content);
}

// The id in the first "rfqDocumentId" member of the text, read without
// parsing it: a guess, which the parsed reply confirms or drops.
std::optional<core::Uuid> PeekRfqDocumentId(std::string_view text) {
  constexpr std::string_view kKey = "\"rfqDocumentId\"";
  // Takes the first match wherever it stands, even in a nested object or inside a string. That is
  // acceptable because ImportReply compares the result with the parsed id before using it.
  size_t at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + kKey.size();
  auto skip = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r')) {
      ++i;
    }
  };
  skip();
  if (i == text.size() || text[i] != ':') return std::nullopt;
  ++i;
  skip();
  // 38 is the 36 characters of an id plus its two quotes. The length is tested first, so that
  // reading text[i + 37] stays inside the text.
  if (i + 38 > text.size() || text[i] != '"' || text[i + 37] != '"') return std::nullopt;
  try {
    return core::Uuid::Parse(text.substr(i + 1, 36));
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

// An issued document read and parsed on its own connection.
struct CitedRFQ {
  // The id the document was looked up by, kept so that it can be compared with the one the parsed
  // reply names.
  core::Uuid id;
  exchange::RFQ rfq;
};

// Wraps one finding in the same exception that carries the parser's and the reconciler's lists, so
// callers handle all rejections alike.
[[noreturn]] void Reject(std::string path, std::string code, std::string message) {
  throw ReplyRejected({exchange::FieldError{std::move(path), std::move(code), std::move(message)}});
}

// The stored document as an embedded JSON value: white space outside strings
// dropped, and < > & U+2028 U+2029 escaped as every JSON answer has them.
// The bytes passed the strict parser, so they are valid JSON and UTF-8.
void AppendCompact(std::string& out, std::string_view doc) {
  // Room for the unescaped size. Escapes can make the result longer, in which case the string
  // simply grows.
  out.reserve(out.size() + doc.size());
  bool in_string = false;
  for (size_t i = 0; i < doc.size(); ++i) {
    char c = doc[i];
    if (!in_string) {
      // Dropped between tokens only. Inside a string the switch below copies white space
      // unchanged.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\\':
        out.push_back(c);
        if (i + 1 < doc.size()) out.push_back(doc[++i]);
        break;
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. Other characters can start with E2
      // too, such as the euro sign E2 82 AC, so all three bytes are compared before anything is
      // replaced.
      case '\xE2':
        if (i + 2 < doc.size() && doc[i + 1] == '\x80' && (doc[i + 2] == '\xA8' || doc[i + 2] == '\xA9')) {
          out += doc[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          // Skips the two remaining bytes; the loop's own step passes the first.
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
}


}  // namespace

// Fills in the source for an uploaded file and hands over to ImportReply. Both the person who
// confirmed the sender and the receiver must be named, and blank text counts as missing.
ReplySummary Store::ImportReplyFile(const core::Context& ctx, std::string_view content,
                                    std::string_view sender_confirmed_by,
                                    std::string_view actor) {
  ReplySource src;
  src.channel = kChannelFile;
  src.sender_confirmed_by = Trim(sender_confirmed_by);
  src.received_by = Trim(actor);
  if (src.sender_confirmed_by.empty() || src.received_by.empty() ||
      !core::ValidUTF8(src.received_by) || src.received_by.find('\0') != std::string::npos) {
    throw core::Error(ErrInvalidInput);
  }
  return ImportReply(ctx, content, src);
}

// Passes on the sender and document ids claimed by the delivery for ImportReply to check against
// the reply and the issued RFQ. The summary is not returned, so a refusal reaches the caller as an
// exception.
void Store::ImportReplyFromGateway(const core::Context& ctx, const GatewayQuotation& received) {
  if (received.document_type != "quotation") {
    throw core::Error("unexpected gateway document type " + core::QuoteText(received.document_type));
  }
  ReplySource src;
  src.channel = kChannelGateway;
  src.received_by = kGatewayReceiver;
  src.sender_organization_id = received.sender_organization_id;
  src.sender_installation_id = received.sender_installation_id;
  src.document_id = received.document_id;
  ImportReply(ctx, received.document, src);
}

// The common path of all channels. Parsing and hashing happen before the transaction; inside it
// come the lock, the check for a repeat, the RFQ checks, reconciliation and then the inserts. An
// exception at any step leaves nothing stored.
ReplySummary Store::ImportReply(const core::Context& ctx, std::string_view content,
                                const ReplySource& src) {
  const bool manual = src.channel == kChannelManual;
  const bool gateway = src.channel == kChannelGateway;
  // The RFQ the reply seems to cite is read and parsed beside the reply's own
  // parse, the two largest steps of an import. Issued documents never change
  // and are never deleted, so the bytes read here are the bytes the
  // transaction would read; the guess is used only when the parsed reply
  // names the same document and that document parses, else the transaction
  // reads and parses it as usual.
  std::future<std::optional<CitedRFQ>> cited;
  if (std::optional<core::Uuid> guess = PeekRfqDocumentId(content)) {
    // ctx is captured by reference, which holds because a future from std::async waits for its
    // task when destroyed. Even if the reply's parse throws, this function does not return before
    // the task ends. The id is copied, since `guess` lives only as long as the if.
    cited = std::async(std::launch::async, [this, &ctx, id = *guess]() -> std::optional<CitedRFQ> {
      try {
        std::optional<std::string> bytes = pool_.WithConn(ctx, [&](database::Conn& c) {
          auto row = c.QueryRow("SELECT content FROM rfq.issued_documents WHERE document_id = $1::uuid", id);
          return row ? std::optional(BytesText(row->Bytes(0))) : std::nullopt;
        });
        if (!bytes) return std::nullopt;
        exchange::ParseResult<exchange::RFQ> parsed = exchange::ParseRFQ(*bytes);
        if (!parsed.ok()) return std::nullopt;
        return CitedRFQ{id, std::move(*parsed.view)};
      } catch (...) {
        // A failure here costs just the head start. The transaction reads the document again and
        // reports any real problem itself.
        return std::nullopt;
      }
    });
  }
  auto parsed =
      manual ? exchange::ParseManualQuotation(content) : exchange::ParseQuotation(content);
  if (!parsed.ok()) throw ReplyRejected(std::move(parsed.errors));
  const exchange::Quotation& q = *parsed.view;
  // The gateway names the document apart from its content. A mismatch is refused before the id is
  // used for the lock or the lookup.
  if (gateway && q.document_id != src.document_id) {
    Reject("/documentId", "GATEWAY_DOCUMENT_MISMATCH",
           "The reply's document ID differs from the one the Gateway delivered.");
  }
  const std::string digest = crypto::Sha256Hex(content);
  // The schema checked both ids; any letter case names the same document.
  const core::Uuid reply_id = core::Uuid::Parse(q.document_id);
  const core::Uuid rfq_id = core::Uuid::Parse(q.rfq_document_id);
  std::optional<CitedRFQ> early;
  // Without a guess the future has no state, and get() must not be called. The wait comes before
  // InTx, so the import does not hold a transaction and its lock while the task still needs a
  // connection of its own.
  if (cited.valid()) {
    early = cited.get();
    // A wrong guess, for example one found inside a note, is dropped, and the transaction then
    // reads the RFQ that the reply really cites.
    if (early && early->id != rfq_id) early.reset();
  }

  return pool_.InTx(ctx, [&](database::Tx& tx) {
    // Keyed on the canonical text, so that every spelling of one id waits for
    // the same lock and sees the committed row.
    tx.AdvisoryXactLockText(reply_id.String(), 1);
    // Comes before every other check, so a repeat is answered from what was stored and adds no
    // second reply or contact event. The same id with other bytes is a conflict.
    if (auto stored = tx.QueryRow(
            "SELECT content_sha256 FROM rfq.replies WHERE document_id = $1::uuid", reply_id)) {
      if (stored->Text(0) != digest) throw core::Error(ErrReplyConflict);
      return ReadReply(tx, reply_id, true);
    }

    // The row is needed even with an early copy, both to prove that the RFQ exists and for the
    // recipient columns. The CASE then sends NULL for the content, so the document is not
    // transferred twice.
    auto issued = tx.QueryRow(
        "SELECT CASE WHEN $2::boolean THEN NULL ELSE content END, gateway_recipient_organization_id, "
        "gateway_recipient_installation_id "
        "FROM rfq.issued_documents WHERE document_id = $1::uuid",
        rfq_id, early.has_value());
    if (!issued) {
      Reject("/rfqDocumentId", "RFQ_DOCUMENT_UNKNOWN",
             "The reply cites an RFQ this company did not issue.");
    }
    if (gateway) {
      auto org = issued->OptText(1);
      auto installation = issued->OptText(2);
      // Both recipient columns must be set and match the sender. An RFQ with no gateway recipient
      // recorded therefore can't be answered through the Gateway. Letter case is ignored for the
      // organization but not for the installation.
      if (!installation || *installation != src.sender_installation_id || !org ||
          !core::EqualFoldASCII(*org, src.sender_organization_id)) {
        Reject("/supplier", "GATEWAY_SENDER_NOT_RECIPIENT",
               "The reply was not sent by the company this RFQ went to through the Gateway.");
      }
    }

    exchange::ParseResult<exchange::RFQ> rfq;
    if (early) {
      rfq.view = std::move(early->rfq);
    } else {
      std::string rfq_content = BytesText(issued->Bytes(0));
      try {
        rfq = exchange::ParseRFQ(rfq_content);
      } catch (const core::Error& e) {
        // A stored document that fails to parse is not the sender's mistake, so this is a plain
        // error and not a ReplyRejected with findings.
        throw core::Error("stored RFQ document no longer validates\n" + e.Text());
      }
      if (!rfq.ok()) throw core::Error("stored RFQ document no longer validates");
    }
    // Any finding stops the import before the first insert, and the whole list goes to the caller
    // at once.
    if (auto findings = exchange::Reconcile(*rfq.view, q); !findings.empty()) {
      throw ReplyRejected(std::move(findings));
    }

    // A manual reply can carry the time it really arrived; otherwise the clock decides. The
    // contact event below stores this time as occurred_at and takes the clock again for
    // recorded_at.
    const core::Time received_at = src.manual_received_at.value_or(clock_.Now());
    // Empty text becomes NULL. A file import thus has no sender organization, and a gateway import
    // has no confirming person.
    auto opt = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); };
    tx.Exec(
        "INSERT INTO rfq.replies (document_id, rfq_document_id, channel, sender_confirmed_by, "
        "content, content_sha256, received_by, received_at, sender_organization_id, "
        "sender_installation_id) "
        "VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6, $7, $8, $9, $10)",
        reply_id, rfq_id, src.channel, opt(src.sender_confirmed_by), database::Bytes(content),
        digest, src.received_by, received_at, opt(src.sender_organization_id),
        opt(src.sender_installation_id));

    if (manual) {
      // The evidence must belong to the same RFQ as the reply. Throwing here also rolls back the
      // reply inserted just above.
      if (src.manual_evidence_id &&
          !tx.QueryRow("SELECT 1 FROM rfq.reply_evidence "
                       "WHERE id = $1::uuid AND rfq_document_id = $2::uuid",
                       *src.manual_evidence_id, rfq_id)) {
        throw core::Error(ErrInvalidInput);
      }
      tx.Exec(
          "INSERT INTO rfq.manual_reply_details (reply_document_id, channel, source_note, "
          "evidence_id, received_at, recorded_by) "
          "VALUES ($1::uuid, $2, $3, $4::uuid, $5, $6)",
          reply_id, src.manual_channel, src.manual_note, src.manual_evidence_id, received_at,
          src.received_by);
      // A reply ends the waiting, so the planned follow-up date is cleared. The event below
      // records that change with follow_up_changed true and no next date, so the two statements
      // belong together.
      tx.Exec(
          "UPDATE rfq.issued_documents SET next_follow_up_on = NULL WHERE document_id = $1::uuid",
          rfq_id);
      tx.Exec(
          "INSERT INTO rfq.contact_events (id, document_id, kind, channel, contact_name, note, "
          "occurred_at, recorded_at, recorded_by, follow_up_changed, next_follow_up_on) "
          "VALUES ($1::uuid, $2::uuid, 'REPLY_RECEIVED', $3, $4, $5, $6, $7, $8, true, NULL)",
          core::Uuid::New(), rfq_id, src.manual_channel, src.manual_contact_name,
          src.manual_note, received_at, clock_.Now(), src.received_by);
    }
    return ReadStoredReply(tx, reply_id, content);
  });
}

// Returns every reply to the package's issued documents with full content, ordered by arrival. As
// a manual arrival time may lie in the past, this need not be the order of recording;
// record_sequence settles equal times.
std::vector<ReplySummary> Store::Replies(const core::Context& ctx, const core::Uuid& package_id) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    std::vector<ReplySummary> out;
    for (const auto& row :
         c.Exec(SummarySelect(true) +
                    "JOIN rfq.issued_documents d ON d.document_id = r.rfq_document_id "
                    "WHERE d.package_id = $1::uuid ORDER BY r.received_at, r.record_sequence",
                package_id)) {
      out.push_back(ScanReply(row));
    }
    return out;
  });
}

void Write(json::Writer& w, const ReplySummary& s) {
  // Absent values are written as null, so each key is present in every answer.
  auto opt = [&w](const std::optional<std::string>& v) {
    if (v) {
      w.String(*v);
    } else {
      w.Null();
    }
  };
  w.BeginObject()
      .Key("documentId").String(s.document_id.String())
      .Key("rfqDocumentId").String(s.rfq_document_id.String())
      .Key("channel").String(s.channel)
      .Key("senderConfirmedBy");
  opt(s.sender_confirmed_by);
  w.Key("receivedBy").String(s.received_by).Key("receivedAt");
  WriteTime(w, s.received_at);
  w.Key("duplicate").Bool(s.duplicate).Key("content");
  std::string content;
  AppendCompact(content, s.content);
  // The reply goes in as a JSON value and not as a quoted string. Raw adds the text as given, so
  // it has to be one complete value, which AppendCompact keeps by changing nothing but white space
  // and escapes.
  w.Raw(content);
  w.Key("manualChannel");
  opt(s.manual_channel);
  w.Key("sourceNote");
  opt(s.source_note);
  w.Key("evidenceId");
  opt(s.evidence_id ? std::optional(s.evidence_id->String()) : std::nullopt);
  w.EndObject();
}

}  // namespace rfq
