// PostgreSQL access: a lazily connecting pool, transactions with isolation
// levels and savepoints, SQLSTATE error kinds, advisory locks, and queries
// that stop when their context is cancelled or its deadline passes.
//
// Usage:
//   database::Pool pool(url);                      // parses only, connects nowhere
//   auto id = pool.InTx(ctx, [&](database::Tx& tx) {
//     tx.AdvisoryXactLockText(transfer_id, 0);
//     auto row = tx.QueryRow("SELECT id, qty::text FROM rfq.packages WHERE id = $1::uuid", id);
//     if (!row) throw core::Error(ErrNotFound);
//     std::string qty = row->Text("qty");            // numerics: read as text
//     tx.Exec("UPDATE rfq.packages SET note = $1, data = $2 WHERE id = $3::uuid",
//             std::optional<std::string>{}, database::Bytes(blob), id);
//     return row->Text(0);
//   }, {.isolation = database::Isolation::kSerializable});
//
// Arguments are always bound ($1, $2, ...). Accepted: strings (no NUL byte),
// integers, bool, nullptr/std::nullopt/empty std::optional (NULL), core::Time
// (timestamptz), database::Bytes (bytea, sent as a binary parameter),
// database::TextArray (cast it in SQL:
// $1::text[], $1::uuid[]) and any type with a String() method (UUIDs,
// decimals). Floating point is refused. A text run without arguments may
// hold several statements (DDL in tests and migrations).
//
// Errors are core::Error with kind ErrDatabase plus, for server errors, the
// SQLSTATE's kind: err.Is(database::ErrUniqueViolation), or
// database::SqlState(err) == "23505". A query stopped by the context carries
// core::ErrCanceled or core::ErrDeadlineExceeded as well. Error texts never
// hold the database password.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/uuid.h"

struct pg_result;  // the driver's result of one statement

