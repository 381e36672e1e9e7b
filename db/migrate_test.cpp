#include "db/migrate.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/platformdb/migrate.h"
#include "tests/dbtest/dbtest.h"

namespace migrations {
namespace {

using database::Conn;
using database::Tx;

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dbtest::Empty();
    if (!db_) GTEST_SKIP() << dbtest::Unavailable();
  }
  std::int64_t Count(const std::string& sql) {
    return db_->Pool().InTx(ctx_, [&](Tx& tx) {
      return tx.QueryOne(sql).Int64(0);
    });
  }
  std::vector<std::int64_t> Versions(const std::string& table) {
    return db_->Pool().InTx(ctx_, [&](Tx& tx) {
      std::vector<std::int64_t> out;
      for (auto r : tx.Exec("SELECT version_id FROM " + table +
                            " WHERE is_applied ORDER BY id")) {
        out.push_back(r.Int64(0));
      }
      return out;
    });
  }
  core::Context ctx_;
  std::unique_ptr<dbtest::Database> db_;
};

std::vector<std::int64_t> Range(int from, int to) {
  std::vector<std::int64_t> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST_F(MigrateTest, EmptyDatabaseGetsBothSetsOnce) {
  EXPECT_EQ(Migrate(ctx_, db_->Url()), 16);
  EXPECT_EQ(Versions("goose_db_version"), Range(0, 16));
  EXPECT_EQ(Versions("platform_goose_db_version"), Range(0, 6));
  EXPECT_EQ(Count("SELECT count(*) FROM ai_provider_configuration"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM software_update_state"), 1);

  EXPECT_EQ(Migrate(ctx_, db_->Url()), 16);
  EXPECT_EQ(Versions("goose_db_version").size(), 17u);
  EXPECT_EQ(Versions("platform_goose_db_version").size(), 7u);
  EXPECT_EQ(LatestVersion(), 16);
}

TEST_F(MigrateTest, ConcurrentRunsTakeTurns) {
  std::vector<std::int64_t> got(4, -1);
  std::vector<std::string> errors(4);
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < 4; ++i) {
      runs.emplace_back([&, i] {
        try {
          got[i] = Migrate(ctx_, db_->Url());
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    }
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i], 16) << errors[i];
  }
  EXPECT_EQ(Versions("goose_db_version"), Range(0, 16));
  EXPECT_EQ(Versions("platform_goose_db_version"), Range(0, 6));
}

TEST_F(MigrateTest, ExistingPlatformTablesAreKept) {
  // A sibling product already created the platform tables (without version
  // table) and holds rows in them.
  auto files = database::FromEmbedded(platformdb::EmbeddedMigrations());
  db_->Pool().InTx(ctx_, [&](Tx& tx) {
    for (int i = 0; i < 2; ++i) {
      for (const auto& s : database::UpStatements(files[i].content)) tx.Exec(s);
    }
    tx.Exec("ALTER TABLE local_users ADD COLUMN sibling_note text");
    tx.Exec(
        "INSERT INTO local_users (id, external_subject, display_name, "
        "local_role, created_at, updated_at, sibling_note) VALUES "
        "(gen_random_uuid(), 'sub-1', 'Kept', 'MEMBER', now(), now(), 'x')");
    tx.Exec("UPDATE ai_provider_configuration SET model = 'kept-model'");
  });
  EXPECT_EQ(Migrate(ctx_, db_->Url()), 16);
  EXPECT_EQ(Count("SELECT count(*) FROM local_users WHERE sibling_note = 'x'"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM ai_provider_configuration"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM ai_provider_configuration "
                  "WHERE model = 'kept-model'"),
            1);
  EXPECT_EQ(Versions("platform_goose_db_version"), Range(0, 6));
}

TEST_F(MigrateTest, FailuresNameTheirStep) {
  using database::MigrationFile;
  auto file = [](std::string name, std::string up) {
    return MigrationFile{std::move(name), "-- +migrate Up\n" + up + "\n"};
  };
  // The application set fails in its second file: the first stays applied,
  // the second leaves nothing, the platform set is not touched.
  try {
    MigrateWith(ctx_, db_->Url(),
                {file("00001_a.sql", "CREATE TABLE t_a (id int);"),
                 file("00002_b.sql",
                      "CREATE TABLE t_b (id int);\nSELECT 1/0;")},
                database::FromEmbedded(platformdb::EmbeddedMigrations()));
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Text().starts_with("apply migrations: migration 00002_b.sql: "))
        << e.Text();
  }
  EXPECT_EQ(Versions("goose_db_version"), Range(0, 1));
  EXPECT_EQ(Count("SELECT count(*) FROM pg_tables WHERE tablename IN "
                  "('t_b', 'platform_goose_db_version')"),
            0);

  try {
    MigrateWith(ctx_, db_->Url(), {},
                {file("00001_p.sql", "SELECT * FROM nowhere;")});
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Text().starts_with("apply platform migrations: ")) << e.Text();
  }
  try {
    MigrateWith(ctx_, db_->Url(), {}, {file("bad.sql", "")});
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Text(),
              "create platform migration provider: invalid migration "
              "filename \"bad.sql\"");
  }

  try {
    Migrate(ctx_, "postgresql://rfq_app:pw-secret@127.0.0.1:1/rfq?sslmode=disable");
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Text().starts_with("ping database: ")) << e.Text();
    EXPECT_EQ(e.Text().find("pw-secret"), std::string::npos);
  }
  try {
    Migrate(ctx_, "postgresql://u:pw-secret@h/x?bogus%zz=1");
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Text().starts_with("open database: ")) << e.Text();
    EXPECT_EQ(e.Text().find("pw-secret"), std::string::npos);
  }
}

