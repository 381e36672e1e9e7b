// The only place that knows Boost.Asio and Boost.Beast. Asio runs the
// listener and waits for request bytes; Beast's parser checks the framing.
// Routing, body caps and every answer are ours.
//
// A connection waits for its request header without a thread. Once a header
// is complete the request runs on the thread that read it until the answer
// is written. A supervisor adds a thread for every request that has run
// longer than a moment, so long handlers never starve the others; once such
// requests end, the threads beyond the base count retire. The body is read
// synchronously by the handler through its own cap, straight from the
// socket, so nothing is buffered past one read.
#include "internal/platform/httpserver/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "internal/platform/core/log.h"
#include "internal/platform/core/text.h"
#include "internal/platform/httpserver/cookie.h"

namespace httpserver {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes taken from the socket per read.
constexpr size_t kReadChunk = 64 * 1024;
// An unread body up to this size is read and dropped after the answer so the
// connection stays usable; a larger one closes the connection instead.
constexpr uint64_t kDrainLimit = 256 * 1024;
// A file body up to this size is read and sent in the same write as the
// header; larger ones go out with sendfile.
constexpr uint64_t kInlineFile = 16 * 1024;
// After an answer that closes the connection, unread request bytes are
// dropped for at most this long so the close does not reset the connection
// before the client has read the answer.
constexpr auto kLinger = std::chrono::seconds(2);
// A request running longer than this holds its thread; the supervisor
// replaces it.
constexpr auto kStuckAfter = std::chrono::milliseconds(10);
// How long an idle thread waits for work before it checks whether it is
// still needed.
constexpr auto kRecheckAfter = std::chrono::seconds(1);

}  // namespace

// Internal to this file; named so that Server::Impl may hold its types.
namespace wire {

namespace {

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool ValidHost(std::string_view host) {
  for (unsigned char c : host) {
    bool ok = std::isalnum(c) || std::string_view("-._~%!$&'()*+,;=:[]@").find(char(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The Date header value, formatted once a second per thread.
const std::string& DateNow() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = HttpDate(now);
  }
  return text;
}

// Request parser: Beast checks the grammar and the length fields; the rules
// it leaves open (one Host, transfer codings, bytes in values) are checked
// here. The body goes to the sink set while the handler reads it.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(size_t max_header) {
    header_limit(std::uint32_t(std::min<size_t>(max_header, UINT32_MAX)));
    body_limit(boost::none);
    eager(false);
  }

  std::string method;
  std::string target;
  int version = 11;
  Headers headers;
  bool expect_continue = false;
  // The status answering a parse error; 0 picks it from the error.
  int fail_status = 0;

  const BodySink* sink = nullptr;
  bool sink_stopped = false;
  std::exception_ptr sink_error;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method_str,
                       boost::beast::string_view t, int v, error_code& ec) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(t.data(), t.size());
    version = v;
    if (v != 10 && v != 11) ec = bhttp::error::bad_version;
  }

  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}

  void on_field_impl(bhttp::field f, boost::beast::string_view name,
                     boost::beast::string_view value, error_code& ec) override {
    std::string_view v(value.data(), value.size());
    if (!ValidHeaderValue(v)) {
      ec = bhttp::error::bad_value;
      return;
    }
    if (f == bhttp::field::host) {
      if (++host_count_ > 1 || !ValidHost(v)) {
        ec = bhttp::error::bad_value;
        return;
      }
    } else if (f == bhttp::field::transfer_encoding) {
      has_te_ = true;
      while (true) {
        size_t comma = v.find(',');
        std::string_view tok = TrimOWS(v.substr(0, comma));
        if (!tok.empty()) {
          std::string lower(tok);
          for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
          codings_.push_back(std::move(lower));
        }
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    } else if (f == bhttp::field::expect) {
      expect_continue = core::EqualFoldASCII(TrimOWS(v), "100-continue");
    }
    headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }

  void on_header_impl(error_code& ec) override {
    if (version == 11 && host_count_ == 0) {
      ec = bhttp::error::bad_value;
      return;
    }
    if (has_te_) {
      // Only "chunked" is understood, and it must come last and once.
      bool bad = codings_.empty() || version == 10;
      for (size_t i = 0; i + 1 < codings_.size(); ++i) {
        if (codings_[i] == "chunked") bad = true;
      }
      if (bad) {
        ec = bhttp::error::bad_transfer_encoding;
        return;
      }
      for (const auto& c : codings_) {
        if (c != "chunked") {
          fail_status = 501;
          ec = bhttp::error::bad_transfer_encoding;
          return;
        }
      }
    }
  }

  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}

  size_t Deliver(boost::beast::string_view body, error_code& ec) {
    if (sink == nullptr) {
      ec = bhttp::error::bad_alloc;  // nobody asked for the body
      return 0;
    }
    bool more = false;
    try {
      more = body.empty() || (*sink)(std::string_view(body.data(), body.size()));
    } catch (...) {
      sink_error = std::current_exception();
    }
    if (!more) {
      sink_stopped = true;
      ec = bhttp::error::bad_alloc;
    }
    return body.size();
  }

  size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    return Deliver(body, ec);
  }

  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}

  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return Deliver(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  int host_count_ = 0;
  bool has_te_ = false;
  std::vector<std::string> codings_;
};

