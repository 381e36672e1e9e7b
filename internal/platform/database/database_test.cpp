#include "internal/platform/database/database.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "internal/platform/core/rfc3339.h"
#include "tests/dbtest/dbtest.h"
#include "tests/fakes/silent_listener.h"

namespace database {
namespace {

using namespace std::chrono_literals;

class DatabaseTest : public dbtest::EmptySuite {
 protected:
  database::Pool& pool() { return DbPool(); }
  core::Context ctx_;
};

TEST(AddressTest, PoolConnectsLazilyAndNeverShowsThePassword) {
  Pool pool("postgresql://app:S3cr%2Ft@127.0.0.1:1/nodb?sslmode=disable");
  EXPECT_EQ(pool.GetStats().open, 0);
  try {
    pool.Ping(core::Context());
    FAIL() << "ping succeeded";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(ErrConnection));
    EXPECT_TRUE(e.Is(ErrDatabase));
    EXPECT_EQ(e.Text().find("S3cr"), std::string::npos) << e.Text();
  }
  EXPECT_EQ(pool.GetStats().open, 0);

  // A malformed address fails at once, without quoting the password.
  try {
    Pool bad("postgresql://app:topsecret@127.0.0.1:1/x?bogus%zz=1");
    FAIL() << "accepted";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Text().find("topsecret"), std::string::npos) << e.Text();
  }
}

// A server that takes the connection and never answers: connecting stops at
// the context's deadline or cancellation, and no slot is lost.
TEST(SilentServerTest, ConnectingStopsWithTheContext) {
  fakes::SilentListener silent;
  Pool pool(silent.DatabaseUrl(), {.max_conns = 1});
  auto expect_stopped = [&](const core::Context& ctx, const core::ErrorKind& kind) {
    auto start = std::chrono::steady_clock::now();
    try {
      pool.Ping(ctx);
      ADD_FAILURE() << "ping succeeded";
    } catch (const core::Error& e) {
      EXPECT_TRUE(e.Is(kind)) << e.Text();
      EXPECT_TRUE(e.Is(ErrConnection)) << e.Text();
      EXPECT_EQ(e.Text().find("silentpw"), std::string::npos) << e.Text();
    }
    // Nothing else would end the wait; the margin is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(pool.GetStats().open, 0);
  };
  expect_stopped(core::Context().WithTimeout(300ms), core::ErrDeadlineExceeded);
  auto [cctx, cancel] = core::Context().WithCancel();
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  expect_stopped(cctx, core::ErrCanceled);
}

TEST(AddressTest, Redact) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"postgresql://rfq_app:p%40ss@127.0.0.1:15433/rfq?sslmode=disable",
       "postgresql://rfq_app:xxxxx@127.0.0.1:15433/rfq?sslmode=disable"},
      {"postgres://u@h/db", "postgres://u@h/db"},
      {"postgres://h/db?password=abc&sslmode=disable",
       "postgres://h/db?password=xxxxx&sslmode=disable"},
      {"host=h password='a b' dbname=x", "host=h password='xxxxx' dbname=x"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactAddress(c.in), c.want) << c.in;
}

TEST_F(DatabaseTest, CommitsAndRollsBackAndAlwaysReturnsTheConnection) {
  database::Pool small(DbUrl(), {.max_conns = 1});
  small.InTx(ctx_, [](Tx& tx) {
    tx.Exec("CREATE TABLE t_commit (id int PRIMARY KEY, name text)");
  });
  EXPECT_THROW(small.InTx(ctx_,
                          [](Tx& tx) {
                            tx.Exec("INSERT INTO t_commit VALUES (1, 'x')");
                            throw std::runtime_error("boom");
                          }),
               std::runtime_error);
  // With one connection, every failure above must have given it back.
  for (int i = 0; i < 3; ++i) {
    EXPECT_THROW(small.InTx(ctx_, [](Tx& tx) { tx.Exec("SELECT nonsense"); }),
                 core::Error);
  }
  int n = small.InTx(ctx_, [](Tx& tx) {
    tx.Exec("INSERT INTO t_commit VALUES (2, 'y')");
    return static_cast<int>(tx.QueryOne("SELECT count(*) FROM t_commit").Int64(0));
  });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(small.GetStats().open, 1);
  EXPECT_EQ(small.GetStats().idle, 1);
  auto row = small.InTx(ctx_, [](Tx& tx) {
    return tx.QueryRow("SELECT name FROM t_commit WHERE id = $1", 1);
  });
  EXPECT_FALSE(row.has_value());

  // An idle connection the server dropped is replaced on its first use.
  std::int64_t pid = small.WithConn(ctx_, [](Conn& c) {
    return c.QueryOne("SELECT pg_backend_pid()").Int64(0);
  });
  pool().WithConn(ctx_, [&](Conn& c) {
    c.Exec("SELECT pg_terminate_backend($1::int)", pid);
  });
  std::this_thread::sleep_for(100ms);  // let the backend go
  small.InTx(ctx_, [](Tx& tx) { tx.Exec("SELECT 1"); });
  EXPECT_EQ(small.GetStats().open, 1);

  small.Close();
  EXPECT_THROW(small.Ping(ctx_), core::Error);
}

