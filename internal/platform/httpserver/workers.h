// Workers: the threads that run the event loops and the handlers, and the
// watch on the sockets of long requests. A request runs on the loop thread
// that read its header. Each loop has one thread, plus one for each request
// that has held one of its threads longer than a moment: a supervisor adds
// them, and they retire once such requests end, so long handlers never
// starve the others and short ones cost no hand-off. The supervisor also
// watches the sockets of long requests, so a client that goes away cancels
// its request; only a close is asked for, so pipelined bytes stay where
// they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/platform/core/context.h"
#include "internal/platform/core/thread_annotations.h"

struct epoll_event;

namespace httpserver::wire {

// An event loop and the count of threads running it.
struct Loop {
  boost::asio::io_context ioc;
  std::atomic<size_t> threads{0};
  std::atomic<size_t> stuck{0};
};

// What the watch needs of a running request; kept by its connection.
class Run {
 public:
  explicit Run(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  // Set once the request's body has been read (or there was none), so its
  // socket can be watched without taking request bytes.
  std::atomic<bool> watchable{false};
  // Bytes of later requests already read from the socket by then.
  std::atomic<size_t> buffered{0};

 private:
  const int fd_;
};

class Workers {
 public:
  // `loops` event loops; `tick` runs on the supervisor about every 10 ms.
  Workers(size_t loops, std::function<void()> tick);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The loops, each connection on one, taken in turn.
  Loop& Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }
  Loop& First() { return *loops_.front(); }

  // Starts a thread for each loop and the supervisor; the loops run until
  // Stop, work or none.
  void Start() EXCLUDES(mu_);
  // Stops the supervisor and the loops and joins every thread; from the
  // thread that started them.
  void Stop() EXCLUDES(mu_);

  // Around a handler on the calling thread: from the first, the request
  // may be watched once it has held its thread a moment and is watchable,
  // and `cancel` runs when its client goes away; after the second, neither.
  // `cancel` stays put until then; a watch takes a copy.
  void BeginRun(Run& run, const core::Context::CancelFunc* cancel);
  void EndRun(Run& run);
  // How many handlers are running.
  size_t Running() EXCLUDES(mu_);

 private:
  struct Worker {
    Loop* loop = nullptr;
    std::thread thread;
    std::atomic<bool> done{false};
    // Start of the running request in steady-clock ticks; 0 when idle.
    std::atomic<int64_t> busy_since{0};
    // The request whose handler runs here, and its watch if any.
    core::Mutex run_mu;
    Run* running GUARDED_BY(run_mu) = nullptr;
    const core::Context::CancelFunc* cancel GUARDED_BY(run_mu) = nullptr;
    uint64_t watch_id GUARDED_BY(run_mu) = 0;  // 0 when not watched
  };
  struct Watched {
    Run* run;
    core::Context::CancelFunc cancel;
  };

  void SpawnLocked(Loop& loop) REQUIRES(mu_);
  void RunThread(Worker* w) EXCLUDES(mu_);
  void Supervise() EXCLUDES(mu_);
  void WatchLocked(Worker& w) REQUIRES(w.run_mu) EXCLUDES(watch_mu_);
  void OnWatchEvents(const epoll_event* events, int n) EXCLUDES(watch_mu_);
  static void EnterBusy();
  static void LeaveBusy();

  // The worker of the calling thread, and how deep its requests nest.
  static thread_local Worker* current_;
  static thread_local int busy_depth_;

  std::function<void()> tick_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};

  core::Mutex mu_;
  std::list<Worker> workers_ GUARDED_BY(mu_);
  bool supervising_ GUARDED_BY(mu_) = false;
  std::thread supervisor_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;

  // Sockets of long requests, watched for the client going away.
  int watch_fd_ = -1;
  core::Mutex watch_mu_;
  std::unordered_map<uint64_t, Watched> watched_ GUARDED_BY(watch_mu_);
  uint64_t next_watch_ GUARDED_BY(watch_mu_) = 0;
};

}  // namespace httpserver::wire
