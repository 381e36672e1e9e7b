/*
 * Keeps the one local administrator in the database: the credential, its session version and the
 * acceptance of the terms. Inspect classifies the whole installation for Status, Setup and
 * Authenticate, while checks of a single session end in CheckCredential, reached through
 * ReadCredential or ValidateSessionUser. The session version links tokens to the password: Setup
 * sets it to 1 and ChangePassword raises it, so sessions with an older number stop being valid.
 * The methods that write do so in a transaction that locks the credentials table first, so what
 * they checked still holds when they write.
 */
#include "platform/localadmin/store.h"

#include <re2/re2.h>

#include <mutex>

namespace localadmin {

namespace {

constexpr std::string_view kAdminSubject = "local:admin";
constexpr std::string_view kAdminRole = "ADMIN";

// Whether the user accepted this build's terms document.
constexpr std::string_view kAcceptedSql =
    "SELECT EXISTS (SELECT 1 FROM local_admin_terms_acceptances "
    "WHERE user_id = $1::uuid AND document_version = $2 AND "
    "document_sha256 = $3 AND accepted_at IS NOT NULL)";

// The credential row joined to its user; the terms column only when asked.
std::string CredentialQuery(bool with_terms, bool lock) {
  // Readers address these columns by position: 0 to 6 here and 7 for the terms. A column added in
  // the middle would shift IsAdminRow, Inspect, CheckCredential and SessionQuery.
  std::string sql =
      "SELECT c.user_id::text, c.session_version, c.password_hash, "
      "u.is_active, u.local_role, u.is_system_administrator, "
      "u.external_subject";
  if (with_terms) {
    sql +=
        ", EXISTS (SELECT 1 FROM local_admin_terms_acceptances a "
        "WHERE a.user_id = c.user_id AND a.document_version = $2 "
        "AND a.document_sha256 = $3 AND a.accepted_at IS NOT NULL)";
  }
  sql +=
      " FROM local_admin_credentials c JOIN local_users u ON u.id = c.user_id";
  // The condition groups as (with_terms || lock). With neither, the query takes no parameter and
  // reads the whole join, which suits Inspect because it has already counted exactly one
  // credential.
  sql += with_terms || lock ? " WHERE c.user_id = $1::uuid" : "";
  // Without an OF clause this locks the joined user row as well as the credential row until the
  // transaction ends.
  if (lock) sql += " FOR UPDATE";
  return sql;
}

// Columns 3 to 6 of CredentialQuery: active, role, system administrator flag and subject. All four
// must hold.
bool IsAdminRow(const database::Row& row) {
  return row.Bool(3) && row.Text(4) == kAdminRole && row.Bool(5) &&
         row.Text(6) == kAdminSubject;
}

// Only the error for a malformed hash becomes false; others pass through, so an unrelated failure
// is not taken for bad stored data.
bool HashParses(const std::string& hash) {
  try {
    ParsePasswordHash(hash);
    return true;
  } catch (const core::Error& e) {
    if (e.Is(ErrInvalidPasswordHash)) return false;
    throw;
  }
}

// Verification where a stored hash that does not parse is an inconsistent
// configuration.
bool CheckPassword(std::string_view password, const std::string& hash) {
  try {
    return VerifyPassword(password, hash);
  } catch (const core::Error& e) {
    // A wrong password is the false result above. Translating this error lets callers tell damaged
    // stored data from a failed login.
    if (e.Is(ErrInvalidPasswordHash)) throw core::Error(ErrInconsistentState);
    throw;
  }
}

}  // namespace

// What Inspect found. user_id is set once an administrator row exists, even if no password has
// been chosen; hash is set only in the login-required state. A session_version of 0 goes with a
// missing hash.
struct Store::Inspection {
  std::string_view state;
  std::optional<core::Uuid> user_id;
  int64_t session_version = 0;
  std::optional<std::string> hash;
};

// Builds the SQL condition that tells whether a business table holds rows. Table names cannot be
// bound as parameters and are pasted into statements here and in Setup, so each must fully match
// the pattern: lower-case, with at most one schema prefix. "orders" and "sales.orders" pass;
// "Orders" and "a b" throw.
Store::Store(database::Pool& pool, const core::Clock& clock, Options options)
    : pool_(pool), clock_(clock), options_(std::move(options)) {
  static const RE2 kTableName("([a-z_][a-z0-9_]*\\.)?[a-z_][a-z0-9_]*");
  if (options_.business_tables.empty()) {
    // Inspect puts this text between parentheses in its query, so with no tables it still has to
    // be a valid boolean expression.
    business_exists_sql_ = "false";
    return;
  }
  for (const auto& name : options_.business_tables) {
    if (!RE2::FullMatch(name, kTableName)) {
      throw core::Error(core::ErrInvalidInput,
                        "invalid business table name: " + name);
    }
    // Tables a and b give "EXISTS (SELECT 1 FROM a) OR EXISTS (SELECT 1 FROM b)".
    if (!business_exists_sql_.empty()) business_exists_sql_ += " OR ";
    business_exists_sql_ += "EXISTS (SELECT 1 FROM " + name + ")";
  }
}

template <class Q>
Store::Inspection Store::Inspect(Q& q) {
  // A single statement takes the counts and the business check from one snapshot, so they cannot
  // contradict each other through a concurrent write. The third count leaves out inactive SYSTEM
  // users, which therefore do not block a first setup.
  database::Row counts = q.QueryOne(
      "SELECT (SELECT count(*) FROM local_admin_credentials), "
      "(SELECT count(*) FROM local_users WHERE is_system_administrator), "
      "(SELECT count(*) FROM local_users "
      " WHERE local_role <> 'SYSTEM' OR is_active), (" +
      business_exists_sql_ + ")");
  int64_t credentials = counts.Int64(0);
  int64_t admins = counts.Int64(1);
  int64_t users = counts.Int64(2);
  bool business = counts.Bool(3);

  Inspection out;
  // No administrator at all. Setup is open only while the installation is unused; one other user
  // or one business row already changes the answer to binding required.
  if (credentials == 0 && admins == 0) {
    out.state = users != 0 || business ? kStateBindingRequired
                                       : kStateSetupRequired;
    return out;
  }
  // Past this point there must be exactly one of each. One credential without an administrator, or
  // two administrators, is a contradiction and not a state of its own.
  if (credentials != 1 || admins != 1) throw core::Error(ErrInconsistentState);

  auto row = q.QueryRow(CredentialQuery(false, false));
  // The counts alone do not show that the credential belongs to the administrator; the joined row
  // does, because it carries that user's own flags.
  if (!row || !IsAdminRow(*row)) throw core::Error(ErrInconsistentState);
  out.user_id = core::Uuid::ParseCanonical(row->Text(0));
  out.session_version = row->Int64(1);
  out.hash = row->OptText(2);
  // Hash and version must agree: a stored hash needs version 1 or higher and a readable format, a
  // missing hash needs version 0. A row without a hash means setup is still open, but with user_id
  // filled in, which makes Setup update the row instead of inserting one.
  if (out.hash) {
    if (out.session_version < 1 || !HashParses(*out.hash)) {
      throw core::Error(ErrInconsistentState);
    }
    out.state = kStateLoginRequired;
  } else {
    if (out.session_version != 0) throw core::Error(ErrInconsistentState);
    out.state = kStateSetupRequired;
  }
  return out;
}

// The credential row of the user checked against the session version.
// Answers nothing when the session is not valid; throws ErrInconsistentState
// when the row contradicts the invariants.
template <class Q>
std::optional<Principal> Store::ReadCredential(Q& q, const core::Uuid& user_id,
                                               int64_t session_version,
                                               bool lock, std::string* hash) {
  // The locking form leaves out the terms column and binds only $1; the other form binds the terms
  // version and digest as $2 and $3. CheckCredential is given the same lock flag so that it knows
  // whether column 7 exists.
  std::optional<database::Row> row =
      lock ? q.QueryRow(CredentialQuery(false, true), user_id)
           : q.QueryRow(CredentialQuery(true, false), user_id,
                        std::string(kTermsVersion), std::string(kTermsSHA256));
  if (!row) return std::nullopt;
  return CheckCredential(*row, user_id, session_version, lock, hash);
}

// Decides whether a session still stands, and the order of the tests matters. A deactivated user,
// a lost role, a missing hash or another version gives nothing, which callers report as
// unauthenticated. Only a row that matches the session is then tested for a wrong subject or
// malformed hash, which throws. So a token with version 3 against a row at 4 is simply refused,
// whatever the state of the hash. hash_known_good skips the parse, not the other tests.
std::optional<Principal> Store::CheckCredential(const database::Row& row,
                                                const core::Uuid& user_id,
                                                int64_t session_version, bool lock,
                                                std::string* hash,
                                                bool hash_known_good) {
  if (!row.Bool(3) || row.Text(4) != kAdminRole || !row.Bool(5)) {
    return std::nullopt;
  }
  std::optional<std::string> stored = row.OptText(2);
  if (!stored || row.Int64(1) != session_version) return std::nullopt;
  if (row.Text(6) != kAdminSubject || !(hash_known_good || HashParses(*stored))) {
    throw core::Error(ErrInconsistentState);
  }
  // The hash is handed out only after all checks have passed; on any other outcome the caller's
  // string is unchanged.
  if (hash != nullptr) *hash = std::move(*stored);
  Principal p{user_id, session_version, false};
  // Column 7 is absent from the locking query, so reading it there would go past the end of the
  // row.
  if (!lock) p.TermsAcceptanceRequired = !row.Bool(7);
  return p;
}

namespace {

// The session check's columns: those of the credential query with the
// terms (0-7), then the user's own and the company's stage (8-12), then the
// stored hash's digest (13).
constexpr int kSessionColumns = 14;

std::string SessionQuery() {
  std::string sql = CredentialQuery(true, false);
  // Includes the table name because the terms subquery has a FROM of its own that comes earlier.
  // The new columns go in just before the outer FROM and so follow column 7, which keeps positions
  // 0 to 7 valid for CheckCredential.
  const std::string from = " FROM local_admin_credentials c";
  sql.insert(sql.find(from),
             ", u.display_name, u.phone, u.email, u.local_role = 'ADMIN', "
             "COALESCE((SELECT b.stage FROM company_binding b WHERE b.singleton), 'LOCAL'), "
             "encode(sha256(convert_to(c.password_hash, 'UTF8')), 'hex')");
  return sql;
}

// The session check with a read-ahead beside it. Its rows come first, then
// a marker that is NULL when it gave none, then the session's columns and
// whether the read-ahead was allowed. It is gated on a value computed once
// before it (an init plan), so its tables are not touched unless allowed.
// $4 is the token's session version, $5 the known digest, $6 the
// administrator's subject.
std::string SessionReadAheadQuery(const database::OrderedQuery& q) {
  // The left join keeps the session's row even when the read-ahead gives nothing; its columns and
  // the marker are then NULL. With several read-ahead rows the session's columns repeat on each.
  // An empty $5 equals no digest, so nothing is read ahead until a hash has been found well
  // formed.
  return "WITH s (s_user_id, s_version, s_hash, s_active, s_role, s_system_admin, "
         "s_subject, s_terms, s_display_name, s_phone, s_email, s_is_admin, s_stage, "
         "s_hash_digest) AS MATERIALIZED (" + SessionQuery() + "), "
         "g AS MATERIALIZED (SELECT s.*, (s_active AND s_role = 'ADMIN' AND s_system_admin "
         "AND s_hash IS NOT NULL AND s_version = $4::bigint AND s_subject = $6 "
         "AND s_hash_digest = $5 AND s_terms AND s_display_name IS NOT NULL "
         "AND s_phone IS NOT NULL AND s_email IS NOT NULL "
         // Once the company is active the system administrator keeps only the
         // maintenance routes, and a read-ahead serves no maintenance route.
         "AND s_stage <> 'ACTIVE') AS s_read_allowed FROM s) "
         "SELECT r.*, g.* FROM g LEFT JOIN (SELECT q.*, true AS s_read_row FROM (" +
         q.Select() + ") q WHERE (SELECT s_read_allowed FROM g)) r ON true ORDER BY " +
         q.OrderBy();
}

// The digest of the last stored hash found well formed: the same bytes need
// no second look, and a read-ahead runs only for them.
// Whether a text parses depends on the text alone, so any store may use it.
// Each thread keeps a copy, so requests share no lock; a thread without one
// takes the process's.
class KnownHash {
 public:
  // Returns a reference to the thread's own copy, so a later Set on the same thread changes what
  // the caller sees. The lock is taken only while that copy is empty.
  const std::string& Get() {
    if (mine_.empty()) {
      std::lock_guard lock(mu_);
      mine_ = shared_;
    }
    return mine_;
  }
  // Threads that already hold a copy keep their older digest. That costs them one more parse at
  // their next check, after which they store the new digest themselves.
  void Set(const std::string& digest) {
    mine_ = digest;
    std::lock_guard lock(mu_);
    shared_ = digest;
  }

