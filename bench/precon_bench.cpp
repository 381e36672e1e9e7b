// Demand lines over HTTP on loopback against a real database: adding lines
// to one sheet and reading a sheet of 5,000 lines, with pgbench's rate for
// the equivalent INSERT transaction alongside for comparison.
//
//   PG* variables name the server; run: precon_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "internal/platform/core/clock.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/httpserver/server.h"
#include "internal/platform/process/process.h"
#include "internal/precon/routes.h"
#include "internal/precon/test_support.h"
#include "tests/dbtest/dbtest.h"

namespace {

struct Env {
  std::unique_ptr<dbtest::Database> db;
  std::unique_ptr<precon::Store> store;
  precon::testing::FakeReceiver rx;
  precon::testing::FakePlanReader plans;
  httpserver::Router router;
  std::unique_ptr<httpserver::Server> server;
  std::thread serving;
  std::string base;
  core::Context ctx;

  Env() {
    db = dbtest::Migrated();
    if (!db) throw std::runtime_error("no database: " + dbtest::Unavailable());
    store = std::make_unique<precon::Store>(db->Pool(), core::SystemClock::Instance());
    precon::Register(router, *store, rx, plans);
    server = std::make_unique<httpserver::Server>(
        [this](httpserver::Response& w, httpserver::Request& r) {
          r.SetContext(httpjson::WithActor(r.Context(), "bench"));
          router(w, r);
        });
    server->Listen("127.0.0.1:0");
    base = "http://" + server->Addr() + "/api/v1/precon/";
    serving = std::thread([this] { server->Serve(); });
  }
  ~Env() {
    server->Shutdown();
    serving.join();
  }

  core::Uuid NewSheet() {
    auto p = store->CreateProject(ctx, "bench");
    return store->CreateSheet(ctx, p.id, "bench").id;
  }
};

Env& E() {
  static Env env;
  return env;
}

const std::string kLine =
    R"({"level":"WORK_ITEM","name":"Rebar","specification":"SD420","unit":"t",)"
    R"("quantity":"12.50","scope":"supply and fix"})";

void BM_AddLineHTTP(benchmark::State& state) {
  Env& e = E();
  core::Uuid sheet = e.NewSheet();
  httpclient::Client client;
  const std::string url = e.base + "sheets/" + sheet.String() + "/lines";
  for (auto _ : state) {
    auto r = client.Post(e.ctx, url, "application/json", kLine);
    if (r.status != 201) state.SkipWithError(("status " + std::to_string(r.status)).c_str());
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddLineHTTP)->UseRealTime()->MinTime(3);

void BM_GetSheet5000HTTP(benchmark::State& state) {
  Env& e = E();
  core::Uuid sheet = e.NewSheet();
  e.db->Pool().InTx(e.ctx, [&](database::Tx& tx) {
    precon::LineInput in{"WORK_ITEM", "Rebar", "SD420", "t", "12.50", "supply and fix"};
    for (int i = 0; i < 5000; ++i) {
      precon::InsertLine(tx, sheet, in, {}, core::SystemClock::Instance().Now());
    }
  });
  httpclient::Client client(httpclient::Options{.max_body = size_t(64) << 20});
  const std::string url = e.base + "sheets/" + sheet.String();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = client.Get(e.ctx, url);
    if (r.status != 200) state.SkipWithError(("status " + std::to_string(r.status)).c_str());
    bytes = r.body.size();
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetSheet5000HTTP)->UseRealTime()->MinTime(3);

// pgbench, one client, the same statements as one line addition.
void BM_PgbenchAddLineSQL(benchmark::State& state) {
  Env& e = E();
  core::Uuid sheet = e.NewSheet();
  const std::string s = sheet.String();
  const std::string script_path = "/tmp/precon_bench_" + s + ".sql";
  {
    std::ofstream f(script_path);
    f << "BEGIN;\n"
      << "SELECT 1 FROM precon.demand_sheets WHERE id = '" << s << "' FOR NO KEY UPDATE;\n"
      << "INSERT INTO precon.demand_lines (id, sheet_id, position, created_at) "
         "SELECT gen_random_uuid(), x.id, 1 + coalesce((SELECT max(position) FROM "
         "precon.demand_lines WHERE sheet_id = x.id), 0), now() FROM precon.demand_sheets x "
         "WHERE x.id = '" << s << "' RETURNING id AS line_id \\gset\n"
      << "INSERT INTO precon.demand_line_revisions (line_id, revision, line_level, name, "
         "specification, unit, quantity, scope, status, created_at) VALUES (':line_id', 1, "
         "'WORK_ITEM', 'Rebar', 'SD420', 't', '12.50'::numeric, 'supply and fix', 'DRAFT', now());\n"
      << "COMMIT;\n";
  }
  double tps = 0;
  for (auto _ : state) {
    process::Command cmd;
    cmd.program = "pgbench";
    cmd.args = {"-n", "-c", "1", "-T", "5", "-f", script_path, e.db->Name()};
    cmd.env = process::Environ();
    auto res = process::Run(e.ctx, cmd);
    auto pos = res.stdout_data.find("tps = ");
    if (res.exit_code != 0 || pos == std::string::npos) {
      state.SkipWithError(("pgbench: " + res.Status() + " " + res.stderr_tail).c_str());
      break;
    }
    tps = std::stod(res.stdout_data.substr(pos + 6));  // report only
  }
  std::remove(script_path.c_str());
  state.counters["tx/s"] = tps;
}
BENCHMARK(BM_PgbenchAddLineSQL)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
