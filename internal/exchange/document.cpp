/*
 * Turns the JSON text of an RFQ or a quotation into a typed view, or into a sorted list of
 * findings that name the place in the document. A parse goes through stages: strict JSON, the
 * schema, decoding with a length check on decimal texts, and for an RFQ the node IDs and
 * attachment contents. The stages append to the `errors` of one result, and a stage with findings
 * ends the parse, so a later one can build on what the earlier ones established. Exceptions are
 * kept for internal failures and do not describe the document.
 */
#include "internal/exchange/document.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "internal/exchange/schemas.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"

namespace exchange {

void SortFieldErrors(std::vector<FieldError>& errors) {
  // Paths compare as plain text, not by number: "/lines/10/lineTotal" comes before
  // "/lines/2/lineTotal" because '1' is less than '2'.
  std::stable_sort(errors.begin(), errors.end(),
                   [](const FieldError& a, const FieldError& b) {
                     if (int c = a.path.compare(b.path); c != 0) return c < 0;
                     return a.code.compare(b.code) < 0;
                   });
}

void WriteFieldError(json::Writer& w, const FieldError& e) {
  w.BeginObject()
      .Key("path")
      .String(e.path)
      .Key("code")
      .String(e.code)
      .Key("message")
      .String(e.message);
  w.EndObject();
}

void WriteFieldErrors(json::Writer& w, const std::vector<FieldError>& errors) {
  w.BeginArray();
  for (const auto& e : errors) WriteFieldError(w, e);
  w.EndArray();
}

namespace {

// The parser's own message and position are dropped, so whatever broke the JSON, the caller sees
// this one finding for the whole document.
FieldError InvalidJSON() {
  return {"/", std::string(kCodeInvalidJSON),
          "The document is not valid JSON."};
}

// Steps shared by the three parse operations: strict JSON, then the schema.
// Gives the parsed value, or fills `errors`.
std::optional<json::Value> Validate(std::string_view document,
                                    const json::Schema& schema,
                                    std::vector<FieldError>& errors) {
  json::ParseOptions o;
  // With duplicates refused, no later stage has to decide which of two members with the same name
  // counts.
  o.detect_duplicates = true;
  // A second value or stray text after the document is refused; white space there is still
  // accepted.
  o.allow_trailing = false;
  // The limit also bounds the recursion of DecodeNode, which goes one call deeper for each level
  // of children.
  o.max_depth = kMaxDocumentDepth;
  // A NUL cannot be stored in a database text; refuse it with the document.
  o.allow_nul = false;
  json::Value value;
  try {
    value = json::Parse(document, o);
  } catch (const core::Error& e) {
    // Only the parser's verdict on the text becomes a finding. Another kind of error says nothing
    // about the document and goes on to the caller as it is.
    if (!e.Is(json::ErrInvalidJson)) throw;
    errors.push_back(InvalidJSON());
    return std::nullopt;
  }
  std::vector<json::SchemaError> leaves;
  try {
    leaves = schema.Validate(value);
  } catch (const core::Error& e) {
    // An exception here means that the check itself failed. A document that merely breaks the
    // schema comes back as leaves instead.
    throw core::Error::Wrap("validate exchange document schema", e);
  }
  if (!leaves.empty()) {
    // Each leaf gives one finding, so a path can occur more than once: a buyer with a missing and
    // an unknown member gives "/buyer" twice. The locations are moved out, and the leaves are not
    // used afterwards.
    for (auto& leaf : leaves) {
      errors.push_back(
          {std::move(leaf.instance_location),
           std::string(kCodeSchemaValidationFailed),
           "The document field does not match the required format."});
    }
    // Sorted here because the callers return at once when no value comes back.
    SortFieldErrors(errors);
    return std::nullopt;
  }
  return value;
}

// Decimal texts longer than this are refused with the schema findings: they
// match the patterns but lie far beyond any real amount, and exact arithmetic
// on them must stay cheap.
constexpr size_t kMaxDecimalText = 100000;

// The limit itself is allowed: 100000 characters pass, 100001 give a finding. It carries the same
// code and message as a schema finding, so a reader of the errors cannot tell the two apart.
void CheckDecimalSize(const std::string& text, const std::string& path,
                      std::vector<FieldError>& errors) {
  if (text.size() > kMaxDecimalText) {
    errors.push_back(
        {path, std::string(kCodeSchemaValidationFailed),
         "The document field does not match the required format."});
  }
}

// A missing text becomes "", so the views do not tell an absent member from an empty one.
std::string Str(const json::ObjectReader& r, std::string_view name) {
  return r.String(name).value_or("");
}

Party DecodeParty(const json::Value& v) {
  json::ObjectReader r(v, {"name", "taxId", "contactName", "phone", "email"});
  // The contact members are named to the reader above but not carried into the view.
  return Party{r.RequireString("name"), Str(r, "taxId")};
}

const json::Value& RequireArray(const json::ObjectReader& r,
                                std::string_view name) {
  // A missing member throws instead of adding a finding. The schema has already passed by now, so
  // DecodeView reports it as an internal failure.
  const json::Value* a = r.Array(name);
  if (a == nullptr)
    throw core::Error("json: missing member " + json::Quote(name));
  return *a;
}

const json::Value& RequireObject(const json::ObjectReader& r,
                                 std::string_view name) {
  const json::Value* o = r.Object(name);
  if (o == nullptr)
    throw core::Error("json: missing member " + json::Quote(name));
  return *o;
}

// "/nodes/i/children/j/..." of the positions from the top level down.
std::string NodePath(const std::vector<size_t>& trail) {
  std::string path = "/nodes";
  for (size_t k = 0; k < trail.size(); ++k) {
    // Only the first position belongs to the top-level array; {0, 1} gives "/nodes/0/children/1".
    // An empty trail leaves "/nodes".
    path += k == 0 ? "/" : "/children/";
    path += std::to_string(trail[k]);
  }
  return path;
}

// Node trees are as deep as the document allows (kMaxDocumentDepth). `trail`
// holds the node's position; paths are built only for findings.
Node DecodeNode(const json::Value& v, std::vector<size_t>& trail,
                std::vector<FieldError>& oversize) {
  json::ObjectReader r(v, {"nodeType", "id", "name", "children", "itemNo",
                           "specification", "unit", "quantity", "itemKind",
                           "note", "pccesCode", "pccesResourceCode"});
  Node n;
  n.node_type = r.RequireString("nodeType");
  n.id = r.RequireString("id");
  n.unit = Str(r, "unit");
  n.quantity = Str(r, "quantity");
  if (n.quantity.size() > kMaxDecimalText) {
    CheckDecimalSize(n.quantity, NodePath(trail) + "/quantity", oversize);
  }
  // A node without the member keeps an empty vector, which CheckNodeIDs walks like a leaf.
  if (const json::Value* children = r.Array("children")) {
    const auto& items = children->Items();
    n.children.reserve(items.size());
    for (size_t j = 0; j < items.size(); ++j) {
      // The position is added for the call and taken off again, so that the next sibling starts
      // from this node's own trail. Under {0}, child 1 is decoded with {0, 1}, and {0} is back
      // afterwards.
      trail.push_back(j);
      n.children.push_back(DecodeNode(items[j], trail, oversize));
      trail.pop_back();
    }
  }
  return n;
}

RFQ DecodeRFQ(const json::Value& v, std::vector<FieldError>& oversize) {
  json::ObjectReader r(
      v, {"specVersion", "documentId", "documentNo", "issuedAt", "replyDueAt",
          "requestedValidDays", "buyer", "supplier", "project", "paymentTerms",
          "deliveryTerms", "note", "nodes", "attachments"});
  RFQ rfq;
  rfq.document_id = r.RequireString("documentId");
  rfq.document_no = r.RequireString("documentNo");
  rfq.buyer = DecodeParty(RequireObject(r, "buyer"));
  rfq.supplier = DecodeParty(RequireObject(r, "supplier"));
  const auto& nodes = RequireArray(r, "nodes").Items();
  rfq.nodes.reserve(nodes.size());
  std::vector<size_t> trail;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Starts each top-level node with a trail of exactly one position.
    trail.assign(1, i);
    rfq.nodes.push_back(DecodeNode(nodes[i], trail, oversize));
  }
  for (const auto& a : RequireArray(r, "attachments").Items()) {
    json::ObjectReader ar(a, {"name", "mediaType", "contentBase64"});
    // The content stays as text here; ParseRFQ checks its encoding once the whole RFQ is decoded.
    rfq.attachments.push_back(Attachment{ar.RequireString("contentBase64")});
  }
  return rfq;
}

Quotation DecodeQuotation(const json::Value& v,
                          std::vector<FieldError>& oversize) {
  json::ObjectReader r(
      v,
      {"specVersion", "documentId", "documentNo", "issuedAt", "rfqDocumentId",
       "rfqDocumentNo", "buyer", "supplier", "validUntil", "priceBasis",
       "paymentTerms", "deliveryTerms", "note", "lines", "totals"});
  Quotation q;
  q.document_id = r.RequireString("documentId");
  q.document_no = r.RequireString("documentNo");
  q.rfq_document_id = r.RequireString("rfqDocumentId");
  q.rfq_document_no = r.RequireString("rfqDocumentNo");
  q.buyer = DecodeParty(RequireObject(r, "buyer"));
  q.supplier = DecodeParty(RequireObject(r, "supplier"));
  q.price_basis = r.RequireString("priceBasis");
  const json::Value& lines = RequireArray(r, "lines");
  q.lines.reserve(lines.Items().size());
  for (size_t i = 0; i < lines.Items().size(); ++i) {
    const json::Value& l = lines.Items()[i];
    json::ObjectReader lr(l, {"rfqLineId", "status", "originalUnitPrice",
                              "normalizedNetUnitPrice", "lineTotal", "taxBasis",
                              "leadTime", "note", "alternative"});
    Line line;
    line.rfq_line_id = lr.RequireString("rfqLineId");
    line.status = lr.RequireString("status");
    // These four are read leniently because a declined line carries none of them; they are then
    // "".
    line.original_unit_price = Str(lr, "originalUnitPrice");
    line.normalized_net_unit_price = Str(lr, "normalizedNetUnitPrice");
    line.line_total = Str(lr, "lineTotal");
    line.tax_basis = Str(lr, "taxBasis");
    if (const json::Value* alt = lr.Object("alternative")) {
      json::ObjectReader ar(
          *alt, {"name", "specification", "unit", "originalUnitPrice",
                 "normalizedNetUnitPrice", "lineTotal", "note"});
      // The values are matched to the fields by position. All are strings, so a changed order here
      // or in the struct would still compile and mix up the prices.
      line.alternative = Alternative{ar.RequireString("unit"),
                                     ar.RequireString("originalUnitPrice"),
                                     ar.RequireString("normalizedNetUnitPrice"),
                                     ar.RequireString("lineTotal")};
    }
    // Builds the paths only when they may be needed. A line with an alternative goes in whatever
    // its own sizes are, because the alternative's texts are checked only inside.
    if (line.original_unit_price.size() > kMaxDecimalText ||
        line.normalized_net_unit_price.size() > kMaxDecimalText ||
        line.line_total.size() > kMaxDecimalText || line.alternative) {
      const std::string path = fmt::format("/lines/{}", i);
      CheckDecimalSize(line.original_unit_price, path + "/originalUnitPrice",
                       oversize);
      CheckDecimalSize(line.normalized_net_unit_price,
                       path + "/normalizedNetUnitPrice", oversize);
      CheckDecimalSize(line.line_total, path + "/lineTotal", oversize);
      if (const auto& alt = line.alternative) {
        CheckDecimalSize(alt->original_unit_price,
                         path + "/alternative/originalUnitPrice", oversize);
        CheckDecimalSize(alt->normalized_net_unit_price,
                         path + "/alternative/normalizedNetUnitPrice",
                         oversize);
        CheckDecimalSize(alt->line_total, path + "/alternative/lineTotal",
                         oversize);
      }
    }
    q.lines.push_back(std::move(line));
  }
  json::ObjectReader tr(RequireObject(r, "totals"),
                        {"netTotal", "taxRate", "taxAmount", "grossTotal"});
  // Filled by position as well: net, tax, gross. The tax rate is named to the reader but not kept.
  q.totals = Totals{tr.RequireString("netTotal"), tr.RequireString("taxAmount"),
                    tr.RequireString("grossTotal")};
  CheckDecimalSize(q.totals.net_total, "/totals/netTotal", oversize);
  CheckDecimalSize(q.totals.tax_amount, "/totals/taxAmount", oversize);
  CheckDecimalSize(q.totals.gross_total, "/totals/grossTotal", oversize);
  return q;
}

template <typename T, typename Decode>
T DecodeView(const json::Value& v, Decode decode,
             std::vector<FieldError>& oversize) {
  try {
    // Overlong decimals come back through `oversize`. An exception, by contrast, means that the
    // decoder and the schema disagree about the document's shape, and it is wrapped as an internal
    // failure.
    return decode(v, oversize);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("decode schema-valid exchange document", e);
  }
}

// Standard alphabet with "=" padding; line breaks inside are skipped.
bool ValidBase64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    // Only CR and LF are dropped, so "aGVs\r\nbG8=" is tested as "aGVsbG8=". A blank stays in and
    // is left to the decoder to judge.
    if (c != '\r' && c != '\n') compact.push_back(c);
  }
  try {
    // The decoded bytes are thrown away; only whether decoding throws matters.
    crypto::Base64Decode(crypto::Base64::kStd, compact);
    return true;
  } catch (const core::Error&) {
    return false;
  }
}

