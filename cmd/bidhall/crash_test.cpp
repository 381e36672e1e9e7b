// bidhall as the service manager runs it: a program of its own, killed
// outright in the middle of an import.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/platform/database/database.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/process/process.h"
#include "internal/rfqproduct/rfqproduct.h"
#include "tests/bidhall/cookie_jar.h"
#include "tests/bidhall/running.h"
#include "tests/dbtest/dbtest.h"
#include "tests/matchers/captured_log.h"
#include "tests/matchers/host.h"

namespace bidhall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True while some process of the group is alive and not a zombie.
bool GroupAlive(int pgid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile("/proc/" + pid + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid, group;
    rest >> state >> ppid >> group;
    if (state != "Z" && group == std::to_string(pgid)) return true;
  }
  return false;
}

// A raw client connection to the loopback port (SOCK_NONBLOCK among
// `flags` leaves the connect under way); -1 when it cannot be made.
int DialLoopback(int port, int flags) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// bidhall as a child process with the fake reader, one project made, and
// one file already imported: a version that names a file of the folder.
class ServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    Prepare();
    if (IsSkipped() || HasFatalFailure()) return;
    StartServer();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(bhtest::SetUpAdministrator(client_, base_, jar_));
    auto project = bhtest::Send(client_, base_, "POST", "/api/v1/precon/projects",
                                R"({"name":"Tower"})", jar_);
    ASSERT_EQ(project.status, 201) << project.body;
    project_ = nlohmann::json::parse(project.body)["data"]["id"];
    Recipe(R"({"stdout":"{\"status\":\"SUCCEEDED\",\"schema\":\"IFC4\"}"})");
    auto kept = client_.Do(core::Context().WithTimeout(60s), Upload("kept"));
    ASSERT_EQ(kept.status, 201) << kept.body;
  }

  // The database, the folders and the settings of a server not yet started.
  void Prepare() {
    rfqproduct::Configure();
    process::IgnoreSigpipe();
    db_ = dbtest::Migrated();
    if (!db_) GTEST_SKIP() << dbtest::Unavailable();
    char tmpl[] = "/tmp/bidhall-crash.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ + "/web");
    std::ofstream(root_ + "/web/index.html") << "<!doctype html>\n";
    fs::create_directories(root_ + "/reader");
    fs::copy_file(BH_SOURCE_DIR "/tests/fakes/fake_reader.py", root_ + "/reader/fake_reader.py");
    pid_file_ = root_ + "/reader.pid";
    const std::string address = "127.0.0.1:" + std::to_string(bhtest::UnusedLoopbackPort());
    base_ = "http://" + address;
    env_ = {{"DATABASE_URL", db_->Url()},
            {"RFQ_LISTEN", address},
            {"RFQ_DATA_DIR", root_ + "/data"},
            {"RFQ_WEB_DIR", root_ + "/web"},
            {"RFQ_IFC_PYTHON", "python3"},
            {"RFQ_IFC_READER", root_ + "/reader/fake_reader.py"},
            // A short grace keeps the stop tests quick.
            {"RFQ_STOP_GRACE_SECONDS", "2"}};
  }

  // Starts the server and waits until it is live.
  void StartServer() {
    process::Command cmd;
    cmd.program = BIDHALL_PATH;
    for (const auto& e : process::Environ()) {
      if (e.starts_with("PATH=") || e.starts_with("ASAN_OPTIONS=") || e.starts_with("LSAN_")) {
        cmd.env.push_back(e);
      }
    }
    for (const auto& [k, v] : env_) cmd.env.push_back(k + "=" + v);
    process::Child::Options options;
    options.stderr_sink = [this](std::string_view chunk) {
      std::lock_guard lock(log_mu_);
      log_ += chunk;
    };
    server_ = process::Child::Start(core::Context(), cmd, options);
    auto started = std::chrono::steady_clock::now();
    while (true) {
      try {
        if (client_.Get(core::Context().WithTimeout(1s), base_ + "/health/live").status == 204) {
          break;
        }
      } catch (const std::exception&) {
      }
      ASSERT_LT(std::chrono::steady_clock::now() - started, 60s) << Log();
      std::this_thread::sleep_for(100ms);
    }
  }

  void TearDown() override {
    server_.reset();  // kills it
    if (!pid_file_.empty() && !ReadFile(pid_file_).empty()) {
      const int reader = std::stoi(ReadFile(pid_file_));
      auto started = std::chrono::steady_clock::now();
      while (GroupAlive(reader) && std::chrono::steady_clock::now() - started < 5s) {
        std::this_thread::sleep_for(50ms);
      }
      if (GroupAlive(reader)) ::kill(-reader, SIGKILL);
    }
    if (!root_.empty()) fs::remove_all(root_);
  }

  void Recipe(std::string_view observe) {
    std::ofstream(root_ + "/reader/recipe.json") << R"({"observe":)" << observe << "}";
  }

  httpclient::Request Upload(std::string_view content) {
    httpclient::Request upload{"POST", base_ + "/api/v1/precon/projects/" + project_ + "/sources",
                               jar_.Headers(),
                               "--b\r\nContent-Disposition: form-data; name=\"file\"; "
                               "filename=\"m.ifc\"\r\n\r\n" +
                                   std::string(content) + "\r\n--b--\r\n"};
    upload.headers.emplace_back("Content-Type", "multipart/form-data; boundary=b");
    return upload;
  }

  // An upload of which only the start is sent, on a raw connection: its
  // spool waits in the store for the rest. The connection, or -1 when no
  // spool came; `rest` is what remains to send.
  int PartialUpload(std::string& rest) {
    httpclient::Request upload = Upload(std::string(64 * 1024, 'p'));
    std::string request = "POST " + upload.url.substr(base_.size()) +
                          " HTTP/1.1\r\nHost: " + base_.substr(7) + "\r\n";
    for (const auto& [k, v] : upload.headers) request += k + ": " + v + "\r\n";
    request += "Content-Length: " + std::to_string(upload.body.size()) + "\r\n\r\n";
    const size_t first = upload.body.size() / 2;
    request += upload.body.substr(0, first);
    rest = upload.body.substr(first);
    int fd = DialLoopback(Port(), 0);
    if (fd < 0) return -1;
    timeval patience{120, 0};  // an answer that never ends fails the test, not the run
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (!SendAll(fd, request)) {
      ::close(fd);
      return -1;
    }
    auto started = std::chrono::steady_clock::now();
    while (Spools().empty()) {
      if (std::chrono::steady_clock::now() - started > 30s) {
        ::close(fd);
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return fd;
  }

  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The rest of the answer on a raw connection, until the server closes it
  // or its head and body are in.
  static std::string Answer(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      size_t head = out.find("\r\n\r\n");
      size_t length = out.find("Content-Length: ");
      if (head != std::string::npos && length != std::string::npos && length < head &&
          out.size() >= head + 4 + std::stoul(out.substr(length + 16))) {
        break;
      }
    }
    return out;
  }

  // Starts an import whose reader sleeps until killed; its process group
  // once the reader runs. `importing` gives the answer's status, 0 when
  // the connection closed without one.
  int ImportInFlight(std::future<int>& importing) {
    Recipe(R"({"pidFile":")" + pid_file_ + R"(","sleep":60})");
    importing = std::async(std::launch::async, [upload = Upload("in flight")] {
      return StatusOf(core::Context().WithTimeout(90s), upload);
    });
    return AwaitReader();
  }

  static int StatusOf(const core::Context& ctx, const httpclient::Request& r) {
    try {
      return httpclient::Client().Do(ctx, r).status;
    } catch (const std::exception&) {
      return 0;  // the server is gone
    }
  }

  // The process group of the sleeping reader once it runs; 0 when it did
  // not start within 30 s.
  int AwaitReader() {
    auto started = std::chrono::steady_clock::now();
    while (ReadFile(pid_file_).empty()) {
      if (std::chrono::steady_clock::now() - started > 30s) return 0;
      std::this_thread::sleep_for(50ms);
    }
    return std::stoi(ReadFile(pid_file_));
  }

  // Names in the store: its stored files, or its spools.
  int Port() const { return std::stoi(base_.substr(base_.rfind(':') + 1)); }

  std::set<std::string> Stored() { return Entries(false); }
  std::set<std::string> Spools() { return Entries(true); }
  std::set<std::string> Entries(bool spools) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ + "/data/sources", ec)) {
      std::string name = e.path().filename();
      if (name.starts_with(".upload-") == spools) out.insert(name);
    }
    return out;
  }

  std::set<std::string> Named() {
    std::set<std::string> out;
    db_->Pool().WithConn(core::Context(), [&](database::Conn& c) {
      for (const auto& r : c.Exec("SELECT stored_path FROM precon.source_versions")) {
        out.insert(fs::path(r.Text(0)).filename());
      }
    });
    return out;
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // SIGTERM, as the service manager stops the server: how long it took to
  // exit (the test fails when it does not within a minute).
  std::chrono::steady_clock::duration Terminate() {
    auto from = std::chrono::steady_clock::now();
    EXPECT_EQ(::kill(server_->Pid(), SIGTERM), 0);
    EXPECT_TRUE(server_->Wait(core::Context().WithTimeout(60s))) << Log();
    return std::chrono::steady_clock::now() - from;
  }

  std::unique_ptr<dbtest::Database> db_;
  std::string root_, pid_file_, base_, project_;
  std::map<std::string, std::string> env_;
  std::mutex log_mu_;
  std::string log_;
  std::unique_ptr<process::Child> server_;
  httpclient::Client client_;
  bhtest::CookieJar jar_;
};

