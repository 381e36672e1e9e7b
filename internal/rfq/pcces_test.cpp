/*
 * Checks the budget preview and the code dictionary against small XML documents built in memory.
 * The preview tests run PreviewPcces on text from the Sheet, Pay and Work helpers and compare
 * JSON, quantities or whole error texts, so changes to wording or rounding show up here. The
 * dictionary tests go through a Store on a migrated test database and are skipped when their base
 * fixture is. Expected values are worked out by hand from the inputs, so a new input usually needs
 * its sums redone.
 */
#include "internal/rfq/pcces.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/rfq/store.h"
#include "internal/rfq/test_support.h"
#include "platform/pcces/sheet.h"
#include "tests/dbtest/dbtest.h"

namespace rfq {
namespace {

using testing::FakeBindings;
using testing::T0;

// The text goes in without XML escaping, so callers must not pass markup characters such as "<" or
// "&".
std::string Text(std::string_view tag, std::string_view text) {
  return fmt::format("<{0} language=\"zh-TW\">{1}</{0}>", tag, text);
}

// A pay item; `inner` holds its nested items.
std::string Pay(std::string_view no, std::string_view code,
                std::string_view kind, std::string_view desc,
                std::string_view qty, std::string_view inner = "") {
  // An empty argument leaves its attribute out altogether. The Quantity element is written even
  // when empty, which is how the tests get a leaf with an unreadable quantity.
  std::string attrs;
  if (!no.empty()) attrs += fmt::format(" itemNo=\"{}\"", no);
  if (!code.empty()) attrs += fmt::format(" refItemCode=\"{}\"", code);
  if (!kind.empty()) attrs += fmt::format(" itemKind=\"{}\"", kind);
  return fmt::format("<PayItem{}>{}{}<Quantity>{}</Quantity>{}</PayItem>",
                     attrs, Text("Description", desc), Text("Unit", "m"), qty,
                     inner);
}

// Serves as an analysis, a component or a resource, depending on the list it is put in; `inner`
// holds the components. The itemCode attribute is written even when empty, which the tests for
// missing codes rely on. An empty output leaves out the output quantity, and the expansion then
// divides by 1.
std::string Work(std::string_view code, std::string_view desc,
                 std::string_view qty, std::string_view output = "",
                 std::string_view inner = "") {
  std::string attrs = fmt::format(" itemCode=\"{}\"", code);
  if (!output.empty())
    attrs += fmt::format(" analysisOutputQuantity=\"{}\"", output);
  return fmt::format("<WorkItem{}>{}{}<Quantity>{}</Quantity>{}</WorkItem>",
                     attrs, Text("Description", desc), Text("Unit", "t"), qty,
                     inner);
}

// The title is fixed, so each expected JSON text starts with the same one.
std::string Sheet(std::string_view items, std::string_view analyses = "",
                  std::string_view resources = "") {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ETenderSheet xmlns=\"{}\" documentType=\"budget\"><TenderInformation>{}"
      "</TenderInformation><DetailList>{}</DetailList><CostBreakdownList>{}"
      "</CostBreakdownList><ResourceList>{}</ResourceList></ETenderSheet>",
      pcces::kETenderNamespace, Text("ContractTitle", "示範工程"), items,
      analyses, resources);
}

std::string Json(const PccesPreview& p) {
  std::string out;
  json::Writer w(out);
  Write(w, p);
  return out;
}

// One candidate as the writer prints it. Values are inserted without JSON escaping, so they must
// need none. Doubled braces are fmt's way to print a single one.
std::string C(std::string_view no, std::string_view name, std::string_view unit,
              std::string_view qty, std::string_view code, std::string_view res,
              bool sel, std::string_view kids = "") {
  return fmt::format(
      R"({{"itemNo":"{}","name":"{}","unit":"{}","quantity":"{}","pccesCode":"{}",)"
      R"("pccesResourceCode":"{}","selected":{},"children":[{}]}})",
      no, name, unit, qty, code, res, sel ? "true" : "false", kids);
}

// One sheet covers the three lists of a preview. "Works" has children, so its quantity 999 is not
// read and shows as empty; the empty quantity of "Unnumbered" passes for the same reason, though
// it would fail on a leaf. "Orphan" refers to A99, which no analysis defines, so its group is kept
// with no children.
TEST(PccesPreview, TreeResourcesAndMaterials) {
  std::string items =
      Pay("1", "A01", "", "Works", "999",
          Pay("1", "A11", "analysis", "Concrete", "3") +
              Pay("2", "", "", "Loose", "2.50000") +
              Pay("3", "A13", "subtotal", "Sum", "3.00004") +
              Pay("", "", "", "Unnumbered", "",
                  Pay("7", "A99", "analysis", "Orphan", "1e3") +
                      Pay("8", "A12", "analysis", "Zero output", "2"))) +
      Pay("2", "A11", "analysis", "Concrete again", "0");
  // The index keeps the later A11, so M1 must not show up in the result. L01, W01 and E01 are
  // expanded like the rest but dropped from the groups because of their first letter. The output 0
  // of A12 counts as 1, so steel is 2*1.5/1 = 3.
  std::string analyses =
      Work("A11", "first", "", "9",
           Work("M1", "x", "1")) +  // replaced by the later one
      Work("A11", "Concrete work", "", "2",
           Work("M01", "Cement", "5") + Work("L01", "Labour", "1") +
               Work("X01", "Mix", "4", "0.5",
                    Work("M01", "Cement", "1") +
                        Work("m02", "Sand", "0.3333"))) +
      Work("A12", "Zeroed", "", "0",
           Work("W01", "Water", "1") + Work("M05", "Steel", "1.5") +
               Work("E01", "Crane", "1"));
  // E01 and W9 carry quantities that would be refused if read; their codes must rule them out
  // first. 12.34567 rounds to 12.3457. The code m02 starts with a small letter, so sand is kept
  // but not preselected.
  std::string resources =
      Work("M01", "Cement", "12.34567") + Work("L01", "Labour", "1") +
      Work("E01", "Crane", "bad, never read") + Work("W9", "Water", "") +
      Work("m02", "Sand", "0") + Work("P1", "Paint", "1E+2");

  PccesPreview p = PreviewPcces(Sheet(items, analyses, resources));
  // Concrete (3 of output 2): cement 3*5/2 = 7.5 and 3*4/2 = 6 of mix, whose
  // output 0.5 gives cement 6*1/0.5 = 12 and sand 6*0.3333/0.5 = 3.9996.
  std::string concrete_materials =
      C("", "Cement", "t", "19.5", "", "M01", true) + "," +
      C("", "Sand", "t", "3.9996", "", "m02", false);
  // The two lists number the same leaf differently. In workItems the unnumbered parent cuts off
  // the numbers above it, so "Orphan" is 7; in byWorkItem an empty number is merely skipped, which
  // gives 1.7. "Concrete again" needs 0 and still lists its materials, each with quantity 0.
  std::string expected =
      R"({"title":"示範工程","workItems":[)" +
      C("1", "Works", "m", "", "A01", "", true,
        C("1.1", "Concrete", "m", "3", "A11", "", true) + "," +
            C("1.2", "Loose", "m", "2.5", "", "", false) + "," +
            C("1.3", "Sum", "m", "3", "A13", "", false) + "," +
            C("", "Unnumbered", "m", "", "", "", true,
              C("7", "Orphan", "m", "1000", "A99", "", true) + "," +
                  C("8", "Zero output", "m", "2", "A12", "", true))) +
      "," + C("2", "Concrete again", "m", "0", "A11", "", true) +
      R"(],"resources":[)" + C("", "Cement", "t", "12.3457", "", "M01", true) +
      "," + C("", "Sand", "t", "0", "", "m02", false) + "," +
      C("", "Paint", "t", "100", "", "P1", false) + R"(],"byWorkItem":[)" +
      C("1.1", "Concrete", "m", "3", "A11", "", true, concrete_materials) +
      "," + C("1.7", "Orphan", "m", "1000", "A99", "", true) + "," +
      C("1.8", "Zero output", "m", "2", "A12", "", true,
        C("", "Steel", "t", "3", "", "M05", true)) +
      "," +
      C("2", "Concrete again", "m", "0", "A11", "", true,
        C("", "Cement", "t", "0", "", "M01", true) + "," +
            C("", "Sand", "t", "0", "", "m02", false)) +
      "]}";
  EXPECT_EQ(Json(p), expected);

  // Every list is an array, also when empty.
  EXPECT_EQ(
      Json(PreviewPcces(Sheet(""))),
      R"({"title":"示範工程","workItems":[],"resources":[],"byWorkItem":[]})");
}

// Each case is a chain of pay item, analysis, sub-analysis and one material, and the share is
// rounded to 16 places at every step down. Each step multiplies before it divides, so the place of
// the divisor matters: with output 3 in the sub-analysis, 1*2e16/3 is rounded far behind the point
// and keeps its .6667, whereas the first case rounds early and ends in 7. The last case, 1/7 =
// 0.142857..., is cut only by the display, to 0.1429.
TEST(PccesPreview, SharesRoundAtSixteenPlacesOnTheWayDown) {
  struct Case {
    const char* what;
    std::string needed, output, sub_quantity, sub_output, material;
    std::string shown;
  };
  const Case cases[] = {
      // 2/3 is 0.6666666666666667 before it is multiplied by 10^16.
      {"half up at 16 places", "1", "3", "2", "", "1e16", "6666666666666667"},
      {"a divisor below the pay item", "1", "", "1", "3", "2e16",
       "6666666666666666.6667"},
      // 1.00000000000000005 becomes 1.0000000000000001 in the sub-analysis.
      {"pay quantity past 16 places", "1.00000000000000005", "", "1", "",
       "1e16", "10000000000000001"},
      {"exact without a divisor", "2.5", "", "0.25", "", "3.3", "2.0625"},
      {"shown at 4 places", "1", "7", "1", "", "1", "0.1429"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string analysis = Work("A", "An", "", c.output,
                                Work("X", "Sub", c.sub_quantity, c.sub_output,
                                     Work("M1", "Steel", c.material)));
    PccesPreview p =
        PreviewPcces(Sheet(Pay("1", "A", "analysis", "p", c.needed), analysis));
    // The sizes are asserted, not just expected, because the indexing below would run past an
    // empty list.
    ASSERT_EQ(p.by_work_item.size(), 1u);
    ASSERT_EQ(p.by_work_item[0].children.size(), 1u);
    EXPECT_EQ(p.by_work_item[0].children[0].quantity, c.shown);
  }
}

TEST(PccesPreview, ManyMaterialsAddUpByCode) {
  // Past the first few codes the running totals are looked up another way.
  std::string components;
  for (int i = 0; i < 40; ++i) components += Work(fmt::format("M{:02}", i), "c", "1");
  // M01 is among the first 16 totals, which are compared one by one, and M33 among those found by
  // hash, so each repeat tests one of the lookups. The pay item needs 2: M33 gets 2*1 + 2*2 = 6
  // and M01 gets 2*1 + 2*0.5 = 3.
  components += Work("M33", "again", "2") + Work("M01", "again", "0.5");
  PccesPreview p = PreviewPcces(
      Sheet(Pay("1", "A", "analysis", "p", "2"), Work("A", "An", "", "", components)));
  const auto& kids = p.by_work_item.at(0).children;
  ASSERT_EQ(kids.size(), 40u);
  // Materials keep the order of first appearance, and a repeated code adds to the total without
  // replacing the first name "c" by "again".
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(kids[i].pcces_resource_code, fmt::format("M{:02}", i));
    EXPECT_EQ(kids[i].name, "c");
    EXPECT_EQ(kids[i].quantity, i == 33 ? "6" : i == 1 ? "3" : "2") << i;
  }
}

// Each sheet has one fault, placed at a different stage: reading the document, the item tree, the
// resources or the expansion. An error of another type than core::Error is not caught here and
// fails the test.
TEST(PccesPreview, Refusals) {
  struct Case {
    const char* what;
    std::string sheet;
    std::string text;  // the whole error text
  };
  // The exponent is bounded before the number is expanded: 1e100 is the largest power of ten
  // accepted and 1e101 is refused. Reading 1e999999999 stops at 999, so the counter cannot
  // overflow. The output quantity "two" fails although its analysis has no components, because the
  // divisor is read before the walk starts. A component without a code is noticed only once the
  // totals are written out. The last text repeats itself because the reader's own error is wrapped
  // in ErrNotPccesBudget.
  const Case cases[] = {
      {"empty leaf quantity", Sheet(Pay("1", "A", "", "Pipe \"DN50\"", "")),
       R"(not a PCCES budget: "Pipe \"DN50\"" has quantity "")"},
      {"negative", Sheet(Pay("1", "A", "", "Pipe", "-1")),
       R"(not a PCCES budget: "Pipe" has quantity "-1")"},
      {"two points", Sheet(Pay("1", "A", "", "Pipe", "1.2.3")),
       R"(not a PCCES budget: "Pipe" has quantity "1.2.3")"},
      {"huge exponent", Sheet(Pay("1", "A", "", "Pipe", "1e999999999")),
       R"(not a PCCES budget: "Pipe" has quantity "1e999999999")"},
      {"exponent past the bound", Sheet(Pay("1", "A", "", "Pipe", "1e101")),
       R"(not a PCCES budget: "Pipe" has quantity "1e101")"},
      {"resource without code", Sheet("", "", Work("", "Nameless", "1")),
       R"(not a PCCES budget: resource "Nameless" has no code)"},
      {"bad resource quantity", Sheet("", "", Work("M1", "Cement", "x")),
       R"(not a PCCES budget: "Cement" has quantity "x")"},
      {"bad output quantity",
       Sheet(Pay("1", "A", "analysis", "Pipe", "1"),
             Work("A", "An", "", "two")),
       R"(not a PCCES budget: "An" has quantity "two")"},
      {"bad component quantity",
       Sheet(Pay("1", "A", "analysis", "Pipe", "1"),
             Work("A", "An", "", "", Work("M", "c", ""))),
       R"(not a PCCES budget: "c" has quantity "")"},
      {"material without code",
       Sheet(Pay("1", "A", "analysis", "Pipe", "1"),
             Work("A", "An", "", "", Work("", "c", "1"))),
       R"(not a PCCES budget: resource "c" has no code)"},
      {"wrong document type",
       "<ETenderSheet documentType=\"Budget\"><DetailList/></ETenderSheet>",
       "not a PCCES budget: not a PCCES eTender budget file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      PreviewPcces(c.sheet);
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      EXPECT_TRUE(e.Is(ErrNotPccesBudget));
      EXPECT_EQ(e.Text(), c.text);
    }
  }
  // Within the bound an exponent is read exactly.
  EXPECT_EQ(PreviewPcces(Sheet(Pay("1", "A", "", "Pipe", "1.5e100")))
                .work_items[0]
                .quantity,
            "15" + std::string(99, '0'));
}

// Walking the tree, expanding, writing and destroying the candidates use explicit stacks, so depth
// must not cost call stack. The outer items have no quantity, which passes because they have
// children. Each analysis level multiplies by 1, so the 2 at the bottom arrives unchanged. The
// leaf's number is "1." once per outer item and a final "1", hence 2*kDepth + 1 characters.
TEST(PccesPreview, DeepSheetsStayOffTheStack) {
  constexpr int kDepth = pcces::kMaxNesting - 10;
  std::string items, analysis;
  for (int i = 0; i < kDepth; ++i) items += "<PayItem itemNo=\"1\">";
  items += Pay("1", "A", "analysis", "Leaf", "1");
  for (int i = 0; i < kDepth; ++i) items += "</PayItem>";
  analysis = "<WorkItem itemCode=\"A\">";
  for (int i = 0; i < kDepth - 10; ++i)
    analysis += "<WorkItem itemCode=\"X\"><Quantity>1</Quantity>";
  analysis += Work("M1", "Steel", "2");
  for (int i = 0; i < kDepth - 10; ++i) analysis += "</WorkItem>";
  analysis += "</WorkItem>";
  PccesPreview p = PreviewPcces(Sheet(items, analysis));
  ASSERT_EQ(p.by_work_item.size(), 1u);
  ASSERT_EQ(p.by_work_item[0].children.size(), 1u);
  EXPECT_EQ(p.by_work_item[0].children[0].quantity, "2");
  EXPECT_EQ(p.by_work_item[0].item_no.size(), 2u * kDepth + 1);
  // Writing reaches the full depth of workItems; the closing brace shows that it came to the end.
  // The destructor takes the same depth down when p leaves scope.
  std::string out = Json(p);
  EXPECT_EQ(out.back(), '}');
}

TEST(PccesPreview, ExpansionWorkIsBounded) {
  // One analysis of 100 components needed by 50 pay items: 5,000 visits.
  std::string components;
  for (int i = 0; i < 100; ++i)
    components += Work("M" + std::to_string(i), "c", "1");
  // Fifty groups are fewer than the 64 needed per run, so they are expanded one after another and
  // the bound can be tested to the exact visit. The budget is handed out in slices, but the last
  // slice is cut to what is left, so none of the 5,000 is lost.
  std::string items;
  for (int i = 0; i < 50; ++i) items += Pay("1", "A", "analysis", "p", "1");
  std::string sheet = Sheet(items, Work("A", "An", "", "", components));
  EXPECT_EQ(PreviewPcces(sheet, 5000).by_work_item.size(), 50u);
  try {
    PreviewPcces(sheet, 4999);
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(ErrNotPccesBudget)) << e.Text();
    EXPECT_EQ(
        e.Text(),
        R"(not a PCCES budget: analysis "A" needs more work than a preview allows)");
  }
  // Shares that grow past any real quantity are refused too.
  std::string nested = Work("M1", "c", "1");
  // Each quantity is within the exponent bound by itself; only their product grows. With the pay
  // item's 1e100 the twenty levels would reach 1e2100 if the expansion did not stop at its size
  // limit.
  for (int i = 0; i < 20; ++i) nested = Work("X", "x", "1e100", "", nested);
  try {
    PreviewPcces(Sheet(Pay("1", "A", "analysis", "p", "1e100"),
                       Work("A", "An", "", "", nested)));
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(ErrNotPccesBudget)) << e.Text();
  }
}

