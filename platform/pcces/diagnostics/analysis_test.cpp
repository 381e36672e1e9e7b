/*
 * Tests Analyze from end to end, on XML built as strings, with no access to the analysis
 * internals. Small builders produce items and dictionary entries, Source and Dictionary wrap them
 * in valid roots, and most tests share the four entries of kDictionary. The tests cover how
 * candidates are ranked, what the job header and row positions hold, each limit at its edge, and
 * the inputs that are refused. The builders insert text unescaped, which lets a test place markup
 * or entity references inside a value.
 */
#include "platform/pcces/diagnostics/analysis.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/crypto/hash.h"
#include "platform/pcces/sheet.h"

namespace pcces::diagnostics {
namespace {

using Strings = std::vector<std::string>;

// Elements in the body inherit the default namespace, so they share the root's space unless they
// declare their own. Passing root_attrs replaces the default altogether: it needs a leading space
// and its own documentType.
std::string Source(const std::string& body,
                   const std::string& root_attrs = " documentType=\"budget\"") {
  return "<ETenderSheet xmlns=\"" + std::string(kETenderNamespace) + "\"" +
         root_attrs + ">" + body + "</ETenderSheet>";
}

// An empty code leaves the attribute out rather than writing an empty one. The extra markup
// follows the unit and can hold further fields or nested items.
std::string Pay(const std::string& code, const std::string& name,
                const std::string& unit, const std::string& extra = "") {
  std::string attrs = code.empty() ? "" : " refItemCode=\"" + code + "\"";
  return "<PayItem" + attrs + "><Description language=\"zh-TW\">" + name +
         "</Description><Unit language=\"zh-TW\">" + unit + "</Unit>" + extra +
         "</PayItem>";
}

std::string Details(const std::string& items) {
  return "<DetailList>" + items + "</DetailList>";
}

// Without a unit the element is absent, while an empty string would write an empty element. The
// price is a child that the analysis ignores.
std::string Entry(const std::string& code, const std::string& name,
                  std::optional<std::string> unit = std::nullopt) {
  std::string s = "<mrsbaseA><pccesCode>" + code + "</pccesCode><cName>" +
                  name + "</cName>";
  if (unit) s += "<unitName>" + *unit + "</unitName>";
  return s + "<price>1</price></mrsbaseA>";
}

std::string Dictionary(const std::string& entries) {
  return "<NewDataSet>" + entries + "</NewDataSet>";
}

// The order fixes the ids dictionary-1 to dictionary-4 that the tests expect. Entries 1 and 4
// share the prefix 鋼筋, so a name starting with it finds both, and entry 3 has no unit, so it can
// never rank above TEXT_HINT.
const std::string kDictionary = Dictionary(
    Entry("0321340003", "鋼筋加工及組立", "t") +
    Entry("0331000000", "混凝土", "m3") + Entry("M01", "水泥") +
    Entry("0321349999", "鋼筋續接", "處"));

// Keeps the order of the candidates, so comparing the result also checks the ranking.
Strings Matches(const Row& row) {
  Strings out;
  for (const auto& c : row.Candidates) out.push_back(c.ID + ":" + c.Match);
  return out;
}

TEST(Analyze, CandidatesStatusesAndReasons) {
  struct Case {
    const char* name;
    std::string item;
    std::string status;
    Strings reasons;
    Strings matches;
  };
  // In the exact case code and name both lead to dictionary-1, which is listed once, and the
  // prefix 鋼筋 adds dictionary-4 as a hint. With X9 and 鋼筋籠 neither code nor name is found, so both
  // entries come from the prefix alone. The last three cases have ambiguous nodes: their
  // candidates stay at TEXT_HINT even where the values would match an entry.
  const Case cases[] = {
      {"exact", Pay("0321340003", "鋼筋加工及組立", "t"), "SOURCE_MATCH",
       {"EXACT_SOURCE_VALUES"},
       {"dictionary-1:EXACT", "dictionary-4:TEXT_HINT"}},
      {"full-width code, blank and case", Pay("０３２１３４０００３",
                                               " 鋼筋加工\u3000及組立", "T"),
       "NORMALIZED_HINT", {"NORMALIZATION_IS_SEARCH_ONLY"},
       {"dictionary-1:NORMALIZED", "dictionary-4:TEXT_HINT"}},
      {"prefix hints only", Pay("X9", "鋼筋籠", "t"), "NEEDS_REVIEW",
       {"VALUES_DIFFER"}, {"dictionary-1:TEXT_HINT", "dictionary-4:TEXT_HINT"}},
      {"no code", Pay("", "混凝土", "m3"), "NEEDS_REVIEW",
       {"VALUES_DIFFER", "EMPTY_CODE"}, {"dictionary-2:TEXT_HINT"}},
      {"entry without unit never exact", Pay("M01", "水泥", ""),
       "NEEDS_REVIEW", {"VALUES_DIFFER", "MISSING_SOURCE_VALUES"},
       {"dictionary-3:TEXT_HINT"}},
      {"nothing found", Pay("Z1", "模板", "m2"), "NOT_COVERED",
       {"SOURCE_NOT_COVERED"}, {}},
      {"blank name gets no prefix hints", Pay("Z1", " ", "m2"), "NEEDS_REVIEW",
       {"SOURCE_NOT_COVERED", "MISSING_SOURCE_VALUES"}, {}},
      {"two zh-TW descriptions differ",
       Pay("0321340003", "鋼筋加工及組立", "t",
           "<Description language=\"zh-TW\">other</Description>"),
       "NEEDS_REVIEW", {"VALUES_DIFFER", "UNRECOGNIZED_STRUCTURE"},
       {"dictionary-1:TEXT_HINT", "dictionary-4:TEXT_HINT"}},
      {"namespaced code attribute",
       "<PayItem xmlns:x=\"urn:x\" x:refItemCode=\"0321340003\">"
       "<Description>鋼筋加工及組立</Description><Unit>t</Unit></PayItem>",
       "NEEDS_REVIEW", {"VALUES_DIFFER", "UNRECOGNIZED_STRUCTURE"},
       {"dictionary-1:TEXT_HINT", "dictionary-4:TEXT_HINT"}},
      {"description with another attribute",
       "<PayItem refItemCode=\"M01\"><Description language=\"zh-TW\" "
       "note=\"x\">水泥</Description><Unit>包</Unit></PayItem>",
       "NEEDS_REVIEW", {"VALUES_DIFFER", "UNRECOGNIZED_STRUCTURE"},
       {"dictionary-3:TEXT_HINT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = Analyze(Source(Details(c.item)), kDictionary, "v1");
    // Stops the test here if the count is off, as Rows[0] is read next.
    ASSERT_EQ(job.Rows.size(), 1u);
    const Row& row = job.Rows[0];
    EXPECT_EQ(row.Status, c.status);
    EXPECT_EQ(row.Reasons, c.reasons);
    EXPECT_EQ(Matches(row), c.matches);
    // The structural reason is appended last and a row has at least one reason, so looking at
    // back() is enough.
    bool structural = c.reasons.back() == "UNRECOGNIZED_STRUCTURE";
    EXPECT_EQ(job.Complete, !structural);
  }
}

TEST(Analyze, JobHeaderRowsAndPositions) {
  // One byte-order mark, an XML declaration and white space between elements are all accepted. The
  // outer item has no code and holds two identical items, which still become separate rows.
  const std::string source =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
      Source("\n <TenderInformation><FitRatio> 0.9 </FitRatio>"
             "<CorrectRatio>1</CorrectRatio><CorrectRatio>1.05</CorrectRatio>"
             "<ContractTitle>x</ContractTitle></TenderInformation>\n" +
                 Details("<PayItem itemKey=\"1\"><Description>一般項目"
                         "</Description><Unit>式</Unit>" +
                         Pay("M01", "水泥", "包") + Pay("M01", "水泥", "包") +
                         "<Quantity>1</Quantity></PayItem>") +
                 "<CostBreakdownList><WorkItem itemCode=\"0331000000\">"
                 "<Description language=\"en\">concrete</Description>"
                 "<Description language=\"zh-TW\">混凝土</Description>"
                 "<Unit>M3</Unit></WorkItem></CostBreakdownList>"
                 "<GrandTotalInformation><Other/></GrandTotalInformation>",
             " documentType=\"submit\" applicationVersion=\"5.1\"");
  Job job = Analyze(source, kDictionary, " 2024-06 ");
  EXPECT_FALSE(job.ID.IsNil());
  EXPECT_EQ(job.Revision, 1);
  // The hash is taken over the whole string, byte-order mark included.
  EXPECT_EQ(job.SourceSHA256, crypto::Sha256Hex(source));
  EXPECT_EQ(job.DictionarySHA256, crypto::Sha256Hex(kDictionary));
  EXPECT_EQ(job.DictionaryVersion, " 2024-06 ");
  EXPECT_EQ(job.DocumentType, "submit");
  EXPECT_EQ(job.ApplicationVersion, "5.1");
  // FitRatio keeps its blanks and the second CorrectRatio replaces the first. ContractTitle is
  // passed over.
  EXPECT_EQ(job.HistoricalRates,
            (std::map<std::string, std::string>{{"CorrectRatio", "1.05"},
                                                {"FitRatio", " 0.9 "}}));
  // Neither ContractTitle nor the child of GrandTotalInformation counts as unrecognised, because
  // the walk does not judge the contents of those two elements.
  EXPECT_TRUE(job.Complete);
  EXPECT_EQ(job.Limitations,
            (Strings{"OFFICIAL_RATES_NOT_VALIDATED",
                     "DICTIONARY_IS_NOT_COMPLETE_OFFICIAL_RULES"}));
  EXPECT_TRUE(job.Decisions.empty());
  EXPECT_TRUE(job.SourceName.empty());
  // The outer item, its two nested items and the work item, in document order.
  ASSERT_EQ(job.Rows.size(), 4u);
  const std::string base = "/ETenderSheet[1]/DetailList[1]/PayItem[1]";
  EXPECT_EQ(job.Rows[0].Position, base);
  EXPECT_EQ(job.Rows[1].Position, base + "/PayItem[1]");
  // The index counts siblings of the same name, so the Description and Unit elements before it
  // make no difference.
  EXPECT_EQ(job.Rows[2].Position, base + "/PayItem[2]");
  EXPECT_EQ(job.Rows[3].Position,
            "/ETenderSheet[1]/CostBreakdownList[1]/WorkItem[1]");
  EXPECT_EQ(job.Rows[0].Name, "一般項目");
  EXPECT_EQ(job.Rows[2].ID, "row-3");
  EXPECT_EQ(job.Rows[2].Section, "DetailList");
  const Row& work = job.Rows[3];
  EXPECT_EQ(work.Section, "CostBreakdownList");
  EXPECT_EQ(work.Code, "0331000000");
  // The zh-TW text is chosen although the English one comes first.
  EXPECT_EQ(work.Name, "混凝土");
  // M3 and m3 differ only in case, which rules out EXACT but not NORMALIZED.
  EXPECT_EQ(work.Status, "NORMALIZED_HINT");
  ASSERT_EQ(work.Candidates.size(), 1u);
  EXPECT_EQ(work.Candidates[0].Code, "0331000000");
  EXPECT_EQ(work.Candidates[0].Match, "NORMALIZED");
}

TEST(Analyze, UnrecognisedStructureIsALimitationOnce) {
  // Three unknown elements around the list yield one limitation, and the item between them is
  // still analysed.
  Job job = Analyze(Source("<Foo/>" + Details(Pay("M01", "水泥", "包")) +
                           "<Bar/><Foo/>"),
                    kDictionary, "v");
  EXPECT_FALSE(job.Complete);
  EXPECT_EQ(job.Limitations,
            (Strings{"OFFICIAL_RATES_NOT_VALIDATED",
                     "DICTIONARY_IS_NOT_COMPLETE_OFFICIAL_RULES",
                     "UNRECOGNIZED_STRUCTURE"}));
  // The M01 entry has no unit, so it is only a hint although code and name agree.
  EXPECT_EQ(job.Rows.at(0).Status, "NEEDS_REVIEW");

  // Same-name siblings are counted right past many different names.
  std::string others;
  for (int i = 0; i < 20; ++i) others += "<x" + std::to_string(i) + "/>";
  job = Analyze(Source(Details(Pay("M01", "水泥", "包") + others + "<x3/>" +
                               Pay("M01", "水泥", "包"))),
                kDictionary, "v");
  EXPECT_FALSE(job.Complete);
  // Twenty-one other elements stand between the two items, yet the second is still PayItem[2].
  EXPECT_EQ(job.Rows.at(1).Position,
            "/ETenderSheet[1]/DetailList[1]/PayItem[2]");
}

TEST(Analyze, CandidateLimits) {
  std::string entries;
  // All 25 entries share name and unit, so the name bucket offers every one of them.
  for (int i = 0; i < 25; ++i) entries += Entry("C" + std::to_string(i), "鋼筋", "t");
  Job job = Analyze(Source(Details(Pay("C3", "鋼筋", "t"))),
                    Dictionary(entries), "v");
  const Row& row = job.Rows.at(0);
  ASSERT_EQ(row.Candidates.size(), 20u);
  // C3 is the fourth entry. It matches exactly and leads; the others follow as hints in dictionary
  // order, starting with dictionary-1. The 25 entries taken exceed the 20 kept, hence the extra
  // reason.
  EXPECT_EQ(row.Candidates[0].ID, "dictionary-4");
  EXPECT_EQ(row.Candidates[0].Match, "EXACT");
  EXPECT_EQ(row.Candidates[1].ID, "dictionary-1");
  EXPECT_EQ(row.Reasons,
            (Strings{"EXACT_SOURCE_VALUES", "CANDIDATE_SEARCH_LIMITED"}));

  // A bucket of more than 200 is cut at 200, even when few are kept.
  entries.clear();
  // All entries share one code, and their names have nothing in common with the item's, so only
  // the code bucket is used.
  for (int i = 0; i < 201; ++i) entries += Entry("SAME", "名" + std::to_string(i), "t");
  job = Analyze(Source(Details(Pay("SAME", "無", "t"))), Dictionary(entries),
                "v");
  EXPECT_EQ(job.Rows.at(0).Reasons,
            (Strings{"VALUES_DIFFER", "CANDIDATE_SEARCH_LIMITED"}));
}

std::string Repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The first three levels are fixed, so depth must be at least 3; a smaller value would wrap to a
// huge repeat count. Nested remarks make the job incomplete but do not refuse it.
std::string Deep(int depth) {
  // Root, DetailList and PayItem, then nested Remark elements.
  return Source(Details("<PayItem><Description>a</Description><Unit>u</Unit>" +
                        Repeat("<Remark>", depth - 3) +
                        Repeat("</Remark>", depth - 3) + "</PayItem>"));
}

// Each limit is tried at its last accepted value and one step beyond, so a shifted comparison
// fails on one side.
TEST(Analyze, LimitsAtTheirEdges) {
  const std::string item = Pay("M01", "水泥", "包");
  EXPECT_EQ(Analyze(Source(Details(Repeat(item, 5000))), kDictionary, "v")
                .Rows.size(),
            5000u);
  EXPECT_THROW(
      Analyze(Source(Details(Repeat(item, 5001))), kDictionary, "v"),
      core::Error);

  std::string entries;
  for (int i = 0; i < 20000; ++i) entries += Entry("C" + std::to_string(i), "n");
  EXPECT_NO_THROW(Analyze(Source(Details(item)), Dictionary(entries), "v"));
  // One more entry makes 20001, which refuses the dictionary.
  entries += Entry("C-last", "n");
  EXPECT_THROW(Analyze(Source(Details(item)), Dictionary(entries), "v"),
               core::Error);

  // The root counts as level 1, so 64 levels means 61 nested remarks.
  EXPECT_NO_THROW(Analyze(Deep(64), kDictionary, "v"));
  EXPECT_THROW(Analyze(Deep(65), kDictionary, "v"), core::Error);

  // Root, DetailList, PayItem, Description and Unit, then empty Remarks.
  auto elements = [&](std::size_t total) {
    // The five fixed elements are subtracted, so total is the exact number in the document and
    // must be at least 5.
    return Source(Details("<PayItem><Description>a</Description><Unit>u"
                          "</Unit>" +
                          Repeat("<Remark/>", total - 5) + "</PayItem>"));
  };
  EXPECT_NO_THROW(Analyze(elements(150000), kDictionary, "v"));
  EXPECT_THROW(Analyze(elements(150001), kDictionary, "v"), core::Error);

  // The character takes three bytes in UTF-8. Accepting 600 bytes shows that the limit counts
  // characters.
  EXPECT_NO_THROW(Analyze(Source(Details(item)), kDictionary,
                          Repeat("版", 200)));
  EXPECT_THROW(Analyze(Source(Details(item)), kDictionary, Repeat("版", 201)),
               core::Error);
}

TEST(Analyze, ReportTextBudget) {
  // Twenty long entries share a name prefix; every row keeps all twenty.
  const std::string long_name = "鋼筋" + std::string(50000, 'x');
  std::string entries;
  for (int i = 0; i < 20; ++i) {
    // The number at the end keeps the names distinct. They all start with 鋼筋, so they share one
    // hint bucket.
    entries += Entry("C" + std::to_string(i), long_name + std::to_string(i), "t");
  }
  const std::string dict = Dictionary(entries);
  // Neither the code nor the full name exists in the dictionary, so the candidates come from the
  // prefix alone. Each row then carries about 1,000,270 bytes: 20 rows stay below the budget of
  // 20,971,520 and 21 rows pass it.
  const std::string item = Pay("R", "鋼筋", "t");
  // 20 rows hold about 20 MB of candidate text; 21 rows pass 20 MiB.
  EXPECT_EQ(Analyze(Source(Details(Repeat(item, 20))), dict, "v").Rows.size(),
            20u);
  EXPECT_THROW(Analyze(Source(Details(Repeat(item, 21))), dict, "v"),
               core::Error);
}

TEST(Analyze, Refusals) {
  const std::string item = Pay("M01", "水泥", "包");
  const std::string ok = Source(Details(item));
  // The name alone fills the whole file allowance, so the markup around it takes the source over.
  const std::string big_text =
      Source(Details(Pay("M01", std::string(MaxFileBytes, 'a'), "t")));
  struct Case {
    const char* name;
    std::string source;
    std::string dictionary;
    std::string version;
  };
  // Each case spoils one of the three inputs and keeps the other two good, so the refusal can be
  // traced to that input. An item placed directly under the root is in itself only unrecognised
  // structure; that case is refused because no row results.
  const Case cases[] = {
      {"blank version", ok, kDictionary, " \t"},
      {"invalid version", ok, kDictionary, "v\xFF"},
      {"empty source", "", kDictionary, "v"},
      {"20 MiB text", big_text, kDictionary, "v"},
      {"root without namespace",
       "<ETenderSheet documentType=\"budget\">" + Details(item) +
           "</ETenderSheet>",
       kDictionary, "v"},
      {"root in another namespace",
       "<ETenderSheet xmlns=\"urn:other\" documentType=\"budget\">" +
           Details(item) + "</ETenderSheet>",
       kDictionary, "v"},
      {"capitalised type", Source(Details(item), " documentType=\"Budget\""),
       kDictionary, "v"},
      {"no rows", Source(Details("")), kDictionary, "v"},
      {"items outside the lists", Source(item), kDictionary, "v"},
      {"doctype", "<!DOCTYPE ETenderSheet>" + ok, kDictionary, "v"},
      {"external entity",
       "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
           Source(Details(Pay("&x;", "a", "b"))),
       kDictionary, "v"},
      {"billion laughs",
       "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
       "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c "
       "\"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>" +
           Source(Details(Pay("&c;", "a", "b"))),
       kDictionary, "v"},
      {"100000 levels", Deep(100000), kDictionary, "v"},
      {"big5", "<?xml version=\"1.0\" encoding=\"Big5\"?>" + ok, kDictionary,
       "v"},
      {"text outside root", ok + "x", kDictionary, "v"},
      {"second byte-order mark", "\xEF\xBB\xBF\xEF\xBB\xBF" + ok,
       kDictionary, "v"},
      {"second root", ok + ok, kDictionary, "v"},
      {"unbound prefix", Source(Details(item + "<p:x/>")), kDictionary, "v"},
      {"dictionary root in a namespace", ok,
       "<NewDataSet xmlns=\"urn:x\">" + Entry("A", "n") + "</NewDataSet>",
       "v"},
      {"dictionary of another root", ok, Source(Entry("A", "n")), "v"},
      {"dictionary without entries", ok, Dictionary("<other/>"), "v"},
      {"entry in a namespace", ok,
       Dictionary("<mrsbaseA xmlns=\"urn:x\"><pccesCode>A</pccesCode>"
                  "<cName>n</cName></mrsbaseA>"),
       "v"},
      {"entry without name", ok,
       Dictionary("<mrsbaseA><pccesCode>A</pccesCode></mrsbaseA>"), "v"},
      {"repeated code", ok,
       Dictionary("<mrsbaseA><pccesCode>A</pccesCode><pccesCode>B"
                  "</pccesCode><cName>n</cName></mrsbaseA>"),
       "v"},
      {"code with attribute", ok,
       Dictionary("<mrsbaseA><pccesCode a=\"1\">A</pccesCode><cName>n"
                  "</cName></mrsbaseA>"),
       "v"},
      {"unit with child", ok,
       Dictionary("<mrsbaseA><pccesCode>A</pccesCode><cName>n</cName>"
                  "<unitName><b/></unitName></mrsbaseA>"),
       "v"},
      {"blank code", ok, Dictionary(Entry("A", "n") + Entry(" \n", "n")),
       "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain EXPECT_THROW could not look at the exception, and the kind and text matter here.
    try {
      Analyze(c.source, c.dictionary, c.version);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const core::Error& e) {
      // The kind and text are the same for every case, so the caller cannot tell the reasons
      // apart.
      EXPECT_TRUE(e.Is(ErrInvalid));
      EXPECT_EQ(e.Text(), "invalid diagnostic input");
    }
  }
}

}  // namespace
}  // namespace pcces::diagnostics
