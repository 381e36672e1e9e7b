/*
 * Keeps the installation connected to the cloud through a local public origin and a cloudflared
 * tunnel. Restore brings a stored binding and secret back up, StartPairing obtains new ones, and
 * both paths end in StartBound, whose tasks then watch the connection and poll its activation.
 * Long work runs on threads started by Go. The mutex mu_ guards the status, the current origin and
 * tunnel, the flags and the cancel functions, and is released before slow calls. Tasks check their
 * context under mu_ before writing status, so a superseded task cannot overwrite newer state.
 */
#include "platform/companyconnection/connector.h"

#include <algorithm>
#include <fmt/format.h>

#include "internal/platform/core/log.h"
#include "platform/companyconnection/endpoints.h"

namespace companyconnection {
namespace {

using Steady = std::chrono::steady_clock;

// Keeps the error kinds when the exception is a core::Error, so callers can still use Is(). Other
// exceptions carry over their text alone and match no kind.
core::Error AsError(const std::exception& e) {
  if (const auto* ce = dynamic_cast<const core::Error*>(&e)) return *ce;
  return core::Error(e.what());
}

// "connector start failed: <step>: <cause>", matching the cause's kinds too.
core::Error StartFailed(std::string_view step, const std::exception& cause) {
  core::Error err = core::Error::Wrap(
      ErrConnectorStartFailed,
      fmt::format("{}{}{}", ErrConnectorStartFailed.Text(), step.empty() ? "" : ": ", step),
      AsError(cause));
  return err;
}

// Built on the background context rather than on life_, because cleanup often runs after life_ has
// been cancelled and still needs its full time limit.
core::Context WithTimeout(std::chrono::nanoseconds limit) {
  return core::Context::Background().WithTimeout(limit);
}

// True for the codes with which the cloud ended a pairing for good. StartPairing then replaces the
// stored pairing; after other codes, such as PAIRING_UNAVAILABLE, it resumes it.
bool IsDeadPairingCode(std::string_view code) {
  return code == "PAIRING_EXPIRED" || code == "PAIRING_REJECTED" || code == "PAIRING_INVALID" ||
         code == "PAIRING_CONSUMED";
}

enum class SecretForm { kIdle, kPending, kBound, kOther };

// Only the member that belongs to `form` is filled; for kIdle and kOther both stay empty.
struct ReadSecret {
  SecretForm form = SecretForm::kOther;
  PairingStart pending;
  BoundConnectorSecret bound;
};

// Tries the forms in turn: idle, pending, bound. A core::Error from a decoder just means that the
// text is not in that form, and text that fits none is reported as kOther rather than thrown.
ReadSecret Classify(std::string_view text) {
  ReadSecret out;
  if (IsIdleConnectorSecret(text)) {
    out.form = SecretForm::kIdle;
    return out;
  }
  try {
    out.pending = DecodePendingPairing(text);
    out.form = SecretForm::kPending;
    return out;
  } catch (const core::Error&) {
  }
  try {
    out.bound = DecodeConnectorSecret(text);
    out.form = SecretForm::kBound;
  } catch (const core::Error&) {
  }
  return out;
}

PairingPrompt PromptFor(const PairingStart& start) {
  // The stored pairing keeps only the instant; it is shown in UTC.
  return {start.UserCode, start.VerificationURL, core::ZonedTime{start.ExpiresAt}, "", false};
}

}  // namespace

// Runs fn on its own thread and first joins the threads that have finished, so the list does not
// grow over a long run. An exception leaving fn would end the process, so tasks catch what they
// expect to fail.
template <class F>
void Connector::Go(F&& fn) {
  std::lock_guard lock(tasks_mu_);
  std::erase_if(tasks_, [](Task& t) {
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([fn = std::forward<F>(fn), finished]() mutable {
                      fn();
                      // Set as the last step, so the join in a later Go waits only for the thread
                      // to unwind, even though it holds tasks_mu_.
                      finished->store(true);
                    }),
                    finished});
}

// The checks come before the watcher thread exists, since throwing with a joinable thread member
// would terminate the process. life_ is a child of the caller's context: it ends with the server
// or when the destructor cancels it.
Connector::Connector(const core::Context& lifecycle, ConnectorDeps deps)
    : deps_(std::move(deps)) {
  if (deps_.secrets == nullptr) throw core::Error("connector secret store is required");
  if (deps_.clock == nullptr) deps_.clock = &core::SystemClock::Instance();
  std::tie(life_, cancel_life_) = lifecycle.WithCancel();
  watcher_ = std::thread([this] {
    // The length of the sleep has no meaning; the loop ends when life_ is cancelled and SleepFor
    // returns false.
    while (life_.SleepFor(std::chrono::hours(24))) {
    }
    try {
      Shutdown(WithTimeout(t_.resource_shutdown));
    } catch (const std::exception&) {
      // The server's own shutdown call reports the result.
    }
  });
}

// Cancelling life_ wakes the watcher, whose Shutdown stops the origin and tunnel before the tasks
// are joined. The loop repeats because a running task may start others through Go. The list is
// swapped out so that tasks_mu_ is free during the joins; a task calling Go would otherwise
// deadlock with this thread.
Connector::~Connector() {
  cancel_life_();
  watcher_.join();
  while (true) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (Task& t : tasks) t.thread.join();
  }
}