TEST_F(DatabaseTest, SqlStatesSurviveWrapping) {
  pool().InTx(ctx_, [](Tx& tx) {
    tx.Exec(
        "CREATE TABLE t_parent (id int PRIMARY KEY);"
        "CREATE TABLE t_child (id int PRIMARY KEY, parent int REFERENCES "
        "t_parent ON DELETE RESTRICT, qty int CHECK (qty > 0))");
    tx.Exec("INSERT INTO t_parent VALUES (1)");
  });
  struct Case {
    const char* sql;
    const core::ErrorKind& kind;
    const char* state;
  } cases[] = {
      {"INSERT INTO t_parent VALUES (1)", ErrUniqueViolation, "23505"},
      {"INSERT INTO t_child VALUES (1, 9, 1)", ErrForeignKeyViolation, "23503"},
      {"INSERT INTO t_child VALUES (1, 1, 0)", ErrCheckViolation, "23514"},
      {"SELECT 'x'::int", ErrInvalidTextRepresentation, "22P02"},
      {"SELECT * FROM no_such_table", ErrUndefinedTable, "42P01"},
      {"DO $$ BEGIN RAISE EXCEPTION 'kept' USING ERRCODE = "
       "'restrict_violation'; END $$",
       ErrRestrictViolation, "23001"},
      {"DO $$ BEGIN RAISE EXCEPTION 'line is confirmed'; END $$",
       ErrRaiseException, "P0001"},
  };
  for (const Case& c : cases) {
    try {
      pool().InTx(ctx_, [&](Tx& tx) { tx.Exec(c.sql); });
      ADD_FAILURE() << c.sql;
    } catch (const core::Error& e) {
      core::Error wrapped = core::Error::Wrap("save", e);
      EXPECT_TRUE(wrapped.Is(c.kind)) << e.Text();
      EXPECT_TRUE(wrapped.Is(ErrDatabase));
      EXPECT_EQ(SqlState(wrapped), c.state) << e.Text();
    }
  }
  EXPECT_EQ(SqlState(core::Error("plain")), "");
}

TEST_F(DatabaseTest, SavepointsKeepTheOuterTransaction) {
  pool().InTx(ctx_, [](Tx& tx) {
    tx.Exec("CREATE TABLE t_sp (id int PRIMARY KEY)");
  });
  pool().InTx(ctx_, [](Tx& tx) {
    tx.Exec("INSERT INTO t_sp VALUES (1)");
    EXPECT_THROW(tx.Savepoint([](Tx& inner) {
      inner.Exec("INSERT INTO t_sp VALUES (2)");
      inner.Exec("INSERT INTO t_sp VALUES (1)");  // duplicate
    }),
                 core::Error);
    int got = tx.Savepoint([](Tx& inner) {
      inner.Exec("INSERT INTO t_sp VALUES (3)");
      return 3;
    });
    EXPECT_EQ(got, 3);
  });
  auto ids = pool().InTx(ctx_, [](Tx& tx) {
    return tx.QueryOne("SELECT array_agg(id ORDER BY id)::text[] FROM t_sp")
        .TextArray(0);
  });
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "3"}));

  // A failure swallowed without a savepoint must not be reported as committed.
  try {
    pool().InTx(ctx_, [](Tx& tx) {
      tx.Exec("INSERT INTO t_sp VALUES (4)");
      try {
        tx.Exec("INSERT INTO t_sp VALUES (1)");
      } catch (const core::Error&) {
      }
    });
    ADD_FAILURE() << "commit reported success";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(ErrDatabase));
  }
  auto four = pool().InTx(ctx_, [](Tx& tx) {
    return tx.QueryRow("SELECT 1 FROM t_sp WHERE id = 4");
  });
  EXPECT_FALSE(four.has_value());
}

