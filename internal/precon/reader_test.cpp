/*
 * Runs the storing of source files, the reader runs as child processes and the streamed reading of
 * their output against real files, processes and threads. Most tests take a fixture with a scratch
 * folder and a fake reader script: they give the script a JSON recipe of what to do, call
 * RunReader with the fake's settings, and check the output, the error's kind and text, or what is
 * left on disk. The tests of the queue, the error tail and the output scanner call those parts
 * directly, with no child. Some tests change the environment or the working folder of the whole
 * process and put them back afterwards.
 */
#include "internal/precon/reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <cstdlib>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "internal/platform/crypto/hash.h"
#include "internal/platform/json/value.h"
#include "internal/platform/process/process.h"
#include "internal/precon/filestore.h"
#include "internal/precon/source_test_support.h"
#include "internal/precon/test_support.h"

namespace precon {
namespace {

using testing::FakeReader;
using testing::ScratchDir;

// Each test gets a fresh instance. The scratch folder is declared before the fake reader because
// members are built in that order and the reader is made from the folder; on the way out the
// reader goes first.
class ReaderTest : public ::testing::Test {
 protected:
  // Once for the suite, before any child starts: with SIGPIPE ignored, a write to a pipe whose
  // other end is gone fails with an error instead of ending the whole test program.
  static void SetUpTestSuite() { process::IgnoreSigpipe(); }
  ScratchDir dir_;
  FakeReader fake_{dir_};
  core::Context ctx_;
};

// The stored name is the SHA-256 of the content plus the extension, so equal content must lead to
// the same path and the second store has nothing to write.
TEST_F(ReaderTest, StoresEachContentOnceReadOnly) {
  std::string data = dir_ / "data";
  StoredFile a = StoreSourceFile(data, "ISO-10303-21;", ".ifc");
  EXPECT_EQ(a.digest, crypto::Sha256Hex("ISO-10303-21;"));
  EXPECT_EQ(a.path, data + "/sources/" + a.digest + ".ifc");
  struct stat st;
  ASSERT_EQ(::stat(a.path.c_str(), &st), 0);
  // The mask 07777 drops the file-type bits and leaves the permission bits, so this compares the
  // mode alone: readable by all, writable by no one.
  EXPECT_EQ(st.st_mode & 07777, 0444);
  struct stat folder;
  ASSERT_EQ(::stat((data + "/sources").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0755);

  StoredFile b = StoreSourceFile(data, "ISO-10303-21;", ".ifc");
  EXPECT_EQ(b.path, a.path);
  struct stat again;
  ASSERT_EQ(::stat(b.path.c_str(), &again), 0);
  // The path alone would not show a rewrite, since a new file renamed over the old one keeps the
  // name. It would have another inode number, though.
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
  // The name would be 64 digest characters, a dot and 300 letters, 365 bytes in all, past the
  // usual 255-byte limit of a file name. The check then fails with an error other than "no such
  // file", which must not be read as "not stored yet".
  EXPECT_THROW(StoreSourceFile(data, "x", "." + std::string(300, 'e')), core::Error);
  // is_empty throws for a missing folder, so this also shows that the folder was made before the
  // store failed.
  EXPECT_TRUE(std::filesystem::is_empty(data + "/sources"));
}

// Sweeps running beside uploads (another server starting on the same
// folder) never take a spool in use, however they interleave with its
// making; what is left of no one's making goes.
TEST_F(ReaderTest, SweepsNeverTakeALiveSpool) {
  std::string data = dir_ / "data";
  // Counts the writers still at work; the sweeper goes on sweeping until it reaches zero.
  std::atomic<int> writing{2};
  std::atomic<int> failures{0};
  std::mutex mu;
  std::vector<StoredFile> stored;
  // Each writer stores 150 contents that differ by writer and round, so the two make 300 distinct
  // digests and 300 files. A sweep may fall between the making of a spool, its filling and its
  // keeping.
  auto writer = [&](int id) {
    for (int i = 0; i < 150; ++i) {
      std::string content = fmt::format("upload {} {}", id, i);
      // An exception leaving a thread's function would end the program. Caught here, it becomes a
      // test failure, and the loop still reaches the countdown that lets the sweeper stop.
      try {
        SpooledFile spool(data, content.size());
        spool.Append(content);
        StoredFile f = spool.Keep(".ifc");
        std::lock_guard lock(mu);
        stored.push_back(f);
      } catch (const core::Error& e) {
        ADD_FAILURE() << e.Text();
        ++failures;
      }
    }
    --writing;
  };
  std::thread sweeper([&] {
    while (writing > 0) {
      SweepResult r = SweepSourcesFolder(data);
      for (const auto& f : r.failed) ADD_FAILURE() << f;
    }
  });
  std::thread a(writer, 1), b(writer, 2);
  a.join();
  b.join();
  sweeper.join();
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(stored.size(), 300u);
  for (const StoredFile& f : stored) {
    // Hashing the file again shows that no sweep removed or damaged it after its digest was taken.
    EXPECT_EQ(crypto::Sha256Hex(testing::ReadFile(f.path)), f.digest) << f.path;
  }
  // A spool whose maker is gone (nothing holds it) is taken; stored files
  // are only listed.
  testing::WriteFile(data + "/sources/" + std::string(kSpoolPrefix) + "AbC123", "x");
  // The planted file was written and closed, so no one holds it. The sweep reports it by its bare
  // name, without the folder.
  SweepResult r = SweepSourcesFolder(data);
  EXPECT_EQ(r.removed, std::vector<std::string>{std::string(kSpoolPrefix) + "AbC123"});
  EXPECT_EQ(r.stored.size(), 300u);
  EXPECT_TRUE(r.failed.empty());
}

TEST(ErrorTailTest, CutsCleanly) {
  // In the second case the newline must go before the cut, or only 499 of the b's would be kept.
  // In the third, 10 + 2 + 499 = 511 bytes, so the last 500 start at byte 11, the second half of
  // the two-byte character, which leaves 499. The fourth gives its length of 9 because the literal
  // holds a NUL.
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
  // The newline is written as a JSON escape, so the script prints a real one after the z's. The
  // 1500 a's must fall away and the 500 z's stay.
  fake_.Recipe(R"({"stderr":")" + std::string(1500, 'a') + std::string(500, 'z') +
               R"(\n","exit":3})");
  try {
    RunReader(ctx_, fake_.settings, fake_.settings.Script, {"observe", "f"});
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.Is(ErrReaderFailed));
    // The error answers to both kinds: that of the failed reader run and that of its cause, so
    // callers may test for either.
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
    // The text still ends in a colon and a space: nothing ran, so the tail of standard error after
    // the separator is empty.
    EXPECT_EQ(e.Text(), R"(exec: "no-such-python": not an executable file: )");
  }
}

