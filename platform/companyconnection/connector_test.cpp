#include "platform/companyconnection/connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <future>

#include "internal/platform/process/process.h"
#include "internal/rfqproduct/rfqproduct.h"
#include "platform/companyconnection/buildvalues.h"
#include "tests/fakes/cloud.h"

namespace companyconnection {
namespace {

using namespace std::chrono_literals;
using fakes::Cloud;
using Steady = std::chrono::steady_clock;

// Every wait a hundredth of its real length; the long limits shorter still.
ConnectorTiming FastTiming() {
  ConnectorTiming t;
  t.restore_retry_initial = 10ms;
  t.restore_retry_max = 300ms;
  t.restore_retry_limit = 10s;
  t.activation_initial = 20ms;
  t.activation_max = 600ms;
  t.pairing_poll_initial = 20ms;
  t.pairing_poll_max = 100ms;
  t.provisioning_poll = 20ms;
  t.provisioning_slow_poll = 200ms;
  // Well above the 20 ms poll, so a test can see provisioning first without the delayed mark and
  // later with it.
  t.provisioning_slow_after = 300ms;
  return t;
}

// Polls until `cond` holds, at most `limit`.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = Steady::now() + limit;
  while (Steady::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // A last look, so a condition that came true during the final sleep still counts. With a limit
  // of zero the condition is still asked once.
  return cond();
}

// Returns the address of the first listed kind that the error matches, so callers compare
// pointers. Null means that nothing was thrown or that the kind was not listed; the second case
// also fails the test.
const core::ErrorKind* Kind(const std::function<void()>& fn,
                            std::initializer_list<const core::ErrorKind*> kinds) {
  try {
    fn();
  } catch (const core::Error& e) {
    for (const auto* k : kinds) {
      if (e.Is(*k)) return k;
    }
    ADD_FAILURE() << "unexpected error: " << e.Text();
  }
  return nullptr;
}

// The binding store held in memory. The lock is needed because the connector loads from its own
// background work while the test thread sets, reads and counts.
class MemoryBindings final : public BindingStore {
 public:
  CompanyBinding Load(const core::Context&) override {
    std::lock_guard lock(mu_);
    // Counted before either throw, so failed loads count too. Tests read this number as the number
    // of restore attempts.
    ++loads_;
    if (load_error_) throw core::Error(*load_error_);
    if (!binding_) throw core::Error(ErrCompanyBindingNotFound);
    return *binding_;
  }
  void Bind(const core::Context&, const Activation& a) override {
    std::lock_guard lock(mu_);
    // The same installation and organisation may bind again, which refreshes the names. If either
    // id differs from the stored one the call throws and the old binding stays.
    if (!ValidActivationBinding(a, "RFQ") ||
        (binding_ && (binding_->InstallationID != a.InstallationID ||
                      binding_->OrganizationID != a.OrganizationID))) {
      throw core::Error(ErrCompanyBindingMismatch);
    }
    binding_ = CompanyBinding{a.InstallationID, a.OrganizationID, a.OrganizationName,
                              a.Hostname,       "ACTIVE",         a.TaxID};
  }
  // Skips the checks made in Bind, so a test can put a binding in place without an activation.
  void Set(CompanyBinding b) {
    std::lock_guard lock(mu_);
    binding_ = std::move(b);
  }
  void FailLoads(const core::ErrorKind* kind) {
    std::lock_guard lock(mu_);
    load_error_ = kind;
  }
  // Reads without touching loads_, so a test can look at the binding and not disturb its count of
  // attempts.
  std::optional<CompanyBinding> Get() {
    std::lock_guard lock(mu_);
    return binding_;
  }
  int Loads() {
    std::lock_guard lock(mu_);
    return loads_;
  }

 private:
  std::mutex mu_;
  std::optional<CompanyBinding> binding_;
  // Null means loads behave normally. When set, it wins over a stored binding.
  const core::ErrorKind* load_error_ = nullptr;
  int loads_ = 0;
};

// The memory store, with writes that fail while asked to.
class FlakySecrets final : public SecretStore {
 public:
  std::string Read(const core::Context& ctx) override { return inner_.Read(ctx); }
  void Replace(const core::Context& ctx, std::string_view text) override {
    // With failing_writes at 3, three calls throw and leave the stored text alone, and the fourth
    // reaches inner_, which still validates the text.
    if (failing_writes > 0) {
      --failing_writes;
      throw core::Error(ErrConnectorSecretUnavailable);
    }
    inner_.Replace(ctx, text);
  }
  std::atomic<int> failing_writes{0};

 private:
  MemorySecretStore inner_;
};

// An origin that serves nothing and records what it was told. Shutdown fires done, as a real end
// would; a test that fires done directly plays an origin that ended by itself, and shutdowns then
// stays unchanged until the connector calls it.
struct FakeOrigin final : RunningOrigin {
  void Configure(const std::string& h) override {
    std::lock_guard lock(mu);
    hostname = h;
  }
  void MarkReady() override { ready = true; }
  const DoneSignal& Done() const override { return done; }
  void Shutdown(const core::Context&) override {
    ++shutdowns;
    done.Fire();
  }
  std::string Addr() const override { return "127.0.0.1:1"; }
  std::mutex mu;
  std::string hostname;
  std::atomic<bool> ready{false};
  std::atomic<int> shutdowns{0};
  DoneSignal done;
};

// The same scheme for the tunnel: stops counts requests from the connector, while done fired by a
// test stands for a process that died unasked.
struct FakeTunnel final : RunningTunnel {
  const DoneSignal& Done() const override { return done; }
  void Stop(const core::Context&) override {
    ++stops;
    done.Fire();
  }
  std::string ExitDetail() const override { return "exited: test"; }
  std::atomic<int> stops{0};
  DoneSignal done;
};

// Stand-ins for the tunnel and the origin, counting what the connector did.
struct Resources {
  // Guards the two vectors, which grow in order of creation. Index 0 is thus the first one that
  // started and index 1 the one made for the restart after it.
  std::mutex mu;
  std::vector<std::shared_ptr<FakeOrigin>> origins;
  std::vector<std::shared_ptr<FakeTunnel>> tunnels;
  std::atomic<int> prepares{0};
  // Thrown by prepare or start when set.
  std::function<void()> prepare_fails, start_fails;
  std::function<void()> before_start;  // runs inside Start

