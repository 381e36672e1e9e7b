/*
 * Runs a command as a child process and holds an exchange with it over pipes while watching a
 * context. AGYProcessManager admits a limited number of calls; Exchange starts an AGYChild, lets a
 * helper thread do the talking, and then stops the child whichever way that ended. Each AGYChild
 * has a thread inside process::Run and shares a Runner with it, so that thread can outlive the
 * child object. AGYStreams waits in short polls, which is how an interrupt frees a blocked reader.
 * A child that cannot be confirmed as stopped closes the manager to new admissions and starts.
 */
#include "platform/ai/agy_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/platform/core/log.h"
#include "internal/platform/core/unique_fd.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/process/process.h"
#include "platform/ai/agy_adapter.h"

namespace ai {
namespace {

// The stop token is looked at between polls, so this bounds how long an interrupt goes unnoticed.
constexpr int kPollMs = 20;
constexpr size_t kReadChunk = 64 * 1024;

core::Error Unavailable(std::string_view detail) {
  return KindError(ErrModelUnavailable, detail);
}
core::Error Output(std::string_view detail) {
  return KindError(ErrModelOutput, detail);
}

// Waits until the descriptor is ready; false once interrupted.
bool WaitReady(int fd, short events, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, kPollMs);
    // Also true for a hang-up or an error on the descriptor; the read or write that follows
    // reports it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the call report it
  }
  return false;
}

