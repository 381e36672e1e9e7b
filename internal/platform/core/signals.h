// Interrupt and terminate signals as cancellation: the first one cancels the
// context, later ones are absorbed until the canceller goes away.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "internal/platform/core/context.h"

namespace core {

class SignalCanceller {
 public:
  // Blocks SIGINT and SIGTERM in this thread (and threads it starts later),
  // so construct it before any other thread starts.
  explicit SignalCanceller(Context::CancelFunc cancel) {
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