TEST_F(DatabaseTest, ValuesRoundTrip) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  core::Time when = core::Time(std::chrono::microseconds(1766000000123456LL));
  std::vector<std::string> tricky = {"a", "", "b,c", "q\"uote", "back\\slash",
                                     "{brace}", "NULL", " sp "};
  pool().InTx(ctx_, [&](Tx& tx) {
    Row r = tx.QueryOne(
        "SELECT $1::text, $2::bigint, $3::bigint, $4::bool, $5::text, "
        "$6::numeric(12,4), $7::bytea, $8::timestamptz, $9::text[], "
        "$10::uuid[], $11::int",
        "名稱 ✓", std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max(), true, std::nullopt, "12.34",
        Bytes(all), when, TextArray(tricky),
        TextArray({"0b9a4a36-2f1e-4c39-9d7e-1f0d2b8a7c11"}),
        std::optional<int>{});
    EXPECT_EQ(r.Text(0), "名稱 ✓");
    EXPECT_EQ(r.Int64(1), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(r.Int64(2), std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(r.Bool(3));
    EXPECT_TRUE(r.IsNull(4));
    EXPECT_EQ(r.OptText(4), std::nullopt);
    EXPECT_THROW(r.Text(4), core::Error);
    EXPECT_EQ(r.Text(5), "12.3400");
    EXPECT_EQ(r.Bytes(6), all);
    EXPECT_EQ(r.Time(7), when);
    EXPECT_EQ(r.TextArray(8), tricky);
    EXPECT_EQ(r.TextArray(9).at(0), "0b9a4a36-2f1e-4c39-9d7e-1f0d2b8a7c11");
    EXPECT_EQ(r.OptInt64(10), std::nullopt);

    core::Uuid id = core::Uuid::New();
    Row u = tx.QueryOne("SELECT $1::uuid, NULL::uuid", id);
    EXPECT_EQ(u.Uuid(0), id);
    EXPECT_EQ(u.OptUuid(1), std::nullopt);

    // Typed reads, and values that do not read as the asked type.
    Row g = tx.QueryOne(
        "SELECT 7::bigint AS n, NULL::bigint AS z, 'abc' AS s, "
        "ARRAY[['a'],['b']] AS nested, ARRAY['a', NULL] AS holey");
    EXPECT_EQ(g.Get<std::int64_t>("n"), 7);
    EXPECT_EQ(g.Get<std::optional<std::int64_t>>("z"), std::nullopt);
    EXPECT_EQ(g.Get<std::optional<std::string>>(2), "abc");
    for (auto read : std::vector<std::function<void()>>{
             [&] { g.Get<std::int64_t>("s"); },
             [&] { g.Get<bool>("s"); },
             [&] { g.Get<core::Time>("s"); },
             [&] { g.Get<core::Uuid>("s"); },
             [&] { g.Get<std::int64_t>("z"); },
             [&] { g.Get<std::vector<std::string>>("nested"); },
             [&] { g.Get<std::vector<std::string>>("holey"); },
             [&] { g.Get<std::string>(9); },
             [&] { g.Get<std::string>("missing"); },
         }) {
      try {
        read();
        ADD_FAILURE() << "read succeeded";
      } catch (const core::Error& e) {
        EXPECT_TRUE(e.Is(ErrDatabase)) << e.Text();
      }
    }

    // Times come back right whatever the session's zone.
    tx.Exec("SET LOCAL TIME ZONE 'Asia/Kolkata'");
    EXPECT_EQ(tx.QueryOne("SELECT $1::timestamptz AS t", when).Time("t"), when);
  });

  // Every RFC 3339 year, and the years just outside that an offset reaches,
  // in any session zone (old dates come back in local mean time).
  for (const char* zone : {"UTC", "Asia/Taipei", "America/Los_Angeles"}) {
    for (const char* text : {"0001-01-01T00:00:00Z", "0000-12-31T23:00:00.123456Z",
                             "-0001-06-01T00:00:00Z", "1600-02-29T12:00:00.5Z",
                             "2300-01-01T00:00:00Z", "9999-12-31T23:59:59.999999Z",
                             "10000-01-01T23:58:00Z"}) {
      SCOPED_TRACE(std::string(zone) + " " + text);
      // Years outside 0000..9999 are reached from the edge ones by an offset.
      core::Time t;
      std::string_view sv = text;
      if (sv.starts_with("-0001")) {
        t = core::ParseRFC3339("0000-06-01T00:00:00Z").instant - std::chrono::days(366);
      } else if (sv.starts_with("10000")) {
        t = core::ParseRFC3339("9999-12-31T23:59:00-23:59").instant;
      } else {
        t = core::ParseRFC3339(text).instant;
      }
      pool().InTx(ctx_, [&](Tx& tx) {
        tx.Exec(std::string("SET LOCAL TIME ZONE '") + zone + "'");
        EXPECT_EQ(tx.QueryOne("SELECT $1::timestamptz AS t", t).Time("t"), t);
        // The database sees the same instant, not a shifted one.
        EXPECT_EQ(tx.QueryOne("SELECT (extract(epoch FROM $1::timestamptz) * 1000000)::bigint", t)
                      .Int64(0),
                  std::chrono::floor<std::chrono::microseconds>(t).time_since_epoch().count());
      });
    }
  }
  EXPECT_THROW(pool().InTx(ctx_,
                           [](Tx& tx) {
                             tx.Exec("SELECT $1::text", std::string("a\0b", 3));
                           }),
               core::Error);
}

TEST_F(DatabaseTest, PreparedStatementsRunOnEveryConnection) {
  static const Prepared kEcho("SELECT $1::text, length($2::bytea), count(*) FROM pg_prepared_statements");
  const std::vector<std::uint8_t> bytes = {0, 1, 0xff};
  database::Pool one(DbUrl(), {.max_conns = 1});
  // Prepared once on the connection, then run by name: the server's count of
  // prepared statements stays at one while the arguments change.
  for (std::string v : {"a", "b", ""}) {
    Row r = one.WithConn(ctx_, [&](Conn& c) { return c.QueryOne(kEcho, v, Bytes(bytes)); });
    EXPECT_EQ(r.Text(0), v);
    EXPECT_EQ(r.Int64(1), 3);
    EXPECT_EQ(r.Int64(2), 1);
  }
  EXPECT_EQ(one.InTx(ctx_, [&](Tx& tx) { return tx.QueryRow(kEcho, "t", Bytes(bytes)); })->Text(0),
            "t");
  // A second pool's connection prepares it on its own.
  database::Pool other(DbUrl(), {.max_conns = 1});
  EXPECT_EQ(other.WithConn(ctx_, [&](Conn& c) { return c.QueryOne(kEcho, "x", Bytes(bytes)); })
                .Int64(2),
            1);
  // A failure of a prepared statement is an ordinary database error.
  static const Prepared kBad("SELECT 1 / $1::int");
  try {
    one.WithConn(ctx_, [&](Conn& c) { c.Exec(kBad, 0); });
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(ErrDatabase));
  }
  EXPECT_EQ(one.WithConn(ctx_, [&](Conn& c) { return c.QueryOne(kBad, 1); }).Int64(0), 1);
}

