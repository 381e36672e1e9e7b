#include "internal/platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "internal/platform/core/unique_fd.h"

extern char** environ;

namespace process {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::chrono::seconds kDrainTime{2};

using Fd = core::UniqueFd;

[[noreturn]] void StartFailed(std::string_view what, int err) {
  throw core::Error(ErrStart, fmt::format("{}: {}", what, strerror(err)));
}

void MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) StartFailed("create pipe", errno);
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
}

bool HasNul(std::string_view s) { return s.find('\0') != s.npos; }

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Keeps the last `limit` bytes, dropping a partial character at the front.
std::string Tail(std::string s, std::size_t limit) {
  if (s.size() <= limit) return s;
  s.erase(0, s.size() - limit);
  std::size_t skip = 0;
  while (skip < s.size() && skip < 3 &&
         (static_cast<unsigned char>(s[skip]) & 0xC0) == 0x80) {
    ++skip;
  }
  s.erase(0, skip);
  return s;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// True once the child has ended; it stays a zombie (not reaped), so its id,
// which is also its group's id, cannot be reused while we signal the group.
bool Exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info,
               WEXITED | WNOHANG | WNOWAIT) != 0) {
    return true;  // nothing left to wait for
  }
  return info.si_pid == pid;
}

void CheckNoNul(const Command& cmd) {
  if (HasNul(cmd.dir)) throw core::Error(ErrStart, "folder holds a NUL byte");
  for (const auto& a : cmd.args) {
    if (HasNul(a)) throw core::Error(ErrStart, "argument holds a NUL byte");
  }
  for (const auto& e : cmd.env) {
    if (HasNul(e)) throw core::Error(ErrStart, "environment holds a NUL byte");
  }
}

// Everything the child needs, made ready before it starts: between clone and
// exec it shares this process's memory and may call nothing but system calls.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: this process's folder
  int fds[3] = {-1, -1, -1};
  pid_t parent = -1;
  struct Limit {
    int resource;
    struct rlimit value;
  } limits[4] = {};
  int limit_count = 0;
  // Written by the child when a step fails; a null step is the start itself.
  volatile int err = 0;
  const char* volatile step = nullptr;
};

// The kernel's own sigaction record, for the raw system call.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

#define BH_CHILD_CODE __attribute__((no_sanitize("address", "undefined", "thread"), noinline))

[[noreturn]] BH_CHILD_CODE void ChildFailed(ChildPlan* plan, const char* step) {
  plan->err = errno;
  plan->step = step;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Runs in the child on a stack of its own, sharing memory with this process
// until exec: no allocation, no locks, no sanitizer bookkeeping.
BH_CHILD_CODE int ChildMain(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  if (::syscall(SYS_setpgid, 0, 0) != 0) ChildFailed(plan, "set process group");
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
    ChildFailed(plan, "set parent-death signal");
  }
  // The parent died before the signal was armed: nobody waits for this child.
  if (::syscall(SYS_getppid) != plan->parent) ::syscall(SYS_exit_group, 127);

  // Copies above 2 first, so that no source is overwritten before it is used.
  int copies[3];
  for (int i = 0; i < 3; ++i) {
    copies[i] = static_cast<int>(::syscall(SYS_fcntl, plan->fds[i], F_DUPFD_CLOEXEC, 3));
    if (copies[i] < 0) ChildFailed(plan, "set standard descriptors");
  }
  for (int i = 0; i < 3; ++i) {
    if (::syscall(SYS_dup3, copies[i], i, 0) != i) ChildFailed(plan, "set standard descriptors");
  }
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    struct rlimit files;
    rlim_t top = ::syscall(SYS_getrlimit, RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
    if (top > 65536) top = 65536;
    for (rlim_t fd = 3; fd < top; ++fd) ::syscall(SYS_close, fd);
  }
  if (plan->dir != nullptr && ::syscall(SYS_chdir, plan->dir) != 0) {
    ChildFailed(plan, "change to working folder");
  }
  for (int i = 0; i < plan->limit_count; ++i) {
    if (::syscall(SYS_setrlimit, plan->limits[i].resource, &plan->limits[i].value) != 0) {
      ChildFailed(plan, "set resource limits");
    }
  }
  // Every signal still arrives blocked (the spawning thread blocks them all):
  // no handler of this process may run here. Defaults first, then unblocked,
  // so that the program starts as a fresh one would.
  KernelSigaction dfl;
  dfl.handler = SIG_DFL;
  dfl.flags = 0;
  dfl.restorer = nullptr;
  dfl.mask = 0;
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, plan->path, plan->argv, plan->envp);
  ChildFailed(plan, nullptr);
}

