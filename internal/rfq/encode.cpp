/*
 * Turns RFQ records into JSON and request bodies back into records. Each Write overload opens and
 * closes its own object, and nested records go through further overloads, with the vector template
 * in the header looping over lists; nodes recurse through it. Reading runs the other way from
 * ReadPackageInput through ReadNode and ReadParty, with the small helpers turning absent members
 * into empty values and bad ids or times into decode errors. The readers check form only: whether
 * a draft is complete is not decided here.
 */
#include "internal/rfq/encode.h"

#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/uuid.h"

namespace rfq {
namespace {

using Match = json::ObjectReader::Match;

void WriteUuid(json::Writer& w, const core::Uuid& id) { w.String(id.String()); }


// An absent member and an empty string become the same "", so callers cannot tell them apart;
// members where that matters are read as optionals instead.
std::string Str(const json::ObjectReader& o, std::string_view name) {
  return o.String(name).value_or("");
}

core::Uuid ReadUuid(const json::ObjectReader& o, std::string_view name) {
  auto s = o.String(name);
  // An absent id gives the default Uuid and no error, whereas an id that is present but malformed
  // throws.
  if (!s) return core::Uuid();
  try {
    return core::Uuid::Parse(*s);
  } catch (const core::Error& e) {
    // Rewrapped as ErrDecode with the member's name, so a bad id is reported like any other
    // malformed body and tells the client which member to look at.
    throw core::Error::Wrap(json::ErrDecode, std::string("json: member \"") +
                                                 std::string(name) + "\"", e);
  }
}

std::optional<core::Time> ReadTime(const json::ObjectReader& o, std::string_view name) {
  auto s = o.String(name);
  if (!s) return std::nullopt;
  try {
    // Only the instant is kept and the sender's offset is dropped: 2026-01-01T08:00:00+08:00 and
    // 2026-01-01T00:00:00Z read as the same value, and WriteTime later shows it in the server's
    // zone.
    return core::ParseRFC3339(*s).instant;
  } catch (const core::Error& e) {
    throw core::Error::Wrap(json::ErrDecode, std::string("json: member \"") +
                                                 std::string(name) + "\"", e);
  }
}

Node ReadNode(const json::Value& v) {
  // The name list is what the reader accepts. A new field has to be added both here and to the
  // assignments below, or bodies that carry it are refused.
  json::ObjectReader o(json::ObjectOrEmpty(v),
                       {"id", "nodeType", "itemNo", "name", "specification", "unit",
                        "quantity", "itemKind", "note", "pccesCode", "pccesResourceCode",
                        "children"},
                       Match::kCaseInsensitive);
  Node n;
  n.id = ReadUuid(o, "id");
  n.node_type = Str(o, "nodeType");
  n.item_no = Str(o, "itemNo");
  n.name = Str(o, "name");
  n.specification = Str(o, "specification");
  n.unit = Str(o, "unit");
  // Stays optional, so a quantity not given yet remains distinct from an empty text.
  n.quantity = o.String("quantity");
  n.item_kind = Str(o, "itemKind");
  n.note = Str(o, "note");
  n.pcces_code = Str(o, "pccesCode");
  n.pcces_resource_code = Str(o, "pccesResourceCode");
  // Children are read whatever nodeType says, in the order sent, each by a recursive call; a null
  // or absent list leaves the vector empty.
  if (const json::Value* children = o.Array("children")) {
    for (const auto& c : children->Items()) n.children.push_back(ReadNode(c));
  }
  return n;
}

}  // namespace

void WriteTime(json::Writer& w, core::Time t) {
  w.String(core::FormatRFC3339Nano(core::InLocalZone(t)));
}

void Write(json::Writer& w, const Party& p) {
  w.BeginObject()
      .Key("name").String(p.name)
      .Key("taxId").String(p.tax_id)
      .Key("contactName").String(p.contact_name)
      .Key("phone").String(p.phone)
      .Key("email").String(p.email)
      .EndObject();
}

// Texts are written even when empty, so clients find the same members on groups and lines.
void Write(json::Writer& w, const Node& n) {
  w.BeginObject().Key("id");
  WriteUuid(w, n.id);
  w.Key("nodeType").String(n.node_type)
      .Key("itemNo").String(n.item_no)
      .Key("name").String(n.name)
      .Key("specification").String(n.specification)
      .Key("unit").String(n.unit)
      .Key("quantity").OptString(n.quantity);
  w.Key("itemKind").String(n.item_kind)
      .Key("note").String(n.note)
      .Key("pccesCode").String(n.pcces_code)
      .Key("pccesResourceCode").String(n.pcces_resource_code)
      .Key("children");
  // A group without children gives [], while a node of another type gives null; clients can tell
  // an empty group from a line by this member alone.
  if (n.node_type == kNodeGroup) {
    Write(w, n.children);
  } else {
    w.Null();
  }
  w.EndObject();
}

void Write(json::Writer& w, const Attachment& a) {
  w.BeginObject().Key("id");
  WriteUuid(w, a.id);
  w.Key("name").String(a.name)
      .Key("mediaType").String(a.media_type)
      .Key("size").Int(a.size)
      .Key("sha256").String(a.sha256)
      .Key("createdAt");
  WriteTime(w, a.created_at);
  w.EndObject();
}

// The input's fields are laid flat beside id and revision and not nested under a member of their
// own. The sections are written in the order clients see, so moving a statement changes the
// output.
void Write(json::Writer& w, const Package& p) {
  const PackageInput& in = p.input;
  w.BeginObject().Key("id");
  WriteUuid(w, p.id);
  w.Key("revision").Int(p.revision)
      .Key("title").String(in.title)
      .Key("projectName").String(in.project_name)
      .Key("siteAddress").String(in.site_address)
      .Key("requestedDelivery").String(in.requested_delivery)
      .Key("replyDueAt").Opt(in.reply_due_at, WriteTime);
  w.Key("requestedValidDays").OptInt(in.requested_valid_days);
  w.Key("paymentTerms").String(in.payment_terms)
      .Key("deliveryTerms").String(in.delivery_terms)
      .Key("note").String(in.note)
      .Key("nodes");
  Write(w, in.nodes);
  w.Key("suppliers");
  Write(w, in.suppliers);
  w.Key("attachments");
  Write(w, p.attachments);
  w.Key("createdAt");
  WriteTime(w, p.created_at);
  w.Key("updatedAt");
  WriteTime(w, p.updated_at);
  w.EndObject();
}

void Write(json::Writer& w, const PackageSummary& s) {
  w.BeginObject().Key("id");
  WriteUuid(w, s.id);
  w.Key("title").String(s.title).Key("updatedAt");
  WriteTime(w, s.updated_at);
  w.EndObject();
}

// Quantities leave as text, exactly as the plan holds them, so no digits are lost to floating
// point on the way; only the revisions are JSON numbers.
void Write(json::Writer& w, const SourcePlan& s) {
  w.BeginObject().Key("nodeId");
  WriteUuid(w, s.node_id);
  w.Key("sourceSheetId");
  WriteUuid(w, s.source_sheet_id);
  w.Key("sourceSheetRevision").Int(s.source_sheet_revision).Key("sourceLineId");
  WriteUuid(w, s.source_line_id);
  w.Key("sourceLineRevision").Int(s.source_line_revision)
      .Key("level").String(s.level)
      .Key("name").String(s.name)
      .Key("specification").String(s.specification)
      .Key("unit").String(s.unit)
      .Key("confirmedQuantity").String(s.confirmed_quantity)
      .Key("requestedHere").String(s.requested_here)
      .Key("plannedElsewhere").String(s.planned_elsewhere)
      .Key("remaining").String(s.remaining)
      .Key("otherRevisions").BeginArray();
  // Written in place because the vector template calls Write for each element, and there is no
  // overload for plain integers.
  for (int64_t r : s.other_revisions) w.Int(r);
  w.EndArray().Key("workItemOverlap").Bool(s.work_item_overlap).EndObject();
}

// Repeats the party members because Write for Party would open an object of its own, and here they
// sit at the same level as the two flags.
void Write(json::Writer& w, const BuyerProfileView& b) {
  w.BeginObject()
      .Key("name").String(b.party.name)
      .Key("taxId").String(b.party.tax_id)
      .Key("contactName").String(b.party.contact_name)
      .Key("phone").String(b.party.phone)
      .Key("email").String(b.party.email)
      .Key("nameFromCompany").Bool(b.name_from_company)
      .Key("taxIdFromCompany").Bool(b.tax_id_from_company)
      .EndObject();
}

Party ReadParty(const json::Value& v) {
  json::ObjectReader o(json::ObjectOrEmpty(v), {"name", "taxId", "contactName", "phone", "email"},
                       Match::kCaseInsensitive);
  // The values are matched to Party's fields by position. All five are strings, so a swapped pair
  // would still compile and would put, say, the phone into the email.
  return Party{Str(o, "name"), Str(o, "taxId"), Str(o, "contactName"), Str(o, "phone"),
               Str(o, "email")};
}

PackageInput ReadPackageInput(const json::Value& v) {
  // Id, revision, attachments and the timestamps are not in the list, so a body copied from a
  // written Package is refused until they are removed.
  json::ObjectReader o(json::ObjectOrEmpty(v),
                       {"title", "projectName", "siteAddress", "requestedDelivery",
                        "replyDueAt", "requestedValidDays", "paymentTerms", "deliveryTerms",
                        "note", "nodes", "suppliers"},
                       Match::kCaseInsensitive);
  PackageInput in;
  in.title = Str(o, "title");
  in.project_name = Str(o, "projectName");
  in.site_address = Str(o, "siteAddress");
  in.requested_delivery = Str(o, "requestedDelivery");
  // Due time and valid days stay optional, so a draft can be read before either is chosen.
  in.reply_due_at = ReadTime(o, "replyDueAt");
  in.requested_valid_days = o.Int("requestedValidDays");
  in.payment_terms = Str(o, "paymentTerms");
  in.delivery_terms = Str(o, "deliveryTerms");
  in.note = Str(o, "note");
  if (const json::Value* nodes = o.Array("nodes")) {
    for (const auto& n : nodes->Items()) in.nodes.push_back(ReadNode(n));
  }
  if (const json::Value* suppliers = o.Array("suppliers")) {
    for (const auto& s : suppliers->Items()) in.suppliers.push_back(ReadParty(s));
  }
  return in;
}

}  // namespace rfq
