/*
 * Tests the statement splitter and the version parser on plain strings, then runs Migrator against
 * a test database. The database tests go through the fixture's helpers, which apply a set of files
 * and read back the version rows and tables. Each of them uses a version table of its own.
 */
#include "internal/platform/database/migrate.h"

#include <gtest/gtest.h>

#include "internal/platform/core/text.h"

#include "tests/dbtest/dbtest.h"

namespace database {
namespace {

using Strings = std::vector<std::string>;

// The comment ending in "end;" must not close CREATE TABLE, while the semicolon before the
// trailing comment must close the INSERT. The leading comment and the CRLF blank line vanish, the
// function body stays whole although its lines end in semicolons, and the Down statement is
// absent.
TEST(UpStatementsTest, SplitsAtSemicolonLinesAndKeepsBlocksWhole) {
  std::string file =
      "-- +migrate Up\n"
      "-- leading comment\n"
      "CREATE TABLE a (\n"
      "  x int -- not the end;\n"
      ");\n"
      "\n"
      "INSERT INTO a VALUES (1); -- trailing comment\n"
      "-- +migrate StatementBegin\n"
      "CREATE FUNCTION f() RETURNS trigger AS $$\n"
      "BEGIN\n"
      "  RETURN NULL;\n"
      "END;\n"
      "$$ LANGUAGE plpgsql;\n"
      "-- +migrate StatementEnd\n"
      "\r\n"
      "-- +migrate Down\n"
      "DROP TABLE a;\n";
  Strings got = UpStatements(file);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "CREATE TABLE a (\n  x int -- not the end;\n);\n");
  EXPECT_EQ(got[1], "INSERT INTO a VALUES (1); -- trailing comment\n");
  EXPECT_EQ(got[2],
            "CREATE FUNCTION f() RETURNS trigger AS $$\nBEGIN\n  RETURN "
            "NULL;\nEND;\n$$ LANGUAGE plpgsql;\n");
}

TEST(UpStatementsTest, RefusesMalformedFiles) {
  // Each text breaks a different rule or meets it at another place, and c is printed to show which
  // one was accepted.
  const char* cases[] = {
      "CREATE TABLE a (x int);\n",                               // no Up
      "-- +migrate Up\nCREATE TABLE a (x int)\n-- +migrate Down\n",  // no ;
      "-- +migrate Up\nSELECT 1\n",                              // no ; at end
      "-- +migrate Up\n-- +migrate StatementBegin\nSELECT 1;\n",  // open block
      "-- +migrate Up\n-- +migrate StatementEnd\n",
      "-- +migrate Up\n-- +migrate Up\n",
      "-- +migrate Up\n-- +migrate Sideways\n",
      "SELECT 1;\n-- +migrate Up\n",
  };
  for (const char* c : cases) {
    EXPECT_THROW(UpStatements(c), core::Error) << c;
  }
  // An empty Up section is allowed, and the Down statement without a semicolon does not matter
  // because only leftover Up text is refused.
  EXPECT_TRUE(UpStatements("-- +migrate Up\n-- +migrate Down\nSELECT 1\n").empty());
}

TEST(MigrationVersionTest, Names) {
  EXPECT_EQ(MigrationVersion("00015_pcces_diagnostics.sql"), 15);
  EXPECT_EQ(MigrationVersion("7_x.sql"), 7);
  EXPECT_EQ(MigrationVersion("-3_x.sql"), -3);
  // In order: no underscore, letters for a number, nothing before the underscore, a letter after a
  // digit, and a number beyond 64 bits.
  for (const char* bad : {"00001.sql", "abc_x.sql", "_x.sql", "1a_x.sql",
                          "99999999999999999999_x.sql"}) {
    try {
      MigrationVersion(bad);
      // Reached only when nothing was thrown; the handler compares the exact message, which
      // EXPECT_THROW would not do.
      ADD_FAILURE() << bad;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.Text(), "invalid migration filename " + core::QuoteText(bad));
    }
  }
  // The quote, backslash, newline and control byte are escaped, while é stays as it is.
  EXPECT_EQ(core::QuoteText("a\"b\\c\n\x01é"), "\"a\\\"b\\\\c\\n\\x01é\"");

  std::vector<MigrationFile> files = {{"00002_b.sql", ""}, {"00010_c.sql", ""}};
  EXPECT_EQ(LatestVersion(files), 10);
  try {
    LatestVersion(std::vector<MigrationFile>{});
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Text(), "no embedded migrations");
  }
  try {
    // A newest version of 0 is reported just like an empty set.
    LatestVersion(std::vector<MigrationFile>{{"00000_zero.sql", ""}});
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Text(), "no embedded migrations");
  }
}