// kill -9 of the server while a reader runs and an upload comes in: the
// reader goes with it; the next start removes the upload's spool and keeps
// every stored file, the one no version names (its import never ended)
// only counted.
TEST_F(ServerProcess, KilledServerLeavesNoReaderAndNoSpool) {
  std::future<int> importing;
  const int reader = ImportInFlight(importing);
  ASSERT_NE(reader, 0) << Log();
  ASSERT_TRUE(GroupAlive(reader));
  std::string rest;
  const int upload = PartialUpload(rest);
  ASSERT_GE(upload, 0) << Log();

  ASSERT_EQ(::kill(server_->Pid(), SIGKILL), 0);
  ASSERT_TRUE(server_->Wait(core::Context().WithTimeout(10s)));
  ::close(upload);
  auto started = std::chrono::steady_clock::now();
  while (GroupAlive(reader) && std::chrono::steady_clock::now() - started < 5s) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(GroupAlive(reader)) << "the reader outlived the server";
  importing.wait();
  // The file was stored before the reader ran; no version names it.
  const std::set<std::string> stored = Stored();
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(Named().size(), 1u);
  EXPECT_EQ(Spools().size(), 1u);

  bhtest::CapturedLog log;
  bhtest::RunningBidhall again;
  ASSERT_NE(again.Start(env_), "");
  EXPECT_EQ(Stored(), stored);
  EXPECT_EQ(Spools(), std::set<std::string>{});
  EXPECT_EQ(again.Stop(), "");
  EXPECT_NE(log.Text().find("1 stored files are named by no source version\n"), std::string::npos)
      << log.Text();
}

