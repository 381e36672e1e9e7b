// Valid exchange documents for tests, built as JSON that tests then change.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace exchange::testdocs {

using Doc = nlohmann::ordered_json;

// The RFQ and quotation builders share these ids, so a quotation line refers to a line that the
// RFQ really holds.
inline constexpr const char* kRFQID = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kGroupID = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* kLine1 = "33333333-3333-4333-8333-333333333331";
inline constexpr const char* kLine2 = "33333333-3333-4333-8333-333333333332";
inline constexpr const char* kLine3 = "33333333-3333-4333-8333-333333333333";

// Quantities are passed as text, so "2.5" stays exactly as written instead of going through a
// binary float. Item number and name are the same for each line, so tests must tell lines apart by
// id.
inline Doc LineNode(const char* id, const char* quantity,
                    const char* unit = "m3") {
  return Doc{{"nodeType", "LINE"},
             {"id", id},
             {"itemNo", "1.1"},
             {"name", "Concrete"},
             {"unit", unit},
             {"quantity", quantity},
             {"itemKind", "MATERIAL_AND_LABOR"}};
}

// Lines: 2.5 m3 and 3 m3 inside a group, then 1 m3 at the top.
inline Doc RFQ() {
  // Each call builds a new value, so a test can change its copy freely. Doc::array is spelled out
  // because the JSON library turns a brace list of pairs that start with a string into an object.
  return Doc{
      {"specVersion", "orvaling-rfq/1.0"},
      {"documentId", kRFQID},
      {"documentNo", "RFQ-2024-0001"},
      {"issuedAt", "2024-05-01T09:00:00+08:00"},
      {"replyDueAt", "2024-05-15T17:00:00+08:00"},
      {"requestedValidDays", 30},
      {"buyer", {{"name", "Buyer Co"}, {"taxId", "12345678"}}},
      {"supplier",
       {{"name", "Supplier Co"},
        {"taxId", "87654321"},
        {"email", "s@example.test"}}},
      {"project", {{"name", "Site A"}}},
      {"nodes",
       Doc::array({Doc{{"nodeType", "GROUP"},
                       {"id", kGroupID},
                       {"name", "Structure"},
                       {"children", Doc::array({LineNode(kLine1, "2.5"),
                                                LineNode(kLine2, "3")})}},
                   LineNode(kLine3, "1")})},
      {"attachments", Doc::array({Doc{{"name", "a.txt"},
                                      {"mediaType", "text/plain"},
                                      {"contentBase64", "aGVsbG8="}}})},
  };
}

// Nothing is calculated here: the caller must pass amounts that agree with each other and with the
// RFQ's quantity.
inline Doc QuotedLine(const char* id, const char* price, const char* net,
                      const char* total) {
  return Doc{{"rfqLineId", id},
             {"status", "QUOTED"},
             {"originalUnitPrice", price},
             {"normalizedNetUnitPrice", net},
             {"lineTotal", total}};
}

// Answers the RFQ: 2.5 × 10.25 = 26, 3 × 33.3333 = 100, the third declined;
// net 126, tax 6, gross 132.
inline Doc Quotation() {
  // Line totals are rounded to whole units: 2.5 × 10.25 = 25.625 becomes 26, and 3 × 33.3333 =
  // 99.9999 becomes 100. Tax is 126 × 0.05 = 6.3, rounded to 6. A test that changes one amount
  // must also change those derived from it if the document is to stay consistent.
  return Doc{
      {"specVersion", "orvaling-rfq/1.0"},
      {"documentId", "44444444-4444-4444-8444-444444444444"},
      {"documentNo", "Q-77"},
      {"issuedAt", "2024-05-03T10:00:00Z"},
      {"rfqDocumentId", kRFQID},
      {"rfqDocumentNo", "RFQ-2024-0001"},
      {"buyer", {{"name", "Buyer Co"}, {"taxId", "12345678"}}},
      {"supplier", {{"name", "Supplier Co"}, {"taxId", "87654321"}}},
      {"validUntil", "2024-06-30"},
      {"priceBasis", "TAX_EXCLUSIVE"},
      {"lines",
       Doc::array({QuotedLine(kLine1, "10.25", "10.2500", "26"),
                   QuotedLine(kLine2, "33.3333", "33.3333", "100"),
                   Doc{{"rfqLineId", kLine3}, {"status", "DECLINED"}}})},
      {"totals",
       {{"netTotal", "126"},
        {"taxRate", "0.05"},
        {"taxAmount", "6"},
        {"grossTotal", "132"}}},
  };
}

}  // namespace exchange::testdocs
