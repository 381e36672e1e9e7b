/*
 * Splits a request target into host, path and query in the constructor, decodes the last two
 * there, and hands the body out later through a byte cap. A bad escape in the path throws, while
 * one in the query costs only its own pair. The body is pushed, not pulled: the source given to
 * SetBody calls a wrapper that ReadBody puts round the caller's sink, and two flags record whether
 * reading began and whether it reached the end.
 */
#include "internal/platform/httpserver/request.h"

#include <exception>
#include <optional>

#include "internal/platform/core/text.h"

namespace httpserver {

namespace {

std::string Unescape(std::string_view s, bool plus_is_space) {
  std::optional<std::string> out = core::PercentDecode(s, plus_is_space);
  if (!out) throw core::Error(ErrBadRequestTarget, "invalid URL escape");
  return std::move(*out);
}

}  // namespace

std::string PathUnescape(std::string_view s) { return Unescape(s, false); }
std::string QueryUnescape(std::string_view s) { return Unescape(s, true); }

QueryValues QueryValues::Parse(std::string_view raw) {
  QueryValues q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Moves on before a check can skip the pair, so each pass shortens the text and the loop ends.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Semicolons no longer separate pairs; such a pair is dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Both halves are decoded before the map is touched: for "a=%zz" the throw comes first, so the
    // dropped pair does not make Has("a") true.
    try {
      std::string key = QueryUnescape(k);
      std::string value = QueryUnescape(v);
      q.values_[std::move(key)].push_back(std::move(value));
    } catch (const core::Error&) {
      // A malformed pair is skipped; the others still count.
    }
  }
  return q;
}

std::string QueryValues::Get(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::vector<std::string> QueryValues::Values(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>() : it->second;
}

bool QueryValues::Has(std::string_view name) const {
  return values_.find(name) != values_.end();
}

Request::Request(std::string method, std::string target)
    : method_(std::move(method)), target_(std::move(target)) {
  std::string_view t = target_;
  if (t == "*") {
    raw_path_ = path_ = "*";
    return;
  }
  if (t.empty() || t.front() != '/') {
    // Absolute form: scheme "://" authority path.
    size_t scheme_end = t.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
      throw core::Error(ErrBadRequestTarget, "malformed request target");
    }
    std::string_view rest = t.substr(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    host_from_target_ = std::string(rest.substr(0, path_start));
    t = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  // Cut before decoding, so an escaped "%3F" stays part of the path.
  size_t q = t.find('?');
  std::string_view path = t.substr(0, q);
  if (q != std::string_view::npos) raw_query_ = std::string(t.substr(q + 1));
  raw_path_ = path.empty() ? "/" : std::string(path);
  path_ = PathUnescape(raw_path_);
  query_ = QueryValues::Parse(raw_query_);
}

std::string Request::Host() const {
  if (!host_from_target_.empty()) return host_from_target_;
  return headers_.Get("Host");
}

std::string Request::RemoteIP() const {
  std::string_view a = remote_addr_;
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    return std::string(a.substr(1, close == std::string_view::npos ? a.npos : close - 1));
  }
  size_t colon = a.rfind(':');
  return std::string(colon == std::string_view::npos ? a : a.substr(0, colon));
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

void Request::SetBody(BodySource source, int64_t content_length) {
  body_ = std::move(source);
  content_length_ = content_length;
  body_started_ = false;
  // With no source, or a declared length of 0, ReadBody returns at once without calling the sink;
  // -1 leaves the body to be read.
  body_done_ = !body_ || content_length == 0;
}

void Request::SetBody(std::string body) {
  auto shared = std::make_shared<std::string>(std::move(body));
  int64_t n = int64_t(shared->size());
  SetBody([shared](const BodySink& sink) { return shared->empty() || sink(*shared); }, n);
}

void Request::ReadBody(size_t limit, const BodySink& sink) {
  if (body_started_ || body_done_ || !body_) return;
  body_started_ = true;
  size_t total = 0;
  bool too_large = false;
  bool stopped = false;
  std::exception_ptr failure;
  bool ok = body_([&](std::string_view chunk) {
    try {
      // total never exceeds limit, so this cannot wrap. With a limit of 10 and two chunks of 6,
      // the second finds room for 4: those are delivered, then the body counts as too large. A
      // body of exactly 10 passes.
      size_t room = limit - total;
      if (chunk.size() > room) {
        if (room > 0 && !sink(chunk.substr(0, room))) {
          stopped = true;
          return false;
        }
        total = limit;
        too_large = true;
        return false;
      }
      total += chunk.size();
      if (!chunk.empty() && !sink(chunk)) {
        stopped = true;
        return false;
      }
      return true;
    } catch (...) {
      // Kept and rethrown once the source has returned, so a sink's exception does not unwind
      // through the source's code.
      failure = std::current_exception();
      return false;
    }
  });
  // A sink that stops early causes no exception, but the body does not count as done. False from
  // the source is reported as a failed transfer only when the sink did not cause it.
  body_done_ = ok && !too_large && !stopped && !failure;
  if (failure) std::rethrow_exception(failure);
  if (too_large) throw core::Error(ErrBodyTooLarge);
  if (!ok && !stopped) throw core::Error(ErrBodyRead);
}

std::string Request::ReadAll(size_t limit) {
  std::string out;
  ReadBody(limit, [&](std::string_view chunk) {
    out.append(chunk);
    return true;
  });
  return out;
}

}  // namespace httpserver