  // One prepared tunnel. It keeps a reference to the Resources that made it, so that object has to
  // outlive it.
  struct Prepared final : PreparedTunnel {
    explicit Prepared(Resources& r) : r(r) {}
    std::shared_ptr<RunningTunnel> Start(const core::Context&, const std::string& token) override {
      EXPECT_FALSE(token.empty());
      // Both hooks run before the lock is taken, so a start held in before_start does not block
      // Origin() or Tunnel() on the test thread. A start that throws adds no tunnel to the list.
      if (r.before_start) r.before_start();
      if (r.start_fails) r.start_fails();
      auto t = std::make_shared<FakeTunnel>();
      std::lock_guard lock(r.mu);
      r.tunnels.push_back(t);
      return t;
    }
    void Discard() override {}
    Resources& r;
  };

  // Points the connector's two factories at this object. The lambdas keep this, so the Resources
  // must live as long as the connector that uses them.
  void Wire(ConnectorDeps& deps) {
    deps.prepare_tunnel = [this]() -> std::unique_ptr<PreparedTunnel> {
      // Raised before the failure hook, so prepares counts attempts and not successes. It also
      // comes before Start, which lets a test see that a new attempt has begun while it is still
      // held.
      ++prepares;
      if (prepare_fails) prepare_fails();
      return std::make_unique<Prepared>(*this);
    };
    deps.start_origin = [this] {
      auto o = std::make_shared<FakeOrigin>();
      std::lock_guard lock(mu);
      origins.push_back(o);
      return o;
    };
  }
  // Null when fewer than i + 1 origins were started. The returned pointer shares ownership, so it
  // can be used after the lock is released.
  std::shared_ptr<FakeOrigin> Origin(size_t i) {
    std::lock_guard lock(mu);
    return i < origins.size() ? origins[i] : nullptr;
  }
  std::shared_ptr<FakeTunnel> Tunnel(size_t i) {
    std::lock_guard lock(mu);
    return i < tunnels.size() ? tunnels[i] : nullptr;
  }
};

// A pairing client whose activation answers come from a queue (the last
// one repeats); pairing calls go to the fake cloud.
class ScriptedActivation final : public PairingClient {
 public:
  // The cloud client may be null as long as the test makes no pairing calls, since those two are
  // passed straight to it.
  explicit ScriptedActivation(std::shared_ptr<PairingClient> cloud) : cloud_(std::move(cloud)) {}
  PairingStart StartPairing(const core::Context& ctx) override { return cloud_->StartPairing(ctx); }
  Activation PollPairing(const core::Context& ctx, const PairingStart& s) override {
    return cloud_->PollPairing(ctx, s);
  }
  std::string CheckActivation(const core::Context&, std::string_view,
                              std::string_view) override {
    std::lock_guard lock(mu_);
    ++checks_;
    // Needs at least one queued answer. With "awaiting" then "disabled" queued, the first check
    // takes the former, and the second and later ones get the latter because the last entry is not
    // removed. An answer may throw in place of returning a state.
    std::function<std::string()> a = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return a();
  }
  void Answer(std::function<std::string()> a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  int Checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }

 private:
  std::shared_ptr<PairingClient> cloud_;
  std::mutex mu_;
  std::deque<std::function<std::string()>> answers_;
  int checks_ = 0;
};

const std::string kToken = "tunnel-token-1";
const std::string kCredential = "ovi_" + std::string(43, 'c');

// Makes new ids on each call, so two samples describe different companies. A test that compares
// later must keep its copy or ask the store.
CompanyBinding SampleBinding() {
  return {core::Uuid::New().String(), core::Uuid::New(), "Acme Builders",
          "acme." + std::string(kCompanyDomain), "ACTIVE", ""};
}

// Holds everything a connector depends on, apart from the connector itself, so a test can end one
// and build the next over the same stores or over new ones.
class ConnectorTest : public testing::Test {
 public:
  static void SetUpTestSuite() {
    rfqproduct::Configure();
    process::IgnoreSigpipe();
  }
  void SetUp() override {
    Fresh();
    NewLife();
  }
  void TearDown() override { EndLife(); }

  // New stores and stand-ins, as on another machine.
  void Fresh() {
    // The connector holds raw pointers to these objects, so a test that already has one must call
    // EndLife before this.
    bindings_ = std::make_unique<MemoryBindings>();
    secrets_ = std::make_unique<FlakySecrets>();
    resources_ = std::make_unique<Resources>();
    client_ = std::make_shared<ScriptedActivation>(std::make_shared<HTTPPairingClient>(
        NewHTTPPairingClient("", cloud_.Transport())));
    // This answer is first in the queue. A test that wants another answer first has to replace
    // client_, because Answer adds at the end.
    client_->Answer([] { return std::string(kActivationStateActive); });
    enabled_ = 0;
  }
  // The context stands for one run of the server. Cancelling it tells a connector built on it that
  // the run is over.
  void NewLife() { std::tie(life_, end_life_) = core::Context().WithCancel(); }
  void EndLife() {
    // Cancels before destroying, so background work learns of the end while the connector still
    // exists. Empty on the first use, and harmless to repeat from TearDown after a test has
    // already cancelled.
    if (end_life_) end_life_();
    connector_.reset();
  }
  // The server stops and starts again over the same stores.
  void Restart() {
    EndLife();
    NewLife();
  }