// Starts every child from one thread that lives as long as the process: the
// parent-death signal fires when the thread that started a child ends, and
// callers' threads (request workers, short-lived helpers) come and go.
class Spawner {
 public:
  static Spawner& Instance() {
    static std::once_flag once;
    std::call_once(once, [] {
      instance_mu_ = new std::mutex;
      // A forked copy of this process has no spawning thread: it makes its own.
      ::pthread_atfork(nullptr, nullptr, [] {
        instance_ = nullptr;
        instance_mu_ = new std::mutex;
      });
    });
    std::lock_guard lock(*instance_mu_);
    if (instance_ == nullptr) instance_ = new Spawner();  // never destroyed
    return *instance_;
  }

  // Starts the plan's child; -1 with plan.err and plan.step set when it
  // could not be started (the failed child is reaped).
  pid_t Start(ChildPlan& plan) {
    std::lock_guard turn(turn_);
    std::unique_lock lock(mu_);
    job_ = &plan;
    done_ = false;
    cv_.notify_all();
    cv_.wait(lock, [this] { return done_; });
    return pid_;
  }

 private:
  static constexpr std::size_t kStackSize = 256 * 1024;

  Spawner() {
    void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) StartFailed("map the spawning stack", errno);
    stack_ = static_cast<char*>(stack);
    // The thread, and so every child, begins with all signals blocked.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread([this] { Loop(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return job_ != nullptr; });
      pid_ = Clone(*job_);
      job_ = nullptr;
      done_ = true;
      cv_.notify_all();
    }
  }

  pid_t Clone(ChildPlan& plan) {
    plan.parent = ::getpid();
    plan.err = 0;
    plan.step = nullptr;
    // Shares memory and waits until the child has called exec or exited, as
    // vfork does; cheap whatever this process's size.
    pid_t pid = ::clone(ChildMain, stack_ + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    if (pid < 0) {
      plan.err = errno;
      plan.step = "clone";
      return -1;
    }
    if (plan.err != 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    return pid;
  }

  static inline std::mutex* instance_mu_ = nullptr;
  static inline Spawner* instance_ = nullptr;

  std::mutex turn_;
  std::mutex mu_;
  std::condition_variable cv_;
  ChildPlan* job_ = nullptr;
  bool done_ = false;
  pid_t pid_ = -1;
  char* stack_ = nullptr;
};

// The processor-time limit is soft (SIGXCPU) at the asked time and hard
// (SIGKILL) a margin later. The kernel judges both from its tick-sampled
// clock, which may run ahead of the precise time reported at the reap on a
// busy machine; the margin keeps a hard-limit kill above the asked time.
std::chrono::seconds CpuHardLimit(std::chrono::seconds soft) {
  return soft + std::max(std::chrono::seconds(1), soft / 10);
}

// Sets the soft limit to `want` and the hard one to `hard` (at least `want`),
// both lowered to this process's own hard limit.
void AddLimit(ChildPlan& plan, int resource, std::uint64_t want, std::uint64_t hard = 0) {
  if (want == 0) return;
  struct rlimit cur {};
  rlim_t soft = static_cast<rlim_t>(want);
  rlim_t top = static_cast<rlim_t>(std::max(hard, want));
  // A hard limit can only be lowered: keep the smaller one.
  if (::getrlimit(resource, &cur) == 0 && cur.rlim_max != RLIM_INFINITY) {
    soft = std::min(soft, cur.rlim_max);
    top = std::min(top, cur.rlim_max);
  }
  plan.limits[plan.limit_count++] = {resource, {soft, top}};
}

// Starts the child in a process group of its own with the given standard
// descriptors, its limits and the parent-death signal; returns its id.
pid_t Spawn(const std::string& path, const Command& cmd, int child_in, int child_out,
            int child_err) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  plan.fds[0] = child_in;
  plan.fds[1] = child_out;
  plan.fds[2] = child_err;
  AddLimit(plan, RLIMIT_AS, cmd.address_space_limit);
  if (cmd.cpu_time_limit.count() > 0) {
    auto soft = static_cast<std::uint64_t>(cmd.cpu_time_limit.count());
    AddLimit(plan, RLIMIT_CPU, soft,
             static_cast<std::uint64_t>(CpuHardLimit(cmd.cpu_time_limit).count()));
    // SIGXCPU would leave a core file of a child that only ran long.
    plan.limits[plan.limit_count++] = {RLIMIT_CORE, {0, 0}};
  }
  AddLimit(plan, RLIMIT_NOFILE, cmd.open_files_limit);

  pid_t pid = Spawner::Instance().Start(plan);
  if (pid < 0) {
    std::string what = fmt::format("start {}", cmd.program);
    if (plan.step != nullptr) what += fmt::format(": {}", plan.step);
    StartFailed(what, plan.err);
  }
  return pid;
}

