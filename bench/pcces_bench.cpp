// PCCES reading and diagnostics against expat's bare parse of the same bytes.
// Reading a 20,000-item budget sheet should stay within 3 times the bare
// parse; analysing the largest accepted sheet (5,000 items) against a
// 20,000-entry dictionary within 10 times the bare parse of both files.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pcces/diagnostics/analysis.h"
#include "platform/pcces/sheet.h"

namespace {

// Generates budget sheets and a price dictionary from row numbers, then times reading and
// analysing them beside a bare parse. Sheet and dictionary take code, name and unit from the same
// index functions, so rows match unless MakeSheet alters them on purpose. The texts are cached,
// and main builds them before the first measurement. RatioReporter collects times by benchmark
// name while the runs go by and turns them into ratios at the end, so those names must agree with
// the strings it looks up.
const char* kWords[] = {"鋼筋", "混凝土", "模板", "鋼構", "瀝青", "碎石",
                        "排水", "管線", "電纜", "油漆", "防水", "磁磚",
                        "玻璃", "鋁窗", "木作", "土方", "擋土", "圍籬",
                        "標線", "路燈"};
const char* kKinds[] = {"加工及組立", "澆置", "材料費", "運費", "施工費",
                        "拆除", "養護", "試驗", "安裝", "修補"};
const char* kUnits[] = {"t", "m3", "m2", "m", "式", "處", "個", "組"};

// Nine digits padded to ten, so i = 3 gives "0300000021". The step of 7 keeps codes distinct.
std::string Code(int i) { return fmt::format("{:010}", 300000000 + i * 7); }
// For i = 45 this joins word 5, kind 2 and the number 45. The combination repeats after 19,400
// rows (the 200 pairs times 97), so the last 600 of 20,000 dictionary entries share names with the
// first 600 and differ in code.
std::string Name(int i) {
  return fmt::format("{}{}，規格{}", kWords[i % 20], kKinds[(i / 20) % 10],
                     i % 97);
}
std::string Unit(int i) { return kUnits[i % 8]; }

std::string MakeDictionary(int entries) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<NewDataSet>\n";
  for (int i = 0; i < entries; ++i) {
    s += fmt::format(
        "  <mrsbaseA>\n    <pccesCode>{}</pccesCode>\n    <cName>{}</cName>\n"
        "    <unitName>{}</unitName>\n    <price>{}.5</price>\n"
        "  </mrsbaseA>\n",
        Code(i), Name(i), Unit(i), i % 5000);
  }
  return s + "</NewDataSet>\n";
}

// Groups of 100 pay items: one main item and 99 leaves, most of them taken
// from the dictionary (exactly, with other spacing or case, or with a code
// the dictionary lacks).
std::string MakeSheet(int items) {
  std::string s = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ETenderSheet xmlns=\"{}\" applicationName=\"PCCES\" "
      "applicationVersion=\"5.1\" documentType=\"budget\">\n"
      "  <TenderInformation contractNo=\"113-001\">\n"
      "    <ContractTitle language=\"zh-TW\">示範工程</ContractTitle>\n"
      "    <FitRatio>0.95</FitRatio>\n"
      "  </TenderInformation>\n  <DetailList>\n",
      pcces::kETenderNamespace);
  // The main item counts as a row, at position g * 100, so the sheet holds exactly `items` pay
  // items: 250 gives groups of 100, 100 and 50.
  for (int g = 0; g * 100 < items; ++g) {
    s += fmt::format(
        "    <PayItem itemKey=\"g{0}\" itemNo=\"{0}\" itemKind=\"mainItem\">\n"
        "      <Description language=\"zh-TW\">第{0}章 工程</Description>\n"
        "      <Unit language=\"zh-TW\">式</Unit>\n"
        "      <Quantity>1</Quantity>\n",
        g + 1);
    for (int k = 1; k < 100 && g * 100 + k < items; ++k) {
      // The factor 3 spreads the rows over the dictionary. In the 5,000-item sheet the highest
      // index is 4999 * 3 = 14997, still inside the 20,000 entries.
      int i = (g * 100 + k) * 3;
      std::string code = Code(i), name = Name(i), unit = Unit(i);
      // A quarter of the leaves differ from the dictionary only in the unit: "t" becomes "T",
      // others gain a leading space.
      if (k % 4 == 1) unit = unit == "t" ? "T" : " " + unit;
      // Dictionary codes start with "03", so "0300000021" turned into "9900000021" finds no entry,
      // while name and unit still match.
      if (k % 4 == 2) code = "99" + code.substr(2);
      // The key is the row number across the sheet, while itemNo restarts in each group; main
      // items use "g1", "g2" and so on, which cannot clash with it. The escaped ampersand in the
      // remark makes the parser resolve an entity inside text.
      s += fmt::format(
          "      <PayItem itemKey=\"{0}\" itemNo=\"{1}\" refItemCode=\"{2}\" "
          "itemKind=\"analysis\">\n"
          "        <Description language=\"zh-TW\">{3}</Description>\n"
          "        <Description language=\"en\">item {0}</Description>\n"
          "        <Unit language=\"zh-TW\">{4}</Unit>\n"
          "        <Quantity>{5}.25</Quantity>\n"
          "        <Price>{6}.50</Price>\n"
          "        <Amount>{7}</Amount>\n"
          "        <Remark>備註 &amp; 說明</Remark>\n"
          "      </PayItem>\n",
          g * 100 + k, k, code, name, unit, k, i % 1000, k * (i % 1000));
    }
    s += "    </PayItem>\n";
  }
  return s +
         "  </DetailList>\n  <GrandTotalInformation>\n"
         "    <TotalAmount>1</TotalAmount>\n  </GrandTotalInformation>\n"
         "</ETenderSheet>\n";
}