int StatusForParseError(const RequestParser& p, const error_code& ec) {
  if (p.fail_status != 0) return p.fail_status;
  if (ec == bhttp::error::header_limit) return 431;
  return 400;
}

std::array<char, kReadChunk>& Scratch() {
  thread_local std::array<char, kReadChunk> buf;
  return buf;
}

// Milliseconds until the deadline for poll; -1 for none.
int PollWait(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return int(std::min<int64_t>(left, INT32_MAX));
}

// Waits until the socket is ready for `events`; false when the deadline
// passed first or polling failed. An interrupted wait counts as ready: the
// caller tries again.
bool WaitReady(int fd, short events, std::optional<Clock::time_point> deadline) {
  pollfd p{fd, events, 0};
  int r = ::poll(&p, 1, PollWait(deadline));
  if (r == 0) return false;
  return r > 0 || errno == EINTR;
}

}  // namespace

class Conn;

}  // namespace wire

using wire::JoinHostPort;

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  asio::io_context ioc;
  std::optional<asio::strand<asio::io_context::executor_type>> accept_strand;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  std::string host;
  int port = -1;
  bool bound = false;
  std::atomic<bool> stop_requested{false};

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<wire::Conn*, std::weak_ptr<wire::Conn>> conns;
  bool accepting = false;
  std::string accept_failure;

  // Thread pool.
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
    // Start of the running request in steady-clock ticks; 0 when idle.
    std::atomic<int64_t> busy_since{0};
  };
  std::list<Worker> workers;  // guarded by mu
  std::atomic<size_t> threads{0};
  std::atomic<size_t> stuck{0};
  size_t base_threads = 2;
  std::thread supervisor;
  bool supervising = false;  // guarded by mu

  std::atomic<int64_t> last_limit_log{0};

  void SpawnWorkerLocked();
  void RunWorker(Worker* w);
  void Supervise();
  static void EnterBusy();
  static void LeaveBusy();

  void DoAccept();
  void OnAccept(const error_code& ec, tcp::socket sock);
  void EndAccepting();
  void Remove(wire::Conn* c);
};

