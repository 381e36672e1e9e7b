/*
 * Keeps AGY CLI children alive between calls, so that calls with the same key and signature reuse
 * a child that is already started and checked. Complete looks the session up under the manager's
 * mu_, then hands the request over through the session's offered slot. A detached task per session
 * takes it, starts the child for the first request, runs the exchange on a further thread and
 * posts the reply under the session's mu. Where both locks are held, mu_ is taken first, so code
 * holding a session's mu releases it before calling Remove.
 */
#include "platform/ai/agy_session.h"

#include <optional>
#include <thread>

#include "internal/platform/core/log.h"

namespace ai {
namespace {

using Clock = std::chrono::steady_clock;

core::Error Unavailable(std::string_view detail) {
  return KindError(ErrModelUnavailable, detail);
}
core::Error Output(std::string_view detail) {
  return KindError(ErrModelOutput, detail);
}

// Shared by the caller and the session task. The flags go from false to true under the session's
// mu, and output and error are filled in before replied is set.
struct Request {
  core::Context ctx;
  std::string prompt;
  bool taken = false;
  bool replied = false;
  std::string output;
  std::optional<core::Error> error;
};

}  // namespace

struct AGYSessionManager::Session {
  std::string key;
  std::string signature;
  std::string model;
  AGYPrepared prepared;

  // Owned by the session task.
  std::unique_ptr<AGYChild> child;
  std::optional<AGYAdmission> admission;
  bool verified = false;
  // Makes a second finish() a no-op: process calls it on a stop or an ended context, and Run calls
  // it again on its way out.
  bool finished = false;

  // The hand-over point and the signals, under `mu`.
  std::mutex mu;
  std::condition_variable cv;
  // A single slot: callers wait until it is null before placing their own request.
  std::shared_ptr<Request> offered;
  bool stop = false;
  bool done = false;

  // Under the manager's lock.
  bool busy = false;
  // Callers between FindOrCreate and the end of Use. Above zero it prevents eviction for room,
  // even before a request is offered; a changed signature still retires the session.
  int users = 0;
  Clock::time_point last_used;