namespace database {

// Every failure reported by this module.
inline const core::ErrorKind ErrDatabase{"database error"};
// The connection could not be made or broke.
inline const core::ErrorKind ErrConnection{"database connection failed"};
// QueryOne found no row.
inline const core::ErrorKind ErrNoRows{"no rows in result set"};
// Use after Close.
inline const core::ErrorKind ErrPoolClosed{"database pool is closed"};

// The kind of one SQLSTATE; its text is the five-character code.
const core::ErrorKind& SqlStateKind(std::string_view code);
// The SQLSTATE carried by the error, or "" when it carries none.
std::string SqlState(const core::Error& err);

inline const core::ErrorKind& ErrUniqueViolation = SqlStateKind("23505");
inline const core::ErrorKind& ErrForeignKeyViolation = SqlStateKind("23503");
inline const core::ErrorKind& ErrRestrictViolation = SqlStateKind("23001");
inline const core::ErrorKind& ErrNotNullViolation = SqlStateKind("23502");
inline const core::ErrorKind& ErrCheckViolation = SqlStateKind("23514");
inline const core::ErrorKind& ErrExclusionViolation = SqlStateKind("23P01");
inline const core::ErrorKind& ErrInvalidTextRepresentation = SqlStateKind("22P02");
inline const core::ErrorKind& ErrStringDataRightTruncation = SqlStateKind("22001");
inline const core::ErrorKind& ErrNumericValueOutOfRange = SqlStateKind("22003");
inline const core::ErrorKind& ErrInvalidDatetimeFormat = SqlStateKind("22007");
inline const core::ErrorKind& ErrDatetimeFieldOverflow = SqlStateKind("22008");
inline const core::ErrorKind& ErrSerializationFailure = SqlStateKind("40001");
inline const core::ErrorKind& ErrDeadlockDetected = SqlStateKind("40P01");
inline const core::ErrorKind& ErrUndefinedTable = SqlStateKind("42P01");
inline const core::ErrorKind& ErrUndefinedColumn = SqlStateKind("42703");
inline const core::ErrorKind& ErrUndefinedFunction = SqlStateKind("42883");
inline const core::ErrorKind& ErrSyntaxError = SqlStateKind("42601");
inline const core::ErrorKind& ErrInsufficientPrivilege = SqlStateKind("42501");
inline const core::ErrorKind& ErrObjectNotInPrerequisiteState = SqlStateKind("55000");
inline const core::ErrorKind& ErrLockNotAvailable = SqlStateKind("55P03");
inline const core::ErrorKind& ErrQueryCanceled = SqlStateKind("57014");
inline const core::ErrorKind& ErrRaiseException = SqlStateKind("P0001");
inline const core::ErrorKind& ErrReadOnlyTransaction = SqlStateKind("25006");
inline const core::ErrorKind& ErrInvalidCatalogName = SqlStateKind("3D000");
inline const core::ErrorKind& ErrDuplicateDatabase = SqlStateKind("42P04");

// The address with its password replaced by "xxxxx", for logs and texts.
std::string RedactAddress(std::string_view address);

// A bytea argument.
struct Bytes {
  explicit Bytes(std::span<const std::uint8_t> b) : data(b) {}
  explicit Bytes(std::string_view s)
      : data(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) {}
  std::span<const std::uint8_t> data;
};

// A one-dimensional array argument given as text; cast it in SQL.
struct TextArray {
  explicit TextArray(std::vector<std::string> v) : items(std::move(v)) {}
  std::vector<std::string> items;
};

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// One bound argument: text, or bytes sent in binary form; no value is SQL
// NULL.
class Arg {
 public:
  Arg(std::nullptr_t) {}
  Arg(std::nullopt_t) {}
  Arg(const char* s);
  Arg(std::string_view s);
  Arg(const std::string& s) : Arg(std::string_view(s)) {}
  Arg(bool b) : value_(b ? "true" : "false") {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Arg(I i) : value_(std::to_string(i)) {}
  template <std::floating_point F>
  Arg(F) = delete;
  Arg(core::Time t);
  Arg(const Bytes& b);
  Arg(const TextArray& a);
  template <HasString T>
  Arg(const T& t) : Arg(std::string_view(std::string(t.String()))) {}
  template <class T>
  Arg(const std::optional<T>& o) {
    if (o) *this = Arg(*o);
  }

  const std::optional<std::string>& Value() const { return value_; }
  // The value is raw bytes for a binary parameter, not text.
  bool Binary() const { return binary_; }

 private:
  std::optional<std::string> value_;
  bool binary_ = false;
};

namespace detail {
struct ResultData;  // the driver's result, kept in the sources
class PgConn;       // the driver's connection, kept in the sources
}  // namespace detail

// One row of a result; columns by position or by name. A Row keeps its
// result alive.
//
// Get<T> reads a column as T: std::string, std::int64_t, bool, core::Time
// (timestamptz, or timestamp read as UTC), core::Uuid,
// std::vector<std::uint8_t> (bytea) or std::vector<std::string> (a
// one-dimensional array of non-NULL elements, each as text). NULL fails;
// Get<std::optional<T>> reads NULL as std::nullopt. A value that does not read
// as T fails with ErrDatabase.
class Row {
 public:
  template <class T>
  T Get(int col) const;
  template <class T>
  T Get(const char* col) const;

  bool IsNull(int col) const;
  bool IsNull(const char* col) const;

