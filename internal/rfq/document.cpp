#include "internal/rfq/document.h"

#include <fmt/format.h>

#include "internal/platform/core/rfc3339.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/json/writer.h"
#include "platform/pcces/sheet.h"

namespace rfq {
namespace {

std::string LocalSeconds(core::Time t) { return core::FormatRFC3339(core::InLocalZone(t)); }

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
    item.Key = std::to_string(++key);
    item.Description = n.name;
    if (n.node_type == kNodeGroup) {
      item.ItemNo = std::to_string(i + 1);
      item.Kind = "mainItem";
      item.Quantity = "1";
      item.Children = RequestItems(n.children, key);
    } else {
      size_t dot = n.item_no.rfind('.');
      item.ItemNo = dot == std::string::npos ? n.item_no : n.item_no.substr(dot + 1);
      item.Kind = "general";
      item.Unit = n.unit;
      item.Quantity = n.quantity.value_or("");
      item.Remark = n.note;
      item.RefItemCode = !n.pcces_resource_code.empty() ? n.pcces_resource_code : n.pcces_code;
      if (!n.specification.empty()) item.Description += "，" + n.specification;
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

std::string WriteRFQDocument(const PackageInput& p, const DocumentParts& parts) {
  std::string out;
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
  w.Key("nodes");
  WriteNodes(w, p.nodes);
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

std::vector<exchange::FieldError> DraftProblems(const PackageInput& p, const Party& buyer) {
  std::vector<exchange::FieldError> out;
  auto add = [&](std::string_view path, std::string_view code) {
    out.push_back({std::string(path), std::string(code), std::string(code)});
  };
  if (buyer.name.empty()) add("/buyer", "BUYER_PROFILE_MISSING");
  if (p.project_name.empty()) add("/project/name", "PROJECT_NAME_MISSING");
  if (!p.reply_due_at) add("/replyDueAt", "REPLY_DUE_MISSING");
  if (!p.requested_valid_days) add("/requestedValidDays", "VALID_DAYS_MISSING");
  if (p.nodes.empty()) add("/nodes", "NO_LINES");
  NodeProblems(p.nodes, "/nodes", out);
  return out;
}

std::optional<AttachmentDoc> PccesRequestForm(const PackageInput& p, const DocumentParts& parts) {
  if (!HasPccesCode(p.nodes)) return std::nullopt;
  pcces::Budget sheet;
  sheet.ContractNo = parts.document_no;
  sheet.Title = p.project_name;
  sheet.ProcuringEntity = parts.buyer.name;
  sheet.Location = p.site_address;
  int key = 0;
  sheet.Items = RequestItems(p.nodes, key);
  std::string xml = pcces::WriteRequestXML(sheet);
  return AttachmentDoc{parts.document_no + "_pcces_request.xml", "application/xml",
                       crypto::Base64Encode(crypto::Base64::kStd, xml)};
}

}  // namespace rfq
