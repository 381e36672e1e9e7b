/*
 * Issues a package's RFQ as one numbered document per chosen supplier and serves the stored
 * documents afterwards. Issuing checks the draft before opening a transaction, then locks the
 * package row, compares the revision again, numbers and inserts the documents and runs the
 * caller's hook, so that they are kept together or not at all. The stored bytes are the basis of
 * later reading: export hands them out unchanged, while the content view, the CSV and single
 * attachments are parsed from them anew. Lists come from the table's columns and leave the content
 * alone.
 */
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/exchange/document.h"
#include "internal/platform/core/text.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/json/value.h"
#include "internal/rfq/document.h"
#include "internal/rfq/encode.h"
#include "internal/rfq/issued.h"
#include "internal/rfq/issued_csv.h"
#include "internal/transfer/transfer.h"

namespace rfq {
namespace {

// Seed of the day's numbering lock; seeds 0 and 1 key transfer and reply ids.
constexpr int64_t kIssueDaySeed = 2;

// The server-local date of the instant as YYYYMMDD.
std::string LocalDay(core::Time t) {
  core::ZonedTime z = core::InLocalZone(t);
  // Adding the offset before cutting to whole days gives the local date: 23:30 UTC on 1 January at
  // +08:00 becomes 07:30 on the 2nd, so the day ends in "0102". Without it the UTC date would come
  // out.
  auto local = std::chrono::floor<std::chrono::days>(z.instant + z.offset);
  std::chrono::year_month_day ymd{local};
  return fmt::format("{:04d}{:02d}{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Attachments created at the same instant are ordered by id, so repeated issues of a package read
// them in the same order. Their bytes become Base64 because JSON text cannot hold raw binary.
std::vector<AttachmentDoc> PackageAttachments(database::Pool& pool, const core::Context& ctx,
                                              const core::Uuid& package_id) {
  return pool.WithConn(ctx, [&](database::Conn& c) {
    std::vector<AttachmentDoc> out;
    for (const auto& row : c.Exec(
             "SELECT name, media_type, content FROM rfq.package_attachments "
             "WHERE package_id = $1::uuid ORDER BY created_at, id",
             package_id)) {
      std::vector<std::uint8_t> bytes = row.Bytes(2);
      out.push_back(AttachmentDoc{
          row.Text(0), row.Text(1),
          crypto::Base64Encode(crypto::Base64::kStd,
                               std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                bytes.size()))});
    }
    return out;
  });
}

// Takes the length from the vector, so zero bytes in the content do not cut it short.
std::string BytesText(const std::vector<std::uint8_t>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string StoredContent(database::Pool& pool, const core::Context& ctx, const core::Uuid& id) {
  auto row = pool.WithConn(ctx, [&](database::Conn& c) {
    return c.QueryRow("SELECT content FROM rfq.issued_documents WHERE document_id = $1::uuid",
                      id);
  });
  if (!row) throw core::Error(ErrNotFound);
  return BytesText(row->Bytes(0));
}

json::Value ParseStored(std::string_view content) {
  json::ParseOptions opts;
  // Stored documents are read with the exchange format's depth limit instead of the parser's
  // default.
  opts.max_depth = exchange::kMaxDocumentDepth;
  try {
    return json::Parse(content, opts);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("decode stored RFQ document", e);
  }
}

// Drops every attachment's content; the rest stays.
void StripAttachmentContent(json::Value& doc) {
  for (json::Member& m : doc.Members()) {
    // Only a top-level array of this name is touched; the same key deeper in the document, or a
    // value of another type, stays as it is.
    if (m.key != "attachments" || !m.value.IsArray()) continue;
    for (json::Value& a : m.value.Items()) {
      auto& members = a.Members();
      std::erase_if(members, [](const json::Member& am) { return am.key == "contentBase64"; });
    }
  }
}

// Reads by position, so the numbers must follow the column order of the SELECT in IssuedDocuments;
// a column added in the middle shifts those after it. Columns read through the Opt calls may be
// null.
IssuedDocument ReadSummary(const database::Row& row) {
  IssuedDocument d;
  d.document_id = row.Uuid(0);
  d.document_no = row.Text(1);
  d.supplier_name = row.Text(2);
  d.supplier_tax_id = row.Text(3);
  d.sha256 = row.Text(4);
  d.issued_by = row.Text(5);
  d.issued_at = row.Time(6);
  d.exported_at = row.OptTime(7);
  d.gateway_sent_at = row.OptTime(8);
  d.reply_count = row.Int64(9);
  d.next_follow_up_on = row.OptText(10);
  d.last_contact_kind = row.OptText(11);
  return d;
}

void OptTime(json::Writer& w, const std::optional<core::Time>& t) { w.Opt(t, WriteTime); }

void OptString(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.String(*s);
  } else {
    w.Null();
  }
}

}  // namespace

// Writes objects with their names in byte order at every depth, so the output does not depend on
// the order in which the names were stored. Arrays keep their order, since it carries meaning.
void WriteSorted(json::Writer& w, const json::Value& v) {
  if (v.IsArray()) {
    w.BeginArray();
    for (const json::Value& item : v.Items()) WriteSorted(w, item);
    w.EndArray();
  } else if (v.IsObject()) {
    std::vector<const json::Member*> members;
    for (const json::Member& m : v.Members()) members.push_back(&m);
    // Has to be stable: repeated names stay in document order, so the last of a run is the one
    // written. {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
    w.BeginObject();
    for (size_t i = 0; i < members.size(); ++i) {
      // A repeated name keeps its last value, as a decoded map does.
      if (i + 1 < members.size() && members[i + 1]->key == members[i]->key) continue;
      w.Key(members[i]->key);
      WriteSorted(w, members[i]->value);
    }
    w.EndObject();
  } else {
    json::WriteValue(w, v);
  }
}


std::vector<IssuedDocument> IssuedStore::Issue(const core::Context& ctx,
                                               const core::Uuid& package_id,
                                               int64_t expected_revision,
                                               const std::vector<int64_t>& supplier_indexes,
                                               const std::string& actor) {
  // Refuses early, before any document is prepared. It holds no lock, so the hook below repeats
  // the question and its answer decides.
  bool subcontract = pool_.WithConn(ctx, [&](database::Conn& c) {
    return c.QueryRow("SELECT 1 FROM sub.subcontracts WHERE package_id = $1::uuid", package_id)
        .has_value();
  });
  if (subcontract) throw core::Error(ErrSubcontractPackage);
  // A registration takes the package row lock too, so one that committed
  // after the check above is seen here, under that lock.
  return IssueWith(ctx, package_id, expected_revision, supplier_indexes, actor,
                   [&](const core::Context&, database::Tx& tx,
                       const std::vector<IssuedDocument>&) {
                     if (tx.QueryRow("SELECT 1 FROM sub.subcontracts WHERE package_id = $1::uuid",
                                     package_id)) {
                       // Leaves the transaction by exception, so the documents inserted just
                       // before are not kept.
                       throw core::Error(ErrSubcontractPackage);
                     }
                   });
}

std::vector<IssuedDocument> IssuedStore::IssueWith(const core::Context& ctx,
                                                   const core::Uuid& package_id,
                                                   int64_t expected_revision,
                                                   const std::vector<int64_t>& supplier_indexes,
                                                   const std::string& actor,
                                                   const IssueHook& hook) {
  // A blank name would only fail the column's check later.
  if (core::TrimSpace(actor).empty() || supplier_indexes.empty()) {
    throw core::Error(ErrInvalidInput);
  }
  Package pkg = packages_.GetPackage(ctx, package_id);
  // An early answer for a stale caller, without a lock. The comparison inside the transaction is
  // the binding one.
  if (pkg.revision != expected_revision) throw core::Error(ErrStaleRevision);
  Party buyer = packages_.BuyerProfile(ctx);
  if (auto problems = DraftProblems(pkg.input, buyer); !problems.empty()) {
    throw DocumentError("", std::move(problems));
  }
  std::vector<AttachmentDoc> attachments = PackageAttachments(pool_, ctx, package_id);
  // The column keeps microseconds; answer the time as later reads give it.
  core::Time now = std::chrono::floor<std::chrono::microseconds>(clock_.Now());
  // Taken from the same instant as issued_at, so the day in the number and the time of issue agree
  // even around midnight.
  std::string day = LocalDay(now);
  // The attachments are moved in here; the local vector must not be used afterwards.
  IssueDocuments documents(pkg.input, buyer, now, std::move(attachments));

  return pool_.InTx(ctx, [&](database::Tx& tx) {
    // Holds the package row until the transaction ends, so another issue of the same package waits
    // here. A matching revision also means that the package read above is still the current one.
    auto locked = tx.QueryRow("SELECT revision FROM rfq.packages WHERE id = $1::uuid FOR UPDATE",
                              package_id);
    if (!locked) throw core::Error(ErrNotFound);
    if (locked->Int64(0) != expected_revision) throw core::Error(ErrStaleRevision);

    // Concurrent issues of other packages on the same day would otherwise
    // count the same documents and collide on the number.
    std::string prefix = "RFQ-" + day + "-";
    // Must come before the count and lasts until the transaction ends. It is taken after the
    // package row; code that needs both locks has to keep that order, or two transactions could
    // wait for each other.
    tx.AdvisoryXactLockText(prefix, kIssueDaySeed);
    // With three documents already numbered today the count is 3 and the first new one gets 004.
    // This relies on the day's rows staying in the table, since the count stands in for the
    // highest number used.
    int64_t sequence =
        tx.QueryOne("SELECT count(*) FROM rfq.issued_documents WHERE document_no LIKE $1",
                    prefix + "%")
            .Int64(0);

    const auto& suppliers = pkg.input.suppliers;
    std::vector<IssuedDocument> issued;
    for (int64_t index : supplier_indexes) {
      // Checked inside the loop, so a bad index after good ones also undoes the inserts made
      // before it. An index given twice is not refused: that supplier gets two documents with
      // different numbers.
      if (index < 0 || index >= static_cast<int64_t>(suppliers.size())) {
        throw core::Error(ErrInvalidInput);
      }
      const Party& supplier = suppliers[static_cast<size_t>(index)];
      ++sequence;
      core::Uuid document_id = core::Uuid::New();
      // Three digits are the minimum width, not a limit: 7 is written as 007 and 1000 as 1000.
      std::string document_no = fmt::format("{}{:03d}", prefix, sequence);
      // The id and number are made first because they are written into the content.
      std::string content = documents.Write(document_id, document_no, supplier);

      IssuedDocument d;
      d.document_id = document_id;
      d.document_no = std::move(document_no);
      d.supplier_name = supplier.name;
      d.supplier_tax_id = supplier.tax_id;
      // Hashed from the very string that is stored below, so the hash matches what ExportDocument
      // later returns.
      d.sha256 = transfer::Hash(content);
      d.issued_by = actor;
      d.issued_at = now;
      // Prepared: it runs for every supplier of every issue.
      static const database::Prepared insert(
          "INSERT INTO rfq.issued_documents (document_id, document_no, package_id, "
          "supplier_name, supplier_tax_id, content, content_sha256, issued_by, issued_at) "
          "VALUES ($1::uuid, $2, $3::uuid, $4, $5, $6, $7, $8, $9)");
      tx.Exec(insert, d.document_id, d.document_no, package_id, d.supplier_name,
              d.supplier_tax_id, database::Bytes(content), d.sha256, d.issued_by, d.issued_at);
      issued.push_back(std::move(d));
    }
    // Runs after the last insert and before the commit, so it sees the complete list and can still
    // reject the issue by throwing. An empty hook is allowed.
    if (hook) hook(ctx, tx, issued);
    return issued;
  });
}

std::vector<IssuedDocument> IssuedStore::IssuedDocuments(const core::Context& ctx,
                                                         const core::Uuid& package_id) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    std::vector<IssuedDocument> out;
    // Documents of one issue share the same issued_at, so the number decides their order. The last
    // contact is the latest by occurrence, then by recording, then by id; it is null when there is
    // none.
    for (const auto& row : c.Exec(
             "SELECT d.document_id, d.document_no, d.supplier_name, d.supplier_tax_id, "
             "d.content_sha256, d.issued_by, d.issued_at, d.exported_at, d.gateway_sent_at, "
             "(SELECT count(*) FROM rfq.replies r WHERE r.rfq_document_id = d.document_id), "
             "to_char(d.next_follow_up_on, 'YYYY-MM-DD'), "
             "(SELECT e.kind FROM rfq.contact_events e WHERE e.document_id = d.document_id "
             " ORDER BY e.occurred_at DESC, e.recorded_at DESC, e.id DESC LIMIT 1) "
             "FROM rfq.issued_documents d WHERE d.package_id = $1::uuid "
             "ORDER BY d.issued_at, d.document_no",
             package_id)) {
      out.push_back(ReadSummary(row));
    }
    return out;
  });
}

