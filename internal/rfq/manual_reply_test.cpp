/*
 * Checks how a reply typed in by hand becomes a quotation document, and how a date moves one month
 * on. A builder test takes its RFQ from RFQWith and its input from Entry, then compares text or
 * error kinds. Documents that should be accepted also pass through BuildChecked, so a schema
 * breach or a wrong sum shows up even where a test looks at one member.
 */
#include <gtest/gtest.h>

#include "internal/exchange/document.h"
#include "internal/exchange/reconcile.h"
#include "internal/exchange/testdocs.h"
#include "internal/platform/json/value.h"
#include "internal/rfq/replies.h"
#include "internal/rfq/test_support.h"

namespace rfq {
namespace {

namespace td = exchange::testdocs;

const core::Uuid kReply = core::Uuid::Parse("abcdef01-2345-4678-89ab-cdef01234567");

// The test RFQ with its three lines at these quantities.
std::string RFQWith(const char* q1, const char* q2, const char* q3) {
  // The first node is a group holding two of the lines, the second is the third line itself, so
  // quantities sit at two depths.
  td::Doc doc = td::RFQ();
  doc["nodes"][0]["children"][0]["quantity"] = q1;
  doc["nodes"][0]["children"][1]["quantity"] = q2;
  doc["nodes"][1]["quantity"] = q3;
  return doc.dump();
}

// The received time has half a second and an offset; issuedAt drops the fraction but keeps +08:00.
// Tests set optional texts on the result.
ManualReplyInput Entry(std::string basis, std::vector<ManualLineInput> lines) {
  ManualReplyInput in;
  in.channel = "PHONE";
  in.contact_name = "Lee";
  in.source_note = "called";
  in.received_at = core::ParseRFC3339("2026-03-05T10:20:30.5+08:00");
  in.price_basis = std::move(basis);
  in.lines = std::move(lines);
  return in;
}

ManualLineInput Quoted(const char* id, std::string price) {
  return ManualLineInput{id, "QUOTED", std::move(price), "", ""};
}
// A price can be passed because a blank one, such as two spaces, is accepted on a declined line
// while "5" is refused.
ManualLineInput Declined(const char* id, std::string price = "") {
  return ManualLineInput{id, "DECLINED", std::move(price), "", ""};
}

// The built document must pass the manual schema and reconcile with its RFQ.
json::Value BuildChecked(const ManualReplyInput& in, const std::string& rfq) {
  std::string doc = BuildManualQuotation(in, rfq, kReply);
  auto q = exchange::ParseManualQuotation(doc);
  EXPECT_TRUE(q.ok()) << doc << "\n" << (q.errors.empty() ? "" : q.errors[0].message);
  // Reconciling needs the parsed view, so it waits for the schema check. Failures are recorded
  // without stopping the test.
  if (q.ok()) {
    auto r = exchange::ParseRFQ(rfq);
    auto findings = exchange::Reconcile(*r.view, *q.view);
    EXPECT_TRUE(findings.empty()) << doc << "\n" << findings[0].path << " " << findings[0].code;
  }
  return json::Parse(doc);
}

// Reads the given member of each line in document order; "-" marks a line without it, which
// differs from a member whose text is "0".
std::vector<std::string> Totals(const json::Value& doc, const char* member) {
  std::vector<std::string> out;
  for (const auto& l : doc.Find("lines")->Items()) {
    const json::Value* v = l.Find(member);
    out.push_back(v ? v->Text() : "-");
  }
  return out;
}

// 2.5 at 10.25 makes 25.625, rounded to 26; 5 percent of that is 1.3, rounded to 1, so gross is
// 27. Lead time and terms are trimmed, and a declined line keeps only its id and status. Comparing
// the whole text also fixes member order and number spelling.
TEST(ManualQuotation, ExclusiveDocumentIsExact) {
  ManualReplyInput in = Entry("TAX_EXCLUSIVE", {Quoted(td::kLine1, "10.25"), Declined(td::kLine2),
                                                Declined(td::kLine3, "  ")});
  in.lines[0].lead_time = " 2 weeks ";
  in.valid_until = "2026-04-30";
  in.payment_terms = " 30 days ";
  std::string doc = BuildManualQuotation(in, RFQWith("2.5", "3", "1"), kReply);
  EXPECT_EQ(doc,
            R"({"buyer":{"name":"Buyer Co","taxId":"12345678"},)"
            R"("documentId":"abcdef01-2345-4678-89ab-cdef01234567","documentNo":"M-abcdef01",)"
            R"("issuedAt":"2026-03-05T10:20:30+08:00","lines":[)"
            R"({"leadTime":"2 weeks","lineTotal":"26","normalizedNetUnitPrice":"10.2500",)"
            R"("originalUnitPrice":"10.25","rfqLineId":")" + std::string(td::kLine1) +
                R"(","status":"QUOTED"},)"
                R"({"rfqLineId":")" + td::kLine2 + R"(","status":"DECLINED"},)"
                R"({"rfqLineId":")" + td::kLine3 + R"(","status":"DECLINED"}],)"
                R"("paymentTerms":"30 days","priceBasis":"TAX_EXCLUSIVE",)"
                R"("rfqDocumentId":"11111111-1111-4111-8111-111111111111",)"
                R"("rfqDocumentNo":"RFQ-2024-0001","specVersion":"orvaling-rfq/1.0",)"
                R"("supplier":{"email":"s@example.test","name":"Supplier Co","taxId":"87654321"},)"
                R"("totals":{"grossTotal":"27","netTotal":"26","taxAmount":"1","taxRate":"0.05"},)"
                R"("validUntil":"2026-04-30"})");
  // A dated entry is a full quotation, not only a manual one.
  EXPECT_TRUE(exchange::ParseQuotation(doc).ok());
  BuildChecked(in, RFQWith("2.5", "3", "1"));
}

