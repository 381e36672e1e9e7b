// The log lines written while a CapturedLog lives; the log goes back where
// it went before when it goes.
//
//   bhtest::CapturedLog log;
//   ...
//   EXPECT_NE(log.Text().find("removed"), std::string::npos);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/core/log.h"

namespace bhtest {

class CapturedLog {
 public:
  CapturedLog() : previous_(core::SetLogSink(sink_)) {}
  ~CapturedLog() { core::SetLogSink(previous_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string Text() const { return sink_->Text(); }

 private:
  class Sink final : public core::LogSink {
   public:
    void Write(std::string_view line) override {
      std::lock_guard lock(mu_);
      text_ += line;
    }
    std::string Text() {
      std::lock_guard lock(mu_);
      return text_;
    }

   private:
    std::mutex mu_;
    std::string text_;
  };

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<core::LogSink> previous_;
};

}  // namespace bhtest
