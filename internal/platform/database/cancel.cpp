// Statements and connection attempts that stop with their context.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/platform/database/driver.h"

namespace database {

namespace {

// How long a cancelled statement may take to end before its connection is
// cut; a server that never answers the cancel request must not hold the
// caller.
constexpr auto kCancelGrace = std::chrono::milliseconds(250);

// PQcancel opens a connection of its own and waits for the server to close
// it, with no time limit; it runs on a thread of its own so that neither the
// caller nor the watcher can hang on a silent server.
void SendCancel(PGconn* conn) {
  // The PGcancel object carries its own copy of what the request needs, so the detached thread
  // does not touch `conn`, which may be closed before the thread ends. When none can be made, the
  // grace period set by Fire still runs and the socket is cut after it.
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return;
  std::thread([cancel] {
    char buf[256];
    PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
  }).detach();
}

}  // namespace

// Shared by the scope, its stop callback and the watcher. `mu` guards the three flags, and `conn`
// may be used only while `mu` is held and `active` is true. The flags move one way: `fired` once a
// cancel has been attempted, then `severed` once the socket is shut down.
struct WatchScope::State {
  explicit State(Watcher& w, PGconn* c) : watcher(w), conn(c) {}
  Watcher& watcher;
  PGconn* conn;
  std::mutex mu;
  bool active = true;
  bool fired = false;
  bool severed = false;
};

Watcher::Watcher() : thread_([this](std::stop_token st) { Loop(st); }) {}

Watcher::~Watcher() {
  thread_.request_stop();
  cv_.notify_all();
}

// Reached from the stop callback or from Due; `fired` lets just one of them send the cancel.
// Sending under `e->mu` keeps the scope from ending, and the connection from being closed, in the
// meantime. Add comes after that lock is released, so the entry's lock and the watcher's are not
// held together.
void Watcher::Fire(const std::shared_ptr<Entry>& e) {
  {
    std::lock_guard lock(e->mu);
    if (!e->active || e->fired) return;
    e->fired = true;
    SendCancel(e->conn);
  }
  Add(std::chrono::steady_clock::now() + kCancelGrace, e);
}

Watcher::Key Watcher::Add(core::Context::SteadyTime when,
                          std::shared_ptr<Entry> e) {
  std::lock_guard lock(mu_);
  // The running number keeps keys distinct when two entries fall due at the same instant.
  Key key{when, ++next_id_};
  deadlines_.emplace(key, e);
  cv_.notify_all();
  return key;
}

void Watcher::Remove(const Key& key) {
  std::lock_guard lock(mu_);
  deadlines_.erase(key);
}

// An entry can come due twice. With a deadline at T, the first visit sends the cancel and Fire
// books T + 250 ms; if the scope is still active then, the second visit shuts the socket down,
// which ends a blocked read or write on it.
void Watcher::Due(const std::shared_ptr<Entry>& e) {
  {
    std::lock_guard lock(e->mu);
    if (!e->active) return;
    if (e->fired) {
      // The socket stays open until the holder closes the connection, which
      // it cannot do while the entry is active.
      if (!e->severed) {
        e->severed = true;
        int fd = PQsocket(e->conn);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      }
      return;
    }
  }
  // Fire locks `e->mu` itself, so it must be called outside the block above.
  Fire(e);
}

void Watcher::Loop(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (deadlines_.empty()) {
      cv_.wait(lock, st, [&] { return !deadlines_.empty(); });
      continue;
    }
    auto first = deadlines_.begin()->first.first;
    if (std::chrono::steady_clock::now() < first) {
      // Wakes early when a nearer deadline is added or the map runs empty; the loop then looks at
      // the first entry afresh.
      cv_.wait_until(lock, st, first, [&] {
        return deadlines_.empty() || deadlines_.begin()->first.first < first;
      });
      continue;
    }
    std::vector<std::shared_ptr<Entry>> due;
    auto now = std::chrono::steady_clock::now();
    for (auto it = deadlines_.begin();
         it != deadlines_.end() && it->first.first <= now;) {
      // The map does not keep entries alive, so one whose scope has gone is just dropped.
      if (auto e = it->second.lock()) due.push_back(std::move(e));
      it = deadlines_.erase(it);
    }
    // Due may lead through Fire to Add, which takes `mu_`.
    lock.unlock();
    for (auto& e : due) Due(e);
    lock.lock();
  }
}


