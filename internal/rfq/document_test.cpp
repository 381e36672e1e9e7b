/*
 * Pins down what the RFQ code writes and refuses: documents, draft findings, PCCES request forms
 * and the issued CSV. SamplePackage and SampleParts give a small input, and WidePackage widens it
 * with nesting, codes and awkward texts. For issuing, one input goes through WholeDocuments, which
 * writes and parses each document by itself, and through IssuedDocuments, which keeps one
 * IssueDocuments for all suppliers; the two Outcomes must be equal. Expected texts are compared as
 * exact bytes, so a change in member order, escaping or padding fails a test.
 */
#include "internal/rfq/document.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "internal/platform/core/rfc3339.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/json/value.h"
#include "internal/rfq/errors.h"
#include "internal/rfq/issued_csv.h"
#include "platform/pcces/sheet.h"

namespace rfq {
namespace {

// Fixed ids let the expected texts spell them out. Their last groups stay below 0x100, where
// WidePackage starts counting, so the two sets cannot collide.
const core::Uuid kDoc = core::Uuid::Parse("00000000-0000-4000-8000-000000000001");
const core::Uuid kGroup = core::Uuid::Parse("00000000-0000-4000-8000-0000000000a1");
const core::Uuid kLine1 = core::Uuid::Parse("00000000-0000-4000-8000-0000000000b1");
const core::Uuid kLine2 = core::Uuid::Parse("00000000-0000-4000-8000-0000000000b2");

// 2026-01-01T00:00:00Z and 2026-01-08T09:30:00.5Z.
const core::Time kIssued{std::chrono::seconds(1767225600)};
// The half second is there to be dropped: documents carry whole seconds.
const core::Time kDue = kIssued + std::chrono::hours(7 * 24 + 9) + std::chrono::minutes(30) +
                        std::chrono::milliseconds(500);

// Expected times are formatted at run time because the text depends on the zone of the machine
// running the tests.
std::string Local(core::Time t) { return core::FormatRFC3339(core::InLocalZone(t)); }

// Fills the five members DraftProblems asks of a line (name, item number, unit, quantity, kind)
// and leaves specification, note and codes empty, so that their omission can be seen.
Node MakeLine(core::Uuid id, std::string item_no, std::string name, std::string quantity) {
  Node n;
  n.id = id;
  n.node_type = "LINE";
  n.item_no = std::move(item_no);
  n.name = std::move(name);
  n.unit = "m";
  n.quantity = std::move(quantity);
  n.item_kind = "MATERIAL_AND_LABOR";
  return n;
}

// One group holding one line, then a line at the top level. The title "T" appears in no expected
// document, and the project name carries characters that JSON output escapes but the CSV keeps
// plain.
PackageInput SamplePackage() {
  PackageInput p;
  p.title = "T";
  p.project_name = "Tower <A&B>";
  p.reply_due_at = kDue;
  p.requested_valid_days = 30;
  p.payment_terms = "Net 30";
  Node line1 = MakeLine(kLine1, "1.1", "Pipe", "12.5");
  line1.specification = "DN50";
  line1.note = "n";
  Node group;
  group.id = kGroup;
  group.node_type = "GROUP";
  // A group's item number is not passed on: the document omits it, the CSV leaves its cell blank
  // and the request form shows "1" instead.
  group.item_no = "ignored";
  group.name = "Plumbing";
  group.children = {line1};
  // A name that looks like a formula stays as it is in the document and the request form; only the
  // CSV puts an apostrophe before it.
  p.nodes = {group, MakeLine(kLine2, "2", "=SUM(A1)", "3")};
  return p;
}

DocumentParts SampleParts() {
  DocumentParts parts;
  parts.document_id = kDoc;
  parts.document_no = "RFQ-20260101-001";
  parts.issued_at = kIssued;
  parts.buyer = Party{"Buyer Co", "01234567", "", "", ""};
  parts.supplier = Party{"Supplier\u2028Co", "", "Ann", "", "a@x"};
  parts.attachments = {{"a.txt", "text/plain", "aGk="}};
  return parts;
}

TEST(RFQDocument, FixedMemberOrderAndOmissions) {
  std::string doc = WriteRFQDocument(SamplePackage(), SampleParts());
  std::string want =
      R"({"specVersion":"orvaling-rfq/1.0","documentId":"00000000-0000-4000-8000-000000000001",)"
      R"("documentNo":"RFQ-20260101-001","issuedAt":")" + Local(kIssued) +
      R"(","replyDueAt":")" + Local(kDue) +
      R"(","requestedValidDays":30,"buyer":{"name":"Buyer Co","taxId":"01234567"},)"
      R"("supplier":{"name":"Supplier\u2028Co","contactName":"Ann","email":"a@x"},)"
      R"("project":{"name":"Tower \u003cA\u0026B\u003e"},"paymentTerms":"Net 30","nodes":[)"
      R"({"nodeType":"GROUP","id":"00000000-0000-4000-8000-0000000000a1","name":"Plumbing",)"
      R"("children":[{"nodeType":"LINE","id":"00000000-0000-4000-8000-0000000000b1",)"
      R"("itemNo":"1.1","name":"Pipe","specification":"DN50","unit":"m","quantity":"12.5",)"
      R"("itemKind":"MATERIAL_AND_LABOR","note":"n"}]},)"
      R"({"nodeType":"LINE","id":"00000000-0000-4000-8000-0000000000b2","itemNo":"2",)"
      R"x("name":"=SUM(A1)","unit":"m","quantity":"3","itemKind":"MATERIAL_AND_LABOR"}],)x"
      R"("attachments":[{"name":"a.txt","mediaType":"text/plain","contentBase64":"aGk="}]})";
  EXPECT_EQ(doc, want);
  // A pinned text alone could still be one the exchange schema refuses, so the same bytes must
  // also parse.
  EXPECT_TRUE(exchange::ParseRFQ(doc).ok());
  // Whole seconds even when the stored time has a fraction.
  EXPECT_EQ(Local(kDue).find('.'), std::string::npos);
}

