// A connection's progress record: what it waits on from its client, and
// when a byte last moved in either direction. The connection stamps it on
// every read and every write, and when the kernel's send queue has drained
// further; admission ranks connections by it and takes one to make room
// only while it has not moved since it was looked at. One atomic word holds
// both the wait and the time, so a stamp and a take never cross: once taken,
// the record keeps its word and the connection closes at its next step.
#pragma once

#include <sys/ioctl.h>
#include <linux/sockios.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace httpserver::wire {

using Clock = std::chrono::steady_clock;

enum class Waits : uint64_t {
  kNothing = 0,  // a handler runs and asks nothing of its client
  kRequest = 1,  // between requests, in an unfinished header, or closing
  kWrite = 2,    // for the client to take an answer
  kBody = 3,     // for body bytes a handler asks for
  kTaken = 4,    // chosen to make room: the connection is to close
};

class Progress {
 public:
  // What the record said when it was looked at.
  struct Seen {
    uint64_t word = 0;
    Waits waits() const { return Waits(word >> kShift); }
    int64_t since() const { return int64_t(word & kTimeMask); }
  };

  explicit Progress(int fd) : fd_(fd), word_(Pack(Waits::kRequest, Now())) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  int fd() const { return fd_; }

  // A byte moved now. False once taken.
  bool Stamp() { return Set(std::nullopt, Now()); }
  // From here on the connection waits on `w`, counted from its last
  // progress. False once taken.
  bool Await(Waits w) { return Set(w, std::nullopt); }
  bool Taken() const { return Look().waits() == Waits::kTaken; }
  Seen Look() const { return Seen{word_.load(std::memory_order_acquire)}; }
  Clock::time_point Last() const { return Clock::time_point(Clock::duration(Look().since())); }

  // Takes the connection to make room, provided the record still says what
  // it said when looked at.
  bool Take(Seen seen) {
    if (seen.waits() == Waits::kTaken) return false;
    return word_.compare_exchange_strong(seen.word, Pack(Waits::kTaken, seen.since()));
  }

  // Bytes handed to the socket over the connection's life; written by the
  // connection only, after the socket took them.
  void Sent(uint64_t n) { sent_.store(sent_.load(std::memory_order_relaxed) + n, std::memory_order_release); }
  uint64_t SentTotal() const { return sent_.load(std::memory_order_acquire); }
  // What the client has acknowledged of it, from the kernel's send queue;
  // a rise is progress and is stamped. Any thread may ask while the socket
  // is open. Never more than the client has really taken: what was sent is
  // read before the queue.
  uint64_t Acked() {
    uint64_t sent = SentTotal();
    int queued = 0;
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
    uint64_t acked = sent >= uint64_t(queued) ? sent - uint64_t(queued) : 0;
    uint64_t seen = acked_.load(std::memory_order_relaxed);
    while (acked > seen) {
      if (acked_.compare_exchange_weak(seen, acked)) {
        Stamp();
        return acked;
      }
    }
    return seen;
  }

  // Bytes held in an unfinished request header; kept by admission.
  std::atomic<int64_t>& held() { return held_; }

 private:
  static constexpr int kShift = 60;
  static constexpr uint64_t kTimeMask = (uint64_t(1) << kShift) - 1;

  static int64_t Now() { return Clock::now().time_since_epoch().count(); }
  static uint64_t Pack(Waits w, int64_t ticks) {
    return (uint64_t(w) << kShift) | (uint64_t(ticks) & kTimeMask);
  }

  bool Set(std::optional<Waits> w, std::optional<int64_t> ticks) {
    Seen seen = Look();
    while (true) {
      if (seen.waits() == Waits::kTaken) return false;
      uint64_t next = Pack(w.value_or(seen.waits()), ticks.value_or(seen.since()));
      if (next == seen.word || word_.compare_exchange_weak(seen.word, next)) return true;
    }
  }

  const int fd_;
  std::atomic<uint64_t> word_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> acked_{0};
  std::atomic<int64_t> held_{0};
};

}  // namespace httpserver::wire