  // Reads client_ and the timing now, so a test must swap or alter them before this call. The
  // hooks in Resources are looked up when used and can be changed afterwards.
  Connector& Make(ConnectorTiming timing = FastTiming()) {
    ConnectorDeps deps;
    deps.client = client_;
    deps.bindings = bindings_.get();
    deps.secrets = secrets_.get();
    deps.on_cloud_active = [this](const core::Context&) { ++enabled_; };
    deps.timing = timing;
    resources_->Wire(deps);
    // The new connector is built before the old one is destroyed by the assignment. Tests that
    // want a clean restart call EndLife first so the two do not overlap.
    connector_ = std::make_unique<Connector>(life_, std::move(deps));
    return *connector_;
  }
  // Leaves the stores as a completed pairing does, with both the binding and the bound secret.
  // Either one alone is a failure case for Restore.
  void Bound() {
    bindings_->Set(SampleBinding());
    secrets_->Replace(ctx_, EncodeConnectorSecret(kToken, kCredential));
  }
  Status Now() { return connector_->Status(); }

  // The fake cloud stands at the built-in connector origin, so stored
  // pairings read back as the product's own.
  Cloud cloud_{std::string(kConnectorOrigin)};
  std::shared_ptr<ScriptedActivation> client_;
  std::unique_ptr<MemoryBindings> bindings_;
  std::unique_ptr<FlakySecrets> secrets_;
  std::unique_ptr<Resources> resources_;
  std::atomic<int> enabled_{0};
  core::Context ctx_;
  core::Context life_;
  core::Context::CancelFunc end_life_;
  std::unique_ptr<Connector> connector_;
};

TEST_F(ConnectorTest, NewConnectorNeedsASecretStoreAndStartsLocal) {
  // All dependencies are empty here, and the missing secret store is the one reported.
  ConnectorDeps deps;
  try {
    Connector c(life_, std::move(deps));
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Text(), "connector secret store is required");
  }
  Connector& c = Make();
  Status s = c.Status();
  EXPECT_EQ(s.Mode, "LOCAL");
  EXPECT_EQ(s.ConnectorState, "NOT_CONFIGURED");
  // No binding and the idle secret: nothing starts, nothing retries.
  c.Restore(ctx_);
  // Ten times the first retry delay of 10 ms, so a retry would show as a second load.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bindings_->Loads(), 1);
  EXPECT_EQ(resources_->prepares, 0);
  EXPECT_EQ(Now().ConnectorState, "NOT_CONFIGURED");
}

TEST_F(ConnectorTest, RestoreStartsTheBoundConnectionAndEnablesTheGatewayOnce) {
  Bound();
  // A new client is needed because the one from Fresh would answer ACTIVE at once. No pairing
  // takes place, so it gets no cloud.
  client_ = std::make_shared<ScriptedActivation>(nullptr);
  // Counts down 2, 1, 0: two checks say awaiting and the third says active, which gives the three
  // checks expected below.
  int awaiting = 2;
  client_->Answer([&awaiting] {
    return std::string(awaiting-- > 0 ? kActivationStateAwaiting : kActivationStateActive);
  });
  Connector& c = Make();
  c.Restore(ctx_);
  // Restore makes its first attempt before it returns, so the status can be read without waiting.
  // The activation checks follow in the background.
  Status s = c.Status();
  EXPECT_EQ(s.Mode, "COMPANY_PENDING");
  EXPECT_EQ(s.ConnectorState, "RUNNING");
  EXPECT_EQ(s.Hostname, bindings_->Get()->Hostname);
  auto origin = resources_->Origin(0);
  ASSERT_TRUE(origin);
  EXPECT_TRUE(origin->ready);
  EXPECT_EQ(origin->hostname, bindings_->Get()->Hostname);

  ASSERT_TRUE(Eventually([&] { return enabled_ == 1; }));
  EXPECT_EQ(Now().CloudState, "ACTIVE");
  EXPECT_EQ(c.CloudState(), "ACTIVE");
  EXPECT_EQ(client_->Checks(), 3);
  // Ten times the first activation delay, long enough for a needless further check or a second
  // enabling to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(enabled_, 1);
  EXPECT_EQ(client_->Checks(), 3);
}

TEST_F(ConnectorTest, RestoreFailuresBecomeTheStatus) {
  // The mode tells how far the attempt came: LOCAL while no binding could be read, COMPANY_PENDING
  // once one was. Causes that waiting may cure show STARTING with no code and are tried again; the
  // others show FAILED with a code and stop.
  struct Case {
    std::string name;
    std::function<void(ConnectorTest&)> arrange;
    std::string mode, state, code;
    bool retries;
  } cases[] = {
      {"bound secret without binding",
       [](ConnectorTest& t) {
         t.secrets_->Replace(t.ctx_, EncodeConnectorSecret(kToken, kCredential));
       },
       "LOCAL", "FAILED", "CONNECTOR_RECOVERY_FAILED", false},
      {"invalid binding",
       [](ConnectorTest& t) { t.bindings_->FailLoads(&ErrCompanyBindingInvalid); },
       "LOCAL", "FAILED", "CONNECTOR_RECOVERY_FAILED", false},
      {"binding unreadable", [](ConnectorTest& t) { t.bindings_->FailLoads(&core::ErrConflict); },
       "LOCAL", "STARTING", "", true},
      {"binding with the idle secret", [](ConnectorTest& t) { t.bindings_->Set(SampleBinding()); },
       "COMPANY_PENDING", "FAILED", "CONNECTOR_SECRET_UNAVAILABLE", false},
      {"cloudflared unavailable",
       [](ConnectorTest& t) {
         t.Bound();
         t.resources_->prepare_fails = [] { throw core::Error(ErrCloudflaredPathNotAbsolute); };
       },
       "COMPANY_PENDING", "FAILED", "CONNECTOR_START_FAILED", false},
      {"cloudflared never ready",
       [](ConnectorTest& t) {
         t.Bound();
         t.resources_->start_fails = [] { throw core::Error(ErrCloudflaredExitedBeforeReadiness); };
       },
       "COMPANY_PENDING", "STARTING", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the old connector must be gone before Fresh replaces the stores it points
    // to, and the new context must exist before Make uses it.
    EndLife();
    Fresh();
    NewLife();
    c.arrange(*this);
    Connector& conn = Make();
    conn.Restore(ctx_);
    Status s = Now();
    EXPECT_EQ(s.Mode, c.mode);
    EXPECT_EQ(s.ConnectorState, c.state);
    EXPECT_EQ(s.LastErrorCode, c.code);
    // Taken after the first attempt, so a higher number later can come just from a retry.
    int loads = bindings_->Loads();
    if (c.retries) {
      EXPECT_TRUE(Eventually([&] { return bindings_->Loads() > loads; }));
    } else {
      // The first retry would be due after 10 ms, so a wrongly scheduled one would have raised the
      // count by now.
      std::this_thread::sleep_for(150ms);
      EXPECT_EQ(bindings_->Loads(), loads);
    }
  }
}

TEST_F(ConnectorTest, TransientStartFailuresShowFailedOnceOverdueAndKeepRetrying) {
  Bound();
  resources_->start_fails = [] { throw core::Error(ErrCloudflaredReadinessTimeout); };
  ConnectorTiming t = FastTiming();
  // Shortens the limit to 300 ms and caps the delay at 40 ms, so that several attempts fit in
  // before the failure becomes visible.
  t.restore_retry_limit = 300ms;
  t.restore_retry_max = 40ms;
  Connector& c = Make(t);
  c.Restore(ctx_);
  EXPECT_EQ(Now().ConnectorState, "STARTING");
  // 10, 20, 40, 40 ms ... until the limit passes.
  ASSERT_TRUE(Eventually([&] { return Now().ConnectorState == "FAILED"; }));
  EXPECT_EQ(Now().LastErrorCode, "CONNECTOR_START_FAILED");
  EXPECT_EQ(Now().Mode, "COMPANY_PENDING");
  int attempts = resources_->prepares;
  // With those delays attempts begin near 0, 10, 30, 70 and 110 ms, then every 40 ms, which makes
  // about nine within the limit. Asking for five leaves room for a slow machine.
  EXPECT_GE(attempts, 5);
  // Attempts go on, and the next success runs the connection.
  resources_->start_fails = nullptr;
  ASSERT_TRUE(Eventually([&] { return Now().ConnectorState == "RUNNING"; }));
  EXPECT_GT(resources_->prepares, attempts);
  // A success clears the error code left by the overdue attempts.
  EXPECT_EQ(Now().LastErrorCode, "");
}

// The monitor watches both resources at once: either one ending restarts
// the connection.
TEST_F(ConnectorTest, AnEndedTunnelOrOriginRestartsTheConnection) {
  Bound();
  Connector& c = Make();
  c.Restore(ctx_);
  ASSERT_TRUE(Eventually([&] { return Now().CloudState == "ACTIVE"; }));
  ASSERT_EQ(enabled_, 1);

  resources_->Tunnel(0)->done.Fire();  // the process died
  // The attempt count is needed as well as the state: right after the signal the status may still
  // say RUNNING for the old connection.
  ASSERT_TRUE(Eventually([&] { return resources_->prepares == 2 && Now().ConnectorState == "RUNNING"; }));
  EXPECT_EQ(resources_->Origin(0)->shutdowns, 1);  // the old origin went with it
  // The new connection checks its activation afresh and gets the repeated ACTIVE answer, so the
  // callback runs a second time.
  ASSERT_TRUE(Eventually([&] { return enabled_ == 2; }));  // once per connection

  resources_->Origin(1)->done.Fire();  // the origin stopped serving
  ASSERT_TRUE(Eventually([&] { return resources_->prepares == 3 && Now().ConnectorState == "RUNNING"; }));
  // The tunnel was still alive when its origin ended, so this stop came from the connector.
  EXPECT_EQ(resources_->Tunnel(1)->stops, 1);
}

TEST_F(ConnectorTest, MonitorClearsTheCloudStateWhileRestarting) {
  Bound();
  Connector& c = Make();
  c.Restore(ctx_);
  ASSERT_TRUE(Eventually([&] { return Now().CloudState == "ACTIVE"; }));
  // Hold the next start so the state between the two can be seen.
  std::promise<void> release;
  // Shared because the hook is stored in a std::function, which needs a copyable lambda, and a
  // plain future cannot be copied.
  std::shared_future<void> released = release.get_future().share();
  // Set after the first start has finished, so it is the restart that gets held.
  resources_->before_start = [released] { released.wait(); };
  resources_->Tunnel(0)->done.Fire();
  // prepares goes up before the hook is reached. From here until the release the second start
  // cannot finish, which keeps the status below steady.
  ASSERT_TRUE(Eventually([&] { return resources_->prepares == 2; }));
  Status s = Now();
  EXPECT_EQ(s.ConnectorState, "STARTING");
  EXPECT_EQ(s.CloudState, "");
  EXPECT_EQ(s.Mode, "COMPANY_PENDING");
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return Now().ConnectorState == "RUNNING"; }));
}

