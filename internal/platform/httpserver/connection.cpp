#include "internal/platform/httpserver/connection.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "internal/platform/core/log.h"
#include "internal/platform/core/text.h"

namespace httpserver::wire {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bytes taken from the socket per read.
constexpr size_t kReadChunk = 64 * 1024;
// An unread body up to this size is dropped after the answer so the
// connection stays usable; a larger one closes the connection instead.
constexpr uint64_t kDrainLimit = 256 * 1024;
// Longest time, from the answer, for dropping an unread body.
constexpr auto kDrainTime = std::chrono::seconds(5);
// After an answer that closes the connection, unread request bytes are
// dropped for at most this long so the close does not reset the connection
// before the client has read the answer.
constexpr auto kLinger = std::chrono::seconds(2);
// Bytes dropped while lingering before other connections of the loop get
// their turn.
constexpr size_t kLingerTurn = 256 * 1024;
// A connection's read buffer larger than this is given back after each
// request.
constexpr size_t kKeepBuffer = 4 * 1024;
// Rough cost of a connection beyond its buffer (sockets, timer, strand).
constexpr int64_t kConnCost = 2048;

std::array<char, kReadChunk>& Scratch() {
  thread_local std::array<char, kReadChunk> buf;
  return buf;
}

// Milliseconds until the deadline for poll; -1 for none.
// Brings an optional deadline forward to `t` when that comes first.
void Earliest(std::optional<Clock::time_point>& deadline, Clock::time_point t) {
  deadline = deadline ? std::min(*deadline, t) : t;
}

int PollWait(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return int(std::min<int64_t>(left, INT32_MAX));
}

// Waits until the socket is ready for `events`; false when the deadline
// passed first, `wake` became readable (a stop) or polling failed. An
// interrupted wait counts as ready: the caller tries again.
bool WaitReady(int fd, short events, std::optional<Clock::time_point> deadline, int wake) {
  pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  int r = ::poll(p, wake >= 0 ? 2 : 1, PollWait(deadline));
  if (r == 0) return false;
  if (r > 0 && p[1].revents != 0) return false;
  return r > 0 || errno == EINTR;
}

}  // namespace

Conn::Conn(Shared& srv, tcp::socket sock, std::string remote)
    : srv_(srv),
      sock_(std::move(sock)),
      timer_(sock_.get_executor()),
      fd_(sock_.native_handle()),
      remote_(std::move(remote)),
      // Requests hang off the connection's context, so their contexts
      // come and go on this connection's thread alone.
      ctx_(srv.stop.ctx.WithCancel().first),
      progress_(fd_),
      run_(fd_) {}

Conn::~Conn() {
  Hold(0);
  if (seat_) srv_.admission.Leave(*seat_, 0);
}

void Conn::Start() {
  seat_ = srv_.admission.Join(weak_from_this(), progress_);
  if (!seat_) {
    Close();  // stopping
    return;
  }
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->WaitRequest(); });
}

void Conn::Expel() {
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

void Conn::Stop() {
  asio::post(sock_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ != Phase::kWriting) self->Close();
  });
}

void Conn::WaitRequest() {
  if (closed_) return;
  const ServerOptions& o = srv_.options;
  std::optional<Clock::time_point> deadline;
  Clock::time_point now = Clock::now();
  if (phase_ == Phase::kLingering || phase_ == Phase::kDraining) {
    Earliest(deadline, phase_until_);
  } else if (!request_started_) {
    auto wait = served_one_ ? o.idle_timeout : o.read_timeout;
    if (wait.count() > 0) Earliest(deadline, now + wait);
  } else {
    if (o.read_timeout.count() > 0) Earliest(deadline, now + o.read_timeout);
    if (o.header_timeout.count() > 0) Earliest(deadline, request_start_ + o.header_timeout);
    if (o.request_timeout.count() > 0) Earliest(deadline, request_start_ + o.request_timeout);
  }
  SetDeadline(deadline);
  auto self = shared_from_this();
  if (phase_ == Phase::kRequest) {
    sock_.async_read_some(asio::buffer(first_),
                          [self](const error_code& ec, size_t n) { self->OnReceived(ec, n); });
  } else {
    sock_.async_wait(tcp::socket::wait_read, [self](const error_code& ec) { self->OnReadable(ec); });
  }
}

