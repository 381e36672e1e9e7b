// Comparing one round of 10 bidders with 2,000 lines each over HTTP on
// loopback against a durable PostgreSQL (the comparison query, reading every
// latest reply, the lowest comparable bidder and the answer), beside reading
// the same replies with one plain SELECT (aim: at most 2 times the SELECT).
//
//   PG* variables name the server; run: subcontract_bench [calls a run]
#include <thread>

#include <fmt/format.h>

#include "internal/platform/core/clock.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/httpserver/server.h"
#include "internal/rfq/issued.h"
#include "internal/rfq/test_support.h"
#include "internal/subcontract/routes.h"
#include "internal/subcontract/store.h"
#include "bench/ratio.h"
#include "tests/dbtest/dbtest.h"

namespace {

// Compares the comparison endpoint, called over loopback HTTP, with one SELECT of the stored
// replies behind it. Env prepares everything once: database, stores, a server on its own thread, a
// package issued to every bidder and one manual reply from each. It keeps the endpoint's URL and
// the document ids, which the two timed functions in main use. Both functions throw on an unusable
// result, so a failed call ends the bench and is not timed as a fast one.
constexpr int kLines = 2000;
constexpr int kBidders = 10;

struct Env {
  // Declared first and so destroyed last, after the stores that were built on its pool.
  std::unique_ptr<dbtest::Database> db;
  rfq::testing::FakeBindings bindings;
  std::unique_ptr<rfq::Store> store;
  std::unique_ptr<rfq::IssuedStore> issuer;
  std::unique_ptr<subcontract::Store> subs;
  httpserver::Router router;
  std::unique_ptr<httpserver::Server> server;
  std::thread serving;
  std::string url;
  core::Context ctx;
  core::Uuid package;
  std::vector<std::string> documents;
  size_t answer_bytes = 0;

