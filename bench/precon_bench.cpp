// Demand lines over HTTP through bidhall's real start-up and gate chain with
// a signed-in session, against a durable PostgreSQL:
//  - adding a line with 50,000 other lines in the table against an empty one
//    (aim: at most 1.2 times the time);
//  - reading a 5,000-line sheet with 50,000 other lines in the database
//    against none (aim: at most 1.1 times the time);
//  - adding a line against pgbench running the same statements, prepared,
//    on the same table right after (aim: at least 0.5 of pgbench's rate).
// Requests go over one kept-open connection, as a browser sends them.
// Each figure is the median of RUNS runs (default 3); every baseline is
// measured in the same run, in turns with what it is compared with (a few
// requests to one side, then as many to the other), so that both meet the
// same load of a shared machine. The empty and the filled table live in two
// databases of the same cluster, each served by its own bidhall. Prints the
// database settings it ran with.
//
//   PG* variables name the server; run: precon_bench [adds] [reads]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "bench/ratio.h"
#include "bench/signed_in_server.h"
#include "internal/platform/process/process.h"
#include "internal/precon/store.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOtherLines = 50000;
constexpr int kOtherSheets = 10;
constexpr int kReadLines = 5000;

const std::string kLine =
    R"({"level":"WORK_ITEM","name":"Rebar","specification":"SD420","unit":"t",)"
    R"("quantity":"12.50","scope":"supply and fix"})";

// One HTTP/1.1 connection kept open across requests, as a browser keeps
// it (and as pgbench keeps its database connection): the figures compare
// the work of a request, not the setting up of a TCP connection.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(const std::string& base) {
    // base is "http://127.0.0.1:port".
    std::string hostport = base.substr(base.find("//") + 2);
    host_ = hostport;
    port_ = std::stoi(hostport.substr(hostport.rfind(':') + 1));
  }
  ~KeepAliveClient() { Close(); }

  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer Do(const std::string& method, const std::string& path,
            const httpclient::HeaderList& headers, const std::string& body) {
    if (fd_ < 0) Connect();
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
    req += "\r\n";
    req += body;
    for (size_t off = 0; off < req.size();) {
      ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("send: " + std::string(std::strerror(errno)));
      off += size_t(n);
    }
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) Fill();
    std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    Answer a;
    a.status = std::stoi(head.substr(9, 3));
    size_t length = 0;
    bool close = false;
    for (size_t pos = head.find("\r\n") + 2; pos < head.size();) {
      size_t eol = head.find("\r\n", pos);
      std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      std::string name = line.substr(0, line.find(':'));
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(line.find(':') + 1);
      if (name == "content-length") length = std::stoull(value);
      if (name == "connection" && value.find("close") != std::string::npos) close = true;
    }
    while (buf_.size() < length) Fill();
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    if (close) Close();
    return a;
  }

 private:
  void Connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Close();
      throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
    }
    buf_.clear();
  }
  void Fill() {
    char tmp[1 << 16];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) throw std::runtime_error("recv: connection closed");
    buf_.append(tmp, size_t(n));
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string host_;
  int port_ = 0;
  int fd_ = -1;
  std::string buf_;
};

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One bidhall over its own database.
struct Side {
  bench::SignedInServer server;
  precon::Store store{server.Db().Pool(), core::SystemClock::Instance()};
  KeepAliveClient client{server.Base()};
  core::Context ctx;

  core::Uuid NewSheet() {
    auto p = store.CreateProject(ctx, "bench");
    return store.CreateSheet(ctx, p.id, "bench").id;
  }
  void Sql(const std::string& sql) {
    server.Db().Pool().WithConn(ctx, [&](database::Conn& c) { c.Exec(sql); });
  }
  int64_t Lines() {
    return server.Db().Pool().WithConn(ctx, [&](database::Conn& c) {
      return c.QueryOne("SELECT count(*) FROM precon.demand_lines").Int64(0);
    });
  }
  // A sheet of n lines written in bulk.
  core::Uuid FilledSheet(int n) {
    core::Uuid id = NewSheet();
    server.Db().Pool().InTx(ctx, [&](database::Tx& tx) {
      tx.Exec(
          "INSERT INTO precon.demand_lines (id, sheet_id, position, created_at) "
          "SELECT gen_random_uuid(), $1::uuid, g, now() FROM generate_series(1, $2::int) g",
          id, n);
      tx.Exec(
          "INSERT INTO precon.demand_line_revisions (line_id, revision, line_level, name, "
          "specification, unit, quantity, scope, status, created_at) "
          "SELECT id, 1, 'WORK_ITEM', 'Rebar', 'SD420', 't', 12.50, 'supply and fix', "
          "'DRAFT', now() FROM precon.demand_lines WHERE sheet_id = $1::uuid",
          id);
    });
    return id;
  }
  void Analyze() {
    Sql("VACUUM ANALYZE precon.demand_lines");
    Sql("VACUUM ANALYZE precon.demand_line_revisions");
  }
  void Truncate() { Sql("TRUNCATE precon.demand_lines CASCADE"); }