void Conn::OnReceived(const error_code& ec, size_t n) {
  if (closed_) return;
  if (ec || n == 0) {
    Close();
    return;
  }
  if (!Received(first_.data(), n)) return;
  if (n == first_.size() && !ReadAvailable()) return;
  Process();
}

// Takes request bytes read on the event loop; false when the connection
// was taken to make room, and is closed.
bool Conn::Received(const char* data, size_t n) {
  if (!progress_.Stamp()) {
    Close();
    return false;
  }
  if (!request_started_) {
    request_started_ = true;
    request_start_ = Clock::now();
  }
  in_.append(data, n);
  return true;
}

// Reads what is there, but never much past the header limit; false when
// the connection closed.
bool Conn::ReadAvailable() {
  auto& buf = Scratch();
  size_t cap = srv_.options.max_header_bytes + kReadChunk;
  while (in_.size() < cap) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      Close();
      return false;
    }
    if (!Received(buf.data(), size_t(n))) return false;
    if (size_t(n) < buf.size()) break;
  }
  return true;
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
  if (phase_ == Phase::kWriting && write_waiting_) {
    // What the client took meanwhile shows only in the socket's queue.
    if (!TrackWrite()) Close();
    return;
  }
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
  if (phase_ == Phase::kDraining) {
    DrainStep();
    return;
  }
  auto& buf = Scratch();
  if (phase_ == Phase::kLingering) {
    // A client that keeps sending must not keep the loop to itself: after
    // a turn's worth of bytes the others of the loop go first.
    size_t dropped = 0;
    bool dry = false;
    while (dropped < kLingerTurn) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        dropped += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        dry = true;
        break;
      }
      Close();
      return;
    }
    if (Clock::now() >= phase_until_) {
      Close();
    } else if (dry) {
      WaitRequest();
    } else {
      asio::post(sock_.get_executor(), [self = shared_from_this()] { self->OnReadable({}); });
    }
    return;
  }
  if (ReadAvailable()) Process();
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
      Hold(int64_t(header_taken_ + in_.capacity()));
      WaitRequest();
      return;
    }
    if (ec) {
      Fail(parser_->StatusFor(ec));
      return;
    }
    if (!parser_->is_header_done()) {
      WaitRequest();
      return;
    }
    if (!Dispatch()) return;
  }
}

// Runs one request whose header has arrived; true when the connection may
// go on with the next request at once, false when it waits or is done.
bool Conn::Dispatch() {
  RequestParser& p = *parser_;
  continue_sent_ = false;
  body_fault_ = BodyFault::kNone;
  body_received_ = 0;
  body_waited_ = {};
  drained_ = 0;
  if (!progress_.Await(Waits::kNothing)) {
    Close();
    return false;
  }
  Hold(0);
  phase_ = Phase::kHandler;
  // No deadline while the handler runs; its reads keep their own.
  deadline_ = Clock::time_point::max();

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
  run_.buffered.store(in_.size(), std::memory_order_relaxed);
  run_.watchable.store(!has_body, std::memory_order_release);
  Response w;
  RunHandler(*req, w);
  // The stop cut the body off, or cancelled the handler, which then
  // failed: the client hears that the server is going, not of a fault.
  if (body_fault_ == BodyFault::kStopped || (w.Status() >= 500 && srv_.stop.handlers_cancelled.load())) {
    Fail(503);
    return false;
  }

  // A body the handler read and found malformed is answered as such.
  if (body_fault_ == BodyFault::kFraming) {
    Fail(400);
    return false;
  }
  bool close = w.ClosesConnection() || !p.keep_alive() || srv_.stop.requested.load();
  bool drain = false;
  if (has_body && !p.is_done() && body_fault_ == BodyFault::kNone) {
    // The answer goes out at once. A small unread body is then dropped on
    // the event loop so the connection can carry the next request; a large
    // one, or one the client holds back until it hears "100 Continue",
    // closes it instead. What has already arrived is looked at first: a
    // malformed body closes the connection, but the answer stands, since
    // the handler has acted on the request.
    bool withheld = p.expect_continue && p.version == 11 && !continue_sent_;
    auto remaining = p.content_length_remaining();
    bool small = !remaining || *remaining <= kDrainLimit;
    if (!req->BodyStarted() && !withheld && small) {
      try {
        switch (DrainNow()) {
          case Drained::kDone:
            break;
          case Drained::kMore:
            drain = true;
            break;
          case Drained::kFraming:
          case Drained::kTooLarge:
          case Drained::kGone:
            close = true;
            break;
        }
      } catch (...) {
        close = true;
      }
    } else {
      close = true;
    }
  }
  if (has_body && !p.is_done() && !drain) close = true;
  if (close) drain = false;

  bool http10_keep_alive = p.version == 10 && !close;
  close_after_ = close;
  drain_after_ = drain;
  out_ = BuildAnswer(w, p.method == "HEAD", close, http10_keep_alive);
  if (out_.broken) close_after_ = true;
  return Send();
}

