#include "internal/precon/reader.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "internal/platform/core/cpus.h"
#include "internal/platform/core/parallel.h"
#include "internal/platform/core/text.h"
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
// A piece parsed apart sits one level below the top-level object.
constexpr json::ParseOptions kPieceOptions{
    .detect_duplicates = false, .max_depth = 999, .allow_nul = false};

void CheckNumbers(const json::Value& root) {
  std::vector<const json::Value*> pending{&root};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->IsNumber() && OutsideNumericRange(v->Text())) {
      throw core::Error(json::ErrDecode, "json: a number is out of range: " +
                                             v->Text().substr(0, 40));
    }
    for (const auto& item : v->Items()) pending.push_back(&item);
    for (const auto& m : v->Members()) pending.push_back(&m.value);
  }
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipBlanks(std::string_view t, size_t i) {
  while (i < t.size() && Blank(t[i])) ++i;
  return i;
}

// The end of the value that starts at `at`: brackets and strings are
// followed, everything else is left to the parser. npos when cut short.
size_t ValueEnd(std::string_view t, size_t at) {
  size_t depth = 0;
  for (size_t i = at; i < t.size(); ++i) {
    char c = t[i];
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i) {
        if (t[i] == '\\') ++i;
      }
      if (i >= t.size()) return std::string_view::npos;
      if (depth == 0) return i + 1;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ':' || Blank(c))) {
      return i;
    }
  }
  return depth == 0 ? t.size() : std::string_view::npos;
}

struct Span {
  size_t begin, end;
};
struct TopMember {
  Span key, value;
  bool array = false;
  std::vector<Span> items;
};

// The members of the top-level object, the items of those that are arrays
// apart; nothing when the text does not have that shape (the parser then
// says what is wrong).
std::optional<std::vector<TopMember>> SplitTopLevel(std::string_view t) {
  constexpr size_t npos = std::string_view::npos;
  std::vector<TopMember> out;
  size_t i = SkipBlanks(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = SkipBlanks(t, i + 1);
  bool first = true;
  while (true) {
    if (i >= t.size()) return std::nullopt;
    if (first && t[i] == '}') break;
    first = false;
    TopMember m;
    if (t[i] != '"') return std::nullopt;
    size_t key_end = ValueEnd(t, i);
    if (key_end == npos) return std::nullopt;
    m.key = {i, key_end};
    i = SkipBlanks(t, key_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = SkipBlanks(t, i + 1);
    if (i >= t.size()) return std::nullopt;
    if (t[i] == '[') {
      m.array = true;
      size_t j = SkipBlanks(t, i + 1);
      if (j < t.size() && t[j] == ']') {
        i = j + 1;
      } else {
        while (true) {
          size_t end = ValueEnd(t, j);
          if (end == npos || end == j) return std::nullopt;
          m.items.push_back({j, end});
          size_t k = SkipBlanks(t, end);
          if (k >= t.size()) return std::nullopt;
          if (t[k] == ']') {
            i = k + 1;
            break;
          }
          if (t[k] != ',') return std::nullopt;
          j = SkipBlanks(t, k + 1);
        }
      }
    } else {
      size_t end = ValueEnd(t, i);
      if (end == npos || end == i) return std::nullopt;
      m.value = {i, end};
      i = end;
    }
    out.push_back(std::move(m));
    i = SkipBlanks(t, i);
    if (i >= t.size()) return std::nullopt;
    if (t[i] == '}') break;
    if (t[i] != ',') return std::nullopt;
    i = SkipBlanks(t, i + 1);
  }
  if (SkipBlanks(t, i + 1) != t.size()) return std::nullopt;
  return out;
}

// Output this large is parsed in pieces on several threads.
constexpr size_t kSplitFrom = size_t{256} << 10;
constexpr size_t kPieceBytes = size_t{64} << 10;

// The output parsed piece by piece on several threads; nothing when a piece
// fails (the whole text is then parsed once more for the first error).
std::optional<json::Value> ParseInPieces(std::string_view t) {
  auto members = SplitTopLevel(t);
  if (!members) return std::nullopt;
  // A piece: a key, a whole value, or a run of an array's items.
  struct Piece {
    std::string text;
    json::Value value;
  };
  std::vector<Piece> pieces;
  std::vector<std::pair<size_t, size_t>> at;  // per member: key piece, first value piece
  for (const auto& m : *members) {
    at.emplace_back(pieces.size(), pieces.size() + 1);
    pieces.push_back({std::string(t.substr(m.key.begin, m.key.end - m.key.begin)), {}});
    if (!m.array) {
      pieces.push_back({std::string(t.substr(m.value.begin, m.value.end - m.value.begin)), {}});
      continue;
    }
    for (size_t i = 0; i < m.items.size();) {
      size_t j = i;
      while (j < m.items.size() && m.items[j].end - m.items[i].begin < kPieceBytes) ++j;
      j = std::max(j, i + 1);
      pieces.push_back({"[" + std::string(t.substr(m.items[i].begin,
                                                   m.items[j - 1].end - m.items[i].begin)) +
                            "]",
                        {}});
      i = j;
    }
    if (m.items.empty()) pieces.push_back({"[]", {}});
  }
  try {
    core::ParallelFor(pieces.size(), 8, [&](size_t k) {
      pieces[k].value = json::Parse(pieces[k].text, kPieceOptions);
      CheckNumbers(pieces[k].value);
      std::string().swap(pieces[k].text);
    });
  } catch (...) {
    // Whatever it was (running out of memory too), the whole text is parsed
    // again and that reports it.
    return std::nullopt;
  }
  json::Value doc = json::Value::MakeObject();
  for (size_t m = 0; m < members->size(); ++m) {
    size_t end = m + 1 < at.size() ? at[m + 1].first : pieces.size();
    json::Value value;
    if (!(*members)[m].array) {
      value = std::move(pieces[at[m].second].value);
    } else {
      value = json::Value::MakeArray();
      for (size_t k = at[m].second; k < end; ++k) {
        for (auto& item : pieces[k].value.Items()) value.Items().push_back(std::move(item));
      }
    }
    doc.Members().push_back({pieces[at[m].first].value.Text(), std::move(value)});
  }
  return doc;
}

}  // namespace

json::Value ParseReaderOutput(std::string_view output) {
  if (output.size() >= kSplitFrom) {
    if (auto doc = ParseInPieces(output)) return std::move(*doc);
  }
  json::Value doc = json::Parse(output, kOutputOptions);
  CheckNumbers(doc);
  return doc;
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

std::string RunReader(const core::Context& ctx, const SourceReader& reader,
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
  cmd.stdout_limit = kReaderOutputLimit;
  // Kept generously: the tail is taken after trimming white space.
  cmd.stderr_tail_limit = 64 * 1024;

  cmd.address_space_limit = reader.MemoryLimit;
  cmd.cpu_time_limit = reader.CPULimit;
  cmd.open_files_limit = static_cast<std::uint64_t>(std::max(reader.OpenFiles, 0));

  process::Result result;
  try {
    result = process::Run(run_ctx, cmd);
  } catch (const core::Error& e) {
    throw fail(e, "");
  }
  if (auto err = result.Err()) {
    // The processor-time limit kills without a word; a run killed by no one
    // here that used that much processor time met it.
    if (!result.stopped && result.signal == SIGKILL && reader.CPULimit.count() > 0 &&
        result.cpu_time >= reader.CPULimit) {
      err = core::Error(process::ErrExit, "the reader exceeded its processor time limit");
    }
    throw fail(*err, result.stderr_tail);
  }
  return std::move(result.stdout_data);
}

}  // namespace precon