const std::string& Budget20k() {
  static const std::string s = MakeSheet(20000);
  return s;
}
const std::string& Source5k() {
  static const std::string s = MakeSheet(5000);
  return s;
}
const std::string& Dictionary20k() {
  static const std::string s = MakeDictionary(20000);
  return s;
}

// No handlers are set, so the time is that of expat's own scan. The whole text goes in as one
// final piece, which makes an unclosed document an error, and its size must fit an int.
void BareParse(std::string_view content, bool namespaces) {
  XML_Parser p = namespaces ? XML_ParserCreateNS("UTF-8", '\x01')
                            : XML_ParserCreate("UTF-8");
  if (XML_Parse(p, content.data(), static_cast<int>(content.size()),
                XML_TRUE) != XML_STATUS_OK) {
    // A text that does not parse would give a meaningless baseline, so the program stops.
    std::abort();
  }
  XML_ParserFree(p);
}

void BM_ExpatBare_Budget20k(benchmark::State& state) {
  for (auto _ : state) BareParse(Budget20k(), false);
  state.SetBytesProcessed(state.iterations() * Budget20k().size());
}
BENCHMARK(BM_ExpatBare_Budget20k)->Unit(benchmark::kMillisecond);

void BM_ReadBudgetXML_20k(benchmark::State& state) {
  for (auto _ : state) {
    auto budget = pcces::ReadBudgetXML(Budget20k());
    benchmark::DoNotOptimize(budget);
  }
  state.SetBytesProcessed(state.iterations() * Budget20k().size());
}
BENCHMARK(BM_ReadBudgetXML_20k)->Unit(benchmark::kMillisecond);

void BM_ExpatBare_Source5kAndDictionary20k(benchmark::State& state) {
  for (auto _ : state) {
    // Parses the same two texts that Analyze receives, so the ratio compares equal input.
    BareParse(Source5k(), true);
    BareParse(Dictionary20k(), true);
  }
}
BENCHMARK(BM_ExpatBare_Source5kAndDictionary20k)
    ->Unit(benchmark::kMillisecond);

void BM_Analyze_Source5kDictionary20k(benchmark::State& state) {
  for (auto _ : state) {
    auto job = pcces::diagnostics::Analyze(Source5k(), Dictionary20k(), "v");
    benchmark::DoNotOptimize(job);
  }
}
BENCHMARK(BM_Analyze_Source5kDictionary20k)->Unit(benchmark::kMillisecond);

// Prints each measurement's ratio to its bare parse after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Aggregates such as mean and median are skipped, as are failed runs. With repetitions a later
  // run overwrites the earlier one, so the last time counts.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        // The time is per iteration and in the benchmark's own unit. The four benchmarks use
        // milliseconds; giving one side of a pair another unit would distort its ratio.
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    Ratio("ReadBudgetXML (20,000 items)", "BM_ReadBudgetXML_20k",
          "BM_ExpatBare_Budget20k", 3);
    Ratio("Analyze (5,000 items x 20,000 entries)",
          "BM_Analyze_Source5kDictionary20k",
          "BM_ExpatBare_Source5kAndDictionary20k", 10);
  }

 private:
  void Ratio(const char* what, const std::string& measured,
             const std::string& bare, double goal) {
    // A filter on the command line can leave out either side, and then no ratio is printed.
    if (!times_.count(measured) || !times_.count(bare)) return;
    // For example 30 ms over a bare 12 ms is 2.50, which meets a goal of 3. A missed goal is only
    // printed and does not change the exit status.
    double r = times_[measured] / times_[bare];
    std::printf("%-40s %6.2f x bare parse (goal %.0f x): %s\n", what, r, goal,
                r <= goal ? "met" : "NOT met");
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("budget sheet 20,000 items: %zu bytes; source 5,000 items: %zu "
              "bytes; dictionary 20,000 entries: %zu bytes\n",
              Budget20k().size(), Source5k().size(), Dictionary20k().size());
  // The analysis accepts at most 5,000 rows, so the largest accepted source
  // stands in for the 20,000-item sheet there.
  if (pcces::diagnostics::Analyze(Source5k(), Dictionary20k(), "v")
          .Rows.size() != 5000) {
    // Any other row count means the benchmark would not time a full analysis, so the program ends
    // before measuring.
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