companyconnection::Status Connector::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::string Connector::CloudState() const {
  std::lock_guard lock(mu_);
  return status_.CloudState;
}

// ---- Restore ----

void Connector::Restore(const core::Context& ctx, const core::Context& binding_read) {
  if (RestoreAttempt(ctx, binding_read, false)) Go([this] { RetryRestore(); });
}

// Waits w, 2w, 4w and so on up to restore_retry_max, until an attempt asks for no more or the run
// ends. Passing the limit does not stop the retries; it marks attempts as overdue, and their
// failures are then shown as failed instead of starting.
void Connector::RetryRestore() {
  const auto deadline = Steady::now() + t_.restore_retry_limit;
  std::chrono::nanoseconds wait = t_.restore_retry_initial;
  while (life_.SleepFor(wait)) {
    if (!RestoreAttempt(life_, life_, Steady::now() >= deadline)) return;
    wait = std::min(wait * 2, t_.restore_retry_max);
  }
}

// One pass over binding and secret. Returns true when the caller should try again later, and false
// when the connection runs, a pairing has taken over or a retry would not help.
bool Connector::RestoreAttempt(const core::Context& ctx, const core::Context& binding_read,
                               bool overdue) {
  CompanyBinding binding;
  try {
    binding = deps_.bindings->Load(binding_read);
  } catch (const std::exception& e) {
    core::Error err = AsError(e);
    // The caller's time for reading the binding ran out while the caller itself is still waiting.
    // This is thrown to it with ErrDeadlineExceeded added, rather than turned into a background
    // retry.
    if (binding_read.DeadlinePassed() && !ctx.Done()) {
      core::Error late = core::Error::Wrap("read company binding", err);
      late.Add(core::ErrDeadlineExceeded);
      throw late;
    }
    if (err.Is(ErrCompanyBindingNotFound)) {
      std::string text;
      try {
        text = deps_.secrets->Read(ctx);
      } catch (const std::exception& re) {
        return RestoreFailed("CONNECTOR_SECRET_UNAVAILABLE", AsError(re), true, overdue, nullptr);
      }
      ReadSecret secret = Classify(text);
      switch (secret.form) {
        case SecretForm::kPending:
          ResumePending(secret.pending, nullptr);
          return false;
        case SecretForm::kBound:
          // Not transient: reading the same secret and the same empty table again would give the
          // same result.
          return RestoreFailed(
              "CONNECTOR_RECOVERY_FAILED",
              core::Error(ErrCompanyBindingMismatch,
                          "a bound connector secret exists without a company binding"),
              false, overdue, nullptr);
        case SecretForm::kIdle: {
          // An idle secret and no binding is the plain unconnected state. The status is left alone
          // during a pairing, whose prompt the reset would wipe out.
          std::lock_guard lock(mu_);
          if (!closed_ && !pairing_in_progress_) status_ = {};
          return false;
        }
        case SecretForm::kOther:
          break;
      }
      return RestoreFailed("CONNECTOR_SECRET_UNAVAILABLE",
                           core::Error(ErrConnectorSecretUnavailable), false, overdue, nullptr);
    }
    // A row that breaks the rules stays broken on a retry, whereas other load errors, such as a
    // lost database connection, may pass.
    return RestoreFailed("CONNECTOR_RECOVERY_FAILED", err, !err.Is(ErrCompanyBindingInvalid),
                         overdue, nullptr);
  }

  {
    std::lock_guard lock(mu_);
    if (closed_ || status_.ConnectorState == kStateRunning) return false;
    // An overdue attempt leaves the previous status in place, so a failure already shown does not
    // flicker back to starting. That also matters to StartPairing, which refuses while the state
    // is starting.
    if (!overdue) {
      status_ = {};
      status_.Mode = kModeCompanyPending;
      status_.ConnectorState = kStateStarting;
      status_.Hostname = binding.Hostname;
    }
  }
  std::string text;
  try {
    text = deps_.secrets->Read(ctx);
  } catch (const std::exception& e) {
    return RestoreFailed("CONNECTOR_SECRET_UNAVAILABLE", AsError(e), true, overdue, &binding);
  }
  ReadSecret secret = Classify(text);
  if (secret.form == SecretForm::kPending) {
    ResumePending(secret.pending, &binding);
    return false;
  }
  if (secret.form != SecretForm::kBound) {
    return RestoreFailed("CONNECTOR_SECRET_UNAVAILABLE",
                         core::Error(ErrConnectorSecretUnavailable), false, overdue, &binding);
  }
  try {
    StartBound(ctx, secret.bound.TunnelToken, secret.bound.InstallationCredential, binding);
    return false;
  } catch (const std::exception& e) {
    core::Error err = AsError(e);
    // A cloudflared that cannot be prepared is treated as permanent; other start failures are
    // retried.
    return RestoreFailed("CONNECTOR_START_FAILED", err, !err.Is(ErrCloudflaredUnavailable),
                         overdue, &binding);
  }
}