// A sheet with many groups answers, and fails, as if its groups were
// expanded one after another in document order.
TEST(PccesPreview, ManyGroupsAnswerAsInDocumentOrder) {
  // The number of components sets the cost of a group: 3 visits for A, where L1 counts though it
  // is not listed, 1 for B and 1,000 for C. D fails on its first component, whose quantity is "x".
  const std::string analyses =
      Work("A", "An A", "", "", Work("M1", "m1", "1") + Work("M2", "m2", "2") + Work("L1", "l1", "1")) +
      Work("B", "An B", "", "", Work("M1", "m1", "0.5")) +
      Work("C", "An C", "", "", [] {
        std::string many;
        for (int i = 0; i < 1000; ++i) many += Work("M" + std::to_string(i), "c", "1");
        return many;
      }()) +
      Work("D", "An D", "", "", Work("M9", "c100", "x"));
  // Builds 400 groups, enough for four runs where the machine has the processors; with a single
  // one they are expanded in order, and the answers must be the same. Odd items use A and even
  // ones B, unless `codes` says otherwise.
  auto sheet = [&](std::map<int, std::string> codes) {
    std::string items;
    for (int i = 1; i <= 400; ++i) {
      std::string code = codes.count(i) ? codes[i] : i % 2 == 1 ? "A" : "B";
      items += Pay(std::to_string(i), code, "analysis", "p", std::to_string(i));
    }
    return Sheet(items, analyses);
  };
  // An A group needs 3 visits, a B group 1: 800 in all.
  PccesPreview p = PreviewPcces(sheet({}), 800);
  ASSERT_EQ(p.by_work_item.size(), 400u);
  // With four runs of 100 groups, items 100 and 101 or 200 and 201 lie on either side of a
  // boundary, where a wrong split would lose or swap a group.
  for (int i : {1, 2, 99, 100, 101, 200, 201, 300, 399, 400}) {
    SCOPED_TRACE(i);
    const PccesCandidate& g = p.by_work_item[i - 1];
    EXPECT_EQ(g.item_no, std::to_string(i));
    EXPECT_EQ(g.quantity, std::to_string(i));
    std::vector<std::string> kids;
    for (const PccesCandidate& k : g.children) kids.push_back(k.pcces_resource_code + "=" + k.quantity);
    if (i % 2 == 1) {
      EXPECT_EQ(g.pcces_code, "A");
      EXPECT_EQ(kids, (std::vector<std::string>{"M1=" + std::to_string(i), "M2=" + std::to_string(2 * i)}));
    } else {
      EXPECT_EQ(g.pcces_code, "B");
      EXPECT_EQ(kids, (std::vector<std::string>{"M1=" + std::to_string(i / 2)}));
    }
  }
  // PreviewPcces sets the count to 0 at its start and adds the visits made even when it throws, so
  // `spent` can be read after a failure.
  auto failure = [&](const std::string& text, int64_t max_visits, int64_t* spent = nullptr) {
    try {
      PreviewPcces(text, max_visits, spent);
      return std::string("no error");
    } catch (const core::Error& e) {
      return e.Text();
    }
  };
  // Groups 1 to 399 take 200*3 + 199*1 = 799 visits, so the one that finds nothing left is group
  // 400, a B.
  EXPECT_EQ(failure(sheet({}), 799),
            R"(not a PCCES budget: analysis "B" needs more work than a preview allows)");
  // The bound holds for the threads together: a sheet that needs four times
  // the budget spends it at most twice, side by side and then once more in
  // document order to name the failure.
  int64_t spent = 0;
  PreviewPcces(sheet({}), kMaxPreviewVisits, &spent);
  EXPECT_EQ(spent, 800);
  // Each pair of groups takes 4 visits, so 200 last for exactly 100 groups and group 101, an A, is
  // the first to fail.
  EXPECT_EQ(failure(sheet({}), 200, &spent),
            R"(not a PCCES budget: analysis "A" needs more work than a preview allows)");
  EXPECT_LE(spent, 2 * 200);
  // Group 100 fails before group 350 would pass the bound.
  EXPECT_EQ(failure(sheet({{100, "D"}, {350, "C"}}), 900),
            R"(not a PCCES budget: "c100" has quantity "x")");
  // Groups 1 to 349 take 175*3 + 174 = 699 visits. The 201 left do not cover the 1,000 that C
  // needs.
  EXPECT_EQ(failure(sheet({{350, "C"}}), 900),
            R"(not a PCCES budget: analysis "C" needs more work than a preview allows)");
}

class DictionaryTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it asks for the pool.
    if (IsSkipped()) return;
    store_ = std::make_unique<Store>(DbPool(), clock_, bindings_);
  }

  // Each entry is code, name and unit. The text starts with a UTF-8 byte order mark, so every
  // import built here also checks that the mark is accepted.
  static std::string Dict(std::vector<std::array<std::string, 3>> items) {
    std::string s = "\xEF\xBB\xBF<NewDataSet>";
    for (const auto& [code, name, unit] : items) {
      s += fmt::format(
          "<mrsbaseA><pccesCode>{}</pccesCode><cName>{}</cName>"
          "<unitName>{}</unitName><price>1</price></mrsbaseA>",
          code, name, unit);
    }
    return s + "</NewDataSet>";
  }

  // Keeps the order of the search result, which the tests compare too.
  std::vector<std::string> Codes(std::string_view q) {
    std::vector<std::string> out;
    for (const auto& c : store_->SearchPccesCodes(ctx_, q))
      out.push_back(c.code);
    return out;
  }

  core::Context ctx_;
  core::FakeClock clock_{T0()};
  FakeBindings bindings_;
  // Declared last and so destroyed first, before the clock and bindings it was given.
  std::unique_ptr<Store> store_;
};

TEST_F(DictionaryTest, ImportMergesAndSearchTakesTheQueryLiterally) {
  EXPECT_EQ(
      store_->ImportPccesDictionary(ctx_, Dict({{"0311", "old", "m"},
                                                {"12%45", "百分比 50%", "式"},
                                                {"1234", "steel_bar", "t"},
                                                {"0311", "鋼筋 加工", "t"}})),
      4);
  // The import reports the 4 entries it read, while 0311 occurs twice and leaves 3 codes stored.
  EXPECT_EQ(store_->CountPccesCodes(ctx_), 3);
  auto hit = store_->SearchPccesCodes(ctx_, "0311");
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].name, "鋼筋 加工");  // the last occurrence wins
  EXPECT_EQ(hit[0].unit, "t");

  // A second file adds and updates; codes it lacks stay.
  EXPECT_EQ(store_->ImportPccesDictionary(
                ctx_, Dict({{"1234", "Steel bar", "kg"},
                            {"0001", "contains 12%4", ""}})),
            2);
  EXPECT_EQ(store_->CountPccesCodes(ctx_), 4);

  struct Case {
    std::string q;
    std::vector<std::string> codes;
  };
  // Were "%" a wildcard, "12%" would also find 1234, and "1_3" would find it by its first three
  // characters. Blank text, a lone backslash, a zero byte and invalid UTF-8 give an empty answer,
  // not an error. The zero byte needs the explicit length 3, since a plain literal would end at
  // it.
  const Case cases[] = {
      {"12%", {"12%45", "0001"}},  // code prefix first, then a name holding it
      {"1_3", {}},                 // "_" is no wildcard
      {"STEEL", {"1234"}},         // letter case ignored
      {"鋼筋", {"0311"}},
      {"  ", {}},
      {"\\", {}},
      {std::string("a\0b", 3), {}},
      {"\xff", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(Codes(c.q), c.codes);
  }
}