// Waits on `cv` until `done()` or the context ends; true when done.
template <class Pred>
bool WaitDone(std::mutex& mu, std::condition_variable& cv,
              const core::Context& ctx, Pred done) {
  // Registered before the lock is taken: if the stop was already requested, the callback runs
  // right here and needs mu itself. Taking mu before the notify keeps a wake-up from falling
  // between the test of done and the wait.
  std::stop_callback wake(ctx.StopToken(), [&] {
    std::lock_guard g(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  while (!done()) {
    if (ctx.Done()) return false;
    // Waits at most 100 ms at a time, or up to the deadline if that is nearer: with 30 ms left it
    // wakes after 30. The loop then tests the context again.
    auto step = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    if (auto d = ctx.Deadline(); d && *d < step) step = *d;
    cv.wait_until(lock, step);
  }
  return true;
}

}  // namespace

core::Error AGYContextError(const core::Context& ctx) {
  try {
    ctx.Check();
  } catch (const core::Error& e) {
    // A deadline that passed without a cancellation also gets the provider timeout kind, so
    // callers can match either one. Meant for a context that has ended; for any other it falls
    // through to the cancelled error.
    if (e.Is(core::ErrDeadlineExceeded) && !ctx.Cancelled()) {
      return JoinErrors(core::Error(ErrProviderTimeout), e);
    }
    return e;
  }
  return core::Error(core::ErrCanceled);
}

// Carries the kinds of both errors, so a test for either still matches the joined one.
core::Error JoinErrors(const core::Error& first, const core::Error& second) {
  core::Error joined(first.Text() + "\n" + second.Text());
  for (const auto* k : first.Kinds()) joined.Add(*k);
  for (const auto* k : second.Kinds()) joined.Add(*k);
  return joined;
}

// ---- streams

AGYStreams::AGYStreams(int in_fd, int out_fd, std::stop_token stop)
    : in_fd_(in_fd), out_fd_(out_fd), stop_(std::move(stop)) {}

void AGYStreams::WriteMessage(std::string_view content) {
  // Members in sorted order; the writer escapes < > & as JSON-safe text.
  std::string line;
  json::Writer w(line);
  // The content "hi" becomes {"event":"user","message":{"content":"hi"}} and a line end, which
  // closes the message for the reader.
  w.BeginObject().Key("event").String("user").Key("message").BeginObject();
  w.Key("content").String(content).EndObject().EndObject();
  line.push_back('\n');
  std::string_view rest = line;
  // A full pipe may take only part of the line or answer EAGAIN; both lead back to waiting until
  // there is room.
  while (!rest.empty()) {
    if (in_fd_ < 0 || !WaitReady(in_fd_, POLLOUT, stop_)) {
      throw Unavailable("AGY input closed");
    }
    ssize_t n = ::write(in_fd_, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      throw Unavailable(fmt::format("write AGY input: {}", strerror(errno)));
    }
  }
}

// Adds one chunk to the buffer. The end of the output and the read cap both give false, and eof_
// makes that stick for later calls.
bool AGYStreams::Fill() {
  if (eof_) return false;
  char chunk[kReadChunk];
  while (true) {
    if (read_ >= cap_) {
      eof_ = true;
      return false;
    }
    if (!WaitReady(out_fd_, POLLIN, stop_)) {
      throw Unavailable("AGY output abandoned");
    }
    // With 100 bytes left under the cap it asks for at most 100, so the total cannot pass the cap.
    size_t want = std::min(sizeof chunk, cap_ - read_);
    ssize_t n = ::read(out_fd_, chunk, want);
    if (n > 0) {
      read_ += static_cast<size_t>(n);
      // Text already handed out is dropped here, which moves pos_ back to 0; ReadLine allows for
      // that.
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno != EAGAIN && errno != EINTR) {
      throw Output(fmt::format("read AGY output: {}", strerror(errno)));
    }
  }
}

std::optional<std::string> AGYStreams::ReadLine() {
  size_t searched = pos_;
  while (true) {
    size_t nl = buf_.find('\n', searched);
    if (nl != std::string::npos) {
      if (nl - pos_ > kAGYMaxLine) throw Output("AGY output line too long");
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      return line;
    }
    // Checked without a line end in sight too, or an endless line would fill the buffer up to the
    // read cap.
    if (buf_.size() - pos_ > kAGYMaxLine) {
      throw Output("AGY output line too long");
    }
    searched = buf_.size();
    // Kept to correct the search position. With pos_ at 10 and 30 bytes buffered, Fill cuts the
    // first 10, so the search goes on at 20, where the new bytes begin.
    size_t before = pos_;
    if (!Fill()) {
      // A last line without a line end is still returned once; the next call gives nullopt.
      if (buf_.size() == pos_) return std::nullopt;
      std::string line = buf_.substr(pos_);
      pos_ = buf_.size();
      return line;
    }
    // Fill may have compacted the buffer.
    searched -= before - pos_;
  }
}

void AGYStreams::Drain(size_t limit) {
  // Unread text in the buffer counts toward the limit before it is thrown away. The reads below go
  // straight to the descriptor and so ignore the read cap.
  size_t seen = buf_.size() - pos_;
  buf_.clear();
  pos_ = 0;
  char chunk[kReadChunk];
  while (true) {
    if (seen > limit) throw Output("AGY output after the answer too large");
    if (!WaitReady(out_fd_, POLLIN, stop_)) {
      throw Unavailable("AGY output abandoned");
    }
    ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n > 0) {
      seen += static_cast<size_t>(n);
    } else if (n == 0) {
      return;
    } else if (errno != EAGAIN && errno != EINTR) {
      throw Output(fmt::format("read AGY output: {}", strerror(errno)));
    }
  }
}

// ---- child

struct AGYChild::Runner {
  // Guards the flags, the error and the descriptors below, which AGYChild and its thread both use.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool finished = false;
  std::optional<core::Error> start_error;
  // The child's ends, closed once it runs (or could not start).
  core::UniqueFd child_in, child_out, child_err;
  core::Context::CancelFunc cancel;
};

std::unique_ptr<AGYChild> AGYChild::Start(const AGYCommand& cmd,
                                          std::chrono::milliseconds grace) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile; a stray copy of a
  // write end would hold back the end of file.
  if (::pipe2(in, O_CLOEXEC) != 0) throw Unavailable("create AGY input pipe");
  core::UniqueFd in_r(in[0]), in_w(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) throw Unavailable("create AGY output pipe");
  core::UniqueFd out_r(out[0]), out_w(out[1]);
  core::UniqueFd null_w(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_w.open()) throw Unavailable("open /dev/null");
  ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);

  auto runner = std::make_shared<Runner>();
  process::Command pc;
  pc.program = cmd.program;
  pc.args = cmd.args;
  pc.env = cmd.env;
  pc.dir = cmd.dir;
  pc.stdin_fd = in_r.get();
  pc.stdout_fd = out_w.get();
  pc.stderr_fd = null_w.get();
  pc.stop_grace = grace;
  // The descriptor numbers were copied into pc above. Moving the owners does not change them, but
  // the runner must keep them open until the child has its own.
  runner->child_in = std::move(in_r);
  runner->child_out = std::move(out_w);
  runner->child_err = std::move(null_w);
  std::weak_ptr<Runner> weak = runner;
  pc.on_started = [weak] {
    if (auto r = weak.lock()) {
      std::lock_guard g(r->mu);
      // While this process still held the child's output end, a reader would not see the end of
      // the output when the child exits.
      r->child_in.Close();
      r->child_out.Close();
      r->child_err.Close();
      r->started = true;
      r->cv.notify_all();
    }
  };
  // A context of its own, apart from the caller's: the process is told to stop through
  // runner->cancel, by StopAndReap or the destructor.
  auto [run_ctx, cancel] = core::Context().WithCancel();
  runner->cancel = cancel;

  std::unique_ptr<AGYChild> child(new AGYChild());
  child->runner_ = runner;
  child->grace_ = grace;
  // The thread owns a share of the runner, so it may go on after a detach. Exceptions are caught
  // inside, as one leaving a thread would end the whole program.
  child->thread_ = std::thread([runner, pc = std::move(pc), run_ctx] {
    std::optional<core::Error> failed;
    try {
      process::Run(run_ctx, pc);
    } catch (const core::Error& e) {
      failed = e;
    } catch (const std::exception& e) {
      failed = core::Error(e.what());
    }
    std::lock_guard g(runner->mu);
    // An error after the start is not kept; the exchange notices by the end of the output.
    if (!runner->started && failed) runner->start_error = failed;
    runner->child_in.Close();
    runner->child_out.Close();
    runner->child_err.Close();
    runner->finished = true;
    runner->cv.notify_all();
  });
  {
    std::unique_lock lock(runner->mu);
    // Finished without started means that the program did not get to run, so waiting for started
    // alone could hang.
    runner->cv.wait(lock, [&] { return runner->started || runner->finished; });
    if (!runner->started) {
      std::string why = runner->start_error ? runner->start_error->Text()
                                            : std::string("not started");
      lock.unlock();
      child->thread_.join();
      throw Unavailable(fmt::format("start AGY: {}", why));
    }
  }
  // Ownership passes over only now; on a failed start the local owners close both ends.
  child->in_fd_ = in_w.Release();
  child->out_fd_ = out_r.Release();
  child->streams_ = std::make_unique<AGYStreams>(child->in_fd_, child->out_fd_,
                                                 child->interrupt_.get_token());
  return child;
}

