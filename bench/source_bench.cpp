// Storing an IFC observation: 100,000 elements and 300,000 quantities given
// as reader output, recorded the way an import records them, against a COPY
// of the same rows into the same tables in the same run (alternating turns,
// median of RUNS runs, aim at most 1.3 times). The reader itself on a
// generated model is measured by ifc_reader_bench.
//
//   PG* variables name the server; run from the repository root: source_bench
#include <chrono>
#include <cstdlib>
#include <cstdio>

#include <fmt/format.h>

#include "bench/ratio.h"
#include "internal/platform/core/clock.h"
#include "internal/platform/process/process.h"
#include "internal/precon/sources.h"
#include "internal/precon/store.h"
#include "tests/dbtest/dbtest.h"

namespace {

// Times RecordObservation on generated reader output against psql loading equivalent rows with
// COPY. ReaderOutput writes the JSON an import would receive and CopyRows writes the same elements
// and quantities as CSV, so the two must change together. main parses the JSON once and prepares
// all COPY scripts before timing, which leaves only the database work and the starting of psql in
// the comparison. Each script is used up by one call.
constexpr int kElements = 100000;
constexpr int kQuantitiesPerElement = 3;


std::string ReaderOutput() {
  // A plain raw string, so its braces are single. In the fmt strings below a literal brace is
  // doubled.
  std::string out = R"({"status":"SUCCEEDED","schema":"IFC4","entityCounts":{"IfcWall":100000},"elements":[)";
  for (int i = 0; i < kElements; ++i) {
    if (i) out += ',';
    // Element 25 gets step 35, a 22-character id ending in 25, and Level 5. The quantities find
    // their owner through the same i + 10.
    out += fmt::format(
        R"({{"stepId":{},"globalId":"G{:021}","ifcClass":"IfcWall","name":"Wall {}",)"
        R"("typeName":"Concrete 200","containment":[{{"stepId":2,"ifcClass":"IfcSite","name":"Site"}},)"
        R"({{"stepId":3,"ifcClass":"IfcBuildingStorey","name":"Level {}"}}],"tag":"W{}"}})",
        i + 10, i, i, i % 20, i);
  }
  out += R"(],"quantities":[)";
  static const char* kNames[] = {"Length", "NetSideArea", "NetVolume"};
  static const char* kDims[] = {"LENGTH", "AREA", "VOLUME"};
  static const char* kUnits[] = {"mm", "m2", "m3"};
  static const char* kFactors[] = {"0.001", "1", "1"};
  for (int i = 0; i < kElements; ++i) {
    for (int q = 0; q < kQuantitiesPerElement; ++q) {
      // False only for the very first quantity, so commas stand between entries and none leads the
      // array.
      if (i || q) out += ',';
      // Element 2 with q = 1 gets step 1000007. Element steps end at 100009, so the two ranges
      // stay apart. The factor 3 and the three-entry tables above go with kQuantitiesPerElement
      // and must change with it.
      out += fmt::format(
          R"({{"ownerStepId":{},"ownerClass":"IfcWall","ownerName":"Wall {}","quantityStepId":{},)"
          R"("source":"OCCURRENCE","quantitySet":"Qto_WallBaseQuantities","methodOfMeasurement":null,)"
          R"("name":"{}","dimension":"{}","value":"{}.25","unit":"{}","unitFactorToSI":{},)"
          R"("unitSource":"PROJECT","formula":null}})",
          i + 10, i, 1000000 + i * 3 + q, kNames[q], kDims[q], i % 997, kUnits[q], kFactors[q]);
    }
  }
  out += R"(],"issues":[]})";
  return out;
}

// Quotes a field for CSV and doubles the quotes inside it: {"a":1} becomes "{""a"":1}". Without
// this the commas in the JSON would split the field.
std::string CsvText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The same rows as COPY text for the version `id`.
std::pair<std::string, std::string> CopyRows(const std::string& id) {
  std::string elements, quantities;
  static const char* kNames[] = {"Length", "NetSideArea", "NetVolume"};
  static const char* kDims[] = {"LENGTH", "AREA", "VOLUME"};
  static const char* kUnits[] = {"mm", "m2", "m3"};
  static const char* kFactors[] = {"0.001", "1", "1"};
  for (int i = 0; i < kElements; ++i) {
    // The same object text as an element in ReaderOutput, kept whole for the last column.
    std::string details = fmt::format(
        R"({{"stepId":{},"globalId":"G{:021}","ifcClass":"IfcWall","name":"Wall {}","typeName":"Concrete 200","containment":[{{"stepId":2,"ifcClass":"IfcSite","name":"Site"}},{{"stepId":3,"ifcClass":"IfcBuildingStorey","name":"Level {}"}}],"tag":"W{}"}})",
        i + 10, i, i, i % 20, i);
    // The COPY command names no columns, so the fields must follow the table's column order. The
    // containment list appears here flattened, as in Site / Level 5.
    elements += fmt::format("{},{},G{:021},IfcWall,Wall {},Concrete 200,Site / Level {},{}\n", id,
                            i + 10, i, i, i % 20, CsvText(details));
    for (int q = 0; q < kQuantitiesPerElement; ++q) {
      // Unquoted empty fields are NULL to COPY in csv format. They stand for the null method of
      // measurement and, after the last comma, the null formula.
      quantities += fmt::format(
          "{},{},{},IfcWall,Wall {},{},IFC_EXPLICIT,OCCURRENCE,Qto_WallBaseQuantities,,{},{},{}.25,{},"
          "{},PROJECT,\n",
          core::Uuid::New().String(), id, i + 10, i, 1000000 + i * 3 + q, kNames[q], kDims[q],
          i % 997, kUnits[q], kFactors[q]);
    }
  }
  return {elements, quantities};
}

}  // namespace

