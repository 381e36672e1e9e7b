/*
 * Turns the operands into one operation and its result into one log line. Transfer words are tried
 * first because their operand counts vary; the rule of exactly two operands applies to what is
 * left. Settings are read through env, and the backup work goes through ops, which lets a caller
 * replace both.
 */
#include "cmd/bidvault/run.h"

#include <fmt/format.h>

#include <iostream>

#include "internal/platform/core/text.h"
#include "internal/transferquarantine/markers.h"

namespace bidvault {
namespace {

constexpr std::string_view kTransferWords[] = {"freeze",         "abort-source",  "bind-source",
                                               "finish-source",  "target-prepare", "target-proof",
                                               "target-import"};

// An unset setting and a blank one both come back empty, so callers need a single test.
std::string Trimmed(const EnvReader& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  return v ? std::string(core::TrimSpace(*v)) : std::string();
}

// RFQ_DATA_DIR set to "   " therefore gives the fallback "data".
std::string OrDefault(const EnvReader& env, std::string_view name, std::string_view fallback) {
  std::string v = Trimmed(env, name);
  return v.empty() ? std::string(fallback) : v;
}

constexpr std::string_view kDefaultHealthURL = "http://127.0.0.1:18092/health/live";

}  // namespace

std::string Run(const core::Context& ctx, const std::vector<std::string>& operands,
                const EnvReader& env, const runtimeconfig::DatabaseURLResolver& resolve,
                const Operations& ops) {
  if (!operands.empty()) {
    for (std::string_view word : kTransferWords) {
      if (operands[0] != word) continue;
#ifdef __APPLE__
      // With no line returned, control falls through to the operand count check below.
      if (auto line = DispatchTransfer(ctx, operands, env, resolve, std::cout)) return *line;
#else
      // The transfer steps run on macOS only.
      throw core::Error(transferquarantine::ErrMacOSOnly);
#endif
    }
  }
  // The count is judged before the name: "bogus" alone gets the usage text, "bogus x" gets
  // "unknown backup command".
  if (operands.size() != 2) throw core::Error(std::string(kUsage));
  const std::string& command = operands[0];
  if (command == "create") {
    CreateOptions o;
    // The URL is resolved before ops.create is called, so a resolver failure starts no backup.
    o.DatabaseURL = resolve(ctx, Trimmed(env, "RFQ_RUNTIME_MODE"), Trimmed(env, "DATABASE_URL"));
    o.DataDir = OrDefault(env, "RFQ_DATA_DIR", "data");
    o.Destination = operands[1];
    o.HealthURL = OrDefault(env, "RFQ_HEALTH_URL", kDefaultHealthURL);
    o.PGDumpPath = OrDefault(env, "RFQ_PG_DUMP", "pg_dump");
    Created c = ops.create(ctx, o);
    return fmt::format("backup created at {} with {} data files, migration version {}", c.Dir,
                       c.manifest.DataFiles.size(), c.manifest.MigrationVersion);
  }
  if (command == "verify") {
    // Verification reads no settings and needs no database URL.
    Manifest m = ops.verify(operands[1]);
    return fmt::format("backup verified with {} data files, migration version {}",
                       m.DataFiles.size(), m.MigrationVersion);
  }
  if (command == "restore") {
    RestoreOptions o;
    o.DatabaseURL = resolve(ctx, Trimmed(env, "RFQ_RUNTIME_MODE"), Trimmed(env, "DATABASE_URL"));
    o.DataDir = Trimmed(env, "RFQ_DATA_DIR");
    // Unlike create, restore has no default folder and stops before ops.restore when none is
    // named.
    if (o.DataDir.empty()) throw core::Error("RFQ_DATA_DIR is required for restore");
    o.BackupDir = operands[1];
    o.HealthURL = OrDefault(env, "RFQ_HEALTH_URL", kDefaultHealthURL);
    o.PGRestorePath = OrDefault(env, "RFQ_PG_RESTORE", "pg_restore");
    Manifest m = ops.restore(ctx, o);
    return fmt::format("backup restored and verified with {} data files, migration version {}",
                       m.DataFiles.size(), m.MigrationVersion);
  }
  throw core::Error("unknown backup command");
}

}  // namespace bidvault
