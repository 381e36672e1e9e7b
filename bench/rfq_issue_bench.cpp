// Issuing an RFQ package of 2,000 lines to five suppliers over HTTP on
// loopback against a real database, beside plain INSERTs of the same five
// documents' bytes for comparison.
//
//   PG* variables name the server; run: rfq_issue_bench
#include <benchmark/benchmark.h>

#include <thread>

#include <fmt/format.h>

#include "internal/platform/core/clock.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/httpserver/server.h"
#include "internal/rfq/issue_routes.h"
#include "internal/rfq/issued.h"
#include "internal/rfq/routes.h"
#include "internal/rfq/test_support.h"
#include "tests/dbtest/dbtest.h"

namespace {

constexpr int kGroups = 20;
constexpr int kLinesPerGroup = 100;
constexpr int kSuppliers = 5;

struct Env {
  std::unique_ptr<dbtest::Database> db;
  rfq::testing::FakeBindings bindings;
  std::unique_ptr<rfq::Store> store;
  std::unique_ptr<rfq::IssuedStore> issued;
  httpserver::Router router;
  std::unique_ptr<httpserver::Server> server;
  std::thread serving;
  std::string base;
  core::Context ctx;
  core::Uuid package;

  Env() {
    db = dbtest::Migrated();
    if (!db) throw std::runtime_error("no database: " + dbtest::Unavailable());
    const core::Clock& clock = core::SystemClock::Instance();
    store = std::make_unique<rfq::Store>(db->Pool(), clock, bindings);
    issued = std::make_unique<rfq::IssuedStore>(db->Pool(), clock, *store);
    rfq::Register(router, *store);
    rfq::RegisterIssued(router, *issued);
    server = std::make_unique<httpserver::Server>(
        [this](httpserver::Response& w, httpserver::Request& r) {
          r.SetContext(httpjson::WithActor(r.Context(), "bench"));
          router(w, r);
        });
    server->Listen("127.0.0.1:0");
    base = "http://" + server->Addr() + "/api/v1/rfq/";
    serving = std::thread([this] { server->Serve(); });

    store->SaveBuyerProfile(ctx, rfq::Party{"Buyer Co", "01234567", "Bo", "02-1234", "b@x"});
    rfq::PackageInput in;
    in.title = "bench";
    in.project_name = "Tower";
    in.site_address = "Site";
    in.reply_due_at = clock.Now() + std::chrono::hours(24 * 7);
    in.requested_valid_days = 30;
    for (int g = 0; g < kGroups; ++g) {
      rfq::Node group = rfq::testing::Group(core::Uuid::New(), fmt::format("Group {}", g + 1));
      for (int l = 0; l < kLinesPerGroup; ++l) {
        rfq::Node line = rfq::testing::Line(core::Uuid::New(), "Rebar SD420", "12.5");
        line.item_no = fmt::format("{}.{}", g + 1, l + 1);
        line.specification = "D13, cut and bent";
        line.item_kind = "MATERIAL_AND_LABOR";
        line.note = "deliver by crane";
        group.children.push_back(std::move(line));
      }
      in.nodes.push_back(std::move(group));
    }
    for (int s = 0; s < kSuppliers; ++s) {
      in.suppliers.push_back(
          rfq::Party{fmt::format("Supplier {}", s + 1), fmt::format("1234567{}", s), "", "", ""});
    }
    package = store->CreatePackage(ctx, in, core::Uuid());
    db->Pool().WithConn(ctx, [](database::Conn& c) {
      c.Exec("CREATE TABLE bench_plain (id uuid PRIMARY KEY, content bytea NOT NULL)");
    });
  }
  ~Env() {
    server->Shutdown();
    serving.join();
  }
};

Env& E() {
  static Env env;
  return env;
}

const std::string& IssueBody() {
  static const std::string body = R"({"revision":1,"supplierIndexes":[0,1,2,3,4]})";
  return body;
}

void BM_Issue2000LinesTo5HTTP(benchmark::State& state) {
  Env& e = E();
  httpclient::Client client(httpclient::Options{.max_body = size_t(16) << 20});
  const std::string url = e.base + "packages/" + e.package.String() + "/issue";
  for (auto _ : state) {
    auto r = client.Post(e.ctx, url, "application/json", IssueBody());
    if (r.status != 201) state.SkipWithError(("status " + std::to_string(r.status)).c_str());
  }
}
BENCHMARK(BM_Issue2000LinesTo5HTTP)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The floor: the five documents' bytes, one plain INSERT each, in one
// transaction.
void BM_PlainInsert5Documents(benchmark::State& state) {
  Env& e = E();
  std::vector<std::string> docs;
  e.db->Pool().WithConn(e.ctx, [&](database::Conn& c) {
    for (const auto& row : c.Exec("SELECT content FROM rfq.issued_documents "
                                  "ORDER BY issued_at DESC, document_no LIMIT 5")) {
      auto b = row.Bytes(0);
      docs.emplace_back(b.begin(), b.end());
    }
  });
  if (docs.size() != kSuppliers) {
    state.SkipWithError("run the issue benchmark first");
    return;
  }
  size_t bytes = 0;
  for (const auto& d : docs) bytes += d.size();
  for (auto _ : state) {
    e.db->Pool().InTx(e.ctx, [&](database::Tx& tx) {
      for (const auto& d : docs) {
        tx.Exec("INSERT INTO bench_plain (id, content) VALUES ($1::uuid, $2)", core::Uuid::New(),
                database::Bytes(d));
      }
    });
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlainInsert5Documents)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
