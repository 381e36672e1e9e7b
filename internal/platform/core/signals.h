// Interrupt and terminate signals turned into one callback (cancelling a
// context, say) for as long as the canceller lives; no signal ends the
// process meanwhile.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <functional>
#include <thread>

#include "internal/platform/core/context.h"

namespace core {

class SignalCanceller {
 public:
  // Blocks SIGINT and SIGTERM in this thread (and threads it starts later),
  // so construct it before any other thread starts.
  explicit SignalCanceller(std::function<void()> cancel) {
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
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;

 private:
  sigset_t set_, old_;
  std::jthread thread_;
};

}  // namespace core