// Two refusals with different outcomes: a rejected credential is reported while the connection
// keeps running, whereas a disabled installation takes the tunnel and the origin down.
TEST_F(ConnectorTest, ActivationRefusalsAndDisabledInstallations) {
  {
    Bound();
    client_ = std::make_shared<ScriptedActivation>(nullptr);
    // The return type is written out because a lambda that just throws would be deduced as
    // returning void and would not fit the queue.
    client_->Answer([]() -> std::string { throw core::Error(ErrInstallationCredentialRejected); });
    Connector& c = Make();
    c.Restore(ctx_);
    ASSERT_TRUE(Eventually([&] { return Now().LastErrorCode == "INSTALLATION_CREDENTIAL_REJECTED"; }));
    EXPECT_EQ(Now().ConnectorState, "RUNNING");
    EXPECT_EQ(Now().CloudState, "");
    EXPECT_EQ(resources_->Tunnel(0)->stops, 0);
  }
  {
    EndLife();
    Fresh();
    NewLife();
    Bound();
    client_ = std::make_shared<ScriptedActivation>(nullptr);
    // The refusal comes on the second check, so this also shows that an installation found
    // disabled after a good start is stopped.
    client_->Answer([] { return std::string(kActivationStateAwaiting); });
    client_->Answer([]() -> std::string { throw core::Error(ErrInstallationDisabled); });
    Connector& c = Make();
    c.Restore(ctx_);
    ASSERT_TRUE(Eventually([&] { return Now().LastErrorCode == "INSTALLATION_DISABLED"; }));
    Status s = Now();
    EXPECT_EQ(s.ConnectorState, "FAILED");
    EXPECT_EQ(s.CloudState, "");
    EXPECT_EQ(s.Mode, "COMPANY_PENDING");
    // Both stop at the same time.
    ASSERT_TRUE(Eventually([&] {
      return resources_->Tunnel(0)->stops == 1 && resources_->Origin(0)->shutdowns == 1;
    }));
    // The first retry would be due after 10 ms, so a restart would have raised prepares above 1.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(resources_->prepares, 1);  // nothing restarts it
    EXPECT_EQ(enabled_, 0);
  }
}

