/*
 * Tests the rounding helpers and Reconcile with small documents built in memory. MakeRFQ and
 * MakeQuotation fill in matching headers, so a test starts from an agreeing pair and breaks chosen
 * fields. Codes flattens the errors into "path code" strings in the order returned, so comparing
 * them also checks the sorting. The amounts are worked by hand: a changed price or quantity needs
 * new line totals and new document totals.
 */
#include "internal/exchange/reconcile.h"

#include <gtest/gtest.h>

namespace exchange {
namespace {

using decimal::Decimal;

// A leaf node: the empty braces are its children. The unit matters just to tests with
// alternatives.
Node LineNode(std::string id, std::string quantity, std::string unit = "pc") {
  return Node{"LINE", std::move(id), std::move(unit), std::move(quantity), {}};
}

// The party and document values repeat those in MakeQuotation; change both together, or the tests
// will report header mismatches. The supplier has an empty tax id, which must equal the empty one
// in the reply.
RFQ MakeRFQ(std::vector<Node> nodes) {
  RFQ r;
  r.document_id = "rfq-id";
  r.document_no = "RFQ-1";
  r.buyer = {"Buyer", "12345678"};
  r.supplier = {"Supplier", ""};
  r.nodes = std::move(nodes);
  return r;
}

// The fields are filled by position: id, status, original price, normalized net price, line total,
// tax basis, alternative. The empty default basis is handled as tax-exclusive.
Line Quoted(std::string id, std::string price, std::string net,
            std::string total, std::string basis = "") {
  return Line{std::move(id),  "QUOTED",         std::move(price),
              std::move(net), std::move(total), std::move(basis),
              std::nullopt};
}

// The basis is that of the whole reply; a line's own basis is set through Quoted. The totals are
// net, tax and gross, in that order.
Quotation MakeQuotation(std::string basis, std::vector<Line> lines,
                        std::string net, std::string tax, std::string gross) {
  Quotation q;
  q.rfq_document_id = "rfq-id";
  q.rfq_document_no = "RFQ-1";
  q.buyer = {"Buyer", "12345678"};
  q.supplier = {"Supplier", ""};
  q.price_basis = std::move(basis);
  q.lines = std::move(lines);
  q.totals = {std::move(net), std::move(tax), std::move(gross)};
  return q;
}

// Messages are left out, so tests that care about the wording compare it separately.
std::vector<std::string> Codes(const std::vector<FieldError>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.path + " " + e.code);
  return out;
}

using S = std::vector<std::string>;

TEST(ArithmeticTest, RoundingAndInclusivePrice) {
  EXPECT_EQ(Round0(Decimal::Parse("25.625")).String(), "26");
  // Halves go away from zero on the negative side too, so the result is -3 and not -2.
  EXPECT_EQ(Round0(Decimal::Parse("-2.5")).String(), "-3");
  EXPECT_EQ(InclusiveNetUnitPrice(Decimal::Parse("100")).String(), "95.2381");
  EXPECT_EQ(InclusiveNetUnitPrice(Decimal::Parse("210")).StringFixed(4),
            "200.0000");
  // These are gross × 5 / 105 for gross 315 and 300. The first is exactly 15; the second is
  // 14.2857…, which rounds to 14.
  EXPECT_EQ(Round0(Div(Decimal(1575), Decimal(105))).String(), "15");
  EXPECT_EQ(Round0(Div(Decimal(1500), Decimal(105))).String(), "14");
}

TEST(ReconcileTest, DocumentPartiesAndLines) {
  // A and B sit inside a group and C beside it, so the lines must be found at different depths, in
  // the order A, B, C.
  RFQ rfq = MakeRFQ(
      {Node{"GROUP", "G", "", "", {LineNode("A", "1"), LineNode("B", "2")}},
       LineNode("C", "1")});
  // B answered at 10 (total 20), net 20, tax 1, gross 21.
  Quotation ok =
      MakeQuotation("TAX_EXCLUSIVE",
                    {Quoted("B", "10", "10.0000", "20"),
                     Line{"A", "DECLINED", "", "", "", "", std::nullopt},
                     Line{"C", "DECLINED", "", "", "", "", std::nullopt}},
                    "20", "1", "21");
  // The reply lists B before A, which shows that lines are matched by id and not by position. The
  // declined lines count as answers and add nothing to the net of 20.
  EXPECT_TRUE(Reconcile(rfq, ok).empty());

  Quotation q = ok;
  q.rfq_document_id = "RFQ-ID";  // letter case matters
  q.rfq_document_no = "RFQ-2";
  q.buyer.tax_id = "";
  // The RFQ has no supplier tax id, so stating one is a mismatch even though the name agrees.
  q.supplier.tax_id = "87654321";
  q.supplier.name = "Supplier";
  EXPECT_EQ(
      Codes(Reconcile(rfq, q)),
      (S{"/buyer PARTY_MISMATCH", "/rfqDocumentId RFQ_DOCUMENT_MISMATCH",
         "/rfqDocumentNo RFQ_DOCUMENT_MISMATCH", "/supplier PARTY_MISMATCH"}));

  // Contact details are not compared; only name and tax id.
  q = ok;
  // One trailing space is enough, because names are compared exactly and without trimming.
  q.buyer.name = "Buyer ";
  EXPECT_EQ(Codes(Reconcile(rfq, q)), (S{"/buyer PARTY_MISMATCH"}));

  // A group id is no RFQ line; a second answer is neither checked nor counted;
  // unanswered lines are listed in RFQ order.
  q = MakeQuotation(
      "TAX_EXCLUSIVE",
      {Quoted("G", "1", "1.0000", "1"), Quoted("B", "10", "10.0000", "20"),
       Quoted("B", "99", "1.0000", "5")},
      "20", "1", "21");
  auto errors = Reconcile(rfq, q);
  // No total is reported: B's first answer alone gives 2 × 10 = 20, tax 1 and gross 21. "/lines"
  // sorts before "/lines/0" because it is a prefix of it.
  EXPECT_EQ(Codes(errors),
            (S{"/lines MISSING_RFQ_LINE", "/lines MISSING_RFQ_LINE",
               "/lines/0/rfqLineId UNKNOWN_RFQ_LINE",
               "/lines/2/rfqLineId DUPLICATE_RFQ_LINE"}));
  EXPECT_EQ(errors[0].message, "RFQ line A has no reply.");
  EXPECT_EQ(errors[1].message, "RFQ line C has no reply.");
  EXPECT_EQ(errors[2].message, "The reply line does not exist in the RFQ.");
  EXPECT_EQ(errors[3].message, "The RFQ line is answered more than once.");
}

TEST(ReconcileTest, ExclusiveLinesAndAlternatives) {
  RFQ rfq = MakeRFQ({LineNode("A", "2.5", "m"), LineNode("B", "1", "m")});
  // Worked example: 2.5 × 10.25 = 25.625 → 26, tax 1, gross 27.
  Quotation q =
      MakeQuotation("TAX_EXCLUSIVE",
                    {Quoted("A", "10.25", "10.2500", "26"),
                     Line{"B", "DECLINED", "", "", "", "", std::nullopt}},
                    "26", "1", "27");
  EXPECT_TRUE(Reconcile(rfq, q).empty());

  // Net 10 gives tax 1 (0.5 rounds up); net 30 gives tax 2 (1.5 rounds up).
  RFQ one = MakeRFQ({LineNode("A", "1")});
  EXPECT_TRUE(Reconcile(one, MakeQuotation("TAX_EXCLUSIVE",
                                           {Quoted("A", "10", "10.0000", "10")},
                                           "10", "1", "11"))
                  .empty());
  EXPECT_TRUE(Reconcile(one, MakeQuotation("TAX_EXCLUSIVE",
                                           {Quoted("A", "30", "30.0000", "30")},
                                           "30", "2", "32"))
                  .empty());

  // Wrong net price and total; the totals follow the recalculated total (26).
  q.lines[0].normalized_net_unit_price = "10.2400";
  q.lines[0].line_total = "25";
  // These totals fit the wrong line total of 25. The tax raises no error because 26 × 0.05 = 1.3
  // also rounds to 1.
  q.totals = {"25", "1", "26"};
  auto errors = Reconcile(rfq, q);
  EXPECT_EQ(Codes(errors),
            (S{"/lines/0/lineTotal LINE_TOTAL_MISMATCH",
               "/lines/0/normalizedNetUnitPrice NORMALIZED_PRICE_MISMATCH",
               "/totals/grossTotal TOTAL_MISMATCH",
               "/totals/netTotal TOTAL_MISMATCH"}));
  EXPECT_EQ(errors[0].message,
            "The line total differs from quantity times net unit price.");
  EXPECT_EQ(errors[1].message,
            "The normalized net unit price differs from the original "
            "tax-exclusive price.");

  // A declined line's alternative with another unit: still priced, not counted.
  q = MakeQuotation("TAX_EXCLUSIVE",
                    {Quoted("A", "10.25", "10.2500", "26"),
                     Line{"B", "DECLINED", "", "", "", "",
                          Alternative{"kg", "3", "3.0001", "3"}}},
                    "26", "1", "27");
  // B has quantity 1, so the alternative's total of 3 is right; its net price and unit are wrong.
  // The totals stay at A's 26.
  EXPECT_EQ(Codes(Reconcile(rfq, q)),
            (S{"/lines/1/alternative/normalizedNetUnitPrice "
               "NORMALIZED_PRICE_MISMATCH",
               "/lines/1/alternative/unit ALTERNATIVE_UNIT_MISMATCH"}));
  // An inclusive line in an exclusive reply is refused and not priced.
  q = MakeQuotation("TAX_EXCLUSIVE",
                    {Quoted("A", "10.25", "9.7619", "1", "TAX_INCLUSIVE"),
                     Line{"B", "DECLINED", "", "", "", "",
                          Alternative{"m", "3", "3.0000", "3"}}},
                    "0", "0", "0");
  // The line total of 1 is wrong as well but goes unreported, since the refused line is not
  // priced. Expected totals are therefore zero, and the alternative's 3 is not among them.
  EXPECT_EQ(Codes(Reconcile(rfq, q)),
            (S{"/lines/0/taxBasis LINE_TAX_BASIS_MISMATCH"}));
}

TEST(ReconcileTest, InclusiveLinesShareTheNet) {
  // Worked example: exclusive 3 × 33.3333 → 100, inclusive 1 × 210.
  RFQ rfq = MakeRFQ({LineNode("A", "3"), LineNode("B", "1")});
  // 3 × 33.3333 = 99.9999 rounds to 100, and with its tax of 5 makes 105. Adding 210 gives gross
  // 315, tax 1575 / 105 = 15 and net 300, so the inclusive line's share is 300 - 100 = 200.
  Quotation q =
      MakeQuotation("TAX_INCLUSIVE",
                    {Quoted("A", "33.3333", "33.3333", "100"),
                     Quoted("B", "210", "200.0000", "200", "TAX_INCLUSIVE")},
                    "300", "15", "315");
  EXPECT_TRUE(Reconcile(rfq, q).empty());
  q.lines[1].normalized_net_unit_price = "200.0001";
  q.lines[1].line_total = "201";
  // The totals still agree, because they are built from quantity and original price, which were
  // not changed.
  auto errors = Reconcile(rfq, q);
  // The remainder is 0 here, so only the line itself is wrong.
  ASSERT_EQ(Codes(errors),
            (S{"/lines/1/lineTotal LINE_TOTAL_MISMATCH",
               "/lines/1/normalizedNetUnitPrice NORMALIZED_PRICE_MISMATCH"}));
  EXPECT_EQ(
      errors[0].message,
      "The line total differs from its share of the recalculated net total.");
  EXPECT_EQ(errors[1].message,
            "The normalized net unit price differs from the tax-inclusive "
            "price divided by 1.05.");
  q = MakeQuotation("TAX_INCLUSIVE",
                    {Quoted("A", "33.3333", "33.3333", "100"),
                     Quoted("B", "210", "200.0000", "200", "TAX_INCLUSIVE")},
                    "301", "14", "315");
  // Net and tax are each off by one in opposite directions, so the gross of 315 is still right and
  // is not reported.
  errors = Reconcile(rfq, q);
  ASSERT_EQ(Codes(errors), (S{"/totals/netTotal TOTAL_MISMATCH",
                              "/totals/taxAmount TOTAL_MISMATCH"}));

  // All lines exclusive in an inclusive reply: judged by the inclusive totals.
  RFQ one = MakeRFQ({LineNode("A", "1")});
  // Gross is 10 + 1 = 11 and tax 55 / 105 = 0.52…, which rounds to 1. Net is 10, so nothing is
  // left to share and the remainder is 0.
  EXPECT_TRUE(Reconcile(one, MakeQuotation("TAX_INCLUSIVE",
                                           {Quoted("A", "10", "10.0000", "10")},
                                           "10", "1", "11"))
                  .empty());
}

TEST(ReconcileTest, RemainderPlacement) {
  // Takes the net unit price from the function under test, so that the stated line total is the
  // one thing that can be wrong.
  auto inclusive = [](const char* id, const char* price, const char* total) {
    return Quoted(id, price,
                  InclusiveNetUnitPrice(Decimal::Parse(price)).StringFixed(4),
                  total, "TAX_INCLUSIVE");
  };
  RFQ three =
      MakeRFQ({LineNode("A", "1"), LineNode("B", "1"), LineNode("C", "1")});
  // Three lines of 100: gross 300, tax 14, net 286, shares 95, remainder 1.
  struct Case {
    std::string name;
    std::vector<std::string> totals;
    S want;
  };
  // All three lines tie for the largest gross, so any one of them may carry the remainder. In "on
  // two lines" B takes it first and C is at fault. In "off by two" 97 is neither 95 nor 96, so the
  // line is wrong and the remainder is still not placed, which gives two errors.
  const Case cases[] = {
      {"on the first", {"96", "95", "95"}, {}},
      {"on the last", {"95", "95", "96"}, {}},
      {"on two lines",
       {"95", "96", "96"},
       {"/lines/2/lineTotal LINE_TOTAL_MISMATCH"}},
      {"on none", {"95", "95", "95"}, {"/lines LINE_TOTAL_MISMATCH"}},
      {"off by two",
       {"97", "95", "95"},
       {"/lines LINE_TOTAL_MISMATCH",
        "/lines/0/lineTotal LINE_TOTAL_MISMATCH"}},
  };
  for (const auto& c : cases) {
    Quotation q = MakeQuotation("TAX_INCLUSIVE",
                                {inclusive("A", "100", c.totals[0].c_str()),
                                 inclusive("B", "100", c.totals[1].c_str()),
                                 inclusive("C", "100", c.totals[2].c_str())},
                                "286", "14", "300");
    auto errors = Reconcile(three, q);
    EXPECT_EQ(Codes(errors), c.want) << c.name;
    for (const auto& e : errors) {
      if (e.path == "/lines") {
        EXPECT_EQ(e.message,
                  "The tax-inclusive line totals do not add up to the "
                  "recalculated net total.");
      }
    }
  }

  // Gross 200, 100, 100, 100: S 500, tax 24, net 476, shares 190 and 95 × 3,
  // remainder 1, which only the line of gross 200 may carry.
  RFQ four = MakeRFQ({LineNode("A", "1"), LineNode("B", "1"),
                      LineNode("C", "1"), LineNode("D", "1")});
  // C and D always state their plain share of 95; a test varies what A and B state.
  auto four_lines = [&](const char* a, const char* b) {
    return MakeQuotation(
        "TAX_INCLUSIVE",
        {inclusive("A", "200", a), inclusive("B", "100", b),
         inclusive("C", "100", "95"), inclusive("D", "100", "95")},
        "476", "24", "500");
  };
  EXPECT_TRUE(Reconcile(four, four_lines("191", "95")).empty());
  // The stated totals still add up to 476, but B is not the largest line. So B's total is wrong
  // and the remainder counts as not carried.
  EXPECT_EQ(Codes(Reconcile(four, four_lines("190", "96"))),
            (S{"/lines LINE_TOTAL_MISMATCH",
               "/lines/1/lineTotal LINE_TOTAL_MISMATCH"}));
}

TEST(ReconcileTest, SortedAsByteStrings) {
  std::vector<Node> nodes;
  std::vector<Line> lines;
  // Twelve lines are needed to get a two-digit index. L2 and L10 state a wrong total of 2, and L11
  // gets no answer.
  for (int i = 0; i < 12; ++i) {
    std::string id = "L" + std::to_string(i);
    nodes.push_back(LineNode(id, "1"));
    if (i == 11) continue;  // left unanswered
    lines.push_back(Quoted(id, "1", "1.0000", i == 2 || i == 10 ? "2" : "1"));
  }
  // The totals are right because the recalculated lines are used: 11 × 1 = 11, and 0.55 rounds to
  // a tax of 1.
  Quotation q = MakeQuotation("TAX_EXCLUSIVE", lines, "11", "1", "12");
  // "/lines/10" comes before "/lines/2" because paths are compared as text, where "1" is less than
  // "2".
  EXPECT_EQ(
      Codes(Reconcile(MakeRFQ(nodes), q)),
      (S{"/lines MISSING_RFQ_LINE", "/lines/10/lineTotal LINE_TOTAL_MISMATCH",
         "/lines/2/lineTotal LINE_TOTAL_MISMATCH"}));
}

TEST(ReconcileTest, UnreadableDecimalIsAFailure) {
  RFQ rfq = MakeRFQ({LineNode("A", "1")});
  Quotation q = MakeQuotation("TAX_EXCLUSIVE",
                              {Quoted("A", "x", "1.0000", "1")}, "1", "0", "1");
  // Unreadable input is thrown and not returned as a field error, so callers must handle both
  // outcomes.
  EXPECT_THROW(Reconcile(rfq, q), core::Error);
}

}  // namespace
}  // namespace exchange
