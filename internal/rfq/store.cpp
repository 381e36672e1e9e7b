/*
 * Stores request packages, with their node trees, suppliers and attachments, and the buyer's own
 * profile in PostgreSQL. Package input is checked in full before a transaction opens; WritePackage
 * then fills the package row and inserts the child rows, for both creating and saving. Two
 * counters track change: revision rises with each write of the package and guards against stale
 * saves, while content_revision rises when the fingerprinted content or the attachments change.
 * The node tree is flattened to numbered rows on writing and rebuilt from them on reading. Buyer
 * data is overlaid with the company binding whenever one exists.
 */
#include "internal/rfq/store.h"

#include <chrono>
#include <functional>
#include <limits>
#include <unordered_map>

#include "internal/platform/core/text.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/decimal/decimal.h"
#include "internal/rfq/values.h"

namespace rfq {
namespace {

std::string Trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }


bool StorableParty(const Party& p) {
  return core::StorableText(p.name) && core::StorableText(p.tax_id) && core::StorableText(p.contact_name) &&
         core::StorableText(p.phone) && core::StorableText(p.email);
}

Party TrimParty(const Party& p) {
  return Party{Trimmed(p.name), Trimmed(p.tax_id), Trimmed(p.contact_name), Trimmed(p.phone),
               Trimmed(p.email)};
}

// A group's quantity is not a line quantity, but it must still be a number
// the column takes (non-negative); otherwise the save would fail in the
// database instead of as bad input.
bool StorableGroupQuantity(const std::string& q) {
  // Text that does not parse yields an empty result, so it is refused here just like a negative
  // number; zero is accepted.
  auto d = decimal::Decimal::TryParse(q);
  return d && d->Sign() >= 0;
}

// Walks the tree depth first with one seen map for all branches, so an id used twice is caught
// even under different parents. The level limit also bounds the recursion here, in Flatten and in
// the rebuild on reading.
bool ValidNodes(const std::vector<Node>& nodes, std::unordered_map<core::Uuid, bool>& seen,
                size_t level = 1) {
  if (!nodes.empty() && level > kMaxNodeLevels) return false;
  for (const Node& n : nodes) {
    // A nil id must be refused because GetPackage uses the nil id as the key for top-level nodes.
    if (n.id.IsNil() || !seen.emplace(n.id, true).second) return false;
    if (!core::StorableText(n.item_no) || !core::StorableText(n.name) || !core::StorableText(n.specification) ||
        !core::StorableText(n.unit) || !core::StorableText(n.item_kind) || !core::StorableText(n.note) ||
        !core::StorableText(n.pcces_code) || !core::StorableText(n.pcces_resource_code)) {
      return false;
    }
    if (n.node_type == kNodeLine) {
      // Lines are leaves: GetPackage attaches children to groups only, so children below a line
      // would be lost on reading.
      if (!n.children.empty() || !IsItemKind(n.item_kind)) return false;
      if (n.quantity && !MatchesQuantity(*n.quantity)) return false;
    } else if (n.node_type == kNodeGroup) {
      if (n.quantity && !StorableGroupQuantity(*n.quantity)) return false;
      if (!ValidNodes(n.children, seen, level + 1)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// A unique violation (a node id another package uses) is bad input.
template <class F>
auto UniqueIsInvalid(F&& fn) {
  try {
    // The callable holds the whole transaction, so the error is translated after InTx has been
    // left. Errors other than a unique violation pass through unchanged.
    return fn();
  } catch (const core::Error& e) {
    if (e.Is(database::ErrUniqueViolation)) throw core::Error(ErrInvalidInput);
    throw;
  }
}

// One vector per column, all of equal length: index i across them describes one node. unnest in
// WritePackage zips them back into rows and would fill a shorter array with NULLs.
struct NodeColumns {
  std::vector<std::string> id, parent, position, node_type, item_no, name, specification,
      unit, quantity, item_kind, note, pcces_code, pcces_resource_code;
};

// Pre-order with one position counter from 1. Empty texts stand for NULL in
// the parent and quantity columns (neither can be empty otherwise).
void Flatten(const std::vector<Node>& nodes, const std::string& parent, int& position,
             NodeColumns& c) {
  for (const Node& n : nodes) {
    // position is shared by reference through the recursion. A group G with lines A and B,
    // followed by a line C, gives G=1, A=2, B=3, C=4.
    ++position;
    c.id.push_back(n.id.String());
    c.parent.push_back(parent);
    c.position.push_back(std::to_string(position));
    c.node_type.push_back(n.node_type);
    c.item_no.push_back(Trimmed(n.item_no));
    c.name.push_back(Trimmed(n.name));
    c.specification.push_back(Trimmed(n.specification));
    c.unit.push_back(Trimmed(n.unit));
    // An absent quantity becomes an empty text, which NULLIF in the insert turns into NULL.
    c.quantity.push_back(n.quantity.value_or(""));
    c.item_kind.push_back(n.item_kind);
    c.note.push_back(Trimmed(n.note));
    c.pcces_code.push_back(Trimmed(n.pcces_code));
    c.pcces_resource_code.push_back(Trimmed(n.pcces_resource_code));
    Flatten(n.children, n.id.String(), position, c);
  }
}

using database::TextArray;

}  // namespace

// Runs before any database work and reports every fault as the same ErrInvalidInput. Each step
// keeps the earlier result through "ok &&", so a failed check cannot be overwritten by a later
// one.
void CheckPackageInput(const PackageInput& in) {
  bool ok = !core::TrimSpace(in.title).empty();
  // The column is a 32-bit integer.
  ok = ok && (!in.requested_valid_days ||
              (*in.requested_valid_days > 0 &&
               *in.requested_valid_days <= std::numeric_limits<int32_t>::max()));
  ok = ok && core::StorableText(in.title) && core::StorableText(in.project_name) && core::StorableText(in.site_address) &&
       core::StorableText(in.requested_delivery) && core::StorableText(in.payment_terms) &&
       core::StorableText(in.delivery_terms) && core::StorableText(in.note);
  for (const Party& p : in.suppliers) ok = ok && StorableParty(p);
  // Starts empty for each call, so ids are compared within this input only; a clash with another
  // package shows up as a unique violation during the write.
  std::unordered_map<core::Uuid, bool> seen;
  ok = ok && ValidNodes(in.nodes, seen);
  if (!ok) throw core::Error(ErrInvalidInput);
}

// Fills an existing package row and adds its nodes and suppliers. It removes nothing, so the
// caller must have deleted the old child rows, and it runs in the caller's transaction. The input
// must have passed CheckPackageInput, since the casts in the SQL rely on it.
void WritePackage(database::Tx& tx, const core::Uuid& id, const PackageInput& in,
                  core::Time now) {
  // The revision is raised in the database, even when the new values equal the old ones.
  tx.Exec(
      "UPDATE rfq.packages SET title = $2, project_name = $3, site_address = $4, "
      "requested_delivery = $5, reply_due_at = $6, requested_valid_days = $7, "
      "payment_terms = $8, delivery_terms = $9, note = $10, revision = revision + 1, "
      "updated_at = $11 WHERE id = $1::uuid",
      id, Trimmed(in.title), Trimmed(in.project_name), Trimmed(in.site_address),
      Trimmed(in.requested_delivery), in.reply_due_at, in.requested_valid_days,
      Trimmed(in.payment_terms), Trimmed(in.delivery_terms), Trimmed(in.note), now);

  if (!in.nodes.empty()) {
    NodeColumns c;
    int position = 0;
    // An empty parent marks the top level and becomes NULL in the insert. The counter starts at 0
    // and is raised before use, so the first node gets 1.
    Flatten(in.nodes, "", position, c);
    // One statement; the parent references are checked at its end, when
    // every row is in.
    tx.Exec(
        "INSERT INTO rfq.package_nodes (id, package_id, parent_id, position, node_type, "
        "item_no, name, specification, unit, quantity, item_kind, note, pcces_code, "
        "pcces_resource_code) "
        "SELECT t.id::uuid, $1::uuid, NULLIF(t.parent, '')::uuid, t.pos::integer, t.node_type, "
        "t.item_no, t.name, t.specification, t.unit, NULLIF(t.quantity, '')::numeric, "
        "t.item_kind, t.note, t.pcces_code, t.pcces_resource_code "
        "FROM unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], "
        "$8::text[], $9::text[], $10::text[], $11::text[], $12::text[], $13::text[], "
        "$14::text[]) AS t(id, parent, pos, node_type, item_no, name, specification, unit, "
        "quantity, item_kind, note, pcces_code, pcces_resource_code)",
        id, TextArray(c.id), TextArray(c.parent), TextArray(c.position),
        TextArray(c.node_type), TextArray(c.item_no), TextArray(c.name),
        TextArray(c.specification), TextArray(c.unit), TextArray(c.quantity),
        TextArray(c.item_kind), TextArray(c.note), TextArray(c.pcces_code),
        TextArray(c.pcces_resource_code));
  }

  if (!in.suppliers.empty()) {
    std::vector<std::string> name, tax_id, contact, phone, email;
    for (const Party& raw : in.suppliers) {
      Party p = TrimParty(raw);
      name.push_back(p.name);
      tax_id.push_back(p.tax_id);
      contact.push_back(p.contact_name);
      phone.push_back(p.phone);
      email.push_back(p.email);
    }
    // WITH ORDINALITY numbers the rows from 1 in array order, which keeps the suppliers in the
    // order of the input.
    tx.Exec(
        "INSERT INTO rfq.package_suppliers (package_id, position, name, tax_id, "
        "contact_name, phone, email) "
        "SELECT $1::uuid, t.ord::integer, t.name, t.tax_id, t.contact_name, t.phone, t.email "
        "FROM unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[]) "
        "WITH ORDINALITY AS t(name, tax_id, contact_name, phone, email, ord)",
        id, TextArray(name), TextArray(tax_id), TextArray(contact), TextArray(phone),
        TextArray(email));
  }
}

// Throws when the package has an award that is not revoked or a closure that is not reopened. An
// award is reported first if both exist.
void RejectAwarded(database::Tx& tx, const core::Uuid& id) {
  // Locks the subcontract rows before looking, so a transaction that already holds them must
  // finish before the check below runs. The locks last until the caller's transaction ends.
  tx.Exec("SELECT 1 FROM sub.subcontracts WHERE package_id = $1::uuid FOR UPDATE", id);
  database::Row row = tx.QueryOne(
      "SELECT EXISTS (SELECT 1 FROM sub.awards WHERE package_id = $1::uuid "
      "AND revoked_at IS NULL), "
      "EXISTS (SELECT 1 FROM sub.closures WHERE package_id = $1::uuid "
      "AND reopened_at IS NULL)",
      id);
  if (row.Bool(0)) throw core::Error(ErrAwarded);
  if (row.Bool(1)) throw core::Error(ErrClosed);
}

// Builds one JSON text from the package fields and the nodes in position order, for comparison
// before and after a write. Suppliers, attachments, revisions and timestamps are left out, so
// changing only a supplier yields the same text. Node ids are included: replacing a node by an
// equal one with a new id counts as a change.
std::string ContentFingerprint(database::Tx& tx, const core::Uuid& id) {
  auto row = tx.QueryRow(
      "SELECT json_build_array(p.title, p.project_name, p.site_address, "
      "p.requested_delivery, p.reply_due_at, p.requested_valid_days, p.payment_terms, "
      "p.delivery_terms, p.note, "
      "COALESCE((SELECT json_agg(json_build_array(n.id, n.parent_id, n.position, "
      "n.node_type, n.item_no, n.name, n.specification, n.unit, n.quantity, n.item_kind, "
      "n.note, n.pcces_code, n.pcces_resource_code) ORDER BY n.position) "
      "FROM rfq.package_nodes n WHERE n.package_id = p.id), '[]'::json))::text "
      "FROM rfq.packages p WHERE p.id = $1::uuid",
      id);
  if (!row) throw core::Error(ErrNotFound);
  return row->Text(0);
}

// Does not report a missing package, so callers establish first that it exists. It belongs in the
// same transaction as the change it records.
void BumpContentRevision(database::Tx& tx, const core::Uuid& id) {
  tx.Exec("UPDATE rfq.packages SET content_revision = content_revision + 1 WHERE id = $1::uuid",
          id);
}

// floor drops the finer digits: 1.2345678 s becomes 1.234567 s.
core::Time Store::Now() const {
  // The database keeps microseconds; answers and stored rows then agree.
  return std::chrono::floor<std::chrono::microseconds>(clock_.Now());
}

std::vector<PackageSummary> Store::ListPackages(const core::Context& ctx) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    std::vector<PackageSummary> out;
    for (const auto& row :
         c.Exec("SELECT id, title, updated_at FROM rfq.packages ORDER BY updated_at DESC")) {
      out.push_back({core::Uuid::Parse(row.Text(0)), row.Text(1), row.Time(2)});
    }
    return out;
  });
}

// Inserts a bare row first, because WritePackage only updates. The row starts at revision 0 and
// WritePackage raises it, so a new package is returned to readers with revision 1.
core::Uuid Store::CreatePackage(const core::Context& ctx, const PackageInput& in,
                                const core::Uuid& created_by) {
  CheckPackageInput(in);
  core::Uuid id = core::Uuid::New();
  core::Time now = Now();
  std::optional<core::Uuid> creator;
  // A nil creator is stored as NULL instead of an all-zero id.
  if (!created_by.IsNil()) creator = created_by;
  UniqueIsInvalid([&] {
    pool_.InTx(ctx, [&](database::Tx& tx) {
      tx.Exec(
          "INSERT INTO rfq.packages (id, title, project_name, site_address, "
          "requested_delivery, reply_due_at, requested_valid_days, payment_terms, "
          "delivery_terms, note, revision, created_at, updated_at, created_by_user_id) "
          "VALUES ($1::uuid, $2, '', '', '', NULL, NULL, '', '', '', 0, $3, $3, $4::uuid)",
          id, Trimmed(in.title), now, creator);
      WritePackage(tx, id, in, now);
    });
  });
  return id;
}

// Replaces the package's fields, nodes and suppliers as a whole; whatever the input leaves out is
// gone afterwards. Checks come in a fixed order: input, existence, revision, then award or
// closure.
void Store::SavePackage(const core::Context& ctx, const core::Uuid& id,
                        int64_t expected_revision, const PackageInput& in) {
  CheckPackageInput(in);
  core::Time now = Now();
  UniqueIsInvalid([&] {
    pool_.InTx(ctx, [&](database::Tx& tx) {
      // FOR UPDATE makes saves of one package take turns. If two editors both expect revision 5,
      // the second waits here until the first transaction ends, so both cannot pass the revision
      // check on the same state.
      auto row =
          tx.QueryRow("SELECT revision FROM rfq.packages WHERE id = $1::uuid FOR UPDATE", id);
      if (!row) throw core::Error(ErrNotFound);
      if (row->Int64(0) != expected_revision) throw core::Error(ErrStaleRevision);
      RejectAwarded(tx, id);
      // Must be read before the deletes below, or there would be no old content to compare with.
      std::string before = ContentFingerprint(tx, id);
      // Old nodes go first because the input usually brings the same ids back; inserting them
      // beside the old rows would be a unique violation.
      tx.Exec("DELETE FROM rfq.package_nodes WHERE package_id = $1::uuid", id);
      tx.Exec("DELETE FROM rfq.package_suppliers WHERE package_id = $1::uuid", id);
      WritePackage(tx, id, in, now);
      // Compares stored values after trimming, so adding a blank at the end of a title raises
      // revision but not content_revision.
      if (ContentFingerprint(tx, id) != before) BumpContentRevision(tx, id);
    });
  });
}

// Reads the package with several queries in one repeatable-read transaction, so they share one
// snapshot: a save committed in between cannot pair an old head with new nodes.
Package Store::GetPackage(const core::Context& ctx, const core::Uuid& id) {
  return pool_.InTx(
      ctx,
      [&](database::Tx& tx) {
        auto head = tx.QueryRow(
            "SELECT revision, content_revision, title, project_name, site_address, "
            "requested_delivery, reply_due_at, requested_valid_days, payment_terms, "
            "delivery_terms, note, created_at, updated_at "
            "FROM rfq.packages WHERE id = $1::uuid",
            id);
        if (!head) throw core::Error(ErrNotFound);
        Package p;
        p.id = id;
        p.revision = head->Int64(0);
        p.content_revision = head->Int64(1);
        PackageInput& in = p.input;
        in.title = head->Text(2);
        in.project_name = head->Text(3);
        in.site_address = head->Text(4);
        in.requested_delivery = head->Text(5);
        in.reply_due_at = head->OptTime(6);
        in.requested_valid_days = head->OptInt64(7);
        in.payment_terms = head->Text(8);
        in.delivery_terms = head->Text(9);
        in.note = head->Text(10);
        p.created_at = head->Time(11);
        p.updated_at = head->Time(12);

        // Pre-order positions: a parent always comes before its children.
        std::vector<Node> flat;
        // Maps a parent id to the indexes of its children in flat, in position order. Indexes stay
        // valid while flat grows, whereas pointers could dangle when the vector reallocates.
        std::unordered_map<core::Uuid, std::vector<size_t>> children;
        for (const auto& row : tx.Exec(
                 "SELECT id, parent_id, node_type, item_no, name, specification, unit, "
                 "quantity::text, item_kind, note, pcces_code, pcces_resource_code "
                 "FROM rfq.package_nodes WHERE package_id = $1::uuid ORDER BY position",
                 id)) {
          Node n;
          n.id = core::Uuid::Parse(row.Text(0));
          auto parent = row.OptText(1);
          n.node_type = row.Text(2);
          n.item_no = row.Text(3);
          n.name = row.Text(4);
          n.specification = row.Text(5);
          n.unit = row.Text(6);
          n.quantity = row.OptText(7);
          n.item_kind = row.Text(8);
          n.note = row.Text(9);
          n.pcces_code = row.Text(10);
          n.pcces_resource_code = row.Text(11);
          // Nodes without a parent are filed under the nil id, which no stored node uses because
          // ValidNodes refuses it.
          children[parent ? core::Uuid::Parse(*parent) : core::Uuid()].push_back(flat.size());
          flat.push_back(std::move(n));
        }
        // A std::function is used so that the lambda can call itself by name. It starts from the
        // nil id and descends into groups.
        std::function<std::vector<Node>(const core::Uuid&)> build =
            [&](const core::Uuid& parent) {
              std::vector<Node> out;
              auto it = children.find(parent);
              if (it == children.end()) return out;
              for (size_t i : it->second) {
                // Moving out of flat works because each index was filed under one parent only, so
                // no element is visited twice. flat must not be read afterwards.
                Node n = std::move(flat[i]);
                if (n.node_type == kNodeGroup) n.children = build(n.id);
                out.push_back(std::move(n));
              }
              return out;
            };
        in.nodes = build(core::Uuid());

        for (const auto& row : tx.Exec(
                 "SELECT name, tax_id, contact_name, phone, email FROM rfq.package_suppliers "
                 "WHERE package_id = $1::uuid ORDER BY position",
                 id)) {
          in.suppliers.push_back(
              Party{row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4)});
        }
        // octet_length gives the size without sending the file contents to the client.
        for (const auto& row : tx.Exec(
                 "SELECT id, name, media_type, octet_length(content), sha256, created_at "
                 "FROM rfq.package_attachments WHERE package_id = $1::uuid "
                 "ORDER BY created_at",
                 id)) {
          p.attachments.push_back(Attachment{core::Uuid::Parse(row.Text(0)), row.Text(1),
                                             row.Text(2), row.Int64(3), row.Text(4),
                                             row.Time(5)});
        }
        return p;
      },
      {.isolation = database::Isolation::kRepeatableRead, .read_only = true});
}

