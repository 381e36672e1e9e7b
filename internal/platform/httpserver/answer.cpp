/*
 * Turns a finished Response into wire bytes and pushes them to a socket that may take only part of
 * them at a time. The answer builders fill an Outgoing with a head and then either an in-memory
 * body or an open file range, never both. The writer advances the counters in that same Outgoing,
 * so after a blocked write the caller passes it in again once the socket is writable, and sending
 * resumes at the first unsent byte.
 */
#include "internal/platform/httpserver/answer.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include <fmt/format.h>

#include "internal/platform/core/log.h"
#include "internal/platform/core/text.h"
#include "internal/platform/httpserver/parser.h"

namespace httpserver::wire {

namespace {

// A file body up to this size is read and sent in the same write as the
// header; larger ones go out with sendfile.
constexpr uint64_t kInlineFile = 16 * 1024;

}  // namespace

Outgoing BuildAnswer(Response& w, bool head, bool close, bool http10_keep_alive) {
  int status = w.Status();
  bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
  std::shared_ptr<const Response::FileBody> file = w.SharedFile();
  Outgoing answer;
  std::string body;
  if (!bodiless && !file) body = w.TakeBody();
  uint64_t length = file ? file->length : body.size();

  std::string& out = answer.head;
  out.reserve(256);
  std::string_view text = StatusText(status);
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {:03d} {}\r\n", status, text);
  bool has_date = false;
  bool handler_length = false;
  for (const auto& [k, v] : w.SentHeader().Fields()) {
    // Framing and connection reuse are decided here alone: the body goes out unchunked under a
    // Content-Length, and the Connection line follows `close` and `http10_keep_alive`.
    if (core::EqualFoldASCII(k, "Connection") || core::EqualFoldASCII(k, "Transfer-Encoding")) {
      continue;
    }
    if (core::EqualFoldASCII(k, "Content-Length")) {
      // Only a HEAD answer may state a length it does not carry.
      if (!head || bodiless || length > 0) continue;
      handler_length = true;
    }
    if (!ValidHeaderName(k) || !ValidHeaderValue(v)) {
      core::Logf("http: dropped answer header {:?} with an invalid name or value", k);
      continue;
    }
    if (core::EqualFoldASCII(k, "Date")) has_date = true;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += DateNow();
    out += "\r\n";
  }
  // An empty GET answer still says "Content-Length: 0", or a keep-alive client could not tell
  // where it ends. A HEAD answer with no body and no file states nothing, as 0 might misreport
  // what GET would return.
  if (!bodiless && !handler_length && !(head && length == 0 && !file)) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", length);
  }
  if (close) {
    out += "Connection: close\r\n";
  } else if (http10_keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";

  if (head || bodiless || length == 0) return answer;
  if (!file) {
    // Header and body leave in one write.
    answer.body = std::move(body);
    return answer;
  }
  // A file of 16384 bytes is still read into memory; one of 16385 goes to sendfile.
  if (length <= kInlineFile) {
    answer.body = w.Body();
    if (answer.body.size() != length) {
      // The file changed under us: the stated length cannot be kept.
      answer.body.clear();
      answer.broken = true;
    }
    return answer;
  }
  answer.file = std::move(file);
  answer.file_offset = off_t(answer.file->offset);
  answer.file_left = length;
  return answer;
}

// The text is put into `head` after the blank line, so `body` stays empty and its length is
// counted only for the header.
Outgoing FailAnswer(int status) {
  std::string body = fmt::format("{} {}", status, StatusText(status));
  Outgoing answer;
  answer.head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
  return answer;
}

Written WriteSome(int fd, Outgoing& o, Progress& progress) {
  while (o.head_sent < o.head.size() || o.body_sent < o.body.size()) {
    iovec iov[2];
    int count = 0;
    if (o.head_sent < o.head.size()) iov[count++] = {o.head.data() + o.head_sent, o.head.size() - o.head_sent};
    if (o.body_sent < o.body.size()) iov[count++] = {o.body.data() + o.body_sent, o.body.size() - o.body_sent};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = size_t(count);
    // MSG_MORE lets the kernel hold back a partial segment, so the file's first bytes can share a
    // packet with the header.
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (o.file_left > 0 ? MSG_MORE : 0);
    ssize_t n = ::sendmsg(fd, &msg, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Written::kBlocked;
      return Written::kFailed;
    }
    progress.Sent(uint64_t(n));
    progress.Stamp();
    size_t left = size_t(n);
    // A short write is credited to the head first: with 200 head bytes and 50 body bytes unsent, n
    // = 220 finishes the head and leaves 30 of the body.
    size_t h = std::min(left, o.head.size() - o.head_sent);
    o.head_sent += h;
    o.body_sent += left - h;
  }
  while (o.file_left > 0) {
    // sendfile moves file_offset on by itself, so only file_left is adjusted below; a range over 1
    // GiB takes several calls.
    ssize_t n = ::sendfile(fd, o.file->fd, &o.file_offset, size_t(std::min<uint64_t>(o.file_left, 1 << 30)));
    if (n > 0) {
      o.file_left -= uint64_t(n);
      progress.Sent(uint64_t(n));
      progress.Stamp();
      continue;
    }
    if (n == 0) return Written::kFailed;  // the file shrank: the stated length cannot be kept
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Written::kBlocked;
    return Written::kFailed;
  }
  return Written::kDone;
}

}  // namespace httpserver::wire