  // Named forms of Get; numerics are read as text.
  std::string Text(int c) const { return Get<std::string>(c); }
  std::string Text(const char* c) const { return Get<std::string>(c); }
  std::optional<std::string> OptText(int c) const {
    return Get<std::optional<std::string>>(c);
  }
  std::optional<std::string> OptText(const char* c) const {
    return Get<std::optional<std::string>>(c);
  }
  std::int64_t Int64(int c) const { return Get<std::int64_t>(c); }
  std::int64_t Int64(const char* c) const { return Get<std::int64_t>(c); }
  std::optional<std::int64_t> OptInt64(int c) const {
    return Get<std::optional<std::int64_t>>(c);
  }
  std::optional<std::int64_t> OptInt64(const char* c) const {
    return Get<std::optional<std::int64_t>>(c);
  }
  bool Bool(int c) const { return Get<bool>(c); }
  bool Bool(const char* c) const { return Get<bool>(c); }
  std::optional<bool> OptBool(int c) const {
    return Get<std::optional<bool>>(c);
  }
  std::optional<bool> OptBool(const char* c) const {
    return Get<std::optional<bool>>(c);
  }
  core::Time Time(int c) const { return Get<core::Time>(c); }
  core::Time Time(const char* c) const { return Get<core::Time>(c); }
  std::optional<core::Time> OptTime(int c) const {
    return Get<std::optional<core::Time>>(c);
  }
  std::optional<core::Time> OptTime(const char* c) const {
    return Get<std::optional<core::Time>>(c);
  }
  core::Uuid Uuid(int c) const { return Get<core::Uuid>(c); }
  core::Uuid Uuid(const char* c) const { return Get<core::Uuid>(c); }
  std::optional<core::Uuid> OptUuid(int c) const {
    return Get<std::optional<core::Uuid>>(c);
  }
  std::optional<core::Uuid> OptUuid(const char* c) const {
    return Get<std::optional<core::Uuid>>(c);
  }
  std::vector<std::uint8_t> Bytes(int c) const {
    return Get<std::vector<std::uint8_t>>(c);
  }
  std::vector<std::uint8_t> Bytes(const char* c) const {
    return Get<std::vector<std::uint8_t>>(c);
  }
  std::vector<std::string> TextArray(int c) const {
    return Get<std::vector<std::string>>(c);
  }
  std::vector<std::string> TextArray(const char* c) const {
    return Get<std::vector<std::string>>(c);
  }

  std::size_t Size() const;

 private:
  friend class Result;
  Row(std::shared_ptr<const detail::ResultData> data, std::size_t index)
      : data_(std::move(data)), index_(index) {}

  std::shared_ptr<const detail::ResultData> data_;
  std::size_t index_ = 0;
};

class Result {
 public:
  Result() = default;
  explicit Result(std::shared_ptr<const detail::ResultData> data)
      : data_(std::move(data)) {}

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  Row operator[](std::size_t i) const { return Row(data_, i); }
  // Rows touched by INSERT, UPDATE or DELETE.
  std::size_t AffectedRows() const;

  // The same rows seen through `count` columns from `first` on (count < 0:
  // to the last), as if the statement had selected only those; for a
  // statement that reads two things side by side.
  Result Columns(int first, int count = -1) const;
  // The first n rows only.
  Result First(std::size_t n) const;