// A foreign key violation means other rows still refer to the package, and the caller gets
// ErrHasIssuedDocuments; no affected row means the id is unknown.
void Store::DeletePackage(const core::Context& ctx, const core::Uuid& id) {
  pool_.WithConn(ctx, [&](database::Conn& c) {
    database::Result r;
    try {
      r = c.Exec("DELETE FROM rfq.packages WHERE id = $1::uuid", id);
    } catch (const core::Error& e) {
      if (e.Is(database::ErrForeignKeyViolation)) throw core::Error(ErrHasIssuedDocuments);
      throw;
    }
    if (r.AffectedRows() == 0) throw core::Error(ErrNotFound);
  });
}

// Validates, hashes and stamps the file before opening the transaction, which keeps that work out
// of it. The returned record carries the same values as the stored row.
Attachment Store::AddAttachment(const core::Context& ctx, const core::Uuid& package_id,
                                std::string_view name, std::string_view media_type,
                                std::string_view content) {
  Attachment a;
  a.name = Trimmed(name);
  if (a.name.empty() || content.empty() || !core::StorableText(a.name) || !core::StorableText(media_type)) {
    throw core::Error(ErrInvalidInput);
  }
  // A file of exactly kMaxAttachmentBytes is still accepted.
  if (content.size() > kMaxAttachmentBytes) throw core::Error(ErrTooLarge);
  a.id = core::Uuid::New();
  a.media_type = std::string(media_type);
  a.size = static_cast<int64_t>(content.size());
  a.sha256 = crypto::Sha256Hex(content);
  a.created_at = Now();
  // Selecting from rfq.packages inserts nothing when the package is missing, so that case appears
  // as zero affected rows and becomes ErrNotFound.
  pool_.InTx(ctx, [&](database::Tx& tx) {
    auto r = tx.Exec(
        "INSERT INTO rfq.package_attachments (id, package_id, name, media_type, content, "
        "sha256, created_at) "
        "SELECT $1::uuid, id, $3, $4, $5, $6, $7 FROM rfq.packages WHERE id = $2::uuid",
        a.id, package_id, a.name, a.media_type, database::Bytes(content), a.sha256,
        a.created_at);
    if (r.AffectedRows() == 0) throw core::Error(ErrNotFound);
    // Only content_revision rises, so an editor with the package open can still save with the
    // revision it has loaded.
    BumpContentRevision(tx, package_id);
  });
  return a;
}

