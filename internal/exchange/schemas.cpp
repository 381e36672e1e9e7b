/*
 * Embeds the JSON Schemas of the RFQ and the quotation as text and compiles them into one shared
 * set. A third schema, for manual quotations, is not written out: it is derived from the quotation
 * text by dropping one required field and changing the identifier, so edits to the quotation
 * schema carry over to it. MustCompileSchemas drives the work on its first call: parse the text,
 * check that the identifier in it is the expected one, then compile. A failure in any step is
 * thrown as core::Error naming the schema concerned.
 */
#include "internal/exchange/schemas.h"

#include <string>

#include "internal/platform/json/value.h"

namespace exchange {

// The objects refuse unknown properties, so a new field must be added here before documents may
// carry it. Nodes nest: a group needs at least one child, which is again a group or a line, and
// the differing nodeType constants keep a node from matching both branches of oneOf. Quantities
// are strings without sign or leading zeros and with up to six decimals: "2.5" passes, while
// "02.5", ".5" and "-1" do not. "0" is allowed. The "$id" must equal kRFQSchemaID, or compiling
// throws.
const std::string_view rfqSchemaSource = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://schemas.orvaling.example/rfq/1.0/rfq.schema.json",
  "description": "RFQ document of the orvaling-rfq/1.0 exchange format.",
  "type": "object",
  "additionalProperties": false,
  "required": ["specVersion", "documentId", "documentNo", "issuedAt", "replyDueAt",
               "requestedValidDays", "buyer", "supplier", "project", "nodes", "attachments"],
  "properties": {
    "specVersion": {"const": "orvaling-rfq/1.0"},
    "documentId": {"$ref": "#/$defs/uuid"},
    "documentNo": {"$ref": "#/$defs/nonEmptyString"},
    "issuedAt": {"$ref": "#/$defs/dateTime"},
    "replyDueAt": {"$ref": "#/$defs/dateTime"},
    "requestedValidDays": {"type": "integer", "minimum": 1},
    "buyer": {"$ref": "#/$defs/party"},
    "supplier": {"$ref": "#/$defs/party"},
    "project": {"$ref": "#/$defs/project"},
    "paymentTerms": {"$ref": "#/$defs/nonEmptyString"},
    "deliveryTerms": {"$ref": "#/$defs/nonEmptyString"},
    "note": {"$ref": "#/$defs/nonEmptyString"},
    "nodes": {"type": "array", "minItems": 1, "items": {"$ref": "#/$defs/node"}},
    "attachments": {"type": "array", "items": {"$ref": "#/$defs/attachment"}}
  },
  "$defs": {
    "uuid": {"type": "string", "format": "uuid"},
    "dateTime": {"type": "string", "format": "date-time"},
    "nonEmptyString": {"type": "string", "minLength": 1},
    "decimal6": {"type": "string", "pattern": "^(0|[1-9][0-9]*)(\\.[0-9]{1,6})?$"},
    "party": {
      "type": "object",
      "additionalProperties": false,
      "required": ["name"],
      "properties": {
        "name": {"$ref": "#/$defs/nonEmptyString"},
        "taxId": {"type": "string", "pattern": "^[0-9]{8}$"},
        "contactName": {"$ref": "#/$defs/nonEmptyString"},
        "phone": {"$ref": "#/$defs/nonEmptyString"},
        "email": {"$ref": "#/$defs/nonEmptyString"}
      }
    },
    "project": {
      "type": "object",
      "additionalProperties": false,
      "required": ["name"],
      "properties": {
        "name": {"$ref": "#/$defs/nonEmptyString"},
        "siteAddress": {"$ref": "#/$defs/nonEmptyString"},
        "requestedDelivery": {"$ref": "#/$defs/nonEmptyString"}
      }
    },
    "node": {"oneOf": [{"$ref": "#/$defs/groupNode"}, {"$ref": "#/$defs/lineNode"}]},
    "groupNode": {
      "type": "object",
      "additionalProperties": false,
      "required": ["nodeType", "id", "name", "children"],
      "properties": {
        "nodeType": {"const": "GROUP"},
        "id": {"$ref": "#/$defs/uuid"},
        "name": {"$ref": "#/$defs/nonEmptyString"},
        "children": {"type": "array", "minItems": 1, "items": {"$ref": "#/$defs/node"}}
      }
    },
    "lineNode": {
      "type": "object",
      "additionalProperties": false,
      "required": ["nodeType", "id", "itemNo", "name", "unit", "quantity", "itemKind"],
      "properties": {
        "nodeType": {"const": "LINE"},
        "id": {"$ref": "#/$defs/uuid"},
        "itemNo": {"$ref": "#/$defs/nonEmptyString"},
        "name": {"$ref": "#/$defs/nonEmptyString"},
        "specification": {"$ref": "#/$defs/nonEmptyString"},
        "unit": {"$ref": "#/$defs/nonEmptyString"},
        "quantity": {"$ref": "#/$defs/decimal6"},
        "itemKind": {"enum": ["SHIPMENT", "LABOR", "MATERIAL_AND_LABOR", "EQUIPMENT", "OTHER"]},
        "note": {"$ref": "#/$defs/nonEmptyString"},
        "pccesCode": {"$ref": "#/$defs/nonEmptyString"},
        "pccesResourceCode": {"$ref": "#/$defs/nonEmptyString"}
      }
    },
    "attachment": {
      "type": "object",
      "additionalProperties": false,
      "required": ["name", "mediaType", "contentBase64"],
      "properties": {
        "name": {"$ref": "#/$defs/nonEmptyString"},
        "mediaType": {"$ref": "#/$defs/nonEmptyString"},
        "contentBase64": {"type": "string", "minLength": 1}
      }
    }
  }
})json";

