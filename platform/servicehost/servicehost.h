// Runs the server either under the service manager (systemd notify protocol,
// service log file) or as a console program that stops on an interrupt.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace servicehost {

struct Config {
  std::string Name;                  // service name, e.g. "RFQ"
  std::vector<std::string> LogPath;  // path parts below the ProgramData folder
  std::vector<std::string> Stages;   // start-up stage names, for failure summaries
};

// The application: runs until the context is cancelled; calls `ready` once
// when it serves. Failure is a thrown core::Error.
using Runner =
    std::function<void(const core::Context&, const std::function<void()>& ready)>;

inline const core::ErrorKind ErrServiceFailed{"service stopped with an error"};

// Service mode when NOTIFY_SOCKET is set, console mode otherwise. Throws the
// runner's error in console mode; in service mode the failure is logged as a
// summary and an ErrServiceFailed error carries only that summary.
void Run(const Config& config, const Runner& runner);

// Pieces of Run, open for tests.
void RunConsole(const Runner& runner);
void RunService(const Config& config, const Runner& runner,
                const std::function<void(std::string_view)>& notify);

// The stage name when the text up to the first colon, trimmed, is one of the
// stages; "application runtime failed" otherwise.
std::string RuntimeFailureSummary(std::string_view error_text,
                                  const std::vector<std::string>& stages);

// Rotates the log at start when over 5 MiB and opens it for appending
// (mode 0600 when created). Returns the file descriptor.
int OpenRotatingServiceLog(const std::string& path);

// The ProgramData folder stand-in joined with `parts`.
std::string ServiceLogPath(const std::vector<std::string>& parts);

// Sends one message to the service manager's notify socket, if any.
void Notify(std::string_view message);

inline constexpr std::uint64_t kRotateAboveBytes = 5242880;

}  // namespace servicehost