AttachmentFile Store::AttachmentContent(const core::Context& ctx, const core::Uuid& package_id,
                                        const core::Uuid& attachment_id) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    // Both ids must match, so an attachment id paired with another package is reported as not
    // found.
    auto row = c.QueryRow(
        "SELECT name, media_type, sha256, created_at, content "
        "FROM rfq.package_attachments WHERE package_id = $1::uuid AND id = $2::uuid",
        package_id, attachment_id);
    if (!row) throw core::Error(ErrNotFound);
    AttachmentFile f;
    std::vector<uint8_t> bytes = row->Bytes(4);
    f.content.assign(bytes.begin(), bytes.end());
    // The size is taken from the bytes just read, not from a separate column.
    f.attachment = Attachment{attachment_id, row->Text(0), row->Text(1),
                              static_cast<int64_t>(f.content.size()), row->Text(2),
                              row->Time(3)};
    return f;
  });
}

void Store::DeleteAttachment(const core::Context& ctx, const core::Uuid& package_id,
                             const core::Uuid& attachment_id) {
  pool_.InTx(ctx, [&](database::Tx& tx) {
    auto r = tx.Exec(
        "DELETE FROM rfq.package_attachments WHERE package_id = $1::uuid AND id = $2::uuid",
        package_id, attachment_id);
    if (r.AffectedRows() == 0) throw core::Error(ErrNotFound);
    BumpContentRevision(tx, package_id);
  });
}