  // Milliseconds for n lines added over HTTP to the sheet.
  double AddLines(const core::Uuid& sheet, int n) {
    const std::string path = "/api/v1/precon/sheets/" + sheet.String() + "/lines";
    httpclient::HeaderList h = server.Session();
    h.emplace_back("Content-Type", "application/json");
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto r = client.Do("POST", path, h, kLine);
      if (r.status != 201) throw std::runtime_error(fmt::format("add: {} {}", r.status, r.body));
    }
    return Since(start);
  }
  // Milliseconds for n reads of the sheet over HTTP.
  double ReadSheet(const core::Uuid& sheet, int n, size_t& bytes) {
    const std::string path = "/api/v1/precon/sheets/" + sheet.String();
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto r = client.Do("GET", path, server.Session(), "");
      if (r.status != 200) throw std::runtime_error(fmt::format("read: {} {}", r.status, r.body));
      bytes = r.body.size();
    }
    return Since(start);
  }
};

// pgbench, one client, the statements the server runs for one addition to a
// sheet, each prepared once as the server prepares them.
class Pgbench {
 public:
  Pgbench(Side& side, const core::Uuid& sheet)
      : side_(side), path_("/tmp/precon_bench_" + sheet.String() + ".sql") {
    const std::string s = sheet.String();
    std::ofstream f(path_);
    f << "BEGIN ISOLATION LEVEL READ COMMITTED READ WRITE;\n"
      << "SELECT 1 FROM precon.demand_sheets WHERE id = '" << s << "'::uuid "
      << "FOR NO KEY UPDATE;\n"
      << "WITH l AS (INSERT INTO precon.demand_lines (id, sheet_id, position, created_at) "
         "SELECT gen_random_uuid(), s.id, 1 + coalesce((SELECT max(position) FROM "
         "precon.demand_lines WHERE sheet_id = s.id), 0), now() FROM precon.demand_sheets s "
         "WHERE s.id = '"
      << s << "'::uuid RETURNING id) "
      << "INSERT INTO precon.demand_line_revisions (line_id, revision, line_level, name, "
         "specification, unit, quantity, scope, status, created_at, source_work_item_id, "
         "source_decision_version, source_resource_id, source_resource_revision, "
         "source_document_id, source_location) SELECT l.id, 1, 'WORK_ITEM', 'Rebar', "
         "'SD420', 't', '12.50'::numeric, 'supply and fix', 'DRAFT', now(), NULL, NULL, "
         "NULL, NULL, NULL, NULL FROM l;\n"
      << "COMMIT;\n";
  }
  ~Pgbench() { std::remove(path_.c_str()); }

  // Milliseconds for n transactions, its connection set-up left out.
  double Run(int n) {
    process::Command cmd;
    cmd.program = "pgbench";
    cmd.args = {"-n", "-M", "prepared", "-c", "1", "-t", std::to_string(n), "-f", path_,
                side_.server.Db().Name()};
    cmd.env = process::Environ();
    auto res = process::Run(side_.ctx, cmd);
    auto pos = res.stdout_data.find("tps = ");
    if (res.exit_code != 0 || pos == std::string::npos) {
      throw std::runtime_error("pgbench: " + res.Status() + " " + res.stderr_tail);
    }
    return n * 1000.0 / std::stod(res.stdout_data.substr(pos + 6));
  }