// Moves up to `max` bytes from the pipe into the file, without copies where
// the system can; 0 at the pipe's end, -1 with errno on a failure.
ssize_t MoveToFile(int pipe_fd, int file_fd, std::size_t max, char* buf, std::size_t buf_size) {
  ssize_t n = ::splice(pipe_fd, nullptr, file_fd, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n >= 0 || (errno != EINVAL && errno != ENOSYS)) return n;
  // A file system that takes no splice: through the buffer.
  n = ::read(pipe_fd, buf, std::min(max, buf_size));
  if (n <= 0) return n;
  for (ssize_t done = 0; done < n;) {
    ssize_t w = ::write(file_fd, buf + done, static_cast<std::size_t>(n - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return -1;
    }
    done += w;
  }
  return n;
}

// Waits for the child and records how it ended and what it used.
void Reap(pid_t pid, Result& result) {
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  result.max_rss = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  auto micros = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  result.cpu_time = micros(usage.ru_utime) + micros(usage.ru_stime);
}

}  // namespace

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  return env;
}

std::string LookPath(std::string_view name) {
  if (name.empty() || HasNul(name)) {
    throw core::Error(ErrStart, "exec: no command");
  }
  if (name.find('/') != name.npos) {
    std::string path(name);
    if (!IsExecutableFile(path)) {
      throw core::Error(ErrStart,
                        fmt::format("exec: \"{}\": not an executable file", path));
    }
    return path;
  }
  const char* search = std::getenv("PATH");
  std::string_view dirs = search != nullptr ? search : "";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Relative entries (the empty one is ".") would make the result depend
    // on the working folder: skipped.
    if (!dir.empty() && dir.front() == '/') {
      std::string path = fmt::format("{}/{}", dir, name);
      if (IsExecutableFile(path)) return path;
    }
    if (colon == dirs.npos) break;
    dirs.remove_prefix(colon + 1);
  }
  throw core::Error(
      ErrStart,
      fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

std::string Result::Status() const {
  if (signal != 0) {
    std::string text = sigdescr_np(signal) != nullptr
                           ? sigdescr_np(signal)
                           : fmt::format("signal {}", signal);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
    return "signal: " + text;
  }
  return fmt::format("exit status {}", exit_code);
}

std::optional<core::Error> Result::Err() const {
  if (stopped) return stopped;
  if (signal == 0 && exit_code == 0) return std::nullopt;
  return core::Error(ErrExit, Status());
}

Result Run(const core::Context& ctx, const Command& cmd) {
  CheckNoNul(cmd);
  std::string path = LookPath(cmd.program);
  ctx.Check();

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  int child_in = cmd.stdin_fd, child_out = cmd.stdout_fd,
      child_err = cmd.stderr_fd;
  if (child_in < 0) {
    if (cmd.stdin_data.empty()) {
      in_r = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!in_r.open()) StartFailed("open /dev/null", errno);
    } else {
      MakePipe(in_r, in_w);
    }
    child_in = in_r.get();
  }
  bool to_file = child_out < 0 && cmd.stdout_file >= 0;
  if (child_out < 0) {
    MakePipe(out_r, out_w);
    child_out = out_w.get();
  }
  if (child_err < 0) {
    MakePipe(err_r, err_w);
    child_err = err_w.get();
  }

  pid_t pid = Spawn(path, cmd, child_in, child_out, child_err);

  // Only the child keeps its ends.
  in_r.Close();
  out_w.Close();
  err_w.Close();
  if (cmd.on_started) cmd.on_started();

  Result result;
  // Woken when the context is cancelled; deadlines bound the poll instead.
  Fd wake_r, wake_w;
  MakePipe(wake_r, wake_w);
  std::stop_callback on_cancel(ctx.StopToken(), [fd = wake_w.get()] {
    char c = 0;
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
  });
  Fd pidfd(PidfdOpen(pid));
  if (in_w.open()) ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  std::string_view pending = cmd.stdin_data;
  bool exited = false;
  std::string err_buf;

  // The leader too, in case it left its group; it is not reaped yet, so its
  // id cannot have been reused.
  auto kill_group = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  // After the child ends, output still buffered is read for a short while;
  // a process that escaped the group may hold the pipes open for ever.
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  auto stop = [&](core::Error why) {
    if (!result.stopped) result.stopped = std::move(why);
    if (cmd.stop_grace.count() > 0 && !exited) {
      ::kill(-pid, SIGTERM);
      ::kill(pid, SIGTERM);
      auto until = std::chrono::steady_clock::now() + cmd.stop_grace;
      while (!Exited(pid) && std::chrono::steady_clock::now() < until) {
        ::usleep(5000);
      }
    }
    kill_group();
  };

  char buf[kReadChunk];
  while (!result.stopped && (!exited || out_r.open() || err_r.open())) {
    if (ctx.Done()) {
      try {
        ctx.Check();
      } catch (const core::Error& e) {
        stop(e);
      }
      break;
    }
    std::vector<pollfd> fds;
    auto watch = [&](const Fd& fd, short events) {
      if (fd.open()) fds.push_back({fd.get(), events, 0});
    };
    watch(in_w, POLLOUT);
    watch(out_r, POLLIN);
    watch(err_r, POLLIN);
    watch(wake_r, POLLIN);
    if (!exited && pidfd.open()) watch(pidfd, POLLIN);

    int timeout_ms = -1;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
    }
    auto cap_timeout = [&](int ms) {
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    };
    if (!exited && !pidfd.open()) cap_timeout(10);
    if (drain_until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *drain_until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      cap_timeout(static_cast<int>(left.count()));
    }
    int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno != EINTR) {
      stop(core::Error(fmt::format("wait for process: {}", strerror(errno))));
      break;
    }

    auto ready = [&](const Fd& fd) {
      for (const auto& p : fds) {
        if (p.fd == fd.get() && fd.open()) return p.revents != 0;
      }
      return false;
    };
    if (ready(in_w)) {
      ssize_t w = ::write(in_w.get(), pending.data(),
                          std::min(pending.size(), kReadChunk));
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      // A child that closed its input (EPIPE) simply did not want the rest.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) {
        in_w.Close();
      }
    }
    if (ready(out_r) && to_file) {
      // No more than one byte past the cap is moved, enough to tell.
      std::size_t room = cmd.stdout_limit - std::min<std::uint64_t>(result.stdout_size, cmd.stdout_limit);
      ssize_t r = MoveToFile(out_r.get(), cmd.stdout_file, std::min(kReadChunk, room + 1), buf,
                             sizeof buf);
      if (r > 0) {
        result.stdout_size += static_cast<std::uint64_t>(r);
        if (result.stdout_size > cmd.stdout_limit) {
          stop(core::Error(
              ErrOutputTooLarge,
              fmt::format("standard output exceeds {} bytes", cmd.stdout_limit)));
          break;
        }
      } else if (r == 0) {
        out_r.Close();
      } else if (errno != EAGAIN && errno != EINTR) {
        stop(core::Error(fmt::format("write standard output: {}", strerror(errno))));
        break;
      }
    } else if (ready(out_r)) {
      ssize_t r = ::read(out_r.get(), buf, sizeof buf);
      if (r > 0) {
        if (result.stdout_data.size() + static_cast<size_t>(r) >
            cmd.stdout_limit) {
          stop(core::Error(
              ErrOutputTooLarge,
              fmt::format("standard output exceeds {} bytes", cmd.stdout_limit)));
          break;
        }
        result.stdout_data.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_r.Close();
      }
    }
    if (ready(err_r)) {
      ssize_t r = ::read(err_r.get(), buf, sizeof buf);
      if (r > 0) {
        err_buf.append(buf, static_cast<size_t>(r));
        // Trim now and then, keeping a little more than the tail.
        if (err_buf.size() > 2 * cmd.stderr_tail_limit + kReadChunk) {
          err_buf.erase(0, err_buf.size() - cmd.stderr_tail_limit - 3);
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        err_r.Close();
      }
    }
    if (!exited && (pidfd.open() ? ready(pidfd) : Exited(pid))) {
      exited = true;
      // The command is over: end whatever it left running in its group, which
      // could otherwise hold the pipes open for ever.
      kill_group();
      in_w.Close();
      drain_until = std::chrono::steady_clock::now() + kDrainTime;
    }
  }

  in_w.Close();
  out_r.Close();
  err_r.Close();
  Reap(pid, result);
  result.stderr_tail = Tail(std::move(err_buf), cmd.stderr_tail_limit);
  result.cpu_limit_reached =
      !result.stopped && cmd.cpu_time_limit.count() > 0 &&
      (result.signal == SIGXCPU || (result.signal == SIGKILL && result.cpu_time >= cmd.cpu_time_limit));
  return result;
}