// Runs the handler on this thread. The request's context is cancelled when
// the handler returns, or earlier when its client goes away.
void Conn::RunHandler(Request& req, Response& w) {
  auto [ctx, cancel] = ctx_.WithCancel();
  req.SetContext(ctx);
  cancel_ = std::move(cancel);
  srv_.workers.BeginRun(run_, &cancel_);
  try {
    srv_.handler(w, req);
  } catch (const std::exception& e) {
    core::Logf("http: handler failed for {} {}: {}", req.Method(), req.Path(), e.what());
    if (!w.HeaderWritten()) Error(w, "Internal Server Error", 500);
  } catch (...) {
    core::Logf("http: handler failed for {} {}", req.Method(), req.Path());
    if (!w.HeaderWritten()) Error(w, "Internal Server Error", 500);
  }
  srv_.workers.EndRun(run_);
  // The request is over: whatever it started hears so.
  core::Context::CancelFunc done = std::move(cancel_);
  cancel_ = nullptr;
  if (done) done();
}

void Conn::Fail(int status) {
  out_ = FailAnswer(status);
  if (!progress_.Await(Waits::kNothing)) {
    Close();
    return;
  }
  Hold(0);
  close_after_ = true;
  drain_after_ = false;
  Send();
}

// Sends the prepared answer as far as the socket takes it now; the rest
// follows when it is writable. True when the connection may go on with the
// next request at once.
bool Conn::Send() {
  phase_ = Phase::kWriting;
  deadline_ = Clock::time_point::max();
  switch (WriteSome(fd_, out_, progress_)) {
    case Written::kDone:
      if (!EndWriteWait()) {
        Close();
        return false;
      }
      return Answered();
    case Written::kFailed:
      Close();
      return false;
    case Written::kBlocked:
      break;
  }
  if (srv_.stop.connections_cut.load() || !TrackWrite()) {
    Close();
    return false;
  }
  sock_.async_wait(tcp::socket::wait_write,
                   [self = shared_from_this()](const error_code& ec) { self->OnWritable(ec); });
  return false;
}

// Notes what the client has taken of the answer and sets the deadlines
// from it; false once the client is too slow or the connection was taken
// to make room. What the client has taken is what its side acknowledged:
// the socket's own buffer accepts megabytes from a client that reads
// nothing. A rise of it is progress, stamped by the record.
bool Conn::TrackWrite() {
  const ServerOptions& o = srv_.options;
  Clock::time_point now = Clock::now();
  uint64_t acked = progress_.Acked();
  if (!write_waiting_) {
    write_waiting_ = true;
    write_start_ = now;
    acked_start_ = acked_mark_ = acked;
    if (!progress_.Await(Waits::kWrite)) return false;
  } else {
    acked_mark_ = std::max(acked_mark_, acked);
  }
  if (progress_.Taken()) return false;
  std::optional<Clock::time_point> deadline;
  if (o.write_timeout.count() > 0) Earliest(deadline, progress_.Last() + o.write_timeout);
  if (o.min_send_rate > 0) {
    // Each byte taken buys 1/rate seconds beyond the grace.
    Earliest(deadline, write_start_ + std::chrono::duration_cast<Clock::duration>(
                                          o.send_rate_grace +
                                          std::chrono::duration<double>(
                                              double(acked_mark_ - acked_start_) / double(o.min_send_rate))));
  }
  if (deadline && now >= *deadline) return false;
  SetDeadline(deadline);
  return true;
}

