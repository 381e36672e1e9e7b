// The composition root of bidhall: reads the environment, prepares the
// database, builds every store, gate and route table in a fixed order, and
// serves the local listener until cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/migrate.h"
#include "internal/platform/core/context.h"
#include "internal/precon/reader.h"
#include "platform/runtimeconfig/runtimeconfig.h"
#include "platform/servicehost/servicehost.h"
#include "platform/softwareupdate/service.h"

namespace bidhall {

// The nine start-up stages, in order; a failure names its stage.
inline const std::vector<std::string> kStages = {
    "prepare database",
    "create database pool",
    "configure B2B gateway",
    "resolve cloudflared executable",
    "configure company connector",
    "create local administrator session manager",
    "load latest migration version",
    "listen",
    "serve",
};

servicehost::Config ServiceConfig();

// Environment lookup; the process environment unless a test gives its own.
using EnvLookup = std::function<std::string(std::string_view name)>;
EnvLookup ProcessEnv();

struct RunOptions {
  EnvLookup env;  // empty: the process environment
  // Called with the bound address once the listener is bound.
  std::function<void(const std::string& address)> on_listen;
  // How long requests may still run after a stop request before their
  // contexts are cancelled, unless RFQ_STOP_GRACE_SECONDS says otherwise.
  std::chrono::milliseconds stop_grace{20000};
  // How long each database call of start-up waits for the database; past
  // it start-up ends, so a database that takes connections and never
  // answers cannot hold it for ever.
  std::chrono::milliseconds startup_database_timeout{30000};
  // The database address by mode; empty: the runtime configuration's.
  runtimeconfig::DatabaseURLResolver database_url;
};

// Serves until `parent` is cancelled (or the source-freeze watcher fires);
// throws core::Error "<stage>: <cause>" when start-up fails.
void Run(const core::Context& parent, const std::function<void()>& ready,
         const RunOptions& options = {});

// The database address; in development mode the database is migrated first,
// once it has answered within `answer_within`.
std::string PrepareDatabase(const core::Context& ctx, std::string_view mode,
                            std::string_view development_url,
                            const runtimeconfig::DatabaseURLResolver& resolve,
                            const migrations::MigrationFunc& migrate,
                            std::chrono::milliseconds answer_within);

// Start-up's restore of the stored software update result: a database that
// does not answer within `limit` ends start-up; other failures are logged.
void RestoreSoftwareUpdates(const core::Context& ctx, softwareupdate::Handler& updates,
                            std::chrono::milliseconds limit);

// The cloudflared program: the configured value in development mode or when
// set; otherwise "<program folder>/../connector/cloudflared" (cleaned).
std::string CloudflaredPath(bool installed, const std::string& configured,
                            const std::function<std::string()>& executable);

// The interpreter of the reader scripts: "python3" by default in development
// mode, no default when installed.
std::string ReaderPython(bool installed, const std::string& configured);

// The source reader's settings: the interpreter as ReaderPython gives it,
// the scripts, the data folder, and the limits of RFQ_READER_MEMORY_MIB,
// RFQ_READER_CPU_SECONDS, RFQ_READER_OPEN_FILES, RFQ_READER_CONCURRENCY and
// RFQ_READER_OUTPUT_LIMIT;
// a limit that is not a positive integer is logged and keeps its default.
precon::SourceReader ReaderSettings(const EnvLookup& env, bool installed,
                                    const std::string& data_dir);

// Largest RFQ_STOP_GRACE_SECONDS: with the upload and answer bounds of the
// stop and the company connector's 5 s after it, the stop stays well
// within the service unit's 60 s TimeoutStopSec.
inline constexpr int64_t kMaxStopGraceSeconds = 30;

// The stop's grace for running requests: RFQ_STOP_GRACE_SECONDS when it is a
// whole number from 1 to kMaxStopGraceSeconds, else `fallback` (a bad value
// is logged).
std::chrono::milliseconds StopGrace(const EnvLookup& env, std::chrono::milliseconds fallback);

// Checks the freeze and binding markers every 100 ms and calls `stop` once
// either is present or unreadable; returns when it fired or ctx ended.
void WatchSourceFreeze(const core::Context& ctx, const std::string& data_dir,
                       const std::function<void()>& stop);

// The running program's own path.
std::string ExecutablePath();

}  // namespace bidhall