// Turns a failure into status and tells whether to retry. Transient and in time: starting, no
// code, true. Transient but overdue: failed with the code, still true. Permanent: failed with the
// code, false. A closed or running connector is left untouched, since the failure no longer
// matters to it.
bool Connector::RestoreFailed(std::string_view code, const core::Error& cause, bool transient,
                              bool overdue, const CompanyBinding* binding) {
  std::lock_guard lock(mu_);
  if (closed_ || status_.ConnectorState == kStateRunning) return false;
  core::Logf("company connection: restore failed ({}, retry {}): {}", code, transient,
             cause.Text());
  status_ = {};
  if (binding != nullptr && !binding->Hostname.empty()) {
    status_.Mode = kModeCompanyPending;
    status_.Hostname = binding->Hostname;
  }
  if (transient && !overdue) {
    status_.ConnectorState = kStateStarting;
    return true;
  }
  status_.ConnectorState = kStateFailed;
  status_.LastErrorCode = code;
  return transient;
}

// ---- Bound connection ----

void Connector::StartBound(const core::Context& ctx, const std::string& tunnel_token,
                           const std::string& installation_credential,
                           const CompanyBinding& binding) {
  std::unique_ptr<PreparedTunnel> prepared;
  try {
    prepared = deps_.prepare_tunnel();
  } catch (const std::exception& e) {
    core::Error err = StartFailed(ErrCloudflaredUnavailable.Text(), e);
    // Added so that RestoreAttempt can recognise this case after the wrapping.
    err.Add(ErrCloudflaredUnavailable);
    throw err;
  }
  Origin origin;
  try {
    origin = deps_.start_origin();
  } catch (const std::exception& e) {
    prepared->Discard();
    throw StartFailed("public origin", e);
  }
  origin->Configure(binding.Hostname);
  Tunnel tunnel;
  try {
    // The tunnel belongs to life_ and not to ctx, which may be a startup context that ends long
    // before the connection does.
    tunnel = prepared->Start(life_, tunnel_token);
  } catch (const std::exception& e) {
    try {
      origin->Shutdown(WithTimeout(t_.abandoned_origin_stop));
    } catch (const std::exception& se) {
      core::Logf("company connection: stop public origin: {}", se.what());
    }
    throw StartFailed("cloudflared", e);
  }

  core::Context connection;
  {
    std::unique_lock lock(mu_);
    // Shutdown sets closed_ under the same mutex. Either it finds the origin and tunnel stored
    // below and stops them, or this check sees closed_ and stops them here, so no started pair is
    // left without an owner. The lock is dropped first because stopping may take a while.
    if (closed_ || life_.Done() || ctx.Done()) {
      lock.unlock();
      try {
        tunnel->Stop(WithTimeout(t_.abandoned_tunnel_stop));
      } catch (const std::exception& e) {
        core::Logf("company connection: stop cloudflared: {}", e.what());
      }
      try {
        origin->Shutdown(WithTimeout(t_.abandoned_origin_stop));
      } catch (const std::exception& e) {
        core::Logf("company connection: stop public origin: {}", e.what());
      }
      throw core::Error(ErrConnectorStartFailed,
                        fmt::format("{}: stopping", ErrConnectorStartFailed.Text()));
    }
    // A context for this one connection. Whoever replaces or stops the connection cancels it under
    // mu_, which ends the activation polling.
    std::tie(connection, cancel_connection_) = life_.WithCancel();
    origin_ = origin;
    tunnel_ = tunnel;
    status_ = {};
    status_.Mode = kModeCompanyPending;
    status_.ConnectorState = kStateRunning;
    status_.Hostname = binding.Hostname;
    origin->MarkReady();
  }
  // Monitor keeps its own handles, so it can later tell whether the current connection is still
  // the one it was started for.
  Go([this, origin, tunnel] { Monitor(origin, tunnel); });
  Go([this, connection, id = binding.InstallationID, credential = installation_credential] {
    ActivateInCloud(connection, id, credential);
  });
}