TEST_F(ConnectorTest, ShutdownStopsOnceAndLaterCallsShareItsResult) {
  Bound();
  Connector& c = Make();
  c.Restore(ctx_);
  ASSERT_EQ(Now().ConnectorState, "RUNNING");
  // Two callers at once, each with its own time limit. Both must return without an error, yet the
  // counts below show that the resources were stopped a single time.
  auto a = std::async(std::launch::async, [&] { c.Shutdown(ctx_.WithTimeout(5s)); });
  auto b = std::async(std::launch::async, [&] { c.Shutdown(ctx_.WithTimeout(5s)); });
  a.get();
  b.get();
  EXPECT_EQ(resources_->Tunnel(0)->stops, 1);
  EXPECT_EQ(resources_->Origin(0)->shutdowns, 1);
  EXPECT_EQ(Now().ConnectorState, "RUNNING");  // the status is left as it was
  // A connector that was shut down refuses new pairings, even though its status still reads
  // RUNNING.
  EXPECT_EQ(Kind([&] { c.StartPairing(ctx_); }, {&ErrConnectorStartFailed}),
            &ErrConnectorStartFailed);
}

TEST_F(ConnectorTest, ASecondShutdownGivesUpWithItsOwnContext) {
  // A tunnel that takes its time to stop.
  struct SlowStop final : RunningTunnel {
    explicit SlowStop(std::shared_future<void> f) : f(std::move(f)) {}
    const DoneSignal& Done() const override { return done; }
    // Ignores its context, so nothing but the release ends the stop. The second caller can
    // therefore get away just by its own deadline.
    void Stop(const core::Context&) override { f.wait(); }
    std::string ExitDetail() const override { return ""; }
    std::shared_future<void> f;
    DoneSignal done;
  };
  struct SlowPrepared final : PreparedTunnel {
    explicit SlowPrepared(std::shared_future<void> f) : f(std::move(f)) {}
    std::shared_ptr<RunningTunnel> Start(const core::Context&, const std::string&) override {
      return std::make_shared<SlowStop>(f);
    }
    void Discard() override {}
    std::shared_future<void> f;
  };
  Bound();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ConnectorDeps deps;
  deps.client = client_;
  deps.bindings = bindings_.get();
  deps.secrets = secrets_.get();
  deps.timing = FastTiming();
  deps.prepare_tunnel = [released] { return std::make_unique<SlowPrepared>(released); };
  deps.start_origin = [] { return std::make_shared<FakeOrigin>(); };
  connector_ = std::make_unique<Connector>(life_, std::move(deps));
  connector_->Restore(ctx_);
  ASSERT_EQ(Now().ConnectorState, "RUNNING");
  auto first = std::async(std::launch::async, [&] { connector_->Shutdown(ctx_); });
  // Gives the first call time to begin the stop, so that the next one is the call that waits for
  // it.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Kind([&] { connector_->Shutdown(ctx_.WithTimeout(30ms)); }, {&core::ErrDeadlineExceeded}),
            &core::ErrDeadlineExceeded);
  release.set_value();
  first.get();
  // The stop has finished by now, so a later call returns with the shared result and no error.
  EXPECT_NO_THROW(connector_->Shutdown(ctx_.WithTimeout(1s)));
}

