/*
 * Checks the ledgered client at two levels. The first tests run UsageLedgerClient against
 * in-memory doubles: a scripted model plays the provider and a recording ledger keeps each write
 * it accepts, so the order and content of the writes can be checked without a database. The
 * PostgresUsageLedgerTest cases keep the scripted model but write through PostgresUsageLedger and
 * read the rows back, so the table's own constraints take part. Where times matter, a fake clock
 * starting at kT0 supplies them and is moved by hand, which allows exact comparison.
 */
#include "platform/ai/model.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "internal/platform/database/database.h"
#include "platform/ai/ledger.h"
#include "tests/dbtest/dbtest.h"
#include "tests/matchers/error_kind.h"

namespace ai {
namespace {

using core::Uuid;

const core::Time kT0 = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1};

using bhtest::Caught;

// Makes a new logical job on each call. The default actor is random, which is enough for the
// in-memory ledger; the database tests pass an actor that exists in local_users, and the refusal
// test passes a nil one.
UsageAttribution Attribution(Uuid actor = Uuid::New()) {
  return {.actor_id = actor,
          .logical_job_id = Uuid::New(),
          .task_type = "DOCUMENT_SUGGESTIONS",
          .contract_version = "document-suggestions-v1"};
}

// The fail flags throw before anything is stored, so attempts and finals hold only writes that
// went through. The thrown texts reappear as the cause behind the client's own prefix, as in
// "create pending AI usage ledger: insert refused".
class RecordingLedger final : public UsageLedger {
 public:
  void CreatePending(const core::Context&, const UsageAttempt& a) override {
    if (fail_pending) throw core::Error("insert refused");
    attempts.push_back(a);
  }
  void Finalize(const core::Context& ctx, const UsageFinalization& f) override {
    // The context is sampled during the call, because its state afterwards would not show what the
    // closing write ran under.
    finalize_cancelled = ctx.Cancelled();
    finalize_deadline = ctx.Deadline();
    if (fail_finalize) throw core::Error("update refused");
    finals.push_back(f);
  }
  bool fail_pending = false;
  bool fail_finalize = false;
  // Starts as true so that a closing write that never ran cannot pass the check that expects
  // false.
  bool finalize_cancelled = true;
  std::optional<core::Context::SteadyTime> finalize_deadline;
  std::vector<UsageAttempt> attempts;
  std::vector<UsageFinalization> finals;
};

// A completion model that runs a scripted step.
class ScriptedModel final : public CompletionModel {
 public:
  explicit ScriptedModel(
      std::function<Completion(const core::Context&, const Target&)> step)
      : step_(std::move(step)) {}
  Completion CompleteJSON(const core::Context& ctx, std::string_view,
                          const json::Value&, std::string_view,
                          const json::Value&, const Target& t) const override {
    // Counted before the step runs, so a step that throws still counts as a contact with the
    // provider.
    ++calls;
    return step_(ctx, t);
  }
  // Mutable because the interface declares CompleteJSON const.
  mutable int calls = 0;