// Polls until the cloud reports the active state, doubling the wait up to activation_max. Other
// states and ordinary errors lead to another poll; a rejected credential or a disabled
// installation ends it. The callback then runs outside mu_, once for this connection.
void Connector::ActivateInCloud(core::Context connection, std::string installation_id,
                                std::string credential) {
  std::chrono::nanoseconds wait = t_.activation_initial;
  while (true) {
    try {
      std::string state = deps_.client->CheckActivation(connection, installation_id, credential);
      std::lock_guard lock(mu_);
      // Checked under mu_, where connections are cancelled, so an answer that arrives late cannot
      // be written over the status of a successor.
      if (connection.Done()) return;
      status_.CloudState = state;
      if (state == kActivationStateActive) break;
    } catch (const std::exception& e) {
      if (connection.Done()) return;
      core::Error err = AsError(e);
      // The tunnel is left running with this code in the status; just the polling stops.
      if (err.Is(ErrInstallationCredentialRejected)) {
        std::lock_guard lock(mu_);
        if (connection.Done()) return;
        status_.CloudState.clear();
        status_.LastErrorCode = "INSTALLATION_CREDENTIAL_REJECTED";
        return;
      }
      if (err.Is(ErrInstallationDisabled)) {
        StopDisabled(connection);
        return;
      }
    }
    if (!connection.SleepFor(wait)) return;
    wait = std::min(wait * 2, t_.activation_max);
  }
  if (!deps_.on_cloud_active) return;
  try {
    deps_.on_cloud_active(connection);
  } catch (const std::exception& e) {
    core::Logf("company connection: enable B2B gateway: {}", e.what());
  }
}

// Takes the origin and tunnel out of the members before stopping them. Monitor wakes up when they
// end, finds that they are no longer current and leaves without restarting, so the disabled
// installation stays down.
void Connector::StopDisabled(const core::Context& connection) {
  Origin origin;
  Tunnel tunnel;
  {
    std::lock_guard lock(mu_);
    if (connection.Done()) return;
    origin = std::move(origin_);
    tunnel = std::move(tunnel_);
    origin_.reset();
    tunnel_.reset();
    if (cancel_connection_) cancel_connection_();
    status_.ConnectorState = kStateFailed;
    status_.CloudState.clear();
    status_.LastErrorCode = "INSTALLATION_DISABLED";
  }
  if (auto err = ShutdownResources(WithTimeout(t_.resource_shutdown), origin, tunnel)) {
    core::Logf("company connection: stop disabled connection: {}", err->Text());
  }
}

// Sleeps until the origin or the tunnel ends, stops the remaining half and then restores the
// connection from the stored binding and secret. RetryRestore runs on this same thread; a
// successful attempt starts a new Monitor through StartBound and this one finishes.
void Connector::Monitor(Origin origin, Tunnel tunnel) {
  if (!WaitAny(life_, origin->Done(), tunnel->Done())) return;
  {
    std::lock_guard lock(mu_);
    // A pairing, a disabled installation or a shutdown has already taken the pair over, so the end
    // was intended and no restart is due.
    if (origin_ != origin || tunnel_ != tunnel || closed_) return;
    std::string what = origin->Done().Fired() ? "public origin stopped" : "cloudflared exited";
    core::Logf("company connection: {}, restarting (CONNECTOR_START_FAILED): {}", what,
               tunnel->ExitDetail());
    status_.ConnectorState = kStateStarting;
    status_.LastErrorCode.clear();
    status_.CloudState.clear();
    if (cancel_connection_) cancel_connection_();
  }
  if (auto err = ShutdownResources(WithTimeout(t_.resource_shutdown), origin, tunnel)) {
    core::Logf("company connection: stop public origin and cloudflared: {}", err->Text());
  }
  {
    std::lock_guard lock(mu_);
    // Compared again because the lock was released during the stop and another connection may have
    // been stored meanwhile.
    if (origin_ == origin) origin_.reset();
    if (tunnel_ == tunnel) tunnel_.reset();
  }
  RetryRestore();
}