// The answer is out; false when the connection was meanwhile taken to
// make room.
bool Conn::EndWriteWait() {
  write_waiting_ = false;
  return !progress_.Taken();
}

void Conn::OnWritable(const error_code& ec) {
  if (closed_) return;
  if (ec) {
    Close();
    return;
  }
  if (Send()) Process();
}


// The answer is out: close, drop the unread body, or go on.
bool Conn::Answered() {
  out_ = Outgoing{};
  if (close_after_ || srv_.stop.requested) {
    Linger();
    return false;
  }
  if (!progress_.Await(Waits::kRequest)) {
    Close();
    return false;
  }
  if (drain_after_) {
    // The rest of the body is awaited on the loop; what arrived meanwhile
    // shows as readable at once.
    phase_ = Phase::kDraining;
    phase_until_ = Clock::now() + kDrainTime;
    WaitRequest();
    return false;
  }
  FinishRequest();
  return true;
}

void Conn::FinishRequest() {
  parser_.reset();
  served_one_ = true;
  request_started_ = false;
  phase_ = Phase::kRequest;
  if (in_.capacity() > kKeepBuffer) {
    int64_t before = int64_t(in_.capacity());
    std::string(in_).swap(in_);
    srv_.admission.Released(before - int64_t(in_.capacity()));
  }
}

void Conn::DrainStep() {
  Drained d = Drained::kGone;
  try {
    d = DrainNow();
  } catch (...) {
  }
  switch (d) {
    case Drained::kDone:
      FinishRequest();
      Process();
      return;
    case Drained::kMore:
      if (Clock::now() >= phase_until_) {
        Close();
      } else {
        WaitRequest();
      }
      return;
    case Drained::kFraming:
    case Drained::kTooLarge:
      Linger();
      return;
    case Drained::kGone:
      Close();
      return;
  }
}