struct Child::Watch {
  Fd err_r;
  Fd wake_r, wake_w;
  Fd pidfd;
  std::thread thread;
};

std::unique_ptr<Child> Child::Start(const core::Context& ctx,
                                    const Command& cmd, Options options) {
  CheckNoNul(cmd);
  std::string path = LookPath(cmd.program);
  ctx.Check();

  Fd null_in, null_out, err_w;
  auto watch = std::make_unique<Watch>();
  int child_in = cmd.stdin_fd, child_out = cmd.stdout_fd,
      child_err = cmd.stderr_fd;
  if (child_in < 0) {
    null_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in.open()) StartFailed("open /dev/null", errno);
    child_in = null_in.get();
  }
  if (child_out < 0) {
    null_out = Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_out.open()) StartFailed("open /dev/null", errno);
    child_out = null_out.get();
  }
  if (child_err < 0) {
    MakePipe(watch->err_r, err_w);
    child_err = err_w.get();
  }
  MakePipe(watch->wake_r, watch->wake_w);

  std::unique_ptr<Child> child(new Child());
  child->pid_ = Spawn(path, cmd, child_in, child_out, child_err);
  err_w.Close();
  watch->pidfd = Fd(PidfdOpen(child->pid_));
  child->watch_ = std::move(watch);
  Child* self = child.get();
  child->watch_->thread = std::thread(
      [self, ctx, options = std::move(options)] { self->WatchLoop(ctx, options); });
  return child;
}