// Money is carried as strings. The normalized net price needs exactly four decimals, so "200.0000"
// passes and "200" does not, while the original price may have none to four. A QUOTED line must
// have its three price fields; a DECLINED one must not have them, but may offer an alternative.
// The "required" inside "if" matters: without it, a line lacking status would match the condition
// too. The schema does not tie a line's taxBasis to priceBasis, nor check any sums; Reconcile does
// that.
const std::string_view quotationSchemaSource = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://schemas.orvaling.example/rfq/1.0/quotation.schema.json",
  "description": "Quotation document of the orvaling-rfq/1.0 exchange format.",
  "type": "object",
  "additionalProperties": false,
  "required": ["specVersion", "documentId", "documentNo", "issuedAt", "rfqDocumentId",
               "rfqDocumentNo", "buyer", "supplier", "validUntil", "priceBasis", "lines", "totals"],
  "properties": {
    "specVersion": {"const": "orvaling-rfq/1.0"},
    "documentId": {"$ref": "#/$defs/uuid"},
    "documentNo": {"$ref": "#/$defs/nonEmptyString"},
    "issuedAt": {"$ref": "#/$defs/dateTime"},
    "rfqDocumentId": {"$ref": "#/$defs/uuid"},
    "rfqDocumentNo": {"$ref": "#/$defs/nonEmptyString"},
    "buyer": {"$ref": "#/$defs/party"},
    "supplier": {"$ref": "#/$defs/party"},
    "validUntil": {"type": "string", "format": "date"},
    "priceBasis": {
      "enum": ["TAX_EXCLUSIVE", "TAX_INCLUSIVE"],
      "description": "TAX_EXCLUSIVE: every line is net-priced and tax = round(net × 0.05). TAX_INCLUSIVE: lines may be tax-inclusive (line taxBasis); gross = exclusive nets grossed up once + Σ round(quantity × inclusive unit price), tax = round(gross × 5/105), net = gross − tax, and inclusive lines share net − exclusive nets by their gross, remainder on one largest line."
    },
    "paymentTerms": {"$ref": "#/$defs/nonEmptyString"},
    "deliveryTerms": {"$ref": "#/$defs/nonEmptyString"},
    "note": {"$ref": "#/$defs/nonEmptyString"},
    "lines": {"type": "array", "minItems": 1, "items": {"$ref": "#/$defs/line"}},
    "totals": {"$ref": "#/$defs/totals"}
  },
  "$defs": {
    "uuid": {"type": "string", "format": "uuid"},
    "dateTime": {"type": "string", "format": "date-time"},
    "nonEmptyString": {"type": "string", "minLength": 1},
    "unitPrice4": {"type": "string", "pattern": "^(0|[1-9][0-9]*)(\\.[0-9]{1,4})?$"},
    "netUnitPrice4": {"type": "string", "pattern": "^(0|[1-9][0-9]*)\\.[0-9]{4}$"},
    "twdInteger": {"type": "string", "pattern": "^(0|[1-9][0-9]*)$"},
    "party": {
      "type": "object",
      "additionalProperties": false,
      "required": ["name"],
      "properties": {
        "name": {"$ref": "#/$defs/nonEmptyString"},
        "taxId": {"type": "string", "pattern": "^[0-9]{8}$"},
        "contactName": {"$ref": "#/$defs/nonEmptyString"},
        "phone": {"$ref": "#/$defs/nonEmptyString"},
        "email": {"$ref": "#/$defs/nonEmptyString"}
      }
    },
    "line": {
      "type": "object",
      "additionalProperties": false,
      "required": ["rfqLineId", "status"],
      "properties": {
        "rfqLineId": {"$ref": "#/$defs/uuid"},
        "status": {"enum": ["QUOTED", "DECLINED"]},
        "originalUnitPrice": {"$ref": "#/$defs/unitPrice4"},
        "normalizedNetUnitPrice": {"$ref": "#/$defs/netUnitPrice4"},
        "lineTotal": {"$ref": "#/$defs/twdInteger"},
        "taxBasis": {
          "enum": ["TAX_EXCLUSIVE", "TAX_INCLUSIVE"],
          "description": "Only in TAX_INCLUSIVE replies. TAX_INCLUSIVE: originalUnitPrice is tax-inclusive and lineTotal is the line's net share. Absent means TAX_EXCLUSIVE."
        },
        "leadTime": {"$ref": "#/$defs/nonEmptyString"},
        "note": {"$ref": "#/$defs/nonEmptyString"},
        "alternative": {"$ref": "#/$defs/alternative"}
      },
      "if": {"required": ["status"], "properties": {"status": {"const": "QUOTED"}}},
      "then": {"required": ["originalUnitPrice", "normalizedNetUnitPrice", "lineTotal"]},
      "else": {
        "properties": {
          "originalUnitPrice": false,
          "normalizedNetUnitPrice": false,
          "lineTotal": false,
          "taxBasis": false
        }
      }
    },
    "alternative": {
      "type": "object",
      "additionalProperties": false,
      "required": ["name", "specification", "unit", "originalUnitPrice", "normalizedNetUnitPrice",
                   "lineTotal"],
      "properties": {
        "name": {"$ref": "#/$defs/nonEmptyString"},
        "specification": {"$ref": "#/$defs/nonEmptyString"},
        "unit": {"$ref": "#/$defs/nonEmptyString"},
        "originalUnitPrice": {"$ref": "#/$defs/unitPrice4"},
        "normalizedNetUnitPrice": {"$ref": "#/$defs/netUnitPrice4"},
        "lineTotal": {"$ref": "#/$defs/twdInteger"},
        "note": {"$ref": "#/$defs/nonEmptyString"}
      }
    },
    "totals": {
      "type": "object",
      "additionalProperties": false,
      "required": ["netTotal", "taxRate", "taxAmount", "grossTotal"],
      "properties": {
        "netTotal": {"$ref": "#/$defs/twdInteger"},
        "taxRate": {"const": "0.05"},
        "taxAmount": {"$ref": "#/$defs/twdInteger"},
        "grossTotal": {"$ref": "#/$defs/twdInteger"}
      }
    }
  }
})json";