TEST_F(DictionaryTest, SearchAnswersAtMostTwenty) {
  std::vector<std::array<std::string, 3>> items;
  // Imported from 30 down to 1, so the ascending answer cannot come from the order of insertion.
  // All 30 codes match "m", and the limit keeps M001 to M020.
  for (int i = 30; i > 0; --i)
    items.push_back({fmt::format("M{:03}", i), "n", "u"});
  store_->ImportPccesDictionary(ctx_, Dict(items));
  auto codes = Codes("m");
  ASSERT_EQ(codes.size(), 20u);
  EXPECT_EQ(codes.front(), "M001");
  EXPECT_EQ(codes.back(), "M020");
}

TEST_F(DictionaryTest, BadFilesStoreNothing) {
  struct Case {
    std::string file;
    std::string text;
  };
  // The first file has two good entries before the bad one, so the unchanged count shows that an
  // import is stored whole or not at all. A code of one space counts as missing, and items are
  // numbered from 1. An empty text means that only the kind of error is checked.
  const Case cases[] = {
      {Dict({{"1", "a", "m"}, {"2", "b", "m"}, {" ", "c", "m"}}),
       "not a PCCES code dictionary: not a PCCES code dictionary file: item 3 "
       "has no pccesCode"},
      {"<NewDataSet></NewDataSet>",
       "not a PCCES code dictionary: not a PCCES code dictionary file"},
      {"<Other/>", ""},
  };
  int64_t before = store_->CountPccesCodes(ctx_);
  for (const Case& c : cases) {
    try {
      store_->ImportPccesDictionary(ctx_, c.file);
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      EXPECT_TRUE(e.Is(ErrNotPccesDictionary)) << e.Text();
      if (!c.text.empty()) EXPECT_EQ(e.Text(), c.text);
    }
  }
  EXPECT_EQ(store_->CountPccesCodes(ctx_), before);
}

}  // namespace
}  // namespace rfq
