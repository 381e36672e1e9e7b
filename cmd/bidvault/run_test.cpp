/*
 * Drives Run through a table of operands and settings, with recording fakes in place of the real
 * operations. Each row gives either an answer or an error and leaves the other empty, so comparing
 * both also proves that a failure returned no text. The recorded calls show whether a rejected
 * command stopped before reaching an operation.
 */
#include "cmd/bidvault/run.h"

#include <gtest/gtest.h>

#include <map>

namespace bidvault {
namespace {

// Keeps the calls in order, along with the options handed to create and restore.
struct Recorded {
  std::vector<std::string> calls;
  CreateOptions create;
  RestoreOptions restore;
};

// The lambdas hold rec by reference, so it must outlive the returned Operations.
Operations Fake(Recorded& rec) {
  Operations ops;
  ops.create = [&rec](const core::Context&, const CreateOptions& o) {
    rec.calls.push_back("create");
    rec.create = o;
    Created c;
    c.Dir = o.Destination + "/bidvault-x";
    // Two files and version 15 must reappear in the success line.
    c.manifest.DataFiles.resize(2);
    c.manifest.MigrationVersion = 15;
    return c;
  };
  ops.verify = [&rec](const std::string& dir) {
    rec.calls.push_back("verify " + dir);
    // DataFiles stays empty, which gives the "0 data files" answer.
    Manifest m;
    m.MigrationVersion = 15;
    return m;
  };
  ops.restore = [&rec](const core::Context&, const RestoreOptions& o) {
    rec.calls.push_back("restore");
    rec.restore = o;
    Manifest m;
    m.DataFiles.resize(1);
    m.MigrationVersion = 15;
    return m;
  };
  return ops;
}

TEST(RunTest, Dispatch) {
  // The two transfer rows expect the text Run throws when built without __APPLE__.
  struct Case {
    std::vector<std::string> operands;
    std::map<std::string, std::string> env;
    std::string answer, error;
    std::vector<std::string> calls;
  } cases[] = {
      {{"freeze"}, {}, "", "machine transfer is supported on macOS only", {}},
      {{"target-import", "a", "b"}, {}, "", "machine transfer is supported on macOS only", {}},
      {{}, {}, "", std::string(kUsage), {}},
      {{"verify"}, {}, "", std::string(kUsage), {}},
      {{"create", "a", "b"}, {}, "", std::string(kUsage), {}},
      {{"bogus", "x"}, {}, "", "unknown backup command", {}},
      {{"bogus"}, {}, "", std::string(kUsage), {}},
      {{"verify", "/b"}, {}, "backup verified with 0 data files, migration version 15", "",
       {"verify /b"}},
      {{"create", "/dest"},
       {{"DATABASE_URL", " postgres://h/db "}, {"RFQ_DATA_DIR", "   "}},
       "backup created at /dest/bidvault-x with 2 data files, migration version 15", "",
       {"create"}},
      {{"create", "/dest"}, {}, "", "DATABASE_URL is required", {}},
      {{"restore", "/b"}, {{"DATABASE_URL", "postgres://h/db"}}, "",
       "RFQ_DATA_DIR is required for restore", {}},
      {{"restore", "/b"},
       {{"DATABASE_URL", "postgres://h/db"}, {"RFQ_DATA_DIR", "/new"}},
       "backup restored and verified with 1 data files, migration version 15", "", {"restore"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operands.empty() ? "(none)" : c.operands[0]);
    // A fresh record per row keeps earlier calls out of the comparison.
    Recorded rec;
    std::string answer, error;
    try {
      answer = bidvault::Run(
          core::Context(), c.operands,
          [&](std::string_view name) -> std::optional<std::string> {
            auto it = c.env.find(std::string(name));
            // A missing name is nullopt, while a blank value is passed on unchanged to exercise
            // the trimming in Run.
            if (it == c.env.end()) return std::nullopt;
            return it->second;
          },
          [](const core::Context&, std::string_view, std::string_view url) {
            // Throwing on an empty URL lets the create row without DATABASE_URL show that no
            // operation is called.
            if (url.empty()) throw core::Error("DATABASE_URL is required");
            return std::string(url);
          },
          Fake(rec));
    } catch (const core::Error& e) {
      error = e.Text();
    }
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(rec.calls, c.calls);
    // The successful create row supplies a padded URL and a blank data folder, so these checks
    // cover trimming and the defaults together.
    if (!rec.calls.empty() && rec.calls[0] == "create") {
      EXPECT_EQ(rec.create.DatabaseURL, "postgres://h/db");
      EXPECT_EQ(rec.create.DataDir, "data");
      EXPECT_EQ(rec.create.HealthURL, "http://127.0.0.1:18092/health/live");
      EXPECT_EQ(rec.create.PGDumpPath, "pg_dump");
    }
  }
}

}  // namespace
}  // namespace bidvault
