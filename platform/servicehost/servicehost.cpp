#include "platform/servicehost/servicehost.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/platform/core/log.h"
#include "internal/platform/core/signals.h"
#include "platform/runtimeconfig/runtimeconfig.h"

namespace servicehost {
namespace {

core::Error SysError(std::string_view op, const std::string& path, int err) {
  return core::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// SIGINT and SIGTERM as one callback for as long as it lives.
using SignalWatcher = core::SignalCanceller;

std::string TrimASCIISpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' ||
                   s[e - 1] == '\r'))
    --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string RuntimeFailureSummary(std::string_view error_text,
                                  const std::vector<std::string>& stages) {
  size_t colon = error_text.find(':');
  if (colon != std::string_view::npos) {
    std::string stage = TrimASCIISpace(error_text.substr(0, colon));
    for (const std::string& s : stages) {
      if (s == stage) return stage;
    }
  }
  return "application runtime failed";
}

std::string ServiceLogPath(const std::vector<std::string>& parts) {
  auto dir = runtimeconfig::ProgramDataDir();
  if (!dir || !dir->is_absolute()) {
    throw core::Error(
        "resolve ProgramData service log directory: path is not absolute");
  }
  std::string path = dir->string();
  for (const std::string& p : parts) path += "/" + p;
  return path;
}

int OpenRotatingServiceLog(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) throw core::Error("service log is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kRotateAboveBytes) {
      std::string old = path + ".1";
      if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
        throw core::Error::Wrap("remove previous service log",
                                SysError("remove", old, errno));
      }
      if (::rename(path.c_str(), old.c_str()) != 0) {
        throw core::Error::Wrap("rotate service log",
                                SysError("rename", path, errno));
      }
    }
  } else if (errno != ENOENT) {
    throw core::Error::Wrap("inspect service log", SysError("stat", path, errno));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw core::Error::Wrap("open service log", SysError("open", path, errno));
  return fd;
}

void Notify(std::string_view message) {
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  if (socket_path == nullptr || socket_path[0] == '\0') return;
  std::string name = socket_path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, name.data(), name.size());
  socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
  if (name[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
           reinterpret_cast<sockaddr*>(&addr), len);
  ::close(fd);
}

void RunConsole(const Runner& runner) {
  auto [ctx, cancel] = core::Context().WithCancel();
  SignalWatcher signals(cancel);
  runner(ctx, [] {});
}

void RunService(const Config& config, const Runner& runner,
                const std::function<void(std::string_view)>& notify) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false, done = false, stop = false;
  std::optional<core::Error> result;

  notify("STATUS=starting\nEXTEND_TIMEOUT_USEC=30000000");
  auto [ctx, cancel] = core::Context().WithCancel();
  SignalWatcher signals([&] {
    std::lock_guard lock(mu);
    stop = true;  // a second request changes nothing
    cv.notify_all();
  });
  std::thread worker([&, ctx = ctx] {
    std::optional<core::Error> err;
    try {
      runner(ctx, [&] {
        std::lock_guard lock(mu);
        ready = true;
        cv.notify_all();
      });
    } catch (const core::Error& e) {
      err = e;
    } catch (const std::exception& e) {
      err = core::Error(e.what());
    }
    std::lock_guard lock(mu);
    result = std::move(err);
    done = true;
    cv.notify_all();
  });

  bool running = false, stopping = false;
  {
    std::unique_lock lock(mu);
    while (!done) {
      cv.wait(lock, [&] { return done || (ready && !running) || (stop && !stopping); });
      if (done) break;
      // A run that became ready before the stop request was seen reports
      // ready first, so the manager sees the states in the order they came.
      if (ready && !running && !stopping) {
        running = true;
        lock.unlock();
        notify("READY=1\nSTATUS=running");
        lock.lock();
      } else if (stop && !stopping) {
        stopping = true;
        lock.unlock();
        notify("STOPPING=1\nEXTEND_TIMEOUT_USEC=30000000");
        cancel();
        lock.lock();
      } else {
        running = true;  // ready after a stop request: nothing to report
      }
    }
  }
  cancel();
  worker.join();
  if (result) {
    std::string line = Lower(config.Name) + " service stopped with an error: " +
                       RuntimeFailureSummary(result->Text(), config.Stages);
    core::Log(line);
    throw core::Error(ErrServiceFailed, line);
  }
}

void Run(const Config& config, const Runner& runner) {
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  if (socket_path == nullptr || socket_path[0] == '\0') {
    RunConsole(runner);
    return;
  }
  int fd = OpenRotatingServiceLog(ServiceLogPath(config.LogPath));
  auto previous = core::SetLogSink(std::make_shared<core::FdLogSink>(fd));
  std::exception_ptr failure;
  try {
    RunService(config, runner, Notify);
  } catch (...) {
    failure = std::current_exception();
  }
  core::SetLogSink(previous);
  int close_rc = ::close(fd);
  if (failure) std::rethrow_exception(failure);
  if (close_rc != 0) throw core::Error(std::string("close service log: ") + std::strerror(errno));
}

}  // namespace servicehost