Child::~Child() {
  Signal(SIGKILL);
  if (watch_ && watch_->thread.joinable()) watch_->thread.join();
}

int Child::Signal(int sig) {
  std::lock_guard lock(mu_);
  // Once reaped, the id may belong to someone else.
  if (reaped_) return ESRCH;
  if (::kill(-pid_, sig) == 0) return 0;
  if (errno == ESRCH && ::kill(pid_, sig) == 0) return 0;
  return errno;
}

bool Child::Interrupt() { return Signal(SIGINT) == 0; }

void Child::Kill() {
  if (int err = Signal(SIGKILL); err != 0) {
    throw core::Error(err == ESRCH ? std::string("process already finished")
                                   : std::string(strerror(err)));
  }
}

bool Child::Exited() const {
  std::lock_guard lock(mu_);
  return reaped_ || process::Exited(pid_);
}

bool Child::Done() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

bool Child::Wait(const core::Context& ctx) const {
  std::unique_lock lock(mu_);
  auto reaped = [this] { return reaped_; };
  if (auto deadline = ctx.Deadline()) {
    return cv_.wait_until(lock, ctx.StopToken(), *deadline, reaped);
  }
  return cv_.wait(lock, ctx.StopToken(), reaped);
}

Result Child::Outcome() const {
  std::lock_guard lock(mu_);
  return result_;
}

