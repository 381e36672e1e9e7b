// The AGY process manager: admits at most four AGY CLI processes at a time
// across one-shot calls and sessions, runs one child with a stream exchange
// over its standard input and output, and stops and reaps the child's whole
// process group on every path. A child that cannot be confirmed stopped and
// reaped closes admission for the life of the server (fail-closed).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "platform/ai/errors.h"

namespace ai {

// One stream line at most; the one-shot exchange and the drain read at most
// one byte more in all.
inline constexpr size_t kAGYMaxLine = size_t(4) << 20;
inline constexpr size_t kAGYMaxOutput = kAGYMaxLine + 1;

// The deadline error as ErrProviderTimeout joined with it (both kinds, texts
// one per line); the cancellation error unchanged otherwise.
core::Error AGYContextError(const core::Context& ctx);

// Two errors as one: texts one per line, the kinds of both.
core::Error JoinErrors(const core::Error& first, const core::Error& second);

// A prepared CLI command: absolute executable, arguments, working folder and
// the child's whole environment.
struct AGYCommand {
  std::string program;
  std::vector<std::string> args;
  std::string dir;
  std::vector<std::string> env;
};

// The server's ends of a running child's standard input and output. Every
// read and write gives up once the child is interrupted.
class AGYStreams {
 public:
  AGYStreams(int in_fd, int out_fd, std::stop_token stop);

  // Writes {"event":"user","message":{"content":TEXT}} and a line feed.
  // Throws ErrModelUnavailable when the input does not take it.
  void WriteMessage(std::string_view content);

  // The next line without its line feed (a last line may lack one); nullopt
  // at the end of output. Throws ErrModelOutput for a read failure or a line
  // longer than kAGYMaxLine. Past the read cap the output reads as ended.
  std::optional<std::string> ReadLine();

  // Bytes taken from the output so far.
  size_t BytesRead() const { return read_; }
  void SetReadCap(size_t cap) { cap_ = cap; }
  // The input was closed: later writes fail.
  void ForgetInput() { in_fd_ = -1; }

  // Reads and discards the rest of the output up to its end. Throws
  // ErrModelOutput when more than `limit` bytes come (buffered bytes count).
  void Drain(size_t limit);

 private:
  // False at the end of output (or the cap).
  bool Fill();

  int in_fd_;
  int out_fd_;
  std::stop_token stop_;
  std::string buf_;
  size_t pos_ = 0;
  size_t read_ = 0;
  size_t cap_ = static_cast<size_t>(-1);
  bool eof_ = false;
};

// One running AGY CLI child in its own process group through the process
// runner: standard input and output are pipes, standard error is discarded.
class AGYChild {
 public:
  // Starts the command. Throws ErrModelUnavailable when the pipes or the
  // start fail.
  static std::unique_ptr<AGYChild> Start(const AGYCommand& cmd,
                                         std::chrono::milliseconds stop_grace);
  // Stops the child if it still runs; never waits for a child that cannot be
  // reaped.
  ~AGYChild();
  AGYChild(const AGYChild&) = delete;
  AGYChild& operator=(const AGYChild&) = delete;

  AGYStreams& Streams() { return *streams_; }
  // Makes pending and later reads and writes on the streams give up.
  void Interrupt() { interrupt_.request_stop(); }
  // Closes the server's end of the child's standard input (end of input).
  // Only while no exchange is using the streams.
  void CloseInput();

  // Stops the whole group (SIGTERM, then SIGKILL after the grace) and reaps
  // the child. True once confirmed; false when that did not happen within
  // the grace plus `bound`.
  bool StopAndReap(std::chrono::milliseconds bound);
  // Waits up to `d` for the child to end on its own; true once reaped.
  bool WaitExit(std::chrono::milliseconds d);

  struct Runner;

 private:
  AGYChild() = default;

  std::shared_ptr<Runner> runner_;
  std::thread thread_;
  std::stop_source interrupt_;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::chrono::milliseconds grace_{0};
  std::unique_ptr<AGYStreams> streams_;
};

// The stream exchange run against one child; returns the output or throws.
using AGYStreamExchange = std::function<std::string(AGYStreams&)>;

struct AGYProcessOptions {
  size_t max = 4;  // zero counts as one
  // After a good answer the child's input is closed; it gets this long to
  // end on its own (its remaining output drained) before it is stopped.
  std::chrono::milliseconds exit_wait{500};
  // Between SIGTERM and SIGKILL when a child is stopped.
  std::chrono::milliseconds stop_grace{2000};
  // How long a killed child may take to be reaped before the manager fails
  // closed.
  std::chrono::milliseconds reap_bound{5000};
};

class AGYProcessManager;

// A held admission: its context is cancelled on release and when the
// manager fails closed. Releasing is safe twice; the destructor releases.
class AGYAdmission {
 public:
  AGYAdmission(AGYAdmission&&) = default;
  AGYAdmission& operator=(AGYAdmission&&) = default;
  ~AGYAdmission() { Release(); }

  const core::Context& Context() const { return ctx_; }
  void Release();
  // Gives the slot up for good without releasing it (a child that could
  // not be stopped keeps its slot).
  void Keep() { release_ = nullptr; }

 private:
  friend class AGYProcessManager;
  AGYAdmission(core::Context ctx, std::function<void()> release)
      : ctx_(std::move(ctx)), release_(std::move(release)) {}

  core::Context ctx_;
  std::function<void()> release_;
};

class AGYProcessManager {
 public:
  explicit AGYProcessManager(AGYProcessOptions options = {});
  AGYProcessManager(const AGYProcessManager&) = delete;
  AGYProcessManager& operator=(const AGYProcessManager&) = delete;

  // Admits one run without waiting. Throws AGYContextError when the context
  // has ended, ErrModelUnavailable when the manager is closed or full.
  AGYAdmission Acquire(const core::Context& ctx);

  bool AdmissionClosed() const;

  // Closes admission for good and cancels every admitted run.
  void FailClosed();

  // Runs the command with the one-shot stream protocol for model and
  // prompt; the output is the raw result value.
  std::string Execute(const core::Context& ctx, const AGYCommand& cmd,
                      const std::string& model, const std::string& prompt);

  // One run of one prepared command (the caller holds an admission): starts
  // the child unless closed, runs the exchange on a task of its own, then
  // ends input, drains the rest of the output (at most 4 MiB) and stops and
  // reaps the child's group on every path. Throws AGYContextError when the
  // context ended, the exchange's error, ErrModelOutput for a long tail, or
  // ErrModelUnavailable when starting or stopping failed (the latter also
  // fails the manager closed).
  std::string Exchange(const core::Context& ctx, const AGYCommand& cmd,
                       const AGYStreamExchange& exchange);

  // Starts a child for a session unless closed (ErrModelUnavailable).
  std::unique_ptr<AGYChild> StartChild(const AGYCommand& cmd);
  // Stops and reaps a session's child within the manager's bounds.
  bool StopAndReap(AGYChild& child);

 private:
  struct Entry {
    std::function<void()> cancel;
  };
  void Release(uint64_t id);

  AGYProcessOptions options_;
  mutable std::mutex mu_;
  bool closed_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, Entry> active_;
};

// The one manager of this server process.
AGYProcessManager& AGYProcesses();

}  // namespace ai
