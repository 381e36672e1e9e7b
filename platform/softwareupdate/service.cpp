/*
 * Reports the installed version and the outcome of the last release check, over two HTTP routes
 * and a weekly loop. A check asks the feed, decides against the installed version, writes the
 * result to the database and then to an in-memory cache; status requests read only that cache, the
 * schedule snapshot and the installed metadata. Restore fills the cache and the snapshot from the
 * database at start-up. Manual and automatic checks take turns on check_mu_, while cache_mu_ and
 * schedule_mu_ are held just long enough to copy or swap data, so a slow check doesn't block
 * status requests.
 */
#include "platform/softwareupdate/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "internal/platform/core/log.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/text.h"
#include "internal/platform/httpjson/area.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "platform/product/product.h"

namespace softwareupdate {
namespace {

// These strings are both the releaseState values in the JSON and the values stored in the database
// row. ClaimAutomaticSlot also spells 'CHECK_FAILED' out in its SQL, so a renamed state has to
// change there too, and rows already stored would no longer be recognised by RestoreRelease.
constexpr std::string_view kNotConfigured = "NOT_CONFIGURED";
constexpr std::string_view kNotChecked = "NOT_CHECKED";
constexpr std::string_view kCheckFailed = "CHECK_FAILED";
constexpr std::string_view kUpToDate = "UP_TO_DATE";
constexpr std::string_view kAvailable = "AVAILABLE";

constexpr auto kWeek = std::chrono::seconds(604800);
constexpr size_t kMaxEnvelopeBytes = 1 << 20;
constexpr size_t kMaxMetadataBytes = 1 << 20;
constexpr size_t kMaxCheckBody = 1024;

inline const core::ErrorKind ErrInvalidMetadata{"invalid installed metadata"};

std::string ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw core::Error("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      throw core::Error("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxMetadataBytes) break;
  }
  ::close(fd);
  return out;
}

struct Metadata {
  std::string version, commit, target;
};

// Strict: unknown keys and anything after the object refused.
Metadata DecodeMetadata(std::string_view text) {
  try {
    json::Value v = json::Parse(text);
    json::ObjectReader o(v, {"format", "productInternalName", "productDisplayName",
                             "applicationVersion", "commit", "platformVersion", "target",
                             "postgresqlVersion", "cloudflaredVersion", "databaseLoopbackPort",
                             "apiAddress"});
    for (std::string_view name : {"productDisplayName", "platformVersion", "postgresqlVersion",
                                  "cloudflaredVersion", "apiAddress"}) {
      o.String(name);  // type check only
    }
    o.Int("databaseLoopbackPort");
    // A missing field becomes an empty string, so the check below refuses missing and empty values
    // alike.
    Metadata m{o.String("applicationVersion").value_or(""), o.String("commit").value_or(""),
               o.String("target").value_or("")};
    if (o.String("format").value_or("") != product::ReleaseFormat("payload-metadata") ||
        o.String("productInternalName").value_or("") != product::Current().internal_name ||
        m.version.empty() || m.commit.empty() ||
        (m.target != "macos-arm64" && m.target != "windows-x64")) {
      throw core::Error(ErrInvalidMetadata);
    }
    return m;
  } catch (const core::Error& e) {
    // Whatever went wrong, malformed JSON, a wrong type or a refused value, callers see the one
    // ErrInvalidMetadata kind.
    if (e.Is(ErrInvalidMetadata)) throw;
    throw core::Error(ErrInvalidMetadata);
  }
}

void WriteOptText(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.Key(key);
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}

void WriteOptTime(json::Writer& w, std::string_view key, const std::optional<core::Time>& t) {
  w.Key(key);
  if (t) {
    w.String(core::FormatRFC3339(*t));
  } else {
    w.Null();
  }
}

}  // namespace

// Absent values are written as null instead of being left out, so clients get the same set of keys
// in every state.
void Write(json::Writer& w, const Status& s) {
  w.BeginObject()
      .Key("installedVersion")
      .String(s.installedVersion)
      .Key("installedCommit")
      .String(s.installedCommit)
      .Key("target")
      .String(s.target)
      .Key("releaseState")
      .String(s.releaseState);
  WriteOptText(w, "latestVersion", s.latestVersion);
  WriteOptText(w, "downloadUrl", s.downloadUrl);
  WriteOptText(w, "packageSha256", s.packageSha256);
  w.Key("packageBytes");
  if (s.packageBytes) {
    w.Int(*s.packageBytes);
  } else {
    w.Null();
  }
  WriteOptText(w, "publishedAt", s.publishedAt);
  w.Key("signatureVerified").Bool(s.signatureVerified);
  WriteOptTime(w, "installationAnchor", s.installationAnchor);
  WriteOptTime(w, "lastAutomaticCheckAt", s.lastAutomaticCheckAt);
  WriteOptTime(w, "nextAutomaticCheckAt", s.nextAutomaticCheckAt);
  w.EndObject();
}

