#include "internal/precon/reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "internal/platform/core/cpus.h"
#include "internal/platform/core/text.h"
#include "internal/platform/json/value.h"
#include "internal/platform/process/process.h"

namespace precon {
namespace {

bool Kept(std::string_view entry) {
  static constexpr std::string_view kNames[] = {"PATH", "HOME", "LANG", "LANGUAGE", "TZ",
                                                "TMPDIR", "USER", "LOGNAME",
                                                // The document reader's inflate bounds.
                                                "RFQ_READER_INFLATE_LIMIT",
                                                "RFQ_READER_INFLATE_RATIO",
                                                "RFQ_READER_INFLATE_FLOOR"};
  auto eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view name = entry.substr(0, eq);
  if (name.starts_with("LC_")) return true;
  for (auto n : kNames) {
    if (name == n) return true;
  }
  return false;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// The path as given and in its absolute, lexically normal form.
std::vector<std::string> Spellings(const std::string& path) {
  std::vector<std::string> out{path};
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (!ec) {
    std::string normal = abs.lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    out.push_back(normal);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace

ReaderQueue::Turn::~Turn() {
  if (queue_ == nullptr) return;
  std::lock_guard lock(queue_->mu_);
  --queue_->running_;
  queue_->Pump();
}

void ReaderQueue::Pump() {
  bool granted = false;
  while (running_ < limit_ && !waiting_.empty()) {
    *waiting_.front() = true;
    waiting_.pop_front();
    ++running_;
    granted = true;
  }
  if (granted) cv_.notify_all();
}

size_t ReaderQueue::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

ReaderQueue::Turn ReaderQueue::Wait(const core::Context& ctx, int limit) {
  std::unique_lock lock(mu_);
  limit_ = std::max(limit, 1);
  bool granted = false;
  auto me = waiting_.insert(waiting_.end(), &granted);
  Pump();
  auto turn_came = [&granted] { return granted; };
  std::stop_token stop = ctx.StopToken();
  if (auto deadline = ctx.Deadline()) {
    cv_.wait_until(lock, stop, *deadline, turn_came);
  } else {
    cv_.wait(lock, stop, turn_came);
  }
  if (!granted) {
    waiting_.erase(me);
    lock.unlock();
    ctx.Check();
    throw core::Error(core::ErrCanceled);
  }
  return Turn(this);
}

int DefaultReaderConcurrency() {
  return std::max(1, static_cast<int>(core::UsableCpus() / 2));
}

std::vector<std::string> ReaderEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (Kept(e)) out.push_back(e);
  }
  return out;
}

NumericFit FitNumeric(std::string_view t) {
  // The database keeps at most this many digits before the point and after.
  constexpr int64_t kMaxWhole = 131072, kMaxScale = 16383;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  auto digits = [&t] {
    size_t n = 0;
    while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
    std::string_view d = t.substr(0, n);
    t.remove_prefix(n);
    return d;
  };
  std::string_view whole = digits(), frac;
  if (!t.empty() && t.front() == '.') {
    t.remove_prefix(1);
    frac = digits();
  }
  if (whole.empty() && frac.empty()) return NumericFit::kNotNumber;
  int64_t exponent = 0;
  if (!t.empty() && (t.front() == 'e' || t.front() == 'E')) {
    t.remove_prefix(1);
    bool negative = !t.empty() && t.front() == '-';
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    std::string_view e = digits();
    if (e.empty()) return NumericFit::kNotNumber;
    for (char c : e) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
    if (negative) exponent = -exponent;
  }
  if (!t.empty()) return NumericFit::kNotNumber;
  int64_t scale = static_cast<int64_t>(frac.size()) - exponent;
  if (scale > kMaxScale) return NumericFit::kOutside;
  // Digits before the point, counted from the first that is not zero.
  size_t first = whole.find_first_not_of('0');
  int64_t before;
  if (first != std::string_view::npos) {
    before = static_cast<int64_t>(whole.size() - first) + exponent;
  } else {
    size_t f = frac.find_first_not_of('0');
    if (f == std::string_view::npos) return NumericFit::kFits;  // zero
    before = exponent - static_cast<int64_t>(f);
  }
  return before > kMaxWhole ? NumericFit::kOutside : NumericFit::kFits;
}

bool OutsideNumericRange(std::string_view t) { return FitNumeric(t) == NumericFit::kOutside; }

namespace {

constexpr json::ParseOptions kOutputOptions{
    .detect_duplicates = false, .max_depth = 1000, .allow_nul = false};

// Builds the output document from its parts, handing the items of the
// lists out as they complete instead of keeping them. Open containers are
// kept on a stack as deep as the nesting; only the innermost one grows, so
// pointers to the others stay good.
class OutputReader : public json::Events {
 public:
  OutputReader(const std::vector<ListPath>& lists, const ItemSink& sink)
      : lists_(lists), sink_(sink) {}

  json::Value TakeDocument() { return std::move(root_); }

  void StartObject() override { Open(json::Value::MakeObject()); }
  void StartArray() override { Open(json::Value::MakeArray()); }
  void EndObject() override { Close(); }
  void EndArray() override { Close(); }
  void Key(std::string& name) override {
    Frame& f = stack_.back();
    f.pending.clear();
    for (std::size_t c : f.paths) {
      if (lists_[c][f.level] == name) f.pending.push_back(c);
    }
    if (!f.pending.empty()) {
      for (const auto& seen : f.seen) {
        if (seen == name) {
          throw core::Error(json::ErrDecode,
                            fmt::format("json: member \"{}\" repeated", name));
        }
      }
      f.seen.push_back(name);
    }
    f.node->Members().push_back({std::move(name), json::Value()});
  }
  void String(std::string& s) override { Put(json::Value::MakeString(std::move(s))); }
  void Number(const std::string& text) override {
    if (OutsideNumericRange(text)) {
      throw core::Error(json::ErrDecode,
                        "json: a number is out of range: " + text.substr(0, 40));
    }
    Put(json::Value::MakeNumber(text));
  }
  void Literal(std::string_view word) override {
    Put(word == "null" ? json::Value() : json::Value::MakeBool(word == "true"));
  }

 private:
  struct Frame {
    json::Value* node = nullptr;
    // An array whose items are handed out: which list.
    std::optional<std::size_t> list;
    // The root of an item being read: the list it is of.
    std::optional<std::size_t> item;
    // The lists whose paths go on from here, `level` names matched; for an
    // object, those the current member's name matched.
    std::vector<std::size_t> paths;
    std::size_t level = 0;
    std::vector<std::size_t> pending;
    std::vector<std::string> seen;
    std::vector<std::size_t> within;
    std::size_t count = 0;  // items of an array so far
  };

  void Open(json::Value v) {
    Frame f;
    bool array = v.IsArray();
    if (stack_.empty()) {
      root_ = std::move(v);
      f.node = &root_;
      if (!array) {
        for (std::size_t c = 0; c < lists_.size(); ++c) {
          if (!lists_[c].empty()) f.paths.push_back(c);
        }
      }
      stack_.push_back(std::move(f));
      return;
    }
    Frame& parent = stack_.back();
    if (parent.list) {
      item_ = std::move(v);
      f.node = &item_;
      f.item = parent.list;
      f.within = parent.within;
      stack_.push_back(std::move(f));
      return;
    }
    // Paths go on through a member that is an array, and from an outer
    // list's objects into their members; nowhere else.
    std::vector<std::size_t> paths;
    std::size_t level = 0;
    f.within = parent.within;
    if (parent.node->IsArray()) {
      if (!array && !parent.paths.empty()) {
        paths = parent.paths;
        level = parent.level;
        f.within.push_back(parent.count);
      }
      ++parent.count;
      parent.node->Items().push_back(std::move(v));
      f.node = &parent.node->Items().back();
    } else {
      if (array) {
        paths = std::move(parent.pending);
        level = parent.level + 1;
      }
      parent.pending.clear();
      parent.node->Members().back().value = std::move(v);
      f.node = &parent.node->Members().back().value;
    }
    if (array) {
      // A path that ends here makes the array a list handed out; the
      // others make it an outer list.
      for (std::size_t c : paths) {
        if (lists_[c].size() == level) f.list = c;
      }
      std::erase_if(paths, [&](std::size_t c) { return lists_[c].size() <= level; });
      if (f.list) paths.clear();
    }
    f.paths = std::move(paths);
    f.level = level;
    stack_.push_back(std::move(f));
  }

  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.item) sink_(*f.item, f.within, std::move(item_));
  }

  void Put(json::Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().list) {
      Frame& list = stack_.back();
      sink_(*list.list, list.within, std::move(v));
    } else if (Frame& parent = stack_.back(); parent.node->IsArray()) {
      ++parent.count;
      parent.node->Items().push_back(std::move(v));
    } else {
      parent.pending.clear();
      parent.node->Members().back().value = std::move(v);
    }
  }