// A statement reading two things side by side is seen as each of them: the
// views keep to their columns and rows, by position and by name.
TEST_F(DatabaseTest, ResultViewsKeepToTheirColumnsAndRows) {
  Result r = pool().WithConn(ctx_, [](Conn& c) {
    return c.Exec("SELECT v AS id, 'n' || v AS name, 10 * v AS id_x FROM generate_series(1, 3) v");
  });
  Result tail = r.Columns(1);
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail[0].Size(), 2u);
  EXPECT_EQ(tail[2].Text(0), "n3");
  EXPECT_EQ(tail[2].Int64("ID_X"), 30);  // names fold as the driver folds them
  EXPECT_THROW(tail[0].Text("id"), core::Error);  // left of the view
  EXPECT_THROW(tail[0].Text(2), core::Error);
  Result head = r.Columns(0, 1);
  EXPECT_EQ(head[1].Int64("id"), 2);
  EXPECT_THROW(head[0].Text("name"), core::Error);  // right of the view
  EXPECT_THROW(head[0].Text(1), core::Error);
  EXPECT_EQ(r.Columns(1, 1).Columns(0)[0].Size(), 1u);  // a view of a view
  Result none = head.First(0);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.begin() == none.end());
  EXPECT_THROW(none[0].Text(0), core::Error);
  EXPECT_EQ(r.First(2).size(), 2u);
  EXPECT_EQ(r.First(9).size(), 3u);
  EXPECT_EQ(r[0].Text("name"), "n1");  // the whole result is untouched
}