// Nested groups, lines with and without every optional member, texts that
// need escaping, PCCES codes (so a request form is attached) and two
// package attachments.
PackageInput WidePackage() {
  PackageInput p = SamplePackage();
  p.site_address = "Lot 5 \"north\"";
  p.requested_delivery = "March";
  p.delivery_terms = "On site\\crane";
  // The note mixes a tab, a newline, a control character, two three-byte UTF-8 characters and a
  // lone 0xFF, which is not valid UTF-8; the last must still give a document that parses.
  p.note = "Tab\there, line\nbreak, bell\x07, \xE5\xB7\xA5\xE7\xA8\x8B, bad \xFF byte";
  // The counter is local, so each call hands out the same ids in the same order. BytesPinned
  // relies on this when it builds the package twice and compares the results.
  int next = 0x100;
  auto id = [&] {
    return core::Uuid::Parse(fmt::format("00000000-0000-4000-8000-{:012x}", next++));
  };
  // The three groups land at nodes[2] to nodes[4], behind the two sample nodes; the refusal cases
  // below index them by these positions. Item numbers start at 3.1, clear of the sample's 1.1 and
  // 2.
  for (int g = 0; g < 3; ++g) {
    Node group;
    group.id = id();
    group.node_type = "GROUP";
    group.name = fmt::format("Group <{}> & co", g);
    for (int l = 0; l < 7; ++l) {
      Node line = MakeLine(id(), fmt::format("{}.{}", g + 3, l + 1), fmt::format("Line {}", l),
                           fmt::format("{}.{}", l * 3, l));
      if (l % 2 == 0) line.specification = "D13 \u2029 cut";
      if (l % 3 == 0) line.note = "note \"" + std::to_string(l) + "\"";
      if (l % 4 == 1) line.pcces_code = fmt::format("03{:08d}", l);
      if (l % 4 == 2) line.pcces_resource_code = fmt::format("04{:08d}", l);
      line.item_kind = l % 2 ? "LABOR" : "SHIPMENT";
      // Puts one line a level deeper. Its group keeps seven children, as Inner takes the line's
      // place at children[3] of nodes[3].
      if (g == 1 && l == 3) {
        Node inner;
        inner.id = id();
        inner.node_type = "GROUP";
        inner.name = "Inner";
        inner.children = {line};
        group.children.push_back(inner);
      } else {
        group.children.push_back(line);
      }
    }
    p.nodes.push_back(group);
  }
  return p;
}

