/*
 * Runs the outside program `cloudflared` as a child process and ties a temporary folder to its
 * life. PrepareCloudflared makes the folder and hands it to a starter; Start takes the folder out
 * under a lock, launches the child and polls the pid file until it names the child's pid. From
 * then on a waiter thread owns the cleanup: it waits for the process, removes the folder and then
 * fires Done, in that order. Stop runs once on a thread of its own, and its callers share the
 * result. A start that fails after the launch goes through the same Stop, so the folder goes away
 * on that path too.
 */
#include "platform/companyconnection/tunnel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/platform/core/log.h"
#include "internal/platform/core/text.h"
#include "internal/platform/core/unique_fd.h"
#include "internal/platform/process/process.h"
#include "platform/product/product.h"

namespace companyconnection {
namespace {

constexpr std::size_t kStderrTailBytes = 1024;
constexpr std::chrono::seconds kStderrDrainTime{5};

// Keeps the last bytes the process wrote to its error output.
class StderrTail {
 public:
  void Write(std::string_view s) {
    std::lock_guard lock(mu_);
    buf_.append(s);
    // Drops the oldest bytes: with 1000 held and 100 arriving, the first 76 of 1100 go and 1024
    // stay. The cut counts bytes, so it may fall inside a line or a multi-byte character.
    if (buf_.size() > kStderrTailBytes) buf_.erase(0, buf_.size() - kStderrTailBytes);
  }
  // Trimmed, line feeds shown as " | ".
  std::string String() const {
    std::lock_guard lock(mu_);
    std::string out;
    // Trimming comes first, so a final line feed leaves no separator behind: "a\nb\n" becomes "a |
    // b".
    for (char c : core::TrimSpace(buf_)) {
      if (c == '\n') {
        out += " | ";
      } else {
        out += c;
      }
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// A failure is logged, not thrown: this runs on the waiter thread, where an escaping exception
// would end the whole server, and in error paths, where it would replace the real error.
void RemoveFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) core::Logf("cloudflared: remove temporary folder: {}", ec.message());
}

// The `cloudflared` process.
class CloudflaredChild {
 public:
  // Launches the program at once and throws what Child::Start throws. The token travels in the
  // environment, not in the arguments, which process listings show.
  CloudflaredChild(const core::Context& ctx, const std::string& binary,
                   const std::string& pid_file, const std::string& token) {
    process::Command cmd;
    cmd.program = binary;
    cmd.args = {"tunnel", "--no-autoupdate", "--loglevel", "error", "--pidfile", pid_file, "run"};
    // Nothing of the server's own environment reaches the program.
    cmd.env = {"TUNNEL_TOKEN=" + token};
    process::Child::Options options;
    // The sink holds its own reference to the tail, so output that arrives late still has a live
    // buffer. tail_ has its value before this body runs.
    options.stderr_sink = [tail = tail_](std::string_view s) { tail->Write(s); };
    options.kill_after = kCloudflaredStopTimeout;
    options.drain_time = kStderrDrainTime;
    proc_ = process::Child::Start(ctx, cmd, std::move(options));
  }

  int Pid() const { return proc_->Pid(); }
  bool Ended() const { return proc_->Exited(); }
  // Waits without limit or cancellation; the folder must not be removed while the process may
  // still use it.
  void WaitEnd() const { proc_->Wait(core::Context::Background()); }
  void KillQuietly() {
    try {
      proc_->Kill();
    } catch (const core::Error&) {
    }
  }

  // Interrupt, a grace period, then kill.
  void Stop(const core::Context& ctx) {
    if (proc_->Done()) return;
    ctx.Check();
    // When the interrupt can't be delivered there is nothing to wait for, and the kill follows
    // directly.
    if (proc_->Interrupt()) {
      if (proc_->Wait(ctx.WithTimeout(kCloudflaredStopTimeout))) return;
      // The wait ended without an exit, for one of two reasons. If the caller's own context is
      // over, kill and report that; if only the grace period passed, go on to the kill below.
      if (ctx.Done()) {
        KillQuietly();
        ctx.Check();
      }
    }
    try {
      proc_->Kill();
    } catch (const core::Error& e) {
      // The process may exit between the last check and the kill. A kill that fails for that
      // reason counts as a successful stop.
      if (proc_->Exited()) return;
      throw core::Error::Wrap("kill cloudflared", e);
    }
    if (!proc_->Wait(ctx)) ctx.Check();
  }

  std::string Detail() const {
    std::string state = "running";
    if (proc_->Done()) {
      auto err = proc_->Outcome().Err();
      state = "exited: " + (err ? err->Text() : std::string("<nil>"));
    }
    return fmt::format("{}; cloudflared said: {}", state, core::QuoteText(tail_->String()));
  }