TEST_F(ReaderTest, PassesArgumentsAndACleanEnvironment) {
  ::setenv("DATABASE_URL", "postgres://u:secret@h/db", 1);
  ::setenv("RFQ_CONNECTOR_SECRET", "s", 1);
  ::setenv("RFQ_READER_INFLATE_LIMIT", "1000", 1);
  ::setenv("RFQ_READER_INFLATE_FLOOR", "2000", 1);
  // The echo recipe makes the script report its arguments, environment and limits as JSON. The
  // variables were set in this process, since the child's environment is drawn from it.
  fake_.Recipe(R"({"echo":true})");
  std::string out = RunReader(ctx_, fake_.settings, fake_.settings.Script,
                              {"entity", "/data/a b.ifc", "12"}).Text();
  ::unsetenv("DATABASE_URL");
  ::unsetenv("RFQ_CONNECTOR_SECRET");
  ::unsetenv("RFQ_READER_INFLATE_LIMIT");
  ::unsetenv("RFQ_READER_INFLATE_FLOOR");
  json::Value v = json::Parse(out);
  const auto& args = v.Find("args")->Items();
  // A fatal check, because the next line indexes the list. The argument with a space must arrive
  // as one, which a shell in between would have split.
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[1].Text(), "/data/a b.ifc");
  EXPECT_EQ(v.Find("env")->Find("DATABASE_URL"), nullptr);
  EXPECT_EQ(v.Find("env")->Find("RFQ_CONNECTOR_SECRET"), nullptr);
  // The filter must not empty the environment: basics such as PATH still have to reach the script.
  EXPECT_NE(v.Find("env")->Find("PATH"), nullptr);
  // The reader's own settings reach it; the limits are set in it.
  EXPECT_EQ(v.Find("env")->Find("RFQ_READER_INFLATE_LIMIT")->Text(), "1000");
  EXPECT_EQ(v.Find("env")->Find("RFQ_READER_INFLATE_FLOOR")->Text(), "2000");
  // The limits are those the child finds set on itself, given as text. The processor-time figure
  // is worked out in whole numbers: 600 seconds asked for gives 600 * 11 / 10 = 660.
  const json::Value* limits = v.Find("limits");
  EXPECT_EQ(limits->Find("AS")->Text(), std::to_string(fake_.settings.MemoryLimit));
  // The hard processor-time limit stands a margin past the asked one.
  EXPECT_EQ(limits->Find("CPU")->Text(),
            std::to_string(fake_.settings.CPULimit.count() * 11 / 10));
  EXPECT_EQ(limits->Find("NOFILE")->Text(), std::to_string(fake_.settings.OpenFiles));
}

