// The pool of connections.
#include <algorithm>

#include "internal/platform/core/cpus.h"
#include "internal/platform/database/driver.h"

namespace database {

int DefaultMaxConns() {
  return std::clamp(2 * static_cast<int>(core::UsableCpus()), 10, 32);
}

Pool::Pool(std::string address, PoolOptions options)
    : address_(std::move(address)),
      redacted_(RedactAddress(address_)),
      options_(options),
      watcher_(std::make_unique<Watcher>()) {
  if (options_.max_conns < 1) options_.max_conns = DefaultMaxConns();
  secrets_ = PasswordTexts(address_);
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(address_.c_str(), &errmsg);
  if (opts == nullptr) {
    std::string detail = errmsg ? PrimaryMessage(errmsg) : "";
    if (errmsg) PQfreemem(errmsg);
    throw core::Error(ErrDatabase,
                      "invalid database address: " + Scrub(detail));
  }
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val && *o->val) {
      secrets_.emplace_back(o->val);
    }
  }
  PQconninfoFree(opts);
  // Longest first, so a password inside its encoded form is not half-replaced.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) {
              return a.size() > b.size();
            });
}

Pool::~Pool() { Close(); }

std::string Pool::Scrub(std::string text) const {
  if (!address_.empty()) ReplaceAll(text, address_, redacted_);
  for (const std::string& s : secrets_) ReplaceAll(text, s, kRedacted);
  return text;
}

std::unique_ptr<detail::PgConn> Pool::Acquire(const core::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    while (true) {
      if (closed_) {
        core::Error e(ErrPoolClosed);
        e.Add(ErrDatabase);
        throw e;
      }
      ctx.Check();
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        if (c->is_open()) return c;
        --open_;
        continue;
      }
      if (open_ < options_.max_conns) {
        ++open_;
        break;
      }
      auto ready = [&] {
        return closed_ || !idle_.empty() || open_ < options_.max_conns;
      };
      ++waiting_;
      if (auto d = ctx.Deadline()) {
        cv_.wait_until(lock, ctx.StopToken(), *d, ready);
      } else {
        cv_.wait(lock, ctx.StopToken(), ready);
      }
      --waiting_;
    }
  }
  try {
    return Connect(ctx);
  } catch (...) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      --open_;
      wake = waiting_ > 0;
    }
    if (wake) cv_.notify_one();
    throw;
  }
}

std::unique_ptr<detail::PgConn> Pool::Connect(const core::Context& ctx) {
  try {
    auto c = std::make_unique<detail::PgConn>(address_, ctx);
    WatchScope watch(*watcher_, c.get(), ctx);
    try {
      pqxx::nontransaction nt(*c);
      // Unqualified names mean the public schema whatever the role is
      // called: the default path starts with the role's own schema, which
      // for a role named like an application schema ("rfq") is that schema.
      // The last statement reads the connection slots open to ordinary
      // roles, in the same round trip.
      pqxx::result slots = nt.exec(
          "SET search_path TO public; "
          "SET DateStyle TO ISO; SET IntervalStyle TO postgres; "
          "SET bytea_output TO hex; SET client_encoding TO 'UTF8'; "
          "SELECT current_setting('max_connections')::int - "
          "current_setting('superuser_reserved_connections')::int - "
          "COALESCE(current_setting('reserved_connections', true)::int, 0)");
      if (slots.size() == 1 && !slots[0][0].is_null()) {
        KeepWithin(slots[0][0].as<int>());
      }
    } catch (...) {
      if (watch.Fired()) throw detail::ConnectStopped(ctx);
      throw;
    }
    return c;
  } catch (const core::Error&) {
    throw;
  } catch (const std::exception& e) {
    core::Error err(ErrDatabase,
                    "connect to database: " + Scrub(PrimaryMessage(e.what())));
    err.Add(ErrConnection);
    throw err;
  }
}

void Pool::KeepWithin(int server_slots) {
  int cap = std::max(1, server_slots / 2);
  std::lock_guard lock(mu_);
  if (cap < options_.max_conns) options_.max_conns = cap;
}

void Pool::Release(std::unique_ptr<detail::PgConn> conn,
                   bool healthy) noexcept {
  std::unique_ptr<detail::PgConn> drop;
  bool wake;
  {
    std::lock_guard lock(mu_);
    // Beyond the size (it may have shrunk to the server's slots) the
    // connection closes.
    if (closed_ || !healthy || !conn || !conn->is_open() ||
        open_ > options_.max_conns) {
      --open_;
      drop = std::move(conn);
    } else {
      conn->reused = true;
      idle_.push_back(std::move(conn));
    }
    // Only a waiting caller needs the signal; without one it would only
    // cost every release a trip through the condition's own lock.
    wake = waiting_ > 0;
  }
  if (wake) cv_.notify_one();
}

namespace {
const core::ContextKey<std::shared_ptr<ReadAhead>> kReadAhead{};
}  // namespace

void ReadAhead::Keep(const Prepared& statement, Result rows) {
  std::lock_guard lock(mu_);
  statement_ = &statement;
  rows_ = std::move(rows);
}

std::optional<Result> ReadAhead::Take(const Prepared& statement) {
  std::lock_guard lock(mu_);
  if (statement_ != &statement) return std::nullopt;
  statement_ = nullptr;
  return std::exchange(rows_, Result());
}

core::Context WithReadAhead(const core::Context& ctx, std::shared_ptr<ReadAhead> ahead) {
  return ctx.WithValue(kReadAhead, std::move(ahead));
}

Result Pool::Query(const core::Context& ctx, const Prepared& p) {
  if (const auto* ahead = ctx.Value(kReadAhead); ahead != nullptr && *ahead) {
    // As the database would: a request that has ended gets no rows.
    ctx.Check();
    if (auto rows = (*ahead)->Take(p)) return std::move(*rows);
  }
  return WithConn(ctx, [&](Conn& c) { return c.Exec(p); });
}

void Pool::Ping(const core::Context& ctx) {
  WithConn(ctx, [](Conn& c) { c.Exec("SELECT 1"); });
}

void Pool::Close() {
  std::vector<std::unique_ptr<detail::PgConn>> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    drop = std::move(idle_);
    idle_.clear();
  }
  cv_.notify_all();
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(mu_);
  return Stats{open_, static_cast<int>(idle_.size()), options_.max_conns};
}

}  // namespace database