void Child::WatchLoop(const core::Context& ctx, const Options& options) {
  using Clock = std::chrono::steady_clock;
  Watch& w = *watch_;
  std::stop_callback on_cancel(ctx.StopToken(), [fd = w.wake_w.get()] {
    char c = 0;
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
  });
  bool exited = false;
  bool ctx_ended = false;
  std::optional<core::Error> stopped;
  std::optional<Clock::time_point> kill_at, drain_until;
  char buf[kReadChunk];

  while (!exited || w.err_r.open()) {
    auto now = Clock::now();
    if (!ctx_ended && ctx.Done()) {
      ctx_ended = true;
      if (!exited) {
        try {
          ctx.Check();
        } catch (const core::Error& e) {
          stopped = e;
        }
        if (Signal(SIGINT) != 0) Signal(SIGKILL);
        kill_at = now + options.kill_after;
      }
    }
    if (kill_at && !exited && now >= *kill_at) {
      Signal(SIGKILL);
      kill_at.reset();
    }
    if (drain_until && now >= *drain_until) break;

    std::vector<pollfd> fds;
    auto watch = [&](const Fd& fd, short events) {
      if (fd.open()) fds.push_back({fd.get(), events, 0});
    };
    watch(w.err_r, POLLIN);
    if (!ctx_ended) watch(w.wake_r, POLLIN);
    if (!exited) watch(w.pidfd, POLLIN);

    std::optional<Clock::time_point> wake_at;
    auto earliest = [&](std::optional<Clock::time_point> t) {
      if (t && (!wake_at || *t < *wake_at)) wake_at = t;
    };
    if (!ctx_ended) earliest(ctx.Deadline());
    if (!exited) earliest(kill_at);
    earliest(drain_until);
    if (!exited && !w.pidfd.open()) earliest(now + std::chrono::milliseconds(10));
    int timeout_ms = -1;
    if (wake_at) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now);
      timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
    }
    int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno != EINTR) {
      // Nothing sensible is left to watch; end the child and reap it.
      Signal(SIGKILL);
      w.err_r.Close();
      exited = true;
      break;
    }
    auto ready = [&](const Fd& fd) {
      for (const auto& p : fds) {
        if (p.fd == fd.get() && fd.open()) return p.revents != 0;
      }
      return false;
    };
    if (ready(w.err_r)) {
      ssize_t r = ::read(w.err_r.get(), buf, sizeof buf);
      if (r > 0) {
        if (options.stderr_sink) {
          options.stderr_sink(std::string_view(buf, static_cast<size_t>(r)));
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        w.err_r.Close();
      }
    }
    if (!exited && (w.pidfd.open() ? ready(w.pidfd) : process::Exited(pid_))) {
      exited = true;
      // Whatever it left running in its group could hold the pipe open.
      ::kill(-pid_, SIGKILL);
      drain_until = Clock::now() + options.drain_time;
    }
  }
  w.err_r.Close();

  std::lock_guard lock(mu_);
  Reap(pid_, result_);
  result_.stopped = std::move(stopped);
  reaped_ = true;
  cv_.notify_all();
}

}  // namespace process
