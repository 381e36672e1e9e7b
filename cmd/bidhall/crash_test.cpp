// bidhall as the service manager runs it: a program of its own, killed
// outright in the middle of an import.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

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

  std::set<std::string> Stored() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ + "/data/sources")) {
      out.insert(e.path().filename());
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

// kill -9 of the server while a reader runs: the reader goes with it, and
// the next start leaves no stored file that no version names.
TEST_F(ServerProcess, KilledServerLeavesNoReaderAndNoUnnamedFile) {
  std::future<void> importing;
  const int reader = ImportInFlight(importing);
  ASSERT_NE(reader, 0) << Log();
  ASSERT_TRUE(GroupAlive(reader));

  ASSERT_EQ(::kill(server_->Pid(), SIGKILL), 0);
  ASSERT_TRUE(server_->Wait(core::Context().WithTimeout(10s)));
  auto started = std::chrono::steady_clock::now();
  while (GroupAlive(reader) && std::chrono::steady_clock::now() - started < 5s) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(GroupAlive(reader)) << "the reader outlived the server";
  importing.wait();
  // The file was stored before the reader ran; no version names it.
  EXPECT_EQ(Stored().size(), 2u);

  bhtest::RunningBidhall again;
  ASSERT_NE(again.Start(env_), "");
  EXPECT_EQ(Stored(), Named());
  EXPECT_EQ(again.Stop(), "");
}

// A second start on the same data folder, one that cannot listen, leaves
// the running server's import alone.
TEST_F(ServerProcess, SecondStartLeavesTheRunningImportAlone) {
  std::future<void> importing;
  const int reader = ImportInFlight(importing);
  ASSERT_NE(reader, 0) << Log();
  const std::set<std::string> stored = Stored();
  ASSERT_EQ(stored.size(), 2u);

  std::string ended;
  {
    bhtest::RunningBidhall second;
    EXPECT_EQ(second.Start(env_), "");
    ended = second.Stop();
  }
  EXPECT_NE(ended.find("listen"), std::string::npos) << ended;
  EXPECT_EQ(Stored(), stored);
  // The import ends (its reader killed) with a version naming its file.
  ::kill(-reader, SIGKILL);
  importing.wait();
  EXPECT_EQ(Named(), stored);
}

}  // namespace
}  // namespace bidhall