// Rows read ahead for a statement stand in for its first run within the
// request, and only for that statement; later runs ask the database again.
TEST_F(DatabaseTest, ReadAheadStandsInForOneRun) {
  static const OrderedQuery kCount("SELECT count(*) AS n FROM pg_class", "n");
  static const Prepared kOther("SELECT 1");
  EXPECT_EQ(kCount.Statement().Sql(), "SELECT count(*) AS n FROM pg_class ORDER BY n");
  EXPECT_THROW(OrderedQuery("SELECT $1::int", "1"), core::Error);
  Result kept = pool().WithConn(ctx_, [](Conn& c) { return c.Exec("SELECT -1 AS n"); });
  auto ahead = std::make_shared<ReadAhead>();
  core::Context ctx = WithReadAhead(ctx_, ahead);
  ahead->Keep(kCount.Statement(), kept);
  EXPECT_EQ(pool().Query(ctx, kOther)[0].Int64(0), 1);
  EXPECT_EQ(pool().Query(ctx, kCount.Statement())[0].Int64(0), -1);
  EXPECT_GT(pool().Query(ctx, kCount.Statement())[0].Int64(0), 0);
  // Without a read-ahead in the context the database answers.
  ahead->Keep(kCount.Statement(), kept);
  EXPECT_GT(pool().Query(ctx_, kCount.Statement())[0].Int64(0), 0);
  // A request that has ended gets nothing, as from the database.
  auto [ended, cancel] = ctx.WithCancel();
  cancel();
  EXPECT_THROW(pool().Query(ended, kCount.Statement()), core::Error);
}

TEST_F(DatabaseTest, PoolSizeFollowsTheMachineAndTheServer) {
  EXPECT_GE(DefaultMaxConns(), 10);
  EXPECT_LE(DefaultMaxConns(), 32);
  EXPECT_EQ(Pool(DbUrl()).GetStats().max, DefaultMaxConns());
  // Asked for more than the server offers, the pool keeps to half of the
  // slots ordinary roles get, once it has seen the server.
  database::Pool greedy(DbUrl(), {.max_conns = 100000});
  EXPECT_EQ(greedy.GetStats().max, 100000);
  int slots = static_cast<int>(
      greedy
          .WithConn(ctx_,
                    [](Conn& c) {
                      return c.QueryOne(
                          "SELECT current_setting('max_connections')::int - "
                          "current_setting('superuser_reserved_connections')::int - "
                          "COALESCE(current_setting('reserved_connections', true)::int, 0)");
                    })
          .Int64(0));
  EXPECT_EQ(greedy.GetStats().max, slots / 2);
}