TEST_F(ReaderTest, ProcessorTimeLimitIsAPlainFailure) {
  fake_.settings.CPULimit = std::chrono::seconds(1);
  // The script would spin for 30 seconds, so with one second allowed it is the limit that ends it.
  // The text must name the limit rather than the signal that stopped the process.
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
  // The one-second limit still stands. The script sleeps 1.3 seconds, longer than the limit by the
  // clock but using next to no processor time, then kills itself. The cause must therefore be
  // judged by processor time used, not by time elapsed.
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
  // Script and grandchild would both last a minute. The grandchild's process id goes to a file
  // beside the given one, which is how the test finds it later.
  fake_.Recipe(R"({"pidFile":")" + pid + R"(","grandchild":60,"sleep":60})");
  // Long enough for the interpreter to start its grandchild on a loaded
  // machine; the script itself would sleep a minute.
  fake_.settings.Timeout = std::chrono::seconds(5);
  auto start = std::chrono::steady_clock::now();
  EXPECT_KIND(RunReader(ctx_, fake_.settings, fake_.settings.Script, {"observe"}),
              core::ErrDeadlineExceeded);
  // Twenty seconds leaves room above the five-second time-out, yet stays well below the minute
  // that waiting for the script would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  std::string grandchild = testing::ReadFile(pid + ".grandchild");
  // Without an id the checks below would prove nothing, so an empty file ends the test here.
  ASSERT_FALSE(grandchild.empty());
  // A killed process may take a moment to vanish, so this polls 500 times at 20 ms, about ten
  // seconds, before it gives up.
  for (int i = 0; i < 500 && testing::Alive(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(testing::Alive(grandchild));
}

TEST_F(ReaderTest, GrandchildHoldingThePipeDoesNotHoldTheRun) {
  std::string pid = dir_ / "pid";
  // The script prints its output and ends at once, but the grandchild lives on for a minute with
  // whatever it inherited still open. The run must return without waiting for it, and must end it
  // although the script itself succeeded.
  fake_.Recipe(R"({"pidFile":")" + pid + R"(","grandchild":60,"stdout":"{}"})");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunReader(ctx_, fake_.settings, fake_.settings.Script, {"observe"}).Text(), "{}");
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
  // Four ways a folder can show up: a stored file under the absolute data folder, the script's own
  // path, a stored file under the folder as the settings give it, and the absolute folder with
  // some other name after it.
  std::string stderr_text = "Package not found at '" + abs_data + stored + "'\n" +
                            "File \"" + fake_.settings.Script + "\", line 3\n" + "also " +
                            fake_.settings.DataDir + stored + " and " + abs_data + "/x";
  fake_.Recipe(R"({"stderr":)" + json::Serialize(json::Value::MakeString(stderr_text)) +
               R"(,"exit":1})");
  // The data folder as given is relative too, as the server's default is.
  std::string cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process and is put back after the loop. That is why a
  // missing error is recorded with ADD_FAILURE, which goes on, and not with FAIL, which would
  // return before the folder is restored.
  std::filesystem::current_path(dir_.Path());
  SourceReader relative = fake_.settings;
  relative.DataDir = "data";
  std::string text;
  // The second settings say only "data", while the script's message holds the absolute path.
  // Matching the folder as written is thus not enough: its absolute form has to be taken out too.
  for (const SourceReader* r : {&fake_.settings, &relative}) {
    try {
      RunReader(ctx_, *r, fake_.settings.Script, {"docx", r->DataDir + stored});
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      text = e.Text();
    }
    EXPECT_EQ(text.find(dir_.Path()), std::string::npos) << text;
    EXPECT_EQ(text.find("sources/"), std::string::npos) << text;
    // Only the folder goes; the file's own name must stay, so that a reader of the message can
    // tell which file is meant.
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
  // One turn at a time. The three threads use the same settings and so the same queue; each script
  // logs a start line and an end line around a sleep of 0.3 seconds, long enough for overlapping
  // runs to show.
  fake_.settings.Concurrency = 1;
  std::vector<std::thread> runs;
  for (int i = 0; i < 3; ++i) {
    runs.emplace_back([&] {
      EXPECT_EQ(RunReader(ctx_, fake_.settings, fake_.settings.Script, {"observe"}).Text(), "{}");
    });
  }
  for (auto& t : runs) t.join();
  std::istringstream lines(testing::ReadFile(log));
  // Starting from "end" makes the first line have to be a start. After that no word may follow
  // itself: two runs at once would log start, start.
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
  // Takes the only turn, so that everyone below has to queue. The optional lets the test give the
  // turn back at a chosen moment.
  std::optional<ReaderQueue::Turn> first(queue.Wait(core::Context(), 1));
  std::mutex mu;
  std::vector<std::string> order;
  auto [gone_ctx, leave] = core::Context().WithCancel();
  // The 200 ms of "late" run from the building of this array, not from its call to Wait.
  struct Waiter {
    std::string name;
    core::Context ctx;
  } waiters[] = {{"a", core::Context()},
                 {"cancelled", gone_ctx},
                 {"late", core::Context().WithTimeout(200ms)},
                 {"b", core::Context()},
                 {"c", core::Context()}};
  std::vector<std::thread> threads;
  // Polls until `done` holds, for a busy machine's worth of time at most.
  auto until = [](const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(2ms);
    }
    return done();
  };
  auto answered = [&] {
    std::lock_guard lock(mu);
    return order.size();
  };
  for (const auto& w : waiters) {
    // The waiter is copied into the lambda, since the loop moves on while the thread still uses
    // it. Everything else is shared by reference and outlives the threads.
    threads.emplace_back([&, w] {
      try {
        // The turn is declared before the lock and so released after it: the name is noted while
        // the turn is still held. With a limit of one, the order of the names is therefore the
        // order of service.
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
    // Each is queued (or already gone, "late" on a slow start) before the
    // next arrives.
    const size_t arrived = threads.size();
    // Waiting callers and those already answered together must reach the number of threads
    // started. Without this pause the threads could reach the queue in any order, and the a, b, c
    // expected below would be left to chance.
    ASSERT_TRUE(until([&] { return queue.Waiting() + answered() >= arrived; }));
  }
  leave();
  // The gone leave, while the turn is still held.
  ASSERT_TRUE(until([&] { return answered() >= 2; }));
  {
    std::lock_guard lock(mu);
    // Sorted because the cancelled one and the one out of time may leave in either order.
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<std::string>{"cancelled:canceled", "late:deadline"}));
  }
  first.reset();
  for (auto& t : threads) t.join();
  // The first two entries are the ones that left; the rest must be in arrival order.
  EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()),
            (std::vector<std::string>{"a", "b", "c"}));
  // A limit of two lets two in together.
  ReaderQueue::Turn x = queue.Wait(core::Context(), 2);
  ReaderQueue::Turn y = queue.Wait(core::Context().WithTimeout(1s), 2);
  // Both turns are held by x and y, so a third caller runs out its 50 ms.
  EXPECT_KIND(queue.Wait(core::Context().WithTimeout(50ms), 2), core::ErrDeadlineExceeded);
}

