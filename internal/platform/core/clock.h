// Wall-clock time for stores; tests use FakeClock.
#pragma once

#include <chrono>
#include <mutex>

namespace core {

// Nanoseconds since 1970 in 128 bits, so that every RFC 3339 time (years
// 0001 to 9999) is held exactly; 64 bits reach only 1677 to 2262.
__extension__ typedef __int128 TimeCount;
using Time = std::chrono::sys_time<std::chrono::duration<TimeCount, std::nano>>;

// 0001-01-01T00:00:00Z, which clients write for "no time".
inline constexpr Time kZeroTime{std::chrono::seconds(-62135596800)};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time Now() const override {
    return std::chrono::time_point_cast<Time::duration>(
        std::chrono::system_clock::now());
  }
  // The process-wide real clock.
  static const SystemClock& Instance() {
    static const SystemClock clock;
    return clock;
  }
};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time now) : now_(now) {}
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(Time now) {
    std::lock_guard lock(mu_);
    now_ = now;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace core
