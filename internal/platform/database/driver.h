// The driver side of the module: libpqxx and libpq stay behind this header,
// which only the module's own sources include.
#pragma once

#include <libpq-fe.h>

#include <pqxx/pqxx>

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/database/database.h"

namespace database {

namespace detail {

// The driver's result, or a view of some of its columns and rows.
struct ResultData {
  explicit ResultData(pqxx::result r) : result(std::move(r)) {}
  pqxx::result result;
  int first_column = 0;
  int columns = -1;  // all from first_column on
  std::size_t rows = std::size_t(-1);  // all
};

// Opens the connection with libpq's non-blocking connect and waits for it
// only as long as the context allows. A connection is made once: a broken
// one is never quietly made again.
class ContextConnect : public pqxx::connectionpolicy {
 public:
  ContextConnect(const std::string& address, const core::Context& ctx)
      : pqxx::connectionpolicy(address), ctx_(ctx) {}
  handle do_startconnect(handle orig) override;
  // The libpq connection, for its socket and its cancel request.
  PGconn* Handle() const { return handle_.load(); }
  handle do_disconnect(handle orig) noexcept override;

 private:
  core::Context ctx_;
  bool started_ = false;
  std::atomic<PGconn*> handle_{nullptr};
};

class PgConn : public pqxx::connection_base {
 public:
  PgConn(const std::string& address, const core::Context& ctx);
  ~PgConn() noexcept { close(); }
  PGconn* Handle() const { return policy_.Handle(); }
  bool reused = false;  // has been back in the pool
  // Names of the statements defined on this connection.
  std::set<std::string> prepared;

 private:
  // Notices (such as "already exists, skipping") are not errors; keep them
  // off standard error.
  class QuietNotices : public pqxx::errorhandler {
   public:
    explicit QuietNotices(pqxx::connection_base& c) : pqxx::errorhandler(c) {}
    bool operator()(const char*) noexcept override { return false; }
  };
  ContextConnect policy_;
  std::unique_ptr<QuietNotices> quiet_;
};

}  // namespace detail

// The first line of a server message without its severity prefix.
std::string PrimaryMessage(std::string_view what);

// Password substrings as they appear in the address text itself.
std::vector<std::string> PasswordTexts(std::string_view address);

void ReplaceAll(std::string& s, std::string_view from, std::string_view to);

inline constexpr std::string_view kRedacted = "xxxxx";

// Cancels running statements whose context is cancelled or whose deadline
// passes (see cancel.cpp).
class WatchScope {
 public:
  WatchScope(Watcher& w, detail::PgConn* conn, const core::Context& ctx);
  ~WatchScope();
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;
  bool Fired();

  struct State;

 private:
  Watcher& w_;
  std::shared_ptr<State> state_;
  std::optional<std::pair<core::Context::SteadyTime, std::uint64_t>> key_;
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

// Fires the deadlines of running statements: first a cancel request, then,
// if the statement is still running after a grace, the connection is cut.
// A connection that was sent a cancel is never reused, so a late cancel
// cannot hit the next statement.
class Watcher {
 public:
  using Entry = WatchScope::State;
  using Key = std::pair<core::Context::SteadyTime, std::uint64_t>;

  Watcher();
  ~Watcher();
  void Fire(const std::shared_ptr<Entry>& e);
  Key Add(core::Context::SteadyTime when, std::shared_ptr<Entry> e);
  // No-op when the watcher already took the entry off.
  void Remove(const Key& key);

 private:
  void Due(const std::shared_ptr<Entry>& e);
  void Loop(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, std::weak_ptr<Entry>> deadlines_;
  std::uint64_t next_id_ = 0;
  std::jthread thread_;
};

// Builds the error of a connection attempt that its context stopped.
namespace detail {
core::Error ConnectStopped(const core::Context& ctx);
}

}  // namespace database