 private:
  std::shared_ptr<StderrTail> tail_ = std::make_shared<StderrTail>();
  std::unique_ptr<process::Child> proc_;
};

// Owns the process, its folder and two threads: the waiter, which lives as long as the process,
// and the stopper, which the first Stop creates.
class ManagedTunnel final : public RunningTunnel {
 public:
  ManagedTunnel(std::unique_ptr<CloudflaredChild> child, std::string dir)
      : child_(std::move(child)), dir_(std::move(dir)) {
    waiter_ = std::thread([this] {
      child_->WaitEnd();
      // The folder goes before Done fires, so whoever waits on Done finds it removed.
      RemoveFolder(dir_);
      done_.Fire();
    });
  }
  ~ManagedTunnel() override {
    // The stopper uses the child and done_, so it is joined first. The kill then lets the waiter's
    // unlimited wait return; without it the second join could hang on a live process.
    if (stopper_.joinable()) stopper_.join();
    child_->KillQuietly();
    waiter_.join();
  }

  const DoneSignal& Done() const override { return done_; }

  void Stop(const core::Context& ctx) override {
    ctx.Check();
    {
      std::lock_guard lock(stop_mu_);
      // A finished thread stays joinable until it is joined, so joinable() also means "already
      // started", and later calls only wait for the first sequence.
      if (!stopper_.joinable()) stopper_ = std::thread([this] { StopSequence(); });
    }
    // A caller whose context ends first leaves with that context's error, while the sequence goes
    // on in its thread.
    if (!stop_done_.Wait(ctx)) ctx.Check();
    std::lock_guard lock(stop_mu_);
    if (stop_err_) throw *stop_err_;
  }

  std::string ExitDetail() const override { return child_->Detail(); }

  const CloudflaredChild& Child() const { return *child_; }

 private:
  void StopSequence() {
    // Built on the background context, so no caller's cancellation cuts the stop short. Of the 10
    // s, up to 5 go to the interrupt; the rest covers the kill and the folder's removal.
    core::Context limit = core::Context::Background().WithTimeout(kCloudflaredStopSequenceLimit);
    std::optional<core::Error> err;
    try {
      child_->Stop(limit);
      if (!done_.Wait(limit)) limit.Check();
    } catch (const core::Error& e) {
      err = e;
    }
    {
      // The result is stored before the signal fires, since callers read it as soon as they wake.
      std::lock_guard lock(stop_mu_);
      stop_err_ = std::move(err);
    }
    stop_done_.Fire();
  }

  std::unique_ptr<CloudflaredChild> child_;
  std::string dir_;
  DoneSignal done_;
  std::thread waiter_;

