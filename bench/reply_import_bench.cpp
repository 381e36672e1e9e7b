// Importing a 5,000-line quotation file over HTTP on loopback against a
// durable PostgreSQL (multipart upload, validation, reconciliation with the
// stored RFQ, the reply row and the summary answer), beside parsing,
// validating and reconciling the same two documents in process (aim: at most
// 1.5 times that).
//
//   PG* variables name the server; run: reply_import_bench [calls a run]
#include <thread>

#include <fmt/format.h>

#include "internal/exchange/document.h"
#include "internal/exchange/reconcile.h"
#include "internal/exchange/schemas.h"
#include "internal/platform/core/clock.h"
#include "internal/platform/decimal/decimal.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/httpserver/server.h"
#include "internal/platform/json/writer.h"
#include "internal/rfq/reply_routes.h"
#include "internal/rfq/test_support.h"
#include "bench/ratio.h"
#include "tests/dbtest/dbtest.h"

namespace {

// The RFQ builder writes kLines / kPerGroup whole groups, 5000 / 100 = 50, while the quotation
// builder counts straight to kLines. kLines has to stay a multiple of kPerGroup, or the quotation
// would name lines that the RFQ lacks.
constexpr int kLines = 5000;
constexpr int kPerGroup = 100;
constexpr std::string_view kBoundary = "bench-boundary";

// Both documents derive a line's id from its index alone, so the same i names the same line in
// each. LineID(7) ends in 8000-000000000007 and GroupID(7) in 9000-000000000007, which keeps lines
// and groups from sharing an id.
std::string LineID(int i) { return fmt::format("00000000-0000-4000-8000-{:012d}", i); }
std::string GroupID(int g) { return fmt::format("00000000-0000-4000-9000-{:012d}", g); }
// Deterministic values that vary by line: i = 28 gives "29.036", from 1 + 28 and 1036 % 1000. The
// whole part runs from 1 to 40, so no quantity is zero.
std::string Quantity(int i) { return fmt::format("{}.{:03d}", 1 + i % 40, (i * 37) % 1000); }
// i = 3 gives "13.3757", from 10 + 3 and 23757 % 10000. The padding to four digits matters:
// without it a remainder of 57 would read as .57 instead of .0057.
std::string Price(int i) { return fmt::format("{}.{:04d}", 10 + i % 500, (i * 7919) % 10000); }

// Writes just the object, so the caller must have written its key first.
void Party(json::Writer& w, const char* name, const char* tax) {
  w.BeginObject().Key("name").String(name).Key("taxId").String(tax).EndObject();
}

// The id must be the one the document is stored under, because the quotation refers to its RFQ by
// it.
std::string BuildRFQ(const std::string& id) {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .Key("specVersion").String("orvaling-rfq/1.0")
      .Key("documentId").String(id)
      .Key("documentNo").String("RFQ-20260101-001")
      .Key("issuedAt").String("2026-01-01T09:00:00+08:00")
      .Key("replyDueAt").String("2026-01-15T17:00:00+08:00")
      .Key("requestedValidDays").Int(30);
  w.Key("buyer");
  Party(w, "Buyer Co", "12345678");
  w.Key("supplier");
  Party(w, "Supplier Co", "87654321");
  w.Key("project").BeginObject().Key("name").String("Site A").EndObject();
  w.Key("nodes").BeginArray();
  for (int g = 0; g < kLines / kPerGroup; ++g) {
    w.BeginObject().Key("nodeType").String("GROUP").Key("id").String(GroupID(g));
    w.Key("name").String(fmt::format("Group {}", g)).Key("children").BeginArray();
    for (int k = 0; k < kPerGroup; ++k) {
      int i = g * kPerGroup + k;
      w.BeginObject()
          .Key("nodeType").String("LINE")
          .Key("id").String(LineID(i))
          .Key("itemNo").String(fmt::format("{}.{}", g + 1, k + 1))
          .Key("name").String("Ready-mixed concrete 280 kgf/cm2")
          .Key("specification").String("CNS 3090, slump 15 cm")
          .Key("unit").String("m3")
          .Key("quantity").String(Quantity(i))
          .Key("itemKind").String("MATERIAL_AND_LABOR")
          .EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray();
  w.Key("attachments").BeginArray().EndArray();
  w.EndObject();
  return out;
}

// Every tenth line declined, the rest priced tax-exclusive with correct
// totals. The document id is the first one in the text, so it can be swapped.
std::string BuildQuotation(const std::string& rfq_id) {
  using decimal::Decimal;
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .Key("documentId").String("44444444-4444-4444-8444-444444444444")
      .Key("specVersion").String("orvaling-rfq/1.0")
      .Key("documentNo").String("Q-77")
      .Key("issuedAt").String("2026-01-03T10:00:00Z")
      .Key("rfqDocumentId").String(rfq_id)
      .Key("rfqDocumentNo").String("RFQ-20260101-001");
  w.Key("buyer");
  Party(w, "Buyer Co", "12345678");
  w.Key("supplier");
  Party(w, "Supplier Co", "87654321");
  w.Key("validUntil").String("2026-06-30").Key("priceBasis").String("TAX_EXCLUSIVE");
  w.Key("lines").BeginArray();
  Decimal net;
  for (int i = 0; i < kLines; ++i) {
    w.BeginObject().Key("rfqLineId").String(LineID(i));
    // Indexes 9, 19, 29 and so on are declined, 500 of the 5,000. They carry no price and add
    // nothing to net.
    if (i % 10 == 9) {
      w.Key("status").String("DECLINED").EndObject();
      continue;
    }
    Decimal price = Decimal::Parse(Price(i));
    // Each line goes through Round0 before it is added, so netTotal is exactly the sum of the
    // lineTotal values written, not a rounding of the raw products' sum.
    Decimal total = exchange::Round0(Decimal::Parse(Quantity(i)) * price);
    net += total;
    w.Key("status").String("QUOTED")
        .Key("originalUnitPrice").String(price.String())
        .Key("normalizedNetUnitPrice").String(price.StringFixed(4))
        .Key("lineTotal").String(total.String())
        .Key("leadTime").String("2 weeks")
        .EndObject();
  }
  w.EndArray();
  // Tax is taken once on the whole net, not line by line. The rate below is written as the literal
  // 0.05 while the amount uses TaxRate(), so the two have to change together.
  Decimal tax = exchange::Round0(net * exchange::TaxRate());
  w.Key("totals").BeginObject()
      .Key("netTotal").String(net.String())
      .Key("taxRate").String("0.05")
      .Key("taxAmount").String(tax.String())
      .Key("grossTotal").String((net + tax).String())
      .EndObject();
  w.EndObject();
  return out;
}

// Members are destroyed in reverse order, so the server goes before the router its handler calls,
// and the store before the bindings and database it was built from. Keep that order when adding
// fields. The handler and the serving thread capture this, so an Env must stay where it was built.
struct Env {
  std::unique_ptr<dbtest::Database> db;
  rfq::testing::FakeBindings bindings;
  std::unique_ptr<rfq::Store> store;
  httpserver::Router router;
  std::unique_ptr<httpserver::Server> server;
  std::thread serving;
  std::string url;
  core::Context ctx;
  std::string rfq;
  std::string quotation;
  size_t id_at = 0;  // where the quotation's document id starts

  Env() {
    db = dbtest::Migrated();
    if (!db) throw std::runtime_error("no database: " + dbtest::Unavailable());
    store = std::make_unique<rfq::Store>(db->Pool(), core::SystemClock::Instance(), bindings);
    rfq::RegisterReplies(router, *store);
    // The wrapper puts the actor "bench" into each request's context before routing, in place of a
    // sign-in.
    server = std::make_unique<httpserver::Server>(
        [this](httpserver::Response& w, httpserver::Request& r) {
          r.SetContext(httpjson::WithActor(r.Context(), "bench"));
          router(w, r);
        });
    // Port 0 lets the system pick a free port, so the address can be read only after Listen.
    server->Listen("127.0.0.1:0");
    url = "http://" + server->Addr() + "/api/v1/rfq/replies/import";
    // Serve gets a thread of its own, which leaves the constructor free to go on storing the RFQ.
    serving = std::thread([this] { server->Serve(); });

    // The issued document as the issue stores it.
    rfq::PackageInput in;
    in.title = "bench";
    core::Uuid package = store->CreatePackage(ctx, in, core::Uuid());
    core::Uuid doc = core::Uuid::New();
    rfq = BuildRFQ(doc.String());
    quotation = BuildQuotation(doc.String());
    // Found once here, so that making an upload needs no search through the text.
    id_at = quotation.find("44444444-");
    db->Pool().WithConn(ctx, [&](database::Conn& c) {
      // The row is inserted directly rather than by issuing the package. Its content is the same
      // text the in-process side parses, so both sides work on one RFQ.
      c.Exec(
          "INSERT INTO rfq.issued_documents (document_id, document_no, package_id, "
          "supplier_name, supplier_tax_id, content, content_sha256, issued_by, issued_at) "
          "VALUES ($1::uuid, 'RFQ-20260101-001', $2::uuid, 'Supplier Co', '87654321', $3, '', "
          "'bench', now())",
          doc, package, database::Bytes(rfq));
      std::string settings;
      // SHOW takes no bind parameters, hence the names formatted into the statement; they are
      // fixed literals. The settings are printed because the import time depends on how durable
      // the commits are.
      for (const char* name : {"server_version", "fsync", "synchronous_commit", "full_page_writes"}) {
        settings += fmt::format("{}={} ", name,
                                c.QueryOne(fmt::format("SHOW {}", name)).Text(0));
      }
      std::printf("PostgreSQL on loopback: %s\nquotation %zu bytes, RFQ %zu bytes, %d lines\n",
                  settings.c_str(), quotation.size(), rfq.size(), kLines);
    });
  }
  // Shutdown has to come before join, which waits for Serve to return. Skipping the join would end
  // the process, as a std::thread may not be destroyed while joinable.
  ~Env() {
    server->Shutdown();
    serving.join();
  }

  // The quotation under a new reply id, as a multipart upload.
  std::string NextUpload() {
    // Works on a copy, so the stored quotation keeps its first id. The new id has the same 36
    // characters as the old one, so nothing after it moves.
    std::string q = quotation;
    q.replace(id_at, 36, core::Uuid::New().String());
    return fmt::format(
        "--{0}\r\nContent-Disposition: form-data; name=\"senderConfirmed\"\r\n\r\ntrue\r\n"
        "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"q.json\"\r\n"
        "Content-Type: application/json\r\n\r\n{1}\r\n--{0}--\r\n",
        kBoundary, q);
  }
};

// Built on the first call, which main makes inside its try block, so a failed set-up is reported
// there. It is torn down at exit, after main's client is gone.
Env& E() {
  static Env env;
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20;
  try {
    Env& e = E();
    // Done before the comparison so that compiling the schemas does not count in a timed call.
    exchange::MustCompileSchemas();
    httpclient::Options options;
    options.max_body = size_t(64) << 20;
    httpclient::Client client(options);
    const std::string type = "multipart/form-data; boundary=" + std::string(kBoundary);
    // Each upload carries a new reply id; they are made before the timing.
    std::vector<std::string> uploads;
    const int runs = bench::Runs();
    // One upload for each timed call and one for the warm-up call in CompareRuns: 3 runs of 20
    // calls need 61. CompareRuns reads RUNS through the same function, so the counts agree.
    for (int i = 0; i < runs * calls + 1; ++i) uploads.push_back(e.NextUpload());
    size_t next = 0;
    // The returned ratio is not used: a run that misses the aim prints so and still exits with 0.
    bench::CompareRuns(
        "import over HTTP", "parse, validate and reconcile in process", calls, 1.5,
        [&] {
          // Each body is sent once and can be moved from. at() throws if the comparison ever makes
          // more calls than there are uploads.
          auto r = client.Post(e.ctx, e.url, type, std::move(uploads.at(next++)));
          if (r.status != 201) {
            throw std::runtime_error(fmt::format("status {} {}", r.status, r.body.substr(0, 300)));
          }
        },
        [&] {
          // Parses from text on every call, as an import must, so no parsed document is carried
          // over between calls.
          auto rfq = exchange::ParseRFQ(e.rfq);
          auto quotation = exchange::ParseQuotation(e.quotation);
          if (!rfq.ok() || !quotation.ok()) {
            throw std::runtime_error("benchmark documents do not validate");
          }
          // An empty result means the two documents agree. The views are dereferenced only after
          // both ok() checks above.
          if (!exchange::Reconcile(*rfq.view, *quotation.view).empty()) {
            throw std::runtime_error("benchmark documents do not reconcile");
          }
        });
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "reply_import_bench: %s\n", ex.what());
    return 1;
  }
  return 0;
}