TEST_F(ConnectorTest, AStartThatFinishesAfterShutdownStopsItsOwnResources) {
  Bound();
  // entered tells the test that the start is under way, and release lets it go on. A promise can
  // be set once, which suits a test where one start is expected.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  resources_->before_start = [&entered, released] {
    entered.set_value();
    released.wait();
  };
  Connector& c = Make();
  auto restore = std::async(std::launch::async, [&] { c.Restore(ctx_); });
  // Without this wait the shutdown could come before the start, and the late finish would not be
  // tested.
  entered.get_future().wait();
  // Must return within its second although the start is still held, so it cannot be waiting for
  // that start.
  c.Shutdown(ctx_.WithTimeout(1s));
  release.set_value();
  restore.get();
  Status s = Now();
  // The start found the connector shut down when it came back. It had to stop its own tunnel and
  // origin, since the shutdown had already returned.
  EXPECT_NE(s.ConnectorState, "RUNNING");
  EXPECT_EQ(resources_->Tunnel(0)->stops, 1);
  EXPECT_EQ(resources_->Origin(0)->shutdowns, 1);
}

TEST_F(ConnectorTest, TheEndOfTheRunStopsTunnelAndOrigin) {
  Bound();
  Connector& c = Make();
  c.Restore(ctx_);
  // Cancels the run without calling Shutdown, so the connector has to notice the end by itself.
  // The explicit call afterwards must still succeed.
  end_life_();
  ASSERT_TRUE(Eventually([&] {
    return resources_->Tunnel(0)->stops == 1 && resources_->Origin(0)->shutdowns == 1;
  }, 2s));
  EXPECT_NO_THROW(c.Shutdown(ctx_.WithTimeout(1s)));
}

// ---- Pairing against the fake cloud ----

TEST_F(ConnectorTest, PairingShowsItsPromptProvisionsAndStartsTheConnection) {
  Connector& c = Make();
  c.Restore(ctx_);
  Status s = c.StartPairing(ctx_);
  ASSERT_TRUE(s.Pairing);
  Cloud::Pairing issued = cloud_.Pairings().at(0);
  EXPECT_EQ(s.Pairing->UserCode, issued.user_code);
  EXPECT_EQ(s.Pairing->VerificationURL, std::string(kConnectorOrigin) + "/connect");
  EXPECT_EQ(s.Pairing->ApplicationState, "");
  EXPECT_EQ(s.Mode, "LOCAL");
  EXPECT_EQ(s.ConnectorState, "NOT_CONFIGURED");
  // The pending form is stored before the prompt is shown.
  EXPECT_EQ(DecodePendingPairing(secrets_->Read(ctx_)).ID, issued.id);
  // A prompt is already open, so a second request is refused and does not replace it.
  EXPECT_EQ(Kind([&] { c.StartPairing(ctx_); }, {&ErrPairingInProgress}), &ErrPairingInProgress);

  cloud_.SetPairingState(issued.id, "PROVISIONING");
  ASSERT_TRUE(Eventually([&] { auto p = Now().Pairing; return p && p->ApplicationState == "PROVISIONING"; }));
  s = Now();
  EXPECT_EQ(s.Pairing->UserCode, "");
  // The delayed mark comes 300 ms after provisioning is seen, while the wait above looks every 5
  // ms, so this reads the status well before it.
  EXPECT_FALSE(s.Pairing->ProvisioningDelayed);
  EXPECT_GT(s.Pairing->ExpiresAt.instant, core::SystemClock::Instance().Now() + 24h);
  // Provisioning past its slow mark is shown as delayed.
  ASSERT_TRUE(Eventually([&] { auto p = Now().Pairing; return p && p->ProvisioningDelayed; }));

  // Kept on the test's side so the stored binding and secret can be compared with what the cloud
  // sent.
  Cloud::Activation sent = Cloud::Activation::Sample();
  cloud_.SetPairingState(issued.id, "CONNECTED", sent);
  ASSERT_TRUE(Eventually([&] { return Now().ConnectorState == "RUNNING"; }));
  s = Now();
  EXPECT_EQ(s.Mode, "COMPANY_PENDING");
  EXPECT_EQ(s.Hostname, sent.hostname);
  EXPECT_FALSE(s.Pairing);
  ASSERT_TRUE(bindings_->Get());
  EXPECT_EQ(bindings_->Get()->InstallationID, sent.installation_id);
  // The bound form has replaced the pending one in the same store; decoding would throw if it had
  // not.
  BoundConnectorSecret bound = DecodeConnectorSecret(secrets_->Read(ctx_));
  EXPECT_EQ(bound.TunnelToken, sent.tunnel_token);
  EXPECT_EQ(bound.InstallationCredential, sent.installation_credential);
  EXPECT_TRUE(resources_->Origin(0)->ready);
  ASSERT_TRUE(Eventually([&] { return enabled_ == 1; }));
  // Bound now: no second pairing.
  EXPECT_EQ(Kind([&] { c.StartPairing(ctx_); }, {&ErrPairingInProgress}), &ErrPairingInProgress);
  // Still one pairing at the cloud, so both refused requests ended before a new one was made
  // there.
  EXPECT_EQ(cloud_.Pairings().size(), 1u);
}