// Asks the process to stop but does not wait for it, so a caller that needs it gone calls
// StopAndReap first. No other thread may still use the streams, since the descriptors are closed
// here.
AGYChild::~AGYChild() {
  interrupt_.request_stop();
  if (runner_) {
    runner_->cancel();
    bool finished;
    {
      std::lock_guard g(runner_->mu);
      finished = runner_->finished;
    }
    if (thread_.joinable()) {
      // A child that cannot be reaped must not hang the server: its runner
      // is left to finish on its own.
      if (finished) {
        thread_.join();
      } else {
        thread_.detach();
      }
    }
  }
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
}

void AGYChild::CloseInput() {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    // Keeps the destructor from closing the number again. The streams hold a copy of it and must
    // forget it too, as the system may give the number to another file.
    in_fd_ = -1;
  }
  streams_->ForgetInput();
}

bool AGYChild::StopAndReap(std::chrono::milliseconds bound) {
  runner_->cancel();
  std::unique_lock lock(runner_->mu);
  // process::Run was given grace_ for the stop, so the bound counts on top of it: a grace of 2 s
  // and a bound of 3 s wait up to 5 s. False means that the process may still be running.
  bool done = runner_->cv.wait_for(lock, grace_ + bound,
                                   [&] { return runner_->finished; });
  lock.unlock();
  if (done && thread_.joinable()) thread_.join();
  return done;
}

bool AGYChild::WaitExit(std::chrono::milliseconds d) {
  std::unique_lock lock(runner_->mu);
  return runner_->cv.wait_for(lock, d, [&] { return runner_->finished; });
}

// ---- manager

void AGYAdmission::Release() {
  if (release_) {
    // Emptied before the call, so a second Release does nothing.
    auto r = std::move(release_);
    release_ = nullptr;
    r();
  }
}

AGYProcessManager::AGYProcessManager(AGYProcessOptions options)
    : options_(options) {
  // A limit of zero would turn every call away.
  if (options_.max == 0) options_.max = 1;
}

AGYAdmission AGYProcessManager::Acquire(const core::Context& ctx) {
  std::lock_guard g(mu_);
  if (ctx.Done()) throw AGYContextError(ctx);
  if (closed_) throw Unavailable("AGY admission is closed");
  // A call over the limit is refused at once and does not queue.
  if (active_.size() >= options_.max) {
    throw Unavailable("AGY process limit reached");
  }
  auto [admitted, cancel] = ctx.WithCancel();
  uint64_t id = ++next_id_;
  active_[id] = Entry{cancel};
  // Holds the manager's address, so the manager must outlive its admissions. Release takes mu_, so
  // this must not run with that lock held.
  return AGYAdmission(admitted, [this, id, cancel] {
    cancel();
    Release(id);
  });
}

void AGYProcessManager::Release(uint64_t id) {
  std::lock_guard g(mu_);
  active_.erase(id);
}

bool AGYProcessManager::AdmissionClosed() const {
  std::lock_guard g(mu_);
  return closed_;
}

void AGYProcessManager::FailClosed() {
  std::lock_guard g(mu_);
  // Logged just the first time. Nothing here sets closed_ back, so the manager stays shut, and
  // calls already admitted are cancelled too.
  if (!closed_) {
    core::Log("AI agent process could not be stopped; local AI agent disabled "
              "until restart");
  }
  closed_ = true;
  for (auto& [id, entry] : active_) entry.cancel();
}

