/*
 * Runs real child processes through Run and Child and checks what comes back: exit status, signal,
 * output, stop reason and resource use. Commands are mostly small /bin/sh scripts built by Sh;
 * Started wraps a Child together with the standard error it writes. Whether a process outside the
 * test's own reach still lives is read from /proc by pid, so scripts print or store their pids for
 * the test to pick up. SIGPIPE must be ignored before the tests run, which the fixture does once.
 * Upper time bounds show that a long sleep was cut short; they do not measure speed.
 */
#include "internal/platform/process/process.h"
#include "tests/matchers/error_kind.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace process {
namespace {

using namespace std::chrono_literals;

// The "sh" after the script becomes $0, so `extra` starts at $1 and "$@" is exactly `extra`. The
// environment is PATH alone; a test that needs more replaces cmd.env.
Command Sh(std::string script, std::vector<std::string> extra = {}) {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", std::move(script), "sh"};
  for (auto& e : extra) cmd.args.push_back(std::move(e));
  cmd.env = {"PATH=/usr/bin:/bin"};
  return cmd;
}

// True while `pid` is a live, non-zombie process.
bool Alive(const std::string& pid) {
  // A process that is gone has no such file, so the text stays empty and the answer is false.
  // `pid` must hold digits alone, since a trailing newline would become part of the path.
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The name field stands in parentheses and may itself hold ')', so the last one is searched for.
  // In "12 (sh) S 1" it is at index 6 and the state letter at 8. A zombie counts as dead because a
  // killed orphan stays one until whoever inherited it reaps it.
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 &&
         stat[close + 2] != 'Z';
}

// A missing file gives an empty string. The final newline is kept, so callers cut it off before
// using a pid.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A fresh folder removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/process-test-XXXXXX";
    if (mkdtemp(dir) != nullptr) path_ = dir;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // An empty name gives the folder with a trailing slash, which still works as a prefix for
  // further names.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

class ProcessTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { IgnoreSigpipe(); }
  core::Context ctx_;
};

TEST_F(ProcessTest, ArgumentsAreNeverInterpretedByAShell) {
  // printf repeats its format until the arguments run out, so each argument comes back followed by
  // '|'. The final "||" is the end of the quotes argument plus the empty argument, which must not
  // be dropped.
  Result r = process::Run(ctx_, Sh(R"(printf '%s|' "$@")",
                          {"a b", "$HOME", ";rm -rf x", "'\"", ""}));
  ASSERT_FALSE(r.Err()) << r.Err()->Text();
  EXPECT_EQ(r.stdout_data, "a b|$HOME|;rm -rf x|'\"||");
}

TEST_F(ProcessTest, EnvironmentFolderAndInputAreExplicit) {
  Command cmd = Sh("env | sort; pwd; cat");
  cmd.env = {"ONLY=1", "PATH=/usr/bin:/bin"};
  cmd.dir = "/tmp";
  // cat writes back while its input is still arriving, so input and output have to be served
  // together. Writing all the input first would block both sides once cat's output pipe filled up.
  cmd.stdin_data = std::string(1 << 20, 'x');  // larger than a pipe buffer
  Result r = process::Run(ctx_, cmd);
  ASSERT_FALSE(r.Err());
  std::string want = "ONLY=1\nPATH=/usr/bin:/bin\n";
  // sh may add PWD and the like; ours must be there and nothing of ours leaks.
  EXPECT_NE(r.stdout_data.find("ONLY=1\n"), std::string::npos);
  EXPECT_EQ(r.stdout_data.find("HOME="), std::string::npos);
  // The input follows straight after the folder line. That cat ended at all shows its standard
  // input was closed after the last byte.
  EXPECT_NE(r.stdout_data.find("\n/tmp\n" + std::string(1 << 20, 'x')),
            std::string::npos);
}