// The document read with its lists handed out item by item is the one a
// whole parse gives, and so is the first error.
TEST(ReaderOutputTest, ReadsAsOneParseWould) {
  std::string items;
  // Repeats the item until the text reaches 160 KiB, with blanks and a line break around the
  // commas, so that both long lists run over many items and white space between them is met too.
  for (int i = 0; items.size() < (size_t{160} << 10); ++i) {
    if (i > 0) items += " ,\n ";
    // Doubled braces are the format library's way of writing one. The name holds a quote, brackets
    // and a comma inside the string, which would mislead a scanner that merely counts brackets,
    // and the item has a "rows" of its own that is at no listed path and must stay inside it.
    items += fmt::format(
        R"({{"stepId":{},"name":"a\"[{{,\\ \u00e9","k":[[],{{}},[1,2e3,-0.5]],"rows":[1],"n":null}})",
        i);
  }
  // The repeated "status" is allowed, as it names no listed list, and the top-level "rows" is not
  // one either. The 7 among the sheets is no object but still takes a position, so sheet "b" is at
  // index 3.
  std::string doc = R"( {"status":"SUCCEEDED","ke\u0079":{"a":[1]},"elements":[)" + items +
                    R"(],"none":[],"rows":[{"x":1}],"sheets":[{"sheet":"a","rows":[{"c":1},2,[3]],)" +
                    R"("header":["h"]},7,{"rows":[]},{"sheet":"b","rows":[{"c":4}]}],)" +
                    R"("quantities":[ )" + items + R"( ],"status":"PARTIAL","t":true} )";
  const json::ParseOptions whole{.detect_duplicates = false, .max_depth = 1000,
                                 .allow_nul = false};
  const std::vector<ListPath> lists = {{"elements"}, {"quantities"}, {"sheets", "rows"}};
  // The items put back where they were give the whole document again.
  auto read_back = [&](std::string_view text) {
    // The positions are copied into a vector, as the span handed to the sink is only a view of
    // them.
    std::vector<std::tuple<size_t, std::vector<size_t>, json::Value>> got;
    json::Value d = ScanReaderOutput(
        ReaderOutput::FromText(text), lists,
        [&](size_t list, std::span<const size_t> within, json::Value item) {
          got.emplace_back(list, std::vector<size_t>(within.begin(), within.end()),
                           std::move(item));
        });
    auto member = [](json::Value& obj, std::string_view key) -> json::Value& {
      for (auto& m : obj.Members()) {
        if (m.key == key) return m.value;
      }
      throw std::runtime_error("no member " + std::string(key));
    };
    // Items go back in the order they came. List 2 is the rows of a sheet, found by the one
    // position in `within`; the other two lie at the top level and have none.
    for (auto& [list, within, item] : got) {
      json::Value& target =
          list == 2 ? member(member(d, "sheets").Items().at(within.at(0)), "rows")
                    : member(d, list == 0 ? "elements" : "quantities");
      EXPECT_EQ(within.size(), list == 2 ? 1u : 0u);
      target.Items().push_back(std::move(item));
    }
    return d;
  };
  // Compared without printing: the texts are megabytes long.
  EXPECT_TRUE(json::Serialize(read_back(doc)) == json::Serialize(json::Parse(doc, whole)));

  // An empty `want` means that the text of a whole parse's error is expected, so the two must
  // agree on the fault and its wording. The other cases state their text. In one of these a raw
  // NUL follows a bad token, and the error must name the NUL although the token comes first.
  struct Case {
    std::string name, from, to, want = "";  // empty: as one parse says
  } cases[] = {
      {"a bad token far in", R"("n":null}],"none")", R"("n":nul}],"none")"},
      {"a missing comma between items", R"(null} ,)", R"(null} )"},
      {"a NUL in a late piece", R"("t":true)", R"("t":"\u0000")"},
      {"a raw NUL after a bad token", R"("n":null}],"none")",
       std::string(R"("n":nul}],"none")") + '\0', "invalid character '\\x00' in JSON text"},
      {"trailing data", R"("t":true} )", R"("t":true} x)"},
      {"an unclosed string", R"("t":true} )", R"("t":"true} )"},
      {"a number beyond the numeric range", R"("t":true)", R"("t":1e-20000)",
       "json: a number is out of range: 1e-20000"},
      {"a list named twice", R"("t":true)", R"("t":true,"quantities":[])",
       R"(json: member "quantities" repeated)"},
      {"an inner list named twice", R"("sheet":"b",)", R"("sheet":"b","rows":[],)",
       R"(json: member "rows" repeated)"},
  };
  for (const auto& c : cases) {
    std::string bad = doc;
    // Changes the last place where the text occurs, so that the fault lies late in the document,
    // after many items have already gone to the sink.
    size_t at = bad.rfind(c.from);
    ASSERT_NE(at, std::string::npos) << c.name;
    bad.replace(at, c.from.size(), c.to);
    std::string want = c.want;
    try {
      if (want.empty()) json::Parse(bad, whole);
    } catch (const core::Error& e) {
      want = e.Text();
    }
    // Catches a case whose change left the document readable for a whole parse, which would leave
    // nothing to compare with.
    ASSERT_FALSE(want.empty()) << c.name;
    try {
      read_back(bad);
      ADD_FAILURE() << c.name << ": read";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.Text(), want) << c.name;
    }
  }
}