 private:
  static inline std::mutex mu_;
  static inline std::string shared_;
  static inline thread_local std::string mine_;
};

}  // namespace

SessionReadAhead::SessionReadAhead(const database::OrderedQuery& query)
    : query_(query), statement_(SessionReadAheadQuery(query)) {}

// Checks a session and returns the user's details from the same row. With a read-ahead, the
// handler's own rows can come back from the same statement, saving a round trip; the session is
// judged by CheckCredential either way.
SessionUser Store::ValidateSessionUser(const core::Context& ctx,
                                       const core::Uuid& user_id,
                                       int64_t session_version,
                                       const SessionReadAhead* read_ahead) {
  static const database::Prepared kQuery(SessionQuery());
  KnownHash known_hash;
  const std::string& known = known_hash.Get();
  database::Result res;
  if (read_ahead == nullptr) {
    res = pool_.WithConn(ctx, [&](database::Conn& c) {
      return c.Exec(kQuery, user_id, std::string(kTermsVersion), std::string(kTermsSHA256));
    });
  } else {
    // The values bind in order as $1 to $6 of SessionReadAheadQuery. The retry below passes no
    // read-ahead, so it cannot come back to this branch.
    try {
      res = pool_.WithConn(ctx, [&](database::Conn& c) {
        return c.Exec(read_ahead->statement_, user_id, std::string(kTermsVersion),
                      std::string(kTermsSHA256), session_version, known,
                      std::string(kAdminSubject));
      });
    } catch (const core::Error&) {
      // A failure of the read-ahead must reach the client as the handler's own,
      // so the check runs again alone and the handler reads for itself.
      return ValidateSessionUser(ctx, user_id, session_version);
    }
  }
  // No row means this user has no credential. An empty read-ahead does not end up here, because
  // the left join still returns the session's row.
  if (res.empty()) throw core::Error(ErrUnauthenticated);
  // Without a read-ahead the session's row is the whole row; with one it
  // follows the read-ahead's columns and their marker.
  int ahead_columns = 0;
  database::Result session = res;
  if (read_ahead != nullptr) {
    // Each row holds the N read-ahead columns, the marker, 14 session columns and the allowed
    // flag, N + 16 in all. For N = 5 that is 21 columns, and 21 - 14 - 2 gives 5 back; the
    // session's columns then start at 6.
    ahead_columns = static_cast<int>(res[0].Size()) - kSessionColumns - 2;
    session = res.Columns(ahead_columns + 1);
  } else if (res.size() > 1) {
    throw core::Error(database::ErrDatabase, "query returned more than one row");
  }
  // The first row is enough: if there are more, they repeat the same session columns.
  database::Row row = session[0];
  std::optional<std::string> digest = row.OptText(13);
  // Must be computed before Set below, because known refers to the thread's copy that Set
  // overwrites.
  const bool known_good = digest && !known.empty() && *digest == known;
  std::optional<Principal> p =
      CheckCredential(row, user_id, session_version, false, nullptr, known_good);
  if (!p) throw core::Error(ErrUnauthenticated);
  // Reached only when CheckCredential has parsed the hash and accepted the row, so a malformed
  // hash is never remembered as good.
  if (!known_good && digest) known_hash.Set(*digest);
  SessionUser out;
  out.principal = *p;
  out.display_name = row.OptText(8);
  out.phone = row.OptText(9);
  out.email = row.OptText(10);
  out.is_system_administrator = row.Bool(5);
  out.is_admin = row.Bool(11);
  out.company_access_stage = row.Text(12);
  // Index 14 of the session's columns is the allowed flag, which can be NULL and then counts as
  // not allowed. When it is not true, out.read_ahead is left alone, so the caller can tell "not
  // read" from "read, no rows".
  if (read_ahead != nullptr && row.OptBool(kSessionColumns).value_or(false)) {
    database::Result rows = res.Columns(0, ahead_columns);
    // A NULL marker means the single row is only the left join's filler, so it is cut to zero rows
    // instead of being passed on as a row of NULLs.
    out.read_ahead = res[0].IsNull(ahead_columns) ? rows.First(0) : rows;
  }
  return out;
}

AccessStatus Store::Status(const core::Context& ctx) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    AccessStatus out;
    out.State = std::string(Inspect(c).state);
    out.CompanyAccessStage = "LOCAL";
    out.TermsVersion = std::string(kTermsVersion);
    out.TermsURL = std::string(kTermsURL);
    // to_regclass gives NULL for a table that does not exist, whereas a query naming it would
    // fail. The check is therefore a statement of its own, and the defaults above stand when the
    // table is absent.
    if (c.QueryOne("SELECT to_regclass('company_binding') IS NOT NULL").Bool(0)) {
      // With the table present but no binding row, the stage falls back to LOCAL and the hostname
      // stays empty.
      database::Row b = c.QueryOne(
          "SELECT COALESCE((SELECT stage FROM company_binding WHERE singleton), "
          "'LOCAL'), (SELECT hostname FROM company_binding WHERE singleton)");
      out.CompanyAccessStage = b.Text(0);
      out.Hostname = b.OptText(1);
    }
    return out;
  });
}

