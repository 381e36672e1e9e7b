// The tunnel client: the outside program `cloudflared`, run as a child of
// the server with the tunnel token, carries company members' requests from
// the tunnel network to the loopback public origin. A prepared tunnel owns a
// private temporary folder for the program's pid file; a running tunnel
// owns it from its start until the process ended.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "platform/companyconnection/done_signal.h"

namespace companyconnection {

inline const core::ErrorKind ErrCloudflaredPathNotAbsolute{"cloudflared path is not absolute"};
inline const core::ErrorKind ErrCloudflaredPreflightUnavailable{
    "cloudflared preflight is unavailable"};
inline const core::ErrorKind ErrCloudflaredPidfileMismatch{"cloudflared pidfile mismatch"};
inline const core::ErrorKind ErrCloudflaredPidfileUnavailable{"cloudflared pidfile unavailable"};
inline const core::ErrorKind ErrCloudflaredReadinessTimeout{"cloudflared readiness timeout"};
inline const core::ErrorKind ErrCloudflaredExitedBeforeReadiness{
    "cloudflared exited before readiness"};
inline const core::ErrorKind ErrCloudflaredStartupCanceled{"cloudflared startup canceled"};

// How long a started tunnel has to write its pid file, and how often it is
// looked at.
inline constexpr std::chrono::seconds kCloudflaredReadinessTimeout{20};
inline constexpr std::chrono::milliseconds kCloudflaredPollInterval{25};
// Wait after an interrupt before the process is killed.
inline constexpr std::chrono::seconds kCloudflaredStopTimeout{5};
// Limit of the one stop sequence of a running tunnel.
inline constexpr std::chrono::seconds kCloudflaredStopSequenceLimit{10};
// Limit of the stop that follows a failed start.
inline constexpr std::chrono::seconds kCloudflaredFailedStartStopLimit{15};

class RunningTunnel {
 public:
  virtual ~RunningTunnel() = default;
  // Fires once the process ended and its temporary folder was removed.
  virtual const DoneSignal& Done() const = 0;
  // Stops the process (interrupt, then kill) and waits until Done. Every
  // caller shares one stop sequence and waits with its own context. Throws
  // the context's error, or "kill cloudflared: cause".
  virtual void Stop(const core::Context& ctx) = 0;
  // "running", or "exited: " and the wait result; then "; cloudflared
  // said: " and the quoted tail of its error output.
  virtual std::string ExitDetail() const = 0;
};

class PreparedTunnel {
 public:
  // Discards the tunnel when it was never started.
  virtual ~PreparedTunnel() = default;
  // Starts the tunnel with the token and returns once it is ready. The
  // context bounds the process's life: when it ends the process is
  // interrupted, and killed 5 s later. Serves one start; a second one, or
  // one after Discard, fails with ErrCloudflaredPreflightUnavailable.
  // Readiness errors carry the exit detail in parentheses.
  virtual std::shared_ptr<RunningTunnel> Start(const core::Context& ctx,
                                               const std::string& token) = 0;
  // Removes the temporary folder unless a start took it over.
  virtual void Discard() = 0;
};

// Prepares `cloudflared` at the absolute path `binary`; an empty path means
// the one found on the search path. The program itself is not checked here.
// Throws ErrCloudflaredPathNotAbsolute, the lookup's error, or the error of
// making the temporary folder.
std::unique_ptr<PreparedTunnel> PrepareCloudflared(const std::string& binary);

}  // namespace companyconnection
