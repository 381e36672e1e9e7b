/*
 * Runs Store against a real PostgreSQL database: a test puts rows in place with raw SQL or through
 * Setup, calls the store, then checks the returned value or error kind and often the rows left
 * behind. The fixture empties the user, credential, acceptance and binding tables before every
 * test, so each starts from a first-run state; other tables are created by the tests that need
 * them. The user id and session version that Setup returns are the input to the session, terms and
 * password calls. Time comes from a fake clock that moves only when a test advances it.
 */
#include "platform/localadmin/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/localadmin/testdb.h"
#include "tests/matchers/error_kind.h"

namespace localadmin {
namespace {

using std::chrono::seconds;

// Long enough to pass the password rules, unlike "short", so a refusal of a call that uses it
// comes from the state under test.
constexpr const char* kPassword = "first password";

// Adds SQL shortcuts, a context and a clock to the database fixture; the store itself is built in
// each test, since the options differ.
class StoreTest : public testdb::AdminSuite {
 protected:
  // Returns column 0 of a one-row query, so it also serves for single values: Lifecycle reads a
  // session version and a number of seconds through it.
  int64_t Count(const std::string& sql) {
    return Pool().WithConn(ctx_, [&](database::Conn& c) {
      return c.QueryOne(sql).Int64(0);
    });
  }
  void Exec(const std::string& sql) {
    Pool().WithConn(ctx_, [&](database::Conn& c) { c.Exec(sql); });
  }