Principal Store::Setup(const core::Context& ctx, std::string_view password) {
  // Hashing comes before the transaction, so its cost is not paid while the table locks are held,
  // and a password it rejects touches no table.
  const std::string hash = HashPassword(password);
  Principal principal;
  SetupFinaliser finaliser;
  // Set as the last step of the transaction body. If an exception arrives with it true, the body
  // had finished and the commit is what failed.
  bool body_done = false;
  try {
    pool_.InTx(ctx, [&](database::Tx& tx) {
      // This mode conflicts with itself and with writers, while plain reads go on. Of two setups
      // at once, the second waits here, then finds the login-required state and gets
      // ErrAlreadyConfigured.
      tx.Exec("LOCK TABLE local_admin_credentials IN SHARE ROW EXCLUSIVE MODE");
      tx.Exec("LOCK TABLE local_users IN SHARE ROW EXCLUSIVE MODE");
      // Locked before Inspect, so no business row can appear between finding the installation
      // unused and the commit.
      for (const auto& name : options_.business_tables) {
        tx.Exec("LOCK TABLE " + name + " IN SHARE ROW EXCLUSIVE MODE");
      }
      Inspection st = Inspect(tx);
      if (st.state == kStateLoginRequired) {
        throw core::Error(ErrAlreadyConfigured);
      }
      if (st.state == kStateBindingRequired) {
        throw core::Error(ErrSetupNotAllowed);
      }
      const core::Time now = clock_.Now();
      core::Uuid user_id;
      // Without a user id both rows are new. With one, an administrator without a password exists
      // and only the credential is filled in. Both paths end at session version 1.
      if (!st.user_id) {
        user_id = core::Uuid::New();
        tx.Exec(
            "INSERT INTO local_users (id, external_subject, display_name, "
            "local_role, is_active, is_system_administrator, created_at, "
            "updated_at) VALUES ($1::uuid, $2, 'admin', $3, true, true, $4, $4)",
            user_id, std::string(kAdminSubject), std::string(kAdminRole), now);
        tx.Exec(
            "INSERT INTO local_admin_credentials (singleton, user_id, "
            "password_hash, session_version, created_at, updated_at) "
            "VALUES (true, $1::uuid, $2, 1, $3, $3)",
            user_id, hash, now);
      } else {
        user_id = *st.user_id;
        auto r = tx.Exec(
            "UPDATE local_admin_credentials SET password_hash = $1, "
            "session_version = 1, updated_at = $2 WHERE user_id = $3::uuid "
            "AND password_hash IS NULL AND session_version = 0",
            hash, now, user_id);
        // The WHERE clause repeats what Inspect found: no hash and version 0. Any count but one
        // means the row was not in that state, and throwing rolls everything back.
        if (r.AffectedRows() != 1) throw core::Error(ErrInconsistentState);
      }
      // Records that the terms are required but not yet accepted, which matches the true flag in
      // the returned principal.
      tx.Exec(
          "INSERT INTO local_admin_terms_acceptances (user_id, "
          "document_version, document_sha256, required_at, accepted_at) "
          "VALUES ($1::uuid, $2, $3, $4, NULL)",
          user_id, std::string(kTermsVersion), std::string(kTermsSHA256), now);
      principal = Principal{user_id, 1, true};
      // Initial data is written in the same transaction and so shares its fate. The finaliser it
      // returns is kept until the outcome of the commit is known.
      if (options_.install_initial_data) {
        finaliser = options_.install_initial_data(ctx, tx);
      }
      body_done = true;
    });
  } catch (const core::Error& e) {
    // Only a failed commit reaches the finaliser; anything earlier rolled back.
    if (!body_done || !finaliser) throw;
    // The finaliser receives the commit error. If it throws as well, its own error is reported in
    // place of that one.
    try {
      finaliser(&e);
    } catch (const core::Error& fe) {
      throw core::Error::Wrap("first-run setup", fe);
    }
    throw;  // a finaliser must not turn a failed commit into success
  }
  // A null argument tells the finaliser that the commit succeeded. An error from it still reaches
  // the caller, but the administrator is stored by then.
  if (finaliser) {
    try {
      finaliser(nullptr);
    } catch (const core::Error& fe) {
      throw core::Error::Wrap("first-run setup", fe);
    }
  }
  return principal;
}