std::vector<Party> WideSuppliers() {
  return {Party{"Sup A", "12345678", "Al", "02-1", "a@x"}, Party{"Sup <B>", "", "", "", ""},
          Party{"Sup\u2028C", "87654321", "", "09", ""}};
}

// The documents written for each supplier, with the local time texts (which
// depend on the zone the tests run in) put back to fixed words.
std::string PinnedText(std::string doc) {
  // Both pairs deduce to the same type because the literals decay to pointers, which the braced
  // list needs. The search resumes at the replaced word, which does not contain the time text, so
  // the loop moves on and ends.
  for (auto [t, word] : {std::pair{kIssued, "ISSUED"}, std::pair{kDue, "DUE"}}) {
    const std::string text = Local(t);
    for (size_t at = doc.find(text); at != std::string::npos; at = doc.find(text, at)) {
      doc.replace(at, text.size(), word);
    }
  }
  return doc;
}

// What an issue gives for each supplier in turn, up to the first refusal.
struct Outcome {
  std::vector<std::string> documents;
  std::string refused_supplier;
  std::vector<exchange::FieldError> errors;

  // The comparison takes in the documents written before a refusal, so two runs that stop at the
  // same supplier with different earlier bytes still differ. It needs FieldError to be comparable
  // too.
  bool operator==(const Outcome&) const = default;
};

core::Uuid DocumentID(int n) {
  return core::Uuid::Parse(fmt::format("00000000-0000-4000-8000-{:012x}", n));
}

std::string DocumentNo(int n) { return fmt::format("RFQ-20260101-{:03d}", n); }

// Each document written whole and checked whole.
Outcome WholeDocuments(const PackageInput& p, const Party& buyer,
                       const std::vector<AttachmentDoc>& attachments,
                       const std::vector<Party>& suppliers) {
  Outcome out;
  int n = 0;
  for (const Party& supplier : suppliers) {
    ++n;
    // Parts are built anew for each supplier, because the request form is named after the document
    // number and the previous one must not stay in the list.
    DocumentParts parts{DocumentID(n), DocumentNo(n), kIssued, buyer, supplier, attachments};
    // The form has to be made before it is appended, and it goes behind the package's own
    // attachments; IssueDocuments must keep that order for the bytes to match.
    if (auto form = PccesRequestForm(p, parts)) parts.attachments.push_back(std::move(*form));
    std::string doc = WriteRFQDocument(p, parts);
    auto parsed = exchange::ParseRFQ(doc);
    if (!parsed.ok()) {
      out.refused_supplier = supplier.name;
      out.errors = parsed.errors;
      return out;
    }
    out.documents.push_back(doc);
  }
  return out;
}

Outcome IssuedDocuments(const PackageInput& p, const Party& buyer,
                        const std::vector<AttachmentDoc>& attachments,
                        const std::vector<Party>& suppliers) {
  Outcome out;
  // Built once, outside the try: a fault in the buyer, nodes or attachments has to surface from
  // Write as a DocumentError naming a supplier, because an exception thrown here would end the
  // test.
  IssueDocuments documents(p, buyer, kIssued, attachments);
  int n = 0;
  for (const Party& supplier : suppliers) {
    ++n;
    try {
      out.documents.push_back(documents.Write(DocumentID(n), DocumentNo(n), supplier));
    } catch (const DocumentError& e) {
      out.refused_supplier = e.Supplier();
      out.errors = e.Fields();
      return out;
    }
  }
  return out;
}