// Pre-order walk without recursion: each node after its parent, children in
// order.
void CheckNodeIDs(const std::vector<Node>& nodes,
                  std::vector<FieldError>& errors) {
  struct Item {
    const Node* node;
    size_t depth;     // 0 for top-level nodes
    size_t position;  // among its siblings
  };
  std::vector<Item> stack;
  // Pushed last to first, so that the first node is taken first. Testing before the decrement
  // keeps the unsigned index from wrapping, and an empty list pushes nothing.
  for (size_t i = nodes.size(); i-- > 0;) stack.push_back({&nodes[i], 0, i});
  // The positions down to the node last taken; a node's parent is always
  // the last one taken at the depth above it.
  std::vector<size_t> trail;
  // The views point into the nodes' own strings, so the tree must stay unchanged during the walk.
  std::unordered_set<std::string_view> seen;
  seen.reserve(nodes.size());
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    // Cuts off what a deeper node left behind. After {0, 0, 0}, a node at depth 1 and position 1
    // first shortens the trail to {0} and then makes it {0, 1}.
    trail.resize(item.depth);
    trail.push_back(item.position);
    // The first node with an ID is not reported, each later one is: three nodes sharing an ID give
    // two findings.
    if (!seen.insert(item.node->id).second) {
      errors.push_back({NodePath(trail) + "/id",
                        std::string(kCodeDuplicateNodeID),
                        "The node ID is used more than once."});
    }
    const auto& children = item.node->children;
    // Reversed again, so that the children come off in order and before the siblings still waiting
    // on the stack.
    for (size_t j = children.size(); j-- > 0;) {
      stack.push_back({&children[j], item.depth + 1, j});
    }
  }
}

