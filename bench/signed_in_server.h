// The real server for benchmarks: bidhall's own start-up on a migrated
// database, listening on loopback, with a signed-in local administrator
// whose requests pass the whole gate chain.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "cmd/bidhall/server.h"
#include "internal/platform/httpclient/client.h"
#include "internal/rfqproduct/rfqproduct.h"
#include "tests/bidhall/cookie_jar.h"
#include "tests/bidhall/running.h"
#include "tests/dbtest/dbtest.h"

namespace bench {

// Brings up a complete server for a benchmark and holds it until the object goes away. The
// constructor works in a fixed order: migrated database, temporary directory with a small web
// page, server start, then sign-in over HTTP, which needs the address the start returned. Callers
// send requests to Base() with the headers from Session(). A missing database, a failed start or a
// refused sign-in throws.
class SignedInServer {
 public:
  // `extra` settings join the ones it sets itself.
  explicit SignedInServer(const std::map<std::string, std::string>& extra = {}) {
    rfqproduct::Configure();
    db_ = dbtest::Migrated();
    if (!db_) throw std::runtime_error("no database: " + dbtest::Unavailable());
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/bidhall-bench.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/web");
    std::ofstream(root_ + "/web/index.html") << "<!doctype html><title>bench</title>\n";
    // Port 0 lets the system pick a free port, and Start returns the address actually in use.
    std::map<std::string, std::string> env = {{"DATABASE_URL", db_->Url()},
                                              {"RFQ_LISTEN", "127.0.0.1:0"},
                                              {"RFQ_DATA_DIR", root_ + "/data"},
                                              {"RFQ_WEB_DIR", root_ + "/web"}};
    // insert keeps keys that are already there, so `extra` can add settings but cannot replace
    // these four.
    env.insert(extra.begin(), extra.end());
    const std::string addr = running_.Start(env);
    if (addr.empty()) throw std::runtime_error("bidhall did not start: " + running_.Stop());
    base_ = "http://" + addr;
    SignIn();
  }
  ~SignedInServer() {
    // The server stops first, so that it no longer uses the directory when it is removed.
    running_.Stop();
    std::filesystem::remove_all(root_);
  }

  const std::string& Base() const { return base_; }
  dbtest::Database& Db() { return *db_; }
  // Cookie and CSRF header of the signed-in administrator.
  const httpclient::HeaderList& Session() const { return session_; }

  // The server's durability settings, for the bench's output.
  std::string Settings() {
    return db_->Pool().WithConn(core::Context(), [](database::Conn& c) {
      auto r = c.QueryOne(
          "SELECT current_setting('fsync'), current_setting('synchronous_commit'), "
          "current_setting('full_page_writes'), current_setting('server_version')");
      // The version is column 3 of the query but comes first in the text, hence the order of the
      // arguments.
      return fmt::format(
          "PostgreSQL {} on loopback: fsync={} synchronous_commit={} full_page_writes={}; "
          "requests through bidhall's gate chain with a signed-in session",
          r.Text(3), r.Text(0), r.Text(1), r.Text(2));
    });
  }

 private:
  void SignIn() {
    httpclient::Client client;
    bhtest::CookieJar jar;
    // The requests run in this order and share one jar, so cookies from the setup go along with
    // the terms acceptance.
    for (auto [path, body] :
         {std::pair{"/api/auth/local-admin/setup", R"({"password":"bench-pass-1234"})"},
          std::pair{"/api/auth/local-admin/terms-acceptance", R"({"accepted":true})"}}) {
      auto r = bhtest::Send(client, base_, "POST", path, body, jar);
      // Integer division accepts any 2xx status: 204 / 100 is 2, 302 / 100 is 3.
      if (r.status / 100 != 2) {
        throw std::runtime_error(fmt::format("{}: status {} {}", path, r.status, r.body));
      }
    }
    session_ = jar.Headers();
  }

  // Declared before running_, so the database is destroyed after the server object that connects
  // to it.
  std::unique_ptr<dbtest::Database> db_;
  std::string root_, base_;
  bhtest::RunningBidhall running_;
  httpclient::HeaderList session_;
};

}  // namespace bench