const std::vector<AttachmentDoc> kWideAttachments = {
    {"a.txt", "text/plain", "aGk="}, {"b <1>.pdf", "application/pdf", "JVBERi0x"}};

TEST(RFQDocument, BytesPinned) {
  Outcome whole = WholeDocuments(WidePackage(), SampleParts().buyer, kWideAttachments,
                                 WideSuppliers());
  ASSERT_EQ(whole.documents.size(), 3u) << whole.errors.size();
  // Checked before the digest, so a difference between the two ways of writing shows up by itself
  // and not merely as a changed hash.
  EXPECT_EQ(IssuedDocuments(WidePackage(), SampleParts().buyer, kWideAttachments,
                            WideSuppliers()),
            whole);
  std::string all;
  for (const std::string& doc : whole.documents) {
    EXPECT_NE(doc.find("_pcces_request.xml"), std::string::npos);
    all += PinnedText(doc);
  }
  // One digest covers all three documents in supplier order. Any changed byte outside the replaced
  // time texts alters it, so update it only for an intended change of format.
  EXPECT_EQ(crypto::Sha256Hex(all),
            "7c2bdac71b25ad7c2abf5d8ccc2251284d4171685683c6a0b8e127524c8d6384");
}

// An issue checks the parts its documents share once; what it refuses, and
// with which findings, must not change for that.
TEST(IssueDocuments, RefusesAsWholeDocumentChecks) {
  // Each change edits a fresh copy of the valid input. The refused field names the first supplier
  // whose document fails: a fault in a shared part hits every document and so names "Sup A", while
  // a supplier's own fault lets the earlier documents through.
  struct Case {
    std::string name;
    std::function<void(PackageInput&, Party&, std::vector<AttachmentDoc>&,
                       std::vector<Party>&)>
        change;
    std::string refused;  // empty: every document issues
  };
  const Case cases[] = {
      {"valid", [](auto&, auto&, auto&, auto&) {}, ""},
      {"second supplier's tax id",
       [](auto&, auto&, auto&, auto& s) { s[1].tax_id = "123"; }, "Sup <B>"},
      {"third supplier blank name and odd tax id",
       [](auto&, auto&, auto&, auto& s) {
         // The refused supplier's name is blank here, so refused cannot tell this case from a
         // valid one; the loop below counts its two findings instead.
         s[2].name = "";
         s[2].tax_id = "1234567x";
       },
       ""},
      {"NUL in a later supplier",
       [](auto&, auto&, auto&, auto& s) { s[2].contact_name = std::string("a\0b", 3); },
       "Sup\u2028C"},
      {"first supplier", [](auto&, auto&, auto&, auto& s) { s[0].tax_id = "x"; }, "Sup A"},
      {"nodes and a later supplier",
       [](auto& p, auto&, auto&, auto& s) {
         // Faults in two shared nodes and in the second supplier together: the first document
         // already fails on the nodes, so "Sup A" is named and the second supplier's tax id is not
         // reached.
         p.nodes[2].children[2].quantity = "1.1234567";
         p.nodes[3].children[0].item_kind = "BAD";
         s[1].tax_id = "1";
       },
       "Sup A"},
      {"duplicate node id",
       [](auto& p, auto&, auto&, auto&) { p.nodes[3].children[1].id = p.nodes[1].id; },
       "Sup A"},
      {"oversize quantity",
       [](auto& p, auto&, auto&, auto&) {
         // A text of 100001 digits must give the same findings both ways, not merely a refusal.
         p.nodes[4].children[1].quantity = std::string(100001, '1');
       },
       "Sup A"},
      {"buyer", [](auto&, auto& b, auto&, auto&) { b.tax_id = "0123"; }, "Sup A"},
      {"attachment content",
       [](auto&, auto&, auto& a, auto&) { a[1].content_base64 = "!!!"; }, "Sup A"},
      {"valid days", [](auto& p, auto&, auto&, auto&) { p.requested_valid_days = 0; }, "Sup A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageInput p = WidePackage();
    Party buyer = SampleParts().buyer;
    std::vector<AttachmentDoc> attachments = kWideAttachments;
    std::vector<Party> suppliers = WideSuppliers();
    c.change(p, buyer, attachments, suppliers);
    Outcome whole = WholeDocuments(p, buyer, attachments, suppliers);
    // Runs for every case, including the special one, and compares suppliers, findings and the
    // documents written up to the refusal.
    EXPECT_EQ(IssuedDocuments(p, buyer, attachments, suppliers), whole);
    if (c.name == "third supplier blank name and odd tax id") {
      EXPECT_EQ(whole.errors.size(), 2u);
      continue;
    }
    EXPECT_EQ(whole.refused_supplier, c.refused);
    // Findings must be present exactly when a supplier is named.
    EXPECT_EQ(whole.errors.empty(), c.refused.empty());
  }
}

// The forms of one issue are encoded around the number; every number length
// and a sheet whose own texts hold the mark give the bytes written whole.
TEST(IssueDocuments, RequestFormsAsWrittenWhole) {
  // The second project name puts the mark into the sheet's own text, where it must survive
  // unreplaced. The third has a two-byte character, which changes the byte count around the
  // number.
  for (std::string project : {"Tower", "RFQ-number-mark-7f3c91e0a2d54b68", "T\xC3\xA9"}) {
    PackageInput p = WidePackage();
    p.project_name = project;
    RequestForms forms(p, SampleParts().buyer);
    // Base64 turns three bytes into four characters, so the number's length shifts all that
    // follows it. The dated numbers have 16, 17, 18 and 19 characters, which covers each remainder
    // by three. The last one also grows when XML escapes it.
    for (std::string no : {"RFQ-20260101-001", "RFQ-20260101-1000", "RFQ-20260101-10000",
                           "RFQ-20260101-100000", "A", "", "No <1> & \"2\""}) {
      SCOPED_TRACE(project + " " + no);
      DocumentParts parts = SampleParts();
      parts.document_no = no;
      auto whole = PccesRequestForm(p, parts);
      ASSERT_TRUE(whole);
      AttachmentDoc form = forms.For(no);
      EXPECT_EQ(form.name, whole->name);
      EXPECT_EQ(form.media_type, whole->media_type);
      EXPECT_EQ(form.content_base64, whole->content_base64);
    }
  }
}

// The order of the findings is part of the contract: buyer, project, due time, valid days, then
// nodes in tree order. The message repeats the code.
TEST(RFQDocument, DraftProblemsInOrder) {
  PackageInput empty;
  auto problems = DraftProblems(empty, Party{});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : problems) {
    EXPECT_EQ(e.message, e.code);
    got.emplace_back(e.path, e.code);
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"/buyer", "BUYER_PROFILE_MISSING"},
      {"/project/name", "PROJECT_NAME_MISSING"},
      {"/replyDueAt", "REPLY_DUE_MISSING"},
      {"/requestedValidDays", "VALID_DAYS_MISSING"},
      {"/nodes", "NO_LINES"}};
  EXPECT_EQ(got, want);

  PackageInput p = SamplePackage();
  Node bare;
  bare.id = core::Uuid::New();
  bare.node_type = "LINE";
  Node empty_group;
  empty_group.id = core::Uuid::New();
  empty_group.node_type = "GROUP";
  empty_group.name = "G";
  p.nodes[0].children.push_back(bare);
  // The empty group has no item number either, yet only GROUP_EMPTY is expected, since item
  // numbers are asked of lines alone. Its path is /nodes/2 because the sample has two nodes.
  p.nodes.push_back(empty_group);
  got.clear();
  // A buyer with nothing but a name is enough to avoid BUYER_PROFILE_MISSING.
  for (const auto& e : DraftProblems(p, Party{"B"})) got.emplace_back(e.path, e.code);
  want = {{"/nodes/0/children/1/name", "NAME_MISSING"},
          {"/nodes/0/children/1/itemNo", "ITEM_NO_MISSING"},
          {"/nodes/0/children/1/unit", "UNIT_MISSING"},
          {"/nodes/0/children/1/quantity", "QUANTITY_MISSING"},
          {"/nodes/0/children/1/itemKind", "ITEM_KIND_MISSING"},
          {"/nodes/2/children", "GROUP_EMPTY"}};
  EXPECT_EQ(got, want);
}