  const std::vector<ListPath>& lists_;
  const ItemSink& sink_;
  json::Value root_;
  json::Value item_;
  std::vector<Frame> stack_;
};

}  // namespace

ReaderOutput ReaderOutput::FromText(std::string_view text) {
  core::UniqueFd fd(::memfd_create("reader-output", MFD_CLOEXEC));
  if (!fd.open()) throw core::Error(fmt::format("create output: {}", std::strerror(errno)));
  for (std::string_view left = text; !left.empty();) {
    ssize_t n = ::write(fd.get(), left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw core::Error(fmt::format("write output: {}", std::strerror(errno)));
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return ReaderOutput(std::move(fd), text.size());
}

std::function<std::size_t(char*, std::size_t)> ReaderOutput::Reader() const {
  // Positioned reads: the descriptor's offset is left alone, so that a
  // second reading starts from the start again.
  return [fd = fd_.get(), at = std::uint64_t{0}, size = size_](char* buf,
                                                                std::size_t n) mutable {
    if (fd < 0 || at >= size) return std::size_t{0};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - at));
    while (true) {
      ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(at));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw core::Error(fmt::format("read reader output: {}", std::strerror(errno)));
      // A file that shrank under us ends here.
      at = r == 0 ? size : at + static_cast<std::uint64_t>(r);
      return static_cast<std::size_t>(r);
    }
  };
}