// Revisions stored before their sheet was kept beside them get it from
// their line, confirmed ones included, and stay protected; later ones get it
// on insert.
TEST_F(MigrateTest, DemandRevisionsLearnTheirSheet) {
  ASSERT_EQ(Migrate(ctx_, db_->Url()), 16);
  std::string file;
  for (const auto& f : database::FromEmbedded(EmbeddedMigrations())) {
    if (database::MigrationVersion(f.name) == 16) file = f.content;
  }
  ASSERT_FALSE(file.empty());
  const std::string down = "-- +migrate Up\n" + file.substr(file.find("-- +migrate Down") + 17);
  db_->Pool().InTx(ctx_, [&](Tx& tx) {
    for (const auto& s : database::UpStatements(down)) tx.Exec(s);
    tx.Exec("DELETE FROM goose_db_version WHERE version_id = 16");
    tx.Exec("INSERT INTO precon.projects VALUES ('00000000-0000-4000-8000-000000000001', 'p', now())");
    for (const char* sheet : {"00000000-0000-4000-8000-00000000000a", "00000000-0000-4000-8000-00000000000b"}) {
      tx.Exec("INSERT INTO precon.demand_sheets VALUES ($1::uuid, "
              "'00000000-0000-4000-8000-000000000001', 's', now())", sheet);
    }
    tx.Exec("INSERT INTO precon.demand_lines (id, sheet_id, position, created_at) VALUES "
            "('00000000-0000-4000-8000-0000000000a1', '00000000-0000-4000-8000-00000000000a', 1, now()), "
            "('00000000-0000-4000-8000-0000000000b1', '00000000-0000-4000-8000-00000000000b', 1, now())");
    tx.Exec("INSERT INTO precon.demand_line_revisions (line_id, revision, line_level, name, "
            "specification, unit, quantity, scope, status, confirmed_by, confirmed_at, created_at) VALUES "
            "('00000000-0000-4000-8000-0000000000a1', 1, 'WORK_ITEM', 'n', '', 'm', 1, 's', "
            " 'CONFIRMED', 'Ann', now(), now()), "
            "('00000000-0000-4000-8000-0000000000a1', 2, 'WORK_ITEM', 'n', '', 'm', 2, 's', "
            " 'DRAFT', NULL, NULL, now()), "
            "('00000000-0000-4000-8000-0000000000b1', 1, 'WORK_ITEM', 'n', '', 'm', 1, 's', "
            " 'DRAFT', NULL, NULL, now())");
  });
  EXPECT_EQ(Migrate(ctx_, db_->Url()), 16);
  const std::string wrong =
      "SELECT count(*) FROM precon.demand_line_revisions r JOIN precon.demand_lines l "
      "ON l.id = r.line_id WHERE r.sheet_id IS DISTINCT FROM l.sheet_id";
  EXPECT_EQ(Count(wrong), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM precon.demand_line_revisions WHERE status = 'CONFIRMED'"), 1);
  EXPECT_THROW(db_->Pool().InTx(ctx_, [&](Tx& tx) {
    tx.Exec("UPDATE precon.demand_line_revisions SET name = 'x' WHERE status = 'CONFIRMED'");
  }), core::Error);
  // A new revision takes its line's sheet whatever it is given.
  db_->Pool().InTx(ctx_, [&](Tx& tx) {
    tx.Exec("INSERT INTO precon.demand_line_revisions (line_id, revision, line_level, name, "
            "specification, unit, quantity, scope, status, created_at, sheet_id) VALUES "
            "('00000000-0000-4000-8000-0000000000b1', 2, 'WORK_ITEM', 'n', '', 'm', 1, 's', "
            " 'DRAFT', now(), '00000000-0000-4000-8000-00000000000a')");
  });
  EXPECT_EQ(Count(wrong), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM precon.demand_line_revisions "
                  "WHERE sheet_id = '00000000-0000-4000-8000-00000000000b'"), 2);
}

class TemplateTest : public dbtest::MigratedSuite {};

TEST_F(TemplateTest, FreshDatabasesComeMigrated) {
  auto version = [](database::Pool& pool) {
    return pool.InTx(core::Context(), [](Tx& tx) {
      return tx.QueryOne("SELECT max(version_id) FROM goose_db_version")
          .Int64(0);
    });
  };
  EXPECT_EQ(version(DbPool()), 16);
  // A second copy is a separate database.
  auto other = dbtest::Migrated();
  ASSERT_TRUE(other);
  EXPECT_NE(other->Name(), Db().Name());
  EXPECT_EQ(version(other->Pool()), 16);
  EXPECT_EQ(Migrate(core::Context(), DbUrl()), 16);
}

}  // namespace
}  // namespace migrations
