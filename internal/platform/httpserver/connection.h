// One connection's state machine: request header, dispatch, answer, drop of
// an unread body, linger before the close. It lives on its strand and no
// thread waits on its client: the header is read, the answer written and an
// unread body dropped on the event loop. Once a header is complete the
// request runs on the thread that read it; the answer goes out as far as
// the socket takes it, and the rest follows on the event loop. The body is
// read by the handler through its own cap, straight from the socket, so
// nothing is buffered past one read; a handler waiting for body bytes holds
// its thread, so admission bounds such waits.
// Every byte moved, either way, is stamped on the connection's progress
// record, and so is the kernel's send queue draining; admission ranks
// connections by that record alone. Once the record is taken, the
// connection closes at its next step.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/platform/core/context.h"
#include "internal/platform/httpserver/admission.h"
#include "internal/platform/httpserver/answer.h"
#include "internal/platform/httpserver/handler.h"
#include "internal/platform/httpserver/parser.h"
#include "internal/platform/httpserver/progress.h"
#include "internal/platform/httpserver/server.h"
#include "internal/platform/httpserver/workers.h"

namespace httpserver::wire {

// How far a stop has gone (see ServerOptions); the server moves it on.
struct StopStages {
  std::atomic<bool> requested{false};
  // Waits for body bytes end, and none begin.
  std::atomic<bool> bodies_closed{false};
  // The handlers' contexts are cancelled.
  std::atomic<bool> handlers_cancelled{false};
  // Every connection closes.
  std::atomic<bool> connections_cut{false};
  // Readable once waits for body bytes must end.
  int wake_fd = -1;
  // Parent of every request's context, cancelled with the handlers.
  core::Context ctx;
};

// What every connection of a server shares.
struct Shared {
  const ServerOptions& options;
  const Handler& handler;
  const StopStages& stop;
  Admission& admission;
  Workers& workers;
};

class Conn final : public Member, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Shared& srv, boost::asio::ip::tcp::socket sock, std::string remote);
  ~Conn() override;

  // Joins admission and starts waiting for the first request, on the
  // connection's strand; closes at once when admission is stopping.
  void Start();
  void Expel() override;
  // Closes the connection unless a request is running or its answer is on
  // the way; for a stop it then closes once the answer is written.
  void Stop() override;

 private:
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;
  enum class Phase { kRequest, kHandler, kWriting, kDraining, kLingering };
  // kStopped: the stop ended the wait for the body.
  enum class BodyFault { kNone, kFraming, kTransport, kStopped };
  // What feeding the parser from the buffer came to.
  enum class Fed { kDone, kNeedMore, kFraming, kStopped };
  // What dropping an unread body came to so far.
  enum class Drained { kDone, kMore, kFraming, kTooLarge, kGone };

  void WaitRequest();
  void OnReceived(const error_code& ec, size_t n);
  void OnReadable(const error_code& ec);
  bool Received(const char* data, size_t n);
  bool ReadAvailable();
  void SetDeadline(std::optional<Clock::time_point> deadline);
  void OnTimer(const error_code& ec, uint64_t gen);
  void Process();
  bool Dispatch();
  void RunHandler(Request& req, Response& w);
  void Fail(int status);
  bool Send();
  bool TrackWrite();
  bool EndWriteWait();
  void OnWritable(const error_code& ec);
  bool Answered();
  void FinishRequest();
  void DrainStep();
  Drained DrainNow();
  void Linger();
  void Close();
  void Hold(int64_t bytes) { srv_.admission.Hold(progress_, bytes); }

  Fed FeedBody(const BodySink& sink);
  bool ReadMore();
  bool ReadBody(const BodySink& sink);
  bool AwaitClient(short events, std::optional<Clock::time_point> deadline);
  bool WriteAll(std::string_view data);

  Shared& srv_;
  boost::asio::ip::tcp::socket sock_;
  boost::asio::steady_timer timer_;
  int fd_;
  std::string remote_;
  core::Context ctx_;
  Progress progress_;
  Run run_;
  std::optional<uint32_t> seat_;  // while admitted
  core::Context::CancelFunc cancel_;  // the running request's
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
  uint64_t drained_ = 0;
  Phase phase_ = Phase::kRequest;
  Clock::time_point phase_until_;  // end of draining or lingering
  Outgoing out_;
  bool close_after_ = false;
  bool drain_after_ = false;
  // While the answer waits on the client: since when, and what the client
  // had acknowledged by then and at its last progress.
  bool write_waiting_ = false;
  Clock::time_point write_start_;
  uint64_t acked_start_ = 0;
  uint64_t acked_mark_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timer_armed_ = false;
  uint64_t timer_gen_ = 0;
  bool closed_ = false;
};

}  // namespace httpserver::wire
