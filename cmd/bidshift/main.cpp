// bidshift: applies the application and platform migrations to the database
// of this installation and reports the version. It takes no arguments.
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "cmd/bidshift/run.h"
#include "internal/platform/core/log.h"
#include "internal/platform/core/signals.h"
#include "internal/rfqproduct/rfqproduct.h"


int main() {
  rfqproduct::Configure();
  signal(SIGPIPE, SIG_IGN);
  auto [ctx, cancel] = core::Context().WithCancel();
  std::int64_t version = 0;
  try {
    // Blocks the signals before any other thread starts.
    core::SignalCanceller signals(cancel);
    version = bidshift::Run(
        ctx,
        [](std::string_view name) -> std::optional<std::string> {
          const char* v = std::getenv(std::string(name).c_str());
          if (v == nullptr) return std::nullopt;
          return std::string(v);
        },
        runtimeconfig::DatabaseURL, migrations::Migrate);
  } catch (const std::exception& e) {
    core::Log(e.what());
    return 1;
  }
  core::Logf("rfq database is at migration version {}", version);
  return 0;
}