namespace wire {

enum class BodyFault { kNone, kFraming, kTransport };

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& srv, tcp::socket sock, std::string remote)
      : srv_(srv),
        sock_(std::move(sock)),
        timer_(sock_.get_executor()),
        fd_(sock_.native_handle()),
        remote_(std::move(remote)) {}

  // Starts waiting for the first request, on the connection's strand.
  void Start() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->WaitRequest(); });
  }

  // Closes the connection unless a request is running; it then closes once
  // its answer is written.
  void Stop() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  void WaitRequest();
  void OnReadable(const error_code& ec);
  void SetDeadline(std::optional<Clock::time_point> deadline);
  void OnTimer(const error_code& ec, uint64_t gen);
  void Process();
  bool Dispatch();
  void Fail(int status);
  void Linger();
  void Close();

  bool ReadMore(std::optional<Clock::time_point> deadline);
  bool ReadBody(const BodySink& sink);
  std::optional<Clock::time_point> BodyDeadline() const;
  bool WriteAll(struct iovec* iov, int count, int flags = 0);
  bool WriteAnswer(Response& w, bool head, bool close, bool http10_keep_alive);

  Server::Impl& srv_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  int fd_;
  std::string remote_;
  std::string in_;  // received, not yet parsed
  std::optional<RequestParser> parser_;
  size_t header_taken_ = 0;  // header bytes the parser has taken so far
  bool served_one_ = false;
  bool request_started_ = false;
  Clock::time_point request_start_;
  bool continue_sent_ = false;
  BodyFault body_fault_ = BodyFault::kNone;
  bool lingering_ = false;
  Clock::time_point linger_until_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timer_armed_ = false;
  uint64_t timer_gen_ = 0;
  bool closed_ = false;
};

void Conn::WaitRequest() {
  if (closed_) return;
  const ServerOptions& o = srv_.options;
  std::optional<Clock::time_point> deadline;
  auto earliest = [&](Clock::time_point t) { deadline = deadline ? std::min(*deadline, t) : t; };
  Clock::time_point now = Clock::now();
  if (lingering_) {
    earliest(linger_until_);
  } else if (!request_started_) {
    auto wait = served_one_ ? o.idle_timeout : o.read_timeout;
    if (wait.count() > 0) earliest(now + wait);
  } else {
    if (o.read_timeout.count() > 0) earliest(now + o.read_timeout);
    if (o.header_timeout.count() > 0) earliest(request_start_ + o.header_timeout);
    if (o.request_timeout.count() > 0) earliest(request_start_ + o.request_timeout);
  }
  SetDeadline(deadline);
  auto self = shared_from_this();
  sock_.async_wait(tcp::socket::wait_read, [self](const error_code& ec) { self->OnReadable(ec); });
}

// The timer is re-armed only when the deadline comes earlier than its
// expiry; a later deadline is picked up when it fires, so a busy keep-alive
// connection costs no timer work per request.
void Conn::SetDeadline(std::optional<Clock::time_point> deadline) {
  deadline_ = deadline.value_or(Clock::time_point::max());
  if (!deadline) return;
  if (timer_armed_ && timer_.expiry() <= *deadline) return;
  timer_armed_ = true;
  uint64_t gen = ++timer_gen_;
  timer_.expires_at(*deadline);
  timer_.async_wait([self = shared_from_this(), gen](const error_code& ec) { self->OnTimer(ec, gen); });
}

void Conn::OnTimer(const error_code& ec, uint64_t gen) {
  if (gen != timer_gen_) return;  // replaced by an earlier expiry
  timer_armed_ = false;
  if (ec == asio::error::operation_aborted || closed_) return;
  if (deadline_ == Clock::time_point::max()) return;
  if (Clock::now() >= deadline_) {
    Close();
    return;
  }
  SetDeadline(deadline_);
}

void Conn::OnReadable(const error_code& ec) {
  if (closed_) return;
  if (ec) {
    Close();
    return;
  }
  auto& buf = Scratch();
  // Reads what is there, but never much past the header limit.
  size_t cap = srv_.options.max_header_bytes + kReadChunk;
  while (lingering_ || in_.size() < cap) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      Close();
      return;
    }
    if (lingering_) continue;
    if (!request_started_) {
      request_started_ = true;
      request_start_ = Clock::now();
    }
    in_.append(buf.data(), size_t(n));
    if (size_t(n) < buf.size()) break;
  }
  // No deadline while the request runs; the handler's reads and writes
  // keep their own.
  deadline_ = Clock::time_point::max();
  if (lingering_) {
    if (Clock::now() >= linger_until_) {
      Close();
    } else {
      WaitRequest();
    }
    return;
  }
  Process();
}

