/*
 * Creates throwaway PostgreSQL databases and drops them again. The factories first ask ServerUp,
 * which probes the server once per process, then create a uniquely named database through the
 * maintenance database and hand it to a Database object that owns its pool and its removal.
 * Migrated databases are copied from a template named by a hash of the migration files, built when
 * missing under an advisory lock so that parallel test processes can share it.
 */
#include "tests/dbtest/dbtest.h"

#include "db/migrate.h"
#include "platform/platformdb/migrate.h"

#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <random>

namespace dbtest {
namespace {

// Session advisory lock that serialises template building across processes.
constexpr std::int64_t kTemplateLockKey = 0x62687465'6d706c74;  // "bhtemplt"

// Any non-empty value counts, so CI=false is still CI.
bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

// libpq's key=value form takes quoted values with backslash escapes: o'b becomes 'o\'b'.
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

// The process id separates test processes, the counter separates calls within one, and the random
// part guards against leftovers of an earlier process with the same id. An example is
// bhtest_4711_0_9f3c21ab.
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
  // A failure is remembered too, so a server started later goes unnoticed. The throw for CI stands
  // outside this initializer: thrown inside, it would leave the static unset and each call would
  // probe again.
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

// Names the template after the built-in migrations, so a changed file gets a
// new template.
std::string TemplateName() {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  auto add = [&](std::span<const database::EmbeddedFile> files) {
    for (const auto& f : files) {
      std::string name = f.name;
      std::string len = std::to_string(f.size);
      // The sizes include the closing NUL, which keeps name, length and data apart in the hash.
      EVP_DigestUpdate(md, name.data(), name.size() + 1);
      EVP_DigestUpdate(md, len.data(), len.size() + 1);
      EVP_DigestUpdate(md, f.data, f.size);
    }
    // Ends a migration set, so moving its last file to the start of the next set also changes the
    // name.
    EVP_DigestUpdate(md, "|", 1);
  };
  add(migrations::EmbeddedMigrations());
  add(platformdb::EmbeddedMigrations());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, digest, &n);
  EVP_MD_CTX_free(md);
  std::string name = "bhtpl_";
  // Ten bytes give 20 hex digits. Even with "_building" added the name has 35 characters, within
  // PostgreSQL's 63-byte limit, so it is not cut short.
  for (unsigned int i = 0; i < 10; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    name += hex;
  }
  return name;
}

bool DatabaseExists(database::Conn& c, const std::string& name) {
  return c.QueryRow("SELECT 1 FROM pg_database WHERE datname = $1", name)
      .has_value();
}

}  // namespace

std::string UrlFor(const std::string& name, const std::string& user) {
  std::string url;
  // Unset or empty variables are left out, so libpq uses its defaults. With only PGHOST=/tmp set,
  // name x and user bob give host='/tmp' user='bob' dbname='x'.
  for (auto [env, key] : {std::pair{"PGHOST", "host"}, {"PGPORT", "port"},
                          {"PGUSER", "user"}}) {
    std::string v = std::getenv(env) ? std::getenv(env) : "";
    if (key == std::string_view("user") && !user.empty()) v = user;
    if (!v.empty()) url += std::string(key) + "=" + QuoteValue(v) + " ";
  }
  return url + "dbname=" + QuoteValue(name);
}

std::string Unavailable() {
  ServerUp();
  return UnavailableReason();
}

// Members are initialised in declaration order: url_ is built from name_, as the parameter has
// been moved from by then, and pool_ from url_.
Database::Database(std::string name, std::string maintenance_url, std::string url)
    : name_(std::move(name)),
      maintenance_url_(std::move(maintenance_url)),
      url_(url.empty() ? UrlFor(name_) : std::move(url)),
      pool_(std::make_unique<database::Pool>(url_)) {}

Database::~Database() {
  // The drop goes through the maintenance database because PostgreSQL refuses to drop the one a
  // session is using. FORCE ends sessions still open. Errors are only printed, since an exception
  // leaving a destructor would end the program.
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

// The database is later dropped as the test server's user, not as the role, and the role itself
// stays on the server.
std::unique_ptr<Database> EmptyOwnedBy(const std::string& role) {
  if (!ServerUp()) return nullptr;
  std::string name = FreshName("bhtest");
  std::string quoted = "\"" + role + "\"";
  database::Pool admin(MaintenanceUrl(), {.max_conns = 1});
  admin.WithConn(core::Context(), [&](database::Conn& c) {
    // Roles belong to the whole server: another test process may make it
    // at the same moment.
    c.Exec("DO $$ BEGIN CREATE ROLE " + quoted +
           " LOGIN; EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END $$");
    c.Exec("CREATE DATABASE \"" + name + "\" OWNER " + quoted);
  });
  return std::make_unique<Database>(name, MaintenanceUrl(), UrlFor(name, role));
}

std::unique_ptr<Database> Migrated() {
  if (!ServerUp()) return nullptr;
  const std::string tpl = TemplateName();
  const std::string building = tpl + "_building";
  std::string name = FreshName("bhtest");
  core::Context ctx;
  database::Pool admin(MaintenanceUrl(), {.max_conns = 1});
  admin.WithConn(ctx, [&](database::Conn& c) {
    // Other test processes build or copy the same template meanwhile.
    c.AdvisoryLock(kTemplateLockKey);
    if (!DatabaseExists(c, tpl)) {
      // A half-built template of a crashed run is thrown away.
      c.Exec("DROP DATABASE IF EXISTS \"" + building + "\" WITH (FORCE)");
      c.Exec("CREATE DATABASE \"" + building + "\"");
      try {
        migrations::Migrate(ctx, UrlFor(building));
      } catch (...) {
        c.Exec("DROP DATABASE IF EXISTS \"" + building + "\" WITH (FORCE)");
        throw;
      }
      // The final name appears only once migration has succeeded, so a template found under it is
      // complete. It is kept for later runs.
      c.Exec("ALTER DATABASE \"" + building + "\" RENAME TO \"" + tpl + "\"");
    }
    c.Exec("CREATE DATABASE \"" + name + "\" TEMPLATE \"" + tpl + "\"");
    // When an exception skips this, PostgreSQL frees the lock as the session ends.
    c.AdvisoryUnlock(kTemplateLockKey);
  });
  return std::make_unique<Database>(name, MaintenanceUrl());
}

}  // namespace dbtest