  void Stop() {
    std::lock_guard g(mu);
    stop = true;
    cv.notify_all();
  }
  void WaitDone() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

namespace {

using Session = AGYSessionManager::Session;

// Waits on the session's signal until `pred()` or the context ends.
template <class Pred>
void WaitSession(Session& s, std::unique_lock<std::mutex>& lock,
                 const core::Context& ctx, Pred pred) {
  // Steps of at most 100 ms let an expired deadline be noticed without a signal; a deadline 30 ms
  // away shortens the step to 30 ms. This can return with pred() false, so callers must check
  // again why it ended.
  while (!pred() && !ctx.Done()) {
    auto step = Clock::now() + std::chrono::milliseconds(100);
    if (auto d = ctx.Deadline(); d && *d < step) step = *d;
    s.cv.wait_until(lock, step);
  }
}

// Wakes the session's waiters when the context is cancelled.
std::stop_callback<std::function<void()>> WakeOnCancel(Session& s,
                                                       const core::Context& ctx) {
  // Create this before locking s.mu: with an already cancelled context the callback runs inside
  // the constructor and takes that lock. Release the lock before destroying it too, since the
  // destructor waits for a callback running on another thread.
  return std::stop_callback<std::function<void()>>(
      ctx.StopToken(), std::function<void()>([&s] {
        std::lock_guard g(s.mu);
        s.cv.notify_all();
      }));
}

// One request on a started session: the connection check first when not yet
// verified, then the prompt; one byte counter for the whole call.
std::string SessionExchange(Session& s, const std::string& prompt) {
  AGYStreams& streams = s.child->Streams();
  size_t counted = 0;
  auto next = [&]() -> AGYStreamEvent {
    std::optional<std::string> line = streams.ReadLine();
    if (!line) throw Output("AGY output ended");
    // The added 1 is the line feed, so a lone line of 4194303 bytes just fits the 4 MiB budget.
    // The connection check and the first prompt share one budget; a later request starts from
    // zero.
    counted += line->size() + 1;
    if (counted > kAGYMaxLine) throw Output("AGY output too large");
    return ParseAGYEvent(*line);
  };
  if (!s.verified) {
    streams.WriteMessage(kAGYConnectionCheck);
    bool init_accepted = false;
    while (!s.verified) {
      AGYStreamEvent ev = next();
      // One valid init must precede the check's result, and a second init is refused like an
      // invalid one. Other events are skipped but still counted.
      if (ev.event == "init") {
        if (init_accepted || !ValidAGYInit(ev, s.model)) {
          throw core::Error(ErrAGYToolsUnrestricted);
        }
        init_accepted = true;
      } else if (ev.event == "result") {
        if (!init_accepted || !AGYResultSucceeded(ev.result)) {
          throw Unavailable("AGY connection check failed");
        }
        s.verified = true;
      }
    }
  }
  streams.WriteMessage(prompt);
  while (true) {
    AGYStreamEvent ev = next();
    if (ev.event == "result") return ev.result;
    if (ev.event == "init") throw Output("AGY init after verification");
  }
}

}  // namespace

// The process manager is held by reference, so one passed in the options must outlive this object.
AGYSessionManager::AGYSessionManager(AGYSessionOptions options)
    : options_(options),
      processes_(options.processes != nullptr ? *options.processes
                                              : AGYProcesses()) {}

// Detached tasks use this object, so destruction waits for all of them, including those of
// sessions already out of the map. The wait releases mu_, which the tasks need to finish.
AGYSessionManager::~AGYSessionManager() {
  std::unique_lock lock(mu_);
  for (auto& [key, s] : sessions_) s->Stop();
  sessions_.clear();
  tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
}

size_t AGYSessionManager::Size() const {
  std::lock_guard g(mu_);
  return sessions_.size();
}

bool AGYSessionManager::Closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

// Nothing reopens the manager. FindOrCreate then refuses calls even for existing sessions, while
// requests already past it carry on.
void AGYSessionManager::Close() {
  std::lock_guard g(mu_);
  if (!closed_) {
    core::Log("AI agent session could not be cleaned up; agent sessions "
              "disabled until restart");
  }
  closed_ = true;
}

void AGYSessionManager::Remove(const std::shared_ptr<Session>& s) {
  std::lock_guard g(mu_);
  // The key may already belong to a newer session, so the pointer is compared before erasing.
  auto it = sessions_.find(s->key);
  if (it != sessions_.end() && it->second == s) sessions_.erase(it);
}

std::string AGYSessionManager::Complete(const core::Context& ctx,
                                        const std::string& key,
                                        const std::string& signature,
                                        const CommandFactory& factory,
                                        const std::string& model,
                                        const std::string& prompt) {
  if (ctx.Done()) throw AGYContextError(ctx);
  while (true) {
    Found f = FindOrCreate(key, signature, factory, model);
    if (f.retired) {
      // Wait until the old session has cleaned up, then look again, as another caller may have
      // filled the free place meanwhile.
      f.session->WaitDone();
      continue;
    }
    return Use(ctx, f.session, prompt);
  }
}

AGYSessionManager::Found AGYSessionManager::FindOrCreate(
    const std::string& key, const std::string& signature,
    const CommandFactory& factory, const std::string& model) {
  std::lock_guard g(mu_);
  if (closed_ || processes_.AdmissionClosed()) {
    throw Unavailable("AGY sessions are closed");
  }
  if (auto it = sessions_.find(key); it != sessions_.end()) {
    std::shared_ptr<Session> s = it->second;
    if (s->signature == signature) {
      ++s->users;
      return {s, false};
    }
    sessions_.erase(it);
    s->Stop();
    return {s, true};
  }
  if (sessions_.size() < std::max<size_t>(options_.max_sessions, 1)) {
    auto s = std::make_shared<Session>();
    // Runs before the session is registered, so a throwing factory leaves no entry or task behind.
    s->prepared = factory();
    s->key = key;
    s->signature = signature;
    s->model = model;
    s->users = 1;
    s->last_used = Clock::now();
    sessions_[key] = s;
    ++tasks_;
    std::thread([this, s] { Run(s); }).detach();
    return {s, false};
  }
  // Evicts the least recently used idle session. With room for two, A last used at 10:00 and B at
  // 10:05, a call for C retires A.
  std::shared_ptr<Session> oldest;
  for (auto& [k, s] : sessions_) {
    if (s->busy || s->users > 0) continue;
    if (!oldest || s->last_used < oldest->last_used) oldest = s;
  }
  if (!oldest) throw Unavailable("every AGY session is busy");
  sessions_.erase(oldest->key);
  oldest->Stop();
  return {oldest, true};
}

std::string AGYSessionManager::Use(const core::Context& ctx,
                                   const std::shared_ptr<Session>& s,
                                   const std::string& prompt) {
  // Declared first so that it is destroyed last: it locks mu_, by which time s->mu has been
  // released.
  struct UserCount {
    AGYSessionManager* m;
    Session* s;
    ~UserCount() {
      std::lock_guard g(m->mu_);
      --s->users;
    }
  } count{this, s.get()};

  auto req = std::make_shared<Request>();
  req->ctx = ctx;
  req->prompt = prompt;
  auto wake = WakeOnCancel(*s, ctx);
  std::unique_lock lock(s->mu);
  // Hand over: the session task must take the request itself.
  WaitSession(*s, lock, ctx, [&] { return s->offered == nullptr || s->done; });
  if (!ctx.Done() && !s->done) {
    s->offered = req;
    s->cv.notify_all();
    WaitSession(*s, lock, ctx, [&] { return req->taken || s->done; });
  }
  if (!req->taken) {
    // Withdraw the offer so the task does not run it for a caller that has left; the slot may hold
    // another caller's request by now.
    if (s->offered == req) s->offered = nullptr;
    if (ctx.Done()) throw AGYContextError(ctx);
    throw Unavailable("AGY session ended");
  }
  WaitSession(*s, lock, ctx, [&] { return req->replied || s->done; });
  // A reply that is already there wins over a context that ended at the same moment.
  if (req->replied) {
    if (req->error) throw *req->error;
    return std::move(req->output);
  }
  if (s->done) throw Unavailable("AGY session ended");
  // The caller gave up while the request runs: the session is dropped.
  lock.unlock();
  Remove(s);
  s->Stop();
  s->WaitDone();
  throw AGYContextError(ctx);
}

void AGYSessionManager::Run(const std::shared_ptr<Session>& s) {
  auto started = Clock::now();
  auto idle_until = started + options_.idle;
  // Fixed at the start, while idle_until moves on after each success. With 5 minutes idle and 30
  // of age, a reply at minute 28 still leaves the limit at 30.
  auto age_until = started + options_.max_age;

  // Stops the child's group and reaps it, removes the workspace and gives
  // the admission back; a child that cannot be stopped keeps its slot.
  auto finish = [&] {
    if (s->finished) return;
    s->finished = true;
    if (s->child) {
      // Unblocks the exchange thread's reads and writes. The child object is kept, because that
      // thread may use its streams until joined.
      s->child->Interrupt();
      if (!processes_.StopAndReap(*s->child)) {
        Close();
        if (s->admission) s->admission->Keep();
      }
    }
    try {
      if (s->prepared.cleanup) s->prepared.cleanup();
    } catch (const core::Error& e) {
      core::Log("AI agent session workspace not removed: " + e.Text());
      Close();
    }
    if (s->admission) s->admission->Release();
  };

  auto start = [&]() -> std::optional<core::Error> {
    try {
      // A fresh context, because the admission lasts for the session and must not end with the
      // first caller's request.
      s->admission.emplace(processes_.Acquire(core::Context()));
    } catch (const core::Error& e) {
      return e;
    }
    try {
      s->child = processes_.StartChild(s->prepared.command);
    } catch (const core::Error& e) {
      s->admission->Release();
      s->admission.reset();
      return e.Is(ErrProviderRejected) ? e : Unavailable("start AGY session");
    }
    return std::nullopt;
  };

  // One request with the caller's context; the exchange runs on a task of
  // its own so a stop or the caller's end is seen at once.
  auto process = [&](const core::Context& ctx,
                     const std::string& prompt) -> std::pair<std::string,
                                                              std::optional<core::Error>> {
    if (ctx.Done()) return {"", AGYContextError(ctx)};
    if (!s->child) {
      if (auto err = start()) return {"", *err};
    }
    struct Outcome {
      bool done = false;
      std::string output;
      std::optional<core::Error> error;
    };
    auto out = std::make_shared<Outcome>();
    std::thread task([&s, out, &prompt] {
      std::string output;
      std::optional<core::Error> error;
      try {
        output = SessionExchange(*s, prompt);
      } catch (const core::Error& e) {
        error = e;
      } catch (const std::exception& e) {
        error = Output(e.what());
      }
      std::lock_guard g(s->mu);
      out->output = std::move(output);
      out->error = std::move(error);
      out->done = true;
      s->cv.notify_all();
    });
    auto wake = WakeOnCancel(*s, ctx);
    std::unique_lock lock(s->mu);
    WaitSession(*s, lock, ctx, [&] { return out->done || s->stop; });
    if (out->done) {
      lock.unlock();
      task.join();
      return {std::move(out->output), std::move(out->error)};
    }
    bool stopped = s->stop;
    lock.unlock();
    // Must come before the join, since the interrupt is what ends a blocked exchange, and with
    // s->mu released, since that thread locks it to post its outcome.
    finish();
    task.join();
    if (stopped) return {"", core::Error(core::ErrCanceled)};
    return {"", AGYContextError(ctx)};
  };

  std::unique_lock lock(s->mu);
  while (true) {
    auto until = std::min(idle_until, age_until);
    s->cv.wait_until(lock, until, [&] {
      return s->stop || s->offered != nullptr || Clock::now() >= until;
    });
    if (s->stop) break;
    // The idle or age limit passed with nothing offered. A request offered from here on is not
    // taken; its caller sees done and gets ErrModelUnavailable.
    if (s->offered == nullptr) {
      lock.unlock();
      Remove(s);
      lock.lock();
      break;
    }
    std::shared_ptr<Request> req = std::move(s->offered);
    s->offered = nullptr;
    req->taken = true;
    s->cv.notify_all();
    lock.unlock();

    {
      std::lock_guard g(mu_);
      s->busy = true;
    }
    auto [output, error] = process(req->ctx, req->prompt);
    {
      std::lock_guard g(mu_);
      s->busy = false;
      s->last_used = Clock::now();
    }
    bool failed = error.has_value();
    lock.lock();
    req->output = std::move(output);
    req->error = std::move(error);
    req->replied = true;
    s->cv.notify_all();
    // The stream may be left mid-answer after a failure, so the child is not reused. The caller
    // has its error before the cleanup below runs.
    if (failed) {
      lock.unlock();
      Remove(s);
      lock.lock();
      break;
    }
    idle_until = Clock::now() + options_.idle;
  }
  lock.unlock();
  finish();
  lock.lock();
  // Set after finish(), so WaitDone returns once the child and workspace have been dealt with.
  s->done = true;
  s->cv.notify_all();
  lock.unlock();
  std::lock_guard g(mu_);
  // Notifying under mu_ keeps the destructor from destroying the condition variable during the
  // call.
  --tasks_;
  tasks_cv_.notify_all();
}

AGYSessionManager& AGYSessions() {
  // Not destroyed at exit, so detached tasks cannot outlive it.
  static AGYSessionManager* manager = new AGYSessionManager();
  return *manager;
}

}  // namespace ai