TEST_F(DatabaseTest, FullPoolHandsConnectionsToWaiters) {
  database::Pool two(DbUrl(), {.max_conns = 2});
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // A lost wake-up would end in the deadline instead.
      auto ctx = ctx_.WithTimeout(20s);
      for (int i = 0; i < 25; ++i) {
        two.WithConn(ctx, [&](Conn& c) {
          int now = ++inside;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          c.Exec("SELECT 1");
          --inside;
        });
        ++done;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(done.load(), 200);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(two.GetStats().open, 2);
  // A caller that cannot get one gives up with its context.
  two.WithConn(ctx_, [&](Conn&) {
    two.WithConn(ctx_, [&](Conn&) {
      EXPECT_THROW(two.Ping(ctx_.WithTimeout(50ms)), core::Error);
    });
  });
  two.Ping(ctx_);
}

TEST_F(DatabaseTest, ContextStopsRunningQueries) {
  // Deadline.
  auto short_ctx = ctx_.WithTimeout(200ms);
  try {
    pool().InTx(short_ctx, [](Tx& tx) { tx.Exec("SELECT pg_sleep(30)"); });
    FAIL() << "query outlived its deadline";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(core::ErrDeadlineExceeded)) << e.Text();
  }
  // Cancellation from another thread, once the query runs on the server.
  auto [cctx, cancel] = ctx_.WithCancel();
  std::jthread canceller([this, cancel = cancel] {
    for (int i = 0; i < 1000; ++i) {
      bool running = pool().WithConn(ctx_, [](Conn& c) {
        return c.QueryOne(
                    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND state = 'active' AND query = 'SELECT pg_sleep(30)'")
                   .Int64(0) > 0;
      });
      if (running) break;
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  try {
    pool().WithConn(cctx, [](Conn& c) { c.Exec("SELECT pg_sleep(30)"); });
    FAIL() << "query outlived its cancellation";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(core::ErrCanceled)) << e.Text();
    EXPECT_TRUE(e.Is(ErrQueryCanceled)) << e.Text();
  }
  // A done context runs nothing; the pool still serves others.
  EXPECT_THROW(pool().Ping(cctx), core::Error);
  pool().Ping(ctx_);
}

// Rows copied in pieces arrive whole, escapes and nulls as they were; a
// refused row, or a producer that fails, copies nothing and leaves the
// connection fit for the next holder.
TEST_F(DatabaseTest, CopyFromStreamsRows) {
  database::Pool small(DbUrl(), {.max_conns = 1});
  small.InTx(ctx_, [](Tx& tx) { tx.Exec("CREATE TABLE t_copy (id int PRIMARY KEY, note text)"); });
  const std::vector<std::optional<std::string>> notes = {
      "plain", "tab\tand\nnew line\r", "back\\slash \\N \\.", std::nullopt, "", "\xe5\x90\x8d"};
  auto copied = small.InTx(ctx_, [&](Tx& tx) {
    size_t i = 0;
    return tx.CopyFrom("t_copy (id, note)", [&](std::string& lines) {
      // One row per call: rows cross the calls' boundaries whole.
      if (i == notes.size()) return false;
      CopyField(lines, std::to_string(i), true);
      CopyField(lines, notes[i] ? std::optional<std::string_view>(*notes[i]) : std::nullopt);
      lines += '\n';
      ++i;
      return true;
    });
  });
  EXPECT_EQ(copied, static_cast<std::int64_t>(notes.size()));
  small.WithConn(ctx_, [&](Conn& c) {
    auto rows = c.Exec("SELECT note FROM t_copy ORDER BY id");
    ASSERT_EQ(rows.size(), notes.size());
    for (size_t i = 0; i < notes.size(); ++i) EXPECT_EQ(rows[i].OptText(0), notes[i]) << i;
  });

  auto one_line = [](std::string text) {
    return [text, sent = false](std::string& lines) mutable {
      if (sent) return false;
      lines = text;
      sent = true;
      return true;
    };
  };
  try {
    small.InTx(ctx_, [&](Tx& tx) { tx.CopyFrom("t_copy (id, note)", one_line("0\tagain\n")); });
    ADD_FAILURE() << "a repeated key was copied";
  } catch (const core::Error& e) {
    EXPECT_EQ(SqlState(e), "23505") << e.Text();
  }
  struct Gone : std::exception {};
  EXPECT_THROW(small.InTx(ctx_,
                          [&](Tx& tx) {
                            tx.CopyFrom("t_copy (id, note)", [n = 0](std::string& lines) mutable {
                              if (n++ == 1) throw Gone();
                              lines = "100\tpartial\n";
                              return true;
                            });
                          }),
               Gone);
  EXPECT_EQ(small.WithConn(ctx_, [](Conn& c) {
              return c.QueryOne("SELECT count(*) FROM t_copy").Int64(0);
            }),
            static_cast<std::int64_t>(notes.size()));
  EXPECT_EQ(small.GetStats().open, 1);
}

// Rows copied out arrive whole with their bytes as stored (a row of several
// MiB included); a consumer that fails gets its own error back, and the
// connection it left mid-stream is not handed to the next holder.
TEST_F(DatabaseTest, CopyToStreamsRows) {
  database::Pool small(DbUrl(), {.max_conns = 1});
  using Fields = std::vector<std::optional<std::string>>;
  auto copy = [&](Tx& tx, std::string_view query) {
    std::vector<Fields> rows;
    tx.CopyTo(query, [&](std::span<const std::optional<std::string_view>> fields) {
      Fields row;
      for (const auto& f : fields) row.push_back(f ? std::optional<std::string>(*f) : std::nullopt);
      rows.push_back(std::move(row));
    });
    return rows;
  };
  auto rows = small.InTx(ctx_, [&](Tx& tx) {
    return copy(tx, "SELECT note, NULL::text FROM (VALUES (1, 'tab\tand\nnew \\ line'), "
                    "(2, ''), (3, repeat('\xc3\xa9', 3 << 20))) v(id, note) ORDER BY id");
  });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Fields{"tab\tand\nnew \\ line", std::nullopt}));
  EXPECT_EQ(rows[1], (Fields{"", std::nullopt}));
  EXPECT_EQ(rows[2][0]->size(), std::size_t{6} << 20);
  EXPECT_TRUE(small.InTx(ctx_, [&](Tx& tx) { return copy(tx, "SELECT 1 WHERE false"); }).empty());

  try {
    small.InTx(ctx_, [&](Tx& tx) { copy(tx, "SELECT nothing_here"); });
    ADD_FAILURE() << "a bad query copied";
  } catch (const core::Error& e) {
    EXPECT_EQ(SqlState(e), "42703") << e.Text();
  }
  struct Gone : std::exception {};
  EXPECT_THROW(small.InTx(ctx_,
                          [&](Tx& tx) {
                            tx.CopyTo("SELECT g FROM generate_series(1, 100000) g",
                                      [n = 0](auto) mutable {
                                        if (++n == 10) throw Gone();
                                      });
                          }),
               Gone);
  EXPECT_EQ(small.WithConn(ctx_, [](Conn& c) { return c.QueryOne("SELECT 7").Int64(0); }), 7);
}

// The reader gathers rows across pieces of any size, and refuses what is
// not a whole binary copy stream.
TEST(BinaryCopyRowsTest, PiecesAndMalformedStreams) {
  auto be = [](std::uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
  };
  const std::string header = std::string("PGCOPY\n\377\r\n\0", 11) + be(0, 4) + be(3, 4) + "ext";
  const std::string rows = be(2, 2) + be(3, 4) + "abc" + be(0xffffffff, 4) +  // "abc", NULL
                           be(1, 2) + be(0, 4) +                              // ""
                           be(1, 2) + be(5, 4) + std::string("a\0\nb\xff", 5);
  const std::string trailer = be(0xffff, 2);
  using Fields = std::vector<std::optional<std::string>>;
  const std::vector<Fields> want = {{"abc", std::nullopt}, {""}, {std::string("a\0\nb\xff", 5)}};

  auto read = [](const std::string& stream, std::size_t piece) {
    std::vector<Fields> got;
    BinaryCopyRows reader([&](std::span<const std::optional<std::string_view>> fields) {
      Fields row;
      for (const auto& f : fields) row.push_back(f ? std::optional<std::string>(*f) : std::nullopt);
      got.push_back(std::move(row));
    });
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.Feed(std::string_view(stream).substr(at, piece));
    }
    reader.Finish();
    return got;
  };
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1000}}) {
    EXPECT_EQ(read(header + rows + trailer, piece), want) << piece;
  }
  struct Bad {
    const char* what;
    std::string stream;
  } bad[] = {
      {"another signature", "PGCOPY\n\377\r\n\1" + be(0, 8) + trailer},
      {"no trailer", header + rows},
      {"a row cut short", header + rows.substr(0, 8)},
      {"bytes after the trailer", header + trailer + be(0, 2)},
      {"a negative length", header + be(1, 2) + be(0xfffffffe, 4) + trailer},
  };
  for (const Bad& b : bad) {
    EXPECT_THROW(read(b.stream, 3), core::Error) << b.what;
  }
}

TEST_F(DatabaseTest, AdvisoryLocks) {
  pool().InTx(ctx_, [&](Tx& tx) {
    tx.AdvisoryXactLock(4242);
    tx.AdvisoryXactLockText("transfer-1", 0);
    bool other = pool().InTx(ctx_, [](Tx& t2) {
      return t2.TryAdvisoryXactLock(4242);
    });
    EXPECT_FALSE(other);
  });
  EXPECT_TRUE(
      pool().InTx(ctx_, [](Tx& tx) { return tx.TryAdvisoryXactLock(4242); }));

  // A session lock left held is released when its holder gives the
  // connection back.
  pool().WithConn(ctx_, [](Conn& c) { c.AdvisoryLock(777); });
  EXPECT_TRUE(pool().WithConn(ctx_, [](Conn& c) {
    bool got = c.TryAdvisoryLock(777);
    if (got) c.AdvisoryUnlock(777);
    return got;
  }));
}

}  // namespace
}  // namespace database