TEST_F(ConnectorTest, EndedPairingsShowTheirCodeAndTheNextStartsAnew) {
  Connector& c = Make();
  c.Restore(ctx_);
  for (auto [state, code] : {std::pair{"REJECTED", "PAIRING_REJECTED"},
                             std::pair{"EXPIRED", "PAIRING_EXPIRED"},
                             std::pair{"CONSUMED", "PAIRING_CONSUMED"}}) {
    // Counting before and after shows that each round makes a new pairing at the cloud and does
    // not take up the ended one.
    size_t n = cloud_.Pairings().size();
    c.StartPairing(ctx_);
    ASSERT_EQ(cloud_.Pairings().size(), n + 1) << state;
    // A new start clears the code of the round before: in the second round PAIRING_REJECTED is
    // gone before the cloud reports EXPIRED.
    EXPECT_EQ(Now().LastErrorCode, "");
    cloud_.SetPairingState(cloud_.Pairings().back().id, state);
    // The init-capture makes an ordinary copy of code, because compilers differ on capturing a
    // structured binding directly.
    ASSERT_TRUE(Eventually([&, code = code] { return Now().LastErrorCode == code; })) << state;
    EXPECT_FALSE(Now().Pairing);
    EXPECT_EQ(Now().ConnectorState, "NOT_CONFIGURED");
  }
}

TEST_F(ConnectorTest, APairingTheCloudCannotStartShowsPairingUnavailable) {
  Connector& c = Make();
  c.Restore(ctx_);
  cloud_.Script("POST /api/connector/pairings", Cloud::Error(500, "DOWN"));
  EXPECT_EQ(Kind([&] { c.StartPairing(ctx_); }, {&ErrActivationUnavailable}),
            &ErrActivationUnavailable);
  EXPECT_EQ(Now().LastErrorCode, "PAIRING_UNAVAILABLE");
  EXPECT_FALSE(Now().Pairing);
  // A secret that cannot be written counts the same, and the next try works.
  secrets_->failing_writes = 1;
  EXPECT_EQ(Kind([&] { c.StartPairing(ctx_); }, {&ErrActivationUnavailable}),
            &ErrActivationUnavailable);
  EXPECT_TRUE(IsIdleConnectorSecret(secrets_->Read(ctx_)));
  EXPECT_TRUE(c.StartPairing(ctx_).Pairing);
}

TEST_F(ConnectorTest, AStoredPairingIsPolledAtOnceAfterARestart) {
  // The first connector is needed just to leave a pending pairing in the secret store.
  Make().StartPairing(ctx_);
  PairingStart stored = DecodePendingPairing(secrets_->Read(ctx_));
  Restart();
  ConnectorTiming t = FastTiming();
  t.pairing_poll_initial = 10s;  // only the immediate poll can be seen
  Connector& c = Make(t);
  // Taken after the first connector is gone, so polls it made are not counted as the new one's.
  size_t polls = cloud_.Calls("GET /api/connector/pairings/{id}").size();
  c.Restore(ctx_);
  Status s = Now();
  ASSERT_TRUE(s.Pairing);
  EXPECT_EQ(s.Pairing->UserCode, stored.UserCode);
  EXPECT_EQ(s.Pairing->ExpiresAt.instant, stored.ExpiresAt);
  ASSERT_TRUE(Eventually([&] {
    // Exactly one more: the following poll is ten seconds off, far beyond this two second wait.
    return cloud_.Calls("GET /api/connector/pairings/{id}").size() == polls + 1;
  }, 2s));
  // The resumed pairing is the one in progress.
  EXPECT_EQ(Kind([&] { c.StartPairing(ctx_); }, {&ErrPairingInProgress}), &ErrPairingInProgress);
}

TEST_F(ConnectorTest, AnActivationForAnotherOrganisationLeavesTheBindingAlone) {
  // Its ids are newly made, so the activation that the cloud sends below belongs to another
  // installation.
  CompanyBinding existing = SampleBinding();
  bindings_->Set(existing);
  Connector& c = Make();
  c.StartPairing(ctx_);  // a bound installation whose secret is idle pairs again
  std::string pending = secrets_->Read(ctx_);
  cloud_.SetPairingState(cloud_.Pairings().back().id, "CONNECTED");
  ASSERT_TRUE(Eventually([&] { return Now().LastErrorCode == "COMPANY_BINDING_MISMATCH"; }));
  EXPECT_EQ(bindings_->Get()->InstallationID, existing.InstallationID);
  // The binding is tried before the secret is written. When it is refused, the pending form has to
  // stay as it was.
  EXPECT_EQ(secrets_->Read(ctx_), pending);
}