void Conn::Process() {
  while (!closed_) {
    if (in_.empty() && !parser_) {
      request_started_ = false;
      WaitRequest();
      return;
    }
    if (!request_started_) {
      request_started_ = true;
      request_start_ = Clock::now();
    }
    if (!parser_) {
      parser_.emplace(srv_.options.max_header_bytes);
      header_taken_ = 0;
    }
    if (in_.empty()) {
      WaitRequest();
      return;
    }
    // The parser takes the request line and each whole field as they come,
    // even when it then needs more: what it took must not be given again,
    // and still counts towards the header limit.
    const size_t limit = srv_.options.max_header_bytes;
    error_code ec;
    size_t n = parser_->put(asio::buffer(in_.data(), std::min(in_.size(), limit - header_taken_)), ec);
    in_.erase(0, n);
    header_taken_ += n;
    if (ec == bhttp::error::need_more) {
      if (header_taken_ + in_.size() >= limit) {
        Fail(431);
        return;
      }
      WaitRequest();
      return;
    }
    if (ec) {
      Fail(StatusForParseError(*parser_, ec));
      return;
    }
    if (!parser_->is_header_done()) {
      WaitRequest();
      return;
    }
    bool keep = Dispatch();
    parser_.reset();
    served_one_ = true;
    request_started_ = false;
    if (!keep) return;
    if (in_.capacity() > 4 * kReadChunk) std::string(in_).swap(in_);
  }
}

std::optional<Clock::time_point> Conn::BodyDeadline() const {
  const ServerOptions& o = srv_.options;
  std::optional<Clock::time_point> deadline;
  if (o.read_timeout.count() > 0) deadline = Clock::now() + o.read_timeout;
  if (o.request_timeout.count() > 0) {
    auto t = request_start_ + o.request_timeout;
    deadline = deadline ? std::min(*deadline, t) : t;
  }
  return deadline;
}

bool Conn::ReadMore(std::optional<Clock::time_point> deadline) {
  auto& buf = Scratch();
  while (true) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      in_.append(buf.data(), size_t(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitReady(fd_, POLLIN, deadline)) return false;
  }
}

bool Conn::ReadBody(const BodySink& sink) {
  RequestParser& p = *parser_;
  if (p.is_done()) return true;
  if (body_fault_ != BodyFault::kNone) return false;
  if (p.expect_continue && p.version == 11 && !continue_sent_) {
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    iovec iov{const_cast<char*>(kContinue.data()), kContinue.size()};
    if (!WriteAll(&iov, 1)) {
      body_fault_ = BodyFault::kTransport;
      return false;
    }
  }
  p.sink = &sink;
  p.sink_stopped = false;
  struct Unset {
    RequestParser& p;
    ~Unset() { p.sink = nullptr; }
  } unset{p};
  while (!p.is_done()) {
    if (!in_.empty()) {
      error_code ec;
      size_t n = p.put(asio::buffer(in_), ec);
      in_.erase(0, n);
      if (p.sink_error) {
        auto e = p.sink_error;
        p.sink_error = nullptr;
        std::rethrow_exception(e);
      }
      if (p.sink_stopped) return false;
      if (ec && ec != bhttp::error::need_more) {
        body_fault_ = BodyFault::kFraming;
        return false;
      }
      // Body bytes are taken as they come; what stays unparsed is a chunk
      // line or the trailer section, held whole until it ends. The parser
      // sets no bound there, so the header limit does.
      if (ec == bhttp::error::need_more && in_.size() > srv_.options.max_header_bytes) {
        body_fault_ = BodyFault::kFraming;
        return false;
      }
      if (!ec && n > 0) continue;
    }
    if (!ReadMore(BodyDeadline())) {
      body_fault_ = BodyFault::kTransport;
      return false;
    }
  }
  return true;
}

