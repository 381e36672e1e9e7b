// Child processes: started directly from an argument vector (never through a
// shell) in a process group of their own, with an explicit environment, fed
// standard input bytes, with standard output collected up to a cap and the
// tail of standard error kept. When the context ends or the output passes
// its cap, the whole group is killed and reaped. Every child is killed when
// this process dies, however it dies (a parent-death signal), and may run
// under hard resource limits set before its program starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace process {

inline const core::ErrorKind ErrStart{"process could not be started"};
inline const core::ErrorKind ErrOutputTooLarge{"process output too large"};
inline const core::ErrorKind ErrExit{"process failed"};

// Ignores SIGPIPE for the whole process, so that writing to a closed pipe or
// socket gives an error instead of ending the program. Every program calls it
// first thing; children get the default action back.
void IgnoreSigpipe();

// This process's environment as "NAME=value" entries.
std::vector<std::string> Environ();

// The executable a bare name stands for on this process's search path (PATH;
// relative entries are skipped); a name holding "/" is taken as it stands.
// Throws ErrStart when there is none.
std::string LookPath(std::string_view name);

struct Command {
  // The executable: a path, or a bare name looked up with LookPath. It is
  // also the child's argv[0].
  std::string program;
  std::vector<std::string> args;
  // The child's whole environment, "NAME=value" each (see Environ()).
  std::vector<std::string> env;
  // Working folder; empty keeps this process's.
  std::string dir;
  // Written to the child's standard input, which is then closed.
  std::string stdin_data;
  // Caller-owned descriptors to give the child instead (-1: the defaults
  // above and below). Pass STDERR_FILENO to share this process's stderr.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Run only, when stdout_fd is not set: a caller-owned file that standard
  // output is moved into as it comes (instead of stdout_data), for output
  // too large to hold in memory; written from its current offset.
  int stdout_file = -1;
  // More standard output than this stops the child (ErrOutputTooLarge).
  std::size_t stdout_limit = 64 << 20;
  // Bytes of standard error kept from its end.
  std::size_t stderr_tail_limit = 4096;
  // Run only. When Run stops the child (context end, output cap), the group is
  // first sent SIGTERM and given this long to exit before SIGKILL; zero kills
  // at once.
  std::chrono::milliseconds stop_grace{0};
  // Hard limits set in the child before its program runs; 0 is no limit.
  // Past the address space, allocations fail; past the processor time, the
  // child is sent SIGXCPU (which ends it unless it handles the signal) and
  // is killed (SIGKILL) once past a margin more (a tenth, at least a
  // second), and leaves no core file; past the open files, opening fails. A
  // limit above this process's own hard limit is lowered to it.
  std::uint64_t address_space_limit = 0;  // bytes
  std::chrono::seconds cpu_time_limit{0};
  std::uint64_t open_files_limit = 0;
  // Run only. Runs on the calling thread once the child is running, before
  // Run waits on it: for callers that drive the child's pipes themselves. Must
  // not throw.
  std::function<void()> on_started;
};

struct Result {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string stdout_data;
  // Bytes moved into Command::stdout_file.
  std::uint64_t stdout_size = 0;
  // The last bytes of standard error, starting on a character boundary.
  std::string stderr_tail;
  // Why the runner stopped the child: the context's end (ErrCanceled or
  // ErrDeadlineExceeded) or ErrOutputTooLarge.
  std::optional<core::Error> stopped;
  // An upper bound of the child's peak resident memory in bytes, as the
  // system reports it once the child is reaped: the larger of the child's
  // own peak and this process's peak resident size up to the child's start
  // (the child runs on this process's memory until it execs, and the exec
  // keeps that memory's high-water mark). Below this process's own peak it
  // bounds the child's peak; above it, it tells nothing about the child.
  std::uint64_t max_rss = 0;
  // The processor time the child used, user and system together.
  std::chrono::microseconds cpu_time{0};
  // Run only: the child was ended by its processor-time limit: SIGXCPU, or
  // SIGKILL from no one here after using at least the limit's time. Told
  // from the signal and the child's own time, not from how long it ran.
  bool cpu_limit_reached = false;

  // "exit status 3", "signal: killed".
  std::string Status() const;
  // Nothing when the child exited with status 0 on its own; otherwise the
  // stop reason, or an ErrExit error whose text is Status().
  std::optional<core::Error> Err() const;
};

// Runs the command to its end. Throws ErrStart when it cannot be started
// (also for a NUL byte in the program, an argument, the environment or the
// folder), or the context's error when that ended first; once started, the
// outcome is in the Result. When the child exits, whatever it left running
// in its group is killed.
Result Run(const core::Context& ctx, const Command& cmd);

// A long-running child that runs beside its caller (a helper program kept
// up for the life of a connection). Standard input and output are the null
// device unless the Command names descriptors; its standard error is handed
// to a sink chunk by chunk.
class Child {
 public:
  struct Options {
    // Called on the watcher thread with every chunk of standard error.
    std::function<void(std::string_view)> stderr_sink;
    // Once the context ends the group is interrupted (killed when that
    // cannot be delivered), and killed this long after if still running.
    std::chrono::milliseconds kill_after{5000};
    // Standard error still open after the child ended is read this long.
    std::chrono::milliseconds drain_time{5000};
  };

  // Starts the command in a process group of its own. Throws ErrStart as
  // Run does, or the context's error when that already ended.
  static std::unique_ptr<Child> Start(const core::Context& ctx,
                                      const Command& cmd, Options options);
  // Kills the group if it still runs and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int Pid() const { return pid_; }
  // Sends an interrupt to the group; false when it could not be delivered.
  bool Interrupt();
  // Kills the group; throws core::Error when that could not be delivered.
  void Kill();
  // True once the child has ended (it may not be reaped yet).
  bool Exited() const;
  // True once the child was reaped and its outcome is known.
  bool Done() const;
  // Waits until Done; false when the context ended first.
  bool Wait(const core::Context& ctx) const;
  // The outcome; meaningful once Done. `stopped` holds the context's error
  // when its end made the watcher stop the child; stdout_data and
  // stderr_tail stay empty.
  Result Outcome() const;

  struct Watch;

 private:
  Child() = default;
  // Sends sig to the group (to the child alone when it left the group);
  // returns the errno of a failed delivery, 0 when delivered.
  int Signal(int sig);
  void WatchLoop(const core::Context& ctx, const Options& options);

  int pid_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool reaped_ = false;
  Result result_;
  std::unique_ptr<Watch> watch_;
};

}  // namespace process