namespace {

// The id does not affect parsing; it tells the reader of an error which schema failed.
json::Value ParseSchemaText(std::string_view id, std::string_view text) {
  json::ParseOptions o;
  // Limits how deeply the text may nest. The embedded schemas stay far below this.
  o.max_depth = 256;
  try {
    // Parser errors are wrapped, not replaced, so the original cause is kept alongside the
    // schema's name.
    return json::Parse(text, o);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("parse embedded schema " + std::string(id), e);
  }
}

// Takes an already parsed document and returns the compiled schema, or throws core::Error if the
// identifier is wrong or the compiler rejects the document.
json::Schema CompileSchema(std::string_view id, const json::Value& doc) {
  // Our compiler has no separate "add" step: the document is compiled under
  // the identifier it carries, which must be the expected one.
  const json::Value* own = doc.Find("$id");
  // The tests run in this order because Text is meant for a string value that exists. The check
  // catches a text and an identifier constant that were not changed together.
  if (own == nullptr || !own->IsString() || own->Text() != id) {
    throw core::Error("add embedded schema " + std::string(id) +
                      ": identifier mismatch");
  }
  try {
    return json::Schema::Compile(doc);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("compile embedded schema " + std::string(id), e);
  }
}

// Builds the manual variant from a fresh parse of the quotation schema, so the edits below do not
// touch the embedded text. The rest, including line rules and totals, stays the same as for
// quotations received as documents.
json::Value ManualQuotationDocument() {
  json::Value doc = ParseSchemaText(kQuotationSchemaID, quotationSchemaSource);
  // Walks just the top-level members. The "required" lists under "$defs", such as those of party
  // and totals, are therefore left as they are.
  for (auto& m : doc.Members()) {
    if (m.key == "required" && m.value.IsArray()) {
      auto& items = m.value.Items();
      // Makes the date optional but does not remove it: validUntil stays under "properties", so it
      // is still accepted when present and must still fit its definition there.
      std::erase_if(items, [](const json::Value& v) {
        return v.IsString() && v.Text() == "validUntil";
      });
    } else if (m.key == "$id") {
      // The copy needs its own identifier; with the quotation's, CompileSchema would refuse it as
      // a mismatch.
      m.value = json::Value::MakeString(std::string(kManualQuotationSchemaID));
    }
  }
  return doc;
}

}  // namespace