// Net comes from the gross sum, not from adding rounded lines: 300 / 1.05 is 285.71, so 286 net
// and 14 tax. Three lines at 95 make 285, and the missing 1 goes to the largest gross, the first
// on a tie. Gross is quantity times price, so in "declined first" the two pieces at 100 get it:
// 191.
TEST(ManualQuotation, TaxInclusiveRemainderGoesToFirstLargestGross) {
  struct Case {
    const char* name;
    std::array<const char*, 3> quantities;
    std::array<const char*, 3> prices;  // "" declines
    std::vector<std::string> line_totals;
    std::array<const char*, 3> totals;  // net, tax, gross
  } cases[] = {
      {"equal lines", {"1", "1", "1"}, {"100", "100", "100"}, {"96", "95", "95"},
       {"286", "14", "300"}},
      {"second of two largest", {"1", "1", "1"}, {"100", "200", "200"}, {"95", "191", "190"},
       {"476", "24", "500"}},
      {"declined first", {"1", "2", "1"}, {"", "100", "100"}, {"-", "191", "95"},
       {"286", "14", "300"}},
      {"all declined", {"1", "1", "1"}, {"", "", ""}, {"-", "-", "-"}, {"0", "0", "0"}},
      {"all zero", {"1", "1", "1"}, {"0", "0", ""}, {"0", "0", "-"}, {"0", "0", "0"}},
  };
  const char* ids[] = {td::kLine1, td::kLine2, td::kLine3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ManualLineInput> lines;
    for (int i = 0; i < 3; ++i) {
      // An empty price declines the line, while "0" is a real quote with a line total of 0.
      lines.push_back(*c.prices[i] ? Quoted(ids[i], c.prices[i]) : Declined(ids[i]));
    }
    json::Value doc = BuildChecked(Entry("TAX_INCLUSIVE", lines),
                                   RFQWith(c.quantities[0], c.quantities[1], c.quantities[2]));
    EXPECT_EQ(Totals(doc, "lineTotal"), c.line_totals);
    const json::Value* t = doc.Find("totals");
    EXPECT_EQ(t->Find("netTotal")->Text(), c.totals[0]);
    EXPECT_EQ(t->Find("taxAmount")->Text(), c.totals[1]);
    EXPECT_EQ(t->Find("grossTotal")->Text(), c.totals[2]);
  }
  // The net unit price keeps four decimals, 100 / 1.05 = 95.2381, although line totals are whole
  // numbers.
  json::Value doc = BuildChecked(
      Entry("TAX_INCLUSIVE", {Quoted(td::kLine1, "100"), Quoted(td::kLine2, "100"),
                              Declined(td::kLine3)}),
      RFQWith("1", "1", "1"));
  EXPECT_EQ(Totals(doc, "normalizedNetUnitPrice"),
            (std::vector<std::string>{"95.2381", "95.2381", "-"}));
  EXPECT_EQ(Totals(doc, "taxBasis"), (std::vector<std::string>{"TAX_INCLUSIVE", "TAX_INCLUSIVE", "-"}));
}