// A second start on the same data folder, one that cannot listen, leaves
// the running server's imports alone: the one being read, and the upload
// still coming in, which then completes.
TEST_F(ServerProcess, SecondStartLeavesTheRunningImportAlone) {
  std::future<int> importing;
  const int reader = ImportInFlight(importing);
  ASSERT_NE(reader, 0) << Log();
  const std::set<std::string> stored = Stored();
  ASSERT_EQ(stored.size(), 2u);
  std::string rest;
  const int upload = PartialUpload(rest);
  ASSERT_GE(upload, 0) << Log();
  const std::set<std::string> spools = Spools();

  std::string ended;
  {
    bhtest::RunningBidhall second;
    EXPECT_EQ(second.Start(env_), "");
    ended = second.Stop();
  }
  EXPECT_NE(ended.find("listen"), std::string::npos) << ended;
  EXPECT_EQ(Stored(), stored);
  EXPECT_EQ(Spools(), spools);
  // The import ends (its reader killed) with a version naming its file.
  ::kill(-reader, SIGKILL);
  importing.wait();
  EXPECT_EQ(Named(), stored);
  // The upload's spool was left whole: the upload completes.
  Recipe(R"({"stdout":"{\"status\":\"SUCCEEDED\",\"schema\":\"IFC4\"}"})");
  ASSERT_TRUE(SendAll(upload, rest));
  std::string answer = Answer(upload);
  ::close(upload);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 201")) << answer.substr(0, 300) << Log();
  EXPECT_EQ(Spools(), std::set<std::string>{});
  EXPECT_EQ(Stored().size(), 3u);
  EXPECT_EQ(Named(), Stored());
}

