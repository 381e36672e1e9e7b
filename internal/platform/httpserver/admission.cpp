#include "internal/platform/httpserver/admission.h"

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <tuple>

#include <fmt/format.h>

#include "internal/platform/core/log.h"

namespace httpserver::wire {

namespace {

// Connections chosen per search when making room at the connection limit,
// and how long such a choice holds: a connection that was busy at the
// search may since wait with an older last progress than those chosen.
constexpr size_t kEvictBatch = 64;
constexpr auto kRankFor = std::chrono::milliseconds(100);
// Least time between two sheddings of unfinished headers.
constexpr auto kShedEvery = std::chrono::milliseconds(100);
// Freed connection memory after which the allocator is asked to return
// what it holds, at most once a second.
constexpr int64_t kTrimAfter = 8 << 20;

int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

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

bool WaitsOnClient(Waits w) { return w == Waits::kRequest || w == Waits::kWrite || w == Waits::kBody; }

}  // namespace

bool Admission::Admit() {
  std::shared_ptr<Member> expel;
  // Members looked at and passed over, let go outside the lock: the last
  // hold on one ends the connection, which leaves under the lock.
  std::vector<std::shared_ptr<Member>> release;
  bool full = false;
  bool room = true;
  {
    core::MutexLock lock(mu_);
    if (open_ + arriving_ >= options_.max_connections) {
      full = true;
      room = MakeRoomLocked(expel, release);
    }
    if (room) ++arriving_;
  }
  if (expel) expel->Expel();
  expel.reset();
  release.clear();
  if (!room) {
    LogRarely(last_limit_log_, "http: {} connections are open and busy; closing new connections",
              options_.max_connections);
  } else if (full) {
    LogRarely(last_room_log_,
              "http: {} connections are open; closing those that have gone longest without progress "
              "to make room",
              options_.max_connections);
  }
  return room;
}

std::optional<uint32_t> Admission::Join(std::weak_ptr<Member> member, Progress& progress) {
  core::MutexLock lock(mu_);
  --arriving_;
  if (stopping_) return std::nullopt;
  uint32_t seat;
  if (!free_seats_.empty()) {
    seat = free_seats_.back();
    free_seats_.pop_back();
  } else {
    seat = uint32_t(seats_.size());
    seats_.emplace_back();
  }
  seats_[seat] = Seat{&progress, std::move(member)};
  ++open_;
  return seat;
}

void Admission::Leave(uint32_t seat, int64_t freed) {
  if (freed > 0) released_.fetch_add(freed, std::memory_order_relaxed);
  std::weak_ptr<Member> gone;
  core::MutexLock lock(mu_);
  gone.swap(seats_[seat].member);
  seats_[seat].progress = nullptr;
  free_seats_.push_back(seat);
  if (--open_ == 0) left_.NotifyAll();
}

// The connections that have gone longest without progress while waiting
// on their clients, oldest first, as candidates to close. A queue the
// client has drained since it was last looked at counts as progress.
void Admission::FindVictimsLocked() {
  struct Found {
    int64_t since;
    uint32_t seat;
    Progress::Seen seen;
  };
  std::vector<Found> found;
  for (uint32_t seat = 0; seat < seats_.size(); ++seat) {
    Progress* p = seats_[seat].progress;
    if (p == nullptr) continue;
    Progress::Seen seen = p->Look();
    if (seen.waits() == Waits::kWrite) {
      p->Acked();
      seen = p->Look();
    }
    if (WaitsOnClient(seen.waits())) found.push_back({seen.since(), seat, seen});
  }
  size_t take = std::min(found.size(), kEvictBatch);
  std::partial_sort(found.begin(), found.begin() + ptrdiff_t(take), found.end(),
                    [](const Found& a, const Found& b) { return a.since < b.since; });
  victims_.clear();
  ranked_at_ = Clock::now();
  for (size_t i = 0; i < take; ++i) {
    const Seat& s = seats_[found[i].seat];
    victims_.push_back({found[i].seat, s.progress, s.member, found[i].seen});
  }
}

// Takes the connection that has gone longest without progress, so a new
// one fits: a body wait is cut off at once, any other is handed back in
// `expel` to be closed. False when every connection runs a handler that
// waits on nothing from its client. A candidate is taken only if its
// record has not moved since it was found.
bool Admission::MakeRoomLocked(std::shared_ptr<Member>& expel, std::vector<std::shared_ptr<Member>>& release) {
  if (Clock::now() - ranked_at_ > kRankFor) victims_.clear();
  for (int pass = 0; pass < 2; ++pass) {
    while (!victims_.empty()) {
      Victim v = std::move(victims_.front());
      victims_.pop_front();
      auto m = v.member.lock();
      if (!m) continue;
      release.push_back(m);
      // Registered, so its socket is still open.
      if (seats_[v.seat].progress != v.progress) continue;
      bool taken = false;
      if (v.seen.waits() == Waits::kBody) {
        core::MutexLock lock(body_mu_);
        taken = CutBodyWaitLocked(v.seat, *v.progress, v.seen);
      } else {
        if (v.seen.waits() == Waits::kWrite) v.progress->Acked();
        taken = v.progress->Take(v.seen);
        if (taken) expel = m;
      }
      if (taken) return true;
    }
    if (pass == 0) FindVictimsLocked();
  }
  return false;
}

void Admission::Hold(Progress& progress, int64_t bytes) {
  int64_t before = progress.held().exchange(bytes, std::memory_order_relaxed);
  if (before == bytes) return;
  int64_t total = header_bytes_.fetch_add(bytes - before, std::memory_order_relaxed) + bytes - before;
  if (bytes > before && total > int64_t(options_.max_header_bytes_total)) ShedHeaders();
}

// Unfinished headers hold more than allowed: takes the connections whose
// headers have gone longest without progress until a quarter of the
// allowance is free.
void Admission::ShedHeaders() {
  int64_t now = Ticks(Clock::now());
  int64_t last = last_shed_.load();
  if (now - last < std::chrono::duration_cast<Clock::duration>(kShedEvery).count()) return;
  if (!last_shed_.compare_exchange_strong(last, now)) return;
  std::vector<std::tuple<int64_t, int64_t, uint32_t>> held;
  std::vector<std::shared_ptr<Member>> shed;
  {
    core::MutexLock lock(mu_);
    for (uint32_t seat = 0; seat < seats_.size(); ++seat) {
      Progress* p = seats_[seat].progress;
      if (p == nullptr) continue;
      int64_t bytes = p->held().load(std::memory_order_relaxed);
      Progress::Seen seen = p->Look();
      if (bytes > 0 && seen.waits() == Waits::kRequest) held.emplace_back(seen.since(), bytes, seat);
    }
    std::sort(held.begin(), held.end());
    int64_t total = header_bytes_.load();
    const int64_t target = int64_t(options_.max_header_bytes_total) / 4 * 3;
    for (auto& [since, bytes, seat] : held) {
      if (total <= target) break;
      Progress& p = *seats_[seat].progress;
      Progress::Seen seen = p.Look();
      if (seen.waits() != Waits::kRequest || seen.since() != since || !p.Take(seen)) continue;
      if (auto m = seats_[seat].member.lock()) {
        shed.push_back(std::move(m));
        total -= bytes;
      }
    }
  }
  for (auto& m : shed) m->Expel();
  shed.clear();
  LogRarely(last_shed_log_,
            "http: unfinished request headers hold more than {} bytes; closing the connections that "
            "have waited longest",
            options_.max_header_bytes_total);
}

bool Admission::BeginBodyWait(uint32_t seat, Progress& progress) {
  bool cut_one = false;
  bool ok = false;
  {
    core::MutexLock lock(body_mu_);
    if (bodies_closed_ || !progress.Await(Waits::kBody)) return false;
    if (body_slot_.size() <= seat) body_slot_.resize(size_t(seat) + 1, kNoSlot);
    body_slot_[seat] = uint32_t(body_waits_.size());
    body_waits_.push_back({seat, &progress});
    if (options_.max_body_waits > 0 && body_waits_.size() > options_.max_body_waits) {
      auto oldest = std::min_element(body_waits_.begin(), body_waits_.end(), [](BodyWait a, BodyWait b) {
        return a.progress->Look().since() < b.progress->Look().since();
      });
      CutBodyWaitLocked(oldest->seat, *oldest->progress, oldest->progress->Look());
      cut_one = true;
    }
    ok = !progress.Taken();
  }
  if (cut_one) {
    LogRarely(last_body_log_,
              "http: {} requests wait for their bodies; cutting off the clients that have gone longest "
              "without sending",
              options_.max_body_waits);
  }
  return ok;
}

bool Admission::EndBodyWait(uint32_t seat, Progress& progress) {
  core::MutexLock lock(body_mu_);
  if (progress.Taken()) return false;
  RemoveBodyWaitLocked(seat);
  return progress.Await(Waits::kNothing);
}

// Ends the connection under a waiting handler, if its record still says
// what it said when looked at: the wait wakes and the read fails. The
// socket stays open until the handler has left its wait, which needs
// body_mu_.
bool Admission::CutBodyWaitLocked(uint32_t seat, Progress& progress, Progress::Seen seen) {
  if (seat >= body_slot_.size() || body_slot_[seat] == kNoSlot) return false;
  if (body_waits_[body_slot_[seat]].progress != &progress || !progress.Take(seen)) return false;
  ::shutdown(progress.fd(), SHUT_RDWR);
  RemoveBodyWaitLocked(seat);
  return true;
}

void Admission::RemoveBodyWaitLocked(uint32_t seat) {
  uint32_t slot = body_slot_[seat];
  BodyWait last = body_waits_.back();
  body_waits_[slot] = last;
  body_slot_[last.seat] = slot;
  body_waits_.pop_back();
  body_slot_[seat] = kNoSlot;
}

void Admission::MaybeTrim() {
  if (released_.load(std::memory_order_relaxed) < kTrimAfter) return;
  int64_t now = Ticks(Clock::now());
  if (now - last_trim_.load() < std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count()) {
    return;
  }
  last_trim_.store(now);
  released_.store(0, std::memory_order_relaxed);
  ::malloc_trim(0);
}

void Admission::StopAll() {
  std::vector<std::shared_ptr<Member>> members;
  {
    core::MutexLock lock(mu_);
    stopping_ = true;
    for (const Seat& s : seats_) {
      if (s.progress == nullptr) continue;
      if (auto m = s.member.lock()) members.push_back(std::move(m));
    }
    left_.NotifyAll();
  }
  for (auto& m : members) m->Stop();
}

bool Admission::WaitEmptyUntil(Clock::time_point until) {
  core::MutexLock lock(mu_);
  while (open_ > 0) {
    if (!left_.WaitUntil(mu_, until)) return open_ == 0;
  }
  return true;
}

size_t Admission::CloseBodies() {
  core::MutexLock lock(body_mu_);
  bodies_closed_ = true;
  return body_waits_.size();
}

size_t Admission::ExpelAll() {
  std::vector<std::shared_ptr<Member>> members;
  {
    core::MutexLock lock(mu_);
    for (const Seat& s : seats_) {
      if (s.progress == nullptr) continue;
      if (auto m = s.member.lock()) members.push_back(std::move(m));
    }
  }
  for (auto& m : members) m->Expel();
  return members.size();
}

}  // namespace httpserver::wire
