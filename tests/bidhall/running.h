// bidhall's own start-up (Run) on a thread of its own, for tests and
// benchmarks that talk to the real server.
#pragma once

#include <exception>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/bidhall/server.h"
#include "internal/platform/core/context.h"

namespace bhtest {

class RunningBidhall {
 public:
  RunningBidhall() = default;
  RunningBidhall(const RunningBidhall&) = delete;
  RunningBidhall& operator=(const RunningBidhall&) = delete;
  ~RunningBidhall() { Stop(); }

  // Starts Run with these settings in place of the environment and waits
  // until it listens. The address it listens on, or "" when Run ended
  // before that (Stop then answers why).
  std::string Start(std::map<std::string, std::string> env) {
    auto [ctx, cancel] = core::Context().WithCancel();
    cancel_ = cancel;
    auto bound = std::make_shared<std::promise<std::string>>();
    auto bound_future = bound->get_future();
    bidhall::RunOptions options;
    options.env = [env = std::move(env)](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
    options.on_listen = [bound](const std::string& a) { bound->set_value(a); };
    done_ = std::async(std::launch::async, [ctx = ctx, options, bound]() -> std::string {
      try {
        bidhall::Run(ctx, [] {}, options);
        return "";
      } catch (const std::exception& e) {
        try {
          bound->set_value("");
        } catch (...) {
        }
        return e.what();
      }
    });
    return bound_future.get();
  }

  // Cancels Run and waits for it: its error text, "" when it ended without
  // one or was never started.
  std::string Stop() {
    if (!done_.valid()) return "";
    cancel_();
    return done_.get();
  }

  // Run's end, for a test that waits for the server to stop by itself.
  std::future<std::string>& Done() { return done_; }

 private:
  core::Context::CancelFunc cancel_;
  std::future<std::string> done_;
};

}  // namespace bhtest
