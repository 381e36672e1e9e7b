/*
 * Turns a message into one complete line and hands it to the installed sink, or to standard error
 * when there is none. One mutex covers both writing and swapping sinks, so lines do not mix. The
 * shared state lives in function-local statics, built on first use, so logging works even during
 * static initialization.
 */
#include "internal/platform/core/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

namespace core {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<LogSink>& CurrentSink() {
  static std::shared_ptr<LogSink> sink;
  return sink;
}

LogSink& StandardError() {
  static FdLogSink sink(STDERR_FILENO);
  return sink;
}

}  // namespace

void FdLogSink::Write(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    // write may take only part of the line; the loop sends the rest.
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::shared_ptr<LogSink> SetLogSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(LogMutex());
  return std::exchange(CurrentSink(), std::move(sink));
}

void Log(std::string_view message) {
  std::time_t now = std::chrono::system_clock::to_time_t(
      std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ",
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += message;
  // The time prefix keeps the line non-empty, so back() is valid for an empty message too.
  if (line.back() != '\n') line += '\n';
  // This mutex is not recursive: a sink must not call Log or SetLogSink from Write.
  std::lock_guard lock(LogMutex());
  if (auto& sink = CurrentSink()) {
    sink->Write(line);
  } else {
    StandardError().Write(line);
  }
}

}  // namespace core
