// Parsing, validating and reconciling a 5,000-line quotation against its RFQ,
// beside nlohmann's plain parse of the same two documents.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "internal/exchange/document.h"
#include "internal/exchange/reconcile.h"
#include "internal/exchange/schemas.h"
#include "internal/platform/decimal/decimal.h"
#include "internal/platform/json/writer.h"

namespace {

// Builds one RFQ and one matching quotation as JSON text, keeps both for the life of the process,
// and times two ways of consuming them. The two builders derive a line's id and quantity from its
// index through the same helpers, which is what lets the quotation agree with the RFQ line by
// line. Both benchmarks read the same two strings, so their throughput figures can be set side by
// side. A document that fails to validate or reconcile ends the run with an exception instead of
// yielding a time.
constexpr int kLines = 5000;
// Must divide kLines evenly: BuildRFQ writes kLines / kPerGroup whole groups (50 here), while
// BuildQuotation walks all kLines, so a remainder would leave quoted lines that the RFQ lacks.
constexpr int kPerGroup = 100;

std::string LineID(int i) {
  return fmt::format("00000000-0000-4000-8000-{:012d}", i);
}
std::string GroupID(int g) {
  return fmt::format("00000000-0000-4000-9000-{:012d}", g);
}
// The whole part runs from 1 to 40, so a quantity is never zero. For i = 41 it is 1 + 1 = 2 and
// 1517 % 1000 = 517, giving "2.517".
std::string Quantity(int i) {
  return fmt::format("{}.{:03d}", 1 + i % 40, (i * 37) % 1000);
}
// For i = 41 the result is "51.4679": 10 + 41, then 324679 % 10000. At i = 4999 the product is
// 39,587,081, well within int.
std::string Price(int i) {
  return fmt::format("{}.{:04d}", 10 + i % 500, (i * 7919) % 10000);
}

// Writes only the object, so the caller must have written its key just before.
void Party(json::Writer& w, const char* name, const char* tax) {
  w.BeginObject().Key("name").String(name).Key("taxId").String(tax).EndObject();
}

std::string BuildRFQ() {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .Key("specVersion")
      .String("orvaling-rfq/1.0")
      .Key("documentId")
      .String("11111111-1111-4111-8111-111111111111")
      .Key("documentNo")
      .String("RFQ-2024-0001")
      .Key("issuedAt")
      .String("2024-05-01T09:00:00+08:00")
      .Key("replyDueAt")
      .String("2024-05-15T17:00:00+08:00")
      .Key("requestedValidDays")
      .Int(30);
  w.Key("buyer");
  Party(w, "Buyer Co", "12345678");
  w.Key("supplier");
  Party(w, "Supplier Co", "87654321");
  w.Key("project").BeginObject().Key("name").String("Site A").EndObject();
  w.Key("nodes").BeginArray();
  for (int g = 0; g < kLines / kPerGroup; ++g) {
    w.BeginObject()
        .Key("nodeType")
        .String("GROUP")
        .Key("id")
        .String(GroupID(g));
    w.Key("name")
        .String(fmt::format("Group {}", g))
        .Key("children")
        .BeginArray();
    for (int k = 0; k < kPerGroup; ++k) {
      // Numbers the lines straight through the groups, 0 to 4999 (g = 49, k = 99 gives 4999), the
      // same range BuildQuotation counts over.
      int i = g * kPerGroup + k;
      w.BeginObject()
          .Key("nodeType")
          .String("LINE")
          .Key("id")
          .String(LineID(i))
          .Key("itemNo")
          .String(fmt::format("{}.{}", g + 1, k + 1))
          .Key("name")
          .String("Ready-mixed concrete 280 kgf/cm2")
          .Key("specification")
          .String("CNS 3090, slump 15 cm")
          .Key("unit")
          .String("m3")
          .Key("quantity")
          .String(Quantity(i))
          .Key("itemKind")
          .String("MATERIAL_AND_LABOR")
          .EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray();
  w.Key("attachments")
      .BeginArray()
      .BeginObject()
      .Key("name")
      .String("a.txt")
      .Key("mediaType")
      .String("text/plain")
      .Key("contentBase64")
      .String("aGVsbG8=")
      .EndObject()
      .EndArray();
  w.EndObject();
  return out;
}

// Every tenth line is declined, the rest priced tax-exclusive with correct
// totals.
std::string BuildQuotation() {
  using decimal::Decimal;
  std::string out;
  json::Writer w(out);
  // The RFQ's id and number and both parties are repeated here by hand, so a change in BuildRFQ
  // has to be made here too.
  w.BeginObject()
      .Key("specVersion")
      .String("orvaling-rfq/1.0")
      .Key("documentId")
      .String("44444444-4444-4444-8444-444444444444")
      .Key("documentNo")
      .String("Q-77")
      .Key("issuedAt")
      .String("2024-05-03T10:00:00Z")
      .Key("rfqDocumentId")
      .String("11111111-1111-4111-8111-111111111111")
      .Key("rfqDocumentNo")
      .String("RFQ-2024-0001");
  w.Key("buyer");
  Party(w, "Buyer Co", "12345678");
  w.Key("supplier");
  Party(w, "Supplier Co", "87654321");
  w.Key("validUntil")
      .String("2024-06-30")
      .Key("priceBasis")
      .String("TAX_EXCLUSIVE");
  w.Key("lines").BeginArray();
  Decimal net;
  for (int i = 0; i < kLines; ++i) {
    w.BeginObject().Key("rfqLineId").String(LineID(i));
    if (i % 10 == 9) {
      // A declined line carries no price, and its object is closed here because the continue skips
      // the EndObject below.
      w.Key("status").String("DECLINED").EndObject();
      continue;
    }
    Decimal price = Decimal::Parse(Price(i));
    // Rounding happens per line, before the sum, so that net is the sum of the line totals as they
    // are printed.
    Decimal total = exchange::Round0(Decimal::Parse(Quantity(i)) * price);
    net += total;
    w.Key("status")
        .String("QUOTED")
        .Key("originalUnitPrice")
        .String(price.String())
        .Key("normalizedNetUnitPrice")
        .String(price.StringFixed(4))
        .Key("lineTotal")
        .String(total.String())
        .Key("leadTime")
        .String("2 weeks")
        .EndObject();
  }
  w.EndArray();
  // Tax is taken once on the summed net, not per line. The "0.05" written below is a literal and
  // has to change together with TaxRate().
  Decimal tax = exchange::Round0(net * exchange::TaxRate());
  w.Key("totals")
      .BeginObject()
      .Key("netTotal")
      .String(net.String())
      .Key("taxRate")
      .String("0.05")
      .Key("taxAmount")
      .String(tax.String())
      .Key("grossTotal")
      .String((net + tax).String())
      .EndObject();
  w.EndObject();
  return out;
}

// Built on the first call; later calls return the same string.
const std::string& RFQText() {
  static const std::string s = BuildRFQ();
  return s;
}

const std::string& QuotationText() {
  static const std::string s = BuildQuotation();
  return s;
}

void BM_PlainParse(benchmark::State& state) {
  for (auto _ : state) {
    auto rfq = nlohmann::json::parse(RFQText());
    auto quotation = nlohmann::json::parse(QuotationText());
    benchmark::DoNotOptimize(rfq);
    benchmark::DoNotOptimize(quotation);
  }
  state.SetBytesProcessed(
      state.iterations() *
      static_cast<int64_t>(RFQText().size() + QuotationText().size()));
}
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);

void BM_ParseValidateReconcile(benchmark::State& state) {
  // Done before the loop, so this call stays out of the measured time.
  exchange::MustCompileSchemas();
  for (auto _ : state) {
    auto rfq = exchange::ParseRFQ(RFQText());
    auto quotation = exchange::ParseQuotation(QuotationText());
    if (!rfq.ok() || !quotation.ok())
      throw std::runtime_error("benchmark documents do not validate");
    auto errors = exchange::Reconcile(*rfq.view, *quotation.view);
    if (!errors.empty())
      throw std::runtime_error("benchmark documents do not reconcile");
    benchmark::DoNotOptimize(errors);
  }
  // Counts the same bytes per round as BM_PlainParse, which keeps the two rates comparable.
  state.SetBytesProcessed(
      state.iterations() *
      static_cast<int64_t>(RFQText().size() + QuotationText().size()));
}
BENCHMARK(BM_ParseValidateReconcile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
