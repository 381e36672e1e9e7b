/*
 * Checks the parse functions from JSON text to view or findings, and the order and written form of
 * field errors. Most cases take a valid document from testdocs, change some members, dump it to
 * text and parse that, so the strict JSON stage and the schema take part each time. Results are
 * compared as lists of path and code, where the order counts too. Other cases edit the dumped text
 * directly, to reach input that a JSON library would not write.
 */
#include "internal/exchange/document.h"

#include <gtest/gtest.h>

#include "internal/exchange/reconcile.h"
#include "internal/exchange/schemas.h"
#include "internal/exchange/testdocs.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"

namespace exchange {
namespace {

using testdocs::Doc;

// Leaves out the message, so that the expected lists stay short; messages are checked separately
// where they matter.
struct Found {
  std::string path, code;
  bool operator==(const Found&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a Found in a failed
// comparison. It has to stay in the namespace of Found.
void PrintTo(const Found& f, std::ostream* os) {
  *os << f.path << " " << f.code;
}

std::vector<Found> Findings(const std::vector<FieldError>& errors) {
  std::vector<Found> out;
  for (const auto& e : errors) out.push_back({e.path, e.code});
  return out;
}

template <typename T>
std::vector<Found> Findings(const ParseResult<T>& r) {
  // Fails when a result has both a view and errors, or neither. Each test that goes through this
  // overload thereby checks the promise of ParseResult as well.
  EXPECT_NE(r.ok(), !r.errors.empty());
  return Findings(r.errors);
}

const Found kInvalidJSON{"/", "INVALID_JSON"};
// Shortens the expected lists below, where nearly all findings carry this code.
Found Schema(std::string path) {
  return {std::move(path), "SCHEMA_VALIDATION_FAILED"};
}

TEST(ParseTest, ValidDocumentsGiveTheirViews) {
  auto rfq = ParseRFQ(testdocs::RFQ().dump());
  ASSERT_TRUE(rfq.ok()) << rfq.errors.size();
  EXPECT_EQ(rfq.view->document_id, testdocs::kRFQID);
  EXPECT_EQ(rfq.view->document_no, "RFQ-2024-0001");
  EXPECT_EQ(rfq.view->supplier.tax_id, "87654321");
  ASSERT_EQ(rfq.view->nodes.size(), 2u);
  EXPECT_EQ(rfq.view->nodes[0].node_type, "GROUP");
  ASSERT_EQ(rfq.view->nodes[0].children.size(), 2u);
  // Quantities and prices are compared as text, since the views keep the digits as they were
  // written.
  EXPECT_EQ(rfq.view->nodes[0].children[0].quantity, "2.5");
  EXPECT_EQ(rfq.view->nodes[0].children[1].unit, "m3");
  EXPECT_EQ(rfq.view->attachments.at(0).content_base64, "aGVsbG8=");

  auto q = ParseQuotation(testdocs::Quotation().dump());
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q.view->price_basis, "TAX_EXCLUSIVE");
  ASSERT_EQ(q.view->lines.size(), 3u);
  EXPECT_EQ(q.view->lines[1].original_unit_price, "33.3333");
  EXPECT_EQ(q.view->lines[2].status, "DECLINED");
  // A declined line has no total in the document, and the decoder gives "" for it.
  EXPECT_EQ(q.view->lines[2].line_total, "");
  EXPECT_EQ(q.view->totals.gross_total, "132");
  // The unchanged pair agrees, so a mismatch found after a change in another test comes from that
  // change.
  EXPECT_TRUE(Reconcile(*rfq.view, *q.view).empty());
  // The manual schema makes `validUntil` optional but still accepts a document that has it.
  EXPECT_TRUE(ParseManualQuotation(testdocs::Quotation().dump()).ok());
}

TEST(ParseTest, InvalidJSON) {
  const std::string rfq = testdocs::RFQ().dump();
  std::string dup_deep = rfq;
  dup_deep.replace(dup_deep.find("\"name\":\"Site A\""), 15,
                   R"("name":"Site A","n\u0061me":"Site B")");
  std::string dup_with_schema_error = rfq;
  // Inserted just after the opening brace. The member is unknown to the schema too, but the parse
  // stops at the duplicate, so no schema finding may appear.
  dup_with_schema_error.insert(1, R"("zzz":1,"zzz":2,)");
  std::string deep = rfq;
  // 5000 nested arrays go far beyond the accepted depth of 128.
  deep.insert(
      1, "\"note\":" + std::string(5000, '[') + std::string(5000, ']') + ",");
  std::string long_number = rfq;
  // A number of 100000 digits is refused while the JSON is read, before the schema could judge its
  // range.
  long_number.replace(long_number.find("\"requestedValidDays\":30"), 23,
                      "\"requestedValidDays\":" + std::string(100000, '9'));
  std::string bad_utf8 = rfq;
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8.
  bad_utf8.replace(bad_utf8.find("RFQ-2024-0001"), 13, "RFQ-\xff\xfe-0001");
  std::string nul = rfq;
  nul.replace(nul.find("RFQ-2024-0001"), 13, "RFQ\\u0000X");

  // Each text must give the single whole-document finding and nothing else. The explicit length 3
  // keeps the NUL in the string, which would otherwise end at it. The last entry puts a UTF-8 byte
  // order mark before a document that is valid without it.
  for (const std::string& doc :
       {std::string(), std::string(" \n\t "), rfq + "{}", rfq + " x",
        "[" + rfq + "]]", dup_deep, dup_with_schema_error, deep, long_number,
        bad_utf8, nul, rfq.substr(0, rfq.size() - 1),
        rfq + std::string("\0{}", 3), "\xef\xbb\xbf" + rfq}) {
    EXPECT_EQ(Findings(ParseRFQ(doc)), std::vector<Found>{kInvalidJSON})
        << doc.substr(0, 80);
  }
  // The counterpart to the trailing text above: white space after the document is no error.
  auto r = ParseRFQ(rfq + " \r\n\t");
  EXPECT_TRUE(r.ok());
  // Empty input takes the same way for quotations, and the message is checked here once.
  auto e = ParseQuotation("");
  ASSERT_EQ(e.errors.size(), 1u);
  EXPECT_EQ(e.errors[0].message, "The document is not valid JSON.");
}

TEST(ParseTest, SchemaFindingsAtTheirLocations) {
  using Change = std::function<void(Doc&)>;
  // An empty `want` means that the changed document must still parse.
  struct Case {
    std::string name;
    Change change;
    std::vector<Found> want;
  };
  auto set_line = [](const char* key, const char* value) {
    // Captures the two pointers by value. They point to string literals, so they stay valid after
    // set_line has returned.
    return [=](Doc& d) { d["lines"][0][key] = value; };
  };
  // Cases with and without findings stand side by side to mark a limit: a net price needs four
  // decimals, so "12.5000" passes and "12.5" fails, while a total may not end in a needless zero,
  // so "1.0" fails. Of the century years, 2000 is a leap year because 400 divides it, and 2100 is
  // not. A missing member is reported at the object that lacks it, since it has no place of its
  // own.
  const Case cases[] = {
      {"net 12.5000", set_line("normalizedNetUnitPrice", "12.5000"), {}},
      {"net 12.5",
       set_line("normalizedNetUnitPrice", "12.5"),
       {Schema("/lines/0/normalizedNetUnitPrice")}},
      {"total 0", set_line("lineTotal", "0"), {}},
      {"total 01", set_line("lineTotal", "01"), {Schema("/lines/0/lineTotal")}},
      {"total -1", set_line("lineTotal", "-1"), {Schema("/lines/0/lineTotal")}},
      {"total 1.0",
       set_line("lineTotal", "1.0"),
       {Schema("/lines/0/lineTotal")}},
      {"total newline",
       set_line("lineTotal", "26\n"),
       {Schema("/lines/0/lineTotal")}},
      {"price 5 decimals",
       set_line("originalUnitPrice", "10.25000"),
       {Schema("/lines/0/originalUnitPrice")}},
      {"price as number",
       [](Doc& d) { d["lines"][0]["originalUnitPrice"] = 10.25; },
       {Schema("/lines/0/originalUnitPrice")}},
      {"leap day", [](Doc& d) { d["validUntil"] = "2024-02-29"; }, {}},
      {"no leap day",
       [](Doc& d) { d["validUntil"] = "2023-02-29"; },
       {Schema("/validUntil")}},
      {"century leap day", [](Doc& d) { d["validUntil"] = "2000-02-29"; }, {}},
      {"century no leap day",
       [](Doc& d) { d["validUntil"] = "2100-02-29"; },
       {Schema("/validUntil")}},
      {"date-time without zone",
       [](Doc& d) { d["issuedAt"] = "2024-05-03T10:00:00"; },
       {Schema("/issuedAt")}},
      {"date-time leap day",
       [](Doc& d) { d["issuedAt"] = "2024-02-29T23:59:59.5-01:00"; },
       {}},
      {"bad uuid",
       [](Doc& d) { d["documentId"] = "44444444-4444-4444-8444-44444444444"; },
       {Schema("/documentId")}},
      {"tax id 7 digits",
       [](Doc& d) { d["buyer"]["taxId"] = "1234567"; },
       {Schema("/buyer/taxId")}},
      {"tax rate",
       [](Doc& d) { d["totals"]["taxRate"] = "0.050"; },
       {Schema("/totals/taxRate")}},
      {"empty name",
       [](Doc& d) { d["supplier"]["name"] = ""; },
       {Schema("/supplier/name")}},
      {"bad basis",
       [](Doc& d) { d["priceBasis"] = "tax_inclusive"; },
       {Schema("/priceBasis")}},
      {"no lines",
       [](Doc& d) { d["lines"] = Doc::array(); },
       {Schema("/lines")}},
      {"no totals", [](Doc& d) { d.erase("totals"); }, {Schema("/")}},
      {"several missing",
       [](Doc& d) {
         // Two required members go missing together, yet the object gets one finding and not one
         // for each. The note is optional and adds nothing.
         d.erase("totals");
         d.erase("lines");
         d.erase("note");
       },
       {Schema("/")}},
      {"buyer without name",
       [](Doc& d) { d["buyer"].erase("name"); },
       {Schema("/buyer")}},
      {"unknown members",
       [](Doc& d) {
         // Unknown members are gathered in the same way: two of them, one finding.
         d["extra"] = 1;
         d["x"] = Doc::object();
       },
       {Schema("/")}},
      {"unknown in totals",
       [](Doc& d) { d["totals"]["currency"] = "TWD"; },
       {Schema("/totals")}},
      {"missing and unknown",
       [](Doc& d) {
         // One missing and one unknown member are different failures, so the same path is expected
         // twice.
         d["buyer"].erase("name");
         d["buyer"]["nom"] = "x";
       },
       {Schema("/buyer"), Schema("/buyer")}},
      {"no validUntil", [](Doc& d) { d.erase("validUntil"); }, {Schema("/")}},
      {"declined with total",
       [](Doc& d) { d["lines"][2]["lineTotal"] = "0"; },
       {Schema("/lines/2/lineTotal")}},
      {"declined with basis",
       [](Doc& d) { d["lines"][2]["taxBasis"] = "TAX_EXCLUSIVE"; },
       {Schema("/lines/2/taxBasis")}},
      {"declined with prices",
       [](Doc& d) {
         // Unlike missing members, forbidden ones are present, so each is reported at its own
         // path. The expected list is in sorted order, not in the order of these lines.
         d["lines"][2]["originalUnitPrice"] = "1";
         d["lines"][2]["normalizedNetUnitPrice"] = "1.0000";
       },
       {Schema("/lines/2/normalizedNetUnitPrice"),
        Schema("/lines/2/originalUnitPrice")}},
      {"quoted without total",
       [](Doc& d) { d["lines"][0].erase("lineTotal"); },
       {Schema("/lines/0")}},
      {"key with slash", [](Doc& d) { d["a/b~c"] = 1; }, {Schema("/")}},
      {"alternative bad",
       [](Doc& d) {
         // The alternative lacks its prices and total, and the finding names the alternative
         // itself, not the line around it.
         d["lines"][2]["alternative"] = Doc{{"name", "B"}, {"unit", "m3"}};
       },
       {Schema("/lines/2/alternative")}},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh document, so changes do not add up.
    Doc d = testdocs::Quotation();
    c.change(d);
    auto r = ParseQuotation(d.dump());
    EXPECT_EQ(Findings(r), c.want) << c.name;
    // The message is the same for each schema finding, whatever rule was broken.
    for (const auto& e : r.errors) {
      EXPECT_EQ(e.message,
                "The document field does not match the required format.");
    }
  }
  // Not an object at all.
  for (const char* doc : {"[]", "\"text\"", "null", "12"}) {
    // These texts are valid JSON, so they pass the first stage and fail in the schema, not as
    // INVALID_JSON.
    EXPECT_EQ(Findings(ParseQuotation(doc)), std::vector<Found>{Schema("/")})
        << doc;
  }
}

TEST(ParseTest, ManualQuotationNeedsNoValidUntil) {
  Doc d = testdocs::Quotation();
  d.erase("validUntil");
  // The same text is refused by one function and accepted by the other, which shows that the
  // missing date alone makes the difference.
  EXPECT_FALSE(ParseQuotation(d.dump()).ok());
  EXPECT_TRUE(ParseManualQuotation(d.dump()).ok());
  // Optional does not mean unchecked: a date that is given must exist, and there is no month 13.
  d["validUntil"] = "2024-13-01";
  EXPECT_EQ(Findings(ParseManualQuotation(d.dump())),
            std::vector<Found>{Schema("/validUntil")});

  // Looks into the schema source itself, so that a change to its ID or to its required members
  // shows up here.
  json::Value manual = json::Parse(ManualQuotationSchemaSource());
  EXPECT_EQ(manual.Find("$id")->Text(), kManualQuotationSchemaID);
  std::vector<std::string> required;
  for (const auto& v : manual.Find("required")->Items())
    required.push_back(v.Text());
  // The vectors are compared in order, so the members must be listed as the schema lists them.
  // `validUntil` is not among them.
  EXPECT_EQ(required, (std::vector<std::string>{
                          "specVersion", "documentId", "documentNo", "issuedAt",
                          "rfqDocumentId", "rfqDocumentNo", "buyer", "supplier",
                          "priceBasis", "lines", "totals"}));
  const auto& s = MustCompileSchemas();
  // Each slot must hold its own schema; with two of them swapped, documents would be checked
  // against the wrong rules.
  EXPECT_EQ(s.rfq.id(), kRFQSchemaID);
  EXPECT_EQ(s.quotation.id(), kQuotationSchemaID);
  EXPECT_EQ(s.manual_quotation.id(), kManualQuotationSchemaID);
}

TEST(ParseTest, RFQSchemaFindings) {
  // The return type is spelled out because a deduced one would drop the reference. The cases would
  // then change a copy and leave the document valid.
  auto first_line = [](Doc& d) -> Doc& { return d["nodes"][0]["children"][0]; };
  struct Case {
    std::string name;
    std::function<void(Doc&)> change;
    std::string must_contain;  // a node fitting neither alternative reports
                               // several leaves
  };
  const Case cases[] = {
      {"seven decimals",
       [&](Doc& d) { first_line(d)["quantity"] = "1.0000001"; },
       "/nodes/0/children/0/quantity"},
      {"leading zero", [&](Doc& d) { first_line(d)["quantity"] = "01"; },
       "/nodes/0/children/0/quantity"},
      {"item kind", [&](Doc& d) { first_line(d)["itemKind"] = "SERVICE"; },
       "/nodes/0/children/0/itemKind"},
      {"empty children",
       [](Doc& d) { d["nodes"][0]["children"] = Doc::array(); },
       "/nodes/0/children"},
      {"valid days", [](Doc& d) { d["requestedValidDays"] = 0; },
       "/requestedValidDays"},
      {"valid days fraction", [](Doc& d) { d["requestedValidDays"] = 1.5; },
       "/requestedValidDays"},
      {"empty attachment",
       [](Doc& d) { d["attachments"][0]["contentBase64"] = ""; },
       "/attachments/0/contentBase64"},
  };
  for (const auto& c : cases) {
    Doc d = testdocs::RFQ();
    c.change(d);
    auto r = ParseRFQ(d.dump());
    EXPECT_FALSE(r.ok()) << c.name;
    // Asks only that the expected path is among the findings. The code is checked for all of them
    // in the loop.
    bool found = false;
    for (const auto& e : r.errors) {
      EXPECT_EQ(e.code, "SCHEMA_VALIDATION_FAILED") << c.name;
      found = found || e.path == c.must_contain;
    }
    EXPECT_TRUE(found) << c.name;
  }
  Doc d = testdocs::RFQ();
  // Six decimals are the most a quantity may have; the first case above fails with seven.
  first_line(d)["quantity"] = "1.000001";
  // 1.0 counts as an integer and passes, whereas 1.5 is refused above.
  d["requestedValidDays"] = 1.0;  // an integer by value
  EXPECT_TRUE(ParseRFQ(d.dump()).ok());
}

TEST(ParseTest, RFQDocumentRulesRunAfterTheSchema) {
  Doc d = testdocs::RFQ();
  // Three nodes sharing one id: the group, a child line and the top line.
  d["nodes"][0]["children"][1]["id"] = testdocs::kGroupID;
  // In walk order the group comes first and keeps the ID, so the findings fall on the child and on
  // this node.
  d["nodes"][1]["id"] = testdocs::kGroupID;
  // Without its "=" the text is seven characters long and is refused.
  d["attachments"].push_back(Doc{{"name", "b"},
                                 {"mediaType", "text/plain"},
                                 {"contentBase64", "aGVsbG8"}});
  // The same content with its padding and a line break inside is accepted, so index 2 is missing
  // from the findings.
  d["attachments"].push_back(Doc{{"name", "c"},
                                 {"mediaType", "text/plain"},
                                 {"contentBase64", "aGVs\r\nbG8="}});
  // Neither "*" nor a blank belongs to the base64 alphabet, and only line breaks are skipped.
  d["attachments"].push_back(Doc{{"name", "d"},
                                 {"mediaType", "text/plain"},
                                 {"contentBase64", "a*Vsb G8="}});
  auto r = ParseRFQ(d.dump());
  // The attachments come first because the findings are sorted by path, although the node IDs are
  // checked earlier.
  EXPECT_EQ(Findings(r), (std::vector<Found>{
                             {"/attachments/1/contentBase64", "INVALID_BASE64"},
                             {"/attachments/3/contentBase64", "INVALID_BASE64"},
                             {"/nodes/0/children/1/id", "DUPLICATE_NODE_ID"},
                             {"/nodes/1/id", "DUPLICATE_NODE_ID"}}));
  EXPECT_EQ(r.errors[0].message, "The attachment content is not valid base64.");
  EXPECT_EQ(r.errors[2].message, "The node ID is used more than once.");

  // Positions are named at every depth, after a deeper node too.
  Doc deep = testdocs::RFQ();
  // Puts a group inside the group, so that the walk goes down to /nodes/0/children/0/children/0
  // and then has to come back up to /nodes/0/children/1.
  Doc inner = Doc{{"nodeType", "GROUP"},
                  {"id", "44444444-4444-4444-8444-444444444444"},
                  {"name", "Inner"},
                  {"children", Doc::array({testdocs::LineNode(testdocs::kLine3, "1")})}};
  deep["nodes"][0]["children"][0] = inner;
  // Repeats the inner group's ID on its next sibling. The path expected for it is right only if
  // the position of the deeper line has been dropped from the trail.
  deep["nodes"][0]["children"][1]["id"] = "44444444-4444-4444-8444-444444444444";
  EXPECT_EQ(Findings(ParseRFQ(deep.dump())),
            (std::vector<Found>{{"/nodes/0/children/1/id", "DUPLICATE_NODE_ID"},
                                {"/nodes/1/id", "DUPLICATE_NODE_ID"}}));
  // Now the deep line and the group's second child share an ID. The deep line is visited first, so
  // the child is reported, and the top-level line no longer clashes with anything.
  deep["nodes"][0]["children"][0]["children"][0]["id"] = testdocs::kLine2;
  deep["nodes"][0]["children"][1]["id"] = testdocs::kLine2;
  EXPECT_EQ(Findings(ParseRFQ(deep.dump())),
            (std::vector<Found>{{"/nodes/0/children/1/id", "DUPLICATE_NODE_ID"}}));

  // With a schema failure only the schema's findings are reported.
  d["project"]["name"] = "";
  EXPECT_EQ(Findings(ParseRFQ(d.dump())),
            std::vector<Found>{Schema("/project/name")});
}

TEST(ParseTest, HugeDecimalTextsStayBounded) {
  // A long but bounded price is read exactly and simply does not reconcile.
  Doc d = testdocs::Quotation();
  // Exactly the longest text that is accepted.
  d["lines"][0]["originalUnitPrice"] = std::string(100000, '9');
  auto q = ParseQuotation(d.dump());
  ASSERT_TRUE(q.ok());
  auto rfq = ParseRFQ(testdocs::RFQ().dump());
  auto found = Findings(Reconcile(*rfq.view, *q.view));
  // A single changed price shows up in its line and in all three totals, and the comparison still
  // has to finish with a text of this length.
  EXPECT_EQ(found,
            (std::vector<Found>{{"/lines/0/lineTotal", "LINE_TOTAL_MISMATCH"},
                                {"/lines/0/normalizedNetUnitPrice",
                                 "NORMALIZED_PRICE_MISMATCH"},
                                {"/totals/grossTotal", "TOTAL_MISMATCH"},
                                {"/totals/netTotal", "TOTAL_MISMATCH"},
                                {"/totals/taxAmount", "TOTAL_MISMATCH"}}));
  // Longer ones are refused as not matching the format.
  d["lines"][0]["originalUnitPrice"] = std::string(100001, '9');
  // 200001 characters. Prices and totals are checked at different points of the decoder, and both
  // findings must arrive in one result.
  d["totals"]["netTotal"] = "1" + std::string(200000, '0');
  EXPECT_EQ(Findings(ParseQuotation(d.dump())),
            (std::vector<Found>{Schema("/lines/0/originalUnitPrice"),
                                Schema("/totals/netTotal")}));
  Doc r = testdocs::RFQ();
  // The "1" in front brings the text to 100001 characters, one more than allowed.
  r["nodes"][1]["quantity"] = "1" + std::string(100000, '0');
  EXPECT_EQ(Findings(ParseRFQ(r.dump())),
            std::vector<Found>{Schema("/nodes/1/quantity")});
  // Adds a second overlong quantity one level down. Its path must name the child, and both nodes
  // are reported together.
  r["nodes"][0]["children"][1]["quantity"] = std::string(100001, '1');
  EXPECT_EQ(Findings(ParseRFQ(r.dump())),
            (std::vector<Found>{Schema("/nodes/0/children/1/quantity"),
                                Schema("/nodes/1/quantity")}));
}

TEST(FieldErrorTest, SortedByPathThenCodeAsBytes) {
  // The two entries with the same path and code differ only in their message, so "first" before
  // "second" holds only with a stable sort. The paths with 2 and 10 show that numbers are compared
  // as text.
  std::vector<FieldError> errors = {
      {"/lines/2/lineTotal", "LINE_TOTAL_MISMATCH", "a"},
      {"/totals/netTotal", "TOTAL_MISMATCH", "b"},
      {"/lines/10/lineTotal", "LINE_TOTAL_MISMATCH", "c"},
      {"/lines", "MISSING_RFQ_LINE", "first"},
      {"/lines", "LINE_TOTAL_MISMATCH", "d"},
      {"/lines", "MISSING_RFQ_LINE", "second"},
      {"/", "Z", "e"},
  };
  SortFieldErrors(errors);
  std::vector<std::string> order;
  // The messages serve as labels that tell the entries apart after sorting.
  for (const auto& e : errors) order.push_back(e.path + " " + e.message);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "/ e", "/lines d", "/lines first", "/lines second",
                       "/lines/10/lineTotal c", "/lines/2/lineTotal a",
                       "/totals/netTotal b"}));
  std::string out;
  json::Writer w(out);
  WriteFieldErrors(w, {{"/a<b>", "CODE", "It's \"x\"."}});
  EXPECT_EQ(
      out,
      R"([{"path":"/a\u003cb\u003e","code":"CODE","message":"It's \"x\"."}])");
}

}  // namespace
}  // namespace exchange
