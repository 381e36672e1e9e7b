#include "internal/precon/reader.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "internal/platform/core/text.h"
#include "internal/platform/process/process.h"

namespace precon {
namespace {

bool Kept(std::string_view entry) {
  static constexpr std::string_view kNames[] = {"PATH", "HOME", "LANG", "LANGUAGE", "TZ",
                                                "TMPDIR", "USER", "LOGNAME",
                                                // The document reader's inflate bounds.
                                                "RFQ_READER_INFLATE_LIMIT",
                                                "RFQ_READER_INFLATE_RATIO"};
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
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));
}

std::vector<std::string> ReaderEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (Kept(e)) out.push_back(e);
  }
  return out;
}

bool OutsideNumericRange(std::string_view t) {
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
  if (whole.empty() && frac.empty()) return false;
  int64_t exponent = 0;
  if (!t.empty() && (t.front() == 'e' || t.front() == 'E')) {
    t.remove_prefix(1);
    bool negative = !t.empty() && t.front() == '-';
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    std::string_view e = digits();
    if (e.empty()) return false;
    for (char c : e) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
    if (negative) exponent = -exponent;
  }
  if (!t.empty()) return false;  // not a number: the database's own answer
  int64_t scale = static_cast<int64_t>(frac.size()) - exponent;
  if (scale > kMaxScale) return true;
  // Digits before the point, counted from the first that is not zero.
  size_t first = whole.find_first_not_of('0');
  int64_t before;
  if (first != std::string_view::npos) {
    before = static_cast<int64_t>(whole.size() - first) + exponent;
  } else {
    size_t f = frac.find_first_not_of('0');
    if (f == std::string_view::npos) return false;  // zero
    before = exponent - static_cast<int64_t>(f);
  }
  return before > kMaxWhole;
}

json::Value ParseReaderOutput(std::string_view output) {
  json::Value doc =
      json::Parse(output, {.detect_duplicates = false, .max_depth = 1000, .allow_nul = false});
  std::vector<const json::Value*> pending{&doc};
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
  for (const auto& s : Spellings(script)) {
    ReplaceAll(text, s, std::filesystem::path(script).filename().string());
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
    core::Error e(ErrReaderFailed,
                  WithoutServerPaths(fmt::format("{}: {}", cause.Text(),
                                                 ErrorTail(WithoutServerPaths(
                                                     std::string(err_text), reader, script))),
                                     reader, script));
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
  auto started = std::chrono::steady_clock::now();
  try {
    result = process::Run(run_ctx, cmd);
  } catch (const core::Error& e) {
    throw fail(e, "");
  }
  if (auto err = result.Err()) {
    // The processor-time limit kills without a word; a run that lasted that
    // long and was killed by no one here met it.
    if (!result.stopped && result.signal == SIGKILL && reader.CPULimit.count() > 0 &&
        std::chrono::steady_clock::now() - started >= reader.CPULimit) {
      err = core::Error(process::ErrExit, "the reader exceeded its processor time limit");
    }
    throw fail(*err, result.stderr_tail);
  }
  return std::move(result.stdout_data);
}

}  // namespace precon