  Env() {
    db = dbtest::Migrated();
    if (!db) throw std::runtime_error("no database: " + dbtest::Unavailable());
    const core::Clock& clock = core::SystemClock::Instance();
    // The order matters: the issuer takes the store, and the subcontract store takes both by
    // reference.
    store = std::make_unique<rfq::Store>(db->Pool(), clock, bindings);
    issuer = std::make_unique<rfq::IssuedStore>(db->Pool(), clock, *store);
    subs = std::make_unique<subcontract::Store>(db->Pool(), *store, *issuer, clock);
    subcontract::Register(router, *subs);
    server = std::make_unique<httpserver::Server>(
        [this](httpserver::Response& w, httpserver::Request& r) {
          // Puts an actor on every request before routing, since no sign-in runs in front of this
          // router.
          r.SetContext(httpjson::WithActor(r.Context(), "bench"));
          router(w, r);
        });
    // Listening comes before the thread starts, and Addr() below gives the port the system chose
    // for port 0.
    server->Listen("127.0.0.1:0");
    serving = std::thread([this] { server->Serve(); });

    // A package of 2,000 lines tendered to 10 bidders, each replying by hand
    // to every line.
    store->SaveBuyerProfile(ctx, rfq::Party{"Buyer Co", "01234567", "Bo", "", ""});
    rfq::PackageInput in;
    in.title = "bench";
    in.project_name = "Tower";
    in.reply_due_at = clock.Now() + std::chrono::hours(24 * 7);
    in.requested_valid_days = 30;
    for (int i = 0; i < kLines; ++i) {
      rfq::Node n = rfq::testing::Line(core::Uuid::New(), fmt::format("Ready-mixed concrete {}", i),
                                       fmt::format("{}.{:03d}", 1 + i % 40, (i * 37) % 1000));
      n.item_no = std::to_string(i + 1);
      n.item_kind = "MATERIAL_AND_LABOR";
      n.unit = "m3";
      in.nodes.push_back(std::move(n));
    }
    for (int b = 0; b < kBidders; ++b) {
      in.suppliers.push_back(rfq::Party{fmt::format("Supplier {}", b),
                                        fmt::format("{:08d}", 10000000 + b), "", "", ""});
    }
    package = store->CreatePackage(ctx, in, core::Uuid());
    // The package is registered as a subcontract before its round is issued. The kind is the same
    // as that of its lines.
    subs->Register(ctx, package, "MATERIAL_AND_LABOR", "bench");
    std::vector<int64_t> all;
    // Positions in in.suppliers, so the round goes to all bidders.
    for (int b = 0; b < kBidders; ++b) all.push_back(b);
    auto docs = subs->IssueRound(ctx, package, 1, all, true, "bench");
    for (int b = 0; b < kBidders; ++b) {
      rfq::ManualReplyInput reply;
      reply.channel = "EMAIL";
      reply.contact_name = "Lee";
      reply.source_note = "mail";
      reply.received_at = core::ZonedTime{clock.Now()};
      reply.price_basis = "TAX_EXCLUSIVE";
      for (int i = 0; i < kLines; ++i) {
        reply.lines.push_back({in.nodes[i].id.String(), "QUOTED",
                               fmt::format("{}.{:04d}", 10 + (i + b) % 500, (i * 7919) % 10000),
                               "2 weeks", ""});
      }
      store->RecordManualReply(ctx, "bench", docs[b].document_id, reply);
      // The SELECT in main filters on these ids, which keeps both sides on the same replies.
      documents.push_back(docs[b].document_id.String());
    }
    url = "http://" + server->Addr() + "/api/v1/sub/subcontracts/" + package.String() +
          "/comparison";
    db->Pool().WithConn(ctx, [&](database::Conn& c) {
      std::string settings;
      for (const char* name : {"server_version", "fsync", "synchronous_commit", "full_page_writes"}) {
        // SHOW takes no bind parameters, so the name is put into the statement text. The names
        // come from the fixed list above.
        settings += fmt::format("{}={} ", name, c.QueryOne(fmt::format("SHOW {}", name)).Text(0));
      }
      std::printf("PostgreSQL on loopback: %s\n%d bidders x %d lines, %s reply bytes\n",
                  settings.c_str(), kBidders, kLines,
                  c.QueryOne("SELECT sum(length(content)) FROM rfq.replies").Text(0).c_str());
    });
  }
  ~Env() {
    // Shutdown has to come before join, which waits for Serve to return. Destroying the thread
    // without the join would end the process.
    server->Shutdown();
    serving.join();
  }
};

Env& E() {
  // Built on the first call, which main makes inside its try block, so a setup failure is reported
  // there.
  static Env env;
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20;
  try {
    Env& e = E();
    httpclient::Options options;
    // Raises the limit to 256 MiB, so that a comparison of 20,000 quoted lines fits in one answer.
    options.max_body = size_t(256) << 20;
    httpclient::Client client(options);
    size_t answer_bytes = 0;
    bench::CompareRuns(
        "comparison over HTTP", "one SELECT of the replies", calls, 2,
        [&] {
          auto r = client.Get(e.ctx, e.url);
          if (r.status != 200) {
            throw std::runtime_error(fmt::format("status {} {}", r.status, r.body.substr(0, 300)));
          }
          answer_bytes = r.body.size();
        },
        [&] {
          // Adds up the length of every row's content, so the baseline goes through all rows and
          // does not stop at sending the query.
          size_t bytes = e.db->Pool().WithConn(e.ctx, [&](database::Conn& c) {
            size_t n = 0;
            for (database::Row row :
                 c.Exec("SELECT content FROM rfq.replies WHERE rfq_document_id = ANY($1::uuid[])",
                        database::TextArray(e.documents))) {
              n += row.Bytes(0).size();
            }
            return n;
          });
          // Zero bytes means that no reply matched the ids, and the ratio would then compare
          // against an empty read.
          if (bytes == 0) throw std::runtime_error("no replies");
        });
    std::printf("answer: %zu bytes\n", answer_bytes);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "subcontract_bench: %s\n", ex.what());
    return 1;
  }
  return 0;
}