// Stops both parts in parallel, each as a task, and waits no longer than ctx allows. Returns
// nothing when all went well, or one error that joins the texts and kinds of all failures. Null
// handles are skipped. The caller must not hold mu_, as this blocks.
std::optional<core::Error> Connector::ShutdownResources(const core::Context& ctx, Origin origin,
                                                        Tunnel tunnel) {
  struct Collected {
    std::mutex mu;
    std::vector<core::Error> errors;
    int pending = 0;
    DoneSignal all;
    void Finish(std::optional<core::Error> err) {
      std::lock_guard lock(mu);
      if (err) errors.push_back(std::move(*err));
      if (--pending == 0) all.Fire();
    }
  };
  // Shared with the tasks because they may still be running when the wait times out and this
  // function returns.
  auto c = std::make_shared<Collected>();
  // Counted before any task starts. With both parts it goes 2, 1, 0 and fires at 0; counting up as
  // tasks start could reach 0 after the first one.
  c->pending = (origin ? 1 : 0) + (tunnel ? 1 : 0);
  if (c->pending == 0) return std::nullopt;
  auto run = [c](auto stop) {
    try {
      stop();
      c->Finish(std::nullopt);
    } catch (const std::exception& e) {
      c->Finish(AsError(e));
    }
  };
  if (tunnel) Go([run, tunnel, ctx] { run([&] { tunnel->Stop(ctx); }); });
  if (origin) Go([run, origin, ctx] { run([&] { origin->Shutdown(ctx); }); });
  bool all = c->all.Wait(ctx);
  std::lock_guard lock(c->mu);
  // Copied under the lock, as a task that outlasted the timeout may still add its error.
  std::vector<core::Error> errors = c->errors;
  if (!all) {
    try {
      ctx.Check();
    } catch (const core::Error& e) {
      errors.push_back(e);
    }
  }
  if (errors.empty()) return std::nullopt;
  std::string text;
  for (const core::Error& e : errors) {
    if (!text.empty()) text += "\n";
    text += e.Text();
  }
  core::Error joined(text);
  for (const core::Error& e : errors) {
    for (const core::ErrorKind* k : e.Kinds()) joined.Add(*k);
  }
  return joined;
}

// The first caller does the work; later or concurrent callers wait for it within their own context
// and receive the same result. This matters because both the watcher and the server may call it.
void Connector::Shutdown(const core::Context& ctx) {
  std::shared_ptr<DoneSignal> done;
  Origin origin;
  Tunnel tunnel;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    if (shutdown_begun_) {
      done = shutdown_done_;
      lock.unlock();
      if (!done->Wait(ctx)) ctx.Check();
      lock.lock();
      if (shutdown_err_) throw *shutdown_err_;
      return;
    }
    shutdown_begun_ = true;
    done = shutdown_done_ = std::make_shared<DoneSignal>();
    origin = origin_;
    tunnel = tunnel_;
    if (cancel_connection_) cancel_connection_();
  }
  std::optional<core::Error> err = ShutdownResources(ctx, origin, tunnel);
  {
    std::lock_guard lock(mu_);
    if (origin_ == origin) origin_.reset();
    if (tunnel_ == tunnel) tunnel_.reset();
    // Stored before Fire, so that a woken waiter finds the result in place.
    shutdown_err_ = err;
  }
  done->Fire();
  if (err) throw *err;
}

// ---- Pairing ----