  std::mutex stop_mu_;
  std::thread stopper_;
  DoneSignal stop_done_;
  std::optional<core::Error> stop_err_;
};

// The pid file's answer: nothing yet, or the error readiness fails with.
enum class PidFile { kAbsent, kMatches, kMismatch, kUnavailable };

PidFile ReadPidFile(const std::string& path, int pid) {
  // O_NOFOLLOW makes a symbolic link at this path fail to open, which counts as unavailable and
  // not as absent.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.open()) return errno == ENOENT ? PidFile::kAbsent : PidFile::kUnavailable;
  char buf[256];
  std::string content;
  // Stops at end of file or once 256 bytes are held, so a file of any size costs little memory.
  while (content.size() < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PidFile::kUnavailable;
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  std::string_view text = core::TrimSpace(content);
  // Created but not written yet.
  if (text.empty()) return PidFile::kAbsent;
  // std::from_chars rejects a leading plus sign, so one is taken off here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: for "123abc" parsing stops at "a", before the end, and that
  // is a mismatch. So is a value too large for long long.
  if (ec != std::errc() || end != text.data() + text.size() || value != pid) {
    return PidFile::kMismatch;
  }
  return PidFile::kMatches;
}

// Returns nothing when ready, else the kind readiness failed with.
const core::ErrorKind* WaitForPidFile(const core::Context& ctx, const std::string& path,
                                      const ManagedTunnel& tunnel) {
  auto deadline = std::chrono::steady_clock::now() + kCloudflaredReadinessTimeout;
  const CloudflaredChild& child = tunnel.Child();
  while (true) {
    switch (ReadPidFile(path, child.Pid())) {
      case PidFile::kMatches:
        // A matching file isn't enough, as the process may have written it and then ended.
        return child.Ended() ? &ErrCloudflaredExitedBeforeReadiness : nullptr;
      case PidFile::kMismatch:
        return &ErrCloudflaredPidfileMismatch;
      case PidFile::kUnavailable:
        return &ErrCloudflaredPidfileUnavailable;
      case PidFile::kAbsent:
        break;
    }
    // The file is read before these checks, so a match that is already there wins over a
    // cancellation or a deadline that has just passed.
    if (ctx.Done()) return &ErrCloudflaredStartupCanceled;
    if (child.Ended() || tunnel.Done().Fired()) return &ErrCloudflaredExitedBeforeReadiness;
    if (std::chrono::steady_clock::now() >= deadline) return &ErrCloudflaredReadinessTimeout;
    if (!ctx.SleepFor(kCloudflaredPollInterval)) return &ErrCloudflaredStartupCanceled;
  }
}

class CloudflaredStarter final : public PreparedTunnel {
 public:
  CloudflaredStarter(std::string binary, std::string dir)
      : binary_(std::move(binary)), dir_(std::move(dir)), pid_file_(dir_ + "/cloudflared.pid") {}
  ~CloudflaredStarter() override { Discard(); }

  std::shared_ptr<RunningTunnel> Start(const core::Context& ctx,
                                       const std::string& token) override {
    std::string dir, pid_file;
    {
      // Taken at once, so that a concurrent Discard never removes a folder
      // a running tunnel owns.
      std::lock_guard lock(mu_);
      // Emptying both members makes the start single-use: a second Start, or one after Discard,
      // finds them empty and is refused.
      dir = std::exchange(dir_, "");
      pid_file = std::exchange(pid_file_, "");
    }
    if (dir.empty() || pid_file.empty()) throw core::Error(ErrCloudflaredPreflightUnavailable);

    std::unique_ptr<CloudflaredChild> child;
    try {
      child = std::make_unique<CloudflaredChild>(ctx, binary_, pid_file, token);
    } catch (...) {
      // No ManagedTunnel exists yet, so no waiter thread would remove the folder.
      RemoveFolder(dir);
      throw;
    }
    auto tunnel = std::make_shared<ManagedTunnel>(std::move(child), dir);

    const core::ErrorKind* failed = WaitForPidFile(ctx, pid_file, *tunnel);
    // The caller's context may be the very thing that ended the start, so the stop drops its
    // cancellation and gets 15 s of its own, more than the 10 s of the stop sequence.
    core::Context stop_limit =
        ctx.WithoutCancel().WithTimeout(kCloudflaredFailedStartStopLimit);
    if (failed != nullptr) {
      StopQuietly(stop_limit, *tunnel);
      // Read after the stop, so that it tells how the process ended and holds its last output.
      std::string detail = tunnel->ExitDetail();
      if (detail.empty()) detail = "no detail";
      throw core::Error(*failed, fmt::format("{} ({})", failed->Text(), detail));
    }
    if (::chmod(pid_file.c_str(), 0600) != 0) {
      // Built before the stop, whose system calls could overwrite errno.
      core::Error err(fmt::format("chmod {}: {}", pid_file, std::strerror(errno)));
      StopQuietly(stop_limit, *tunnel);
      throw err;
    }
    return tunnel;
  }

  void Discard() override {
    std::string dir;
    {
      std::lock_guard lock(mu_);
      dir = std::exchange(dir_, "");
      pid_file_.clear();
    }
    if (!dir.empty()) RemoveFolder(dir);
  }

 private:
  static void StopQuietly(const core::Context& ctx, RunningTunnel& tunnel) {
    try {
      tunnel.Stop(ctx);
    } catch (const core::Error& e) {
      core::Logf("cloudflared: stop after a failed start: {}", e.Text());
    }
  }

  const std::string binary_;
  std::mutex mu_;
  // Must stay declared before pid_file_, which the constructor builds from it.
  std::string dir_;
  std::string pid_file_;
};

}  // namespace

std::unique_ptr<PreparedTunnel> PrepareCloudflared(const std::string& binary) {
  std::string path = binary;
  // A path found by the lookup has to pass the same absolute-path check as a given one.
  if (path.empty()) path = process::LookPath("cloudflared");
  if (path.empty() || path.front() != '/') throw core::Error(ErrCloudflaredPathNotAbsolute);

  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) throw core::Error(fmt::format("temporary folder: {}", ec.message()));
  std::string pattern =
      (tmp / (product::Current().slug + "-cloudflared-XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so from here on `pattern` is the folder's real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw core::Error(fmt::format("mkdir {}: {}", pattern, std::strerror(errno)));
  }
  if (::chmod(pattern.c_str(), 0700) != 0) {
    core::Error err(fmt::format("chmod {}: {}", pattern, std::strerror(errno)));
    RemoveFolder(pattern);
    throw err;
  }
  return std::make_unique<CloudflaredStarter>(std::move(path), std::move(pattern));
}

}  // namespace companyconnection
