// The only place that knows Boost.Asio and Boost.Beast. Asio runs the
// listener and waits for socket readiness; Beast's parser checks the framing.
// Routing, body caps and every answer are ours.
//
// Connections are spread over one event loop per core, each run by its own
// thread, so a request costs no hand-off between threads. A connection lives
// on its strand: it waits for its request header, writes its answer and
// drops an unread body without a thread. Once a header is complete the
// request runs on the thread that read it; the answer goes out as far as the
// socket takes it, and the rest follows on the event loop. A supervisor adds
// a thread to a loop whose threads are all held by requests that have run
// longer than a moment, so long handlers never starve the others; once such
// requests end, the added threads retire. The supervisor also watches the
// sockets of those long requests, so a client that goes away cancels its
// request. The body is read synchronously by the handler through its own
// cap, straight from the socket, so nothing is buffered past one read; a
// handler waiting for body bytes holds its thread, so only so many wait at
// once, and each such wait can be cut off to make room like an idle
// connection.
#include "internal/platform/httpserver/server.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
#include <deque>
#include <exception>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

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
// An unread body up to this size is dropped after the answer so the
// connection stays usable; a larger one closes the connection instead.
constexpr uint64_t kDrainLimit = 256 * 1024;
// Longest time, from the answer, for dropping an unread body.
constexpr auto kDrainTime = std::chrono::seconds(5);
// A file body up to this size is read and sent in the same write as the
// header; larger ones go out with sendfile.
constexpr uint64_t kInlineFile = 16 * 1024;
// After an answer that closes the connection, unread request bytes are
// dropped for at most this long so the close does not reset the connection
// before the client has read the answer.
constexpr auto kLinger = std::chrono::seconds(2);
// Bytes dropped while lingering before other connections of the loop get
// their turn.
constexpr size_t kLingerTurn = 256 * 1024;
// A request running longer than this holds its thread; the supervisor
// replaces it and watches the request's socket.
constexpr auto kStuckAfter = std::chrono::milliseconds(10);
// How long an idle thread waits for work before it checks whether it is
// still needed.
constexpr auto kRecheckAfter = std::chrono::seconds(1);
// A connection's read buffer larger than this is given back after each
// request.
constexpr size_t kKeepBuffer = 4 * 1024;
// Freed connection memory after which the allocator is asked to return
// what it holds, at most once a second.
constexpr int64_t kTrimAfter = 8 << 20;
// Rough cost of a connection beyond its buffer (sockets, timer, strand).
constexpr int64_t kConnCost = 2048;
// Connections chosen per search when making room at the connection limit.
constexpr size_t kEvictBatch = 64;
// Least time between two sheddings of unfinished headers.
constexpr auto kShedEvery = std::chrono::milliseconds(100);
// Once a stop has cancelled the handlers, answers still waiting on their
// clients this much later are cut off.
constexpr auto kStopWriteGrace = std::chrono::seconds(5);

int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
int64_t Ticks(Clock::duration d) { return d.count(); }

// Logs at most once every 10 s per slot; the line is made only then, since
// the callers sit on flood paths.
template <class... Args>
void LogRarely(std::atomic<int64_t>& last, fmt::format_string<Args...> format, Args&&... args) {
  int64_t now = std::time(nullptr);
  int64_t seen = last.load();
  if (now - seen >= 10 && last.compare_exchange_strong(seen, now)) {
    core::Logf(format, std::forward<Args>(args)...);
  }
}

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

class Conn;

}  // namespace wire

using wire::JoinHostPort;

struct Server::Impl {
  ~Impl() {
    if (watch_fd >= 0) ::close(watch_fd);
    if (stop_wake_fd >= 0) ::close(stop_wake_fd);
  }

  Handler handler;
  ServerOptions options;
  std::string host;
  int port = -1;
  bool bound = false;
  std::atomic<bool> stop_requested{false};

  std::mutex mu;
  std::condition_variable cv;
  // Open connections; each knows its slot.
  std::vector<wire::Conn*> conns;
  // Accepted, on the way to their loops.
  std::atomic<size_t> arriving{0};
  // The connections that have gone longest without progress in the last
  // search, oldest first, and what each was waiting for.
  enum class Waits { kRequest, kWrite, kBody };
  struct Victim {
    std::weak_ptr<wire::Conn> conn;
    int64_t since;
    Waits waits;
  };
  std::deque<Victim> victims;
  bool accepting = false;
  std::string accept_failure;

  // Bytes held in unfinished request headers over all connections.
  std::atomic<int64_t> header_bytes{0};
  std::atomic<int64_t> last_shed{0};
  // Connection memory freed since the allocator last gave memory back.
  std::atomic<int64_t> released{0};
  Clock::time_point last_trim{};

  // An event loop and the threads running it: one, plus one for each
  // request that holds a thread of it.
  struct Loop {
    asio::io_context ioc;
    std::atomic<size_t> threads{0};
    std::atomic<size_t> stuck{0};
  };

  // Thread pool.
  struct Worker {
    Loop* loop = nullptr;
    std::thread thread;
    std::atomic<bool> done{false};
    // Start of the running request in steady-clock ticks; 0 when idle.
    std::atomic<int64_t> busy_since{0};
    // The connection whose handler runs here, and whether the supervisor
    // watches its socket.
    std::mutex run_mu;
    wire::Conn* running = nullptr;
  };
  std::list<Worker> workers;  // guarded by mu
  std::thread supervisor;
  bool supervising = false;  // guarded by mu