 private:
  std::function<Completion(const core::Context&, const Target&)> step_;
};

// Carries an input count whatever the metadata says, so the cases with unavailable or empty
// metadata show that a count alone does not decide the row's status.
Completion WithMetadata(std::string_view metadata) {
  Completion c;
  c.usage.metadata = std::string(metadata);
  c.usage.input_tokens = 5;
  return c;
}

// Each case breaks one precondition and leaves the rest valid, so a refusal can only come from
// that one. The empty attempts list and the zero call count show that the check comes before both
// the pending row and the provider call.
TEST(UsageLedgerClientTest, RefusesWithoutValidAttributionBeforeAnything) {
  struct Case {
    std::string name;
    std::optional<UsageAttribution> attribution;
    ProviderConfig config;
  };
  UsageAttribution nil_actor = Attribution(Uuid());
  UsageAttribution nil_job = Attribution();
  nil_job.logical_job_id = Uuid();
  UsageAttribution blank_task = Attribution();
  // Whitespace alone must count as blank; the contract case below covers the truly empty string.
  blank_task.task_type = " \t";
  UsageAttribution blank_contract = Attribution();
  blank_contract.contract_version = "";
  ProviderConfig ok{"OPENAI_COMPATIBLE", "m"};
  std::vector<Case> cases{
      {"missing", std::nullopt, ok},
      {"nil actor", nil_actor, ok},
      {"nil job", nil_job, ok},
      {"blank task", blank_task, ok},
      {"blank contract", blank_contract, ok},
      {"blank provider", Attribution(), {" ", "m"}},
      {"blank model", Attribution(), {"OPENAI_COMPATIBLE", ""}},
  };
  for (const auto& c : cases) {
    auto ledger = std::make_shared<RecordingLedger>();
    auto model = std::make_shared<ScriptedModel>(
        [](const core::Context&, const Target&) {
          return WithMetadata(kUsageReported);
        });
    UsageLedgerClient client(c.config, model, ledger);
    core::Context ctx;
    // The "missing" case skips this, leaving a context that carries no attribution at all, as
    // opposed to an invalid one.
    if (c.attribution) ctx = WithUsageAttribution(ctx, *c.attribution);
    auto err = Caught([&] {
      client.CompleteJSON(ctx, "s", {}, "p", {}, [](const json::Value&) {});
    });
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err->Is(ErrUsageAttribution)) << c.name;
    EXPECT_EQ(err->Text(), "AI usage attribution is required") << c.name;
    EXPECT_TRUE(ledger->attempts.empty()) << c.name;
    EXPECT_EQ(model->calls, 0) << c.name;
  }
}

