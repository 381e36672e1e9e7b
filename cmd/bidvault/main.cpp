// bidvault: creates, verifies and restores backups of this installation.
#include <cstdlib>

#include "cmd/bidvault/run.h"
#include "internal/platform/core/log.h"
#include "internal/platform/core/signals.h"
#include "internal/platform/process/process.h"
#include "internal/rfqproduct/rfqproduct.h"

int main(int argc, char** argv) {
  rfqproduct::Configure();
  // With SIGPIPE ignored, writing to a closed pipe returns an error that can be reported instead
  // of ending the process.
  process::IgnoreSigpipe();
  auto [ctx, cancel] = core::Context().WithCancel();
  std::vector<std::string> operands(argv + 1, argv + argc);
  std::string done;
  try {
    // Declared inside the try block, so signals are tied to the cancel function only while the
    // command runs.
    core::SignalCanceller signals(cancel);
    done = bidvault::Run(
        ctx, operands,
        [](std::string_view name) -> std::optional<std::string> {
          const char* v = std::getenv(std::string(name).c_str());
          // Keeps an unset variable distinct from one set to an empty string.
          if (v == nullptr) return std::nullopt;
          return std::string(v);
        },
        runtimeconfig::DatabaseURL);
  } catch (const std::exception& e) {
    core::Log(e.what());
    return 1;
  }
  if (!done.empty()) core::Log(done);
  return 0;
}
