// The PCCES budget preview of a 20 MiB eTender sheet (multipart upload read,
// preview, JSON answer) against expat's bare parse of the same bytes (aim: at
// most 2 times the bare parse).
//
//   run: rfq_pcces_bench [calls a run]
#include <expat.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "bench/ratio.h"
#include "internal/platform/httpserver/multipart.h"
#include "internal/platform/httpserver/request.h"
#include "internal/platform/json/writer.h"
#include "internal/rfq/pcces.h"
#include "internal/rfq/routes.h"
#include "platform/pcces/sheet.h"

namespace {

// Builds one synthetic eTender sheet in memory and times two readings of it: the route's own steps
// (form read, preview, JSON answer) and a bare expat parse. Small builders write the XML text,
// with words, units and codes chosen by remainders, so each run gets the same bytes. MakeSheet
// joins their output into a sheet whose pay items, analyses and resources refer to each other by
// item code. Sheet and Upload keep the results for the life of the process, and main previews the
// sheet once before it hands both sides to CompareRuns.
const char* kWords[] = {"鋼筋", "混凝土", "模板", "鋼構", "瀝青",
                        "碎石", "排水",   "管線", "電纜", "油漆",
                        "防水", "磁磚",   "玻璃", "鋁窗"};
const char* kUnits[] = {"t", "m3", "m2", "m", "式", "處", "個", "組"};
const char* kPrefixes[] = {"M", "M", "M", "L", "E", "W", "M", "P"};

// Component numbers are taken modulo this count, so every code an analysis uses also stands in the
// resource list.
constexpr int kResources = 2000;
// Chapters of 100 pay items (a head and 99 analysis items); each chapter
// brings 40 analyses, so most analyses serve two or three pay items.
constexpr int kAnalysesPerChapter = 40;

// The code depends on r alone, so a component and its list entry agree. For r = 9 the prefix is
// entry 9 % 8 = 1 and the code is M000100009.
std::string Resource(int r) {
  return fmt::format("{}{:09}", kPrefixes[r % 8], 100000 + r);
}

// The empty string padded to width `indent` makes the leading spaces. The text goes in unescaped,
// so callers must not pass & or < in it.
std::string Text(std::string_view tag, std::string_view text, int indent) {
  return fmt::format("{:{}}<{} language=\"zh-TW\">{}</{}>\n", "", indent, tag,
                     text, tag);
}

// An analysis of eight priced components, the last one a sub-analysis of
// three.
std::string Analysis(int a) {
  std::string s = fmt::format(
      "    <WorkItem itemCode=\"A{:09}\" analysisOutputQuantity=\"{}\">\n", a,
      a % 3 == 0 ? "1" : "10");
  s += Text("Description", kWords[a % 14], 6) + Text("Unit", kUnits[a % 8], 6);
  for (int c = 0; c < 8; ++c) {
    // For a = 40 and c = 7 this is 280 + 91 = 371, code L000100371. Within one analysis the eight
    // numbers differ, since the steps of 13 add up to only 91.
    int r = (a * 7 + c * 13) % kResources;
    s += fmt::format("      <WorkItem itemCode=\"{}\">\n", Resource(r));
    s += Text("Description", fmt::format("{}，規格{}", kWords[r % 14], r % 97),
              8) +
         Text("Unit", kUnits[r % 8], 8);
    // The amount is worked out from the whole parts: r = 371 and c = 7 give quantity 8.371, price
    // 371.5 and amount 371 * 8 = 2968.
    s += fmt::format(
        "        <Quantity>{}.{:03}</Quantity>\n        <Price>{}.5</Price>\n"
        "        <Amount>{}</Amount>\n",
        c + 1, r % 1000, r % 900, r % 900 * (c + 1));
    // The nested items go in before the closing tag below, which makes the eighth component their
    // parent.
    if (c == 7) {
      for (int k = 0; k < 3; ++k) {
        int rr = (r + k * 31) % kResources;
        s += fmt::format(
            "        <WorkItem itemCode=\"{}\">\n{}{}          "
            "<Quantity>0.{}5</Quantity>\n"
            "          <Price>{}</Price>\n        </WorkItem>\n",
            Resource(rr), Text("Description", kWords[rr % 14], 10),
            Text("Unit", kUnits[rr % 8], 10), k + 1, rr % 500);
      }
    }
    s += "      </WorkItem>\n";
  }
  return s + "    </WorkItem>\n";
}

// Grown chapter by chapter until the sheet reaches `bytes`.
std::string MakeSheet(size_t bytes) {
  // Pay items and analyses grow side by side but sit in separate sections of the sheet, so each
  // has its own string until the end.
  std::string items, analyses;
  std::string resources = "  <ResourceList>\n";
  for (int r = 0; r < kResources; ++r) {
    resources += fmt::format(
        "    <WorkItem itemCode=\"{}\">\n{}{}      <Quantity>{}.5</Quantity>\n"
        "    </WorkItem>\n",
        Resource(r), Text("Description", kWords[r % 14], 6),
        Text("Unit", kUnits[r % 8], 6), r);
  }
  resources += "  </ResourceList>\n";
  const std::string head = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ETenderSheet xmlns=\"{}\" applicationName=\"PCCES\" "
      "documentType=\"budget\">\n"
      "  <TenderInformation contractNo=\"113-001\">\n{}  </TenderInformation>\n"
      "  <DetailList>\n",
      pcces::kETenderNamespace, Text("ContractTitle", "示範工程", 4));
  // The closing tags are not counted and a chapter is added whole, so the sheet ends at or
  // somewhat above `bytes`. If the head and the resources alone reach it, the sheet has no
  // chapters.
  for (int g = 1;
       head.size() + items.size() + analyses.size() + resources.size() < bytes;
       ++g) {
    items += fmt::format(
        "    <PayItem itemKey=\"g{0}\" itemNo=\"{0}\" itemKind=\"mainItem\">\n",
        g);
    items += Text("Description", fmt::format("第{}章 工程", g), 6) +
             Text("Unit", "式", 6);
    for (int k = 1; k < 100; ++k) {
      // k stays below 100, so keys never repeat across chapters: item 5 of chapter 2 is 205.
      int i = g * 100 + k;
      // The reference wraps every 40 items: in chapter 1, items 1, 41 and 81 all point to analysis
      // 41. The &amp; in the remark gives both parsers an entity to resolve.
      items += fmt::format(
          "      <PayItem itemKey=\"{0}\" itemNo=\"{1}\" "
          "refItemCode=\"A{2:09}\" "
          "itemKind=\"analysis\">\n{3}{4}        <Quantity>{5}.25</Quantity>\n"
          "        <Price>{6}.50</Price>\n        <Amount>{7}</Amount>\n"
          "        <Remark>備註 &amp; 說明</Remark>\n      </PayItem>\n",
          i, k, g * kAnalysesPerChapter + k % kAnalysesPerChapter,
          Text("Description", fmt::format("{}工程，第{}項", kWords[i % 14], k),
               8),
          Text("Unit", kUnits[i % 8], 8), k, i % 1000, k * (i % 1000));
    }
    items += "    </PayItem>\n";
    // These numbers must cover what the pay items refer to: chapter 1 writes 40 to 79, chapter 2
    // writes 80 to 119.
    for (int a = 0; a < kAnalysesPerChapter; ++a)
      analyses += Analysis(g * kAnalysesPerChapter + a);
  }
  return head + items + "  </DetailList>\n  <CostBreakdownList>\n" + analyses +
         "  </CostBreakdownList>\n" + resources + "</ETenderSheet>\n";
}