Principal Store::Authenticate(const core::Context& ctx,
                              std::string_view password) {
  // The connection goes back to the pool before the password is checked, so hashing does not
  // occupy it.
  Inspection st = pool_.WithConn(ctx, [&](database::Conn& c) {
    return Inspect(c);
  });
  if (st.state == kStateSetupRequired) throw core::Error(ErrSetupRequired);
  if (st.state != kStateLoginRequired) throw core::Error(ErrInvalidCredentials);
  // st.hash can be dereferenced because Inspect fills it whenever it reports the login-required
  // state.
  if (!CheckPassword(password, *st.hash)) {
    throw core::Error(ErrInvalidCredentials);
  }
  // Reads the row again, since the password may have changed during the check. If the version went
  // from 3 to 4 meanwhile, the login is refused; otherwise this also fills in the terms flag.
  return ValidateSession(ctx, *st.user_id, st.session_version);
}

Principal Store::ValidateSession(const core::Context& ctx,
                                 const core::Uuid& user_id,
                                 int64_t session_version) {
  auto p = pool_.WithConn(ctx, [&](database::Conn& c) {
    return ReadCredential(c, user_id, session_version, false, nullptr);
  });
  // Only an invalid session becomes ErrUnauthenticated; an inconsistent row has already thrown its
  // own error from ReadCredential.
  if (!p) throw core::Error(ErrUnauthenticated);
  return *p;
}

