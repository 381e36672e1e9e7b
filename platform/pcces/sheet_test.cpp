/*
 * Checks the sheet writer against an exact expected document, and the two readers against small
 * documents held as strings. One fixture packs many accepted oddities into one sheet, and Nested
 * builds documents of a chosen depth to test the nesting limit and the tree copies. Refused inputs
 * sit in tables that ExpectRefusals runs through a reader, comparing the error kind and, where
 * given, the full message. Those messages include wording from the XML parser, so a change there
 * shows up here.
 */
#include "platform/pcces/sheet.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/pcces/xmlreader.h"

namespace pcces {
namespace {

PayItem Item(std::string key, std::string no, std::string code,
             std::string kind, std::string description, std::string unit,
             std::string quantity) {
  PayItem p;
  p.Key = std::move(key);
  p.ItemNo = std::move(no);
  p.RefItemCode = std::move(code);
  p.Kind = std::move(kind);
  p.Description = std::move(description);
  p.Unit = std::move(unit);
  p.Quantity = std::move(quantity);
  return p;
}

TEST(WriteRequestXML, ExactBytes) {
  Budget b;
  // These three values must not reach the output, which has its own application name, the type
  // request and the total 0.
  b.ApplicationName = "ignored";
  b.DocumentType = "budget";
  b.TotalAmount = "999";
  b.ContractNo = "RFQ-20260101-001 \"A\"";
  b.Title = "測試工程 A&B";
  b.ProcuringEntity = "採購<公司>";
  b.Location = "";
  PayItem group = Item("1", "1", "", "mainItem", "土木工程", "", "1");
  // A line whose item number ended in "." has no item number of its own.
  PayItem line = Item("2", "", "0321340003", "general", "鋼筋，SD420", "噸",
                      "12.5");
  // A request sheet is unpriced, so neither the price nor the amount may appear in the expected
  // text.
  line.Price = "100";
  line.Amount = "1250";
  // A literal carriage return and line feed would be read back as a bare line feed under XML's
  // line-end rules, so the carriage return must leave as a character reference.
  line.Remark = "含\t加工\r\n";
  // The control character 0x01 becomes U+FFFD. The letter after the escape must not be a
  // hexadecimal digit, or C++ would read it as part of the escape.
  PayItem empty = Item("3", "2", "", "general", "x\x01y", "式", "");
  // push_back copies the item, so later changes to line would not reach group. The same holds for
  // b.Items below, which is why the children go in first.
  group.Children.push_back(line);
  group.Children.push_back(empty);
  b.Items.push_back(group);
  // The writer covers only the detail list, so the analysis must leave no trace.
  b.Analyses.emplace_back().Code = "ignored";

  // An empty item number or code drops its attribute, as in the item with key 2, while an empty
  // Unit, Quantity or ContractLocation still appears as an element. The line break in the remark
  // is written as references, so the remark stays on one line.
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ETenderSheet xmlns=\"http://pcstd.pcc.gov.tw/2003/eTender\" "
      "applicationName=\"Orvalen\" signatureSealStamp=\"\" "
      "procurementType=\"constructionWork\" documentType=\"request\">\n"
      "  <TenderInformation contractNo=\"RFQ-20260101-001 &#34;A&#34;\">\n"
      "    <ProcuringEntity language=\"zh-TW\">採購&lt;公司&gt;</ProcuringEntity>\n"
      "    <ContractTitle language=\"zh-TW\">測試工程 A&amp;B</ContractTitle>\n"
      "    <ContractLocation></ContractLocation>\n"
      "  </TenderInformation>\n"
      "  <DetailList quantityDisplayDecimal=\"4\" unitPriceDisplayDecimal=\"2\" "
      "itemAmountDisplayDecimal=\"0\">\n"
      "    <PayItem itemKey=\"1\" itemNo=\"1\" itemKind=\"mainItem\">\n"
      "      <Description language=\"zh-TW\">土木工程</Description>\n"
      "      <Unit language=\"zh-TW\"></Unit>\n"
      "      <Quantity>1</Quantity>\n"
      "      <PayItem itemKey=\"2\" refItemCode=\"0321340003\" itemKind=\"general\">\n"
      "        <Description language=\"zh-TW\">鋼筋，SD420</Description>\n"
      "        <Unit language=\"zh-TW\">噸</Unit>\n"
      "        <Quantity>12.5</Quantity>\n"
      "        <Remark>含&#x9;加工&#xD;&#xA;</Remark>\n"
      "      </PayItem>\n"
      "      <PayItem itemKey=\"3\" itemNo=\"2\" itemKind=\"general\">\n"
      "        <Description language=\"zh-TW\">x\uFFFDy</Description>\n"
      "        <Unit language=\"zh-TW\">式</Unit>\n"
      "        <Quantity></Quantity>\n"
      "      </PayItem>\n"
      "    </PayItem>\n"
      "  </DetailList>\n"
      "  <GrandTotalInformation>\n"
      "    <TotalAmount currency=\"TWD\">0</TotalAmount>\n"
      "    <TotalAmountChinese>新台幣零元整</TotalAmountChinese>\n"
      "  </GrandTotalInformation>\n"
      "</ETenderSheet>\n";
  EXPECT_EQ(WriteRequestXML(b), want);
}

TEST(WriteRequestXML, EmptyDetailListOnOneLineAndReadsBack) {
  Budget b;
  b.ContractNo = "C-1";
  std::string xml = WriteRequestXML(b);
  // The line breaks at both ends of the pattern prove that both tags share one line.
  EXPECT_NE(xml.find("\n  <DetailList quantityDisplayDecimal=\"4\" "
                     "unitPriceDisplayDecimal=\"2\" "
                     "itemAmountDisplayDecimal=\"0\"></DetailList>\n"),
            std::string::npos);
  Budget back = ReadBudgetXML(xml);
  EXPECT_EQ(back.DocumentType, "request");
  EXPECT_EQ(back.ApplicationName, "Orvalen");
  EXPECT_EQ(back.ContractNo, "C-1");
  EXPECT_EQ(back.TotalAmount, "0");
  EXPECT_TRUE(back.Items.empty());
}

// Read by the next test. It mixes a byte-order mark, a namespace prefix, padded attributes, a
// CDATA section, repeated and wrongly cased language choices, an element inside a unit and a
// PayItem below an unknown element.
const char* kBudget =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<!-- exported -->\n"
    "<e:ETenderSheet xmlns:e=\"http://pcstd.pcc.gov.tw/2003/eTender\" "
    "applicationName=\" PCCES \" documentType=\"budget\">\n"
    " <e:TenderInformation contractNo=\" 112-A \">\n"
    "  <e:ProcuringEntity language=\"en\">Agency</e:ProcuringEntity>\n"
    "  <e:ProcuringEntity language=\"zh-TW\"> 機關 </e:ProcuringEntity>\n"
    "  <e:ContractTitle language=\"zh-TW\">工程<![CDATA[ & ]]>名稱</e:ContractTitle>\n"
    "  <e:ContractTitle language=\"zh-TW\">second</e:ContractTitle>\n"
    "  <e:ContractLocation>\u3000台北 </e:ContractLocation>\n"
    " </e:TenderInformation>\n"
    " <e:DetailList>\n"
    "  <e:PayItem itemKey=\"1\" itemNo=\"壹\" itemKind=\"mainItem\">\n"
    "   <e:Description language=\"zh-TW\">發包工程費</e:Description>\n"
    "   <e:PayItem itemKey=\"2\" itemNo=\"1\" refItemCode=\" 0321340003 \" "
    "itemKind=\"analysis\">\n"
    "    <e:Description>no language</e:Description>\n"
    "    <e:Description language=\"zh-tw\">wrong case</e:Description>\n"
    "    <e:Unit language=\"zh-TW\">m<x>ignored</x>2</e:Unit>\n"
    "    <e:Quantity> 12.50 </e:Quantity><e:Price>3</e:Price>"
    "<e:Amount>37.5</e:Amount><e:Remark>r &amp; &#x41;</e:Remark>\n"
    "    <e:Other><e:PayItem itemKey=\"not a child\"/></e:Other>\n"
    "   </e:PayItem>\n"
    "  </e:PayItem>\n"
    " </e:DetailList>\n"
    " <e:CostBreakdownList>\n"
    "  <e:WorkItem itemCode=\"0321340003\" refItemNo=\"2\" itemKind=\"analysis\" "
    "analysisOutputQuantity=\" 2 \">\n"
    "   <e:Description language=\"zh-TW\">鋼筋</e:Description>\n"
    "   <e:WorkItem itemCode=\"M01\"><e:Quantity>5</e:Quantity>"
    "<e:Remark>c</e:Remark></e:WorkItem>\n"
    "  </e:WorkItem>\n"
    " </e:CostBreakdownList>\n"
    " <e:ResourceList><e:WorkItem itemCode=\"L01\"><e:Unit language=\"zh-TW\">工"
    "</e:Unit></e:WorkItem></e:ResourceList>\n"
    " <e:GrandTotalInformation><e:TotalAmount> 37.5 </e:TotalAmount>"
    "</e:GrandTotalInformation>\n"
    "</e:ETenderSheet>\n";

TEST(ReadBudgetXML, ReadsTreeByLocalNameWithLanguageChoice) {
  Budget b = ReadBudgetXML(kBudget);
  EXPECT_EQ(b.ApplicationName, "PCCES");
  EXPECT_EQ(b.DocumentType, "budget");
  EXPECT_EQ(b.ContractNo, "112-A");
  EXPECT_EQ(b.ProcuringEntity, "機關");
  EXPECT_EQ(b.Title, "工程 & 名稱");
  // The leading ideographic space U+3000 is trimmed as well, not just ASCII blanks.
  EXPECT_EQ(b.Location, "台北");
  EXPECT_EQ(b.TotalAmount, "37.5");
  ASSERT_EQ(b.Items.size(), 1u);
  const PayItem& top = b.Items[0];
  EXPECT_EQ(top.ItemNo, "壹");
  EXPECT_EQ(top.Description, "發包工程費");
  // The parent has no Quantity of its own, and the child's 12.50 must not leak into it.
  EXPECT_EQ(top.Quantity, "");
  ASSERT_EQ(top.Children.size(), 1u);
  const PayItem& leaf = top.Children[0];
  EXPECT_EQ(leaf.Key, "2");
  EXPECT_EQ(leaf.RefItemCode, "0321340003");
  EXPECT_EQ(leaf.Kind, "analysis");
  EXPECT_EQ(leaf.Description, "");  // no "zh-TW" element: no fallback
  EXPECT_EQ(leaf.Unit, "m2");       // own character data only
  EXPECT_EQ(leaf.Quantity, "12.50");
  EXPECT_EQ(leaf.Price, "3");
  EXPECT_EQ(leaf.Amount, "37.5");
  EXPECT_EQ(leaf.Remark, "r & A");
  // The PayItem below the unknown element Other must not be picked up.
  EXPECT_TRUE(leaf.Children.empty());
  ASSERT_EQ(b.Analyses.size(), 1u);
  EXPECT_EQ(b.Analyses[0].Code, "0321340003");
  EXPECT_EQ(b.Analyses[0].RefItemNo, "2");
  EXPECT_EQ(b.Analyses[0].OutputQuantity, "2");
  EXPECT_EQ(b.Analyses[0].Description, "鋼筋");
  ASSERT_EQ(b.Analyses[0].Components.size(), 1u);
  EXPECT_EQ(b.Analyses[0].Components[0].Code, "M01");
  EXPECT_EQ(b.Analyses[0].Components[0].Quantity, "5");
  EXPECT_EQ(b.Analyses[0].Components[0].Remark, "c");
  ASSERT_EQ(b.Resources.size(), 1u);
  EXPECT_EQ(b.Resources[0].Unit, "工");
}

std::string Nested(int depth) {
  std::string s = "<ETenderSheet documentType=\"budget\"><DetailList>";
  for (int i = 0; i < depth - 2; ++i) s += "<PayItem>";
  for (int i = 0; i < depth - 2; ++i) s += "</PayItem>";
  return s + "</DetailList></ETenderSheet>";
}

// A recursive copy or destructor would need thousands of nested calls here and could exhaust the
// stack.
TEST(ReadBudgetXML, DeepestAcceptedTreeCopiesAndFreesWithoutRecursion) {
  Budget b = ReadBudgetXML(Nested(kMaxNesting));
  auto depth = [](const Budget& b) {
    std::size_t n = 0;
    for (const PayItem* p = &b.Items.at(0);; p = &p->Children[0]) {
      ++n;
      if (p->Children.empty()) return n;
    }
  };
  // 10000 levels less the sheet and DetailList leave 9998 items.
  EXPECT_EQ(depth(b), static_cast<std::size_t>(kMaxNesting - 2));
  // The next lines take the tree through copy construction, move, copy assignment and release by
  // move assignment. b is not read after its move, and the last check shows that copy does not
  // share nodes with moved.
  Budget copy = b;
  Budget moved = std::move(b);
  copy = moved;
  moved = Budget();
  EXPECT_EQ(depth(copy), static_cast<std::size_t>(kMaxNesting - 2));
}

TEST(ReadBudgetXML, LargeTextIsReadWhole) {
  // The reader has no text limit of its own (uploads are capped before it).
  const std::string big(20 << 20, 'a');
  Budget b = ReadBudgetXML(
      "<ETenderSheet documentType=\"request\"><DetailList><PayItem>"
      "<Description language=\"zh-TW\">" + big +
      "</Description></PayItem></DetailList></ETenderSheet>");
  EXPECT_EQ(b.Items.at(0).Description.size(), big.size());
}

struct Refusal {
  const char* name;
  std::string content;
  std::string text;  // full text, or empty to check only the kind
};

template <std::size_t N, class Read>
void ExpectRefusals(const Refusal (&cases)[N], Read read,
                    const core::ErrorKind& kind) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The result is dropped, since only the exception matters. ADD_FAILURE does not stop the
      // loop, so the remaining cases still run.
      read(c.content);
      ADD_FAILURE() << "accepted";
    } catch (const core::Error& e) {
      EXPECT_TRUE(e.Is(kind));
      if (!c.text.empty()) {
        EXPECT_EQ(e.Text(), c.text);
      }
    }
  }
}