// Gives the derived schema as JSON text. The quotation schema is parsed and edited anew on each
// call, so callers that need it often should keep the result.
std::string ManualQuotationSchemaSource() {
  return json::Serialize(ManualQuotationDocument());
}

// Returns the one compiled set, built on the first call and alive until the program ends, so
// callers may keep the reference.
const Schemas& MustCompileSchemas() {
  // Initialization of a function-local static runs once, even when threads arrive together. If the
  // lambda throws, the static stays uninitialized: the error reaches the caller, and the next call
  // tries again from the start.
  static const Schemas schemas = [] {
    Schemas s;
    s.rfq = CompileSchema(kRFQSchemaID,
                          ParseSchemaText(kRFQSchemaID, rfqSchemaSource));
    s.quotation = CompileSchema(
        kQuotationSchemaID,
        ParseSchemaText(kQuotationSchemaID, quotationSchemaSource));
    // Goes through the serialized text and parses it again, so that what is compiled here is the
    // same text that ManualQuotationSchemaSource gives to others.
    std::string manual = ManualQuotationSchemaSource();
    s.manual_quotation =
        CompileSchema(kManualQuotationSchemaID,
                      ParseSchemaText(kManualQuotationSchemaID, manual));
    return s;
  }();
  return schemas;
}

}  // namespace exchange
