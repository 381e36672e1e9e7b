#include "internal/precon/reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "internal/platform/crypto/hash.h"
#include "internal/platform/json/value.h"
#include "internal/platform/process/process.h"
#include "internal/precon/source_test_support.h"
#include "internal/precon/test_support.h"

namespace precon {
namespace {

using testing::FakeReader;
using testing::ScratchDir;

class ReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { process::IgnoreSigpipe(); }
  ScratchDir dir_;
  FakeReader fake_{dir_};
  core::Context ctx_;
};

TEST_F(ReaderTest, StoresEachContentOnceReadOnly) {
  std::string data = dir_ / "data";
  StoredFile a = StoreSourceFile(data, "ISO-10303-21;", ".ifc");
  EXPECT_EQ(a.digest, crypto::Sha256Hex("ISO-10303-21;"));
  EXPECT_EQ(a.path, data + "/sources/" + a.digest + ".ifc");
  struct stat st;
  ASSERT_EQ(::stat(a.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444);
  struct stat folder;
  ASSERT_EQ(::stat((data + "/sources").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0755);

  StoredFile b = StoreSourceFile(data, "ISO-10303-21;", ".ifc");
  EXPECT_EQ(b.path, a.path);
  struct stat again;
  ASSERT_EQ(::stat(b.path.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, st.st_ino);  // not written again
  EXPECT_EQ(again.st_mode & 07777, 0444);
  EXPECT_EQ(testing::ReadFile(a.path), "ISO-10303-21;");
  // No temporary files are left beside it.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(data + "/sources")) entries += !e.is_directory();
  EXPECT_EQ(entries, 1);
}

TEST_F(ReaderTest, FailedExistenceCheckStoresNothing) {
  // A name too long to examine: the store fails instead of pretending.
  std::string data = dir_ / "data";
  EXPECT_THROW(StoreSourceFile(data, "x", "." + std::string(300, 'e')), core::Error);
  EXPECT_TRUE(std::filesystem::is_empty(data + "/sources"));
}

TEST(ErrorTailTest, CutsCleanly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  boom \n", "boom"},
      {std::string(1500, 'a') + std::string(500, 'b') + "\n", std::string(500, 'b')},
      // A two-byte character straddling the cut is dropped whole.
      {std::string(10, 'a') + "\xc3\xa9" + std::string(499, 'b'), std::string(499, 'b')},
      {std::string("bad\0byte\xff", 9), "badbyte\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorTail(c.in), c.want) << c.in.substr(0, 20);
}

TEST_F(ReaderTest, FailureTextIsCauseAndTail) {
  fake_.Recipe(R"({"stderr":")" + std::string(1500, 'a') + std::string(500, 'z') +
               R"(\n","exit":3})");
  try {
    RunReader(ctx_, fake_.settings, fake_.settings.Script, {"observe", "f"});
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(ErrReaderFailed));
    EXPECT_TRUE(e.Is(process::ErrExit));
    EXPECT_EQ(e.Text(), "exit status 3: " + std::string(500, 'z'));
  }
}

// The interpreter is named by its base name, never by the server's folder.
TEST_F(ReaderTest, MissingInterpreterIsNamedWithoutItsFolder) {
  fake_.settings.Python = dir_ / "no-such-python";
  try {
    RunReader(ctx_, fake_.settings, fake_.settings.Script, {"observe"});
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(ErrReaderFailed));
    EXPECT_TRUE(e.Is(process::ErrStart));
    EXPECT_EQ(e.Text(), R"(exec: "no-such-python": not an executable file: )");
  }
}

TEST_F(ReaderTest, PassesArgumentsAndACleanEnvironment) {
  ::setenv("DATABASE_URL", "postgres://u:secret@h/db", 1);
  ::setenv("RFQ_CONNECTOR_SECRET", "s", 1);
  ::setenv("RFQ_READER_INFLATE_LIMIT", "1000", 1);
  fake_.Recipe(R"({"echo":true})");
  std::string out = RunReader(ctx_, fake_.settings, fake_.settings.Script,
                              {"entity", "/data/a b.ifc", "12"});
  ::unsetenv("DATABASE_URL");
  ::unsetenv("RFQ_CONNECTOR_SECRET");
  ::unsetenv("RFQ_READER_INFLATE_LIMIT");
  json::Value v = json::Parse(out);
  const auto& args = v.Find("args")->Items();
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[1].Text(), "/data/a b.ifc");
  EXPECT_EQ(v.Find("env")->Find("DATABASE_URL"), nullptr);
  EXPECT_EQ(v.Find("env")->Find("RFQ_CONNECTOR_SECRET"), nullptr);
  EXPECT_NE(v.Find("env")->Find("PATH"), nullptr);
  // The reader's own settings reach it; the limits are set in it.
  EXPECT_EQ(v.Find("env")->Find("RFQ_READER_INFLATE_LIMIT")->Text(), "1000");
  const json::Value* limits = v.Find("limits");
  EXPECT_EQ(limits->Find("AS")->Text(), std::to_string(fake_.settings.MemoryLimit));
  EXPECT_EQ(limits->Find("CPU")->Text(), std::to_string(fake_.settings.CPULimit.count()));
  EXPECT_EQ(limits->Find("NOFILE")->Text(), std::to_string(fake_.settings.OpenFiles));
}

