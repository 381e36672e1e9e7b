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

// kill -9 of the server while a reader runs: the reader goes with it, and
// the next start leaves no stored file that no version names.
TEST(CrashTest, KilledServerLeavesNoReaderAndNoUnnamedFile) {
  rfqproduct::Configure();
  process::IgnoreSigpipe();
  auto db = dbtest::Migrated();
  if (!db) GTEST_SKIP() << dbtest::Unavailable();
  char tmpl[] = "/tmp/bidhall-crash.XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  fs::create_directories(root + "/web");
  std::ofstream(root + "/web/index.html") << "<!doctype html>\n";
  fs::create_directories(root + "/reader");
  fs::copy_file(BH_SOURCE_DIR "/tests/fakes/fake_reader.py", root + "/reader/fake_reader.py");
  const std::string pid_file = root + "/reader.pid";
  std::ofstream(root + "/reader/recipe.json")
      << R"({"observe":{"pidFile":")" << pid_file << R"(","sleep":60}})";

  const std::string address = "127.0.0.1:" + std::to_string(bhtest::UnusedLoopbackPort());
  std::map<std::string, std::string> env = {{"DATABASE_URL", db->Url()},
                                            {"RFQ_LISTEN", address},
                                            {"RFQ_DATA_DIR", root + "/data"},
                                            {"RFQ_WEB_DIR", root + "/web"},
                                            {"RFQ_IFC_PYTHON", "python3"},
                                            {"RFQ_IFC_READER", root + "/reader/fake_reader.py"}};
  process::Command cmd;
  cmd.program = BIDHALL_PATH;
  for (const auto& e : process::Environ()) {
    if (e.starts_with("PATH=") || e.starts_with("ASAN_OPTIONS=") || e.starts_with("LSAN_")) {
      cmd.env.push_back(e);
    }
  }
  for (const auto& [k, v] : env) cmd.env.push_back(k + "=" + v);
  std::string log;
  std::mutex log_mu;
  process::Child::Options options;
  options.stderr_sink = [&](std::string_view chunk) {
    std::lock_guard lock(log_mu);
    log += chunk;
  };
  auto server = process::Child::Start(core::Context(), cmd, options);

  httpclient::Client client;
  const std::string base = "http://" + address;
  auto started = std::chrono::steady_clock::now();
  while (true) {
    try {
      if (client.Get(core::Context().WithTimeout(1s), base + "/health/live").status == 204) break;
    } catch (const std::exception&) {
    }
    ASSERT_LT(std::chrono::steady_clock::now() - started, 60s) << log;
    std::this_thread::sleep_for(100ms);
  }
  bhtest::CookieJar jar;
  auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
    return bhtest::Send(client, base, method, path, body, jar);
  };
  ASSERT_TRUE(bhtest::SetUpAdministrator(client, base, jar));
  auto project = send("POST", "/api/v1/precon/projects", R"({"name":"Tower"})");
  ASSERT_EQ(project.status, 201) << project.body;
  std::string project_id = nlohmann::json::parse(project.body)["data"]["id"];

  httpclient::Request upload{"POST", base + "/api/v1/precon/projects/" + project_id + "/sources",
                             jar.Headers(),
                             "--b\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"m.ifc\"\r\n\r\nISO-10303-21;\r\n--b--\r\n"};
  upload.headers.emplace_back("Content-Type", "multipart/form-data; boundary=b");
  auto importing = std::async(std::launch::async, [&] {
    try {
      client.Do(core::Context().WithTimeout(90s), upload);
    } catch (const std::exception&) {
      // The server is gone.
    }
  });
  started = std::chrono::steady_clock::now();
  while (ReadFile(pid_file).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now() - started, 30s) << log;
    std::this_thread::sleep_for(50ms);
  }
  const int reader = std::stoi(ReadFile(pid_file));
  ASSERT_TRUE(GroupAlive(reader));

  ASSERT_EQ(::kill(server->Pid(), SIGKILL), 0);
  ASSERT_TRUE(server->Wait(core::Context().WithTimeout(10s)));
  started = std::chrono::steady_clock::now();
  while (GroupAlive(reader) && std::chrono::steady_clock::now() - started < 5s) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(GroupAlive(reader)) << "the reader outlived the server";
  if (GroupAlive(reader)) ::kill(-reader, SIGKILL);
  importing.wait();
  // The file was stored before the reader ran; no version names it.
  std::set<std::string> before;
  for (const auto& e : fs::directory_iterator(root + "/data/sources")) {
    before.insert(e.path().filename());
  }
  EXPECT_EQ(before.size(), 1u);

  bhtest::RunningBidhall again;
  ASSERT_NE(again.Start(env), "");
  std::set<std::string> named;
  db->Pool().WithConn(core::Context(), [&](database::Conn& c) {
    for (const auto& r : c.Exec("SELECT stored_path FROM precon.source_versions")) {
      named.insert(fs::path(r.Text(0)).filename());
    }
  });
  for (const auto& e : fs::directory_iterator(root + "/data/sources")) {
    EXPECT_TRUE(named.contains(e.path().filename())) << e.path();
  }
  EXPECT_EQ(again.Stop(), "");
  fs::remove_all(root);
}

}  // namespace
}  // namespace bidhall