// ---- State store ----

PersistentState PostgresStateStore::Read(const core::Context& ctx) {
  return pool_.InTx(ctx, [](database::Tx& tx) {
    database::Row r = tx.QueryOne(
        "SELECT installation_anchor, last_automatic_slot, last_automatic_attempt_at, "
        "release_state, release_envelope FROM software_update_state WHERE singleton");
    PersistentState st;
    st.installation_anchor = r.Time(0);
    st.last_automatic_slot = r.OptInt64(1);
    st.last_automatic_attempt_at = r.OptTime(2);
    st.release_state = r.Text(3);
    // NULL becomes an absent envelope, distinct from a present but empty one; RestoreRelease
    // refuses the empty one for a state that needs an envelope.
    if (!r.IsNull(4)) {
      std::vector<std::uint8_t> b = r.Bytes(4);
      st.release_envelope = std::string(b.begin(), b.end());
    }
    return st;
  });
}

void PostgresStateStore::SaveRelease(const core::Context& ctx, std::string_view state,
                                     const std::optional<std::string>& envelope) {
  pool_.InTx(ctx, [&](database::Tx& tx) {
    std::optional<database::Bytes> bytes;
    if (envelope) bytes.emplace(std::string_view(*envelope));
    tx.Exec("UPDATE software_update_state SET release_state = $1, release_envelope = $2 "
            "WHERE singleton",
            state, bytes);
  });
}

bool PostgresStateStore::ClaimAutomaticSlot(const core::Context& ctx, std::int64_t slot,
                                            core::Time attempted_at) {
  return pool_.InTx(ctx, [&](database::Tx& tx) {
    // The test and the write are one UPDATE, so two callers racing for a slot can't both win. With
    // slot 3 stored, claiming 3 matches no row and returns false, while claiming 4 changes the row
    // and returns true. The old envelope is dropped in the same statement, which keeps the failed
    // state and the missing envelope consistent.
    return tx.Exec("UPDATE software_update_state SET last_automatic_slot = $1, "
                   "last_automatic_attempt_at = $2, release_state = 'CHECK_FAILED', "
                   "release_envelope = NULL WHERE singleton AND "
                   "(last_automatic_slot IS NULL OR last_automatic_slot < $1)",
                   slot, attempted_at)
               .AffectedRows() == 1;
  });
}

// ---- Schedule ----

Schedule AutomaticSchedule(core::Time anchor, std::optional<std::int64_t> last_slot,
                           core::Time now) {
  // Slot n runs from n weeks after the anchor up to, but not including, n + 1 weeks. At day 17 the
  // division gives slot 2 and the next start is day 21; with last slot 1 a check is due, with last
  // slot 2 it isn't. Missed weeks aren't made up one by one: after a long pause only the current
  // slot is due.
  Schedule s;
  // The first week has no slot, so nothing is due until seven days after the anchor. This also
  // covers a clock that reads earlier than the anchor.
  if (now < anchor + kWeek) {
    s.next = anchor + kWeek;
    return s;
  }
  s.slot = std::max<std::int64_t>(1, (now - anchor) / kWeek);
  s.next = anchor + (s.slot + 1) * kWeek;
  s.due = !last_slot || *last_slot < s.slot;
  return s;
}

// ---- Handler ----

Handler::Handler(std::string runtime_mode, ExecutablePath executable,
                 std::shared_ptr<const ReleaseChecker> checker, StateStore* store,
                 const core::Clock& clock)
    : mode_(std::move(runtime_mode)),
      executable_(std::move(executable)),
      checker_(std::move(checker)),
      store_(store),
      clock_(clock) {
  // Configured() reads the members, which are set by now; the checker parameter has already been
  // moved from. The store is a plain pointer and the clock a reference, so both must outlive the
  // handler.
  cached_.state = std::string(Configured() ? kNotChecked : kNotConfigured);
}