  core::Context ctx_;
  // Stands still between calls to Advance, which makes the time differences the store writes
  // exact.
  core::FakeClock clock_{core::Time(seconds(1797465600))};
};

// One long test, because each step needs the state left by the one before: the session version
// goes 1 after setup, 2 after the first password change and 3 after the second.
TEST_F(StoreTest, Lifecycle) {
  Store store(Pool(), clock_);
  AccessStatus st = store.Status(ctx_);
  EXPECT_EQ(st.State, "SETUP_REQUIRED");
  EXPECT_EQ(st.CompanyAccessStage, "LOCAL");
  EXPECT_FALSE(st.Hostname);
  EXPECT_FALSE(st.CloudState);
  EXPECT_EQ(st.TermsVersion, "2026-11-01");
  EXPECT_TRUE(st.TermsURL.starts_with("https://"));
  EXPECT_TRUE(st.TermsURL.ends_with("/legal/orvalen/2026-11-01.html"));
  EXPECT_THAT([&] { store.Authenticate(ctx_, kPassword); }, bhtest::ThrowsKind(ErrSetupRequired));
  // The refused password must leave nothing behind; the Setup that follows on the same store would
  // otherwise not succeed.
  EXPECT_THAT([&] { store.Setup(ctx_, "short"); }, bhtest::ThrowsKind(ErrInvalidPassword));

  Principal p = store.Setup(ctx_, kPassword);
  EXPECT_FALSE(p.UserID.IsNil());
  EXPECT_EQ(p.SessionVersion, 1);
  EXPECT_TRUE(p.TermsAcceptanceRequired);
  const std::string id = p.UserID.String();
  // Matching on the returned id proves that the principal names the stored row; the count over the
  // whole table then proves that it is the only one.
  EXPECT_EQ(Count("SELECT count(*) FROM local_users WHERE id = '" + id +
                  "' AND external_subject = 'local:admin' AND display_name = "
                  "'admin' AND local_role = 'ADMIN' AND is_active AND "
                  "is_system_administrator"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM local_users"), 1);
  // Reads the version itself, not a count: the expected 1 is the first session version, found only
  // if the stored text has the Argon2id prefix.
  EXPECT_EQ(Count("SELECT session_version FROM local_admin_credentials "
                  "WHERE password_hash LIKE '$argon2id$%'"),
            1);
  // Setup writes the acceptance row at once with accepted_at NULL, so pending terms are a row
  // waiting for its time, not a missing row.
  EXPECT_EQ(Count("SELECT count(*) FROM local_admin_terms_acceptances WHERE "
                  "accepted_at IS NULL AND document_version = '2026-11-01'"),
            1);
  EXPECT_EQ(store.Status(ctx_).State, "LOGIN_REQUIRED");

  // A different password is used on purpose: the login with kPassword further down shows that the
  // refused setup did not replace the hash.
  EXPECT_THAT([&] { store.Setup(ctx_, "other password"); }, bhtest::ThrowsKind(ErrAlreadyConfigured));
  EXPECT_EQ(Count("SELECT count(*) FROM local_users"), 1);

  EXPECT_THAT([&] { store.Authenticate(ctx_, "wrong password"); }, bhtest::ThrowsKind(ErrInvalidCredentials));
  Principal a = store.Authenticate(ctx_, kPassword);
  EXPECT_EQ(a.UserID, p.UserID);
  EXPECT_EQ(a.SessionVersion, 1);
  EXPECT_TRUE(a.TermsAcceptanceRequired);

  // Pending terms do not end a session; they come back as a flag, and the caller decides what to
  // hold back.
  EXPECT_TRUE(store.ValidateSession(ctx_, p.UserID, 1).TermsAcceptanceRequired);
  // The version must be equal, not merely recent: 2 is refused while the stored version is 1.
  EXPECT_THAT([&] { store.ValidateSession(ctx_, p.UserID, 2); }, bhtest::ThrowsKind(ErrUnauthenticated));
  EXPECT_THAT([&] { store.ValidateSession(ctx_, core::Uuid::New(), 1); }, bhtest::ThrowsKind(ErrUnauthenticated));
  EXPECT_TRUE(store.TermsAcceptanceRequired(ctx_, p.UserID));

  // Accepting twice succeeds and keeps the first time.
  EXPECT_THAT([&] { store.AcceptTerms(ctx_, p.UserID, 2); }, bhtest::ThrowsKind(ErrUnauthenticated));
  clock_.Advance(seconds(60));
  store.AcceptTerms(ctx_, p.UserID, 1);
  clock_.Advance(seconds(60));
  store.AcceptTerms(ctx_, p.UserID, 1);
  // With setup at T, the first acceptance falls at T+60 and the second at T+120. A difference of
  // 60 shows that the second call left the time alone; an overwrite would give 120.
  EXPECT_EQ(Count("SELECT extract(epoch FROM accepted_at - required_at)::bigint "
                  "FROM local_admin_terms_acceptances"),
            60);
  EXPECT_FALSE(store.TermsAcceptanceRequired(ctx_, p.UserID));
  EXPECT_FALSE(store.ValidateSession(ctx_, p.UserID, 1).TermsAcceptanceRequired);

  // Password change.
  EXPECT_THAT([&] {
    store.ChangePassword(ctx_, p.UserID, 1, "wrong password", "second password");
  }, bhtest::ThrowsKind(ErrInvalidCredentials));
  EXPECT_THAT([&] {
    store.ChangePassword(ctx_, p.UserID, 1, kPassword, "short");
  }, bhtest::ThrowsKind(ErrInvalidPassword));
  // The current password is right here, so the refusal comes from the session version alone. None
  // of the three refused changes may raise the version, as the next call still passes 1.
  EXPECT_THAT([&] {
    store.ChangePassword(ctx_, p.UserID, 2, kPassword, "second password");
  }, bhtest::ThrowsKind(ErrUnauthenticated));
  // Raising the version from 1 to 2 is what ends the older sessions; the returned principal
  // carries the new version so that its caller can stay signed in. The terms acceptance survives
  // the change.
  Principal c = store.ChangePassword(ctx_, p.UserID, 1, kPassword, "second password");
  EXPECT_EQ(c.SessionVersion, 2);
  EXPECT_FALSE(c.TermsAcceptanceRequired);
  EXPECT_THAT([&] { store.ValidateSession(ctx_, p.UserID, 1); }, bhtest::ThrowsKind(ErrUnauthenticated));
  EXPECT_EQ(store.ValidateSession(ctx_, p.UserID, 2).SessionVersion, 2);
  EXPECT_THAT([&] { store.Authenticate(ctx_, kPassword); }, bhtest::ThrowsKind(ErrInvalidCredentials));
  EXPECT_EQ(store.Authenticate(ctx_, "second password").SessionVersion, 2);
  // The same password again is allowed.
  EXPECT_EQ(store.ChangePassword(ctx_, p.UserID, 2, "second password",
                                 "second password")
                .SessionVersion,
            3);
}

// A user who is not the local administrator means the installation already has company data, so
// first-run setup is closed.
TEST_F(StoreTest, BindingRequired) {
  Exec("INSERT INTO local_users (id, external_subject, display_name, local_role, "
       "created_at, updated_at) VALUES (gen_random_uuid(), 'sub', 'member', "
       "'MEMBER', now(), now())");
  Store store(Pool(), clock_);
  EXPECT_EQ(store.Status(ctx_).State, "BINDING_REQUIRED");
  EXPECT_THAT([&] { store.Setup(ctx_, kPassword); }, bhtest::ThrowsKind(ErrSetupNotAllowed));
  // With setup closed, a login answers as for a wrong password, not with ErrSetupRequired, which
  // would point to a step that is refused.
  EXPECT_THAT([&] { store.Authenticate(ctx_, kPassword); }, bhtest::ThrowsKind(ErrInvalidCredentials));
  EXPECT_EQ(Count("SELECT count(*) FROM local_users"), 1);

  // An inactive "SYSTEM" row is not a user of the company.
  Exec("DELETE FROM local_users");
  // The member had to be deleted first, since that row alone would keep the state at
  // BINDING_REQUIRED.
  Exec("INSERT INTO local_users (id, external_subject, display_name, local_role, "
       "is_active, created_at, updated_at) VALUES (gen_random_uuid(), 'sys', "
       "'system', 'SYSTEM', false, now(), now())");
  EXPECT_EQ(store.Status(ctx_).State, "SETUP_REQUIRED");
}

// One row in a listed table closes setup even though there are no users at all.
TEST_F(StoreTest, BusinessDataRequiresBinding) {
  // Reset does not know this table, so the test creates and drops it itself.
  Exec("CREATE TABLE IF NOT EXISTS bh_business (id int)");
  Exec("INSERT INTO bh_business VALUES (1)");
  Store store(Pool(), clock_, {.business_tables = {"public.bh_business"}});
  EXPECT_EQ(store.Status(ctx_).State, "BINDING_REQUIRED");
  EXPECT_THAT([&] { store.Setup(ctx_, kPassword); }, bhtest::ThrowsKind(ErrSetupNotAllowed));
  Exec("DROP TABLE bh_business");
  // The constructor refuses the name, before any method has run a query with it.
  EXPECT_THROW(Store(Pool(), clock_, {.business_tables = {"x; DROP TABLE y"}}),
               core::Error);
}

// An administrator row that exists before setup is completed in place: the id stays the same and
// no second user is added.
TEST_F(StoreTest, PreparedAdministratorRow) {
  core::Uuid id = core::Uuid::New();
  Exec("INSERT INTO local_users (id, external_subject, display_name, local_role, "
       "is_system_administrator, created_at, updated_at) VALUES ('" +
       id.String() + "', 'local:admin', 'Chief', 'ADMIN', true, now(), now())");
  // Names neither password_hash nor session_version, which leaves both at their column defaults.
  // The same insert with a session_version of 2 is one of the inconsistent states in the next
  // test.
  Exec("INSERT INTO local_admin_credentials (user_id, created_at, updated_at) "
       "VALUES ('" + id.String() + "', '2026-01-01Z', '2026-01-01Z')");
  Store store(Pool(), clock_);
  EXPECT_EQ(store.Status(ctx_).State, "SETUP_REQUIRED");
  EXPECT_THAT([&] { store.Authenticate(ctx_, kPassword); }, bhtest::ThrowsKind(ErrSetupRequired));
  Principal p = store.Setup(ctx_, kPassword);
  EXPECT_EQ(p.UserID, id);
  EXPECT_EQ(Count("SELECT count(*) FROM local_users"), 1);
  EXPECT_EQ(store.Authenticate(ctx_, kPassword).UserID, id);
}

// Rows that contradict each other must stop all three entry points with the same error, so that
// neither a setup nor a login builds on them.
TEST_F(StoreTest, InconsistentStates) {
  core::Uuid id = core::Uuid::New();
  const std::string admin =
      "INSERT INTO local_users (id, external_subject, display_name, local_role, "
      "is_system_administrator, created_at, updated_at) VALUES ('" +
      id.String() + "', 'local:admin', 'admin', 'ADMIN', true, now(), now())";
  // A real hash, so that the cases using it fail for their version or inactive user and not for
  // the form of the hash.
  const std::string hash = HashPassword(kPassword);
  struct Case {
    const char* name;
    std::vector<std::string> sql;
  };
  const Case cases[] = {
      {"administrator without credential", {admin}},
      {"hash that does not parse",
       {admin, "INSERT INTO local_admin_credentials (user_id, password_hash, "
               "session_version, created_at, updated_at) VALUES ('" +
                   id.String() + "', '$argon2id$v=19$m=65536,t=2,p=4$x$y', 1, "
                   "now(), now())"}},
      {"hash with version 0",
       {admin, "INSERT INTO local_admin_credentials (user_id, password_hash, "
               "session_version, created_at, updated_at) VALUES ('" +
                   id.String() + "', '" + hash + "', 0, now(), now())"}},
      {"no hash with version 2",
       {admin, "INSERT INTO local_admin_credentials (user_id, session_version, "
               "created_at, updated_at) VALUES ('" +
                   id.String() + "', 2, now(), now())"}},
      {"credential of an inactive administrator",
       {admin, "UPDATE local_users SET is_active = false",
        "INSERT INTO local_admin_credentials (user_id, password_hash, "
        "session_version, created_at, updated_at) VALUES ('" +
            id.String() + "', '" + hash + "', 1, now(), now())"}},
  };
  Store store(Pool(), clock_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases insert the same user id, so the rows of the case before must be gone first.
    Reset();
    for (const auto& sql : c.sql) Exec(sql);
    EXPECT_THAT([&] { store.Status(ctx_); }, bhtest::ThrowsKind(ErrInconsistentState));
    EXPECT_THAT([&] { store.Setup(ctx_, kPassword); }, bhtest::ThrowsKind(ErrInconsistentState));
    EXPECT_THAT([&] { store.Authenticate(ctx_, kPassword); }, bhtest::ThrowsKind(ErrInconsistentState));
  }
}

// An acceptance row counts only with the matching digest. Against another digest AcceptTerms
// throws, while TermsAcceptanceRequired does not throw and keeps answering true.
TEST_F(StoreTest, ForeignTermsDigestIsInconsistent) {
  Store store(Pool(), clock_);
  Principal p = store.Setup(ctx_, kPassword);
  Exec("UPDATE local_admin_terms_acceptances SET document_sha256 = repeat('0', 64)");
  EXPECT_THAT([&] { store.AcceptTerms(ctx_, p.UserID, 1); }, bhtest::ThrowsKind(ErrInconsistentState));
  EXPECT_TRUE(store.TermsAcceptanceRequired(ctx_, p.UserID));
}

// Covers the two points where first-run data can fail: inside the transaction, where nothing is
// kept, and after the commit, where the administrator stays.
TEST_F(StoreTest, InitialDataHook) {
  // A failing hook rolls the whole setup back.
  Store failing(Pool(), clock_,
                {.install_initial_data = [](const core::Context&,
                                            database::Tx& tx) -> SetupFinaliser {
                  // Runs a statement first, so the rollback is tested on a transaction the hook
                  // has already used.
                  tx.Exec("SELECT 1");
                  throw core::Error("sample data failed");
                }});
  try {
    failing.Setup(ctx_, kPassword);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    // The hook's error arrives unchanged; an error from the finaliser, tested below, gets the
    // prefix "first-run setup: ".
    EXPECT_EQ(e.Text(), "sample data failed");
  }
  EXPECT_EQ(Count("SELECT count(*) FROM local_users"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM local_admin_terms_acceptances"), 0);

  // The finaliser runs after the commit and decides the answer.
  std::atomic<int> finalised{0};
  // Starts at -1, a value no count can give, so a hook that never ran cannot pass for one that saw
  // no users.
  int64_t users_seen_in_tx = -1;
  Store finalising(
      Pool(), clock_,
      {.install_initial_data = [&](const core::Context&, database::Tx& tx) {
        // The count is 1 before the commit: the administrator is inserted ahead of the hook, in
        // the same transaction, so initial data can refer to that user.
        users_seen_in_tx = tx.QueryOne("SELECT count(*) FROM local_users").Int64(0);
        return SetupFinaliser([&](const core::Error* commit_error) {
          EXPECT_EQ(commit_error, nullptr);
          finalised++;
          // Too late to undo anything: Setup reports the failure although the user is committed,
          // as the last count shows.
          throw core::Error("installer broke");
        });
      }});
  try {
    finalising.Setup(ctx_, kPassword);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Text(), "first-run setup: installer broke");
  }
  EXPECT_EQ(users_seen_in_tx, 1);
  EXPECT_EQ(finalised.load(), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM local_users"), 1);  // committed
}

// Whichever thread wins, the other two must find its result and answer ErrAlreadyConfigured,
// leaving one user.
TEST_F(StoreTest, ConcurrentSetupsRunOneAtATime) {
  Store store(Pool(), clock_);
  std::atomic<int> ok{0}, configured{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      try {
        store.Setup(core::Context(), kPassword);
        ok++;
      } catch (const core::Error& e) {
        // Another kind of core::Error is not counted, so the total of 2 below would be missed.
        // Catching it here matters, as an exception that leaves a thread's function ends the whole
        // program.
        if (e.Is(ErrAlreadyConfigured)) configured++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(configured.load(), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM local_users"), 1);
}

// A read-ahead inside the session check runs only when the session passes all
// the local chain asks of it; otherwise its tables are not touched (each run
// of the read-ahead leaves a row in read_log) and the caller reads for itself.
TEST_F(StoreTest, ReadAheadInsideTheSessionCheck) {
  // The function writes to read_log each time it runs, so the log shows whether the database ran
  // the read-ahead at all, which the returned rows alone could not prove.
  Exec("DROP TABLE IF EXISTS read_log; CREATE TABLE read_log (n int); "
       "CREATE OR REPLACE FUNCTION read_rows() RETURNS SETOF int LANGUAGE plpgsql AS "
       "'BEGIN INSERT INTO read_log VALUES (1); RETURN QUERY SELECT generate_series(1, 3); END'");
  // The function yields 1, 2, 3 and the order asks for 3, 2, 1, so a lost ordering would show in
  // the comparison.
  static const database::OrderedQuery kRows("SELECT v FROM read_rows() AS v", "v DESC");
  static const database::OrderedQuery kNone("SELECT v FROM read_rows() AS v WHERE v > 3", "v");
  // Divides by v - v, which is zero for every row, so the statement fails while it runs and not
  // when it is prepared.
  static const database::OrderedQuery kFails("SELECT 1 / (v - v) AS v FROM read_rows() AS v",
                                             "v");
  // SessionReadAhead keeps a reference to its query, so the queries must live at least as long;
  // hence they are static too and declared first.
  static const SessionReadAhead kRead(kRows), kEmpty(kNone), kFailing(kFails);
  Store store(Pool(), clock_);
  Principal p = store.Setup(ctx_, kPassword);
  // Acceptance completes the state in which everything passes; the cases below then each change
  // one thing from there.
  store.AcceptTerms(ctx_, p.UserID, 1);
  const std::string id = p.UserID.String();
  const std::string other_hash = HashPassword("other password");
  auto reads = [&] { return Count("SELECT count(*) FROM read_log"); };

  // One deviation from the signed-in state: apply makes it, undo takes it back, and read says
  // whether the log must grow.
  struct Case {
    const char* name;
    std::string apply, undo;
    const core::ErrorKind* error;  // nullptr: the session passes
    bool read;
  };
  // The order matters at the end. The last three cases have no undo: "new hash" replaces the
  // malformed one, and "new hash seen" needs both that hash and the check that has just met it.
  const Case cases[] = {
      {"signed in", "", "", nullptr, true},
      {"company pending", "INSERT INTO company_binding (installation_id, organization_id, "
       "organization_name, hostname, stage, created_at, updated_at) VALUES (gen_random_uuid(), "
       "gen_random_uuid(), 'Acme', 'acme.example.com', 'COMPANY_PENDING', now(), now())",
       "DELETE FROM company_binding", nullptr, true},
      {"company active: maintenance routes only", "INSERT INTO company_binding (installation_id, "
       "organization_id, organization_name, hostname, stage, created_at, updated_at) VALUES "
       "(gen_random_uuid(), gen_random_uuid(), 'Acme', 'acme.example.com', 'ACTIVE', now(), "
       "now())", "DELETE FROM company_binding", nullptr, false},
      {"terms pending", "UPDATE local_admin_terms_acceptances SET accepted_at = NULL",
       "UPDATE local_admin_terms_acceptances SET accepted_at = now()", nullptr, false},
      {"stale session", "UPDATE local_admin_credentials SET session_version = 2",
       "UPDATE local_admin_credentials SET session_version = 1", &ErrUnauthenticated, false},
      {"inactive user", "UPDATE local_users SET is_active = false",
       "UPDATE local_users SET is_active = true", &ErrUnauthenticated, false},
      {"not the system administrator", "UPDATE local_users SET is_system_administrator = false",
       "UPDATE local_users SET is_system_administrator = true", &ErrUnauthenticated, false},
      {"role not ADMIN", "UPDATE local_users SET local_role = 'MEMBER'",
       "UPDATE local_users SET local_role = 'ADMIN'", &ErrUnauthenticated, false},
      {"other subject", "UPDATE local_users SET external_subject = 'local:other'",
       "UPDATE local_users SET external_subject = 'local:admin'", &ErrInconsistentState, false},
      {"hash that does not parse", "UPDATE local_admin_credentials SET password_hash = "
       "'$argon2id$v=19$m=65536,t=3,p=4$x$y'", "", &ErrInconsistentState, false},
      // Well formed, but not yet seen: read after the check, then known.
      {"new hash", "UPDATE local_admin_credentials SET password_hash = '" + other_hash + "'",
       "", nullptr, false},
      {"new hash seen", "", "", nullptr, true},
  };
  store.ValidateSessionUser(ctx_, p.UserID, 1);  // this hash is now known
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.apply.empty()) Exec(c.apply);
    const int64_t before = reads();
    // Stays empty when the check throws, so the comparisons below run only for sessions that
    // passed.
    std::optional<SessionUser> got;
    try {
      got = store.ValidateSessionUser(ctx_, p.UserID, 1, &kRead);
      EXPECT_EQ(c.error, nullptr);
    } catch (const core::Error& e) {
      EXPECT_TRUE(c.error != nullptr && e.Is(*c.error)) << e.Text();
    }
    // Measured before the statement is run alone further down, which adds a log row of its own;
    // the next case takes a new starting count.
    EXPECT_EQ(reads() - before, c.read ? 1 : 0);
    if (got) {
      // The check itself answers as without the read-ahead.
      SessionUser plain = store.ValidateSessionUser(ctx_, p.UserID, 1);
      EXPECT_EQ(got->principal.TermsAcceptanceRequired, plain.principal.TermsAcceptanceRequired);
      EXPECT_EQ(got->company_access_stage, plain.company_access_stage);
      EXPECT_EQ(got->display_name, plain.display_name);
      // ASSERT and not EXPECT, because the code below dereferences the optional; the size check
      // before the loop guards the indexing in the same way.
      ASSERT_EQ(got->read_ahead.has_value(), c.read);
      if (c.read) {
        // The rows and order of the statement run alone.
        database::Result alone = Pool().Query(ctx_, kRead.Statement());
        ASSERT_EQ(got->read_ahead->size(), alone.size());
        for (size_t i = 0; i < alone.size(); ++i) {
          // One column only: the session check's own columns must not show up in the read-ahead's
          // rows.
          EXPECT_EQ((*got->read_ahead)[i].Size(), 1u);
          EXPECT_EQ((*got->read_ahead)[i].Int64(0), alone[i].Int64(0));
        }
      }
    }
    if (!c.undo.empty()) Exec(c.undo);
  }
  // A read-ahead that finds nothing gives no rows, not a row of NULLs.
  auto none = store.ValidateSessionUser(ctx_, p.UserID, 1, &kEmpty);
  ASSERT_TRUE(none.read_ahead);
  EXPECT_TRUE(none.read_ahead->empty());
  // A read-ahead that fails leaves the check as without it: the caller's own read
  // then meets the failure.
  auto failed = store.ValidateSessionUser(ctx_, p.UserID, 1, &kFailing);
  EXPECT_FALSE(failed.read_ahead);
  EXPECT_FALSE(failed.principal.TermsAcceptanceRequired);
  // The failing read must not hide the outcome of the check: a wrong version still gives
  // ErrUnauthenticated, not the division error.
  EXPECT_THAT([&] { store.ValidateSessionUser(ctx_, p.UserID, 2, &kFailing); },
              bhtest::ThrowsKind(ErrUnauthenticated));
}

// The binding's stage and hostname pass through to Status, and a missing table counts as no
// binding.
TEST_F(StoreTest, CompanyBinding) {
  Store store(Pool(), clock_);
  Exec("INSERT INTO company_binding (installation_id, organization_id, "
       "organization_name, hostname, stage, created_at, updated_at) VALUES "
       "(gen_random_uuid(), gen_random_uuid(), 'Acme', 'acme.example.com', "
       "'ACTIVE', now(), now())");
  AccessStatus st = store.Status(ctx_);
  EXPECT_EQ(st.CompanyAccessStage, "ACTIVE");
  EXPECT_EQ(st.Hostname, "acme.example.com");

  // The row still exists under the other name, so the LOCAL answer below comes from the missing
  // table and not from an empty one.
  Exec("ALTER TABLE company_binding RENAME TO company_binding_away");
  st = store.Status(ctx_);
  // Renamed back before the checks, since Reset truncates company_binding by name ahead of the
  // next test.
  Exec("ALTER TABLE company_binding_away RENAME TO company_binding");
  EXPECT_EQ(st.CompanyAccessStage, "LOCAL");
  EXPECT_FALSE(st.Hostname);
}

}  // namespace
}  // namespace localadmin