  class iterator {
   public:
    iterator(const Result* r, std::size_t i) : r_(r), i_(i) {}
    Row operator*() const { return (*r_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Result* r_;
    std::size_t i_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  std::shared_ptr<const detail::ResultData> data_;
};

enum class Isolation { kReadCommitted, kRepeatableRead, kSerializable };

struct TxOptions {
  Isolation isolation = Isolation::kReadCommitted;
  bool read_only = false;
  bool deferrable = false;
};

// Connections for a pool whose options leave the size open: two per CPU
// the process may use (request threads block on their statements), at
// least 10, at most 32.
int DefaultMaxConns();

struct PoolOptions {
  // Most connections open at once; 0 takes DefaultMaxConns(). Whatever is
  // asked, the pool keeps to half of the connection slots the server offers
  // ordinary roles, so other programs still get in.
  int max_conns = 0;
};

class Pool;
class Watcher;
class Prepared;

// Rows of a statement that another statement of the same request has read
// already, so that the request needs one round trip: the first Pool::Query
// of that statement in the request takes them instead of asking the
// database; later runs ask the database. One per request, in its context.
class ReadAhead {
 public:
  // Keeps the rows of `statement`, replacing any kept before.
  void Keep(const Prepared& statement, Result rows);
  // The kept rows when they are those of `statement`; they are gone after.
  std::optional<Result> Take(const Prepared& statement);

 private:
  std::mutex mu_;
  const Prepared* statement_ = nullptr;
  Result rows_;
};

// A child context whose Pool::Query calls look in `ahead` first.
core::Context WithReadAhead(const core::Context& ctx, std::shared_ptr<ReadAhead> ahead);

// A statement prepared on each connection the first time it runs there and
// run by name after that, for statements that run on every request. Keep it
// for the life of the program (a static); its text must not depend on input.
class Prepared {
 public:
  explicit Prepared(std::string sql);
  const std::string& Sql() const { return sql_; }
  const std::string& Name() const { return name_; }

 private:
  std::string sql_;
  std::string name_;
};

// Appends one field of a COPY text line: the value escaped, or \N for
// none; a tab before it unless it is the line's first.
void CopyField(std::string& line, std::optional<std::string_view> value, bool first = false);

// The rows of a binary COPY stream, read as its pieces arrive whatever
// their bounds; a row split across pieces is gathered first. Each row's
// fields go to `row` (none for NULL), valid for that call only.
class BinaryCopyRows {
 public:
  using RowFn = std::function<void(std::span<const std::optional<std::string_view>>)>;
  explicit BinaryCopyRows(RowFn row);
  // Throws ErrDatabase on a stream that is not a binary copy.
  void Feed(std::string_view data);
  // Throws unless the stream ended with its trailer and nothing after it.
  void Finish() const;

 private:
  [[noreturn]] static void Malformed();
  std::size_t Parse(std::string_view b);  // hands on whole rows, gives bytes used

  RowFn row_;
  std::string pending_;
  std::vector<std::optional<std::string_view>> fields_;
  bool header_ = false;
  bool ended_ = false;
};

// A query without arguments that another statement may run inside itself
// and read ahead (see ReadAhead): a SELECT without ORDER BY, the order over
// its output columns, and, prepared, the statement that runs it alone (the
// two joined by " ORDER BY "). Keep it for the life of the program.
class OrderedQuery {
 public:
  // Throws core::ErrInvalidInput for a select with a parameter sign.
  OrderedQuery(std::string select, std::string order_by);
  const std::string& Select() const { return select_; }
  const std::string& OrderBy() const { return order_by_; }
  const Prepared& Statement() const { return statement_; }

 private:
  std::string select_, order_by_;
  Prepared statement_;
};

// One pooled connection, held for the life of a Pool::WithConn call.
// Statements run outside a transaction unless InTx is used.
class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  template <class... A>
  Result Exec(std::string_view sql, const A&... args) {
    return ExecArgs(sql, {Arg(args)...});
  }
  template <class... A>
  std::optional<Row> QueryRow(std::string_view sql, const A&... args) {
    return OneRow(ExecArgs(sql, {Arg(args)...}), false);
  }
  template <class... A>
  Row QueryOne(std::string_view sql, const A&... args) {
    return *OneRow(ExecArgs(sql, {Arg(args)...}), true);
  }

  Result ExecArgs(std::string_view sql, const std::vector<Arg>& args);

  template <class... A>
  Result Exec(const Prepared& p, const A&... args) {
    return ExecPrepared(p, {Arg(args)...});
  }
  template <class... A>
  std::optional<Row> QueryRow(const Prepared& p, const A&... args) {
    return OneRow(ExecPrepared(p, {Arg(args)...}), false);
  }
  template <class... A>
  Row QueryOne(const Prepared& p, const A&... args) {
    return *OneRow(ExecPrepared(p, {Arg(args)...}), true);
  }
  Result ExecPrepared(const Prepared& p, const std::vector<Arg>& args);

  // Runs "COPY <target> FROM STDIN" (text format): `next` appends whole
  // lines to the buffer it is given (see CopyField) and returns false once
  // it has nothing more. The lines go to the server while it reads them.
  // When `next` throws, the copy is abandoned and the exception passed on.
  // Gives the number of rows copied.
  std::int64_t CopyFrom(std::string_view target,
                        const std::function<bool(std::string& lines)>& next);

  // Runs "COPY (<query>) TO STDOUT (FORMAT binary)" and hands `row` each
  // row's fields as they arrive: each column's binary form (a text column's
  // bytes as they are), none for NULL. The views last for the call only.
  // When `row` throws, the connection is dropped and the exception passed on.
  void CopyTo(std::string_view query, const BinaryCopyRows::RowFn& row);

  // Runs fn(Tx&) in a transaction on this connection; commits when fn
  // returns, rolls back when it throws.
  template <class F>
  auto InTx(F&& fn, TxOptions options = {});

  // Session-level advisory locks; a connection still holding one is closed
  // instead of going back to the pool, which releases it.
  void AdvisoryLock(std::int64_t key);
  bool TryAdvisoryLock(std::int64_t key);
  void AdvisoryUnlock(std::int64_t key);

  const core::Context& Ctx() const { return ctx_; }

 protected:
  friend class Pool;
  friend class Tx;
  // Takes a connection from the pool, waiting within the context.
  Conn(Pool* pool, const core::Context& ctx);
  ~Conn();

  std::optional<Row> OneRow(Result r, bool required);
  Result Execute(std::string_view sql, const std::vector<Arg>& args,
                 const Prepared* prepared);
  core::Error Translate(const std::exception& e);
  core::Error Failed(const std::exception& e, bool fired);
  core::Error Classified(std::string text, std::string_view state, bool broken);
  core::Error Refused(const pg_result* r);
  template <class Transfer>
  void RunCopy(const std::string& sql, int want, Transfer&& transfer);
  void Begin(const TxOptions& options);
  void Commit();
  void Rollback() noexcept;

  Pool* pool_;
  std::unique_ptr<detail::PgConn> conn_;
  core::Context ctx_;
  bool healthy_ = true;
  bool in_tx_ = false;
  bool aborted_ = false;  // a statement failed in the open transaction
  int savepoints_ = 0;
  int session_locks_ = 0;
  int executed_ = 0;  // statements sent on this connection by this holder
};

// A transaction on one connection; valid only inside the function given to
// InTx.
class Tx {
 public:
  template <class... A>
  Result Exec(std::string_view sql, const A&... args) {
    return conn_.ExecArgs(sql, {Arg(args)...});
  }
  // At most one row; more than one fails.
  template <class... A>
  std::optional<Row> QueryRow(std::string_view sql, const A&... args) {
    return conn_.OneRow(conn_.ExecArgs(sql, {Arg(args)...}), false);
  }
  // Exactly one row; none fails with ErrNoRows.
  template <class... A>
  Row QueryOne(std::string_view sql, const A&... args) {
    return *conn_.OneRow(conn_.ExecArgs(sql, {Arg(args)...}), true);
  }
  Result ExecArgs(std::string_view sql, const std::vector<Arg>& args) {
    return conn_.ExecArgs(sql, args);
  }
  template <class... A>
  Result Exec(const Prepared& p, const A&... args) {
    return conn_.ExecPrepared(p, {Arg(args)...});
  }
  template <class... A>
  std::optional<Row> QueryRow(const Prepared& p, const A&... args) {
    return conn_.OneRow(conn_.ExecPrepared(p, {Arg(args)...}), false);
  }
  template <class... A>
  Row QueryOne(const Prepared& p, const A&... args) {
    return *conn_.OneRow(conn_.ExecPrepared(p, {Arg(args)...}), true);
  }