// Compares what this package requests from each source line with what other packages request from
// the same line. In the query, "live" holds the source rows whose node still exists and "other"
// narrows them to other packages sharing a source line. The sum falls back to 0 and the revision
// list to an empty array when nobody else uses the line. The last column is true when the same
// work item appears in this package at a different level.
std::vector<SourcePlan> Store::PackagePlanning(const core::Context& ctx, const core::Uuid& id) {
  // Source rows count only while their node exists in their own package.
  static constexpr std::string_view kQuery =
      "WITH live AS ("
      "  SELECT s.*, n.position FROM rfq.package_line_sources s "
      "  JOIN rfq.package_nodes n ON n.id = s.node_id AND n.package_id = s.package_id), "
      "other AS ("
      "  SELECT o.* FROM live o WHERE o.package_id <> $1::uuid AND o.source_line_id IN "
      "  (SELECT source_line_id FROM rfq.package_line_sources WHERE package_id = $1::uuid)) "
      "SELECT h.node_id, h.source_sheet_id, h.source_sheet_revision, h.source_line_id, "
      "h.source_line_revision, h.line_level, h.name, h.specification, h.unit, "
      "h.confirmed_quantity::text, h.requested_quantity::text, "
      "COALESCE((SELECT sum(o.requested_quantity) FROM other o "
      "  WHERE o.source_line_id = h.source_line_id), 0)::text, "
      "COALESCE((SELECT array_agg(DISTINCT o.source_line_revision "
      "  ORDER BY o.source_line_revision) FROM other o "
      "  WHERE o.source_line_id = h.source_line_id "
      "  AND o.source_line_revision <> h.source_line_revision), '{}'::integer[]), "
      "(h.work_item_ref IS NOT NULL AND EXISTS (SELECT 1 FROM live w "
      "  WHERE w.package_id = h.package_id AND w.work_item_ref = h.work_item_ref "
      "  AND w.line_level <> h.line_level)) "
      "FROM live h WHERE h.package_id = $1::uuid ORDER BY h.position, h.name";
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    std::vector<SourcePlan> out;
    for (const auto& row : c.Exec(kQuery, id)) {
      SourcePlan s;
      s.node_id = core::Uuid::Parse(row.Text(0));
      s.source_sheet_id = core::Uuid::Parse(row.Text(1));
      s.source_sheet_revision = row.Int64(2);
      s.source_line_id = core::Uuid::Parse(row.Text(3));
      s.source_line_revision = row.Int64(4);
      s.level = row.Text(5);
      s.name = row.Text(6);
      s.specification = row.Text(7);
      s.unit = row.Text(8);
      s.confirmed_quantity = row.Text(9);
      s.requested_here = row.Text(10);
      s.planned_elsewhere = row.Text(11);
      // Lists the differing source line revisions used by other packages, without duplicates and
      // in ascending order.
      for (const auto& r : row.TextArray(12)) s.other_revisions.push_back(std::stoll(r));
      s.work_item_overlap = row.Bool(13);
      // With 100 confirmed, 30 requested here and 50 elsewhere, 20 remain. The result is not
      // clamped: 80 elsewhere gives -10, which shows that more is planned than confirmed.
      s.remaining = (decimal::Decimal::Parse(s.confirmed_quantity) -
                     decimal::Decimal::Parse(s.requested_here) -
                     decimal::Decimal::Parse(s.planned_elsewhere))
                        .String();
      out.push_back(std::move(s));
    }
    return out;
  });
}