// Within the service manager's stop time (60 s, see deploy/bidhall.service)
// with room to spare, whatever the clients do.
constexpr auto kStopBound = 45s;

// Sends a form upload of `size` bytes at about 100 KB/s on a raw socket,
// counting what went out in `sent`, until the server answers and closes or
// just closes (90 s at most); gives what the server sent back.
std::string UploadSlowly(int port, const httpclient::HeaderList& headers,
                         std::string_view form_start, uint64_t size,
                         std::atomic<uint64_t>& sent, std::string_view target) {
  int fd = DialLoopback(port, SOCK_NONBLOCK);
  std::string out = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
      "boundary=b\r\nContent-Length: {}\r\n",
      target, size);
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out += form_start;
  const uint64_t head = out.size() - form_start.size();
  uint64_t handed = 0;  // bytes the socket took
  std::string answer;
  auto until = std::chrono::steady_clock::now() + 90s;
  auto next = std::chrono::steady_clock::now();
  bool sending = true;
  while (std::chrono::steady_clock::now() < until) {
    if (sending && std::chrono::steady_clock::now() >= next) {
      // 10 KB each 100 ms.
      uint64_t left = head + size - handed - out.size();
      while (out.size() < 10 * 1024 && left > 0) {
        out.push_back('x');
        --left;
      }
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out.erase(0, size_t(n));
        handed += uint64_t(n);
        sent = handed > head ? handed - head : 0;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        sending = false;  // the answer, if any, is still read
      }
      next += 100ms;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;  // closed or reset
      answer.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return answer;
}

struct SlowUploadCase {
  const char* name;
  const char* route;  // below the project
  const char* fields;  // form parts before the file
};

void PrintTo(const SlowUploadCase& c, std::ostream* os) { *os << c.name; }

class StopDuringUpload : public ServerProcess,
                         public ::testing::WithParamInterface<SlowUploadCase> {};

