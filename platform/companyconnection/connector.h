// The company connector: the server's one company-connection state machine.
// It knows whether the installation is local, pairing or bound; for a bound
// installation it runs the loopback public origin and the tunnel, watches
// and restarts both, asks the cloud whether the installation is active and
// then calls the gateway's automatic enabling once. Failures never reach a
// caller: they become the status and a log line.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/rfc3339.h"
#include "platform/companyconnection/binding_store.h"
#include "platform/companyconnection/connector_secret.h"
#include "platform/companyconnection/pairing_client.h"
#include "platform/companyconnection/public_origin.h"
#include "platform/companyconnection/tunnel.h"

namespace companyconnection {

inline const core::ErrorKind ErrConnectorStartFailed{"connector start failed"};
inline const core::ErrorKind ErrPairingInProgress{"pairing in progress"};
inline const core::ErrorKind ErrCloudflaredUnavailable{"cloudflared unavailable"};

inline constexpr std::string_view kModeLocal = "LOCAL";
inline constexpr std::string_view kModeCompanyPending = "COMPANY_PENDING";
inline constexpr std::string_view kStateNotConfigured = "NOT_CONFIGURED";
inline constexpr std::string_view kStateStarting = "STARTING";
inline constexpr std::string_view kStateRunning = "RUNNING";
inline constexpr std::string_view kStateFailed = "FAILED";
inline constexpr std::string_view kApplicationProvisioning = "PROVISIONING";

// What the administrator needs to approve a pairing; never the device secret.
struct PairingPrompt {
  std::string UserCode;  // empty while provisioning
  std::string VerificationURL;
  core::ZonedTime ExpiresAt;
  std::string ApplicationState;  // empty or "PROVISIONING"
  bool ProvisioningDelayed = false;
};

struct Status {
  std::string Mode{kModeLocal};
  std::string ConnectorState{kStateNotConfigured};
  std::string Hostname;
  std::string LastErrorCode;
  std::string CloudState;  // empty, "AWAITING_CONNECTION" or "ACTIVE"
  std::optional<PairingPrompt> Pairing;
};

// Waits and limits; tests shorten them.
struct ConnectorTiming {
  using D = std::chrono::nanoseconds;
  D restore_retry_initial = std::chrono::seconds(1);
  D restore_retry_max = std::chrono::seconds(30);
  D restore_retry_limit = std::chrono::seconds(600);
  D activation_initial = std::chrono::seconds(2);
  D activation_max = std::chrono::seconds(60);
  D resource_shutdown = std::chrono::seconds(15);
  D abandoned_origin_stop = std::chrono::seconds(5);
  D abandoned_tunnel_stop = std::chrono::seconds(15);
  D pairing_poll_initial = std::chrono::seconds(2);
  D pairing_poll_max = std::chrono::seconds(10);
  D provisioning_poll = std::chrono::seconds(5);
  D provisioning_slow_poll = std::chrono::seconds(60);
  D provisioning_slow_after = std::chrono::seconds(600);
  D bound_pairing_limit = std::chrono::seconds(90000);
};

struct ConnectorDeps {
  std::shared_ptr<PairingClient> client;
  BindingStore* bindings = nullptr;
  SecretStore* secrets = nullptr;
  // Called for every bound start.
  std::function<std::unique_ptr<PreparedTunnel>()> prepare_tunnel;
  std::function<std::shared_ptr<RunningOrigin>()> start_origin;
  // Called once per bound connection when the cloud reports it active; may
  // be empty.
  std::function<void(const core::Context&)> on_cloud_active;
  const core::Clock* clock = &core::SystemClock::Instance();
  ConnectorTiming timing;
};

// What the company-connection routes see of the connector.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual companyconnection::Status Status() const = 0;
  virtual companyconnection::Status StartPairing(const core::Context& ctx) = 0;
};

