// Reception of demand transfers: a draft package per transfer id.
#include <limits>
#include <set>

#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/text.h"
#include "internal/platform/json/value.h"
#include "internal/rfq/store.h"
#include "internal/rfq/values.h"

namespace rfq {
namespace {

// A transfer as decoded leniently, the way a plain decoder reads it: member
// names match without regard to case, unknown members are ignored, null and
// missing members stay empty, a wrong type fails.
struct ReceivedLine {
  // A missing or null id stays nil here, and ValidTransfer refuses nil ids, so an absent member is
  // caught after decoding and not during it.
  core::Uuid source_line_id;
  int64_t source_line_revision = 0;
  std::string level, name, specification, unit, confirmed_quantity, requested_quantity, scope,
      confirmed_by;
  bool has_confirmed_at = false;
  // Kept optional so that a line without a reference is told apart from one with an id. The insert
  // stores the absent case as NULL.
  std::optional<core::Uuid> work_item_ref;
};

struct Received {
  core::Uuid transfer_id;
  core::Uuid source_sheet_id;
  std::string source_sheet_title;
  int64_t source_revision = 0;
  std::vector<ReceivedLine> lines;
};

// Decoding and validation both fail through here, so a caller sees one error kind whatever was
// wrong with the content.
[[noreturn]] void Invalid() { throw core::Error(transfer::ErrInvalid); }

// Calls `on` for each member; a later member of the same name wins, as it
// overwrites the earlier one.
template <class F>
void EachMember(const json::Value& v, F&& on) {
  // A null document or line counts as an object without members. Its ids stay nil, so
  // ValidTransfer refuses it later.
  if (v.IsNull()) return;
  if (!v.IsObject()) Invalid();
  for (const auto& m : v.Members()) {
    // The callback gets the folded key, so callers must compare it with FoldName of the expected
    // name and not with the plain spelling.
    on(json::FoldName(m.key), m.value);
  }
}

// Null leaves `out` as it was. With "name":"a" followed by "name":null the result is still "a",
// because the second call returns before assigning.
void ReadString(const json::Value& v, std::string& out) {
  if (v.IsNull()) return;
  if (!v.IsString()) Invalid();
  out = v.Text();
}

void ReadUuid(const json::Value& v, core::Uuid& out) {
  if (v.IsNull()) return;
  if (!v.IsString()) Invalid();
  try {
    out = core::Uuid::Parse(v.Text());
  } catch (const core::Error&) {
    Invalid();
  }
}

void ReadInt(const json::Value& v, int64_t& out) {
  if (v.IsNull()) return;
  if (!v.IsNumber()) Invalid();
  // Works on the literal text of the number, so nothing is rounded through a floating type on the
  // way.
  const std::string& t = v.Text();
  size_t used = 0;
  try {
    out = std::stoll(t, &used);
  } catch (const std::exception&) {
    Invalid();
  }
  // stoll stops at the first character it can't use. For 1.5 it reads 1 and sets `used` to 1 while
  // the text has 3 characters, so the fraction is refused instead of cut off. Values beyond 64
  // bits throw above.
  if (used != t.size()) Invalid();
}

// Only whether a time was given matters; the zero time counts as none.
void ReadTime(const json::Value& v, bool& present) {
  if (v.IsNull()) return;
  if (!v.IsString()) Invalid();
  core::Time t;
  try {
    t = core::ParseRFC3339(v.Text()).instant;
  } catch (const core::Error&) {
    Invalid();
  }
  present = t != core::kZeroTime;
}

ReceivedLine ReadLine(const json::Value& v) {
  ReceivedLine l;
  EachMember(v, [&](const std::string& k, const json::Value& m) {
    if (k == json::FoldName("sourceLineId")) ReadUuid(m, l.source_line_id);
    else if (k == json::FoldName("sourceLineRevision")) ReadInt(m, l.source_line_revision);
    else if (k == json::FoldName("level")) ReadString(m, l.level);
    else if (k == json::FoldName("name")) ReadString(m, l.name);
    else if (k == json::FoldName("specification")) ReadString(m, l.specification);
    else if (k == json::FoldName("unit")) ReadString(m, l.unit);
    else if (k == json::FoldName("confirmedQuantity")) ReadString(m, l.confirmed_quantity);
    else if (k == json::FoldName("requestedQuantity")) ReadString(m, l.requested_quantity);
    else if (k == json::FoldName("scope")) ReadString(m, l.scope);
    else if (k == json::FoldName("confirmedBy")) ReadString(m, l.confirmed_by);
    else if (k == json::FoldName("confirmedAt")) {
      // Cleared first because ReadTime returns early on null. A repeated member with null
      // therefore removes an earlier time, where the text members would keep theirs.
      l.has_confirmed_at = false;
      ReadTime(m, l.has_confirmed_at);
    } else if (k == json::FoldName("workItemRef")) {
      // Returning leaves the callback, not ReadLine. Without this check a null would become a nil
      // id in work_item_ref instead of no reference.
      if (m.IsNull()) return;
      core::Uuid ref;
      ReadUuid(m, ref);
      l.work_item_ref = ref;
    }
  });
  return l;
}

Received Decode(std::string_view content) {
  json::Value doc;
  try {
    json::ParseOptions opts;
    // The parser must let repeated names through, since EachMember settles them by taking the
    // later one.
    opts.detect_duplicates = false;
    opts.max_depth = json::kMaxDepthLimit;
    doc = json::Parse(content, opts);
  } catch (const core::Error&) {
    Invalid();
  }
  Received t;
  EachMember(doc, [&](const std::string& k, const json::Value& m) {
    if (k == json::FoldName("transferId")) ReadUuid(m, t.transfer_id);
    else if (k == json::FoldName("sourceSheetId")) ReadUuid(m, t.source_sheet_id);
    else if (k == json::FoldName("sourceSheetTitle")) ReadString(m, t.source_sheet_title);
    else if (k == json::FoldName("sourceRevision")) ReadInt(m, t.source_revision);
    else if (k == json::FoldName("lines")) {
      if (m.IsNull()) {
        t.lines.clear();
        return;
      }
      if (!m.IsArray()) Invalid();
      // Emptied before filling, so a repeated "lines" member replaces the earlier list and does
      // not append to it.
      t.lines.clear();
      for (const auto& item : m.Items()) t.lines.push_back(ReadLine(item));
    } else if (k == json::FoldName("initiatedAt")) {
      // The value is dropped, but reading it still refuses a transfer whose time is malformed or
      // not a string.
      bool ignored = false;
      ReadTime(m, ignored);
    }
  });
  return t;
}

bool Blank(std::string_view s) { return core::TrimSpace(s).empty(); }

// Texts go to the database as they are; a NUL byte cannot.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Runs before the transaction opens, so a refused transfer takes no lock and writes no row. It
// also keeps out values that the SQL casts further down could not take.
bool ValidTransfer(const Received& t) {
  // Revisions are decoded as 64-bit but cast to integer in the insert. The upper bound turns
  // 2147483648 into ErrInvalid here instead of a database error there.
  if (t.transfer_id.IsNil() || t.source_sheet_id.IsNil() || t.source_revision <= 0 ||
      t.source_revision > std::numeric_limits<int32_t>::max() || t.lines.empty() ||
      HasNul(t.source_sheet_title)) {
    return false;
  }
  std::set<core::Uuid> seen;
  for (const auto& l : t.lines) {
    // insert reports false when the id is already in the set, so two lines citing the same source
    // line refuse the whole transfer.
    if (l.source_line_id.IsNil() || !seen.insert(l.source_line_id).second) return false;
    if (l.source_line_revision <= 0 ||
        l.source_line_revision > std::numeric_limits<int32_t>::max()) {
      return false;
    }
    if (l.level != "WORK_ITEM" && l.level != "RESOURCE") return false;
    // confirmed_by and the confirmation time are required but not stored, which is why
    // confirmed_by is absent from the NUL check below.
    if (Blank(l.name) || Blank(l.unit) || Blank(l.confirmed_by) || !l.has_confirmed_at) {
      return false;
    }
    if (!MatchesSourceQuantity(l.confirmed_quantity)) return false;
    // Zero is detected on the text. "0.00" consists of zeros and a point, so nothing else is found
    // and it is refused; "0.50" stops at the 5 and passes.
    if (!MatchesQuantity(l.requested_quantity) ||
        l.requested_quantity.find_first_not_of("0.") == std::string::npos) {
      return false;
    }
    if (HasNul(l.name) || HasNul(l.specification) || HasNul(l.unit) || HasNul(l.scope)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Decodes, checks and hashes first, then does the database work in one transaction. Returns the
// new package's id, or the recorded one when the same bytes came before.
core::Uuid Store::ReceiveTransfer(const core::Context& ctx, std::string_view content) {
  Received t = Decode(content);
  if (!ValidTransfer(t)) Invalid();
  // Taken over the raw bytes, not the decoded values, so the same data spelled differently counts
  // as different content.
  std::string digest = transfer::Hash(content);

  return pool_.InTx(ctx, [&](database::Tx& tx) {
    // Held until the transaction ends. A second delivery of the same id waits here, then finds the
    // row written by the first and does not build another package.
    tx.AdvisoryXactLockText(t.transfer_id.String(), 0);
    if (auto seen = tx.QueryRow(
            "SELECT content_sha256, package_id FROM rfq.received_transfers "
            "WHERE transfer_id = $1::uuid",
            t.transfer_id)) {
      if (seen->Text(0) != digest) throw core::Error(transfer::ErrConflict);
      // Answers from the receipt without looking the package up, so a repeat gets the same id even
      // after the package was deleted.
      return core::Uuid::Parse(seen->Text(1));
    }

    PackageInput in;
    in.title = std::string(core::TrimSpace(t.source_sheet_title)) + " r" + std::to_string(t.source_revision);
    std::vector<std::string> node_ids;
    for (size_t i = 0; i < t.lines.size(); ++i) {
      const ReceivedLine& l = t.lines[i];
      Node n;
      n.id = core::Uuid::New();
      n.node_type = std::string(kNodeLine);
      n.item_no = std::to_string(i + 1);
      n.name = l.name;
      n.specification = l.specification;
      n.unit = l.unit;
      n.quantity = l.requested_quantity;
      n.note = l.scope;
      // Must come before the move below. It also keeps node_ids in the order of t.lines, which the
      // unnest further down relies on to pair each node with its source line.
      node_ids.push_back(n.id.String());
      in.nodes.push_back(std::move(n));
    }

    core::Uuid package_id = core::Uuid::New();
    core::Time now = Now();
    // The row starts at revision 0 and names no creating user, since a transfer has none.
    tx.Exec(
        "INSERT INTO rfq.packages (id, title, project_name, site_address, "
        "requested_delivery, reply_due_at, requested_valid_days, payment_terms, "
        "delivery_terms, note, revision, created_at, updated_at) "
        "VALUES ($1::uuid, $2, '', '', '', NULL, NULL, '', '', '', 0, $3, $3)",
        package_id, in.title, now);
    WritePackage(tx, package_id, in, now);

    // One array per column and one entry per line. unnest joins them by position, so every array
    // must get exactly one value in each pass of the loop.
    std::vector<std::string> line_ids, line_revisions, levels, names, specifications, units,
        confirmed, requested, scopes, work_items;
    for (const auto& l : t.lines) {
      line_ids.push_back(l.source_line_id.String());
      line_revisions.push_back(std::to_string(l.source_line_revision));
      levels.push_back(l.level);
      names.push_back(l.name);
      specifications.push_back(l.specification);
      units.push_back(l.unit);
      confirmed.push_back(l.confirmed_quantity);
      requested.push_back(l.requested_quantity);
      scopes.push_back(l.scope);
      // Empty text stands for no reference. NULLIF turns it into NULL before the uuid cast, which
      // would fail on an empty string.
      work_items.push_back(l.work_item_ref ? l.work_item_ref->String() : "");
    }
    using database::TextArray;
    // Stores the lines as they were received, apart from the package's editable nodes, in a single
    // statement however many lines there are.
    tx.Exec(
        "INSERT INTO rfq.package_line_sources (package_id, node_id, transfer_id, "
        "source_sheet_id, source_sheet_revision, source_line_id, source_line_revision, "
        "line_level, name, specification, unit, confirmed_quantity, requested_quantity, "
        "scope, work_item_ref) "
        "SELECT $1::uuid, t.node_id::uuid, $2::uuid, $3::uuid, $4::integer, "
        "t.line_id::uuid, t.line_revision::integer, t.level, t.name, t.specification, "
        "t.unit, t.confirmed::numeric, t.requested::numeric, t.scope, "
        "NULLIF(t.work_item, '')::uuid "
        "FROM unnest($5::text[], $6::text[], $7::text[], $8::text[], $9::text[], "
        "$10::text[], $11::text[], $12::text[], $13::text[], $14::text[], $15::text[]) "
        "AS t(node_id, line_id, line_revision, level, name, specification, unit, "
        "confirmed, requested, scope, work_item)",
        package_id, t.transfer_id, t.source_sheet_id, t.source_revision, TextArray(node_ids),
        TextArray(line_ids), TextArray(line_revisions), TextArray(levels), TextArray(names),
        TextArray(specifications), TextArray(units), TextArray(confirmed),
        TextArray(requested), TextArray(scopes), TextArray(work_items));
    // Written in the same transaction as the package, so either both exist or neither does, and a
    // failed attempt can be sent again under the same id.
    tx.Exec(
        "INSERT INTO rfq.received_transfers (transfer_id, content_sha256, package_id, "
        "received_at) VALUES ($1::uuid, $2, $3::uuid, $4)",
        t.transfer_id, digest, package_id, now);
    return package_id;
  });
}

}  // namespace rfq