Status Handler::BaseStatus() const {
  Status s;
  if (mode_ == "installed") {
    std::filesystem::path exe = executable_();
    // The metadata sits one level above the executable's directory: "/opt/x/bin/app" leads to
    // "/opt/x/metadata.json". It is read again on every call, so a missing or invalid file makes
    // each status request throw rather than show old values.
    std::string path = (exe.parent_path() / ".." / "metadata.json").lexically_normal().string();
    Metadata m = DecodeMetadata(ReadFile(path));
    s.installedVersion = m.version;
    s.installedCommit = m.commit;
    s.target = m.target;
  } else {
    s.installedVersion = "development";
    s.installedCommit = "working-tree";
    s.target = "development";
  }
  return s;
}

// Clears the release fields before anything else, so an early return can't leave details from an
// earlier result in s. Check depends on this, because it applies a fresh result over a status that
// already holds the cached one.
void Handler::ApplyRelease(const Cached& cached, Status& s) const {
  s.releaseState = cached.state;
  s.latestVersion.reset();
  s.downloadUrl.reset();
  s.packageSha256.reset();
  s.packageBytes.reset();
  s.publishedAt.reset();
  s.signatureVerified = false;
  if (!cached.manifest) return;
  std::string decided;
  try {
    decided = DecideRelease(s.installedVersion, *cached.manifest);
  } catch (const core::Error&) {
    // An empty decision matches no state cached with a manifest, so a comparison that throws ends
    // in the same CHECK_FAILED branch as a changed decision.
    decided.clear();
  }
  if (decided != cached.state) {
    // A result verified for another installed version is never shown.
    s.releaseState = std::string(kCheckFailed);
    return;
  }
  const ReleaseManifest& m = cached.manifest->manifest;
  s.latestVersion = m.version;
  s.downloadUrl = m.packageUrl;
  s.packageSha256 = m.packageSha256;
  s.packageBytes = m.packageBytes;
  s.publishedAt = m.publishedAt;
  s.signatureVerified = true;
}

void Handler::ApplySchedule(Status& s) const {
  std::shared_ptr<const PersistentState> st;
  {
    std::shared_lock lock(schedule_mu_);
    // Only the pointer is copied under the lock. The state behind it is const and gets replaced as
    // a whole, so it can be read after the lock is released.
    st = schedule_;
  }
  if (!st) return;
  s.installationAnchor = st->installation_anchor;
  s.lastAutomaticCheckAt = st->last_automatic_attempt_at;
  s.nextAutomaticCheckAt =
      AutomaticSchedule(st->installation_anchor, st->last_automatic_slot, clock_.Now()).next;
}

Status Handler::CurrentStatus() const {
  Status s = BaseStatus();
  Cached cached;
  {
    std::shared_lock lock(cache_mu_);
    cached = cached_;
  }
  ApplyRelease(cached, s);
  if (mode_ == "installed") ApplySchedule(s);
  return s;
}

void Handler::CacheRelease(Cached c) {
  std::unique_lock lock(cache_mu_);
  // newest_published_ only moves forward and survives failed checks, which carry no manifest.
  // PerformCheck uses it to refuse an older feed. A publication time that doesn't parse leaves the
  // mark alone, but the result is still cached.
  if (c.manifest) {
    try {
      core::Time published = core::ParseRFC3339(c.manifest->manifest.publishedAt).instant;
      if (!newest_published_ || *newest_published_ < published) newest_published_ = published;
    } catch (const core::Error&) {
    }
  }
  cached_ = std::move(c);
}

// Callers hold check_mu_, so no other check can move the publication mark between the comparison
// here and the final CacheRelease. Feed, decision and storage errors of type core::Error don't
// escape; they come back as a CHECK_FAILED result.
Handler::Cached Handler::PerformCheck(const core::Context& ctx, const Status& s) {
  Cached result;
  std::string envelope;
  try {
    ReleaseChecker::Checked checked = checker_->Check(ctx, s.target);
    result.state = DecideRelease(s.installedVersion, checked.manifest);
    core::Time published = core::ParseRFC3339(checked.manifest.manifest.publishedAt).instant;
    {
      std::shared_lock lock(cache_mu_);
      // Only a strictly older publication is stale. With the mark at day 10, a manifest from day 3
      // is refused and one from day 10 passes, so fetching the same release again succeeds.
      if (newest_published_ && published < *newest_published_) throw core::Error(ErrStaleFeed);
    }
    result.manifest = std::move(checked.manifest);
    envelope = std::move(checked.envelope);
  } catch (const core::Error&) {
    Cached failed{std::string(kCheckFailed), std::nullopt};
    CacheRelease(failed);
    // The outcome is already a failure and already cached, so an error while storing it changes
    // nothing for the caller.
    try {
      store_->SaveRelease(ctx, kCheckFailed, std::nullopt);
    } catch (const core::Error&) {
    }
    return failed;
  }
  try {
    // Stored before it is cached, so a successful result is shown only once the database has it
    // for the next start.
    store_->SaveRelease(ctx, result.state, envelope);
  } catch (const core::Error&) {
    // The row keeps its previous content; this check counts as failed.
    Cached failed{std::string(kCheckFailed), std::nullopt};
    CacheRelease(failed);
    return failed;
  }
  CacheRelease(result);
  return result;
}

