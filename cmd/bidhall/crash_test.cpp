// bidhall as the service manager runs it: a program of its own, killed
// outright in the middle of an import.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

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

// bidhall as a child process with the fake reader, one project made, and
// one file already imported: a version that names a file of the folder.
class ServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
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
            {"RFQ_IFC_READER", root_ + "/reader/fake_reader.py"}};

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
    ASSERT_TRUE(bhtest::SetUpAdministrator(client_, base_, jar_));
    auto project = bhtest::Send(client_, base_, "POST", "/api/v1/precon/projects",
                                R"({"name":"Tower"})", jar_);
    ASSERT_EQ(project.status, 201) << project.body;
    project_ = nlohmann::json::parse(project.body)["data"]["id"];
    Recipe(R"({"stdout":"{\"status\":\"SUCCEEDED\",\"schema\":\"IFC4\"}"})");
    auto kept = client_.Do(core::Context().WithTimeout(60s), Upload("kept"));
    ASSERT_EQ(kept.status, 201) << kept.body;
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
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval patience{120, 0};  // an answer that never ends fails the test, not the run
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(base_.substr(base_.rfind(':') + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        !SendAll(fd, request)) {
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
  // once the reader runs.
  int ImportInFlight(std::future<void>& importing) {
    Recipe(R"({"pidFile":")" + pid_file_ + R"(","sleep":60})");
    importing = std::async(std::launch::async, [this, upload = Upload("in flight")] {
      try {
        client_.Do(core::Context().WithTimeout(90s), upload);
      } catch (const std::exception&) {
        // The server is gone.
      }
    });
    auto started = std::chrono::steady_clock::now();
    while (ReadFile(pid_file_).empty()) {
      if (std::chrono::steady_clock::now() - started > 30s) return 0;
      std::this_thread::sleep_for(50ms);
    }
    return std::stoi(ReadFile(pid_file_));
  }

  // Names in the store: its stored files, or its spools.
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
  std::future<void> importing;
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
  std::future<void> importing;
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

}  // namespace
}  // namespace bidhall