companyconnection::Status Connector::StartPairing(const core::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) throw core::Error(ErrConnectorStartFailed);
    // The flags are taken before the slow work, so a second request is refused at once. The
    // starting state is refused as well, because a restore is then under way.
    if (starting_pairing_ || pairing_in_progress_ || status_.ConnectorState == kStateStarting) {
      throw core::Error(ErrPairingInProgress);
    }
    starting_pairing_ = true;
    pairing_in_progress_ = true;
  }
  auto clear_flags = [this] {
    std::lock_guard lock(mu_);
    starting_pairing_ = false;
    pairing_in_progress_ = false;
  };

  // A binding whose connector secret is not in the bound form pairs again:
  // that is how an installation whose bound secret was never written gets
  // back its tunnel token and credential (the binding store accepts the
  // same installation and organisation again).
  std::optional<CompanyBinding> binding;
  try {
    binding = deps_.bindings->Load(ctx);
  } catch (const std::exception& e) {
    core::Error err = AsError(e);
    if (!err.Is(ErrCompanyBindingNotFound)) {
      clear_flags();
      throw core::Error::Wrap(ErrActivationUnavailable, "load company binding", err);
    }
  }
  ReadSecret secret;
  try {
    secret = Classify(deps_.secrets->Read(ctx));
  } catch (const std::exception& e) {
    clear_flags();
    throw core::Error::Wrap(ErrActivationUnavailable, "read connector secret", AsError(e));
  }
  switch (secret.form) {
    case SecretForm::kBound:
      clear_flags();
      throw core::Error(ErrPairingInProgress);
    case SecretForm::kPending: {
      bool dead;
      {
        std::lock_guard lock(mu_);
        // FinishPairing does not erase the stored pairing, so the last error code is what tells a
        // finished one from one still open. After a restart that code is gone and the stored
        // pairing is simply polled again.
        dead = IsDeadPairingCode(status_.LastErrorCode);
      }
      if (!dead) {
        // Must come first: ResumePending does nothing while pairing_in_progress_ is set.
        clear_flags();
        ResumePending(secret.pending, binding ? &*binding : nullptr);
        return Status();
      }
      break;
    }
    case SecretForm::kIdle:
      break;
    case SecretForm::kOther:
      clear_flags();
      throw core::Error(ErrActivationUnavailable);
  }

  // The cloud request ends with the caller's request or with the run.
  auto [request, cancel_request] = ctx.WithCancel();
  std::stop_callback end_with_life(life_.StopToken(), cancel_request);
  PairingStart start;
  std::optional<core::Error> failure;
  try {
    start = deps_.client->StartPairing(request);
    std::string text = EncodePendingPairing(start);
    deps_.secrets->Replace(ctx, text);
    // The pairing is read back before its code is shown, so a prompt the user acts on can also be
    // resumed after a restart.
    if (deps_.secrets->Read(ctx) != text) throw core::Error(ErrConnectorSecretUnavailable);
  } catch (const std::exception& e) {
    failure = AsError(e);
  }

  core::Context pairing;
  companyconnection::Status out;
  {
    std::lock_guard lock(mu_);
    starting_pairing_ = false;
    if (failure) {
      pairing_in_progress_ = false;
      status_.Pairing.reset();
      status_.LastErrorCode = "PAIRING_UNAVAILABLE";
      throw core::Error::Wrap(ErrActivationUnavailable, "start pairing", *failure);
    }
    // Derived from life_ and not from the request, since the user confirms long after the request
    // has ended. pairing_in_progress_ stays set until the task finishes.
    std::tie(pairing, cancel_pairing_) = life_.WithCancel();
    status_.Pairing = PromptFor(start);
    status_.LastErrorCode.clear();
    out = status_;
  }
  Go([this, pairing, start] { WaitForPairing(pairing, false, start); });
  return out;
}

// Picks up a stored pairing without asking the cloud for a new one. It does nothing when the
// connector is closed or a pairing is already running. With a binding, the status keeps showing
// the bound hostname next to the prompt.
void Connector::ResumePending(const PairingStart& start, const CompanyBinding* binding) {
  core::Context pairing;
  {
    std::lock_guard lock(mu_);
    if (closed_ || pairing_in_progress_) return;
    std::tie(pairing, cancel_pairing_) = life_.WithCancel();
    pairing_in_progress_ = true;
    status_ = {};
    if (binding != nullptr && !binding->Hostname.empty()) {
      status_.Mode = kModeCompanyPending;
      status_.Hostname = binding->Hostname;
    }
    status_.Pairing = PromptFor(start);
  }
  Go([this, pairing, start] { WaitForPairing(pairing, true, start); });
}