  // Sockets of long requests, watched for the client going away.
  int watch_fd = -1;
  std::mutex watch_mu;
  std::unordered_map<uint64_t, wire::Conn*> watched;  // guarded by watch_mu
  uint64_t next_watch = 0;                           // guarded by watch_mu

  // Handlers waiting for body bytes, each holding its thread.
  std::mutex body_mu;
  std::vector<wire::Conn*> body_waits;  // guarded by body_mu

  // The stop's stages (see ServerOptions): every request's context hangs
  // off stop_ctx; stop_wake_fd turns readable once body waits must end.
  core::Context stop_ctx;
  core::Context::CancelFunc cancel_handlers;
  int stop_wake_fd = -1;
  std::atomic<bool> bodies_closed{false};
  std::atomic<bool> handlers_cancelled{false};
  std::atomic<bool> connections_cut{false};

  std::atomic<int64_t> last_limit_log{0};
  std::atomic<int64_t> last_room_log{0};
  std::atomic<int64_t> last_shed_log{0};
  std::atomic<int64_t> last_body_log{0};

  // Last, so they go first: handlers still queued hold connections, which
  // leave the registry above as they go.
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> next_loop{0};
  std::optional<asio::strand<asio::io_context::executor_type>> accept_strand;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;

  void SpawnWorkerLocked(Loop& loop);
  void RunWorker(Worker* w);
  void Supervise();
  void WatchLocked(wire::Conn* c);
  void OnWatchEvents(const epoll_event* events, int n);
  void MaybeTrim();
  static void EnterBusy();
  static void LeaveBusy();

  void DoAccept();
  void OnAccept(const error_code& ec, tcp::socket sock);
  void EndAccepting();
  std::optional<Victim> MakeRoomLocked(std::vector<std::shared_ptr<wire::Conn>>& release);
  bool BeginBodyWait(wire::Conn* c, int64_t progress);
  bool EndBodyWait(wire::Conn* c);
  void CutBodyWaitLocked(wire::Conn* c);
  void RemoveBodyWaitLocked(wire::Conn* c);
  void FindVictimsLocked();
  void ShedHeaders();
  void Remove(wire::Conn* c, int64_t freed);
  void StopInStages(std::unique_lock<std::mutex>& lock);
  void CloseBodies();
  void CancelHandlers();
  void CutConnections();
};

namespace {
thread_local Server::Impl::Worker* tl_worker = nullptr;
thread_local int tl_busy_depth = 0;
}  // namespace

namespace wire {

// kStopped: the stop ended the wait for the body.
enum class BodyFault { kNone, kFraming, kTransport, kStopped };
// What feeding the parser from the buffer came to.
enum class Fed { kDone, kNeedMore, kFraming, kStopped };
// What dropping an unread body came to so far.
enum class Drained { kDone, kMore, kFraming, kTooLarge, kGone };
enum class Written { kDone, kBlocked, kFailed };

// An answer on its way out.
struct Outgoing {
  std::string head;
  std::string body;
  size_t head_sent = 0;
  size_t body_sent = 0;
  std::shared_ptr<const Response::FileBody> file;
  off_t file_offset = 0;
  uint64_t file_left = 0;
  uint64_t sent = 0;  // bytes handed to the socket so far
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& srv, tcp::socket sock, std::string remote)
      : srv_(srv),
        sock_(std::move(sock)),
        timer_(sock_.get_executor()),
        fd_(sock_.native_handle()),
        remote_(std::move(remote)),
        // Requests hang off the connection's context, so their contexts
        // come and go on this connection's thread alone.
        ctx_(srv.stop_ctx.WithCancel().first) {
    idle_since_.store(Ticks(Clock::now()));
  }
  ~Conn() { srv_.Remove(this, 0); }