bool Conn::WriteAll(iovec* iov, int count, int flags) {
  auto deadline = srv_.options.write_timeout.count() > 0
                      ? std::optional(Clock::now() + srv_.options.write_timeout)
                      : std::nullopt;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = size_t(count);
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!WaitReady(fd_, POLLOUT, deadline)) return false;
      continue;
    }
    size_t left = size_t(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool Conn::WriteAnswer(Response& w, bool head, bool close, bool http10_keep_alive) {
  int status = w.Status();
  bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
  const Response::FileBody* file = w.File();
  std::string body;
  if (!bodiless && !file) body = w.TakeBody();
  uint64_t length = file ? file->length : body.size();

  std::string out;
  out.reserve(256 + (file || head ? 0 : body.size()));
  std::string_view text = StatusText(status);
  out += fmt::format("HTTP/1.1 {:03d} {}\r\n", status, text);
  bool has_date = false;
  bool handler_length = false;
  for (const auto& [k, v] : w.SentHeader().Fields()) {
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
  if (!bodiless && !handler_length && !(head && length == 0 && !file)) {
    out += fmt::format("Content-Length: {}\r\n", length);
  }
  if (close) {
    out += "Connection: close\r\n";
  } else if (http10_keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";

  if (head || bodiless || length == 0) {
    iovec iov{out.data(), out.size()};
    return WriteAll(&iov, 1);
  }
  if (!file) {
    // Header and body leave in one write.
    iovec iov[2] = {{out.data(), out.size()}, {body.data(), body.size()}};
    return WriteAll(iov, 2);
  }
  if (length <= kInlineFile) {
    const std::string& content = w.Body();
    if (content.size() != length) return false;
    iovec iov[2] = {{out.data(), out.size()},
                    {const_cast<char*>(content.data()), content.size()}};
    return WriteAll(iov, 2);
  }
  iovec iov{out.data(), out.size()};
  if (!WriteAll(&iov, 1, MSG_MORE)) return false;
  auto deadline = srv_.options.write_timeout.count() > 0
                      ? std::optional(Clock::now() + srv_.options.write_timeout)
                      : std::nullopt;
  off_t offset = off_t(file->offset);
  uint64_t left = length;
  while (left > 0) {
    ssize_t n = ::sendfile(fd_, file->fd, &offset, size_t(std::min<uint64_t>(left, 1 << 30)));
    if (n > 0) {
      left -= uint64_t(n);
      if (srv_.options.write_timeout.count() > 0) deadline = Clock::now() + srv_.options.write_timeout;
      continue;
    }
    if (n == 0) return false;  // the file shrank: the stated length cannot be kept
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitReady(fd_, POLLOUT, deadline)) return false;
  }
  return true;
}

// Runs one request whose header has arrived; false when the connection is
// done (closed or lingering).
bool Conn::Dispatch() {
  RequestParser& p = *parser_;
  continue_sent_ = false;
  body_fault_ = BodyFault::kNone;

  std::optional<Request> req;
  try {
    req.emplace(p.method, p.target);
  } catch (const core::Error&) {
    Fail(400);
    return false;
  }
  // A decoded NUL or line break would reach file names and headers.
  if (HasControlByte(req->Path())) {
    Fail(400);
    return false;
  }
  bool absolute = !p.target.empty() && p.target.front() != '/' && p.target != "*";
  if (absolute) {
    // The target's authority replaces any Host header, so the host checks
    // see what the request really names.
    std::string host = req->Host();
    if (host.empty() || !ValidHost(host)) {
      Fail(400);
      return false;
    }
    p.headers.Set("Host", host);
  }
  req->Header() = std::move(p.headers);
  req->SetRemoteAddr(remote_);
  bool has_body = !p.is_done();
  if (has_body) {
    int64_t length = p.content_length() ? int64_t(*p.content_length()) : -1;
    req->SetBody([this](const BodySink& sink) { return ReadBody(sink); }, length);
  }

  srv_.EnterBusy();
  struct Leave {
    Server::Impl& s;
    ~Leave() { s.LeaveBusy(); }
  } leave{srv_};

  auto [ctx, cancel] = srv_.options.base_context.WithCancel();
  req->SetContext(ctx);
  Response w;
  try {
    srv_.handler(w, *req);
  } catch (const std::exception& e) {
    core::Logf("http: handler failed for {} {}: {}", p.method, req->Path(), e.what());
    if (!w.HeaderWritten()) Error(w, "Internal Server Error", 500);
  } catch (...) {
    core::Logf("http: handler failed for {} {}", p.method, req->Path());
    if (!w.HeaderWritten()) Error(w, "Internal Server Error", 500);
  }
  cancel();

  bool close = w.ClosesConnection() || !p.keep_alive() || srv_.stop_requested.load();
  if (has_body && !p.is_done() && body_fault_ == BodyFault::kNone) {
    // A small unread body is dropped so the connection can carry the next
    // request; a large one, or one the client holds back until it hears
    // "100 Continue", closes it instead.
    bool withheld = p.expect_continue && p.version == 11 && !continue_sent_;
    auto remaining = p.content_length_remaining();
    bool small = !remaining || *remaining <= kDrainLimit;
    if (!req->BodyStarted() && !withheld && small) {
      uint64_t dropped = 0;
      bool ok = false;
      try {
        ok = ReadBody([&](std::string_view chunk) {
          dropped += chunk.size();
          return dropped <= kDrainLimit;
        });
      } catch (...) {
      }
      if (!ok) close = true;
    } else {
      close = true;
    }
  }
  if (body_fault_ == BodyFault::kFraming) {
    Fail(400);
    return false;
  }
  if (has_body && !p.is_done()) close = true;

  bool http10_keep_alive = p.version == 10 && !close;
  bool ok = WriteAnswer(w, p.method == "HEAD", close, http10_keep_alive);
  if (!ok) {
    Close();
    return false;
  }
  if (close) {
    Linger();
    return false;
  }
  return true;
}

void Conn::Fail(int status) {
  std::string body = fmt::format("{} {}", status, StatusText(status));
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
  iovec iov{out.data(), out.size()};
  // A client that reads nothing can hold this write up; the thread counts
  // as busy meanwhile.
  srv_.EnterBusy();
  bool ok = WriteAll(&iov, 1);
  srv_.LeaveBusy();
  if (!ok) {
    Close();
    return;
  }
  Linger();
}

// Ends the sending side and drops what the client still sends, for a short
// while, so that the client reads the answer before the connection goes.
void Conn::Linger() {
  if (closed_) return;
  ::shutdown(fd_, SHUT_WR);
  in_.clear();
  parser_.reset();
  lingering_ = true;
  linger_until_ = Clock::now() + kLinger;
  if (srv_.stop_requested) {
    Close();
    return;
  }
  WaitRequest();
}

void Conn::Close() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  timer_.cancel();
  sock_.close(ec);
  srv_.Remove(this);
}

}  // namespace wire

