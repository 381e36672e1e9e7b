// Issuing an RFQ package of 2,000 lines to five suppliers over HTTP through
// bidhall's real start-up and gate chain with a signed-in session, against a
// durable PostgreSQL, beside the floor: the five issued documents' bytes
// written by five plain INSERTs with binary parameters straight through
// libpq, in one transaction (aim: at most 2.5 times the floor). Each figure is
// the median of RUNS runs (default 3), the floor measured in the same run.
//
//   PG* variables name the server; run: rfq_issue_bench [issues a run]
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "bench/ratio.h"
#include "bench/signed_in_server.h"
#include "internal/rfq/issued.h"
#include "internal/rfq/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// 20 groups of 100 make the 2,000 lines. That figure and the five suppliers are also written out
// in the request body, the LIMIT of the query and the closing line, so change them together.
constexpr int kGroups = 20;
constexpr int kLinesPerGroup = 100;
constexpr int kSuppliers = 5;

double Ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Prepares the package through a store of its own, directly on the server's database, so this work
// goes through no HTTP and is not timed. The returned id goes into the issue URL.
core::Uuid Package(dbtest::Database& db) {
  core::Context ctx;
  const core::Clock& clock = core::SystemClock::Instance();
  rfq::testing::FakeBindings bindings;
  rfq::Store store(db.Pool(), clock, bindings);
  store.SaveBuyerProfile(ctx, rfq::Party{"Buyer Co", "01234567", "Bo", "02-1234", "b@x"});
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
  // Gives each supplier a distinct eight-digit tax id, 12345670 to 12345674. The one-digit suffix
  // holds that length for up to ten suppliers.
  for (int s = 0; s < kSuppliers; ++s) {
    in.suppliers.push_back(
        rfq::Party{fmt::format("Supplier {}", s + 1), fmt::format("1234567{}", s), "", "", ""});
  }
  return store.CreatePackage(ctx, in, core::Uuid());
}

// The floor's own connection: libpq alone, nothing of this project between.
class Floor {
 public:
  // The table is kept if it exists, so rows from earlier runs on the same database may remain.
  explicit Floor(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
    Exec("CREATE TABLE IF NOT EXISTS bench_plain (id uuid PRIMARY KEY, content bytea NOT NULL)");
  }
  ~Floor() { PQfinish(conn_); }
  void Exec(const char* sql) {
    PGresult* r = PQexec(conn_, sql);
    Check(r);
  }
  // Sends the document as raw bytes: format 1 means binary, and libpq then takes the size from
  // lengths instead of looking for a terminating zero. That spares the floor any escaping or hex
  // text. The parameter types are left null because the cast in the statement settles them.
  void Insert(const std::string& doc) {
    const char* values[1] = {doc.data()};
    const int lengths[1] = {static_cast<int>(doc.size())};
    const int formats[1] = {1};
    PGresult* r = PQexecParams(conn_,
                               "INSERT INTO bench_plain (id, content) VALUES "
                               "(gen_random_uuid(), $1::bytea)",
                               1, nullptr, values, lengths, formats, 0);
    Check(r);
  }

 private:
  // Takes over the result and frees it on every path. The message is copied first, since its text
  // belongs to the result and is gone after PQclear. A null result counts as a fatal error and
  // throws too.
  void Check(PGresult* r) {
    auto st = PQresultStatus(r);
    std::string err = PQresultErrorMessage(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(err);
  }
  PGconn* conn_;
};

}  // namespace

int main(int argc, char** argv) {
  const int issues = argc > 1 ? std::atoi(argv[1]) : 10;
  const int runs = bench::Runs();
  try {
    bench::SignedInServer server;
    std::printf("%s\n", server.Settings().c_str());
    std::printf("%d runs, median; %d issues and %d floor transactions a run, one connection\n",
                runs, issues, issues);
    const core::Uuid package = Package(server.Db());
    httpclient::Client client(httpclient::Options{.max_body = size_t(16) << 20});
    const std::string url =
        server.Base() + "/api/v1/rfq/packages/" + package.String() + "/issue";
    // Revision 1 is that of the freshly created package, and every issue sends this same body.
    const std::string body = R"({"revision":1,"supplierIndexes":[0,1,2,3,4]})";
    httpclient::HeaderList h = server.Session();
    h.emplace_back("Content-Type", "application/json");
    // Connects to the server's own database, so both sides write under the same settings.
    Floor floor(server.Db().Url());
    std::vector<double> issue_ms, floor_ms;
    size_t bytes = 0;
    // The sides are timed in blocks, not alternating calls, because the floor needs documents that
    // the issues of the same run have stored.
    for (int run = 0; run < runs; ++run) {
      auto start = Clock::now();
      for (int i = 0; i < issues; ++i) {
        auto r = client.Do(core::Context(), httpclient::Request{"POST", url, h, body});
        if (r.status != 201) throw std::runtime_error(fmt::format("issue: {} {}", r.status, r.body));
      }
      issue_ms.push_back(Ms(start) / issues);
      // The bytes just issued, then the floor on the same database.
      std::vector<std::string> docs;
      // Takes the five newest documents, one issue's worth, and copies them out so that they
      // outlive the query result.
      server.Db().Pool().WithConn(core::Context(), [&](database::Conn& c) {
        for (const auto& row : c.Exec("SELECT content FROM rfq.issued_documents "
                                      "ORDER BY issued_at DESC, document_no LIMIT 5")) {
          auto b = row.Bytes(0);
          docs.emplace_back(b.begin(), b.end());
        }
      });
      // Reset each run, so the closing line reports the size of the last run's five documents.
      bytes = 0;
      for (const auto& d : docs) bytes += d.size();
      // Restarted here to keep the reading of the documents out of the floor's time.
      start = Clock::now();
      for (int i = 0; i < issues; ++i) {
        // One transaction stands for one issue: with 10 issues a run the floor makes 50 inserts
        // but 10 commits. Without BEGIN each insert would commit by itself and the floor would be
        // slower.
        floor.Exec("BEGIN");
        for (const auto& d : docs) floor.Insert(d);
        floor.Exec("COMMIT");
      }
      floor_ms.push_back(Ms(start) / issues);
      std::printf("run %d: issue %.2f ms, five plain INSERTs %.2f ms\n", run + 1,
                  issue_ms.back(), floor_ms.back());
      std::fflush(stdout);
    }
    // The final ratio divides the two medians, unlike CompareRuns, which takes the median of the
    // runs' ratios. Issues of 100, 120 and 200 ms over floors of 40, 80 and 60 ms give 120 / 60 =
    // 2.0 here, where the median ratio would be 2.5.
    const double is = bench::MedianOf(issue_ms), fl = bench::MedianOf(floor_ms);
    std::printf("issue 2,000 lines to 5 suppliers: %.2f ms; five plain INSERTs of the same %zu "
                "bytes as binary parameters: %.2f ms; ratio %.2f (aim <= 2.5); load average %s\n",
                is, bytes, fl, is / fl, bench::LoadAverage().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rfq_issue_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