// A bound secret that could not be written is retried while the activation
// is in memory; and an installation left bound with a pending secret (the
// write never succeeded before a restart) can pair again.
TEST_F(ConnectorTest, TheBoundSecretIsRetriedAndAStuckInstallationPairsAgain) {
  {
    Connector& c = Make();
    c.StartPairing(ctx_);
    // Set after StartPairing, whose own write of the pending form would otherwise use up one
    // failure. Three writes of the bound secret then fail and the fourth succeeds.
    secrets_->failing_writes = 3;
    cloud_.SetPairingState(cloud_.Pairings().back().id, "CONNECTED");
    ASSERT_TRUE(Eventually([&] { return Now().LastErrorCode == "CONNECTOR_SECRET_UNAVAILABLE"; }));
    EXPECT_EQ(Now().ConnectorState, "STARTING");
    ASSERT_TRUE(Eventually([&] { return Now().ConnectorState == "RUNNING"; }));
    EXPECT_EQ(secrets_->failing_writes.load(), 0);
    EXPECT_NO_THROW(DecodeConnectorSecret(secrets_->Read(ctx_)));
  }
  // The restart case: binding committed, secret still pending.
  EndLife();
  Fresh();
  NewLife();
  Connector& first = Make();
  first.StartPairing(ctx_);
  std::string stuck_id = cloud_.Pairings().back().id;
  Cloud::Activation sent = Cloud::Activation::Sample();
  // Built by hand from the cloud's sample so that Bind can be called directly. That leaves the
  // binding in place while the secret is still pending.
  Activation bound;
  bound.InstallationID = sent.installation_id;
  bound.Product = "RFQ";
  bound.OrganizationID = core::Uuid::Parse(sent.organization_id);
  bound.OrganizationName = sent.organization_name;
  bound.Hostname = sent.hostname;
  bound.TaxID = sent.tax_id;
  bound.Administrator = {sent.subject, sent.account, sent.display_name};
  bindings_->Bind(ctx_, bound);
  Restart();

  // Changed before the new connector exists, so its first poll already finds the pairing consumed.
  cloud_.SetPairingState(stuck_id, "CONSUMED");
  Connector& c = Make();
  c.Restore(ctx_);
  ASSERT_TRUE(Eventually([&] { return Now().LastErrorCode == "PAIRING_CONSUMED"; }));
  // The binding alone sets the mode, even though no connection can be started from a pending
  // secret.
  EXPECT_EQ(Now().Mode, "COMPANY_PENDING");
  Status s = c.StartPairing(ctx_);
  ASSERT_TRUE(s.Pairing);
  // Sends the same activation that was bound by hand. One with other ids would end in
  // COMPANY_BINDING_MISMATCH.
  cloud_.SetPairingState(cloud_.Pairings().back().id, "CONNECTED", sent);
  ASSERT_TRUE(Eventually([&] { return Now().ConnectorState == "RUNNING"; }));
  EXPECT_EQ(bindings_->Get()->InstallationID, sent.installation_id);
  EXPECT_EQ(DecodeConnectorSecret(secrets_->Read(ctx_)).TunnelToken, sent.tunnel_token);
}

// The whole road with the real tunnel program stand-in and the real public
// origin: pairing, activation, and a shutdown that ends the process.
class ConnectorProcessTest : public ConnectorTest {};

TEST_F(ConnectorProcessTest, PairingRunsTheRealTunnelAndOriginUntilShutdown) {
  struct Router final : PublicOriginRouter {
    void ServePublicHTTP(httpserver::Response& w, httpserver::Request&,
                         const PublicOriginState& state) const override {
      // Puts the origin's state in the body, so a single request shows that both the hostname and
      // the ready mark reached the real server.
      w.Write(state.Ready ? "ready " + state.Hostname : "not ready");
    }
  } router;
  std::shared_ptr<RunningOrigin> started;
  std::mutex mu;
  ConnectorDeps deps;
  deps.client = std::make_shared<HTTPPairingClient>(NewHTTPPairingClient("", cloud_.Transport()));
  deps.bindings = bindings_.get();
  deps.secrets = secrets_.get();
  deps.on_cloud_active = [this](const core::Context&) { ++enabled_; };
  deps.timing = FastTiming();
  deps.prepare_tunnel = [] {
    return PrepareCloudflared(std::string(BH_FAKE_CLOUDFLARED_DIR) + "/good");
  };
  deps.start_origin = [&] {
    // Port 0 lets the system pick a free port, so the test has to learn the address from Addr()
    // later.
    auto o = StartPublicOrigin(router, "127.0.0.1:0");
    std::lock_guard lock(mu);
    // Kept so the test can reach the origin the connector started. The lock is there because the
    // factory may run on the connector's thread.
    started = o;
    return o;
  };
  connector_ = std::make_unique<Connector>(life_, std::move(deps));
  connector_->Restore(ctx_);
  connector_->StartPairing(ctx_);
  Cloud::Activation sent = Cloud::Activation::Sample();
  cloud_.SetPairingState(cloud_.Pairings().back().id, "CONNECTED", sent);
  ASSERT_TRUE(Eventually([&] { return Now().ConnectorState == "RUNNING"; }));
  ASSERT_TRUE(Eventually([&] { return enabled_ == 1; }));
  EXPECT_EQ(Now().CloudState, "ACTIVE");
  auto checks = cloud_.Calls("POST /api/connector/installations/{id}/activation-check");
  // The cloud's first answer is ACTIVE, so no second check follows. Its header shows that the
  // credential from the activation is the one in use.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Header("Authorization"), "Bearer " + sent.installation_credential);

  std::shared_ptr<RunningOrigin> origin;
  {
    std::lock_guard lock(mu);
    origin = started;
  }
  httpclient::Client http;
  auto answer = http.Get(ctx_.WithTimeout(5s), "http://" + origin->Addr() + "/");
  EXPECT_EQ(answer.body, "ready " + sent.hostname);

  auto begin = Steady::now();
  // Ends the run by its context, as when the server stops, and then waits for the origin to finish
  // before asking for the shutdown.
  end_life_();
  ASSERT_TRUE(origin->Done().Wait(ctx_.WithTimeout(15s)));
  EXPECT_NO_THROW(connector_->Shutdown(ctx_.WithTimeout(15s)));
  // Each wait above may take up to 15 s by itself; this holds the two together to the same 15 s.
  EXPECT_LT(Steady::now() - begin, 15s);
}

}  // namespace
}  // namespace companyconnection
