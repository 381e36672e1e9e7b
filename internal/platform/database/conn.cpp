// Connections, statements and transactions.
#include "internal/platform/database/driver.h"

#include <cstdlib>

namespace database {

namespace detail {

// The base class receives `policy_` before that member is constructed and may only keep the
// reference. Connecting therefore waits for init() in the body, when the policy is ready.
PgConn::PgConn(const std::string& address, const core::Context& ctx)
    : pqxx::connection_base(policy_), policy_(address, ctx) {
  init();
  quiet_ = std::make_unique<QuietNotices>(*this);
}

}  // namespace detail

namespace {

// Rolling back runs after the caller's context may have ended; it gets a
// limit of its own so that a silent server cannot hold the caller.
core::Context CleanupContext() {
  return core::Context().WithTimeout(std::chrono::seconds(5));
}

// Without arguments the simple protocol runs, which also takes several
// statements at once. With arguments, bytes go as binary parameters and the
// rest as text.
template <class Call>
pqxx::result Bind(Call& call, const std::vector<Arg>& args) {
  for (const Arg& a : args) {
    if (!a.Value()) {
      // A call without an argument adds an SQL NULL, which keeps later parameters at their
      // positions.
      call();
    } else if (a.Binary()) {
      call(pqxx::binarystring(a.Value()->data(), a.Value()->size()));
    } else {
      call(*a.Value());
    }
  }
  return call.exec();
}

pqxx::result Run(detail::PgConn& conn, std::string_view sql,
                 const std::vector<Arg>& args, const Prepared* prepared = nullptr) {
  // A nontransaction sends no BEGIN or COMMIT of its own, so the ones issued by Begin, Commit and
  // Rollback are plain statements that span many calls.
  pqxx::nontransaction nt(conn);
  if (prepared != nullptr) {
    // The driver prepares a defined statement on its first run.
    if (!conn.prepared.contains(prepared->Name())) {
      conn.prepare(prepared->Name(), prepared->Sql());
      conn.prepared.insert(prepared->Name());
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    auto call = nt.prepared(prepared->Name());
#pragma GCC diagnostic pop
    return Bind(call, args);
  }
  if (args.empty()) return nt.exec(std::string(sql));
  // The parameter list is built at run time, with a binary flag per
  // parameter; libpqxx 6.4 takes that only through parameterized().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  auto call = nt.parameterized(std::string(sql));
#pragma GCC diagnostic pop
  return Bind(call, args);
}

std::atomic<std::uint64_t> next_prepared{0};

}  // namespace

// The counter is atomic and process-wide, giving bh_1, bh_2 and so on. One name thus stands for
// one SQL text on all connections, which lets Run go by the name alone.
Prepared::Prepared(std::string sql)
    : sql_(std::move(sql)), name_("bh_" + std::to_string(++next_prepared)) {}

namespace {
std::string Checked(std::string select) {
  // Any dollar sign is refused, even one inside a quoted literal.
  if (select.find('$') != std::string::npos) {
    throw core::Error(core::ErrInvalidInput, "a query read ahead takes no parameters");
  }
  return select;
}
}  // namespace

// The statement is joined from the stored members, as the parameters have been moved from by then;
// both members must stay declared ahead of `statement_`. "SELECT id FROM t" with "id" gives
// "SELECT id FROM t ORDER BY id".
OrderedQuery::OrderedQuery(std::string select, std::string order_by)
    : select_(Checked(std::move(select))),
      order_by_(std::move(order_by)),
      statement_(select_ + " ORDER BY " + order_by_) {}

Conn::Conn(Pool* pool, const core::Context& ctx)
    : pool_(pool), conn_(pool->Acquire(ctx)), ctx_(ctx) {}

Conn::~Conn() {
  // Goes first because a failed transaction refuses further statements, the unlock below included.
  // Afterwards `in_tx_` is false, and a rollback that failed has cleared `healthy_`.
  if (in_tx_) Rollback();
  if (healthy_ && !in_tx_ && session_locks_ > 0) {
    // Release session locks left held before the connection goes, so that
    // the next holder of the lock never races the server's clean-up of a
    // closed connection. The caller's context may have ended already.
    ctx_ = core::Context().WithTimeout(std::chrono::seconds(2));
    try {
      ExecArgs("SELECT pg_advisory_unlock_all()", {});
      session_locks_ = 0;
    } catch (const std::exception&) {
      healthy_ = false;  // closing the connection releases them
    }
  }
  pool_->Release(std::move(conn_), healthy_ && !in_tx_ && session_locks_ == 0);
}

// An error of the database's kinds: by its SQLSTATE when it has one (a
// class 08 state, like a broken connection, also retires the connection).
core::Error Conn::Classified(std::string text, std::string_view state, bool broken) {
  if (!state.empty()) {
    core::Error err(ErrDatabase, text + " (SQLSTATE " + std::string(state) + ")");
    err.Add(SqlStateKind(state));
    if (state.starts_with("08")) {
      err.Add(ErrConnection);
      healthy_ = false;
    }
    return err;
  }
  core::Error err(ErrDatabase, std::move(text));
  if (broken) {
    err.Add(ErrConnection);
    healthy_ = false;
  }
  return err;
}

// Turns whatever a statement threw into a core::Error and clears `healthy_` when the connection is
// lost. One that is already a core::Error passes unchanged, so errors built by Refused are not
// wrapped twice. In-doubt errors count as a broken connection, since the outcome on the server is
// unknown.
core::Error Conn::Translate(const std::exception& e) {
  if (auto* ce = dynamic_cast<const core::Error*>(&e)) return *ce;
  std::string text = pool_->Scrub(PrimaryMessage(e.what()));
  if (auto* se = dynamic_cast<const pqxx::sql_error*>(&e)) {
    return Classified(std::move(text), se->sqlstate(), false);
  }
  if (dynamic_cast<const pqxx::broken_connection*>(&e) ||
      dynamic_cast<const pqxx::in_doubt_error*>(&e)) {
    return Classified(std::move(text), "", true);
  }
  if (!conn_->is_open()) healthy_ = false;
  return Classified(std::move(text), "", false);
}

Result Conn::ExecArgs(std::string_view sql, const std::vector<Arg>& args) {
  return Execute(sql, args, nullptr);
}

Result Conn::ExecPrepared(const Prepared& p, const std::vector<Arg>& args) {
  return Execute(p.Sql(), args, &p);
}

Result Conn::Execute(std::string_view sql, const std::vector<Arg>& args,
                     const Prepared* prepared) {
  ctx_.Check();
  // Declared outside the try because the watch is destroyed before the handlers run; the inner
  // catch saves its state while it still exists.
  bool fired = false;
  try {
    WatchScope watch(*pool_->watcher_, conn_.get(), ctx_);
    try {
      // The context may have ended while the watch was being set up; checking again avoids sending
      // a statement that is already unwanted.
      ctx_.Check();
      pqxx::result r = Run(*conn_, sql, args, prepared);
      ++executed_;
      fired = watch.Fired();
      // The statement finished, but the cancel request travels separately and could still hit the
      // next statement on this connection, so the connection is not reused.
      if (fired) healthy_ = false;
      return Result(std::make_shared<detail::ResultData>(std::move(r)));
    } catch (...) {
      fired = watch.Fired();
      throw;
    }
  } catch (const pqxx::broken_connection& e) {
    // A pooled connection the server dropped while idle (a restart, say):
    // nothing was sent on it yet, so one fresh connection may take over.
    if (!fired && conn_->reused && executed_ == 0 && !in_tx_ &&
        session_locks_ == 0) {
      // The watch has ended by now, so the old connection may be destroyed. With no transaction
      // and no session locks, no state of this Conn is lost with it.
      conn_ = pool_->Connect(ctx_);
      return Execute(sql, args, prepared);
    }
    throw Failed(e, fired);
  } catch (const std::exception& e) {
    throw Failed(e, fired);
  }
}

// Appends one field in COPY's text format. Null becomes \N, while a value that consists of those
// two characters has its backslash doubled and so stays distinct; an empty value adds nothing
// after the tab. The loop copies the stretch up to the next special character, then its escape.
// Ending the line is left to the caller.
void CopyField(std::string& line, std::optional<std::string_view> value, bool first) {
  if (!first) line.push_back('\t');
  if (!value) {
    line += "\\N";
    return;
  }
  std::string_view v = *value;
  while (!v.empty()) {
    std::size_t plain = v.find_first_of("\\\t\n\r");
    line.append(v.substr(0, plain));
    if (plain == std::string_view::npos) break;
    switch (v[plain]) {
      case '\\': line += "\\\\"; break;
      case '\t': line += "\\t"; break;
      case '\n': line += "\\n"; break;
      default: line += "\\r"; break;
    }
    v.remove_prefix(plain + 1);
  }
}

// The server's answer to a COPY (or the connection's own message when there
// is none) as an error of the kinds Translate gives.
core::Error Conn::Refused(const PGresult* r) {
  PGconn* pg = conn_->Handle();
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = r != nullptr ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  return Classified(pool_->Scrub(primary != nullptr ? primary : PQerrorMessage(pg)),
                    state != nullptr ? state : "", PQstatus(pg) != CONNECTION_OK);
}

// Runs one COPY statement: once the server answers with `want`, `transfer`
// moves the data and gives the statement's own failure, if any. A failure of
// the caller's producer or consumer, which `transfer` puts in `abandoned`, is
// passed on as it is once the connection's state is settled.
template <class Transfer>
void Conn::RunCopy(const std::string& sql, int want, Transfer&& transfer) {
  ctx_.Check();
  bool fired = false;
  std::exception_ptr abandoned;
  try {
    WatchScope watch(*pool_->watcher_, conn_.get(), ctx_);
    PGconn* pg = conn_->Handle();
    std::unique_ptr<PGresult, void (*)(PGresult*)> start(PQexec(pg, sql.c_str()), PQclear);
    if (PQresultStatus(start.get()) != want) throw Refused(start.get());
    // `transfer` has to read the results to the end or clear `healthy_`; otherwise the connection
    // would still be busy with the COPY when the next statement starts.
    std::optional<core::Error> failure = transfer(pg, abandoned);
    ++executed_;
    fired = watch.Fired();
    if (fired) healthy_ = false;
    // Thrown inside the try so that it passes through Failed, which marks the transaction aborted
    // and adds the cancellation or deadline kind.
    if (failure) throw *failure;
  } catch (const std::exception& e) {
    throw Failed(e, fired);
  }
  if (abandoned) {
    // The COPY did not complete, so an open transaction can only be rolled back. The caller's
    // exception then goes on with its own type.
    if (in_tx_) aborted_ = true;
    std::rethrow_exception(abandoned);
  }
}

// Calls `next` for batches of finished lines until it returns false, and gives the row count
// reported by the server. The batch filled by the last call is sent too, and an empty batch is
// skipped without ending the copy.
std::int64_t Conn::CopyFrom(std::string_view target,
                            const std::function<bool(std::string& lines)>& next) {
  std::int64_t rows = 0;
  RunCopy("COPY " + std::string(target) + " FROM STDIN", PGRES_COPY_IN,
          [&](PGconn* pg, std::exception_ptr& abandoned) {
            std::string lines;
            for (bool more = true; more;) {
              lines.clear();
              try {
                more = next(lines);
              } catch (...) {
                abandoned = std::current_exception();
                break;
              }
              if (!lines.empty() &&
                  PQputCopyData(pg, lines.data(), static_cast<int>(lines.size())) != 1) {
                throw Refused(nullptr);
              }
            }
            // An error text makes the server fail the COPY, so the rows sent before the producer
            // threw are not kept.
            if (PQputCopyEnd(pg, abandoned ? "abandoned by the client" : nullptr) != 1) {
              throw Refused(nullptr);
            }
            std::optional<core::Error> failure;
            // Results are read until null, which is when libpq accepts the next command. The
            // failure provoked by an abandoned copy is expected and not reported, because RunCopy
            // rethrows the producer's exception instead.
            while (PGresult* r = PQgetResult(pg)) {
              if (PQresultStatus(r) == PGRES_COMMAND_OK) {
                rows += std::atoll(PQcmdTuples(r));
              } else if (!failure && !abandoned) {
                failure = Refused(r);
              }
              PQclear(r);
            }
            return failure;
          });
  return rows;
}

BinaryCopyRows::BinaryCopyRows(RowFn row) : row_(std::move(row)) {}

// Accepts the stream cut at any point. With nothing pending, rows are parsed straight from `data`
// and only the unfinished tail is copied: if 20 of 30 bytes form whole rows, 10 are kept for the
// next call. The fields passed to the row function point into the buffer being parsed, so they are
// valid only during that call.
void BinaryCopyRows::Feed(std::string_view data) {
  if (pending_.empty()) {
    std::size_t used = Parse(data);
    pending_.assign(data.substr(used));
    return;
  }
  pending_.append(data);
  std::size_t used = Parse(pending_);
  pending_.erase(0, used);
}

// To be called after the last Feed. A stream that lacks its trailer, or stops inside a row, is
// caught here, since Feed merely waits for more bytes.
void BinaryCopyRows::Finish() const {
  if (!ended_ || !pending_.empty()) Malformed();
}

void BinaryCopyRows::Malformed() {
  throw core::Error(ErrDatabase, "malformed binary copy stream");
}

namespace {

// Reads four bytes, highest first, so 00 00 01 02 gives 258; the caller makes sure they are there.
// Going through unsigned char keeps bytes from 0x80 up from being sign-extended over the others.
std::uint32_t Be32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

}  // namespace

// Consumes the header once and then whole rows, and returns how many bytes were used; the caller
// offers the rest again with more data behind it. A header or row that is cut off is not an error
// here.
std::size_t BinaryCopyRows::Parse(std::string_view b) {
  // The length is given because the signature ends in a NUL, which a plain literal conversion
  // would drop.
  static constexpr std::string_view kSignature("PGCOPY\n\377\r\n\0", 11);
  std::size_t at = 0;
  if (!header_) {
    // The fixed header is 11 signature bytes plus two 4-byte numbers, 19 in all. The second
    // number, at offset 15, is the length of an extension that is skipped; with none, the first
    // row starts at 19.
    if (b.size() < kSignature.size() + 8) return 0;
    if (b.substr(0, kSignature.size()) != kSignature) Malformed();
    std::size_t extension = Be32(b, kSignature.size() + 4);
    if (b.size() - (kSignature.size() + 8) < extension) return 0;
    at = kSignature.size() + 8 + extension;
    header_ = true;
  }
  while (at < b.size()) {
    if (ended_) Malformed();  // bytes after the trailer
    if (b.size() - at < 2) break;
    // The cast makes the count signed, so the bytes FF FF become -1, the trailer.
    auto count = static_cast<std::int16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                           static_cast<unsigned char>(b[at + 1]));
    if (count == -1) {
      ended_ = true;
      at += 2;
      continue;
    }
    if (count < 0) Malformed();
    fields_.clear();
    // `p` runs ahead while `at` stays at the row's start until the row is complete. A row of a
    // 4-byte value and a null takes 2 + 4 + 4 + 4 = 14 bytes; with 13 of them present the last
    // length is cut, and the row is parsed again from its start next time.
    std::size_t p = at + 2;
    bool whole = true;
    for (int i = 0; i < count; ++i) {
      if (b.size() - p < 4) {
        whole = false;
        break;
      }
      auto n = static_cast<std::int32_t>(Be32(b, p));
      p += 4;
      // A length of -1 is a null and has no bytes after it, whereas 0 is an empty value.
      if (n == -1) {
        fields_.emplace_back(std::nullopt);
        continue;
      }
      if (n < 0) Malformed();
      if (b.size() - p < static_cast<std::size_t>(n)) {
        whole = false;
        break;
      }
      fields_.emplace_back(b.substr(p, static_cast<std::size_t>(n)));
      p += static_cast<std::size_t>(n);
    }
    if (!whole) break;
    row_(fields_);
    at = p;
  }
  return at;
}

// Streams the query's rows to `row` as they arrive. Rows can therefore have been delivered before
// a later failure is thrown, and the caller must be ready to discard them.
void Conn::CopyTo(std::string_view query, const BinaryCopyRows::RowFn& row) {
  RunCopy("COPY (" + std::string(query) + ") TO STDOUT (FORMAT binary)", PGRES_COPY_OUT,
          [&](PGconn* pg, std::exception_ptr& abandoned) {
            BinaryCopyRows rows(row);
            while (true) {
              char* data = nullptr;
              // The zero asks for a blocking read; the watch set up by RunCopy is what ends it
              // when the context does.
              int n = PQgetCopyData(pg, &data, 0);
              if (n == -1) break;  // the copy is done; its result follows
              if (n < 0) throw Refused(nullptr);
              std::unique_ptr<char, void (*)(void*)> owned(data, PQfreemem);
              try {
                rows.Feed(std::string_view(data, static_cast<std::size_t>(n)));
              } catch (...) {
                // Covers a throwing row function and a malformed stream alike.
                abandoned = std::current_exception();
                break;
              }
            }
            std::optional<core::Error> failure;
            if (abandoned) {
              // Left mid-stream, the connection is dropped rather than
              // reused, which also ends its transaction.
              healthy_ = false;
              return failure;
            }
            while (PGresult* r = PQgetResult(pg)) {
              if (PQresultStatus(r) != PGRES_COMMAND_OK && !failure) failure = Refused(r);
              PQclear(r);
            }
            // Checked only when the server reports success; after a server error the stream is cut
            // short anyway, and that error says more.
            if (!failure) rows.Finish();
            return failure;
          });
}

// The common end of a failed statement. Counting it in `executed_` rules out the fresh-connection
// retry from then on, and `aborted_` makes a later Commit roll back. The cancellation or deadline
// kind is added to the database error instead of replacing it, so callers can test for either.
core::Error Conn::Failed(const std::exception& e, bool fired) {
  ++executed_;
  if (in_tx_) aborted_ = true;
  if (fired) healthy_ = false;
  core::Error err = Translate(e);
  if (fired || ctx_.Done()) {
    if (ctx_.Cancelled()) {
      err.Add(core::ErrCanceled);
    } else if (ctx_.DeadlinePassed()) {
      err.Add(core::ErrDeadlineExceeded);
    }
  }
  return err;
}

// More than one row is an error whether or not a row is required; no row is an error only when
// `required` is set.
std::optional<Row> Conn::OneRow(Result r, bool required) {
  if (r.size() > 1) {
    throw core::Error(ErrDatabase, "query returned more than one row");
  }
  if (r.empty()) {
    if (required) throw core::Error(ErrNoRows);
    return std::nullopt;
  }
  return r[0];
}

void Conn::Begin(const TxOptions& o) {
  if (in_tx_) throw core::Error(ErrDatabase, "transaction already open");
  std::string sql = "BEGIN ISOLATION LEVEL ";
  switch (o.isolation) {
    case Isolation::kReadCommitted:
      sql += "READ COMMITTED";
      break;
    case Isolation::kRepeatableRead:
      sql += "REPEATABLE READ";
      break;
    case Isolation::kSerializable:
      sql += "SERIALIZABLE";
      break;
  }
  sql += o.read_only ? " READ ONLY" : " READ WRITE";
  if (o.deferrable) sql += " DEFERRABLE";
  // The flags are set only after BEGIN succeeds. While `in_tx_` is still false, Execute may
  // replace a pooled connection that went stale, so a transaction can start on a fresh one.
  ExecArgs(sql, {});
  in_tx_ = true;
  aborted_ = false;
  savepoints_ = 0;
}

void Conn::Commit() {
  // PostgreSQL answers COMMIT in a failed transaction with a rollback and no error, so the loss
  // has to be reported from here.
  if (aborted_) {
    Rollback();
    throw core::Error(ErrDatabase,
                      "transaction aborted by an earlier failed statement");
  }
  // A context that ended while the transaction ran rolls it back.
  if (ctx_.Done()) {
    // Rolls back before Check throws, so the exception does not leave the transaction open.
    Rollback();
    ctx_.Check();
  }
  try {
    ExecArgs("COMMIT", {});
  } catch (...) {
    // A failed COMMIT has ended the transaction on the server.
    in_tx_ = false;
    aborted_ = false;
    throw;
  }
  in_tx_ = false;
}

// The flags are reset up front, so the object counts as out of the transaction even if the
// statement fails; in that case the connection is retired. It calls Run directly because Execute
// would first check the caller's context, which may have ended.
void Conn::Rollback() noexcept {
  in_tx_ = false;
  aborted_ = false;
  savepoints_ = 0;
  if (!healthy_) return;  // the connection is dropped, which rolls back
  try {
    WatchScope watch(*pool_->watcher_, conn_.get(), CleanupContext());
    Run(*conn_, "ROLLBACK", {}, nullptr);
    if (watch.Fired()) healthy_ = false;
  } catch (...) {
    healthy_ = false;
  }
}

void Conn::AdvisoryLock(std::int64_t key) {
  Exec("SELECT pg_advisory_lock($1::bigint)", key);
  // PostgreSQL stacks session locks: taking key 7 twice needs two unlocks, and the counter goes to
  // 2 to match. The destructor relies on it to know whether locks are left.
  ++session_locks_;
}

bool Conn::TryAdvisoryLock(std::int64_t key) {
  bool ok = QueryOne("SELECT pg_try_advisory_lock($1::bigint)", key).Bool(0);
  if (ok) ++session_locks_;
  return ok;
}

void Conn::AdvisoryUnlock(std::int64_t key) {
  bool ok = QueryOne("SELECT pg_advisory_unlock($1::bigint)", key).Bool(0);
  // The server answers false when this session does not hold the lock, and then the count stays as
  // it is.
  if (ok && session_locks_ > 0) --session_locks_;
}

std::string Tx::OpenSavepoint() {
  // Named by depth: the outermost is sp_1 and one nested in it sp_2. A released savepoint frees
  // its number for the next.
  std::string name = "sp_" + std::to_string(++conn_.savepoints_);
  conn_.ExecArgs("SAVEPOINT " + name, {});
  return name;
}

void Tx::ReleaseSavepoint(const std::string& name) {
  conn_.ExecArgs("RELEASE SAVEPOINT " + name, {});
  --conn_.savepoints_;
}

// Undoes the work since the savepoint and puts `aborted_` back to the value the caller passes in.
// Nothing is done once the transaction itself has ended.
void Tx::RollbackSavepoint(const std::string& name, bool was_aborted) noexcept {
  if (!conn_.in_tx_) return;
  try {
    WatchScope watch(*conn_.pool_->watcher_, conn_.conn_.get(),
                     CleanupContext());
    // ROLLBACK TO works even in a failed transaction but leaves the savepoint in place, hence the
    // RELEASE. Both go in one message, which the simple protocol allows as there are no arguments.
    Run(*conn_.conn_,
        "ROLLBACK TO SAVEPOINT " + name + "; RELEASE SAVEPOINT " + name, {});
    if (watch.Fired()) throw core::Error(ErrDatabase, "rollback timed out");
    --conn_.savepoints_;
    conn_.aborted_ = was_aborted;
  } catch (...) {
    // The savepoint's state is unknown now, so the whole transaction is marked as failed and
    // Commit will roll it back.
    conn_.aborted_ = true;
    if (!conn_.conn_->is_open()) conn_.healthy_ = false;
  }
}

// Held until the transaction ends, when the server releases it, so it is not counted among the
// session locks.
void Tx::AdvisoryXactLock(std::int64_t key) {
  Exec("SELECT pg_advisory_xact_lock($1::bigint)", key);
}

bool Tx::TryAdvisoryXactLock(std::int64_t key) {
  return QueryOne("SELECT pg_try_advisory_xact_lock($1::bigint)", key).Bool(0);
}

// Hashes the text to a 64-bit key on the server. Different seeds give the same text different
// keys; two texts whose hashes coincide would share one lock and merely wait for each other.
void Tx::AdvisoryXactLockText(std::string_view text, std::int64_t seed) {
  Exec("SELECT pg_advisory_xact_lock(hashtextextended($1, $2::bigint))", text,
       seed);
}

}  // namespace database