Status Handler::Check(const core::Context& ctx) {
  std::lock_guard check(check_mu_);
  // Building the status comes before the feed request, so unreadable metadata ends the check
  // early. It also supplies the target and installed version that PerformCheck needs.
  Status s = CurrentStatus();
  if (mode_ != "installed" || !Configured()) {
    CacheRelease({std::string(kNotConfigured), std::nullopt});
    ApplyRelease({std::string(kNotConfigured), std::nullopt}, s);
    return s;
  }
  ApplyRelease(PerformCheck(ctx, s), s);
  return s;
}

// Accepts a stored row only if state and envelope fit together: UP_TO_DATE and AVAILABLE need an
// envelope, NOT_CHECKED and CHECK_FAILED must have none. Anything else throws, and Restore turns
// that into a failed result.
Handler::Cached Handler::RestoreRelease(const PersistentState& st, const Status& s) const {
  if (st.release_state == kUpToDate || st.release_state == kAvailable) {
    if (!st.release_envelope || st.release_envelope->empty() ||
        st.release_envelope->size() > kMaxEnvelopeBytes) {
      throw core::Error("invalid persisted release envelope size");
    }
    VerifiedManifest m = checker_->VerifyEnvelope(*st.release_envelope, s.target);
    std::string decided;
    try {
      decided = DecideRelease(s.installedVersion, m);
    } catch (const core::Error&) {
      decided.clear();
    }
    // The decision is made again because the installed version may have changed since the row was
    // written; an AVAILABLE saved before an upgrade may no longer hold.
    if (decided != st.release_state) throw core::Error("persisted release decision changed");
    return {st.release_state, std::move(m)};
  }
  if (st.release_state == kNotChecked || st.release_state == kCheckFailed) {
    if (st.release_envelope && !st.release_envelope->empty()) {
      throw core::Error("unexpected persisted release envelope");
    }
    return {st.release_state, std::nullopt};
  }
  throw core::Error("invalid persisted release state");
}

void Handler::Restore(const core::Context& ctx) {
  if (mode_ != "installed" || !Configured()) return;
  PersistentState st;
  try {
    st = store_->Read(ctx);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("read software update state", e);
  }
  {
    std::unique_lock lock(schedule_mu_);
    // Published before the release is judged, so the schedule is shown even when the stored result
    // is rejected below.
    schedule_ = std::make_shared<const PersistentState>(st);
  }
  Status s = BaseStatus();
  try {
    CacheRelease(RestoreRelease(st, s));
  } catch (const core::Error& rejected) {
    // A rejected row is replaced with CHECK_FAILED and Restore returns normally. It throws from
    // here only if that write fails too, and then the message carries both errors.
    CacheRelease({std::string(kCheckFailed), std::nullopt});
    try {
      store_->SaveRelease(ctx, kCheckFailed, std::nullopt);
    } catch (const core::Error& save) {
      throw core::Error("reject persisted software update result: " + rejected.Text() + "\n" +
                        save.Text());
    }
  }
}

std::optional<core::Time> Handler::CheckAutomatic(const core::Context& ctx) {
  if (mode_ != "installed" || !Configured()) return std::nullopt;
  std::lock_guard check(check_mu_);
  PersistentState st = store_->Read(ctx);
  {
    std::unique_lock lock(schedule_mu_);
    schedule_ = std::make_shared<const PersistentState>(st);
  }
  core::Time now = clock_.Now();
  Schedule sch = AutomaticSchedule(st.installation_anchor, st.last_automatic_slot, now);
  if (!sch.due) return sch.next;
  // The claim comes before the network request, so a crash or failure during the check uses up the
  // slot instead of repeating it after a restart. If the claim fails, the slot was taken since the
  // read, and this call just waits for the next one.
  if (!store_->ClaimAutomaticSlot(ctx, sch.slot, now)) return sch.next;
  // Claimed: the slot is spent and recorded as failed until the check ends.
  st.last_automatic_slot = sch.slot;
  // Mirrors what the claim wrote to the row, so the snapshot shows the new attempt without a
  // second read.
  st.last_automatic_attempt_at = now;
  st.release_state = std::string(kCheckFailed);
  st.release_envelope.reset();
  {
    std::unique_lock lock(schedule_mu_);
    schedule_ = std::make_shared<const PersistentState>(st);
  }
  CacheRelease({std::string(kCheckFailed), std::nullopt});
  Status s = CurrentStatus();
  // The returned value isn't needed, since PerformCheck has already cached the result and tried to
  // store it.
  PerformCheck(ctx, s);
  return sch.next;
}