DocumentFile IssuedStore::ExportDocument(const core::Context& ctx,
                                         const core::Uuid& document_id) {
  auto row = pool_.WithConn(ctx, [&](database::Conn& c) {
    // COALESCE keeps the time of the first export when a document is exported again. One statement
    // sets the mark and reads the content, and no returned row means the id is unknown.
    return c.QueryRow(
        "UPDATE rfq.issued_documents SET exported_at = COALESCE(exported_at, $2) "
        "WHERE document_id = $1::uuid RETURNING document_no, content",
        document_id, clock_.Now());
  });
  if (!row) throw core::Error(ErrNotFound);
  return DocumentFile{row->Text(0), BytesText(row->Bytes(1))};
}

// The result is written anew without attachment contents and with sorted names, so its bytes need
// not match the stored hash; ExportDocument gives the bytes that do.
std::string IssuedStore::IssuedContent(const core::Context& ctx,
                                       const core::Uuid& document_id) {
  json::Value doc = ParseStored(StoredContent(pool_, ctx, document_id));
  StripAttachmentContent(doc);
  std::string out;
  json::Writer w(out);
  WriteSorted(w, doc);
  return out;
}

IssuedAttachmentFile IssuedStore::IssuedAttachment(const core::Context& ctx,
                                                   const core::Uuid& document_id,
                                                   int64_t index) {
  json::Value doc = ParseStored(StoredContent(pool_, ctx, document_id));
  const json::Value* list = doc.Find("attachments");
  // A negative index is refused before the cast to size_t below, which would turn it into a huge
  // one. A document without an attachment list answers like an index past its end.
  if (list == nullptr || !list->IsArray() || index < 0 ||
      index >= static_cast<int64_t>(list->Items().size())) {
    throw core::Error(ErrNotFound);
  }
  const json::Value& a = list->Items()[static_cast<size_t>(index)];
  // A missing or non-text field means that the stored document is damaged, so it raises a plain
  // error instead of ErrNotFound.
  auto text = [&](std::string_view key) {
    const json::Value* v = a.Find(key);
    if (v == nullptr || !v->IsString()) {
      throw core::Error("decode stored RFQ attachment: missing " + std::string(key));
    }
    return v->Text();
  };
  std::string content;
  try {
    // The lookup of the field sits inside the try as well, so a missing contentBase64 is wrapped
    // just like undecodable text.
    content = crypto::Base64Decode(crypto::Base64::kStd, text("contentBase64"));
  } catch (const core::Error& e) {
    throw core::Error::Wrap("decode stored RFQ attachment", e);
  }
  return IssuedAttachmentFile{text("name"), text("mediaType"), std::move(content)};
}