  // Starts waiting for the first request, on the connection's strand.
  void Start() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->WaitRequest(); });
  }

  // Closes the connection unless a request is running or its answer is on
  // the way; for a stop it then closes once the answer is written. Also
  // used to make room, where such a connection is simply passed over.
  void Stop() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ != Phase::kWriting) self->Close();
    });
  }

  // Closes the connection: one whose answer waits on the client, once taken
  // to make room (write_since_ set to kTaken), or any at the stop's end.
  void Evict() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // Steady-clock ticks since the connection waits between requests, in an
  // unfinished header or in its closing; 0 while it serves a request.
  std::atomic<int64_t> idle_since_{0};
  // Bytes held in an unfinished request header.
  std::atomic<int64_t> held_{0};
  // Ticks of the last progress while an answer waits on the client to take
  // it; 0 otherwise, kTaken once chosen to make room.
  std::atomic<int64_t> write_since_{0};
  static constexpr int64_t kTaken = -1;
  // Ticks of the last body bytes while the handler waits for more (or to
  // send "100 Continue"); 0 otherwise.
  std::atomic<int64_t> body_since_{0};
  size_t body_slot_ = SIZE_MAX;  // guarded by the server's body_mu
  bool body_cut_ = false;        // guarded by the server's body_mu
  // Set once the running request's body has been read (or there was none),
  // so its socket can be watched without taking request bytes.
  std::atomic<bool> watchable_{false};
  // Bytes of later requests already read from the socket by then.
  std::atomic<size_t> buffered_{0};
  size_t slot_ = SIZE_MAX;           // guarded by the server's mu
  bool watched_ = false;             // guarded by the worker's run_mu
  uint64_t watch_id_ = 0;            // guarded by the server's watch_mu
  core::Context::CancelFunc cancel_;  // called under the server's watch_mu
  int Fd() const { return fd_; }

 private:
  enum class Phase { kRequest, kHandler, kWriting, kDraining, kLingering };

  void WaitRequest();
  void OnReceived(const error_code& ec, size_t n);
  void OnReadable(const error_code& ec);
  bool ReadAvailable();
  void SetDeadline(std::optional<Clock::time_point> deadline);
  void OnTimer(const error_code& ec, uint64_t gen);
  void Process();
  bool Dispatch();
  void BeginRun(core::Context::CancelFunc cancel);
  void EndRun();
  void Fail(int status);
  bool Send();
  bool TrackWrite();
  bool EndWriteWait();
  Written WriteSome();
  void OnWritable(const error_code& ec);
  bool Answered();
  void FinishRequest();
  void DrainStep();
  Drained DrainNow();
  void Linger();
  void Close();
  void SetHeld(int64_t bytes);

  Fed FeedBody(const BodySink& sink);
  bool ReadMore();
  bool ReadBody(const BodySink& sink);
  bool AwaitClient(short events, std::optional<Clock::time_point> deadline);
  bool WriteAll(std::string_view data);
  void BuildAnswer(Response& w, bool head, bool close, bool http10_keep_alive);

  Server::Impl& srv_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  int fd_;
  std::string remote_;
  core::Context ctx_;
  std::string in_;  // received, not yet parsed
  // Takes the first bytes of a request on the event loop. A read, unlike a
  // bare wait, needs no change of the loop's interest per request.
  std::array<char, 512> first_;
  std::optional<RequestParser> parser_;
  size_t header_taken_ = 0;  // header bytes the parser has taken so far
  bool served_one_ = false;
  bool request_started_ = false;
  Clock::time_point request_start_;
  bool continue_sent_ = false;
  BodyFault body_fault_ = BodyFault::kNone;
  uint64_t body_received_ = 0;
  Clock::duration body_waited_{};
  Clock::time_point body_progress_;
  uint64_t drained_ = 0;
  Phase phase_ = Phase::kRequest;
  Clock::time_point phase_until_;  // end of draining or lingering
  Outgoing out_;
  bool close_after_ = false;
  bool drain_after_ = false;
  // While the answer waits on the client: since when, its last progress,
  // and what it had been given and had taken by then.
  bool write_waiting_ = false;
  Clock::time_point write_start_;
  Clock::time_point write_progress_;
  int64_t acked_start_ = 0;
  int64_t acked_mark_ = 0;
  uint64_t sent_mark_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timer_armed_ = false;
  uint64_t timer_gen_ = 0;
  bool closed_ = false;
};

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
  if (!request_started_) {
    request_started_ = true;
    request_start_ = Clock::now();
  }
  in_.append(first_.data(), n);
  if (n == first_.size() && !ReadAvailable()) return;
  Process();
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
    if (!request_started_) {
      request_started_ = true;
      request_start_ = Clock::now();
    }
    in_.append(buf.data(), size_t(n));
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

void Conn::SetHeld(int64_t bytes) {
  int64_t before = held_.exchange(bytes, std::memory_order_relaxed);
  if (before != bytes) srv_.header_bytes.fetch_add(bytes - before, std::memory_order_relaxed);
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
      SetHeld(int64_t(header_taken_ + in_.capacity()));
      if (srv_.header_bytes.load(std::memory_order_relaxed) > int64_t(srv_.options.max_header_bytes_total)) {
        srv_.ShedHeaders();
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
    if (!Dispatch()) return;
  }
}

void Conn::BeginRun(core::Context::CancelFunc cancel) {
  cancel_ = std::move(cancel);
  if (Server::Impl::Worker* w = tl_worker) {
    std::lock_guard lock(w->run_mu);
    w->running = this;
  }
}

void Conn::EndRun() {
  bool watched = false;
  if (Server::Impl::Worker* w = tl_worker) {
    std::lock_guard lock(w->run_mu);
    w->running = nullptr;
    watched = watched_;
    watched_ = false;
  }
  if (watched) {
    std::lock_guard lock(srv_.watch_mu);
    ::epoll_ctl(srv_.watch_fd, EPOLL_CTL_DEL, fd_, nullptr);
    srv_.watched.erase(watch_id_);
  }
  // The request is over: whatever it started hears so.
  core::Context::CancelFunc cancel = std::move(cancel_);
  cancel_ = nullptr;
  if (cancel) cancel();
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
  idle_since_.store(0, std::memory_order_relaxed);
  SetHeld(0);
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
    body_progress_ = Clock::now();
  }
  buffered_.store(in_.size(), std::memory_order_relaxed);
  watchable_.store(!has_body, std::memory_order_release);

  auto [ctx, cancel] = ctx_.WithCancel();
  req->SetContext(ctx);
  Response w;
  srv_.EnterBusy();
  BeginRun(std::move(cancel));
  try {
    srv_.handler(w, *req);
  } catch (const std::exception& e) {
    core::Logf("http: handler failed for {} {}: {}", p.method, req->Path(), e.what());
    if (!w.HeaderWritten()) Error(w, "Internal Server Error", 500);
  } catch (...) {
    core::Logf("http: handler failed for {} {}", p.method, req->Path());
    if (!w.HeaderWritten()) Error(w, "Internal Server Error", 500);
  }
  EndRun();
  srv_.LeaveBusy();
  // The stop cut the body off, or cancelled the handler, which then
  // failed: the client hears that the server is going, not of a fault.
  if (body_fault_ == BodyFault::kStopped ||
      (w.Status() >= 500 && srv_.handlers_cancelled.load())) {
    Fail(503);
    return false;
  }

  bool close = w.ClosesConnection() || !p.keep_alive() || srv_.stop_requested.load();
  bool drain = false;
  if (has_body && !p.is_done() && body_fault_ == BodyFault::kNone) {
    // The answer goes out at once. A small unread body is then dropped on
    // the event loop so the connection can carry the next request; a large
    // one, or one the client holds back until it hears "100 Continue",
    // closes it instead. What has already arrived is looked at first, so a
    // malformed body is still answered as such.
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
            body_fault_ = BodyFault::kFraming;
            break;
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
  if (body_fault_ == BodyFault::kFraming) {
    Fail(400);
    return false;
  }
  if (has_body && !p.is_done() && !drain) close = true;
  if (close) drain = false;

  bool http10_keep_alive = p.version == 10 && !close;
  close_after_ = close;
  drain_after_ = drain;
  BuildAnswer(w, p.method == "HEAD", close, http10_keep_alive);
  return Send();
}