// Polls until the pairing completes, ends for good or is cancelled. Errors that match none of the
// kinds below, such as a network failure, are ignored and polled again.
void Connector::WaitForPairing(core::Context pairing, bool resumed, PairingStart start) {
  std::chrono::nanoseconds delay = t_.pairing_poll_initial;
  std::optional<Steady::time_point> provisioning_since;
  bool delayed = false;
  bool first = true;
  while (true) {
    // A resumed pairing may have been confirmed while the server was down, so the first poll does
    // not wait.
    bool immediate = first && resumed;
    first = false;
    if (!pairing.SleepFor(immediate ? std::chrono::nanoseconds(0) : delay)) return;
    try {
      Activation activation = deps_.client->PollPairing(pairing, start);
      Complete(pairing, activation);
      return;
    } catch (const std::exception& e) {
      if (pairing.Done()) return;
      core::Error err = AsError(e);
      // Once the user has confirmed, the original expiry no longer applies; the prompt shows a new
      // one counted from now.
      auto shown_expiry = [&] {
        return core::InLocalZone(deps_.clock->Now() +
                                 std::chrono::duration_cast<core::Time::duration>(
                                     t_.bound_pairing_limit));
      };
      if (err.Is(ErrPairingProvisioning)) {
        // The instant is kept from the first provisioning answer. The prompt changes then, and
        // once more when provisioning_slow_after has passed; `delayed` prevents further updates
        // that would push the expiry on.
        if (!provisioning_since) {
          provisioning_since = Steady::now();
          ShowProvisioning(pairing, shown_expiry(), false);
        } else if (!delayed && Steady::now() - *provisioning_since >= t_.provisioning_slow_after) {
          ShowProvisioning(pairing, shown_expiry(), true);
          delayed = true;
        }
      } else if (err.Is(ErrPairingExpired)) {
        return FinishPairing(pairing, "PAIRING_EXPIRED");
      } else if (err.Is(ErrPairingConsumed)) {
        return FinishPairing(pairing, "PAIRING_CONSUMED");
      } else if (err.Is(ErrPairingRejected)) {
        return FinishPairing(pairing, "PAIRING_REJECTED");
      } else if (err.Is(ErrPairingInvalid)) {
        return FinishPairing(pairing, "PAIRING_INVALID");
      }
    }
    // The extra poll does not lengthen the delay, so the next wait is still the initial one.
    if (immediate) continue;
    if (provisioning_since) {
      delay = Steady::now() - *provisioning_since < t_.provisioning_slow_after
                  ? t_.provisioning_poll
                  : t_.provisioning_slow_poll;
    } else {
      // Grows by half each time up to the maximum: 2 s would become 3 s and then 4.5 s. During
      // provisioning the two fixed intervals above apply instead.
      delay = std::min(delay * 3 / 2, t_.pairing_poll_max);
    }
  }
}

void Connector::ShowProvisioning(const core::Context& pairing, core::ZonedTime expires,
                                 bool delayed) {
  std::lock_guard lock(mu_);
  // Without a prompt there is nothing to update, and one must not reappear after the pairing has
  // ended.
  if (pairing.Done() || !status_.Pairing) return;
  // The user code is blanked because it has been used; the link is carried over.
  status_.Pairing = PairingPrompt{"", status_.Pairing->VerificationURL, expires,
                                  std::string(kApplicationProvisioning), delayed};
}

// Ends the pairing with an error code. As it cancels the context under mu_, a second call with the
// same context returns without effect.
void Connector::FinishPairing(const core::Context& pairing, std::string_view code) {
  std::lock_guard lock(mu_);
  if (pairing.Done()) return;
  pairing_in_progress_ = false;
  if (cancel_pairing_) std::exchange(cancel_pairing_, nullptr)();
  status_.Pairing.reset();
  status_.LastErrorCode = code;
}

// Order matters: the binding is committed first, then the secret is written, and only then is an
// old connection replaced. A crash after both writes leaves everything a later Restore needs.
void Connector::Complete(const core::Context& pairing, const Activation& activation) {
  {
    std::lock_guard lock(mu_);
    if (pairing.Done()) return;
    status_.Pairing.reset();
  }
  try {
    // Runs under life_, so the commit depends on the run and not on the pairing's own context.
    deps_.bindings->Bind(life_, activation);
  } catch (const std::exception& e) {
    core::Error err = AsError(e);
    std::string_view code =
        err.Is(ErrCompanyBindingMismatch) ? "COMPANY_BINDING_MISMATCH" : "CONNECTOR_START_FAILED";
    core::Logf("company connection: pairing completion failed ({}): {}", code, err.Text());
    return FinishPairing(pairing, code);
  }
  if (!WriteBoundSecret(pairing, activation)) return;

  // Built from the activation instead of read back. Stage stays empty, which is enough because
  // StartBound uses just the hostname and the installation ID.
  CompanyBinding binding;
  binding.InstallationID = activation.InstallationID;
  binding.OrganizationID = activation.OrganizationID;
  binding.OrganizationName = activation.OrganizationName;
  binding.Hostname = activation.Hostname;
  binding.TaxID = activation.TaxID;

  auto end_task = [&] {
    std::lock_guard lock(mu_);
    pairing_in_progress_ = false;
    if (cancel_pairing_) std::exchange(cancel_pairing_, nullptr)();
  };
  Origin origin;
  Tunnel tunnel;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      pairing_in_progress_ = false;
      if (cancel_pairing_) std::exchange(cancel_pairing_, nullptr)();
      return;
    }
    // Taken out under the same lock that sets the starting state, so the old Monitor sees a
    // changed pair and does not restart it. The old connection is then stopped before the new one
    // starts.
    origin = std::move(origin_);
    tunnel = std::move(tunnel_);
    origin_.reset();
    tunnel_.reset();
    if (cancel_connection_) cancel_connection_();
    status_ = {};
    status_.Mode = kModeCompanyPending;
    status_.ConnectorState = kStateStarting;
    status_.Hostname = binding.Hostname;
  }
  if (auto err = ShutdownResources(WithTimeout(t_.resource_shutdown), origin, tunnel)) {
    core::Logf("company connection: stop public origin and cloudflared: {}", err->Text());
  }
  try {
    StartBound(life_, activation.TunnelToken, activation.InstallationCredential, binding);
  } catch (const std::exception& e) {
    core::Logf("company connection: start after pairing failed (CONNECTOR_START_FAILED): {}",
               e.what());
    std::lock_guard lock(mu_);
    // No retry is queued here. The binding and secret are stored, so a later Restore can start the
    // connection from them.
    status_ = {};
    status_.Mode = kModeCompanyPending;
    status_.ConnectorState = kStateFailed;
    status_.Hostname = binding.Hostname;
    status_.LastErrorCode = "CONNECTOR_START_FAILED";
  }
  // Released last, so that StartPairing is refused for the whole of the changeover.
  end_task();
}