// Up to four decimals are accepted and needless zeros dropped. "12.50000" is refused for its fifth
// decimal although its value equals "12.5". Surrounding blanks are refused here, not trimmed as in
// a lead time.
TEST(ManualQuotation, UnitPriceText) {
  struct Case {
    std::string price;
    const char* original;  // nullptr: refused
  } cases[] = {
      {"12", "12"},         {"12.5", "12.5"},    {"12.5000", "12.5"}, {"012.50", "12.5"},
      {"100.0", "100"},     {"0", "0"},          {"12.50000", nullptr}, {"-1", nullptr},
      {"1e3", nullptr},     {"+5", nullptr},     {" 5", nullptr},     {"5 ", nullptr},
      {"", nullptr},        {"abc", nullptr},
  };
  std::string rfq = RFQWith("1", "1", "1");
  for (const Case& c : cases) {
    SCOPED_TRACE("price \"" + c.price + "\"");
    ManualReplyInput in = Entry("TAX_EXCLUSIVE", {Quoted(td::kLine1, c.price),
                                                  Declined(td::kLine2), Declined(td::kLine3)});
    if (c.original == nullptr) {
      EXPECT_KIND(BuildManualQuotation(in, rfq, kReply), ErrInvalidInput);
    } else {
      EXPECT_EQ(Totals(BuildChecked(in, rfq), "originalUnitPrice")[0], c.original);
    }
  }
}

// In turn: a line left out, one answered twice on top of a full set, one answered twice in place
// of another, a group id, a declined line with a price, and a lowercase status. The third has the
// right count, so counting alone would miss it.
TEST(ManualQuotation, LinesMustAnswerEveryRFQLineOnce) {
  std::string rfq = RFQWith("1", "1", "1");
  std::vector<std::vector<ManualLineInput>> refused = {
      {Declined(td::kLine1), Declined(td::kLine2)},
      {Declined(td::kLine1), Declined(td::kLine2), Declined(td::kLine3), Declined(td::kLine3)},
      {Declined(td::kLine1), Declined(td::kLine1), Declined(td::kLine3)},
      {Declined(td::kLine1), Declined(td::kLine2), Declined(td::kGroupID)},
      {Declined(td::kLine1), Declined(td::kLine2), Declined(td::kLine3, "5")},
      {Declined(td::kLine1), Declined(td::kLine2), {td::kLine3, "quoted", "5", "", ""}},
  };
  for (size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_KIND(BuildManualQuotation(Entry("TAX_EXCLUSIVE", refused[i]), rfq, kReply),
                ErrInvalidInput);
  }
  // Lines may come in any order; the document keeps the entry's.
  json::Value doc = BuildChecked(
      Entry("TAX_EXCLUSIVE", {Declined(td::kLine3), Quoted(td::kLine1, "1"), Declined(td::kLine2)}),
      rfq);
  EXPECT_EQ(Totals(doc, "rfqLineId"), (std::vector<std::string>{td::kLine3, td::kLine1, td::kLine2}));
}

TEST(ManualQuotation, AnRFQThatNoLongerValidatesIsInvalidInput) {
  td::Doc broken = td::RFQ();
  broken.erase("supplier");
  EXPECT_KIND(BuildManualQuotation(Entry("TAX_EXCLUSIVE", {}), broken.dump(), kReply),
              ErrInvalidInput);
  EXPECT_KIND(BuildManualQuotation(Entry("TAX_EXCLUSIVE", {}), "{", kReply), ErrInvalidInput);
}

// A day the next month lacks becomes that month's last day, so January 31 gives February 29 in a
// leap year. February 28 gives March 28, not the month's end.
TEST(OneCalendarMonthAfter, StaysInsideTheNextMonth) {
  using namespace std::chrono;
  struct Case {
    year_month_day from, want;
  } cases[] = {
      {2026y / January / 31, 2026y / February / 28}, {2024y / January / 31, 2024y / February / 29},
      {2026y / March / 31, 2026y / April / 30},      {2026y / December / 15, 2027y / January / 15},
      {2026y / February / 28, 2026y / March / 28},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OneCalendarMonthAfter(c.from), c.want) << static_cast<int>(c.from.year()) << "-"
                                                     << static_cast<unsigned>(c.from.month());
  }
}

}  // namespace
}  // namespace rfq