void Conn::Fail(int status) {
  std::string body = fmt::format("{} {}", status, StatusText(status));
  out_ = Outgoing{};
  out_.head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
  idle_since_.store(0, std::memory_order_relaxed);
  SetHeld(0);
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
  switch (WriteSome()) {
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
  if (srv_.connections_cut.load() || !TrackWrite()) {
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
// nothing.
bool Conn::TrackWrite() {
  const ServerOptions& o = srv_.options;
  Clock::time_point now = Clock::now();
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) queued = 0;
  int64_t acked = int64_t(out_.sent) - queued;
  if (!write_waiting_) {
    write_waiting_ = true;
    write_start_ = write_progress_ = now;
    acked_start_ = acked_mark_ = acked;
    sent_mark_ = out_.sent;
  } else if (acked > acked_mark_ || out_.sent > sent_mark_) {
    write_progress_ = now;
    acked_mark_ = std::max(acked_mark_, acked);
    sent_mark_ = out_.sent;
  }
  if (write_since_.exchange(Ticks(write_progress_), std::memory_order_relaxed) == kTaken) return false;
  std::optional<Clock::time_point> deadline;
  if (o.write_timeout.count() > 0) Earliest(deadline, write_progress_ + o.write_timeout);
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
  if (!write_waiting_) return true;
  write_waiting_ = false;
  return write_since_.exchange(0, std::memory_order_relaxed) != kTaken;
}

void Conn::OnWritable(const error_code& ec) {
  if (closed_) return;
  if (ec) {
    Close();
    return;
  }
  if (Send()) Process();
}

Written Conn::WriteSome() {
  Outgoing& o = out_;
  while (o.head_sent < o.head.size() || o.body_sent < o.body.size()) {
    iovec iov[2];
    int count = 0;
    if (o.head_sent < o.head.size()) iov[count++] = {o.head.data() + o.head_sent, o.head.size() - o.head_sent};
    if (o.body_sent < o.body.size()) iov[count++] = {o.body.data() + o.body_sent, o.body.size() - o.body_sent};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = size_t(count);
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (o.file_left > 0 ? MSG_MORE : 0);
    ssize_t n = ::sendmsg(fd_, &msg, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Written::kBlocked;
      return Written::kFailed;
    }
    o.sent += uint64_t(n);
    size_t left = size_t(n);
    size_t h = std::min(left, o.head.size() - o.head_sent);
    o.head_sent += h;
    o.body_sent += left - h;
  }
  while (o.file_left > 0) {
    ssize_t n = ::sendfile(fd_, o.file->fd, &o.file_offset, size_t(std::min<uint64_t>(o.file_left, 1 << 30)));
    if (n > 0) {
      o.file_left -= uint64_t(n);
      o.sent += uint64_t(n);
      continue;
    }
    if (n == 0) return Written::kFailed;  // the file shrank: the stated length cannot be kept
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Written::kBlocked;
    return Written::kFailed;
  }
  return Written::kDone;
}

// The answer is out: close, drop the unread body, or go on.
bool Conn::Answered() {
  out_ = Outgoing{};
  if (close_after_ || srv_.stop_requested) {
    Linger();
    return false;
  }
  if (drain_after_) {
    // The rest of the body is awaited on the loop; what arrived meanwhile
    // shows as readable at once.
    phase_ = Phase::kDraining;
    phase_until_ = Clock::now() + kDrainTime;
    idle_since_.store(Ticks(Clock::now()), std::memory_order_relaxed);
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
  idle_since_.store(Ticks(Clock::now()), std::memory_order_relaxed);
  if (in_.capacity() > kKeepBuffer) {
    int64_t before = int64_t(in_.capacity());
    std::string(in_).swap(in_);
    srv_.released.fetch_add(before - int64_t(in_.capacity()), std::memory_order_relaxed);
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
Drained Conn::DrainNow() {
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
  srv_.released.fetch_add(int64_t(in_.capacity()), std::memory_order_relaxed);
  std::string().swap(in_);
  parser_.reset();
  SetHeld(0);
  phase_ = Phase::kLingering;
  phase_until_ = Clock::now() + kLinger;
  idle_since_.store(Ticks(Clock::now()), std::memory_order_relaxed);
  // A stop lingers too (the client may still be sending a body the stop
  // cut off), until it cuts every connection.
  if (srv_.connections_cut.load()) {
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
  SetHeld(0);
  out_ = Outgoing{};
  srv_.Remove(this, kConnCost + int64_t(in_.capacity()));
}

// Feeds the buffered body bytes to the sink through the parser.
Fed Conn::FeedBody(const BodySink& sink) {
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
    if (srv_.bodies_closed.load()) return false;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      in_.append(buf.data(), size_t(n));
      body_received_ += uint64_t(n);
      body_progress_ = Clock::now();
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
    return srv_.bodies_closed.load() ? BodyFault::kStopped : BodyFault::kTransport;
  };
  if (p.expect_continue && p.version == 11 && !continue_sent_) {
    // A body the stop will not wait for is not asked for.
    if (srv_.bodies_closed.load()) {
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
        buffered_.store(in_.size(), std::memory_order_relaxed);
        watchable_.store(true, std::memory_order_release);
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
  if (!srv_.BeginBodyWait(this, Ticks(body_progress_))) return false;
  bool ready = WaitReady(fd_, events, deadline, srv_.stop_wake_fd);
  return srv_.EndBodyWait(this) && ready;
}

// A short write from the handler's thread (the interim "100 Continue").
bool Conn::WriteAll(std::string_view data) {
  auto deadline = srv_.options.write_timeout.count() > 0
                      ? std::optional(Clock::now() + srv_.options.write_timeout)
                      : std::nullopt;
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!AwaitClient(POLLOUT, deadline)) return false;
  }
  return true;
}

void Conn::BuildAnswer(Response& w, bool head, bool close, bool http10_keep_alive) {
  int status = w.Status();
  bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
  std::shared_ptr<const Response::FileBody> file = w.SharedFile();
  out_ = Outgoing{};
  std::string body;
  if (!bodiless && !file) body = w.TakeBody();
  uint64_t length = file ? file->length : body.size();

  std::string& out = out_.head;
  out.reserve(256);
  std::string_view text = StatusText(status);
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {:03d} {}\r\n", status, text);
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
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", length);
  }
  if (close) {
    out += "Connection: close\r\n";
  } else if (http10_keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";

  if (head || bodiless || length == 0) return;
  if (!file) {
    // Header and body leave in one write.
    out_.body = std::move(body);
    return;
  }
  if (length <= kInlineFile) {
    out_.body = w.Body();
    if (out_.body.size() != length) {
      // The file changed under us: the stated length cannot be kept.
      out_.body.clear();
      close_after_ = true;
    }
    return;
  }
  out_.file = std::move(file);
  out_.file_offset = off_t(out_.file->offset);
  out_.file_left = length;
}

}  // namespace wire

void Server::Impl::EnterBusy() {
  if (tl_busy_depth++ == 0 && tl_worker != nullptr) {
    tl_worker->busy_since.store(Ticks(Clock::now()), std::memory_order_relaxed);
  }
}

void Server::Impl::LeaveBusy() {
  if (--tl_busy_depth == 0 && tl_worker != nullptr) {
    tl_worker->busy_since.store(0, std::memory_order_relaxed);
  }
}

void Server::Impl::SpawnWorkerLocked(Loop& loop) {
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
  Worker& w = workers.emplace_back();
  w.loop = &loop;
  ++loop.threads;
  try {
    w.thread = std::thread([this, &w] { RunWorker(&w); });
  } catch (const std::system_error& e) {
    --loop.threads;
    workers.pop_back();
    core::Logf("http: cannot start a request thread: {}", e.what());
  }
}

void Server::Impl::RunWorker(Worker* w) {
  tl_worker = w;
  Loop& loop = *w->loop;
  while (!loop.ioc.stopped()) {
    loop.ioc.run_one_for(kRecheckAfter);
    // A thread beyond the loop's one and the requests that hold theirs
    // leaves at once, busy or not: every thread more waiting on the
    // loop costs each request hand-offs between threads.
    if (!loop.ioc.stopped() && loop.threads.load() > 1 + loop.stuck.load()) {
      std::lock_guard lock(mu);
      if (loop.threads.load() > 1 + loop.stuck.load()) {
        --loop.threads;
        break;
      }
    }
  }
  w->done.store(true);
}

// Starts watching the socket of a long request for the client going away:
// only a close is asked for, so pipelined bytes stay where they are.
void Server::Impl::WatchLocked(wire::Conn* c) {
  std::lock_guard lock(watch_mu);
  uint64_t id = ++next_watch;
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(watch_fd, EPOLL_CTL_ADD, c->Fd(), &ev) != 0) return;
  watched.emplace(id, c);
  c->watch_id_ = id;
  c->watched_ = true;
}

// A watched client closed its side or reset the connection. A reset is
// always taken as gone. An end of its sending side looks the same whether
// the client closed the connection or only half-closed it to wait for the
// answer: it is taken as gone (a long request for nobody must not run on)
// unless bytes of a later request are waiting, read or not, for then the
// client has more to ask and waits for answers; such a connection is
// watched on for a reset only.
void Server::Impl::OnWatchEvents(const epoll_event* events, int n) {
  std::lock_guard lock(watch_mu);
  for (int i = 0; i < n; ++i) {
    auto it = watched.find(events[i].data.u64);
    if (it == watched.end()) continue;
    wire::Conn* c = it->second;
    bool gone = (events[i].events & (EPOLLHUP | EPOLLERR)) != 0;
    if (!gone) {
      int unread = 0;
      gone = c->buffered_.load(std::memory_order_relaxed) == 0 &&
             (::ioctl(c->Fd(), FIONREAD, &unread) != 0 || unread <= 0);
    }
    if (gone) {
      if (c->cancel_) c->cancel_();
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLONESHOT;  // hang-ups and errors only
    ev.data.u64 = events[i].data.u64;
    ::epoll_ctl(watch_fd, EPOLL_CTL_MOD, c->Fd(), &ev);
  }
}

// Gives freed memory back to the system once enough connection memory was
// freed, so a flood's peak does not stay resident.
void Server::Impl::MaybeTrim() {
  if (released.load(std::memory_order_relaxed) < kTrimAfter) return;
  Clock::time_point now = Clock::now();
  if (now - last_trim < std::chrono::seconds(1)) return;
  last_trim = now;
  released.store(0, std::memory_order_relaxed);
  ::malloc_trim(0);
}

// Keeps a thread of every loop free of long requests and watches the
// sockets of those requests.
void Server::Impl::Supervise() {
  std::array<epoll_event, 64> events;
  while (true) {
    int n = ::epoll_wait(watch_fd, events.data(), int(events.size()),
                         int(std::chrono::duration_cast<std::chrono::milliseconds>(kStuckAfter).count()));
    if (n > 0) OnWatchEvents(events.data(), n);
    {
      std::lock_guard lock(mu);
      if (!supervising) break;
      int64_t now = Ticks(Clock::now());
      int64_t limit = Ticks(std::chrono::duration_cast<Clock::duration>(kStuckAfter));
      std::unordered_map<Loop*, std::pair<size_t, size_t>> counts;  // live, held
      for (Worker& w : workers) {
        if (w.done.load()) continue;
        auto& [live, held] = counts[w.loop];
        ++live;
        int64_t since = w.busy_since.load(std::memory_order_relaxed);
        if (since == 0 || now - since <= limit) continue;
        ++held;
        std::lock_guard run_lock(w.run_mu);
        wire::Conn* c = w.running;
        if (c != nullptr && !c->watched_ && c->watchable_.load(std::memory_order_acquire)) WatchLocked(c);
      }
      for (auto& loop : loops) {
        auto [live, held] = counts[loop.get()];
        loop->stuck.store(held);
        if (live <= held) SpawnWorkerLocked(*loop);
      }
    }
    MaybeTrim();
  }
}

void Server::Impl::DoAccept() {
  Loop& loop = *loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()];
  acceptor->async_accept(asio::make_strand(loop.ioc), [this](const error_code& ec, tcp::socket sock) {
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

// The connections that have gone longest without progress while waiting
// on their clients, oldest first, as candidates to close.
void Server::Impl::FindVictimsLocked() {
  struct Found {
    int64_t since;
    Waits waits;
    wire::Conn* conn;
  };
  std::vector<Found> found;
  for (wire::Conn* c : conns) {
    if (int64_t since = c->idle_since_.load(std::memory_order_relaxed); since != 0) {
      found.push_back({since, Waits::kRequest, c});
    } else if (since = c->write_since_.load(std::memory_order_relaxed); since > 0) {
      found.push_back({since, Waits::kWrite, c});
    } else if (since = c->body_since_.load(std::memory_order_relaxed); since != 0) {
      found.push_back({since, Waits::kBody, c});
    }
  }
  size_t take = std::min(found.size(), kEvictBatch);
  std::partial_sort(found.begin(), found.begin() + ptrdiff_t(take), found.end(),
                    [](const Found& a, const Found& b) { return a.since < b.since; });
  victims.clear();
  for (size_t i = 0; i < take; ++i) {
    victims.push_back({found[i].conn->weak_from_this(), found[i].since, found[i].waits});
  }
}

// The connection that has gone longest without progress, taken to be
// closed so a new one fits (a body wait is cut off at once); none when
// every connection runs a handler that waits on nothing from its client.
// Connections looked at and passed over go to `release`, to be let go
// outside the lock.
std::optional<Server::Impl::Victim> Server::Impl::MakeRoomLocked(
    std::vector<std::shared_ptr<wire::Conn>>& release) {
  for (int pass = 0; pass < 2; ++pass) {
    while (!victims.empty()) {
      Victim v = victims.front();
      victims.pop_front();
      auto c = v.conn.lock();
      if (!c) continue;
      // Taken only while it still waits as it did when found.
      int64_t since = v.since;
      bool taken = false;
      switch (v.waits) {
        case Waits::kRequest:
          taken = c->idle_since_.compare_exchange_strong(since, 0);
          break;
        case Waits::kWrite:
          taken = c->write_since_.compare_exchange_strong(since, wire::Conn::kTaken);
          break;
        case Waits::kBody: {
          std::lock_guard lock(body_mu);
          taken = !c->body_cut_ && c->body_since_.load(std::memory_order_relaxed) == since;
          if (taken) CutBodyWaitLocked(c.get());
          break;
        }
      }
      release.push_back(c);
      if (taken) return v;
    }
    if (pass == 0) FindVictimsLocked();
  }
  return std::nullopt;
}

// A handler is about to wait for its client; false when it must not, as
// its wait was cut off. Past the most waits allowed, the one that has gone
// longest without progress is cut off, which may be this one.
bool Server::Impl::BeginBodyWait(wire::Conn* c, int64_t progress) {
  bool cut_one = false;
  bool ok = false;
  {
    std::lock_guard lock(body_mu);
    if (c->body_cut_ || bodies_closed.load()) return false;
    c->body_since_.store(progress, std::memory_order_relaxed);
    c->body_slot_ = body_waits.size();
    body_waits.push_back(c);
    if (options.max_body_waits > 0 && body_waits.size() > options.max_body_waits) {
      auto oldest = std::min_element(body_waits.begin(), body_waits.end(), [](wire::Conn* a, wire::Conn* b) {
        return a->body_since_.load(std::memory_order_relaxed) < b->body_since_.load(std::memory_order_relaxed);
      });
      CutBodyWaitLocked(*oldest);
      cut_one = true;
    }
    ok = !c->body_cut_;
  }
  if (cut_one) {
    LogRarely(last_body_log, "http: {} requests wait for their bodies; cutting off the clients "
              "that have gone longest without sending",
              options.max_body_waits);
  }
  return ok;
}

// The wait is over; false when it was cut off meanwhile.
bool Server::Impl::EndBodyWait(wire::Conn* c) {
  std::lock_guard lock(body_mu);
  if (c->body_cut_) return false;
  RemoveBodyWaitLocked(c);
  return true;
}

// Ends the connection under a waiting handler: its wait wakes and its read
// fails. The socket stays open until the handler has left its wait, which
// needs body_mu.
void Server::Impl::CutBodyWaitLocked(wire::Conn* c) {
  c->body_cut_ = true;
  ::shutdown(c->Fd(), SHUT_RDWR);
  RemoveBodyWaitLocked(c);
}

void Server::Impl::RemoveBodyWaitLocked(wire::Conn* c) {
  wire::Conn* last = body_waits.back();
  body_waits[c->body_slot_] = last;
  last->body_slot_ = c->body_slot_;
  body_waits.pop_back();
  c->body_slot_ = SIZE_MAX;
  c->body_since_.store(0, std::memory_order_relaxed);
}

// Unfinished headers hold more than allowed: closes the connections whose
// headers have waited longest until a quarter of the allowance is free.
void Server::Impl::ShedHeaders() {
  int64_t now = Ticks(Clock::now());
  int64_t last = last_shed.load();
  if (now - last < Ticks(std::chrono::duration_cast<Clock::duration>(kShedEvery))) return;
  if (!last_shed.compare_exchange_strong(last, now)) return;
  std::vector<std::tuple<int64_t, int64_t, wire::Conn*>> held;
  std::vector<std::shared_ptr<wire::Conn>> shed;
  {
    std::lock_guard lock(mu);
    for (wire::Conn* c : conns) {
      int64_t bytes = c->held_.load(std::memory_order_relaxed);
      int64_t since = c->idle_since_.load(std::memory_order_relaxed);
      if (bytes > 0 && since != 0) held.emplace_back(since, bytes, c);
    }
    std::sort(held.begin(), held.end());
    int64_t total = header_bytes.load();
    const int64_t target = int64_t(options.max_header_bytes_total) / 4 * 3;
    for (auto& [since, bytes, c] : held) {
      if (total <= target) break;
      int64_t expect = since;
      if (!c->idle_since_.compare_exchange_strong(expect, 0)) continue;
      if (auto sp = c->weak_from_this().lock()) {
        shed.push_back(std::move(sp));
        total -= bytes;
      }
    }
  }
  for (auto& c : shed) c->Stop();
  LogRarely(last_shed_log, "http: unfinished request headers hold more than {} bytes; closing "
            "the connections that have waited longest",
            options.max_header_bytes_total);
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
    for (wire::Conn* c : conns) {
      if (auto sp = c->weak_from_this().lock()) sp->Stop();
    }
    return;
  }
  bool full = false;
  std::optional<Victim> victim;
  std::vector<std::shared_ptr<wire::Conn>> release;
  {
    std::lock_guard lock(mu);
    if (conns.size() + arriving.load() >= options.max_connections) {
      full = true;
      victim = MakeRoomLocked(release);
    }
  }
  bool room = victim.has_value();
  if (victim) {
    if (auto c = victim->conn.lock()) {
      if (victim->waits == Waits::kRequest) c->Stop();
      if (victim->waits == Waits::kWrite) c->Evict();
    }
  }
  victim.reset();
  release.clear();
  if (full && !room) {
    error_code ignored;
    sock.close(ignored);
    LogRarely(last_limit_log, "http: {} connections are open and busy; closing new connections",
              options.max_connections);
    DoAccept();
    return;
  }
  if (full) {
    LogRarely(last_room_log, "http: {} connections are open; closing those that have gone "
              "longest without progress to make room",
              options.max_connections);
  }
  error_code opt_ec;
  sock.set_option(tcp::no_delay(true), opt_ec);
  sock.non_blocking(true, opt_ec);
  std::string remote;
  auto ep = sock.remote_endpoint(opt_ec);
  if (!opt_ec) remote = JoinHostPort(ep.address().to_string(), ep.port());
  // The connection is made on its own loop's thread, so its memory comes
  // from that thread's arena: made here, it would sit among the socket
  // records that the event loop keeps for reuse, and pin their pages after
  // a flood.
  arriving.fetch_add(1);
  auto ex = sock.get_executor();
  asio::post(ex, [this, sock = std::move(sock), remote = std::move(remote)]() mutable {
    auto conn = std::make_shared<wire::Conn>(*this, std::move(sock), std::move(remote));
    {
      // Counted as arriving until it is counted among the connections, so
      // the limit never misses it.
      std::lock_guard lock(mu);
      arriving.fetch_sub(1);
      if (stop_requested) return;  // closed as it goes
      conn->slot_ = conns.size();
      conns.push_back(conn.get());
    }
    conn->Start();
  });
  DoAccept();
}

void Server::Impl::Remove(wire::Conn* c, int64_t freed) {
  if (freed > 0) released.fetch_add(freed, std::memory_order_relaxed);
  std::lock_guard lock(mu);
  if (c->slot_ == SIZE_MAX) return;
  wire::Conn* last = conns.back();
  conns[c->slot_] = last;
  last->slot_ = c->slot_;
  conns.pop_back();
  c->slot_ = SIZE_MAX;
  if (conns.empty()) cv.notify_all();
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  unsigned hw = std::thread::hardware_concurrency();
  size_t loops = std::clamp<size_t>(hw == 0 ? 2 : hw, 2, 16);
  for (size_t i = 0; i < loops; ++i) impl_->loops.push_back(std::make_unique<Impl::Loop>());
  impl_->accept_strand.emplace(asio::make_strand(impl_->loops.front()->ioc));
  impl_->accept_retry.emplace(*impl_->accept_strand);
  impl_->watch_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl_->watch_fd < 0) throw core::Error(fmt::format("http: epoll: {}", std::strerror(errno)));
  impl_->stop_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->stop_wake_fd < 0) throw core::Error(fmt::format("http: eventfd: {}", std::strerror(errno)));
  std::tie(impl_->stop_ctx, impl_->cancel_handlers) = impl_->options.base_context.WithCancel();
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
    tcp::resolver resolver(impl_->loops.front()->ioc);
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
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& loop : s.loops) guards.push_back(asio::make_work_guard(loop->ioc));
  asio::post(*s.accept_strand, [&s] {
    if (s.stop_requested || !s.acceptor->is_open()) {
      s.EndAccepting();
    } else {
      s.DoAccept();
    }
  });
  {
    std::lock_guard lock(s.mu);
    for (auto& loop : s.loops) s.SpawnWorkerLocked(*loop);
    s.supervising = true;
  }
  s.supervisor = std::thread([&s] { s.Supervise(); });
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.stop_requested.load(); });
    s.StopInStages(lock);
    s.supervising = false;
    s.cv.notify_all();
  }
  s.supervisor.join();
  guards.clear();
  for (auto& loop : s.loops) loop->ioc.stop();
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