TEST_F(ReaderTest, ProcessorTimeLimitIsAPlainFailure) {
  fake_.settings.CPULimit = std::chrono::seconds(1);
  fake_.Recipe(R"({"spin":30})");
  try {
    RunReader(ctx_, fake_.settings, fake_.settings.Script, {"observe"});
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(ErrReaderFailed));
    EXPECT_EQ(e.Text(), "the reader exceeded its processor time limit: ");
  }
  // Killed from elsewhere after as long idle, it met no processor limit.
  fake_.Recipe(R"({"sleep":1.3,"killSelf":true})");
  try {
    RunReader(ctx_, fake_.settings, fake_.settings.Script, {"observe"});
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(ErrReaderFailed));
    EXPECT_EQ(e.Text(), "signal: killed: ");
  }
}

TEST_F(ReaderTest, TimeOutKillsTheWholeGroup) {
  std::string pid = dir_ / "pid";
  fake_.Recipe(R"({"pidFile":")" + pid + R"(","grandchild":60,"sleep":60})");
  // Long enough for the interpreter to start its grandchild on a loaded
  // machine; the script itself would sleep a minute.
  fake_.settings.Timeout = std::chrono::seconds(5);
  auto start = std::chrono::steady_clock::now();
  EXPECT_KIND(RunReader(ctx_, fake_.settings, fake_.settings.Script, {"observe"}),
              core::ErrDeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  std::string grandchild = testing::ReadFile(pid + ".grandchild");
  ASSERT_FALSE(grandchild.empty());
  for (int i = 0; i < 500 && testing::Alive(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(testing::Alive(grandchild));
}

TEST_F(ReaderTest, GrandchildHoldingThePipeDoesNotHoldTheRun) {
  std::string pid = dir_ / "pid";
  fake_.Recipe(R"({"pidFile":")" + pid + R"(","grandchild":60,"stdout":"{}"})");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunReader(ctx_, fake_.settings, fake_.settings.Script, {"observe"}), "{}");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  std::string grandchild = testing::ReadFile(pid + ".grandchild");
  for (int i = 0; i < 500 && testing::Alive(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(testing::Alive(grandchild));
}

// Failure texts reach clients: they name a stored file by its own name and
// a script by its name, never by the server's folders.
TEST_F(ReaderTest, FailureTextsShowNoServerFolder) {
  std::string abs_data = std::filesystem::absolute(fake_.settings.DataDir).string();
  std::string stored = "/sources/" + std::string(64, 'a') + ".docx";
  std::string stderr_text = "Package not found at '" + abs_data + stored + "'\n" +
                            "File \"" + fake_.settings.Script + "\", line 3\n" + "also " +
                            fake_.settings.DataDir + stored + " and " + abs_data + "/x";
  fake_.Recipe(R"({"stderr":)" + json::Serialize(json::Value::MakeString(stderr_text)) +
               R"(,"exit":1})");
  // The data folder as given is relative too, as the server's default is.
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.Path());
  SourceReader relative = fake_.settings;
  relative.DataDir = "data";
  std::string text;
  for (const SourceReader* r : {&fake_.settings, &relative}) {
    try {
      RunReader(ctx_, *r, fake_.settings.Script, {"docx", r->DataDir + stored});
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      text = e.Text();
    }
    EXPECT_EQ(text.find(dir_.Path()), std::string::npos) << text;
    EXPECT_EQ(text.find("sources/"), std::string::npos) << text;
    EXPECT_NE(text.find("Package not found at '" + std::string(64, 'a') + ".docx'"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("File \"fake_reader.py\""), std::string::npos) << text;
  }
  std::filesystem::current_path(cwd);
}

// At most `Concurrency` readers run at once; the others wait their turn.
TEST_F(ReaderTest, ReadersTakeTurns) {
  std::string log = dir_ / "log";
  fake_.Recipe(R"({"log":")" + log + R"(","sleep":0.3,"stdout":"{}"})");
  fake_.settings.Concurrency = 1;
  std::vector<std::thread> runs;
  for (int i = 0; i < 3; ++i) {
    runs.emplace_back([&] {
      EXPECT_EQ(RunReader(ctx_, fake_.settings, fake_.settings.Script, {"observe"}), "{}");
    });
  }
  for (auto& t : runs) t.join();
  std::istringstream lines(testing::ReadFile(log));
  std::string word, pid, last = "end";
  int starts = 0;
  while (lines >> word >> pid) {
    EXPECT_NE(word, last) << testing::ReadFile(log);  // start, end, start, end ...
    last = word;
    starts += word == "start";
  }
  EXPECT_EQ(starts, 3);
}

TEST(ReaderQueueTest, ServesInArrivalOrderAndLetsTheGoneLeave) {
  using namespace std::chrono_literals;
  ReaderQueue queue;
  std::optional<ReaderQueue::Turn> first(queue.Wait(core::Context(), 1));
  std::mutex mu;
  std::vector<std::string> order;
  auto [gone_ctx, leave] = core::Context().WithCancel();
  struct Waiter {
    std::string name;
    core::Context ctx;
  } waiters[] = {{"a", core::Context()},
                 {"cancelled", gone_ctx},
                 {"late", core::Context().WithTimeout(200ms)},
                 {"b", core::Context()},
                 {"c", core::Context()}};
  std::vector<std::thread> threads;
  for (const auto& w : waiters) {
    threads.emplace_back([&, w] {
      try {
        ReaderQueue::Turn t = queue.Wait(w.ctx, 1);
        std::lock_guard lock(mu);
        order.push_back(w.name);
      } catch (const core::Error& e) {
        std::lock_guard lock(mu);
        order.push_back(w.name + ":" + (e.Is(core::ErrDeadlineExceeded) ? "deadline"
                                        : e.Is(core::ErrCanceled)      ? "canceled"
                                                                       : e.Text()));
      }
    });
    // Each is queued before the next arrives.
    std::this_thread::sleep_for(50ms);
  }
  leave();
  // The gone leave at once, while the turn is still held.
  std::this_thread::sleep_for(400ms);
  {
    std::lock_guard lock(mu);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<std::string>{"cancelled:canceled", "late:deadline"}));
  }
  first.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()),
            (std::vector<std::string>{"a", "b", "c"}));
  // A limit of two lets two in together.
  ReaderQueue::Turn x = queue.Wait(core::Context(), 2);
  ReaderQueue::Turn y = queue.Wait(core::Context().WithTimeout(1s), 2);
  EXPECT_KIND(queue.Wait(core::Context().WithTimeout(50ms), 2), core::ErrDeadlineExceeded);
}

