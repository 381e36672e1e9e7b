// RFQ and quotation exchange documents: strict parsing against the built-in
// schemas, the document rules beyond them, and the typed views read later.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"

namespace json {
class Writer;
}

namespace exchange {

// One finding about a document. `path` is a JSON Pointer ("/" = whole
// document).
struct FieldError {
  std::string path;
  std::string code;
  std::string message;

  bool operator==(const FieldError&) const = default;
};

// Orders by path, then code, as byte strings; equal entries keep their order.
void SortFieldErrors(std::vector<FieldError>& errors);
// Writes {"path":..,"code":..,"message":..} in that member order.
void WriteFieldError(json::Writer& w, const FieldError& e);
void WriteFieldErrors(json::Writer& w, const std::vector<FieldError>& errors);

inline constexpr std::string_view kSpecVersion = "orvaling-rfq/1.0";

// Field-error codes and messages of document validation.
inline constexpr std::string_view kCodeInvalidJSON = "INVALID_JSON";
inline constexpr std::string_view kCodeSchemaValidationFailed =
    "SCHEMA_VALIDATION_FAILED";
inline constexpr std::string_view kCodeDuplicateNodeID = "DUPLICATE_NODE_ID";
inline constexpr std::string_view kCodeInvalidBase64 = "INVALID_BASE64";

// Nesting accepted in an exchange document; deeper input is INVALID_JSON.
inline constexpr size_t kMaxDocumentDepth = 128;

struct Party {
  std::string name;
  std::string tax_id;  // empty when absent
};

struct Node {
  std::string node_type;  // "GROUP" or "LINE"
  std::string id;
  std::string unit;      // lines only
  std::string quantity;  // lines only, decimal text
  std::vector<Node> children;
};

struct Attachment {
  std::string content_base64;
};

struct RFQ {
  std::string document_id;
  std::string document_no;
  Party buyer;
  Party supplier;
  std::vector<Node> nodes;
  std::vector<Attachment> attachments;
};

struct Alternative {
  std::string unit;
  std::string original_unit_price;
  std::string normalized_net_unit_price;
  std::string line_total;
};

struct Line {
  std::string rfq_line_id;
  std::string status;  // "QUOTED" or "DECLINED"
  std::string original_unit_price;
  std::string normalized_net_unit_price;
  std::string line_total;
  std::string tax_basis;  // empty when absent
  std::optional<Alternative> alternative;
};

struct Totals {
  std::string net_total;
  std::string tax_amount;
  std::string gross_total;
};

struct Quotation {
  std::string document_id;
  std::string document_no;
  std::string rfq_document_id;
  std::string rfq_document_no;
  Party buyer;
  Party supplier;
  std::string price_basis;
  std::vector<Line> lines;
  Totals totals;
};

// Exactly one of: the view (errors empty) or a non-empty, ordered list of
// field errors. Internal failures are thrown as core::Error
// ("validate exchange document schema: ..." or
// "decode schema-valid exchange document: ...").
template <typename T>
struct ParseResult {
  std::optional<T> view;
  std::vector<FieldError> errors;

  bool ok() const { return view.has_value(); }
};

ParseResult<RFQ> ParseRFQ(std::string_view document);
ParseResult<Quotation> ParseQuotation(std::string_view document);
// As ParseQuotation, with `validUntil` optional.
ParseResult<Quotation> ParseManualQuotation(std::string_view document);

}  // namespace exchange