WatchScope::WatchScope(Watcher& w, detail::PgConn* conn,
                       const core::Context& ctx)
    : w_(w), state_(std::make_shared<State>(w, conn->Handle())) {
  if (auto d = ctx.Deadline()) key_ = w_.Add(*d, state_);
  auto st = ctx.StopToken();
  if (st.stop_possible()) {
    // If the context is already cancelled, the callback runs right here, before the constructor
    // returns.
    cb_.emplace(st, [&w = w_, s = state_] { w.Fire(s); });
  }
}

// The order matters. Resetting the callback waits for one that is running on another thread, so no
// new Fire can come from it; then the deadline goes. The watcher may already have picked the entry
// up, or hold its grace-period booking, and clearing `active` under the lock turns those into
// no-ops.
WatchScope::~WatchScope() {
  cb_.reset();
  if (key_) w_.Remove(*key_);
  std::lock_guard lock(state_->mu);
  state_->active = false;
}

bool WatchScope::Fired() {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

// ---- connection attempts ----

namespace {

// Wakes a poll() when the context is cancelled.
class Wakeup {
 public:
  explicit Wakeup(const core::Context& ctx)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    auto st = ctx.StopToken();
    if (fd_ >= 0 && st.stop_possible()) {
      cb_.emplace(st, [fd = fd_] {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
      });
    }
  }
  ~Wakeup() {
    // The callback has to be gone before the descriptor closes, or it could write to a number
    // reused by another file.
    cb_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

}  // namespace

namespace detail {

core::Error ConnectStopped(const core::Context& ctx) {
  core::Error err(ErrDatabase, ctx.Cancelled()
                                   ? "connect to database: canceled"
                                   : "connect to database: timed out");
  err.Add(ErrConnection);
  err.Add(ctx.Cancelled() ? core::ErrCanceled : core::ErrDeadlineExceeded);
  return err;
}

// Opens the connection without blocking, so that the context can stop it. It makes one attempt per
// object: when libpqxx asks again after a loss, it gets broken_connection instead of a silent
// reconnect that would lose session state.
pqxx::connectionpolicy::handle ContextConnect::do_startconnect(handle orig) {
  if (orig != nullptr) return orig;
  if (started_) throw pqxx::broken_connection("connection to database lost");
  started_ = true;
  if (ctx_.Done()) throw ConnectStopped(ctx_);
  PGconn* conn = PQconnectStart(options().c_str());
  if (conn == nullptr) throw std::bad_alloc();
  // Takes its text by value because PQfinish frees the buffer behind PQerrorMessage.
  auto fail = [&](std::string text) {
    PQfinish(conn);
    throw pqxx::broken_connection(text);
  };
  if (PQstatus(conn) == CONNECTION_BAD) fail(PQerrorMessage(conn));
  Wakeup wake(ctx_);
  // libpq asks that the first wait after PQconnectStart be for writing.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) fail(PQerrorMessage(conn));
    // The socket is looked up in each round, as libpq may switch to another one between polls.
    pollfd fds[2] = {
        {PQsocket(conn),
         static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
        {wake.fd(), POLLIN, 0}};
    int timeout = -1;
    if (auto d = ctx_.Deadline()) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on a zero timeout; a deadline
      // already passed gives 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *d - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    if (ctx_.Done()) {
      PQfinish(conn);
      throw ConnectStopped(ctx_);
    }
    int n = ::poll(fds, wake.fd() >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("wait for the database: poll failed");
    }
    if (n == 0 || ctx_.Done()) {
      PQfinish(conn);
      throw ConnectStopped(ctx_);
    }
    if (fds[0].revents != 0) st = PQconnectPoll(conn);
  }
  handle_.store(conn);
  return conn;
}

pqxx::connectionpolicy::handle ContextConnect::do_disconnect(
    handle orig) noexcept {
  // Cleared before the base class closes the connection, so `handle_` does not name a freed one.
  handle_.store(nullptr);
  return pqxx::connectionpolicy::do_disconnect(orig);
}

}  // namespace detail

}  // namespace database