// Large output is parsed in pieces: the tree, and the first error, are those
// of one parse of the whole text.
TEST(ReaderOutputTest, LargeOutputReadsAsOneParseWould) {
  std::string items;
  for (int i = 0; items.size() < (size_t{160} << 10); ++i) {
    if (i > 0) items += " ,\n ";
    items += fmt::format(
        R"({{"stepId":{},"name":"a\"[{{,\\ \u00e9","k":[[],{{}},[1,2e3,-0.5]],"n":null}})", i);
  }
  std::string doc = R"( {"status":"SUCCEEDED","ke\u0079":{"a":[1]},"elements":[)" + items +
                    R"(],"none":[],"quantities":[ )" + items + R"( ],"status":"PARTIAL","t":true} )";
  const json::ParseOptions whole{.detect_duplicates = false, .max_depth = 1000,
                                 .allow_nul = false};
  EXPECT_EQ(json::Serialize(ParseReaderOutput(doc)), json::Serialize(json::Parse(doc, whole)));

  struct Case {
    std::string name, from, to, want = "";  // empty: as one parse says
  } cases[] = {
      {"a bad token far in", R"("n":null}],"none")", R"("n":nul}],"none")"},
      {"a missing comma between items", R"(null} ,)", R"(null} )"},
      {"a NUL in a late piece", R"("t":true)", R"("t":"\u0000")"},
      {"trailing data", R"("t":true} )", R"("t":true} x)"},
      {"an unclosed string", R"("t":true} )", R"("t":"true} )"},
      {"a number beyond the numeric range", R"("t":true)", R"("t":1e-20000)",
       "json: a number is out of range: 1e-20000"},
  };
  for (const auto& c : cases) {
    std::string bad = doc;
    size_t at = bad.rfind(c.from);
    ASSERT_NE(at, std::string::npos) << c.name;
    bad.replace(at, c.from.size(), c.to);
    std::string want = c.want;
    try {
      if (want.empty()) json::Parse(bad, whole);
    } catch (const core::Error& e) {
      want = e.Text();
    }
    ASSERT_FALSE(want.empty()) << c.name;
    try {
      ParseReaderOutput(bad);
      ADD_FAILURE() << c.name << ": read";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.Text(), want) << c.name;
    }
  }
}

TEST_F(ReaderTest, OutputPastTheCapIsAFailure) {
  fake_.Recipe(R"({"flood":)" + std::to_string(kReaderOutputLimit + (1 << 20)) + "}");
  EXPECT_KIND(RunReader(ctx_, fake_.settings, fake_.settings.Script, {"observe"}),
              process::ErrOutputTooLarge);
}

}  // namespace
}  // namespace precon
