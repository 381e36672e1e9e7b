// Admission: the registry of open connections and the limits on them,
// decided from the connections' progress records alone.
// - At the connection limit a newcomer takes the place of the connection
//   that has gone longest without progress while it waits on its client:
//   between requests, in an unfinished header, for body bytes its handler
//   asks for, or for the client to take its answer. A connection whose
//   handler waits on nothing from its client is never taken; when every
//   connection is such, the newcomer is refused.
// - Unfinished headers past their total allowance are shed, those that have
//   gone longest without progress first.
// - Only so many handlers wait for body bytes at once; past it the one that
//   has gone longest without progress is cut off.
// A connection is taken through its record (see progress.h) and then told
// through its Member; a body wait is cut off here, by ending the socket
// under the waiting handler, whose read then fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "internal/platform/core/thread_annotations.h"
#include "internal/platform/httpserver/progress.h"
#include "internal/platform/httpserver/server.h"

namespace httpserver::wire {

// What admission may ask of a connection.
class Member {
 public:
  virtual ~Member() = default;
  // Closes the connection on its own thread: it was taken to make room.
  virtual void Expel() = 0;
  // Closes the connection unless it is answering; for a stop.
  virtual void Stop() = 0;
};

class Admission {
 public:
  explicit Admission(const ServerOptions& options) : options_(options) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A connection was accepted: true when it may join, below the limit or
  // once another was taken to make room; false when it is to be closed.
  // Each true is followed by one Join.
  bool Admit() EXCLUDES(mu_, body_mu_);
  // Registers an admitted connection and gives its seat; none once
  // stopping, and the connection is then closed.
  std::optional<uint32_t> Join(std::weak_ptr<Member> member, Progress& progress) EXCLUDES(mu_);
  // Unregisters a connection, before its socket is closed; `freed` is the
  // connection memory that goes with it.
  void Leave(uint32_t seat, int64_t freed) EXCLUDES(mu_);

  // Sets the bytes held in a connection's unfinished request header; past
  // the total allowance, the oldest unfinished headers are shed.
  void Hold(Progress& progress, int64_t bytes) EXCLUDES(mu_);

  // A handler is about to wait for its client; false when it must not, as
  // its connection was taken. Past the most waits allowed, the one that has
  // gone longest without progress is cut off, which may be this one.
  bool BeginBodyWait(uint32_t seat, Progress& progress) EXCLUDES(body_mu_);
  // The wait is over; false when it was cut off meanwhile.
  bool EndBodyWait(uint32_t seat, Progress& progress) EXCLUDES(body_mu_);

  // Connection memory freed by a connection that stays open.
  void Released(int64_t bytes) { released_.fetch_add(bytes, std::memory_order_relaxed); }
  // Gives freed memory back to the system once enough connection memory
  // was freed, at most once a second, so a flood's peak does not stay
  // resident.
  void MaybeTrim();

  // No more connections join; every open one is stopped.
  void StopAll() EXCLUDES(mu_);
  // Waits until every connection has left, or `until` has come; whether
  // every one has.
  bool WaitEmptyUntil(Clock::time_point until) EXCLUDES(mu_);
  // A stop: handlers waiting for body bytes are to stop waiting (the
  // caller wakes them), and no more waits begin. How many were waiting.
  size_t CloseBodies() EXCLUDES(body_mu_);
  // A stop's end: every open connection closes. How many were open.
  size_t ExpelAll() EXCLUDES(mu_);

 private:
  struct Seat {
    Progress* progress = nullptr;  // none while the seat is free
    std::weak_ptr<Member> member;
  };
  struct Victim {
    uint32_t seat;
    Progress* progress;
    std::weak_ptr<Member> member;
    Progress::Seen seen;
  };
  struct BodyWait {
    uint32_t seat;
    Progress* progress;
  };
  static constexpr uint32_t kNoSlot = UINT32_MAX;

  bool MakeRoomLocked(std::shared_ptr<Member>& expel, std::vector<std::shared_ptr<Member>>& release)
      REQUIRES(mu_) EXCLUDES(body_mu_);
  void FindVictimsLocked() REQUIRES(mu_);
  void ShedHeaders() EXCLUDES(mu_);
  bool CutBodyWaitLocked(uint32_t seat, Progress& progress, Progress::Seen seen) REQUIRES(body_mu_);
  void RemoveBodyWaitLocked(uint32_t seat) REQUIRES(body_mu_);

  const ServerOptions& options_;

  core::Mutex mu_ ACQUIRED_BEFORE(body_mu_);
  core::CondVar left_;
  // Seats of open connections; a free seat is reused, so a seat never moves.
  std::vector<Seat> seats_ GUARDED_BY(mu_);
  std::vector<uint32_t> free_seats_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;
  // Admitted, on the way to their loops.
  size_t arriving_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  // The connections that had gone longest without progress at the last
  // search, oldest first, with what each record said then, and when that
  // was.
  std::deque<Victim> victims_ GUARDED_BY(mu_);
  Clock::time_point ranked_at_ GUARDED_BY(mu_);

  // Handlers waiting for body bytes, each holding its thread, and where
  // each seat's wait stands among them.
  core::Mutex body_mu_;
  std::vector<BodyWait> body_waits_ GUARDED_BY(body_mu_);
  std::vector<uint32_t> body_slot_ GUARDED_BY(body_mu_);
  bool bodies_closed_ GUARDED_BY(body_mu_) = false;

  // Bytes held in unfinished request headers over all connections.
  std::atomic<int64_t> header_bytes_{0};
  std::atomic<int64_t> last_shed_{0};
  // Connection memory freed since the allocator last gave memory back.
  std::atomic<int64_t> released_{0};
  std::atomic<int64_t> last_trim_{0};

  std::atomic<int64_t> last_limit_log_{0};
  std::atomic<int64_t> last_room_log_{0};
  std::atomic<int64_t> last_shed_log_{0};
  std::atomic<int64_t> last_body_log_{0};
};

}  // namespace httpserver::wire