namespace {
thread_local Server::Impl::Worker* tl_worker = nullptr;
thread_local int tl_busy_depth = 0;
}  // namespace

void Server::Impl::EnterBusy() {
  if (tl_busy_depth++ == 0 && tl_worker != nullptr) {
    tl_worker->busy_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
}

void Server::Impl::LeaveBusy() {
  if (--tl_busy_depth == 0 && tl_worker != nullptr) {
    tl_worker->busy_since.store(0, std::memory_order_relaxed);
  }
}

void Server::Impl::SpawnWorkerLocked() {
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
  Worker& w = workers.emplace_back();
  ++threads;
  try {
    w.thread = std::thread([this, &w] { RunWorker(&w); });
  } catch (const std::system_error& e) {
    --threads;
    workers.pop_back();
    core::Logf("http: cannot start a request thread: {}", e.what());
  }
}

void Server::Impl::RunWorker(Worker* w) {
  tl_worker = w;
  while (!ioc.stopped()) {
    ioc.run_one_for(kRecheckAfter);
    // A thread beyond the base count and the requests that hold theirs
    // leaves at once, busy or not: every thread more waiting on the
    // scheduler costs each request hand-offs between threads.
    if (!ioc.stopped() && threads.load() > base_threads + stuck.load()) {
      std::lock_guard lock(mu);
      if (threads.load() > base_threads + stuck.load()) {
        --threads;
        break;
      }
    }
  }
  w->done.store(true);
}

// Keeps the base number of threads free of long requests.
void Server::Impl::Supervise() {
  std::unique_lock lock(mu);
  while (supervising) {
    int64_t now = Clock::now().time_since_epoch().count();
    int64_t limit = std::chrono::duration_cast<Clock::duration>(kStuckAfter).count();
    size_t live = 0, held = 0;
    for (Worker& w : workers) {
      if (w.done.load()) continue;
      ++live;
      int64_t since = w.busy_since.load(std::memory_order_relaxed);
      if (since != 0 && now - since > limit) ++held;
    }
    stuck.store(held);
    for (size_t i = live - std::min(live, held); i < base_threads; ++i) SpawnWorkerLocked();
    cv.wait_for(lock, kStuckAfter);
  }
}

void Server::Impl::DoAccept() {
  acceptor->async_accept(asio::make_strand(ioc), [this](const error_code& ec, tcp::socket sock) {
    OnAccept(ec, std::move(sock));
  });
}

void Server::Impl::EndAccepting() {
  error_code ignored;
  if (acceptor) acceptor->close(ignored);
  std::lock_guard lock(mu);
  accepting = false;
  cv.notify_all();
}

void Server::Impl::OnAccept(const error_code& ec, tcp::socket sock) {
  if (stop_requested) {
    error_code ignored;
    sock.close(ignored);
    EndAccepting();
    return;
  }
  if (ec) {
    int e = ec.value();
    if (ec == asio::error::operation_aborted) {
      EndAccepting();
      return;
    }
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // Out of descriptors or memory for a moment: wait, then go on.
      core::Logf("http: accept failed: {}; retrying", std::strerror(e));
      accept_retry->expires_after(std::chrono::milliseconds(100));
      accept_retry->async_wait([this](const error_code&) { DoAccept(); });
      return;
    }
    if (e == ECONNABORTED || e == EPROTO || e == EPERM || e == EINTR || e == EAGAIN) {
      DoAccept();
      return;
    }
    {
      std::lock_guard lock(mu);
      accept_failure = std::strerror(e);
    }
    stop_requested = true;
    EndAccepting();
    std::lock_guard lock(mu);
    for (auto& [_, weak] : conns) {
      if (auto c = weak.lock()) c->Stop();
    }
    return;
  }
  {
    std::unique_lock lock(mu);
    if (conns.size() >= options.max_connections) {
      lock.unlock();
      error_code ignored;
      sock.close(ignored);
      int64_t now = std::time(nullptr);
      int64_t last = last_limit_log.load();
      if (now - last >= 10 && last_limit_log.compare_exchange_strong(last, now)) {
        core::Logf("http: {} connections are open; closing new connections", options.max_connections);
      }
      DoAccept();
      return;
    }
  }
  error_code opt_ec;
  sock.set_option(tcp::no_delay(true), opt_ec);
  sock.non_blocking(true, opt_ec);
  std::string remote;
  auto ep = sock.remote_endpoint(opt_ec);
  if (!opt_ec) remote = JoinHostPort(ep.address().to_string(), ep.port());
  auto conn = std::make_shared<wire::Conn>(*this, std::move(sock), std::move(remote));
  {
    std::lock_guard lock(mu);
    conns.emplace(conn.get(), conn);
  }
  conn->Start();
  DoAccept();
}