void Handler::RunScheduler(const core::Context& ctx,
                           const std::function<void(const core::Error&)>& report) {
  if (mode_ != "installed" || !Configured()) return;
  while (!ctx.Cancelled()) {
    // Used when the step throws: the loop reports the error and tries again after a minute.
    std::chrono::nanoseconds wait = std::chrono::seconds(60);
    try {
      std::optional<core::Time> next = CheckAutomatic(ctx);
      if (!next) return;
      // At least one second, because a long check can end after the next slot has begun, and a
      // negative wait would otherwise reach SleepFor.
      wait = std::max<std::chrono::nanoseconds>(*next - clock_.Now(), std::chrono::seconds(1));
    } catch (const core::Error& e) {
      if (ctx.Cancelled()) return;
      if (report) report(e);
    }
    if (!ctx.SleepFor(wait)) return;
  }
}

void Handler::Register(httpserver::Router& router) {
  static const httpjson::ErrorCode kErrors[] = {
      {&core::ErrNotFound, 404, "NOT_FOUND"},
  };
  httpjson::Area area(router, {"/api/v1/software-update", kErrors,
                               httpjson::ErrorStyle::kCodeOnly, "software update"});
  auto no_store = [](httpserver::Handler h) {
    return [h = std::move(h)](httpserver::Response& w, httpserver::Request& r) {
      // Set before the wrapped handler runs, so the header is in place when the reply is written.
      w.Header().Set("Cache-Control", "no-store");
      h(w, r);
    };
  };
  // The routes are registered by method, so the router answers other
  // methods with 405; what still reaches a handler other than its exact
  // method without a query string (HEAD on the GET route) answers 404.
  auto exact = [](const httpserver::Request& r, std::string_view method) {
    if (r.Method() != method || r.Target().find('?') != std::string::npos) {
      throw core::Error(core::ErrNotFound);
    }
  };
  router.Handle("GET /api/v1/software-update",
                no_store(area.Wrap([this, exact](httpjson::Call& c) {
                  exact(c.Req(), "GET");
                  return httpjson::Reply::Data(200, CurrentStatus());
                })));
  router.Handle("POST /api/v1/software-update/check",
                no_store(area.Wrap([this, exact](httpjson::Call& c) {
                  exact(c.Req(), "POST");
                  std::string body;
                  try {
                    body = c.Req().ReadAll(kMaxCheckBody);
                  } catch (const core::Error& e) {
                    throw core::Error::Wrap(httpjson::ErrBadRequest, "check body", e);
                  }
                  // A body of whitespace alone counts as empty; anything more is a bad request, as
                  // is a body that can't be read within kMaxCheckBody.
                  if (!core::TrimSpace(body).empty()) {
                    throw core::Error(httpjson::ErrBadRequest, "check body is not empty");
                  }
                  return httpjson::Reply::Data(200, Check(c.Context()));
                })));
}

std::unique_ptr<Handler> NewProductionHandler(std::string runtime_mode,
                                              Handler::ExecutablePath executable,
                                              StateStore* store, const core::Clock& clock) {
  if (runtime_mode == "installed") {
    try {
      // The key is decoded before the arguments are moved, so if decoding throws, the fallback
      // below still has its mode and executable intact.
      auto checker = std::make_shared<const ReleaseChecker>(
          kReleaseFeedURL, DecodeReleasePublicKey(kReleasePublicKeyBase64));
      return std::make_unique<Handler>(std::move(runtime_mode), std::move(executable),
                                       std::move(checker), store, clock);
    } catch (const core::Error&) {
      // No usable feed or key in this build: not configured.
    }
  }
  // Without a checker and a store, Configured() is false, so checks and the scheduler do nothing
  // against a feed. The mode is kept, so an installed build still reports its version from the
  // metadata.
  return std::make_unique<Handler>(std::move(runtime_mode), std::move(executable), nullptr,
                                   nullptr, core::SystemClock::Instance());
}

}  // namespace softwareupdate