// SIGTERM while a client sends a large upload at 100 KB/s: the server stops
// waiting for the body after a short grace and exits in time; the client
// hears 503 or sees the connection close; the spool goes, nothing else is
// stored.
TEST_P(StopDuringUpload, EndsInTimeAndKeepsNothing) {
  const std::set<std::string> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  std::atomic<uint64_t> sent{0};
  std::string form = std::string(GetParam().fields) +
                     "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"m.ifc\"\r\n\r\n";
  const int port = Port();
  auto answer = std::async(std::launch::async, [&, target = "/api/v1/precon/projects/" +
                                                          project_ + GetParam().route] {
    return UploadSlowly(port, jar_.Headers(), form, 20 << 20, sent, target);
  });
  // The upload is under way once its spool is there.
  auto started = std::chrono::steady_clock::now();
  while (Spools().empty() || sent.load() < 64 * 1024) {
    ASSERT_LT(std::chrono::steady_clock::now() - started, 30s) << Log();
    std::this_thread::sleep_for(20ms);
  }

  auto took = Terminate();
  EXPECT_LT(took, kStopBound) << Log();
  EXPECT_EQ(server_->Outcome().exit_code, 0) << Log();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  std::string got = answer.get();
  EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 503 ")) << got;
  EXPECT_EQ(Stored(), stored);
  EXPECT_EQ(Spools(), std::set<std::string>{});
  EXPECT_EQ(Named(), stored);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, StopDuringUpload,
    ::testing::Values(SlowUploadCase{"Source", "/sources", ""},
                      SlowUploadCase{"Document", "/documents",
                                     "--b\r\nContent-Disposition: form-data; "
                                     "name=\"kind\"\r\n\r\nLIST\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// SIGTERM while an import's reader runs: once the grace is over the reader
// is killed and the server exits in time; the client never hears 500, and
// no version records the cut-off import (its stored file may stay).
TEST_F(ServerProcess, StopEndsASlowReaderInTime) {
  std::future<int> importing;
  const int reader = ImportInFlight(importing);
  ASSERT_NE(reader, 0) << Log();
  const std::set<std::string> named = Named();
  ASSERT_EQ(named.size(), 1u);

  auto took = Terminate();
  EXPECT_LT(took, kStopBound) << Log();
  EXPECT_EQ(server_->Outcome().exit_code, 0) << Log();
  const int status = importing.get();
  EXPECT_TRUE(status == 503 || status == 0) << status;
  EXPECT_EQ(Named(), named);
  EXPECT_EQ(Spools(), std::set<std::string>{});
  EXPECT_NE(Log().find("requests still running after 2000 ms are cancelled"), std::string::npos)
      << Log();
}

// A server before its first-run setup, with the sample files and a reader
// that sleeps until killed.
class FirstRunProcess : public ServerProcess {
 protected:
  void SetUp() override {
    Prepare();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::copy(BH_SOURCE_DIR "/web/dist/samples", root_ + "/web/samples");
    Recipe(R"({"pidFile":")" + pid_file_ + R"(","sleep":60})");
    StartServer();
  }

  // Starts the first-run setup, which installs the sample data; the
  // sample reader's process group once it runs.
  int SetUpInFlight(const core::Context& ctx, std::future<int>& status) {
    httpclient::Request setup{"POST", base_ + "/api/auth/local-admin/setup",
                              {{"Content-Type", "application/json"}},
                              R"({"password":"s3cret-pass"})"};
    status = std::async(std::launch::async, [ctx, setup] { return StatusOf(ctx, setup); });
    return AwaitReader();
  }
};

// The sample import at first run ends with the stop: its reader is killed
// once the grace is over, and the setup never answers 500.
TEST_F(FirstRunProcess, StopEndsTheSampleImportInTime) {
  std::future<int> setup;
  const int reader = SetUpInFlight(core::Context().WithTimeout(90s), setup);
  ASSERT_NE(reader, 0) << Log();

  auto took = Terminate();
  EXPECT_LT(took, kStopBound) << Log();
  EXPECT_EQ(server_->Outcome().exit_code, 0) << Log();
  const int status = setup.get();
  EXPECT_NE(status, 500);
  EXPECT_TRUE(Named().empty());
}

// A client that hangs up during first-run setup ends the sample import: the
// reader is killed while the server runs on.
TEST_F(FirstRunProcess, ClientHangingUpEndsTheSampleImport) {
  auto [ctx, hang_up] = core::Context().WithCancel();
  std::future<int> setup;
  const int reader = SetUpInFlight(ctx, setup);
  ASSERT_NE(reader, 0) << Log();
  hang_up();
  EXPECT_EQ(setup.get(), 0);
  auto started = std::chrono::steady_clock::now();
  while (GroupAlive(reader) && std::chrono::steady_clock::now() - started < 30s) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(GroupAlive(reader)) << "the sample reader outlived its client";
  started = std::chrono::steady_clock::now();
  while (Log().find("sample data was not fully installed") == std::string::npos &&
         std::chrono::steady_clock::now() - started < 30s) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(Log().find("sample data was not fully installed"), std::string::npos) << Log();
  EXPECT_EQ(client_.Get(core::Context().WithTimeout(30s), base_ + "/health/live").status, 204);
  EXPECT_TRUE(Named().empty());
}

}  // namespace
}  // namespace bidhall