// Waits, from the stop, until nothing is left, taking the stop's steps at
// their times (see ServerOptions); `lock` holds mu.
void Server::Impl::StopInStages(std::unique_lock<std::mutex>& lock) {
  auto finished = [this] { return !accepting && conns.empty(); };
  const Clock::time_point from = Clock::now();
  const Clock::time_point cancel_at = from + options.stop_grace;
  const Clock::time_point bodies_at = from + std::min(options.stop_body_grace, options.stop_grace);
  const std::pair<Clock::time_point, void (Impl::*)()> steps[] = {
      {bodies_at, &Impl::CloseBodies},
      {cancel_at, &Impl::CancelHandlers},
      {cancel_at + kStopWriteGrace, &Impl::CutConnections},
  };
  for (const auto& [at, step] : steps) {
    if (cv.wait_until(lock, at, finished)) return;
    lock.unlock();
    (this->*step)();
    lock.lock();
  }
  cv.wait(lock, finished);
}

// Handlers waiting for body bytes stop waiting, and no more waits begin.
void Server::Impl::CloseBodies() {
  size_t waiting = 0;
  {
    std::lock_guard lock(body_mu);
    bodies_closed = true;
    waiting = body_waits.size();
  }
  uint64_t one = 1;
  if (::write(stop_wake_fd, &one, sizeof one) < 0) {
    core::Logf("http: cannot wake the requests waiting for their bodies: {}", std::strerror(errno));
  }
  if (waiting > 0) {
    core::Logf("http: stopping: {} requests still waiting for their bodies are answered 503", waiting);
  }
}

void Server::Impl::CancelHandlers() {
  size_t running = 0;
  {
    std::lock_guard lock(mu);
    for (const Worker& w : workers) {
      if (!w.done.load() && w.busy_since.load(std::memory_order_relaxed) != 0) ++running;
    }
  }
  handlers_cancelled = true;
  if (running > 0) {
    core::Logf("http: stopping: {} requests still running after {} ms are cancelled", running,
               options.stop_grace.count());
  }
  cancel_handlers();
}

// Closes every connection; one whose handler still runs closes once it has
// returned, its answer going out only as far as the socket takes it.
void Server::Impl::CutConnections() {
  connections_cut = true;
  std::lock_guard lock(mu);
  if (!conns.empty()) core::Logf("http: stopping: closing {} connections still open", conns.size());
  for (wire::Conn* c : conns) {
    if (auto sp = c->weak_from_this().lock()) sp->Evict();
  }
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
  for (wire::Conn* c : s.conns) {
    if (auto sp = c->weak_from_this().lock()) sp->Stop();
  }
  s.cv.notify_all();
}

}  // namespace httpserver