// Each case scripts what the model does and what happens to the caller's context meanwhile, then
// states the row's final status and code and the error kind the caller sees. The two views may
// differ: with no metadata the caller gets a success while the row ends UNKNOWN.
TEST(UsageLedgerClientTest, OutcomeDecidesStatusAndFailureCode) {
  struct Case {
    std::string name;
    std::function<Completion(const core::Context&, const Target&)> step;
    bool cancel = false;  // the caller cancels while the model works
    bool short_deadline = false;
    std::string status;
    std::string failure_code;
    // A pointer, so that nullptr can stand for a call that must not throw.
    const core::ErrorKind* caller_kind;  // nullptr: success
  };
  // Carries two kinds at once. The provider time-out takes precedence over the caller's context:
  // even after the caller's deadline has passed, the row says MODEL_UNAVAILABLE and not
  // CONTEXT_DEADLINE_EXCEEDED.
  auto timeout = [](const core::Context&, const Target&) -> Completion {
    throw KindError(ErrModelUnavailable, ErrProviderTimeout);
  };
  // The same outer kind without a provider time-out. Here the caller's context picks the code:
  // MODEL_UNAVAILABLE while it is live, CONTEXT_DEADLINE_EXCEEDED after its deadline,
  // CONTEXT_CANCELLED after a cancel.
  auto unavailable = [](const core::Context&, const Target&) -> Completion {
    throw KindError(ErrModelUnavailable, "request failed");
  };
  std::vector<Case> cases{
      {"reported", [](auto&, auto&) { return WithMetadata(kUsageReported); },
       false, false, "SUCCEEDED", "", nullptr},
      {"unavailable usage",
       [](auto&, auto&) { return WithMetadata(kUsageUnavailable); }, false,
       false, "SUCCEEDED", "", nullptr},
      {"no metadata", [](auto&, auto&) { return WithMetadata(""); }, false,
       false, "UNKNOWN", "RESULT_UNCERTAIN", nullptr},
      {"model unavailable", unavailable, false, false, "FAILED",
       "MODEL_UNAVAILABLE", &ErrModelUnavailable},
      {"output",
       [](auto&, auto&) -> Completion { throw KindError(ErrModelOutput, "x"); },
       false, false, "FAILED", "MODEL_OUTPUT_INVALID", &ErrModelOutput},
      {"omniroute",
       [](auto&, auto&) -> Completion {
         // Recorded under the same code as invalid output, though the caller still receives the
         // protocol kind.
         throw core::Error(ErrOmniRouteProtocol);
       },
       false, false, "FAILED", "MODEL_OUTPUT_INVALID", &ErrOmniRouteProtocol},
      {"provider time-out", timeout, false, false, "FAILED",
       "MODEL_UNAVAILABLE", &ErrProviderTimeout},
      {"time-out after the caller's deadline", timeout, false, true, "FAILED",
       "MODEL_UNAVAILABLE", &ErrProviderTimeout},
      {"caller's deadline", unavailable, false, true, "FAILED",
       "CONTEXT_DEADLINE_EXCEEDED", &ErrModelUnavailable},
      {"caller cancelled", unavailable, true, false, "FAILED",
       "CONTEXT_CANCELLED", &ErrModelUnavailable},
      {"negative count",
       [](auto&, auto&) {
         // The model returns normally here. The client itself turns the count of -1 into
         // ErrModelOutput, and the row must still be closed, as FAILED.
         Completion c = WithMetadata(kUsageReported);
         c.usage.output_tokens = -1;
         return c;
       },
       false, false, "FAILED", "MODEL_OUTPUT_INVALID", &ErrModelOutput},
  };
  for (const auto& c : cases) {
    auto ledger = std::make_shared<RecordingLedger>();
    core::FakeClock clock(kT0);
    // The attributed context is derived from base, so calling cancel reaches the context the
    // client was given.
    auto [base, cancel] = core::Context().WithCancel();
    core::Context ctx = WithUsageAttribution(base, Attribution());
    if (c.short_deadline) ctx = ctx.WithTimeout(std::chrono::milliseconds(1));
    auto model = std::make_shared<ScriptedModel>(
        [&](const core::Context& cc, const Target& t) {
          // Moves time between the two ledger writes. The row must start at kT0 and finish at kT0
          // plus 3 seconds, which holds only if the client reads the clock again after the model
          // is done.
          clock.Advance(std::chrono::seconds(3));
          // Cancelling before the step runs means the context is already cancelled when the step's
          // error reaches the client.
          if (c.cancel) cancel();
          // The 5 ms sleep outlasts the 1 ms deadline set above, so the deadline has passed before
          // the step throws. Context deadlines run on the steady clock, which the fake clock does
          // not move.
          if (c.short_deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return c.step(cc, t);
        });
    UsageLedgerClient client({"OPENAI_COMPATIBLE", "m"}, model, ledger, &clock);
    auto err = Caught([&] {
      client.CompleteJSON(ctx, "s", {}, "p", {}, [](const json::Value&) {});
    });
    if (c.caller_kind == nullptr) {
      // The streamed text is evaluated only when the check fails, and then err holds an error.
      EXPECT_FALSE(err) << c.name << ": " << err->Text();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_TRUE(err->Is(*c.caller_kind)) << c.name << ": " << err->Text();
    }
    // Asserted, not merely expected, because element 0 of both lists is read below. Exactly one of
    // each also shows that no outcome leaves a row open or closes it twice.
    ASSERT_EQ(ledger->attempts.size(), 1u) << c.name;
    ASSERT_EQ(ledger->finals.size(), 1u) << c.name;
    const auto& a = ledger->attempts[0];
    const auto& f = ledger->finals[0];
    EXPECT_EQ(a.status, "PENDING");
    EXPECT_EQ(a.started_at, kT0);
    EXPECT_EQ(f.attempt_id, a.id);
    EXPECT_EQ(f.finished_at, kT0 + std::chrono::seconds(3));
    EXPECT_EQ(f.status, c.status) << c.name;
    EXPECT_EQ(f.failure_code, c.failure_code) << c.name;
    // The closing write outlives the caller's cancellation, with its own limit.
    EXPECT_FALSE(ledger->finalize_cancelled) << c.name;
    ASSERT_TRUE(ledger->finalize_deadline) << c.name;
    // The time left is measured after the write, so it can only be shorter than the limit the
    // client set; more than 2 seconds would mean a looser limit.
    EXPECT_LE(*ledger->finalize_deadline - std::chrono::steady_clock::now(),
              std::chrono::seconds(2));
  }
}

// One model serves both clients, so its call count runs on: 0 after the failed pending write, 1
// after the failed closing write.
TEST(UsageLedgerClientTest, LedgerFailuresReplaceTheResult) {
  auto filled = std::make_shared<int>(0);
  auto model = std::make_shared<ScriptedModel>(
      [filled](const core::Context&, const Target& t) {
        // Fills the target before returning, so the second half can show what the caller is left
        // with when only the closing write fails.
        t(json::Value());
        return WithMetadata(kUsageReported);
      });
  core::Context ctx = WithUsageAttribution(core::Context(), Attribution());
  auto target = [filled](const json::Value&) { ++*filled; };

  auto ledger = std::make_shared<RecordingLedger>();
  ledger->fail_pending = true;
  UsageLedgerClient pending_fails({"OPENAI_COMPATIBLE", "m"}, model, ledger);
  auto err = Caught(
      [&] { pending_fails.CompleteJSON(ctx, "s", {}, "p", {}, target); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "create pending AI usage ledger: insert refused");
  EXPECT_EQ(model->calls, 0);

  ledger = std::make_shared<RecordingLedger>();
  ledger->fail_finalize = true;
  UsageLedgerClient finalize_fails({"OPENAI_COMPATIBLE", "m"}, model, ledger);
  err = Caught(
      [&] { finalize_fails.CompleteJSON(ctx, "s", {}, "p", {}, target); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "finalize AI usage ledger: update refused");
  EXPECT_EQ(model->calls, 1);
  // The target had already run when the closing write failed. A caller that gets this error may
  // therefore hold a filled result and must not read the exception as proof that nothing was
  // delivered.
  EXPECT_EQ(*filled, 1);
}

// Runs the client against a migrated database. Each test gets its own actor and a clock at kT0.
class PostgresUsageLedgerTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip in the base SetUp returns only from the base, so it has to be tested here before the
    // pool is used.
    if (IsSkipped()) return;
    actor_ = Uuid::New();
    // The ledger row refers to its actor by foreign key, so the pending insert fails unless this
    // user exists.
    DbPool().WithConn(ctx_, [&](database::Conn& c) {
      c.Exec(
          "INSERT INTO local_users (id, external_subject, display_name, "
          "local_role,"
          " created_at, updated_at) VALUES ($1, $2, 'Ann', 'ADMIN', $3, $3)",
          actor_, "subject:" + actor_.String(), kT0);
    });
    ledger_ = std::make_shared<PostgresUsageLedger>(DbPool());
  }
  // Runs one ledgered call whose model reports `usage` or throws `fail`.
  std::optional<core::Error> Call(
      Usage usage, std::optional<core::Error> fail = std::nullopt,
      core::Context ctx = {}) {
    auto model = std::make_shared<ScriptedModel>(
        [=](const core::Context&, const Target&) {
          if (fail) throw *fail;
          return Completion{usage};
        });
    UsageLedgerClient client({"OPENAI_COMPATIBLE", "gpt-test"}, model, ledger_,
                             &clock_);
    // An empty result means success, hence the ASSERT_FALSE around calls that should work.
    return Caught([&] {
      client.CompleteJSON(WithUsageAttribution(ctx, Attribution(actor_)), "s",
                          {}, "p", {}, [](const json::Value&) {});
    });
  }
  // Finds the newest row by started_at. A test that makes several calls must move the clock before
  // each one, or equal start times would leave the choice of row open.
  database::Row Last() {
    return DbPool().WithConn(ctx_, [&](database::Conn& c) {
      return c.QueryOne(
          "SELECT id::text, status, resolved_model, provider_request_id, "
          "metadata_status, failure_code,"
          " input_tokens, output_tokens, cached_input_tokens, "
          "cache_creation_tokens,"
          " reasoning_tokens, total_tokens, finished_at, provider, "
          "configured_model"
          " FROM ai_usage_ledger ORDER BY started_at DESC LIMIT 1");
    });
  }
  void Exec(const std::string& sql) {
    DbPool().WithConn(ctx_, [&](database::Conn& c) { c.Exec(sql); });
  }

  core::Context ctx_;
  core::FakeClock clock_{kT0};
  Uuid actor_;
  std::shared_ptr<PostgresUsageLedger> ledger_;
};

TEST_F(PostgresUsageLedgerTest, ClosesRowsAsTheTableAllows) {
  clock_.Advance(std::chrono::seconds(1));
  // The request id is padded on purpose and must come back as "req-1". The cached and reasoning
  // counts are left out and must be stored as NULL, not as 0.
  Usage reported{.resolved_model = "gpt-test-0613",
                 .provider_request_id = " req-1 ",
                 .metadata = std::string(kUsageReported),
                 .input_tokens = 10,
                 .output_tokens = 4,
                 .total_tokens = 14};
  ASSERT_FALSE(Call(reported));
  auto row = Last();
  EXPECT_EQ(row.Text("status"), "SUCCEEDED");
  EXPECT_EQ(row.Text("provider"), "OPENAI_COMPATIBLE");
  EXPECT_EQ(row.Text("configured_model"), "gpt-test");
  EXPECT_EQ(row.Text("resolved_model"), "gpt-test-0613");
  EXPECT_EQ(row.Text("provider_request_id"), "req-1");
  EXPECT_EQ(row.Text("metadata_status"), "REPORTED");
  EXPECT_TRUE(row.IsNull("failure_code"));
  EXPECT_EQ(row.OptInt64("input_tokens"), 10);
  EXPECT_EQ(row.OptInt64("output_tokens"), 4);
  EXPECT_EQ(row.OptInt64("total_tokens"), 14);
  EXPECT_TRUE(row.IsNull("cached_input_tokens"));
  EXPECT_TRUE(row.IsNull("reasoning_tokens"));
  EXPECT_EQ(row.Time("finished_at"), kT0 + std::chrono::seconds(1));

  // Counts given with "UNAVAILABLE" are not stored.
  clock_.Advance(std::chrono::seconds(1));
  Usage unavailable{.metadata = std::string(kUsageUnavailable),
                    .input_tokens = 3};
  ASSERT_FALSE(Call(unavailable));
  row = Last();
  EXPECT_EQ(row.Text("status"), "SUCCEEDED");
  EXPECT_EQ(row.Text("metadata_status"), "UNAVAILABLE");
  EXPECT_TRUE(row.IsNull("input_tokens"));
  // Text the provider left empty is stored as NULL, not as an empty string.
  EXPECT_TRUE(row.IsNull("resolved_model"));
  EXPECT_TRUE(row.IsNull("provider_request_id"));

  clock_.Advance(std::chrono::seconds(1));
  // The caller sees no error, yet the row ends UNKNOWN, because without metadata nobody knows
  // whether usage was reported.
  ASSERT_FALSE(Call(Usage{.metadata = "", .input_tokens = 3}));
  row = Last();
  EXPECT_EQ(row.Text("status"), "UNKNOWN");
  EXPECT_EQ(row.Text("failure_code"), "RESULT_UNCERTAIN");
  EXPECT_TRUE(row.IsNull("metadata_status"));

  // A provider time-out ends FAILED under a code the table accepts, and the
  // caller still hears the time-out.
  clock_.Advance(std::chrono::seconds(1));
  auto err = Call({}, KindError(ErrModelUnavailable, ErrProviderTimeout));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrProviderTimeout)) << err->Text();
  EXPECT_EQ(err->Text(),
            "local AI model is unavailable: AI provider request timed out");
  row = Last();
  EXPECT_EQ(row.Text("status"), "FAILED");
  EXPECT_EQ(row.Text("failure_code"), "MODEL_UNAVAILABLE");

  // Negative counts end FAILED as invalid output instead of breaking the write.
  clock_.Advance(std::chrono::seconds(1));
  err =
      Call(Usage{.metadata = std::string(kUsageReported), .total_tokens = -5});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrModelOutput)) << err->Text();
  row = Last();
  EXPECT_EQ(row.Text("status"), "FAILED");
  EXPECT_EQ(row.Text("failure_code"), "MODEL_OUTPUT_INVALID");
  // The refused count is dropped from the closing write, so the row can still be closed.
  EXPECT_TRUE(row.IsNull("total_tokens"));

  // A caller that goes away while the provider works still gets its row closed.
  clock_.Advance(std::chrono::seconds(1));
  // Built by hand instead of through Call, because the cancel has to happen inside the model step,
  // after the pending row is written.
  auto [gone, cancel] = core::Context().WithCancel();
  auto model = std::make_shared<ScriptedModel>(
      [cancel = cancel](const core::Context&, const Target&) -> Completion {
        cancel();
        throw KindError(ErrModelUnavailable, "request failed");
      });
  UsageLedgerClient client({"OPENAI_COMPATIBLE", "gpt-test"}, model, ledger_,
                           &clock_);
  err = Caught([&] {
    client.CompleteJSON(WithUsageAttribution(gone, Attribution(actor_)), "s",
                        {}, "p", {}, [](const json::Value&) {});
  });
  ASSERT_TRUE(err);
  row = Last();
  EXPECT_EQ(row.Text("status"), "FAILED");
  EXPECT_EQ(row.Text("failure_code"), "CONTEXT_CANCELLED");
}