// Drops the body bytes that have arrived, without waiting for more.
Conn::Drained Conn::DrainNow() {
  BodySink drop = [this](std::string_view chunk) {
    drained_ += chunk.size();
    return drained_ <= kDrainLimit;
  };
  auto& buf = Scratch();
  while (true) {
    switch (FeedBody(drop)) {
      case Fed::kDone:
        return Drained::kDone;
      case Fed::kFraming:
        return Drained::kFraming;
      case Fed::kStopped:
        return Drained::kTooLarge;
      case Fed::kNeedMore:
        break;
    }
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      progress_.Stamp();
      in_.append(buf.data(), size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Drained::kMore;
    return Drained::kGone;
  }
}

// Ends the sending side and drops what the client still sends, for a short
// while, so that the client reads the answer before the connection goes.
void Conn::Linger() {
  if (closed_) return;
  ::shutdown(fd_, SHUT_WR);
  srv_.admission.Released(int64_t(in_.capacity()));
  std::string().swap(in_);
  parser_.reset();
  Hold(0);
  phase_ = Phase::kLingering;
  phase_until_ = Clock::now() + kLinger;
  // What the client still sends is dropped, not progress. A stop lingers
  // too (the client may still be sending a body the stop cut off), until
  // it cuts every connection.
  if (!progress_.Await(Waits::kRequest) || srv_.stop.connections_cut.load()) {
    Close();
    return;
  }
  WaitRequest();
}

// The connection leaves admission before its socket closes: admission may
// look at the socket of any connection it holds.
void Conn::Close() {
  if (closed_) return;
  closed_ = true;
  Hold(0);
  if (seat_) srv_.admission.Leave(*seat_, kConnCost + int64_t(in_.capacity()));
  seat_.reset();
  error_code ec;
  timer_.cancel();
  sock_.close(ec);
  out_ = Outgoing{};
}

// Feeds the buffered body bytes to the sink through the parser.
Conn::Fed Conn::FeedBody(const BodySink& sink) {
  RequestParser& p = *parser_;
  p.sink = &sink;
  p.sink_stopped = false;
  struct Unset {
    RequestParser& p;
    ~Unset() { p.sink = nullptr; }
  } unset{p};
  while (!p.is_done()) {
    if (in_.empty()) return Fed::kNeedMore;
    error_code ec;
    size_t n = p.put(asio::buffer(in_), ec);
    in_.erase(0, n);
    if (p.sink_error) {
      auto e = p.sink_error;
      p.sink_error = nullptr;
      std::rethrow_exception(e);
    }
    if (p.sink_stopped) return Fed::kStopped;
    if (ec && ec != bhttp::error::need_more) return Fed::kFraming;
    // Body bytes are taken as they come; what stays unparsed is a chunk
    // line or the trailer section, held whole until it ends. The parser
    // sets no bound there, so the header limit does.
    if (ec == bhttp::error::need_more && in_.size() > srv_.options.max_header_bytes) return Fed::kFraming;
    if (ec || n == 0) return Fed::kNeedMore;
  }
  return Fed::kDone;
}

// Waits for more body bytes on the handler's thread, within the read and
// request deadlines and the least body rate.
bool Conn::ReadMore() {
  const ServerOptions& o = srv_.options;
  auto& buf = Scratch();
  while (true) {
    if (srv_.stop.bodies_closed.load()) return false;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      progress_.Stamp();
      in_.append(buf.data(), size_t(n));
      body_received_ += uint64_t(n);
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (o.read_timeout.count() > 0) Earliest(deadline, now + o.read_timeout);
    if (o.request_timeout.count() > 0) Earliest(deadline, request_start_ + o.request_timeout);
    if (o.min_body_rate > 0) {
      // Each byte received buys 1/rate seconds of waiting beyond the grace.
      auto allowed = std::chrono::duration_cast<Clock::duration>(
          o.body_rate_grace + std::chrono::duration<double>(double(body_received_) / double(o.min_body_rate)));
      Earliest(deadline, now + std::max(allowed - body_waited_, Clock::duration::zero()));
    }
    bool ready = AwaitClient(POLLIN, deadline);
    body_waited_ += Clock::now() - now;
    if (!ready) return false;
  }
}

bool Conn::ReadBody(const BodySink& sink) {
  RequestParser& p = *parser_;
  if (p.is_done()) return true;
  if (body_fault_ != BodyFault::kNone) return false;
  // What the stop cut off counts as such, not as a client's fault.
  auto transport_fault = [this] {
    return srv_.stop.bodies_closed.load() ? BodyFault::kStopped : BodyFault::kTransport;
  };
  if (p.expect_continue && p.version == 11 && !continue_sent_) {
    // A body the stop will not wait for is not asked for.
    if (srv_.stop.bodies_closed.load()) {
      body_fault_ = BodyFault::kStopped;
      return false;
    }
    continue_sent_ = true;
    if (!WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      body_fault_ = transport_fault();
      return false;
    }
  }
  while (true) {
    switch (FeedBody(sink)) {
      case Fed::kDone:
        run_.buffered.store(in_.size(), std::memory_order_relaxed);
        run_.watchable.store(true, std::memory_order_release);
        return true;
      case Fed::kStopped:
        return false;
      case Fed::kFraming:
        body_fault_ = BodyFault::kFraming;
        return false;
      case Fed::kNeedMore:
        break;
    }
    if (!ReadMore()) {
      body_fault_ = transport_fault();
      return false;
    }
  }
}

// Waits on the handler's thread until the socket is ready; false when the
// deadline passed or the wait was cut off to make room.
bool Conn::AwaitClient(short events, std::optional<Clock::time_point> deadline) {
  if (!seat_ || !srv_.admission.BeginBodyWait(*seat_, progress_)) return false;
  bool ready = WaitReady(fd_, events, deadline, srv_.stop.wake_fd);
  return srv_.admission.EndBodyWait(*seat_, progress_) && ready;
}

// A short write from the handler's thread (the interim "100 Continue").
bool Conn::WriteAll(std::string_view data) {
  auto deadline = srv_.options.write_timeout.count() > 0
                      ? std::optional(Clock::now() + srv_.options.write_timeout)
                      : std::nullopt;
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      progress_.Sent(uint64_t(n));
      progress_.Stamp();
      data.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!AwaitClient(POLLOUT, deadline)) return false;
  }
  return true;
}


}  // namespace httpserver::wire
