// The standard log: one line per message, "YYYY/MM/DD HH:MM:SS message" in
// local time, on standard error unless sent elsewhere (the service log).
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace core {

// Where log lines go. Write receives one whole line, newline included, and is
// called under the log's lock.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// A sink over an open file descriptor (not owned).
class FdLogSink final : public LogSink {
 public:
  explicit FdLogSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
};

// Sends the log to `sink` (nullptr: standard error) and returns the previous
// destination so that it can be restored.
std::shared_ptr<LogSink> SetLogSink(std::shared_ptr<LogSink> sink);

// Logs one message; a newline is added unless it ends with one.
void Log(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace core