TEST(ReadBudgetXML, Refusals) {
  // With an accepted document type in front, this tail makes a valid sheet, so a case built on it
  // is refused for its own flaw alone.
  const std::string ok_tail = "<DetailList/></ETenderSheet>";
  const Refusal cases[] = {
      {"capitalised type", "<ETenderSheet documentType=\"Budget\">" + ok_tail,
       "not a PCCES eTender budget file"},
      {"padded type", "<ETenderSheet documentType=\" budget\">" + ok_tail,
       "not a PCCES eTender budget file"},
      {"no detail list",
       "<ETenderSheet documentType=\"budget\"><TenderInformation/>"
       "</ETenderSheet>",
       "not a PCCES eTender budget file"},
      {"detail list not at top",
       "<ETenderSheet documentType=\"budget\"><X><DetailList/></X>"
       "</ETenderSheet>",
       "not a PCCES eTender budget file"},
      {"other root", "<NewDataSet/>",
       "not a PCCES eTender budget file: expected element type "
       "<ETenderSheet> but have <NewDataSet>"},
      {"two bytes", "\xEF\xBB",
       "not a PCCES eTender budget file: XML syntax error on line 1: "
       "unclosed token"},
      {"two byte-order marks",
       "\xEF\xBB\xBF\xEF\xBB\xBF<ETenderSheet documentType=\"budget\">" +
           ok_tail,
       "not a PCCES eTender budget file: XML syntax error on line 1: "
       "not well-formed (invalid token)"},
      {"empty", "",
       "not a PCCES eTender budget file: XML syntax error on line 1: "
       "no element found"},
      {"mismatched", "<ETenderSheet documentType=\"budget\"><DetailList>"
                     "</ETenderSheet>",
       "not a PCCES eTender budget file: XML syntax error on line 1: "
       "mismatched tag"},
      {"junk after root",
       "<ETenderSheet documentType=\"budget\">" + ok_tail + "<x/>",
       "not a PCCES eTender budget file: XML syntax error on line 1: "
       "junk after document element"},
      {"big5",
       "<?xml version=\"1.0\" encoding=\"Big5\"?>\n"
       "<ETenderSheet documentType=\"budget\">" + ok_tail,
       "not a PCCES eTender budget file: XML syntax error on line 1: "
       "encoding \"Big5\" is not supported, only UTF-8"},
      {"utf-16 declared",
       "<?xml version=\"1.0\" encoding=\"UTF-16\"?><ETenderSheet/>", ""},
      {"invalid utf-8",
       "<ETenderSheet documentType=\"budget\"><DetailList>\xB0\xAA"
       "</DetailList></ETenderSheet>",
       ""},
      {"doctype",
       "<!DOCTYPE ETenderSheet>\n<ETenderSheet documentType=\"budget\">" +
           ok_tail,
       "not a PCCES eTender budget file: XML syntax error on line 1: "
       "document type declaration not allowed"},
      {"external entity",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY x SYSTEM "
       "\"http://127.0.0.1:1/x\">]>\n<ETenderSheet documentType=\"budget\">"
       "<DetailList>&x;</DetailList></ETenderSheet>",
       "not a PCCES eTender budget file: XML syntax error on line 2: "
       "document type declaration not allowed"},
      {"billion laughs",
       "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
       "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c "
       "\"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d "
       "\"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]><ETenderSheet "
       "documentType=\"budget\"><DetailList>&d;&d;&d;</DetailList>"
       "</ETenderSheet>",
       ""},
      {"undeclared entity",
       "<ETenderSheet documentType=\"budget\"><DetailList>&nbsp;"
       "</DetailList></ETenderSheet>",
       "not a PCCES eTender budget file: XML syntax error on line 1: "
       "undefined entity"},
      {"one level too deep", Nested(kMaxNesting + 1),
       "not a PCCES eTender budget file: XML syntax error on line 1: "
       "element nesting deeper than 10000 levels"},
      {"100000 levels", Nested(100000), ""},
  };
  ExpectRefusals(cases, ReadBudgetXML, ErrNotBudget);
}