// A missing binding is a normal state and gives an empty value, which WithCompanyIdentity
// recognises by its empty InstallationID. Other errors are passed on, so a failed load is not
// mistaken for "no company".
companyconnection::CompanyBinding Store::CompanyIdentity(const core::Context& ctx) {
  try {
    return bindings_.Load(ctx);
  } catch (const core::Error& e) {
    if (e.Is(companyconnection::ErrCompanyBindingNotFound)) return {};
    throw;
  }
}

namespace {

// With a binding, the company's name always replaces the stored one, but the tax id only if the
// binding has one. Contact name, phone and email stay as entered.
Party WithCompanyIdentity(Party p, const companyconnection::CompanyBinding& b) {
  if (!b.InstallationID.empty()) {
    p.name = b.OrganizationName;
    if (!b.TaxID.empty()) p.tax_id = b.TaxID;
  }
  return p;
}

}  // namespace

// Returns the effective profile together with two flags: whether a binding exists, and whether it
// has a tax id. With no saved row the party starts out empty, and the overlay can still fill in
// the name.
BuyerProfileView Store::BuyerProfileWithSource(const core::Context& ctx) {
  Party stored = pool_.WithConn(ctx, [&](database::Conn& c) {
    auto row = c.QueryRow(
        "SELECT name, tax_id, contact_name, phone, email FROM rfq.buyer_profile");
    if (!row) return Party{};
    return Party{row->Text(0), row->Text(1), row->Text(2), row->Text(3), row->Text(4)};
  });
  // Loaded after the lambda has returned, so the binding lookup does not run while this method is
  // using a pooled connection.
  companyconnection::CompanyBinding b = CompanyIdentity(ctx);
  return BuyerProfileView{WithCompanyIdentity(std::move(stored), b), !b.InstallationID.empty(),
                          !b.TaxID.empty()};
}

Party Store::BuyerProfile(const core::Context& ctx) { return BuyerProfileWithSource(ctx).party; }

// Overlays the company identity before writing, so a submitted name is replaced when a binding
// exists and the stored row agrees with what BuyerProfile returns at that time.
void Store::SaveBuyerProfile(const core::Context& ctx, const Party& party) {
  if (!StorableParty(party)) throw core::Error(ErrInvalidInput);
  Party p = WithCompanyIdentity(TrimParty(party), CompanyIdentity(ctx));
  pool_.WithConn(ctx, [&](database::Conn& c) {
    // The key is always true, so a second save conflicts with the first row and updates it; the
    // table keeps one profile.
    c.Exec(
        "INSERT INTO rfq.buyer_profile (singleton, name, tax_id, contact_name, phone, email) "
        "VALUES (true, $1, $2, $3, $4, $5) ON CONFLICT (singleton) DO UPDATE SET "
        "name = EXCLUDED.name, tax_id = EXCLUDED.tax_id, "
        "contact_name = EXCLUDED.contact_name, phone = EXCLUDED.phone, email = EXCLUDED.email",
        p.name, p.tax_id, p.contact_name, p.phone, p.email);
  });
}

}  // namespace rfq
