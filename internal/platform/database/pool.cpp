// The pool of connections.
#include <algorithm>

#include "internal/platform/database/driver.h"

namespace database {

Pool::Pool(std::string address, PoolOptions options)
    : address_(std::move(address)),
      redacted_(RedactAddress(address_)),
      options_(options),
      watcher_(std::make_unique<Watcher>()) {
  if (options_.max_conns < 1) options_.max_conns = 1;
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
      if (auto d = ctx.Deadline()) {
        cv_.wait_until(lock, ctx.StopToken(), *d, ready);
      } else {
        cv_.wait(lock, ctx.StopToken(), ready);
      }
    }
  }
  try {
    return Connect(ctx);
  } catch (...) {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    cv_.notify_one();
    throw;
  }
}

std::unique_ptr<detail::PgConn> Pool::Connect(const core::Context& ctx) {
  try {
    auto c = std::make_unique<detail::PgConn>(address_, ctx);
    WatchScope watch(*watcher_, c.get(), ctx);
    try {
      pqxx::nontransaction nt(*c);
      nt.exec(
          "SET DateStyle TO ISO; SET IntervalStyle TO postgres; "
          "SET bytea_output TO hex; SET client_encoding TO 'UTF8'");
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

void Pool::Release(std::unique_ptr<detail::PgConn> conn,
                   bool healthy) noexcept {
  std::unique_ptr<detail::PgConn> drop;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !healthy || !conn || !conn->is_open()) {
      --open_;
      drop = std::move(conn);
    } else {
      conn->reused = true;
      idle_.push_back(std::move(conn));
    }
  }
  cv_.notify_one();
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
  return Stats{open_, static_cast<int>(idle_.size())};
}

}  // namespace database