const std::string& Sheet() {
  static const std::string s = MakeSheet(20u << 20);
  return s;
}

// The boundary and the field name must match those used in BudgetPreview. The line break before
// the closing boundary belongs to the boundary, not to the file.
const std::string& Upload() {
  static const std::string s =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"budget.xml\"\r\n\r\n" +
      Sheet() + "\r\n--XyZ--\r\n";
  return s;
}

// No handlers are set, so expat only scans the text and checks that it is well formed, which is
// the least any reader built on it must do.
void ExpatBare() {
  XML_Parser p = XML_ParserCreate("UTF-8");
  // The whole sheet goes in as one final buffer. expat takes the length as an int, which bounds
  // how large the sheet may be made.
  if (XML_Parse(p, Sheet().data(), static_cast<int>(Sheet().size()), XML_TRUE) !=
      XML_STATUS_OK) {
    std::abort();
  }
  XML_ParserFree(p);
}

// What the route does: the multipart body read, the preview, the answer.
size_t BudgetPreview() {
  httpserver::Request r("POST", "/api/v1/rfq/pcces/budget-preview");
  r.Header().Set("Content-Type", "multipart/form-data; boundary=XyZ");
  r.SetBody(Upload());
  // The upload, which is the sheet plus its part headers, has to stay within this limit.
  httpserver::Form form = httpserver::ReadForm(r, rfq::kMaxUploadBytes);
  rfq::PccesPreview preview = rfq::PreviewPcces(form.files.at("file").front().content);
  std::string body;
  json::Writer out(body);
  rfq::Write(out, preview);
  return body.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 5;
  // Builds the sheet ahead of the timed runs and supplies the counts printed below.
  rfq::PccesPreview p = rfq::PreviewPcces(Sheet());
  std::printf(
      "sheet: %zu bytes, %zu chapters, %zu material groups, %zu resources; "
      "%d analyses of 8 components (one a sub-analysis of 3) per chapter\n",
      Sheet().size(), p.work_items.size(), p.by_work_item.size(), p.resources.size(),
      kAnalysesPerChapter);
  size_t answer = 0;
  bench::CompareRuns("budget preview", "bare expat parse", calls, 2,
                     [&] { answer = BudgetPreview(); }, [] { ExpatBare(); });
  std::printf("answer: %zu bytes\n", answer);
  return 0;
}
