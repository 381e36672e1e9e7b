// Encoding a demand transfer of 10,000 lines (canonical bytes and digest)
// beside a plain SHA-256 of the same bytes, alternating in each of RUNS runs
// (default 3); prints the median of each and their ratio (aim: at most 2).
// Google Benchmark's own figures follow for the record.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/ratio.h"
#include "internal/platform/crypto/hash.h"
#include "internal/transfer/transfer.h"

namespace {

// Builds a transfer of any number of lines and measures Encode on it against SHA-256 over the
// bytes Encode produced. Sample holds the one document that all measurements share. main first
// takes its own timings, with the two sides in turn within each run, and prints the medians and
// their ratio. Then it runs the two registered Google Benchmark cases on the same document.
transfer::Transfer Document(int lines) {
  transfer::Transfer t;
  t.transfer_id = core::Uuid::New();
  t.source_sheet_id = core::Uuid::New();
  t.source_sheet_title = "Tower B structure <phase 2> & site works";
  t.source_sheet_revision = 7;
  t.initiated_at = core::SystemClock::Instance().Now();
  for (int i = 0; i < lines; ++i) {
    transfer::Line l;
    l.source_line_id = core::Uuid::New();
    l.source_line_revision = i % 5 + 1;
    l.level = i % 3 == 0 ? "RESOURCE" : "WORK_ITEM";
    l.name = "\xE9\x8B\xBC\xE7\xAD\x8B SD420 D" + std::to_string(10 + i % 30);
    l.specification = "CNS 560, lap length per drawing S-" + std::to_string(i);
    l.unit = "t";
    l.confirmed_quantity = std::to_string(i) + ".125";
    l.requested_quantity = std::to_string(i) + ".1";
    l.scope = "B1-" + std::to_string(i % 40) + "F columns & beams";
    l.confirmed_by = "Chen Mei-Ling";
    l.confirmed_at = t.initiated_at - std::chrono::milliseconds(i * 37);
    // Odd lines keep the reference unset, so the encoder meets both forms.
    if (i % 2 == 0) l.work_item_ref = core::Uuid::New();
    t.lines.push_back(std::move(l));
  }
  return t;
}

// Kept for the whole process because Document draws new ids and reads the clock. A second build
// would have other bytes, and the two sides would no longer hash the same document.
const transfer::Transfer& Sample() {
  static const transfer::Transfer t = Document(10000);
  return t;
}

void BM_EncodeAndHash(benchmark::State& state) {
  const auto& t = Sample();
  size_t bytes = 0;
  for (auto _ : state) {
    transfer::Encoded enc = transfer::Encode(t);
    bytes = enc.bytes.size();
    benchmark::DoNotOptimize(enc);
  }
  // Iterations times the size of one document gives the total from which the library derives bytes
  // per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeAndHash)->Unit(benchmark::kMillisecond);

void BM_Sha256Only(benchmark::State& state) {
  // Encoded outside the loop, so only the hash is timed.
  const std::string bytes = transfer::Encode(Sample()).bytes;
  for (auto _ : state) {
    std::string digest = crypto::Sha256Hex(bytes);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["doc_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_Sha256Only)->Unit(benchmark::kMillisecond);

// Milliseconds per call of f, over at least half a second.
template <class F>
double TimeMs(F&& f) {
  using Clock = std::chrono::steady_clock;
  int n = 0;
  auto start = Clock::now();
  // The body runs before the first check, so n is at least 1 for the division below. A call of 200
  // ms runs three times, as 400 ms is still under the limit.
  do {
    f();
    ++n;
  } while (Clock::now() - start < std::chrono::milliseconds(500));
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::Runs();
  const auto& t = Sample();
  const std::string bytes = transfer::Encode(t).bytes;
  std::vector<double> enc, sha;
  for (int r = 0; r < runs; ++r) {
    // Both sides take their turn within one run, so a slow spell of the machine tends to affect
    // both.
    enc.push_back(TimeMs([&] { benchmark::DoNotOptimize(transfer::Encode(t)); }));
    sha.push_back(TimeMs([&] { benchmark::DoNotOptimize(crypto::Sha256Hex(bytes)); }));
  }
  // The ratio is taken between the two medians and is not the median of the ratios of single runs.
  std::printf("one thread, %zu document bytes, %d runs, median: encode+hash %.2f ms, "
              "SHA-256 of the same bytes %.2f ms, ratio %.2f (aim <= 2)\n",
              bytes.size(), runs, bench::MedianOf(enc), bench::MedianOf(sha),
              bench::MedianOf(enc) / bench::MedianOf(sha));
  // Takes the library's own flags out of the arguments before the registered cases run.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