bool Store::TermsAcceptanceRequired(const core::Context& ctx,
                                    const core::Uuid& user_id) {
  // Both the version and the digest of the document must match, so a changed terms document needs
  // a new acceptance. A user without any row also counts as not having accepted.
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    return !c.QueryOne(kAcceptedSql, user_id, std::string(kTermsVersion),
                       std::string(kTermsSHA256))
                .Bool(0);
  });
}

void Store::AcceptTerms(const core::Context& ctx, const core::Uuid& user_id,
                        int64_t session_version) {
  pool_.InTx(ctx, [&](database::Tx& tx) {
    // Keeps ChangePassword out until the commit, so the session version checked next cannot change
    // before the acceptance is stored.
    tx.Exec("LOCK TABLE local_admin_credentials IN SHARE ROW EXCLUSIVE MODE");
    if (!ReadCredential(tx, user_id, session_version, true, nullptr)) {
      throw core::Error(ErrUnauthenticated);
    }
    const core::Time now = clock_.Now();
    // Without a row this inserts one already accepted. A pending row with the same digest gets its
    // acceptance time. A row accepted earlier keeps its first time, and one with another digest is
    // left as it is.
    tx.Exec(
        "INSERT INTO local_admin_terms_acceptances (user_id, document_version, "
        "document_sha256, required_at, accepted_at) "
        "VALUES ($1::uuid, $2, $3, $4, $4) "
        "ON CONFLICT (user_id, document_version) DO UPDATE "
        "SET accepted_at = EXCLUDED.accepted_at "
        "WHERE local_admin_terms_acceptances.document_sha256 = "
        "EXCLUDED.document_sha256 "
        "AND local_admin_terms_acceptances.accepted_at IS NULL",
        user_id, std::string(kTermsVersion), std::string(kTermsSHA256), now);
    // The upsert changes no row both when the terms were accepted before and when the digest
    // differs. Reading the state back tells the two apart: the first passes, the second throws.
    bool accepted = tx.QueryOne(kAcceptedSql, user_id,
                                std::string(kTermsVersion),
                                std::string(kTermsSHA256))
                        .Bool(0);
    if (!accepted) throw core::Error(ErrInconsistentState);
  });
}