// The output goes to a file in the store's folder that is gone in every
// outcome, and its cap is a cap on that file.
TEST_F(ReaderTest, OutputFileIsCappedAndNeverLeft) {
  std::string sources = fake_.settings.DataDir + "/sources";
  // The error code keeps a folder that does not exist from throwing; it simply gives an empty
  // list.
  auto names = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(sources, ec)) {
      out.push_back(e.path().filename());
    }
    return out;
  };
  // 3 << 20 is 3145728 bytes. An output of exactly that size must pass, and the first case below,
  // one byte longer, must fail.
  fake_.settings.OutputLimit = 3 << 20;
  // A flood within the cap is read whole; its file has no name even while held.
  fake_.Recipe(R"({"flood":)" + std::to_string(3 << 20) + "}");
  {
    ReaderOutput out = RunReader(ctx_, fake_.settings, fake_.settings.Script, {"observe"});
    EXPECT_EQ(out.Size(), 3u << 20);
    std::string text = out.Text();
    EXPECT_EQ(text.size(), 3u << 20);
    EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(names(), std::vector<std::string>{});
  }
  // Cancelled once the reader has started and written.
  std::string started = dir_ / "started";
  auto [cancelled, cancel] = ctx_.WithCancel();
  // Waits for the log file that only the last recipe writes, so the cancel reaches a reader
  // already running. Should the test end sooner, the thread's destructor asks it to stop and joins
  // it, and the loop ends on that request.
  std::jthread canceller([&, cancel = cancel](std::stop_token stop) {
    while (!stop.stop_requested() && !std::filesystem::exists(started)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  // The context with the two-second time-out is made together with the array, so the two cases
  // before it use up some of that time. The kinds are held by reference, as they are named objects
  // that outlive the test.
  struct Case {
    const char* name;
    std::string recipe;
    const core::ErrorKind& kind;
    core::Context ctx;
  } cases[] = {
      {"past the cap", R"({"flood":)" + std::to_string((3 << 20) + 1) + R"(,"sleep":30})",
       process::ErrOutputTooLarge, ctx_},
      {"a failed run", R"({"stdout":"{}","exit":2})", process::ErrExit, ctx_},
      {"a time-out", R"({"stdout":"{}","sleep":30})", core::ErrDeadlineExceeded,
       ctx_.WithTimeout(std::chrono::seconds(2))},
      {"a cancelled run", R"({"stdout":"{}","log":")" + started + R"(","sleep":30})",
       core::ErrCanceled, cancelled},
  };
  for (const auto& c : cases) {
    fake_.Recipe(c.recipe);
    EXPECT_KIND(RunReader(c.ctx, fake_.settings, fake_.settings.Script, {"observe"}), c.kind)
        << c.name;
    EXPECT_EQ(names(), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace precon
