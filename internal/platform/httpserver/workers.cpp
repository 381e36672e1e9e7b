#include "internal/platform/httpserver/workers.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "internal/platform/core/error.h"
#include "internal/platform/core/log.h"

namespace httpserver::wire {

namespace {

using Clock = std::chrono::steady_clock;

// A request running longer than this holds its thread; the supervisor
// replaces it and watches the request's socket.
constexpr auto kStuckAfter = std::chrono::milliseconds(10);
// How long an idle thread waits for work before it checks whether it is
// still needed.
constexpr auto kRecheckAfter = std::chrono::seconds(1);

int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

thread_local Workers::Worker* Workers::current_ = nullptr;
thread_local int Workers::busy_depth_ = 0;

Workers::Workers(size_t loops, std::function<void()> tick) : tick_(std::move(tick)) {
  for (size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
  watch_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (watch_fd_ < 0) throw core::Error(fmt::format("http: epoll: {}", std::strerror(errno)));
}

Workers::~Workers() {
  if (watch_fd_ >= 0) ::close(watch_fd_);
}

void Workers::Start() {
  for (auto& loop : loops_) guards_.push_back(boost::asio::make_work_guard(loop->ioc));
  {
    core::MutexLock lock(mu_);
    for (auto& loop : loops_) SpawnLocked(*loop);
    supervising_ = true;
  }
  supervisor_ = std::thread([this] { Supervise(); });
}

void Workers::Stop() {
  {
    core::MutexLock lock(mu_);
    supervising_ = false;
  }
  if (supervisor_.joinable()) supervisor_.join();
  guards_.clear();
  for (auto& loop : loops_) loop->ioc.stop();
  std::list<Worker> all;
  {
    core::MutexLock lock(mu_);
    all.swap(workers_);
  }
  for (auto& w : all) w.thread.join();
}

void Workers::EnterBusy() {
  if (busy_depth_++ == 0 && current_ != nullptr) {
    current_->busy_since.store(Ticks(Clock::now()), std::memory_order_relaxed);
  }
}

void Workers::LeaveBusy() {
  if (--busy_depth_ == 0 && current_ != nullptr) current_->busy_since.store(0, std::memory_order_relaxed);
}

void Workers::BeginRun(Run& run, const core::Context::CancelFunc* cancel) {
  EnterBusy();
  if (Worker* w = current_) {
    core::MutexLock lock(w->run_mu);
    w->running = &run;
    w->cancel = cancel;
  }
}

void Workers::EndRun(Run& run) {
  uint64_t watch_id = 0;
  if (Worker* w = current_) {
    core::MutexLock lock(w->run_mu);
    w->running = nullptr;
    w->cancel = nullptr;
    watch_id = w->watch_id;
    w->watch_id = 0;
  }
  if (watch_id != 0) {
    core::MutexLock lock(watch_mu_);
    ::epoll_ctl(watch_fd_, EPOLL_CTL_DEL, run.fd(), nullptr);
    watched_.erase(watch_id);
  }
  LeaveBusy();
}

size_t Workers::Running() {
  core::MutexLock lock(mu_);
  size_t running = 0;
  for (const Worker& w : workers_) {
    if (!w.done.load() && w.busy_since.load(std::memory_order_relaxed) != 0) ++running;
  }
  return running;
}

void Workers::SpawnLocked(Loop& loop) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  Worker& w = workers_.emplace_back();
  w.loop = &loop;
  ++loop.threads;
  try {
    w.thread = std::thread([this, &w] { RunThread(&w); });
  } catch (const std::system_error& e) {
    --loop.threads;
    workers_.pop_back();
    core::Logf("http: cannot start a request thread: {}", e.what());
  }
}

void Workers::RunThread(Worker* w) {
  current_ = w;
  Loop& loop = *w->loop;
  while (!loop.ioc.stopped()) {
    loop.ioc.run_one_for(kRecheckAfter);
    // A thread beyond the loop's one and the requests that hold theirs
    // leaves at once, busy or not: every thread more waiting on the
    // loop costs each request hand-offs between threads.
    if (!loop.ioc.stopped() && loop.threads.load() > 1 + loop.stuck.load()) {
      core::MutexLock lock(mu_);
      if (loop.threads.load() > 1 + loop.stuck.load()) {
        --loop.threads;
        break;
      }
    }
  }
  w->done.store(true);
}

// Starts watching the socket of a long request for the client going away:
// only a close is asked for, so pipelined bytes stay where they are.
void Workers::WatchLocked(Worker& w) {
  core::MutexLock lock(watch_mu_);
  uint64_t id = ++next_watch_;
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(watch_fd_, EPOLL_CTL_ADD, w.running->fd(), &ev) != 0) return;
  watched_.emplace(id, Watched{w.running, w.cancel != nullptr ? *w.cancel : nullptr});
  w.watch_id = id;
}

// A watched client closed its side or reset the connection. A reset is
// always taken as gone. An end of its sending side looks the same whether
// the client closed the connection or only half-closed it to wait for the
// answer: it is taken as gone (a long request for nobody must not run on)
// unless bytes of a later request are waiting, read or not, for then the
// client has more to ask and waits for answers; such a connection is
// watched on for a reset only.
void Workers::OnWatchEvents(const epoll_event* events, int n) {
  core::MutexLock lock(watch_mu_);
  for (int i = 0; i < n; ++i) {
    auto it = watched_.find(events[i].data.u64);
    if (it == watched_.end()) continue;
    Run& run = *it->second.run;
    bool gone = (events[i].events & (EPOLLHUP | EPOLLERR)) != 0;
    if (!gone) {
      int unread = 0;
      gone = run.buffered.load(std::memory_order_relaxed) == 0 &&
             (::ioctl(run.fd(), FIONREAD, &unread) != 0 || unread <= 0);
    }
    if (gone) {
      if (it->second.cancel) it->second.cancel();
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLONESHOT;  // hang-ups and errors only
    ev.data.u64 = events[i].data.u64;
    ::epoll_ctl(watch_fd_, EPOLL_CTL_MOD, run.fd(), &ev);
  }
}

// Keeps a thread of every loop free of long requests and watches the
// sockets of those requests.
void Workers::Supervise() {
  std::array<epoll_event, 64> events;
  while (true) {
    int n = ::epoll_wait(watch_fd_, events.data(), int(events.size()),
                         int(std::chrono::duration_cast<std::chrono::milliseconds>(kStuckAfter).count()));
    if (n > 0) OnWatchEvents(events.data(), n);
    {
      core::MutexLock lock(mu_);
      if (!supervising_) break;
      int64_t now = Ticks(Clock::now());
      int64_t limit = std::chrono::duration_cast<Clock::duration>(kStuckAfter).count();
      std::unordered_map<Loop*, std::pair<size_t, size_t>> counts;  // live, held
      for (Worker& w : workers_) {
        if (w.done.load()) continue;
        auto& [live, held] = counts[w.loop];
        ++live;
        int64_t since = w.busy_since.load(std::memory_order_relaxed);
        if (since == 0 || now - since <= limit) continue;
        ++held;
        core::MutexLock run_lock(w.run_mu);
        if (w.running != nullptr && w.watch_id == 0 && w.running->watchable.load(std::memory_order_acquire)) {
          WatchLocked(w);
        }
      }
      for (auto& loop : loops_) {
        auto [live, held] = counts[loop.get()];
        loop->stuck.store(held);
        if (live <= held) SpawnLocked(*loop);
      }
    }
    if (tick_) tick_();
  }
}

}  // namespace httpserver::wire