class Connector final : public Connection {
 public:
  // Every task of the connector ends with `lifecycle`; when it ends the
  // connector shuts down (within the resource shutdown limit). Throws
  // "connector secret store is required" without a secret store.
  Connector(const core::Context& lifecycle, ConnectorDeps deps);
  // Ends the connector's own tasks and waits for them.
  ~Connector() override;
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Restores the connection from the binding and the connector secret;
  // returns once the first attempt is over (for a bound installation once
  // the tunnel is ready). A transient failure is retried in the background.
  void Restore(const core::Context& ctx) { Restore(ctx, ctx); }
  // The same, with the first attempt's read of the binding under
  // `binding_read` (the caller's deadline): a read that fails once that has
  // ended, `ctx` not, throws (ErrDeadlineExceeded) and nothing is retried,
  // since start-up ends over a database that never answers.
  void Restore(const core::Context& ctx, const core::Context& binding_read);

  // A copy taken under the lock.
  companyconnection::Status Status() const override;
  // The cloud state alone, for the local administrator's status answer.
  std::string CloudState() const;

  // Starts a new pairing or resumes the stored one and returns the status
  // with its prompt. Throws ErrConnectorStartFailed after shutdown,
  // ErrPairingInProgress while a pairing or a start is under way or when
  // the installation is bound, ErrActivationUnavailable when the binding or
  // the secret cannot be read or the cloud could not start a pairing.
  companyconnection::Status StartPairing(const core::Context& ctx) override;

  // Stops the current origin and tunnel once and marks the connector
  // closed; a later call waits for the first one's result, or throws its
  // own context's error when that ends first.
  void Shutdown(const core::Context& ctx);

 private:
  using Origin = std::shared_ptr<RunningOrigin>;
  using Tunnel = std::shared_ptr<RunningTunnel>;

  // Restore.
  // `binding_read` is ctx, or ctx with the first attempt's read limit.
  bool RestoreAttempt(const core::Context& ctx, const core::Context& binding_read, bool overdue);
  bool RestoreFailed(std::string_view code, const core::Error& cause, bool transient,
                     bool overdue, const CompanyBinding* binding);
  void RetryRestore();

  // Bound connection.
  void StartBound(const core::Context& ctx, const std::string& tunnel_token,
                  const std::string& installation_credential, const CompanyBinding& binding);
  void ActivateInCloud(core::Context connection, std::string installation_id,
                       std::string credential);
  void StopDisabled(const core::Context& connection);
  void Monitor(Origin origin, Tunnel tunnel);
  std::optional<core::Error> ShutdownResources(const core::Context& ctx, Origin origin,
                                               Tunnel tunnel);

  // Pairing.
  void ResumePending(const PairingStart& start, const CompanyBinding* binding);
  void WaitForPairing(core::Context pairing, bool resumed, PairingStart start);
  void ShowProvisioning(const core::Context& pairing, core::ZonedTime expires, bool delayed);
  void FinishPairing(const core::Context& pairing, std::string_view code);
  void Complete(const core::Context& pairing, const Activation& activation);
  bool WriteBoundSecret(const core::Context& pairing, const Activation& activation);

  template <class F>
  void Go(F&& fn);

  core::Context life_;
  core::Context::CancelFunc cancel_life_;
  ConnectorDeps deps_;
  const ConnectorTiming& t_ = deps_.timing;

  mutable std::mutex mu_;
  companyconnection::Status status_;
  Origin origin_;
  Tunnel tunnel_;
  core::Context::CancelFunc cancel_connection_;
  bool pairing_in_progress_ = false;
  bool starting_pairing_ = false;
  core::Context::CancelFunc cancel_pairing_;
  bool closed_ = false;
  bool shutdown_begun_ = false;
  std::shared_ptr<DoneSignal> shutdown_done_;
  std::optional<core::Error> shutdown_err_;

  // Tasks; finished ones are joined when a new one starts, the rest by the
  // destructor.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
  std::thread watcher_;
};

// The server's connector: the pairing client for the activation endpoint
// setting (throws ErrInvalidActivationEndpoint), `cloudflared` at the given
// path (empty: the one on the search path) and the loopback public origin
// serving `router`, which must outlive the connector.
std::unique_ptr<Connector> NewConnectorWithPublicOriginRouter(
    const core::Context& lifecycle, BindingStore& bindings, std::string_view activation_endpoint,
    std::string cloudflared, std::function<void(const core::Context&)> on_cloud_active,
    const PublicOriginRouter& router, SecretStore* secrets);

}  // namespace companyconnection
