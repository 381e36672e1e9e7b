// Memory of the server while IFC imports with very large reader output run
// at once, through bidhall's real start-up and gate chain: IMPORTS imports
// (default 8) at once, each reader printing about OUTPUT_MB (default 500)
// MB of valid observation document. Prints the server's resident memory
// before, at its peak meanwhile and after (aims: peak under 256 MiB above
// before, after within 64 MiB of before), every import's status and time,
// and the database settings it ran with. The server runs in this process;
// the readers are child processes, not counted.
//
//   PG* variables name the server; run: reader_output_bench
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/signed_in_server.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/json/value.h"

namespace {

using Clock = std::chrono::steady_clock;

// A stand-in reader printing `mb` MB of observation document: elements
// and as many quantities, all of them valid.
constexpr const char* kReader = R"PY(
import sys
target = int(sys.argv[0].rsplit("-", 1)[1].split(".")[0]) << 20
out = sys.stdout
out.write('{"status":"SUCCEEDED","schema":"IFC4","error":"","entityCounts":{"IfcWall":1},')
element = ('{"stepId":%d,"globalId":"%022d","ifcClass":"IfcWall","name":"Wall %d",'
           '"typeName":"Basic Wall:Generic 200mm","containment":[{"name":"Building"},'
           '{"name":"Level %d"}],"properties":{"Pset_WallCommon":{"IsExternal":true,'
           '"LoadBearing":false,"FireRating":"REI 60"}}}')
quantity = ('{"ownerStepId":%d,"ownerClass":"IfcWall","ownerName":"Wall %d",'
            '"quantityStepId":%d,"source":"ELEMENT","quantitySet":"Qto_WallBaseQuantities",'
            '"methodOfMeasurement":null,"name":"NetVolume","dimension":"VOLUME",'
            '"value":"12.345","unit":"m3","unitFactorToSI":1,"unitSource":"PROJECT",'
            '"formula":null}')
per = len(element % (1, 1, 1, 1)) + len(quantity % (1, 1, 1)) + 10
count = target // per
def write(make):
    batch = []
    for i in range(1, count + 1):
        batch.append(make(i))
        if len(batch) == 10000:
            out.write(",".join(batch))
            batch = []
            if i < count:
                out.write(",")
    if batch:
        out.write(",".join(batch))
out.write('"elements":[')
write(lambda i: element % (i, i, i, i % 40))
out.write('],"quantities":[')
write(lambda i: quantity % (i, i, i + 10000000))
out.write('],"issues":[]}')
)PY";

std::uint64_t RssBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) << 10;
  }
  return 0;
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

}  // namespace

int main() {
  const int imports = EnvInt("IMPORTS", 8);
  const int mb = EnvInt("OUTPUT_MB", 500);
  char tmpl[] = "/tmp/reader-output-bench.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // The size rides in the script's name: the server passes only its own
  // arguments.
  std::string script = fmt::format("{}/reader-{}.py", dir, mb);
  std::ofstream(script) << kReader;

  bench::SignedInServer server({{"RFQ_IFC_READER", script},
                                {"RFQ_IFC_PYTHON", "python3"},
                                {"RFQ_READER_CONCURRENCY", std::to_string(imports)}});
  std::printf("%s\n", server.Settings().c_str());
  std::printf("%d imports at once, reader output about %d MB each\n", imports, mb);

  httpclient::Client client;
  core::Context ctx;
  // A project each: imports into one project queue on its import number.
  std::vector<std::string> projects;
  for (int i = 0; i < imports; ++i) {
    auto made = client.Post(ctx, server.Base() + "/api/v1/precon/projects", "application/json",
                            fmt::format(R"({{"name":"bench {}"}})", i), server.Session());
    projects.push_back(json::Parse(made.body).Find("data")->Find("id")->Text());
  }

  // Settle what start-up left before the first figure.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::uint64_t before = RssBytes();
  std::atomic<std::uint64_t> peak{before};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      std::uint64_t now = RssBytes();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  auto start = Clock::now();
  std::vector<std::string> outcomes(imports);
  std::vector<std::thread> runs;
  for (int i = 0; i < imports; ++i) {
    runs.emplace_back([&, i] {
      httpclient::Client c;
      std::string body = fmt::format(
          "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"m{}.ifc\"\r\n\r\n"
          "ISO-10303-21; model {}\r\n--B--\r\n",
          i, i);
      auto t0 = Clock::now();
      auto r = c.Post(core::Context().WithTimeout(std::chrono::hours(1)),
                      server.Base() + "/api/v1/precon/projects/" + projects[i] + "/sources",
                      "multipart/form-data; boundary=B", body, server.Session());
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      std::string status = "?";
      try {
        const json::Value* data = json::Parse(r.body).Find("data");
        status = data != nullptr ? data->Find("parseStatus")->Text() : r.body.substr(0, 200);
      } catch (const std::exception& e) {
        status = r.body.substr(0, 200);
      }
      outcomes[i] = fmt::format("import {}: HTTP {} {} in {:.1f} s", i, r.status, status, secs);
    });
  }
  for (auto& t : runs) t.join();
  double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  done = true;
  watch.join();
  std::uint64_t after = RssBytes();
  for (const auto& o : outcomes) std::printf("%s\n", o.c_str());
  auto rows = server.Db().Pool().WithConn(ctx, [](database::Conn& c) {
    return fmt::format(
        "{} elements, {} quantities stored",
        c.QueryOne("SELECT count(*) FROM precon.source_elements").Int64(0),
        c.QueryOne("SELECT count(*) FROM precon.quantity_observations").Int64(0));
  });
  auto mib = [](std::uint64_t b) { return static_cast<double>(b) / (1 << 20); };
  std::printf("%s; all imports took %.1f s\n", rows.c_str(), total);
  std::printf(
      "server memory: before %.0f MiB, peak %.0f MiB (+%.0f, aim under +256), after %.0f MiB "
      "(%+.0f, aim within 64)\n",
      mib(before), mib(peak), mib(peak) - mib(before), mib(after), mib(after) - mib(before));
  std::string rm = "rm -rf " + dir;
  [[maybe_unused]] int ignored = std::system(rm.c_str());
  return 0;
}