class MigratorTest : public dbtest::EmptySuite {
 protected:
  core::Context ctx_;

  // Builds a new Migrator for each call, so a second run learns what was applied from the version
  // table alone. Errors from the constructor and from Up both reach the caller.
  std::int64_t Run(std::vector<MigrationFile> files, const std::string& table) {
    return DbPool().WithConn(ctx_, [&](Conn& c) {
      return Migrator(std::move(files), table).Up(c);
    });
  }
  // Ordering by id shows the rows as they were inserted, which lets a test check the order of
  // application.
  std::vector<std::pair<std::int64_t, bool>> Rows(const std::string& table) {
    return DbPool().InTx(ctx_, [&](Tx& tx) {
      std::vector<std::pair<std::int64_t, bool>> out;
      for (Row r : tx.Exec("SELECT version_id, is_applied FROM " + table +
                           " ORDER BY id")) {
        out.emplace_back(r.Int64(0), r.Bool(1));
      }
      return out;
    });
  }
  bool TableExists(const std::string& name) {
    return DbPool().InTx(ctx_, [&](Tx& tx) {
      return tx.QueryOne("SELECT to_regclass($1) IS NOT NULL", name).Bool(0);
    });
  }
};

// up is placed between the two markers as given. Leaving out its last semicolon therefore makes a
// file that fails to parse at the Down marker.
MigrationFile File(std::string name, std::string up) {
  return {std::move(name),
          "-- +migrate Up\n" + up + "\n-- +migrate Down\nSELECT 1;\n"};
}

TEST_F(MigratorTest, AppliesInOrderAndAFailingFileLeavesNothing) {
  // Listed in reverse on purpose: m_b refers to m_a, so running them in the given order would
  // fail.
  std::vector<MigrationFile> files = {
      File("00002_b.sql", "CREATE TABLE m_b (id int REFERENCES m_a);"),
      File("00001_a.sql", "CREATE TABLE m_a (id int PRIMARY KEY);"),
  };
  EXPECT_EQ(Run(files, "m_versions"), 2);
  // The first row is version 0, written when the table is created.
  EXPECT_EQ(Rows("m_versions"),
            (std::vector<std::pair<std::int64_t, bool>>{
                {0, true}, {1, true}, {2, true}}));
  EXPECT_EQ(Run(files, "m_versions"), 2);  // nothing pending
  EXPECT_EQ(Rows("m_versions").size(), 3u);

  // The third statement fails after m_c has been created and filled, so a missing m_c proves the
  // rollback. File 4 shows that the run stops there.
  files.push_back(File("00003_c.sql",
                       "CREATE TABLE m_c (id int);\n"
                       "INSERT INTO m_c VALUES (1);\n"
                       "SELECT * FROM m_missing;"));
  files.push_back(File("00004_d.sql", "CREATE TABLE m_d (id int);"));
  try {
    Run(files, "m_versions");
    FAIL() << "failing file applied";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Text().starts_with("migration 00003_c.sql: ")) << e.Text();
    EXPECT_TRUE(e.Is(ErrUndefinedTable));
  }
  EXPECT_FALSE(TableExists("m_c"));
  EXPECT_FALSE(TableExists("m_d"));
  EXPECT_EQ(Rows("m_versions").size(), 3u);

  // A file parsing badly also stops the run before anything of it happens.
  files[2] = File("00003_c.sql", "CREATE TABLE m_c (id int)");
  EXPECT_THROW(Run(files, "m_versions"), core::Error);
  EXPECT_FALSE(TableExists("m_c"));
}

TEST_F(MigratorTest, RefusesAMissingLowerVersionAndBadSets) {
  EXPECT_EQ(Run({File("00001_a.sql", "SELECT 1;"),
                 File("00003_c.sql", "SELECT 1;")},
                "n_versions"),
            3);
  try {
    // Version 2 is new but lies below 3, which the first run applied.
    Run({File("00001_a.sql", "SELECT 1;"), File("00002_b.sql", "SELECT 1;"),
         File("00003_c.sql", "SELECT 1;")},
        "n_versions");
    FAIL() << "missing version applied";
  } catch (const core::Error& e) {
    EXPECT_NE(e.Text().find("missing migration 2"), std::string::npos)
        << e.Text();
  }
  // These sets fail in the constructor, before any connection is used: a version given twice,
  // version 0, and a table name with forbidden characters.
  EXPECT_THROW(Migrator({File("00001_a.sql", ""), File("1_b.sql", "")}, "v"),
               core::Error);
  EXPECT_THROW(Migrator({File("00000_a.sql", "")}, "v"), core::Error);
  EXPECT_THROW(Migrator({}, "v; DROP TABLE x"), core::Error);
}

}  // namespace
}  // namespace database