ParseResult<Quotation> ParseQuotationWith(std::string_view document,
                                          const json::Schema& schema) {
  ParseResult<Quotation> result;
  std::optional<json::Value> value = Validate(document, schema, result.errors);
  if (!value) return result;
  Quotation q = DecodeView<Quotation>(*value, DecodeQuotation, result.errors);
  // Validate returned a value, so findings present here come from the decimal length check.
  if (!result.errors.empty()) {
    SortFieldErrors(result.errors);
    return result;
  }
  // The view is set only on this path, where `errors` is empty.
  result.view = std::move(q);
  return result;
}

}  // namespace

ParseResult<RFQ> ParseRFQ(std::string_view document) {
  ParseResult<RFQ> result;
  std::optional<json::Value> value =
      Validate(document, MustCompileSchemas().rfq, result.errors);
  if (!value) return result;
  RFQ rfq = DecodeView<RFQ>(*value, DecodeRFQ, result.errors);
  if (!result.errors.empty()) {
    SortFieldErrors(result.errors);
    return result;
  }
  // Both document rules run before the errors are looked at, so one parse reports duplicate IDs
  // and bad attachments together.
  CheckNodeIDs(rfq.nodes, result.errors);
  for (size_t i = 0; i < rfq.attachments.size(); ++i) {
    if (!ValidBase64(rfq.attachments[i].content_base64)) {
      result.errors.push_back({fmt::format("/attachments/{}/contentBase64", i),
                               std::string(kCodeInvalidBase64),
                               "The attachment content is not valid base64."});
    }
  }
  if (!result.errors.empty()) {
    // Needed although each check works in document order: the ID findings were added first, yet
    // "/attachments" sorts before "/nodes".
    SortFieldErrors(result.errors);
    return result;
  }
  result.view = std::move(rfq);
  return result;
}

ParseResult<Quotation> ParseQuotation(std::string_view document) {
  return ParseQuotationWith(document, MustCompileSchemas().quotation);
}

ParseResult<Quotation> ParseManualQuotation(std::string_view document) {
  // The view does not show which schema was used, since `validUntil` is not kept in either case.
  return ParseQuotationWith(document, MustCompileSchemas().manual_quotation);
}

}  // namespace exchange