TEST_F(ProcessTest, ExitStatusAndStderrTailOnCharacterBoundary) {
  // 1000 two-byte characters, then an odd-sized tail limit.
  Command cmd = Sh("i=0; while [ $i -lt 1000 ]; do printf '\\303\\251' >&2; "
                   "i=$((i+1)); done; printf out; exit 3");
  // The script writes 2000 bytes, so the last 501 begin with the second byte of a character. That
  // stray byte is dropped, leaving 500 bytes, or 250 whole characters.
  cmd.stderr_tail_limit = 501;
  Result r = process::Run(ctx_, cmd);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stdout_data, "out");
  EXPECT_EQ(r.Status(), "exit status 3");
  ASSERT_TRUE(r.Err());
  EXPECT_TRUE(r.Err()->Is(ErrExit));
  EXPECT_EQ(r.stderr_tail.size(), 500u);
  EXPECT_EQ(r.stderr_tail.substr(0, 2), "\xc3\xa9");

  Result killed = process::Run(ctx_, Sh("kill -9 $$"));
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(killed.Status(), "signal: killed");
}

TEST_F(ProcessTest, ChildGetsDefaultSigpipe) {
  // With SIGPIPE ignored, `yes` would fail on the closed pipe and complain.
  Result r = process::Run(ctx_, Sh("yes | head -c 10 >/dev/null"));
  EXPECT_FALSE(r.Err());
  EXPECT_EQ(r.stderr_tail, "");
  // A child that ignores its input does not block or break us.
  Command ignore = Sh("exit 0");
  // The child exits without reading, so writing these 8 MiB fails partway with a broken pipe. That
  // must not count as a failure of the command.
  ignore.stdin_data = std::string(8 << 20, 'y');
  EXPECT_FALSE(process::Run(ctx_, ignore).Err());
}