// The sample has no code on any line, so the result is empty and no attachment is added.
TEST(PccesRequestForm, OnlyWithCodes) {
  EXPECT_FALSE(PccesRequestForm(SamplePackage(), SampleParts()));
}

TEST(PccesRequestForm, ItemsKeysAndCodes) {
  PackageInput p = SamplePackage();
  p.site_address = "Site 1";
  // Only the part after the last dot reaches the form: "2.3.1" gives "1", and "4." below gives an
  // empty item number.
  p.nodes[0].children[0].item_no = "2.3.1";
  // With both codes set, the resource code wins, and RefItemCode reads "R1".
  p.nodes[0].children[0].pcces_resource_code = "R1";
  p.nodes[0].children[0].pcces_code = "C1";
  Node dotted = MakeLine(core::Uuid::New(), "4.", "Bolt", "1");
  p.nodes.push_back(dotted);
  auto form = PccesRequestForm(p, SampleParts());
  ASSERT_TRUE(form);
  EXPECT_EQ(form->name, "RFQ-20260101-001_pcces_request.xml");
  EXPECT_EQ(form->media_type, "application/xml");
  // Reading the form back with the budget reader checks its meaning, so XML layout may change
  // without breaking this test.
  pcces::Budget b =
      pcces::ReadBudgetXML(crypto::Base64Decode(crypto::Base64::kStd, form->content_base64));
  EXPECT_EQ(b.ContractNo, "RFQ-20260101-001");
  EXPECT_EQ(b.Title, "Tower <A&B>");
  EXPECT_EQ(b.ProcuringEntity, "Buyer Co");
  EXPECT_EQ(b.Location, "Site 1");
  ASSERT_EQ(b.Items.size(), 3u);
  const pcces::PayItem& group = b.Items[0];
  EXPECT_EQ(group.Key, "1");
  EXPECT_EQ(group.ItemNo, "1");
  EXPECT_EQ(group.Kind, "mainItem");
  EXPECT_EQ(group.Quantity, "1");
  ASSERT_EQ(group.Children.size(), 1u);
  const pcces::PayItem& pipe = group.Children[0];
  EXPECT_EQ(pipe.Key, "2");
  EXPECT_EQ(pipe.ItemNo, "1");
  EXPECT_EQ(pipe.Kind, "general");
  // The specification is joined to the name with a full-width comma; a line without one, such as
  // "=SUM(A1)", gets the bare name.
  EXPECT_EQ(pipe.Description, "Pipe，DN50");
  EXPECT_EQ(pipe.RefItemCode, "R1");
  EXPECT_EQ(pipe.Quantity, "12.5");
  EXPECT_EQ(pipe.Remark, "n");
  EXPECT_EQ(b.Items[1].Key, "3");
  EXPECT_EQ(b.Items[1].ItemNo, "2");
  EXPECT_EQ(b.Items[1].RefItemCode, "");
  EXPECT_EQ(b.Items[1].Description, "=SUM(A1)");
  EXPECT_EQ(b.Items[2].Key, "4");
  EXPECT_EQ(b.Items[2].ItemNo, "");
}

