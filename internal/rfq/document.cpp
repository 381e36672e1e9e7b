/*
 * Builds the JSON exchange documents of an issue, with the XML request form attached as Base64
 * when the nodes carry PCCES codes. WriteRFQDocument and PccesRequestForm do this for a single
 * document, while IssueDocuments serves many suppliers and reuses the encoded node tree and the
 * parts of the form around the document number. It keeps the current document's parts as state,
 * writes them out, and has the result parsed before handing it over. DraftProblems runs on the
 * package alone and gathers gaps in the input without building a document.
 */
#include "internal/rfq/document.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>

#include "internal/platform/core/rfc3339.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/json/writer.h"
#include "internal/rfq/errors.h"

namespace rfq {
namespace {

std::string LocalSeconds(core::Time t) { return core::FormatRFC3339(core::InLocalZone(t)); }

// An empty value leaves the key out altogether, so a reader sees a missing member and not an empty
// string.
void OptionalMember(json::Writer& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

void WriteParty(json::Writer& w, const Party& p) {
  w.BeginObject().Key("name").String(p.name);
  OptionalMember(w, "taxId", p.tax_id);
  OptionalMember(w, "contactName", p.contact_name);
  OptionalMember(w, "phone", p.phone);
  OptionalMember(w, "email", p.email);
  w.EndObject();
}

// Recurses through groups. A group writes just its type, id, name and any children, so other
// fields set on it do not reach the document.
void WriteNodes(json::Writer& w, const std::vector<Node>& nodes) {
  w.BeginArray();
  for (const Node& n : nodes) {
    w.BeginObject().Key("nodeType").String(n.node_type).Key("id").String(n.id.String());
    if (n.node_type == kNodeGroup) {
      w.Key("name").String(n.name);
      if (!n.children.empty()) {
        w.Key("children");
        WriteNodes(w, n.children);
      }
    } else {
      // A line's children are not carried.
      OptionalMember(w, "itemNo", n.item_no);
      w.Key("name").String(n.name);
      OptionalMember(w, "specification", n.specification);
      OptionalMember(w, "unit", n.unit);
      // A quantity that is absent and one that is present but empty are both left out.
      if (n.quantity && !n.quantity->empty()) w.Key("quantity").String(*n.quantity);
      OptionalMember(w, "itemKind", n.item_kind);
      OptionalMember(w, "note", n.note);
      OptionalMember(w, "pccesCode", n.pcces_code);
      OptionalMember(w, "pccesResourceCode", n.pcces_resource_code);
    }
    w.EndObject();
  }
  w.EndArray();
}

// Walks the tree in document order and appends to `out`, with index paths from the root: the unit
// of the third child in the first group is "/nodes/0/children/2/unit".
void NodeProblems(const std::vector<Node>& nodes, const std::string& list_path,
                  std::vector<exchange::FieldError>& out) {
  auto add = [&](const std::string& path, std::string_view code) {
    out.push_back({path, std::string(code), std::string(code)});
  };
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Node& n = nodes[i];
    std::string path = fmt::format("{}/{}", list_path, i);
    if (n.name.empty()) add(path + "/name", "NAME_MISSING");
    if (n.node_type == kNodeGroup) {
      // The recursive call on an empty list adds nothing, so an empty group yields this one
      // finding for its children.
      if (n.children.empty()) add(path + "/children", "GROUP_EMPTY");
      NodeProblems(n.children, path + "/children", out);
    } else {
      if (n.item_no.empty()) add(path + "/itemNo", "ITEM_NO_MISSING");
      if (n.unit.empty()) add(path + "/unit", "UNIT_MISSING");
      if (!n.quantity) add(path + "/quantity", "QUANTITY_MISSING");
      if (n.item_kind.empty()) add(path + "/itemKind", "ITEM_KIND_MISSING");
    }
  }
}

// Decides whether a request form is made at all. One code at any depth is enough, and the walk
// stops at the first found.
bool HasPccesCode(const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    if (!n.pcces_code.empty() || !n.pcces_resource_code.empty()) return true;
    if (HasPccesCode(n.children)) return true;
  }
  return false;
}

// Pre-order, one key counter over the whole tree; item numbers count
// positions among siblings for groups and take the last segment of a line's
// own item number.
std::vector<pcces::PayItem> RequestItems(const std::vector<Node>& nodes, int& key) {
  std::vector<pcces::PayItem> items;
  items.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Node& n = nodes[i];
    pcces::PayItem item;
    // The key is taken before the children are visited, so a parent numbers lower than its
    // descendants. A group with two lines followed by a single line gives 1 for the group, 2 and 3
    // for its lines, and 4 for the last.
    item.Key = std::to_string(++key);
    item.Description = n.name;
    if (n.node_type == kNodeGroup) {
      item.ItemNo = std::to_string(i + 1);
      item.Kind = "mainItem";
      item.Quantity = "1";
      item.Children = RequestItems(n.children, key);
    } else {
      // "1.3.2" becomes "2", and a number without a dot is used whole.
      size_t dot = n.item_no.rfind('.');
      item.ItemNo = dot == std::string::npos ? n.item_no : n.item_no.substr(dot + 1);
      item.Kind = "general";
      item.Unit = n.unit;
      item.Quantity = n.quantity.value_or("");
      item.Remark = n.note;
      // The resource code wins when a line has both codes; with neither, the reference stays
      // empty.
      item.RefItemCode = !n.pcces_resource_code.empty() ? n.pcces_resource_code : n.pcces_code;
      if (!n.specification.empty()) item.Description += "，" + n.specification;
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::string EncodeNodes(const std::vector<Node>& nodes) {
  std::string out;
  json::Writer w(out);
  WriteNodes(w, nodes);
  return out;
}

// `nodes` is the encoded "nodes" array.
std::string WriteDocument(const PackageInput& p, const DocumentParts& parts,
                          std::string_view nodes) {
  std::string out;
  // A size estimate to avoid regrowing the string while large attachments are appended. The fixed
  // amounts are allowances, not limits.
  size_t size = nodes.size() + 2048;
  for (const AttachmentDoc& a : parts.attachments) size += a.content_base64.size() + 256;
  out.reserve(size);
  json::Writer w(out);
  w.BeginObject()
      .Key("specVersion").String(exchange::kSpecVersion)
      .Key("documentId").String(parts.document_id.String())
      .Key("documentNo").String(parts.document_no)
      .Key("issuedAt").String(LocalSeconds(parts.issued_at));
  if (p.reply_due_at) w.Key("replyDueAt").String(LocalSeconds(*p.reply_due_at));
  if (p.requested_valid_days) w.Key("requestedValidDays").Int(*p.requested_valid_days);
  w.Key("buyer");
  WriteParty(w, parts.buyer);
  w.Key("supplier");
  WriteParty(w, parts.supplier);
  w.Key("project").BeginObject().Key("name").String(p.project_name);
  OptionalMember(w, "siteAddress", p.site_address);
  OptionalMember(w, "requestedDelivery", p.requested_delivery);
  w.EndObject();
  OptionalMember(w, "paymentTerms", p.payment_terms);
  OptionalMember(w, "deliveryTerms", p.delivery_terms);
  OptionalMember(w, "note", p.note);
  // The text goes in as it is, so it must already be one complete JSON array. This lets
  // IssueDocuments encode the tree once for all its suppliers.
  w.Key("nodes").Raw(nodes);
  w.Key("attachments").BeginArray();
  for (const AttachmentDoc& a : parts.attachments) {
    w.BeginObject()
        .Key("name").String(a.name)
        .Key("mediaType").String(a.media_type)
        .Key("contentBase64").String(a.content_base64)
        .EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

// Leaves ContractNo unset; RequestForm or RequestForms fills it in before the sheet is written.
pcces::Budget RequestSheet(const PackageInput& p, const Party& buyer) {
  pcces::Budget sheet;
  sheet.Title = p.project_name;
  sheet.ProcuringEntity = buyer.name;
  sheet.Location = p.site_address;
  // Starts at zero because RequestItems increments before use, which makes the first key 1.
  int key = 0;
  sheet.Items = RequestItems(p.nodes, key);
  return sheet;
}

std::string Base64(std::string_view data) {
  return crypto::Base64Encode(crypto::Base64::kStd, data);
}

// Changes the caller's sheet: the number stays in ContractNo afterwards. Reusing the sheet works
// because the next call overwrites it.
AttachmentDoc RequestForm(pcces::Budget& sheet, const std::string& document_no) {
  sheet.ContractNo = document_no;
  std::string xml = pcces::WriteRequestXML(sheet);
  return AttachmentDoc{document_no + "_pcces_request.xml", "application/xml",
                       Base64(xml)};
}

// Stays the same through the XML writer, and never occurs in a sheet's other
// texts by chance (it is looked for and must occur once).
constexpr std::string_view kNumberMark = "RFQ-number-mark-7f3c91e0a2d54b68";

// Document numbers that the XML carries as they are.
bool PlainNumber(std::string_view no) {
  // Letters, digits and hyphens need no escaping in XML, so they can be spliced in as bytes. A
  // number with "&" fails here and takes the whole-sheet path. An empty number passes.
  return std::all_of(no.begin(), no.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           c == '-';
  });
}

// Stands in for a node tree that already passed in a document of the same
// issue: a valid line with an id of its own.
constexpr std::string_view kStandInNodes =
    R"([{"nodeType":"LINE","id":"00000000-0000-4000-8000-000000000001","itemNo":"1",)"
    R"("name":"-","unit":"-","quantity":"1","itemKind":"OTHER"}])";

}  // namespace

std::string WriteRFQDocument(const PackageInput& p, const DocumentParts& parts) {
  return WriteDocument(p, parts, EncodeNodes(p.nodes));
}

// Writes the sheet once with a mark in place of the number and cuts the XML there. The items and
// the buyer are fixed from then on.
RequestForms::RequestForms(const PackageInput& package, const Party& buyer)
    : sheet_(RequestSheet(package, buyer)) {
  sheet_.ContractNo = std::string(kNumberMark);
  std::string xml = pcces::WriteRequestXML(sheet_);
  size_t at = xml.find(kNumberMark);
  // If the mark is missing or appears twice, the cut would be wrong, so split_ stays false and For
  // writes each form whole.
  if (at == std::string::npos || xml.find(kNumberMark, at + 1) != std::string::npos) return;
  head_ = xml.substr(0, at);
  tail_ = xml.substr(at + kNumberMark.size());
  // Encoding stops at a multiple of three bytes, so no padding lands in the middle of the joined
  // text. With a head of 100 bytes, 99 are encoded here and the last one is left for For.
  head_text_ = Base64(std::string_view(head_).substr(0, head_.size() - head_.size() % 3));
  split_ = true;
}

// Joins three Base64 pieces, of which just the middle one depends on the number.
AttachmentDoc RequestForms::For(const std::string& document_no) {
  // The tail must have at least two bytes because up to two are moved into the middle piece to
  // complete a group.
  if (!split_ || !PlainNumber(document_no) || tail_.size() < 2) {
    return RequestForm(sheet_, document_no);
  }
  // Base64 turns each 3-byte group into 4 characters on its own, so the
  // text is the head's whole groups, then the bytes around the number up to
  // a group boundary, then the rest of the tail.
  std::string middle = head_.substr(head_.size() - head_.size() % 3) + document_no;
  // Bytes still needed to fill the last group. One leftover head byte and a six-character number
  // make 7, so k is 2 and the middle becomes 9 bytes, or 12 characters.
  size_t k = (3 - middle.size() % 3) % 3;
  middle.append(tail_, 0, k);
  // Document numbers of the same length share k, so in an issue the long tail is encoded once for
  // them and at most three times overall.
  std::optional<std::string>& rest = tail_text_[k];
  if (!rest) rest = Base64(std::string_view(tail_).substr(k));
  std::string text;
  // The middle is now a multiple of three bytes, so this is the exact final length.
  text.reserve(head_text_.size() + rest->size() + 4 * (middle.size() / 3));
  text.append(head_text_).append(Base64(middle)).append(*rest);
  AttachmentDoc form{document_no + "_pcces_request.xml", "application/xml", std::move(text)};
#ifndef NDEBUG
  // This call puts the real number in sheet_ over the mark. That does no harm, since the split
  // path reads the saved head and tail and the other path sets the number itself.
  assert(form.content_base64 == RequestForm(sheet_, document_no).content_base64);
#endif
  return form;
}

IssueDocuments::IssueDocuments(const PackageInput& package, Party buyer, core::Time issued_at,
                               std::vector<AttachmentDoc> attachments)
    : package_(package),
      parts_{core::Uuid(), "", issued_at, std::move(buyer), Party{}, std::move(attachments)},
      nodes_(EncodeNodes(package.nodes)) {
  // The empty entry reserves the last place for the form, and Write replaces it for each supplier.
  // The forms take the buyer from parts_ because the argument has been moved from.
  if (HasPccesCode(package.nodes)) {
    pcces_forms_.emplace(package, parts_.buyer);
    parts_.attachments.emplace_back();
  }
}

// Overwrites the shared parts in place, so calls on one object must not overlap. The parts have to
// be set before the form and the document are written.
std::string IssueDocuments::Write(const core::Uuid& document_id, const std::string& document_no,
                                  const Party& supplier) {
  parts_.document_id = document_id;
  parts_.document_no = document_no;
  parts_.supplier = supplier;
  if (pcces_forms_) parts_.attachments.back() = pcces_forms_->For(document_no);
  std::string document = WriteDocument(package_, parts_, nodes_);
  std::vector<exchange::FieldError> errors = Check(document);
  // A throw leaves this supplier's parts behind, but the next call replaces all of them, so the
  // object can go on to another supplier.
  if (!errors.empty()) throw DocumentError(supplier.name, std::move(errors));
  return document;
}

std::vector<exchange::FieldError> IssueDocuments::Check(const std::string& document) {
  // Whole parsing goes on until one document passes. If the first supplier's document fails, the
  // second is parsed whole too, because the failure may lie in the shared parts.
  if (!shared_checked_) {
    auto whole = exchange::ParseRFQ(document);
    shared_checked_ = whole.ok();
    return std::move(whole.errors);
  }
  // Documents of one issue differ only in id, number, supplier and request
  // form. The id, number and form are ours and always pass; the node tree
  // and attachments passed already, and every check reads one member apart
  // from the others. So the findings on this document are those on the same
  // document with a stand-in node tree and no attachments.
  DocumentParts own{parts_.document_id, parts_.document_no, parts_.issued_at,
                    parts_.buyer,       parts_.supplier,    {}};
  // Parses a small document in place of the full one, which spares reading the node tree and
  // attachments again for each further supplier.
  auto found = exchange::ParseRFQ(WriteDocument(package_, own, kStandInNodes));
#ifndef NDEBUG
  // Debug builds hold that to the whole document's findings.
  assert(exchange::ParseRFQ(document).errors == found.errors);
#endif
  return std::move(found.errors);
}

// Collects all findings and does not stop at the first, so the user can fix them together. An
// empty result means the draft may be issued.
std::vector<exchange::FieldError> DraftProblems(const PackageInput& p, const Party& buyer) {
  std::vector<exchange::FieldError> out;
  auto add = [&](std::string_view path, std::string_view code) {
    out.push_back({std::string(path), std::string(code), std::string(code)});
  };
  if (buyer.name.empty()) add("/buyer", "BUYER_PROFILE_MISSING");
  if (p.project_name.empty()) add("/project/name", "PROJECT_NAME_MISSING");
  if (!p.reply_due_at) add("/replyDueAt", "REPLY_DUE_MISSING");
  if (!p.requested_valid_days) add("/requestedValidDays", "VALID_DAYS_MISSING");
  // A package without nodes gets this single finding for its tree, since the walk below then has
  // nothing to visit.
  if (p.nodes.empty()) add("/nodes", "NO_LINES");
  NodeProblems(p.nodes, "/nodes", out);
  return out;
}

// Builds a new sheet on each call, so it suits a single document. For number "A-7" the attachment
// is named "A-7_pcces_request.xml".
std::optional<AttachmentDoc> PccesRequestForm(const PackageInput& p, const DocumentParts& parts) {
  if (!HasPccesCode(p.nodes)) return std::nullopt;
  pcces::Budget sheet = RequestSheet(p, parts.buyer);
  return RequestForm(sheet, parts.document_no);
}

}  // namespace rfq