void Server::Impl::Remove(wire::Conn* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
  if (conns.empty()) cv.notify_all();
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  impl_->accept_strand.emplace(asio::make_strand(impl_->ioc));
  impl_->accept_retry.emplace(*impl_->accept_strand);
  unsigned hw = std::thread::hardware_concurrency();
  impl_->base_threads = std::clamp<size_t>(hw == 0 ? 2 : hw, 2, 16);
}

Server::~Server() {
  Shutdown();
}

namespace {

// Room for every allowed connection plus the server's other files.
void RaiseFileLimit(size_t connections) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = rlim_t(connections) + 1024;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

void Server::Listen(std::string_view address) {
  auto fail = [&](std::string_view cause) {
    return core::Error(fmt::format("listen tcp {}: {}", address, cause));
  };
  if (impl_->bound) throw fail("already listening");
  std::string_view host, port_text;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      throw fail("missing port in address");
    }
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) throw fail("missing port in address");
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) throw fail("too many colons in address");
  }
  int port = 0;
  if (port_text.empty() || port_text.size() > 5) throw fail("invalid port");
  for (char c : port_text) {
    if (c < '0' || c > '9') throw fail("invalid port");
    port = port * 10 + (c - '0');
  }
  if (port > 65535) throw fail("invalid port");
  std::string h = host.empty() ? "0.0.0.0" : std::string(host);

  error_code ec;
  asio::ip::address ip = asio::ip::make_address(h, ec);
  if (ec) {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(h, "", ec);
    if (ec || results.empty()) throw fail(fmt::format("lookup {}: {}", h, ec ? ec.message() : "no address"));
    ip = results.begin()->endpoint().address();
  }
  tcp::endpoint ep(ip, uint16_t(port));
  tcp::acceptor acc(*impl_->accept_strand);
  auto sys_fail = [&](std::string_view op, const error_code& e) {
    return fail(fmt::format("{}: {}", op, std::strerror(e.value())));
  };
  acc.open(ep.protocol(), ec);
  if (ec) throw sys_fail("socket", ec);
  // SO_REUSEADDR only: a second server must not share a taken port.
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) throw sys_fail("bind", ec);
  acc.listen(SOMAXCONN, ec);
  if (ec) throw sys_fail("listen", ec);
  RaiseFileLimit(impl_->options.max_connections);
  impl_->port = acc.local_endpoint(ec).port();
  impl_->acceptor.emplace(std::move(acc));
  impl_->host = h;
  impl_->bound = true;
  if (impl_->stop_requested) {
    error_code ignored;
    impl_->acceptor->close(ignored);
  }
}