int main() {
  // psql is fed through its standard input. If it exits early, a write to the closed pipe should
  // come back as an error and not end this process.
  process::IgnoreSigpipe();
  auto db = dbtest::Migrated();
  if (!db) {
    std::fprintf(stderr, "no database: %s\n", dbtest::Unavailable().c_str());
    return 1;
  }
  core::Context ctx;
  auto& pool = db->Pool();
  // Printed with the results because commit times depend on these settings.
  auto settings = pool.WithConn(ctx, [](database::Conn& c) {
    return fmt::format("fsync={} synchronous_commit={} shared_buffers={}",
                       c.QueryOne("SHOW fsync").Text(0),
                       c.QueryOne("SHOW synchronous_commit").Text(0),
                       c.QueryOne("SHOW shared_buffers").Text(0));
  });
  std::printf("database settings: %s\n", settings.c_str());
  precon::Store store(pool, core::SystemClock::Instance());
  precon::Sources sources(pool, core::SystemClock::Instance());
  auto project = store.CreateProject(ctx, "bench").id;

  std::string output = ReaderOutput();
  // Parsed once here, so the timed store call starts from the parsed form.
  precon::ReaderOutput recorded = precon::ReaderOutput::FromText(output);
  std::printf("reader output: %.1f MB, %d elements, %d quantities\n", output.size() / 1e6,
              kElements, kElements * kQuantitiesPerElement);
  precon::ImportFile file;
  file.project_id = project;
  file.file_name = "bench.ifc";
  file.digest = std::string(64, 'a');
  file.stored_path = "data/sources/bench.ifc";
  file.actor = "bench";

  // The floor: the version row, then COPY of the same rows, in one psql run.
  // Its scripts are written before the timing, one per call.
  auto script_for = [&] {
    // A fresh id for each script lets the scripts run one after another without clashing on the
    // version's id.
    std::string id = core::Uuid::New().String();
    auto [elements, quantities] = CopyRows(id);
    // One transaction holds the version row and both COPY loads, and a line with \. ends each
    // block of inline data. max(import_seq) is NULL while the project has no versions, and so is
    // the sum.
    return fmt::format(
        "BEGIN;\n"
        "INSERT INTO precon.source_versions (id, project_id, source_type, file_name, file_sha256, "
        "file_size, stored_path, provider, revision_label, import_seq, imported_by, imported_at, "
        "parse_status) VALUES ('{}', '{}', 'IFC', 'b', 'a', 0, 'p', '', '', "
        "(SELECT max(import_seq) + 1 FROM precon.source_versions WHERE project_id = '{}'), "
        "'bench', now(), 'SUCCEEDED');\n"
        "COPY precon.source_elements FROM STDIN (FORMAT csv);\n{}\\.\n"
        "COPY precon.quantity_observations FROM STDIN (FORMAT csv);\n{}\\.\n"
        "COMMIT;\n",
        id, project.String(), project.String(), elements, quantities);
  };
  const int runs = bench::Runs();
  std::vector<std::string> scripts;
  // Makes runs + 1 scripts, for example 4 for 3 runs. The COPY side takes one per call and must
  // not be called more often, since back() on an empty vector is undefined.
  for (int i = 0; i <= runs; ++i) scripts.push_back(script_for());
  bool failed = false;
  bench::CompareRuns(
      "store", "COPY", 1, 1.3,
      [&] { sources.RecordObservation(ctx, file, recorded, std::nullopt); },
      [&] {
        process::Command cmd;
        cmd.program = "psql";
        // -X skips the user's psqlrc, and ON_ERROR_STOP makes psql exit with an error at the first
        // failed statement, which the check below relies on.
        cmd.args = {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", db->Url()};
        cmd.env = process::Environ();
        // Moved, not copied, so that copying the large script does not count towards the COPY
        // time.
        cmd.stdin_data = std::move(scripts.back());
        scripts.pop_back();
        auto r = process::Run(ctx, cmd);
        if (r.Err()) {
          std::fprintf(stderr, "psql: %s\n", r.stderr_tail.c_str());
          // Only noted here, and turned into the exit code once the comparison is over.
          failed = true;
        }
      });
  if (failed) return 1;
  return 0;
}