  std::int64_t CopyFrom(std::string_view target,
                        const std::function<bool(std::string& lines)>& next) {
    return conn_.CopyFrom(target, next);
  }
  void CopyTo(std::string_view query, const BinaryCopyRows::RowFn& row) {
    conn_.CopyTo(query, row);
  }

  // Runs fn(Tx&) under a savepoint: released when fn returns, rolled back to
  // (and the exception passed on) when it throws, so the transaction can go on.
  template <class F>
  auto Savepoint(F&& fn) -> decltype(fn(std::declval<Tx&>()));

  // Transaction-scoped advisory locks, released at commit or rollback.
  void AdvisoryXactLock(std::int64_t key);
  bool TryAdvisoryXactLock(std::int64_t key);
  // Lock on hashtextextended(text, seed).
  void AdvisoryXactLockText(std::string_view text, std::int64_t seed);

  const core::Context& Ctx() const { return conn_.ctx_; }

 private:
  friend class Conn;
  explicit Tx(Conn& c) : conn_(c) {}
  std::string OpenSavepoint();
  void ReleaseSavepoint(const std::string& name);
  void RollbackSavepoint(const std::string& name, bool was_aborted) noexcept;
  Conn& conn_;
};

class Pool {
 public:
  // Parses the address (URL or key=value form) and connects nowhere; an
  // invalid address fails here.
  explicit Pool(std::string address, PoolOptions options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs fn(Tx&) in a transaction on a pooled connection.
  template <class F>
  auto InTx(const core::Context& ctx, F&& fn, TxOptions options = {}) {
    return WithConn(ctx, [&](Conn& c) {
      return c.InTx(std::forward<F>(fn), options);
    });
  }

  // Runs fn(Conn&) with one pooled connection; the connection goes back on
  // every way out.
  template <class F>
  auto WithConn(const core::Context& ctx, F&& fn)
      -> decltype(fn(std::declval<Conn&>()));

  // Runs a prepared statement that takes no arguments on a pooled
  // connection, or takes its rows from the context's read-ahead (above) when
  // another statement of the request has read them already.
  Result Query(const core::Context& ctx, const Prepared& p);

  // Checks that the database answers.
  void Ping(const core::Context& ctx);

  // Closes idle connections and refuses new work; connections in use close
  // when they come back.
  void Close();

  // Replaces the password and address in a text.
  std::string Scrub(std::string text) const;

  struct Stats {
    int open = 0;
    int idle = 0;
    int max = 0;  // the size in force
  };
  Stats GetStats() const;

 private:
  friend class Conn;
  friend class Tx;
  std::unique_ptr<detail::PgConn> Acquire(const core::Context& ctx);
  std::unique_ptr<detail::PgConn> Connect(const core::Context& ctx);
  void Release(std::unique_ptr<detail::PgConn> conn, bool healthy) noexcept;
  // Shrinks the size to half of the server's connection slots.
  void KeepWithin(int server_slots);

  std::string address_;
  std::vector<std::string> secrets_;  // password forms to scrub
  std::string redacted_;
  PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<detail::PgConn>> idle_;
  int open_ = 0;
  int waiting_ = 0;  // callers blocked in Acquire
  bool closed_ = false;
  std::unique_ptr<Watcher> watcher_;
};

// ---- template definitions ----

template <class F>
auto Conn::InTx(F&& fn, TxOptions options) {
  using R = decltype(fn(std::declval<Tx&>()));
  Begin(options);
  Tx tx(*this);
  try {
    if constexpr (std::is_void_v<R>) {
      fn(tx);
      Commit();
    } else {
      R r = fn(tx);
      Commit();
      return r;
    }
  } catch (...) {
    if (in_tx_) Rollback();
    throw;
  }
}

template <class F>
auto Tx::Savepoint(F&& fn) -> decltype(fn(std::declval<Tx&>())) {
  using R = decltype(fn(std::declval<Tx&>()));
  bool was_aborted = conn_.aborted_;
  std::string name = OpenSavepoint();
  try {
    if constexpr (std::is_void_v<R>) {
      fn(*this);
      ReleaseSavepoint(name);
    } else {
      R r = fn(*this);
      ReleaseSavepoint(name);
      return r;
    }
  } catch (...) {
    RollbackSavepoint(name, was_aborted);
    throw;
  }
}

template <class F>
auto Pool::WithConn(const core::Context& ctx, F&& fn)
    -> decltype(fn(std::declval<Conn&>())) {
  using R = decltype(fn(std::declval<Conn&>()));
  Conn c(this, ctx);
  if constexpr (std::is_void_v<R>) {
    fn(c);
  } else {
    return fn(c);
  }
}

}  // namespace database