Principal Store::ChangePassword(const core::Context& ctx,
                                const core::Uuid& user_id,
                                int64_t session_version,
                                std::string_view current_password,
                                std::string_view new_password) {
  return pool_.InTx(ctx, [&](database::Tx& tx) {
    // Taken before the stored hash is read, so of two changes made at once the second sees the new
    // version and is refused as unauthenticated.
    tx.Exec("LOCK TABLE local_admin_credentials IN SHARE ROW EXCLUSIVE MODE");
    std::string stored;
    if (!ReadCredential(tx, user_id, session_version, true, &stored)) {
      throw core::Error(ErrUnauthenticated);
    }
    if (!CheckPassword(current_password, stored)) {
      throw core::Error(ErrInvalidCredentials);
    }
    std::string hash = HashPassword(new_password);
    // Raising the version ends the sessions that carry the old one: after a change from 3 to 4, a
    // token with 3 fails in CheckCredential. The caller needs the returned principal to sign a
    // token that is still valid.
    int64_t next = session_version + 1;
    tx.Exec(
        "UPDATE local_admin_credentials SET password_hash = $1, "
        "session_version = $2, updated_at = $3 WHERE user_id = $4::uuid",
        hash, next, clock_.Now(), user_id);
    return Principal{user_id, next, false};
  });
}

}  // namespace localadmin
