// The source reader: the reader scripts run as child processes over stored
// source files, under hard limits, a bounded number at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/unique_fd.h"
#include "internal/platform/core/error.h"
#include "internal/platform/json/value.h"
#include "internal/precon/filestore.h"

namespace precon {

// A reader run that did not end with exit status 0 (or could not start);
// the error also keeps the cause's kinds.
inline const core::ErrorKind ErrReaderFailed{"source reader failed"};

// Lets a bounded number of reader runs go at once; the others wait in
// arrival order.
class ReaderQueue {
 public:
  // A place among the running readers, given back when it goes.
  class Turn {
   public:
    Turn(Turn&& o) noexcept : queue_(std::exchange(o.queue_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class ReaderQueue;
    explicit Turn(ReaderQueue* q) : queue_(q) {}
    ReaderQueue* queue_;
  };

  // Waits until fewer than `limit` (at least one) hold a turn and every
  // earlier caller has had its own. When the context ends first, leaves the
  // queue at once and throws the context's error.
  Turn Wait(const core::Context& ctx, int limit);

  // How many callers wait for a turn now.
  size_t Waiting();

 private:
  void Pump();  // under mu_

  std::mutex mu_;
  std::condition_variable_any cv_;
  // Each waiter's own flag, set when its turn comes; oldest first.
  std::list<bool*> waiting_;
  int running_ = 0;
  int limit_ = 1;
};

// Half the cores, at least one.
int DefaultReaderConcurrency();

// Reader settings, fixed at start-up. Copies share one queue.
struct SourceReader {
  // Interpreter of the scripts (a name on the search path, or a path); empty
  // means no reader is available.
  std::string Python;
  std::string Script = "ifc-reader/read_ifc.py";
  std::string DocumentScript = "doc-reader/read_document.py";
  // Stored files go to its folder "sources".
  std::string DataDir = "data";
  std::chrono::nanoseconds Timeout = std::chrono::seconds(600);
  // Hard limits of each reader process: address space in bytes, CPU time
  // (the wall-clock time-out bounds it too), open files.
  std::uint64_t MemoryLimit = std::uint64_t{2} << 30;
  std::chrono::seconds CPULimit = std::chrono::seconds(600);
  int OpenFiles = 64;
  // Readers running at once.
  int Concurrency = DefaultReaderConcurrency();
  // Largest standard output of one run, in bytes; it is kept in a
  // temporary file, never in memory.
  std::uint64_t OutputLimit = std::uint64_t{4} << 30;
  std::shared_ptr<ReaderQueue> Queue = std::make_shared<ReaderQueue>();

  bool Available() const { return !Python.empty(); }
};

// Bytes of standard error kept in a failure's text.
inline constexpr std::size_t kReaderErrorTail = 500;

// The child's environment: the server's own, less everything but the
// harmless basics and the reader's own settings (the database address and
// the server's settings stay out).
std::vector<std::string> ReaderEnvironment(const std::vector<std::string>& env);

// A reader run's standard output, kept in an unnamed temporary file in the
// store's folder; the file is gone once this goes.
class ReaderOutput {
 public:
  ReaderOutput() = default;
  ReaderOutput(core::UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  // An output held in memory rather than a file: for outputs made at hand
  // (tests, benches).
  static ReaderOutput FromText(std::string_view text);

  std::uint64_t Size() const { return size_; }
  // Reads from the start a piece at a time: each call puts up to `size`
  // bytes into `buf` and returns how many, 0 at the end.
  std::function<std::size_t(char* buf, std::size_t size)> Reader() const;
  // The whole output: only for outputs known to be small.
  std::string Text() const;

 private:
  core::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// Runs `Python script args...` (no shell) once its turn in the settings'
// queue comes, bounded by the context, the settings' time-out and limits,
// and gives its standard output, which goes to a temporary file beside the
// stored files as it comes, up to the settings' OutputLimit. Any other
// outcome throws ErrReaderFailed with "<cause>: <standard error tail>", the
// tail trimmed and cut to its last 500 bytes on a character boundary. The
// texts never show the server's folders: a stored file is named by its own
// name, the script and the interpreter by their base names.
ReaderOutput RunReader(const core::Context& ctx, const SourceReader& reader,
                       const std::string& script, const std::vector<std::string>& args);

// The text with the server's folders taken out, as RunReader shows it.
std::string WithoutServerPaths(std::string text, const SourceReader& reader,
                               const std::string& script);

// Where lists of items lie in a reader's output document: member names from
// the top-level object down. Each name but the last names a list of objects
// in whose members the next name is looked for: {"sheets", "rows"} is the
// "rows" list of every sheet.
using ListPath = std::vector<std::string_view>;

// One item of such a list, read whole: which list (its index among the
// paths), the positions in the outer lists it lies within (a sheet's for
// its rows) and the item.
using ItemSink =
    std::function<void(std::size_t list, std::span<const std::size_t> within, json::Value item)>;

// Reads a reader's output document without holding it whole: the items of
// the lists at `lists` go to `sink` one at a time, in document order, and
// the rest comes back as the document, each such list left empty. The
// document must be one JSON value without U+0000 in any text and without a
// number outside the range of the database's numeric type, and may not
// repeat the name of such a list in one object; anything else, or a throw
// from `sink`, throws (json::ErrInvalidJson, or json::ErrDecode for such a
// text, number or name): an unreadable output, which the imports record as
// a FAILED version.
json::Value ScanReaderOutput(const ReaderOutput& output, const std::vector<ListPath>& lists,
                             const ItemSink& sink);

// Whether a text is a decimal number (as the database reads one) that its
// numeric type can hold.
enum class NumericFit { kNotNumber, kFits, kOutside };
NumericFit FitNumeric(std::string_view text);

// True when the text is a decimal number too large or too finely scaled for
// the database's numeric type; false for every other text, numbers in range
// and non-numbers alike.
bool OutsideNumericRange(std::string_view text);

// The failure text's tail: NUL bytes dropped, invalid bytes replaced,
// white space trimmed, the last 500 bytes kept whole characters.
std::string ErrorTail(std::string_view stderr_text);

}  // namespace precon
