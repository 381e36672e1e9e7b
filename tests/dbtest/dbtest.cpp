#include "tests/dbtest/dbtest.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

namespace dbtest {
namespace {

// Session advisory lock that serialises template building across processes.
constexpr std::int64_t kTemplateLockKey = 0x62687465'6d706c74;  // "bhtemplt"

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

std::string QuoteValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The maintenance database comes from PGDATABASE, or "postgres".
std::string MaintenanceUrl() {
  const char* db = std::getenv("PGDATABASE");
  return UrlFor(db && *db ? db : "postgres");
}

std::string FreshName(const char* prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%s_%d_%d_%08x", prefix,
                static_cast<int>(getpid()), counter.fetch_add(1),
                static_cast<unsigned>(rd()));
  return buf;
}

std::string& UnavailableReason() {
  static std::string reason;
  return reason;
}

// Checks once that the server answers; throws in CI when it does not.
bool ServerUp() {
  static const bool up = [] {
    try {
      database::Pool pool(MaintenanceUrl(), {.max_conns = 1});
      pool.Ping(core::Context().WithTimeout(std::chrono::seconds(30)));
      return true;
    } catch (const core::Error& e) {
      UnavailableReason() = "no test database server: " + e.Text();
      return false;
    }
  }();
  if (!up && InCI()) throw core::Error(UnavailableReason());
  return up;
}

}  // namespace

std::string UrlFor(const std::string& name) {
  std::string url;
  for (auto [env, key] : {std::pair{"PGHOST", "host"}, {"PGPORT", "port"},
                          {"PGUSER", "user"}}) {
    if (const char* v = std::getenv(env); v && *v) {
      url += std::string(key) + "=" + QuoteValue(v) + " ";
    }
  }
  return url + "dbname=" + QuoteValue(name);
}

std::string Unavailable() {
  ServerUp();
  return UnavailableReason();
}

Database::Database(std::string name, std::string maintenance_url)
    : name_(std::move(name)),
      maintenance_url_(std::move(maintenance_url)),
      url_(UrlFor(name_)),
      pool_(std::make_unique<database::Pool>(url_)) {}

Database::~Database() {
  pool_.reset();
  try {
    database::Pool admin(maintenance_url_, {.max_conns = 1});
    admin.WithConn(core::Context(), [&](database::Conn& c) {
      c.Exec("DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dbtest: drop %s: %s\n", name_.c_str(), e.what());
  }
}

std::unique_ptr<Database> Empty() {
  if (!ServerUp()) return nullptr;
  std::string name = FreshName("bhtest");
  database::Pool admin(MaintenanceUrl(), {.max_conns = 1});
  admin.WithConn(core::Context(), [&](database::Conn& c) {
    c.Exec("CREATE DATABASE \"" + name + "\"");
  });
  return std::make_unique<Database>(name, MaintenanceUrl());
}

}  // namespace dbtest