std::unique_ptr<AGYChild> AGYProcessManager::StartChild(const AGYCommand& cmd) {
#ifdef _WIN32
  throw core::Error(ErrProviderRejected);
#endif
  // Started under the lock, so FailClosed never misses a starting child.
  std::lock_guard g(mu_);
  if (closed_) throw Unavailable("AGY admission is closed");
  return AGYChild::Start(cmd, options_.stop_grace);
}

bool AGYProcessManager::StopAndReap(AGYChild& child) {
  return child.StopAndReap(options_.reap_bound);
}

std::string AGYProcessManager::Execute(const core::Context& ctx,
                                       const AGYCommand& cmd,
                                       const std::string& model,
                                       const std::string& prompt) {
  return Exchange(ctx, cmd, [&](AGYStreams& streams) {
    return ExchangeAGY(streams, model, prompt);
  });
}

std::string AGYProcessManager::Exchange(const core::Context& ctx,
                                        const AGYCommand& cmd,
                                        const AGYStreamExchange& exchange) {
#ifdef _WIN32
  throw core::Error(ErrProviderRejected);
#endif
  std::unique_ptr<AGYChild> child;
  {
    // Shares the lock with FailClosed, so a child cannot start after the manager has closed.
    std::lock_guard g(mu_);
    if (ctx.Done()) throw AGYContextError(ctx);
    if (closed_) throw Unavailable("AGY admission is closed");
    try {
      child = AGYChild::Start(cmd, options_.stop_grace);
    } catch (const core::Error&) {
      // If the context ended during the start, that is the error to report, not the failed start.
      if (ctx.Done()) throw AGYContextError(ctx);
      throw;
    }
  }

  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string output;
    std::optional<core::Error> error;
  } out;
  // Reading and writing block, so they run apart while this thread watches the context. The task
  // refers to locals of this function and has to be joined on each path.
  std::thread task([&] {
    std::string output;
    std::optional<core::Error> error;
    try {
      output = exchange(child->Streams());
    } catch (const core::Error& e) {
      error = e;
    } catch (const std::exception& e) {
      error = Output(e.what());
    }
    std::lock_guard g(out.mu);
    out.output = std::move(output);
    out.error = std::move(error);
    out.done = true;
    out.cv.notify_all();
  });
  bool finished = WaitDone(out.mu, out.cv, ctx, [&] { return out.done; });

  std::optional<core::Error> err;
  bool confirmed = false;
  // The error is read only once done was seen; before that the task may still be writing it.
  if (finished && !out.error) {
    task.join();
    // The end of its input tells the child that no more messages come. Its remaining output is
    // drained alongside, or a full pipe could keep it from exiting.
    child->CloseInput();
    struct Drained {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::optional<core::Error> error;
    } drained;
    std::thread drain([&] {
      std::optional<core::Error> error;
      try {
        child->Streams().Drain(kAGYMaxOutput - 1);
      } catch (const core::Error& e) {
        error = e;
      }
      std::lock_guard g(drained.mu);
      drained.error = std::move(error);
      drained.done = true;
      drained.cv.notify_all();
    });
    // Gives the child a chance to exit by itself. The result does not matter, as StopAndReap
    // follows either way and is what confirms the end.
    child->WaitExit(options_.exit_wait);
    confirmed = StopAndReap(*child);
    {
      // With the group gone only an escaped process could hold the output
      // open; the drain gets a short while, then gives up.
      std::unique_lock lock(drained.mu);
      if (!confirmed || !drained.cv.wait_for(lock, std::chrono::seconds(1),
                                             [&] { return drained.done; })) {
        child->Interrupt();
      }
    }
    drain.join();
    if (!confirmed) {
      err = Unavailable("AGY process could not be stopped");
    } else if (drained.error && drained.error->Is(ErrModelOutput)) {
      err = Output("AGY output after the answer too large");
    }
  } else {
    // Frees the task from a blocked read or write; without it the join below could wait for as
    // long as the output stays open.
    child->Interrupt();
    confirmed = StopAndReap(*child);
    task.join();
    if (out.done && out.error) err = out.error;
    if (!confirmed) {
      err = err ? JoinErrors(*err, Unavailable("AGY process could not be stopped"))
                : Unavailable("AGY process could not be stopped");
    }
  }
  // Comes before the throws, so the manager closes whichever error wins. An ended context outranks
  // the other errors and even a finished answer.
  if (!confirmed) FailClosed();
  if (ctx.Done()) throw AGYContextError(ctx);
  if (err) throw *err;
  if (!finished) throw Unavailable("AGY exchange did not finish");
  return std::move(out.output);
}

AGYProcessManager& AGYProcesses() {
  // Created on first use and not destroyed, so threads still running at program exit do not find
  // it gone.
  static AGYProcessManager* manager = new AGYProcessManager();
  return *manager;
}

}  // namespace ai