DocumentFile IssuedStore::IssuedCSV(const core::Context& ctx, const core::Uuid& document_id) {
  json::Value doc = ParseStored(StoredContent(pool_, ctx, document_id));
  StripAttachmentContent(doc);
  std::string no;
  // A document without a textual number still gives its CSV, with an empty number.
  if (const json::Value* v = doc.Find("documentNo"); v != nullptr && v->IsString()) {
    no = v->Text();
  }
  return DocumentFile{no, WriteIssuedCSV(doc)};
}

// Unset times and texts are written as null instead of being left out, so a reader finds the same
// keys for each document.
void Write(json::Writer& w, const IssuedDocument& d) {
  w.BeginObject()
      .Key("documentId").String(d.document_id.String())
      .Key("documentNo").String(d.document_no)
      .Key("supplierName").String(d.supplier_name)
      .Key("supplierTaxId").String(d.supplier_tax_id)
      .Key("sha256").String(d.sha256)
      .Key("issuedBy").String(d.issued_by)
      .Key("issuedAt");
  WriteTime(w, d.issued_at);
  w.Key("exportedAt");
  OptTime(w, d.exported_at);
  w.Key("gatewaySentAt");
  OptTime(w, d.gateway_sent_at);
  w.Key("replyCount").Int(d.reply_count);
  w.Key("nextFollowUpOn");
  OptString(w, d.next_follow_up_on);
  w.Key("lastContactKind");
  OptString(w, d.last_contact_kind);
  w.EndObject();
}

}  // namespace rfq