// Tries to change a closed row by two routes, the ledger's own Finalize and plain SQL.
TEST_F(PostgresUsageLedgerTest, FinalRowsNeverChange) {
  ASSERT_FALSE(Call(Usage{.metadata = std::string(kUsageUnavailable)}));
  std::string id = Last().Text("id");
  // A second closing write finds no pending row.
  auto err = Caught([&] {
    UsageFinalization f;
    f.attempt_id = Uuid::Parse(id);
    f.status = "FAILED";
    f.failure_code = "MODEL_UNAVAILABLE";
    f.finished_at = kT0;
    ledger_->Finalize(ctx_, f);
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(database::ErrNoRows));
  // These statements bypass the ledger class, so the refusal has to come from the database itself.
  for (const std::string& sql :
       {"UPDATE ai_usage_ledger SET status = 'FAILED', failure_code = "
        "'MODEL_UNAVAILABLE' WHERE id = '" +
            id + "'",
        "DELETE FROM ai_usage_ledger WHERE id = '" + id + "'"}) {
    err = Caught([&] { Exec(sql); });
    ASSERT_TRUE(err) << sql;
    // Matched by SQLSTATE, so the wording of the message can change freely.
    EXPECT_EQ(database::SqlState(*err), "55000") << err->Text();
  }
  // A pending insert for an unknown actor fails before any provider call.
  actor_ = Uuid::New();
  // The new actor has no row in local_users, so the pending insert breaks the foreign key.
  err = Call(Usage{.metadata = std::string(kUsageReported)});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Text().starts_with("create pending AI usage ledger: "))
      << err->Text();
  // The added prefix must not hide the kind of the underlying database error.
  EXPECT_TRUE(err->Is(database::ErrForeignKeyViolation));
}

}  // namespace
}  // namespace ai
