// bidshift: applies the application and platform migrations to the database
// of this installation and reports the version. It takes no arguments.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "cmd/bidshift/run.h"
#include "internal/platform/core/log.h"
#include "internal/rfqproduct/rfqproduct.h"

namespace {

// Cancels the context on the first interrupt or terminate signal and absorbs
// the later ones until it is stopped.
class SignalCanceller {
 public:
  explicit SignalCanceller(core::Context::CancelFunc cancel) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    thread_ = std::jthread([this, cancel = std::move(cancel)](std::stop_token st) {
      timespec tick{0, 100'000'000};
      while (!st.stop_requested()) {
        if (sigtimedwait(&set_, nullptr, &tick) > 0) cancel();
      }
    });
  }
  ~SignalCanceller() {
    thread_.request_stop();
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_, old_;
  std::jthread thread_;
};

}  // namespace

int main() {
  rfqproduct::Configure();
  signal(SIGPIPE, SIG_IGN);
  auto [ctx, cancel] = core::Context().WithCancel();
  std::int64_t version = 0;
  try {
    // Blocks the signals before any other thread starts.
    SignalCanceller signals(cancel);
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