TEST_F(ProcessTest, OutputCapStopsTheChild) {
  Command cmd = Sh("yes");
  cmd.stdout_limit = 100000;
  Result r = process::Run(ctx_, cmd);
  ASSERT_TRUE(r.stopped);
  EXPECT_TRUE(r.stopped->Is(ErrOutputTooLarge));
  EXPECT_LE(r.stdout_data.size(), 100000u);
  // stop_grace is zero here, so no SIGTERM comes first.
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST_F(ProcessTest, DeadlineKillsTheWholeGroup) {
  char dir[] = "/tmp/process-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string pidfile = std::string(dir) + "/pid";
  // The pid is stored before "started" is printed, so seeing that output also means the pid file
  // is complete. The shell then waits, which leaves two processes in the group at the deadline.
  Command cmd = Sh("sleep 60 & echo $! > " + pidfile + "; echo started; wait");
  auto start = std::chrono::steady_clock::now();
  // Time for the shell to start its child and say so on a loaded machine.
  Result r = process::Run(ctx_.WithTimeout(3s), cmd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_TRUE(r.stopped);
  EXPECT_TRUE(r.stopped->Is(core::ErrDeadlineExceeded));
  EXPECT_EQ(r.stdout_data, "started\n");
  std::ifstream in(pidfile);
  std::string grandchild;
  in >> grandchild;
  ASSERT_FALSE(grandchild.empty());
  // The sleep is a grandchild that this process cannot wait for, so its end is polled for, up to
  // about 10 seconds.
  for (int i = 0; i < 1000 && Alive(grandchild); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(Alive(grandchild));
  std::remove(pidfile.c_str());
  rmdir(dir);
}

TEST_F(ProcessTest, LeftoverChildrenAreEndedWithTheCommand) {
  // The shell exits at once; its background child keeps stdout open.
  Result r = process::Run(ctx_, Sh("sleep 60 & echo $!"));
  // The shell left with status 0 by itself; killing the leftover sleep must not turn that into an
  // error or a stop reason.
  EXPECT_FALSE(r.Err());
  std::string grandchild = r.stdout_data.substr(0, r.stdout_data.find('\n'));
  ASSERT_FALSE(grandchild.empty());
  for (int i = 0; i < 1000 && Alive(grandchild); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(Alive(grandchild));
}

TEST_F(ProcessTest, CancellationStopsTheChild) {
  auto [ctx, cancel] = ctx_.WithCancel();
  // Run blocks the calling thread, so the cancel has to come from another one.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  Result r = process::Run(ctx, Sh("exec sleep 60"));
  t.join();
  ASSERT_TRUE(r.stopped);
  EXPECT_TRUE(r.stopped->Is(core::ErrCanceled));
  EXPECT_TRUE(r.Err()->Is(core::ErrCanceled));
}

TEST_F(ProcessTest, StopGraceSendsTerminateBeforeKill) {
  struct Case {
    const char* script;
    int signal;
    bool started_called;
  } cases[] = {
      // Ends on SIGTERM: no SIGKILL needed.
      {"exec sleep 60", SIGTERM, true},
      // Ignores SIGTERM: killed once the grace has passed.
      {"trap '' TERM; while :; do sleep 0.05; done", SIGKILL, true},
  };
  for (const auto& c : cases) {
    Command cmd = Sh(c.script);
    cmd.stop_grace = 300ms;
    bool started = false;
    // The callback runs on this thread before Run returns, so a plain bool captured by reference
    // needs no lock.
    cmd.on_started = [&] { started = true; };
    auto start = std::chrono::steady_clock::now();
    // Time for the shell to set its trap on a loaded machine.
    Result r = process::Run(ctx_.WithTimeout(2s), cmd);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(started, c.started_called);
    ASSERT_TRUE(r.stopped) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    if (c.signal == SIGKILL) {
      // The 2 s timeout plus the 300 ms grace makes 2300 ms, less 50 ms of slack. A kill sent
      // without the grace would come at about 2000 ms and fail here.
      EXPECT_GE(took, 2250ms) << c.script;
    }
    EXPECT_LT(took, 10s);
  }
}

TEST_F(ProcessTest, StartFailures) {
  Command missing;
  missing.program = "/nonexistent/program";
  Command unknown;
  unknown.program = "no-such-program-on-path";
  Command bad_dir = Sh("true");
  bad_dir.dir = "/nonexistent-folder";
  // The explicit length keeps the NUL inside the string. As a C string the argument would silently
  // reach the program as "a", so it has to be refused instead.
  Command nul_arg = Sh("true", {std::string("a\0b", 3)});
  for (const Command* cmd : {&missing, &unknown, &bad_dir, &nul_arg}) {
    EXPECT_KIND(process::Run(ctx_, *cmd), ErrStart);
  }
  EXPECT_EQ(LookPath("sh").front(), '/');

  // Failures inside the child keep their cause.
  TempDir dir;
  // The file is made executable so that the start fails on its content rather than on permission.
  // Falling back to a shell for an unknown format, as execvp does, would hide that cause.
  std::string garbage = dir / "garbage";
  std::ofstream(garbage) << "\x7f\x01not a program";
  ::chmod(garbage.c_str(), 0755);
  Command not_a_program;
  not_a_program.program = garbage;
  EXPECT_EQ(bhtest::ErrorText([&] { process::Run(ctx_, not_a_program); }),
            "start " + garbage + ": Exec format error");
  EXPECT_EQ(bhtest::ErrorText([&] { process::Run(ctx_, bad_dir); }),
            "start /bin/sh: change to working folder: No such file or directory");
}

TEST_F(ProcessTest, HardLimitsAreSetBeforeTheProgramRuns) {
  // `unit` turns the raw limit into what ulimit prints: 1024 for address space, which it shows in
  // KiB, and 1 for plain counts and seconds.
  auto hard = [](int resource, rlim_t unit) {
    struct rlimit r {};
    ::getrlimit(resource, &r);
    return r.rlim_max == RLIM_INFINITY ? std::string("unlimited")
                                       : std::to_string(r.rlim_max / unit);
  };
  auto soft = [](int resource) {
    struct rlimit r {};
    ::getrlimit(resource, &r);
    return r.rlim_cur == RLIM_INFINITY ? std::string("unlimited")
                                       : std::to_string(r.rlim_cur / (resource == RLIMIT_CORE ? 512 : 1));
  };
  // `want` lists address space, soft and hard processor time, open files and core size. 256 << 20
  // bytes is 262144 KiB. For 30 s the margin is a tenth, 3, so the hard limit is 33; for 1 s a
  // tenth is under the one-second minimum, so it is 2.
  struct Case {
    std::uint64_t address_space, open_files;
    std::chrono::seconds cpu;
    std::string want;
  } cases[] = {
      // Processor time: soft at the limit, hard a margin later, no core file.
      {256 << 20, 32, 30s, "262144 30 33 32 0\n"},
      {256 << 20, 32, 1s, "262144 1 2 32 0\n"},
      // Nothing asked: the child keeps this process's limits.
      {0, 0, 0s,
       hard(RLIMIT_AS, 1024) + " " + soft(RLIMIT_CPU) + " " + hard(RLIMIT_CPU, 1) + " " +
           hard(RLIMIT_NOFILE, 1) + " " + soft(RLIMIT_CORE) + "\n"},
  };
  for (const Case& c : cases) {
    Command cmd =
        Sh("echo $(ulimit -Hv) $(ulimit -St) $(ulimit -Ht) $(ulimit -Hn) $(ulimit -Sc)");
    cmd.address_space_limit = c.address_space;
    cmd.open_files_limit = c.open_files;
    cmd.cpu_time_limit = c.cpu;
    Result r = process::Run(ctx_, cmd);
    EXPECT_FALSE(r.Err());
    EXPECT_EQ(r.stdout_data, c.want);
  }
}

TEST_F(ProcessTest, BreakingALimitEndsTheChild) {
  struct Case {
    const char* name;
    Command cmd;
    int exit_code, signal;
    std::string stderr_has;
  };
  // exec puts python in the shell's place, so the exit code is python's own. One GiB cannot fit in
  // a 256 MiB address space, so the allocation fails and python exits with 1.
  Command memory = Sh("exec python3 -c \"b = b'x' * (1 << 30)\"");
  memory.address_space_limit = 256 << 20;
  Command cpu = Sh("while :; do :; done");
  cpu.cpu_time_limit = 1s;
  // One that ignores the soft limit's signal meets the hard one.
  Command stubborn = Sh("trap '' XCPU; while :; do :; done");
  // The soft limit at 1 s sends the ignored SIGXCPU; the hard limit at 2 s sends SIGKILL, which
  // cannot be ignored.
  stubborn.cpu_time_limit = 1s;
  Command files = Sh("exec python3 -c \"f = [open('/dev/null') for _ in range(64)]\"");
  files.open_files_limit = 16;
  Case cases[] = {
      {"memory", memory, 1, 0, "MemoryError"},
      {"processor time", cpu, -1, SIGXCPU, ""},
      {"processor time, signal ignored", stubborn, -1, SIGKILL, ""},
      {"open files", files, 1, 0, "Too many open files"},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    // The timeout is a safety net: `stopped` must stay empty, showing that the limit ended the
    // child and not the context.
    Result r = process::Run(ctx_.WithTimeout(60s), c.cmd);
    EXPECT_FALSE(r.stopped) << c.name;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.stderr_tail;
    EXPECT_EQ(r.signal, c.signal) << c.name;
    EXPECT_EQ(r.cpu_limit_reached, c.cmd.cpu_time_limit.count() > 0) << c.name;
    // An empty stderr_has is found at position 0, so rows without an expected message pass this
    // check.
    EXPECT_NE(r.stderr_tail.find(c.stderr_has), std::string::npos) << c.name << ": " << r.stderr_tail;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.name;
  }
}

// A child killed from elsewhere before using its processor time met no limit.
TEST_F(ProcessTest, KillFromElsewhereIsNotTheProcessorLimit) {
  Command cmd = Sh("kill -KILL $$");
  // SIGKILL is also what the hard limit sends, so only the small processor time used tells the two
  // apart.
  cmd.cpu_time_limit = 30s;
  Result r = process::Run(ctx_, cmd);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(r.cpu_limit_reached);
}

// Output moved into a file is capped there as in memory.
TEST_F(ProcessTest, OutputIntoAFile) {
  // Exactly the limit is allowed, and one byte more is too large. In that row the extra byte is
  // still in the file and counted, hence 3000001.
  struct Case {
    std::string script;
    std::size_t limit;
    std::uint64_t want_size;
    bool too_large;
  } cases[] = {
      {"head -c 3000000 /dev/zero | tr '\\0' x; echo done >&2", 3000000, 3000000, false},
      {"head -c 3000001 /dev/zero | tr '\\0' x; sleep 30", 3000000, 3000001, true},
      {"true", 10, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    Command cmd = Sh(c.script);
    cmd.stdout_file = fileno(f);
    cmd.stdout_limit = c.limit;
    auto start = std::chrono::steady_clock::now();
    Result r = process::Run(ctx_.WithTimeout(60s), cmd);
    // In the row over the limit the script goes on to sleep 30 s, so finishing sooner shows the
    // child was stopped and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
    EXPECT_EQ(r.stdout_data, "");
    EXPECT_EQ(r.stdout_size, c.want_size);
    struct stat st {};
    ::fstat(fileno(f), &st);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), c.want_size);
    if (c.too_large) {
      EXPECT_KIND(throw *r.Err(), ErrOutputTooLarge);
    } else {
      EXPECT_FALSE(r.Err());
      std::string head(5, '\0');
      // pread takes its own offset, so it does not matter where the writes left the file's
      // position. For the empty file the expected count is 0.
      EXPECT_EQ(::pread(fileno(f), head.data(), head.size(), 0),
                static_cast<ssize_t>(std::min<std::uint64_t>(5, c.want_size)));
      if (c.want_size > 0) EXPECT_EQ(head, "xxxxx");
    }
    std::fclose(f);
  }
}

TEST_F(ProcessTest, RedirectedDescriptors) {
  char path[] = "/tmp/process-out-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  Command cmd = Sh("cat");
  cmd.stdin_data = "to file";
  // Run leaves this descriptor open; the test closes it. Input still goes through stdin_data, as
  // the two are set independently.
  cmd.stdout_fd = fd;
  Result r = process::Run(ctx_, cmd);
  EXPECT_FALSE(r.Err());
  EXPECT_EQ(r.stdout_data, "");
  close(fd);
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "to file");
  std::remove(path);
}

// A started child with the standard error it wrote, collected safely.
struct Started {
  // The sink runs on the watcher thread and holds its own references to the lock and the text, so
  // both stay valid for as long as the sink exists.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> err = std::make_shared<std::string>();
  std::unique_ptr<Child> child;

  Started(const core::Context& ctx, Command cmd,
          std::chrono::milliseconds kill_after = 5s) {
    Child::Options opt;
    opt.stderr_sink = [mu = mu, err = err](std::string_view s) {
      std::lock_guard l(*mu);
      err->append(s);
    };
    opt.kill_after = kill_after;
    child = Child::Start(ctx, cmd, std::move(opt));
  }
  std::string Err() const {
    std::lock_guard l(*mu);
    return *err;
  }
};

TEST_F(ProcessTest, ChildRunsBesideTheCallerAndReportsItsEnd) {
  Command cmd = Sh("echo \"$$ $ONLY\" >&2; read x; exit 3");  // stdin is empty
  // There is no PATH here, so the script keeps to shell builtins. `read` meets the end of the null
  // device at once and the shell goes on to exit 3.
  cmd.env = {"ONLY=one"};
  Started s(ctx_, cmd);
  ASSERT_TRUE(s.child->Wait(ctx_.WithTimeout(10s)));
  EXPECT_TRUE(s.child->Done());
  EXPECT_TRUE(s.child->Exited());
  // $$ is the shell's own pid, so this also shows that Pid() names the program itself and no
  // process in between.
  EXPECT_EQ(s.Err(), std::to_string(s.child->Pid()) + " one\n");
  Result r = s.child->Outcome();
  EXPECT_EQ(r.Status(), "exit status 3");
  EXPECT_FALSE(r.stopped);
  // Reaped: nothing is signalled any more.
  EXPECT_FALSE(s.child->Interrupt());
  // Once reaped, the pid may belong to an unrelated process, so a late signal must be refused.
  // Interrupt reports this with false, Kill by throwing.
  EXPECT_THROW(s.child->Kill(), core::Error);
}

TEST_F(ProcessTest, ChildInterruptAndKill) {
  // Interrupt reaches the group; the child answers it.
  Started polite(ctx_, Sh("trap 'echo interrupted >&2; exit 0' INT; "
                          "echo up >&2; while :; do sleep 1 & wait $!; done"));
  // An interrupt sent before the trap is set would simply end the shell, so "up" is awaited first.
  // The script waits on a background sleep because a shell runs a trap at once during `wait`, but
  // only after a foreground command has finished.
  for (int i = 0; i < 500 && polite.Err().empty(); ++i) std::this_thread::sleep_for(10ms);
  // Giving up on a wait leaves the child running.
  EXPECT_FALSE(polite.child->Wait(ctx_.WithTimeout(50ms)));
  EXPECT_FALSE(polite.child->Exited());
  ASSERT_TRUE(polite.child->Interrupt());
  ASSERT_TRUE(polite.child->Wait(ctx_.WithTimeout(10s)));
  EXPECT_EQ(polite.Err(), "up\ninterrupted\n");
  EXPECT_EQ(polite.child->Outcome().Status(), "exit status 0");

  Started stubborn(ctx_, Sh("trap '' INT; echo up >&2; exec sleep 60"));
  for (int i = 0; i < 500 && stubborn.Err().empty(); ++i) std::this_thread::sleep_for(10ms);
  // True means the signal was delivered, not that the child obeyed. An ignored signal stays
  // ignored across exec, so the sleep does not react to it.
  EXPECT_TRUE(stubborn.child->Interrupt());
  EXPECT_FALSE(stubborn.child->Wait(ctx_.WithTimeout(200ms)));
  stubborn.child->Kill();
  ASSERT_TRUE(stubborn.child->Wait(ctx_.WithTimeout(10s)));
  EXPECT_EQ(stubborn.child->Outcome().signal, SIGKILL);
}

TEST_F(ProcessTest, ChildContextEndInterruptsThenKills) {
  struct Case {
    const char* script;
    std::string want_status;
  } cases[] = {
      {"trap 'exit 0' INT; echo up >&2; while :; do sleep 1 & wait $!; done",
       "exit status 0"},
      {"trap '' INT; echo up >&2; exec sleep 60", "signal: killed"},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = ctx_.WithCancel();
    Started s(ctx, Sh(c.script), 300ms);
    for (int i = 0; i < 500 && s.Err().empty(); ++i) std::this_thread::sleep_for(10ms);
    auto start = std::chrono::steady_clock::now();
    cancel();
    // This waits on the fixture's context, since the child's own context has already ended and
    // would make Wait give up.
    ASSERT_TRUE(s.child->Wait(ctx_.WithTimeout(10s))) << c.script;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    Result r = s.child->Outcome();
    EXPECT_EQ(r.Status(), c.want_status) << c.script;
    // The stop reason is set even when the child answered the interrupt with status 0.
    ASSERT_TRUE(r.stopped);
    EXPECT_TRUE(r.stopped->Is(core::ErrCanceled));
  }
}

// max_rss also holds this process's peak up to the child's start, so it
// shows the child's own only above that.
TEST_F(ProcessTest, PeakMemoryOfTheChild) {
  struct rusage self {};
  ::getrusage(RUSAGE_SELF, &self);
  // ru_maxrss is in KiB on Linux. This process's own peak must be below the smaller allocation
  // tested, 100 MiB, or the later checks could pass without the child using any memory.
  ASSERT_LT(std::uint64_t(self.ru_maxrss) * 1024, std::uint64_t{100} << 20);
  Result r = process::Run(ctx_, Sh("exec python3 -c \"b = b'x' * (200 << 20)\""));
  ASSERT_FALSE(r.Err()) << r.stderr_tail;
  EXPECT_GE(r.max_rss, std::uint64_t{200} << 20);

  Started s(ctx_, Sh("exec python3 -c \"b = b'x' * (100 << 20)\""));
  ASSERT_TRUE(s.child->Wait(ctx_.WithTimeout(30s)));
  EXPECT_GE(s.child->Outcome().max_rss, std::uint64_t{100} << 20);
}

// Run as a separate program by ChildrenDieWithTheirParent (never on its own):
// starts a Child from a thread that then ends and a Run from a thread that
// stays in it, writes "ready", and waits to be killed.
TEST(ProcessHelper, DISABLED_StartsChildrenAndWaits) {
  // Without the folder there is no parent test to serve, so running all disabled tests by hand
  // skips this one.
  const char* dir = std::getenv("PROCESS_HELPER_DIR");
  if (dir == nullptr) GTEST_SKIP();
  IgnoreSigpipe();
  std::string at = dir;
  // Linux ties the parent-death signal to the thread that created the child, not to the whole
  // process. A starting thread that ends at once therefore checks that the child outlives it.
  std::thread([&] {
    // The pid is written under another name and then moved, so whoever sees the final file finds
    // the pid in it. exec keeps that pid for the sleep.
    Command cmd = Sh("echo $$ > " + at + "/child.tmp; mv " + at + "/child.tmp " + at + "/child; exec sleep 60");
    // Kept running after this thread ends.
    Child::Start(core::Context(), cmd, {}).release();
  }).join();
  // `at` is copied because the detached thread may outlive this function's variables.
  std::thread([at] {
    process::Run(core::Context(), Sh("echo $$ > " + at + "/run.tmp; mv " + at + "/run.tmp " + at + "/run; exec sleep 60"));
  }).detach();
  while (!std::filesystem::exists(at + "/child") || !std::filesystem::exists(at + "/run")) {
    std::this_thread::sleep_for(10ms);
  }
  std::ofstream(at + "/ready") << "ready";
  std::this_thread::sleep_for(60s);
}

TEST_F(ProcessTest, ChildrenDieWithTheirParent) {
  TempDir dir;
  Command helper;
  // The helper is this same test binary, started again with a filter that picks the one disabled
  // test.
  helper.program = std::filesystem::read_symlink("/proc/self/exe");
  helper.args = {"--gtest_filter=ProcessHelper.DISABLED_StartsChildrenAndWaits",
                 "--gtest_also_run_disabled_tests"};
  helper.env = Environ();
  helper.env.push_back("PROCESS_HELPER_DIR=" + (dir / ""));
  Started parent(ctx_, helper, 5s);
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "ready"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "ready")) << parent.Err();
  std::string children[] = {ReadAll(dir / "child"), ReadAll(dir / "run")};
  for (auto& pid : children) pid = pid.substr(0, pid.find('\n'));
  // The thread that started the first child has ended; the child runs on.
  std::this_thread::sleep_for(200ms);
  // Both must be alive before the kill, or finding them dead afterwards would prove nothing.
  for (const auto& pid : children) EXPECT_TRUE(Alive(pid)) << pid;

  // The two children are in process groups of their own, so killing the helper's group does not
  // reach them; the parent-death signal has to.
  parent.child->Kill();  // SIGKILL: the helper has no chance to clean up
  ASSERT_TRUE(parent.child->Wait(ctx_.WithTimeout(10s)));
  auto killed = std::chrono::steady_clock::now();
  for (const auto& pid : children) {
    // Both children share one time span, counted from the helper's end. The loop gives up after 20
    // s so that a survivor fails the test instead of hanging it.
    while (Alive(pid) && std::chrono::steady_clock::now() - killed < 20s) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(Alive(pid)) << pid;
  }
  // At once as a rule; the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
}

}  // namespace
}  // namespace process