TEST(IssuedCSV, GuardsAndTaxIds) {
  struct Case {
    std::string in, text, tax;
  };
  // The guard looks past leading blanks, including tabs and U+3000, for =, +, - or @, and then
  // puts the apostrophe before the blanks. An = further inside, as in "a=b", is left alone. Only a
  // tax id of exactly eight digits becomes a ="..." formula, which keeps a spreadsheet from
  // dropping the leading zero.
  const Case cases[] = {
      {"", "", ""},
      {"=1+1", "'=1+1", "'=1+1"},
      {"  +x", "'  +x", "'  +x"},
      {"\t-3", "'\t-3", "'\t-3"},
      {"\u3000@a", "'\u3000@a", "'\u3000@a"},
      {"a=b", "a=b", "a=b"},
      {"01234567", "01234567", "=\"01234567\""},
      {"1234567", "1234567", "1234567"},
      {"1234567x", "1234567x", "1234567x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CSVText(c.in), c.text) << c.in;
    EXPECT_EQ(CSVTaxID(c.in), c.tax) << c.in;
  }
}

TEST(IssuedCSV, ByteForByte) {
  PackageInput p = SamplePackage();
  p.site_address = " lot, 5";
  DocumentParts parts = SampleParts();
  // The name needs both treatments in turn: the guard makes it '-Sup "Q", then CSV quoting doubles
  // the inner quotes and wraps the cell. The seven-digit tax id stays plain.
  parts.supplier = Party{"-Sup \"Q\"", "1234567", "", "", ""};
  std::string doc = WriteRFQDocument(p, parts);
  std::string csv = WriteIssuedCSV(json::Parse(doc));
  // Pads the rows of label and value to the eleven columns of the node table, so each row has the
  // same number of cells.
  const std::string c10 = ",,,,,,,,,";
  std::string want =
      "\xEF\xBB\xBF"
      "詢價單號,RFQ-20260101-001" + c10 + "\n"
      "發出時間," + Local(kIssued) + c10 + "\n"
      "詢價方,Buyer Co" + c10 + "\n"
      "詢價方統編,\"=\"\"01234567\"\"\"" + c10 + "\n"
      "詢價方聯絡人," + c10 + "\n"
      "詢價方電話," + c10 + "\n"
      "詢價方 Email," + c10 + "\n"
      "收件廠商,\"'-Sup \"\"Q\"\"\"" + c10 + "\n"
      "收件廠商統編,1234567" + c10 + "\n"
      "收件廠商聯絡人," + c10 + "\n"
      "收件廠商電話," + c10 + "\n"
      "收件廠商 Email," + c10 + "\n"
      "工程名稱,Tower <A&B>" + c10 + "\n"
      "工地地址,\" lot, 5\"" + c10 + "\n"
      "希望交期," + c10 + "\n"
      "回價截止," + Local(kDue) + c10 + "\n"
      "要求報價有效天數,30" + c10 + "\n"
      "詢價付款條件,Net 30" + c10 + "\n"
      "詢價交付條件," + c10 + "\n"
      "詢價說明," + c10 + "\n"
      "," + c10 + "\n"
      "廠商回價（以下欄位由廠商填寫）," + c10 + "\n"
      "回價計價基礎（請填未稅或含稅）," + c10 + "\n"
      "回價有效日期（可空）," + c10 + "\n"
      "回價付款條件," + c10 + "\n"
      "回價交付條件," + c10 + "\n"
      "回價其他說明," + c10 + "\n"
      "," + c10 + "\n"
      "層級,項次,詢價列 ID,名稱,規格,單位,詢價數量,詢價備註,回價單價,回價交期,回價備註\n"
      "群組,,00000000-0000-4000-8000-0000000000a1,Plumbing,,,,,,,\n"
      "項目,1.1,00000000-0000-4000-8000-0000000000b1,Pipe,DN50,m,12.5,n,,,\n"
      "項目,2,00000000-0000-4000-8000-0000000000b2,'=SUM(A1),,m,3,,,,\n"
      "," + c10 + "\n"
      "附件需另行下載並交付；CSV 不含附件內容," + c10 + "\n"
      "附件,a.txt" + c10 + "\n";
  EXPECT_EQ(csv, want);
}

}  // namespace
}  // namespace rfq