 private:
  Side& side_;
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  const int adds = argc > 1 ? std::atoi(argv[1]) : 300;
  const int reads = argc > 2 ? std::atoi(argv[2]) : 10;
  const int runs = bench::Runs();
  constexpr int kTurn = 25;  // additions to one side before the other's turn
  try {
    // `empty` holds the lone read sheet, then an empty table for additions;
    // `full` holds the read sheet and 50,000 other lines throughout.
    Side empty, full;
    std::printf("%s\n", full.server.Settings().c_str());
    std::printf("%d runs, median; %d additions and %d reads a measurement, in turns of %d "
                "additions and 1 read; one kept-open connection a server; pgbench -M prepared, "
                "one client\n",
                runs, adds, reads, kTurn);
    core::Uuid full_sheet = full.FilledSheet(kReadLines);
    for (int i = 0; i < kOtherSheets; ++i) full.FilledSheet(kOtherLines / kOtherSheets);
    // Both states end with statistics and a checkpoint, so that neither side
    // of a comparison pays for the other's bulk writes.
    auto settle = [&] {
      empty.Analyze();
      full.Analyze();
      full.Sql("CHECKPOINT");
    };
    std::vector<double> add_empty, add_full, read_none, read_full, http_rate, pg_rate;
    size_t bytes = 0;
    int64_t lines_at_add = 0, lines_at_read = 0;
    for (int run = 0; run < runs; ++run) {
      empty.Truncate();
      core::Uuid lone_sheet = empty.FilledSheet(kReadLines);
      settle();
      lines_at_read = full.Lines();
      double rn = 0, rf = 0;
      for (int i = 0; i < reads; ++i) {
        rn += empty.ReadSheet(lone_sheet, 1, bytes);
        rf += full.ReadSheet(full_sheet, 1, bytes);
      }
      read_none.push_back(rn / reads);
      read_full.push_back(rf / reads);

      empty.Truncate();
      settle();
      lines_at_add = full.Lines();
      core::Uuid e = empty.NewSheet(), f = full.NewSheet();
      double ae = 0, af = 0;
      for (int done = 0; done < adds; done += kTurn) {
        int n = std::min(kTurn, adds - done);
        ae += empty.AddLines(e, n);
        af += full.AddLines(f, n);
      }
      add_empty.push_back(ae / adds);
      add_full.push_back(af / adds);

      // The server against pgbench on the same table, from a checkpoint.
      settle();
      core::Uuid h = full.NewSheet();
      Pgbench pgbench(full, full.NewSheet());
      double hm = 0, pm = 0;
      for (int done = 0; done < adds; done += kTurn) {
        int n = std::min(kTurn, adds - done);
        hm += full.AddLines(h, n);
        pm += pgbench.Run(n);
      }
      http_rate.push_back(adds * 1000.0 / hm);
      pg_rate.push_back(adds * 1000.0 / pm);
      std::printf("run %d: add %.3f / %.3f ms, read %.2f / %.2f ms, add %.0f/s, pgbench %.0f tx/s\n",
                  run + 1, add_empty.back(), add_full.back(), read_none.back(), read_full.back(),
                  http_rate.back(), pg_rate.back());
      std::fflush(stdout);
    }
    using bench::MedianOf;
    const double ae = MedianOf(add_empty), af = MedianOf(add_full), rn = MedianOf(read_none),
                 rf = MedianOf(read_full), hr = MedianOf(http_rate), pr = MedianOf(pg_rate);
    std::printf("add a line, empty table:              %8.3f ms\n", ae);
    std::printf("add a line, %lld lines in the table:   %8.3f ms  ratio %.2f (aim <= 1.2)\n",
                static_cast<long long>(lines_at_add), af, af / ae);
    std::printf("read %d-line sheet, no other lines:  %8.2f ms  (%zu body bytes)\n", kReadLines,
                rn, bytes);
    std::printf("read %d-line sheet, %lld lines in all: %8.2f ms  ratio %.2f (aim <= 1.1)\n",
                kReadLines, static_cast<long long>(lines_at_read), rf, rf / rn);
    std::printf("add over HTTP %.0f lines/s, pgbench same statements %.0f tx/s: ratio %.2f "
                "(aim >= 0.5)\n",
                hr, pr, hr / pr);
    std::printf("load average %s\n", bench::LoadAverage().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "precon_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