// The binding is committed by now, so losing the activation would leave the
// installation bound without its tunnel token: the write is retried for as
// long as the run lasts.
bool Connector::WriteBoundSecret(const core::Context& pairing, const Activation& activation) {
  std::string text;
  try {
    // The same values would fail to encode every time, so this failure ends the pairing instead of
    // entering the retry loop.
    text = EncodeConnectorSecret(activation.TunnelToken, activation.InstallationCredential);
  } catch (const std::exception& e) {
    core::Logf("company connection: pairing completion failed (CONNECTOR_SECRET_UNAVAILABLE): {}",
               e.what());
    FinishPairing(pairing, "CONNECTOR_SECRET_UNAVAILABLE");
    return false;
  }
  std::chrono::nanoseconds wait = t_.restore_retry_initial;
  bool logged = false;
  while (true) {
    try {
      deps_.secrets->Replace(life_, text);
      // Success means that the store returns the very text written; a differing read is handled
      // like a failed write and tried again.
      if (deps_.secrets->Read(life_) == text) return true;
      throw core::Error(ErrConnectorSecretUnavailable, "connector secret did not read back");
    } catch (const std::exception& e) {
      std::lock_guard lock(mu_);
      if (pairing.Done()) return false;
      // Logged on the first failure alone, to keep a long outage from filling the log. The status
      // is set on each round.
      if (!logged) {
        core::Logf("company connection: store connector secret failed "
                   "(CONNECTOR_SECRET_UNAVAILABLE, retry true): {}",
                   e.what());
        logged = true;
      }
      status_ = {};
      status_.Mode = kModeCompanyPending;
      status_.ConnectorState = kStateStarting;
      status_.Hostname = activation.Hostname;
      status_.LastErrorCode = "CONNECTOR_SECRET_UNAVAILABLE";
    }
    if (!pairing.SleepFor(wait)) return false;
    wait = std::min(wait * 2, t_.restore_retry_max);
  }
}

// Wires the connector to its real parts. The router, the bindings and the secret store are held by
// reference or pointer and must outlive the connector. The two factories are called anew for each
// start, so a restart gets a fresh origin and tunnel.
std::unique_ptr<Connector> NewConnectorWithPublicOriginRouter(
    const core::Context& lifecycle, BindingStore& bindings, std::string_view activation_endpoint,
    std::string cloudflared, std::function<void(const core::Context&)> on_cloud_active,
    const PublicOriginRouter& router, SecretStore* secrets) {
  ConnectorDeps deps;
  deps.client = std::make_shared<HTTPPairingClient>(NewHTTPPairingClient(activation_endpoint));
  deps.bindings = &bindings;
  deps.secrets = secrets;
  deps.prepare_tunnel = [cloudflared = std::move(cloudflared)] {
    return PrepareCloudflared(cloudflared);
  };
  deps.start_origin = [&router] { return StartPublicOrigin(router); };
  deps.on_cloud_active = std::move(on_cloud_active);
  return std::make_unique<Connector>(lifecycle, std::move(deps));
}

}  // namespace companyconnection