TEST(ReadDictionaryXML, ReadsItemsInOrder) {
  auto items = ReadDictionaryXML(
      "\xEF\xBB\xBF<NewDataSet xmlns=\"urn:x\">"
      "<mrsbaseA><pccesCode> 0321340003 </pccesCode><cName>鋼筋</cName>"
      "<unitName>t</unitName><price>9</price></mrsbaseA>"
      "<other><pccesCode>skip</pccesCode></other>"
      "<mrsbaseA><pccesCode>A</pccesCode></mrsbaseA>"
      "<mrsbaseA><pccesCode>0321340003</pccesCode><cName>again</cName>"
      "</mrsbaseA>"
      "</NewDataSet>");
  // The element named other is not an item, so its code does not count and three remain.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Code, "0321340003");
  EXPECT_EQ(items[0].Name, "鋼筋");
  EXPECT_EQ(items[0].Unit, "t");
  EXPECT_EQ(items[1].Code, "A");
  // Only the code is required; a missing name or unit stays empty.
  EXPECT_EQ(items[1].Name, "");
  EXPECT_EQ(items[1].Unit, "");
  // The repeated code is kept as an item of its own instead of replacing the first.
  EXPECT_EQ(items[2].Name, "again");
}

TEST(ReadDictionaryXML, Refusals) {
  // The third item's code holds just a space and is empty once trimmed. The fourth is good, so the
  // message must name the position of the bad item, not the number of items.
  const Refusal cases[] = {
      {"item without code at 3",
       "<NewDataSet><mrsbaseA><pccesCode>A</pccesCode></mrsbaseA>"
       "<mrsbaseA><pccesCode>B</pccesCode></mrsbaseA>"
       "<mrsbaseA><pccesCode> </pccesCode><cName>n</cName></mrsbaseA>"
       "<mrsbaseA><pccesCode>D</pccesCode></mrsbaseA></NewDataSet>",
       "not a PCCES code dictionary file: item 3 has no pccesCode"},
      {"no items", "<NewDataSet><x/></NewDataSet>",
       "not a PCCES code dictionary file"},
      {"other root", "<ETenderSheet/>",
       "not a PCCES code dictionary file: expected element type <NewDataSet> "
       "but have <ETenderSheet>"},
      {"doctype",
       "<!DOCTYPE NewDataSet><NewDataSet><mrsbaseA><pccesCode>A</pccesCode>"
       "</mrsbaseA></NewDataSet>",
       "not a PCCES code dictionary file: XML syntax error on line 1: "
       "document type declaration not allowed"},
      {"big5", "<?xml version='1.0' encoding='big5'?><NewDataSet/>", ""},
  };
  ExpectRefusals(cases, ReadDictionaryXML, ErrNotDictionary);
}

}  // namespace
}  // namespace pcces