std::string ReaderOutput::Text() const {
  std::string out(static_cast<std::size_t>(size_), '\0');
  auto read = Reader();
  std::size_t got = 0;
  while (got < out.size()) {
    std::size_t n = read(out.data() + got, out.size() - got);
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

json::Value ScanReaderOutput(const ReaderOutput& output, const std::vector<ListPath>& lists,
                             const ItemSink& sink) {
  OutputReader events(lists, sink);
  json::ScanStream(output.Reader(), events, kOutputOptions);
  return events.TakeDocument();
}

std::string ErrorTail(std::string_view stderr_text) {
  std::string clean;
  clean.reserve(stderr_text.size());
  for (char c : stderr_text) {
    if (c != '\0') clean.push_back(c);
  }
  clean = core::ReplaceInvalidUTF8(clean);
  std::string_view t = core::TrimSpace(clean);
  if (t.size() > kReaderErrorTail) {
    t.remove_prefix(t.size() - kReaderErrorTail);
    // The text is valid UTF-8 now, so only continuation bytes can lead.
    while (!t.empty() && (static_cast<unsigned char>(t[0]) & 0xC0) == 0x80) {
      t.remove_prefix(1);
    }
  }
  return std::string(t);
}

std::string WithoutServerPaths(std::string text, const SourceReader& reader,
                               const std::string& script) {
  // Stored files by their own names; what is left of the folders by words.
  for (const auto& folder : Spellings(SourcesFolder(reader.DataDir))) {
    ReplaceAll(text, folder + "/", "");
  }
  // The script and the interpreter by their base names.
  for (const std::string* program : {&script, &reader.Python}) {
    if (program->empty()) continue;
    std::string name = std::filesystem::path(*program).filename().string();
    for (const auto& s : Spellings(*program)) ReplaceAll(text, s, name);
  }
  for (const auto& d : Spellings(reader.DataDir)) {
    // A relative folder's bare name is too common a word to replace.
    if (d.starts_with('/')) ReplaceAll(text, d, "the data folder");
  }
  return text;
}

ReaderOutput RunReader(const core::Context& ctx, const SourceReader& reader,
                       const std::string& script, const std::vector<std::string>& args) {
  auto fail = [&](const core::Error& cause, std::string_view err_text) -> core::Error {
    // Paths go before the tail is cut, so no piece of one is left.
    core::Error e(ErrReaderFailed,
                  fmt::format("{}: {}", WithoutServerPaths(cause.Text(), reader, script),
                              ErrorTail(WithoutServerPaths(std::string(err_text), reader, script))));
    for (const auto* k : cause.Kinds()) e.Add(*k);
    return e;
  };
  // Waiting for a turn is bounded by the request alone; the time-out is
  // the run's own.
  ReaderQueue::Turn turn = reader.Queue->Wait(ctx, reader.Concurrency);
  core::Context run_ctx = ctx.WithTimeout(reader.Timeout);
  process::Command cmd;
  cmd.program = reader.Python;
  cmd.args.push_back(script);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = ReaderEnvironment(process::Environ());
  cmd.stdout_limit = static_cast<std::size_t>(reader.OutputLimit);
  // Kept generously: the tail is taken after trimming white space.
  cmd.stderr_tail_limit = 64 * 1024;

  cmd.address_space_limit = reader.MemoryLimit;
  cmd.cpu_time_limit = reader.CPULimit;
  cmd.open_files_limit = static_cast<std::uint64_t>(std::max(reader.OpenFiles, 0));

  process::Result result;
  core::UniqueFd file;
  try {
    file = OpenScratchFile(reader.DataDir);
    cmd.stdout_file = file.get();
    result = process::Run(run_ctx, cmd);
  } catch (const core::Error& e) {
    throw fail(e, "");
  }
  if (auto err = result.Err()) {
    if (result.cpu_limit_reached) {
      err = core::Error(process::ErrExit, "the reader exceeded its processor time limit");
    }
    throw fail(*err, result.stderr_tail);
  }
  return ReaderOutput(std::move(file), result.stdout_size);
}

}  // namespace precon