std::string Server::Addr() const { return JoinHostPort(impl_->host, impl_->port); }

void Server::Serve() {
  Impl& s = *impl_;
  if (!s.bound) throw core::Error("serve: not listening");
  {
    std::lock_guard lock(s.mu);
    if (s.stop_requested) return;
    s.accepting = true;
  }
  auto guard = asio::make_work_guard(s.ioc);
  asio::post(*s.accept_strand, [&s] {
    if (s.stop_requested || !s.acceptor->is_open()) {
      s.EndAccepting();
    } else {
      s.DoAccept();
    }
  });
  {
    std::lock_guard lock(s.mu);
    for (size_t i = 0; i < s.base_threads; ++i) s.SpawnWorkerLocked();
    s.supervising = true;
  }
  s.supervisor = std::thread([&s] { s.Supervise(); });
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.stop_requested && !s.accepting && s.conns.empty(); });
    s.supervising = false;
    s.cv.notify_all();
  }
  s.supervisor.join();
  guard.reset();
  s.ioc.stop();
  std::list<Impl::Worker> all;
  {
    std::lock_guard lock(s.mu);
    all.swap(s.workers);
  }
  for (auto& w : all) w.thread.join();
  std::string failure;
  {
    std::lock_guard lock(s.mu);
    failure = s.accept_failure;
  }
  if (!failure.empty()) throw core::Error(fmt::format("accept tcp {}: {}", Addr(), failure));
}

void Server::Shutdown() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.stop_requested.exchange(true)) {
    s.cv.notify_all();
    return;
  }
  // Refuses new connections at once; the acceptor itself is closed on its
  // strand.
  if (s.acceptor && s.acceptor->is_open()) ::shutdown(s.acceptor->native_handle(), SHUT_RDWR);
  if (s.accepting) {
    asio::post(*s.accept_strand, [&s] { s.EndAccepting(); });
  }
  for (auto& [_, weak] : s.conns) {
    if (auto c = weak.lock()) c->Stop();
  }
  s.cv.notify_all();
}

}  // namespace httpserver
