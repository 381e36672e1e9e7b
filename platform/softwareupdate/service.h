// The software update service: which version is installed, whether the
// maker's feed offers a newer one (checked on request and once a week from
// the installation's anchor), the last verified result kept in the database
// and re-verified at every start. It only reports; nothing is downloaded.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/database/database.h"
#include "internal/platform/httpserver/router.h"
#include "platform/softwareupdate/release.h"

namespace softwareupdate {

struct PersistentState {
  core::Time installation_anchor;
  std::optional<std::int64_t> last_automatic_slot;
  std::optional<core::Time> last_automatic_attempt_at;
  std::string release_state;
  std::optional<std::string> release_envelope;
};

class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual PersistentState Read(const core::Context& ctx) = 0;
  // Sets the state and the envelope (none writes NULL).
  virtual void SaveRelease(const core::Context& ctx, std::string_view state,
                           const std::optional<std::string>& envelope) = 0;
  // Claims the slot when no later or equal one was claimed, recording the
  // attempt as failed until its check ends; true when this call claimed it.
  virtual bool ClaimAutomaticSlot(const core::Context& ctx, std::int64_t slot,
                                  core::Time attempted_at) = 0;
};

class PostgresStateStore : public StateStore {
 public:
  explicit PostgresStateStore(database::Pool& pool) : pool_(pool) {}
  PersistentState Read(const core::Context& ctx) override;
  void SaveRelease(const core::Context& ctx, std::string_view state,
                   const std::optional<std::string>& envelope) override;
  bool ClaimAutomaticSlot(const core::Context& ctx, std::int64_t slot,
                          core::Time attempted_at) override;

 private:
  database::Pool& pool_;
};

struct Status {
  std::string installedVersion;
  std::string installedCommit;
  std::string target;
  std::string releaseState;
  std::optional<std::string> latestVersion;
  std::optional<std::string> downloadUrl;
  std::optional<std::string> packageSha256;
  std::optional<std::int64_t> packageBytes;
  std::optional<std::string> publishedAt;
  bool signatureVerified = false;
  std::optional<core::Time> installationAnchor;
  std::optional<core::Time> lastAutomaticCheckAt;
  std::optional<core::Time> nextAutomaticCheckAt;
};

// The weekly schedule from the anchor: whether a slot is due now, which one,
// and when the next slot starts.
struct Schedule {
  bool due = false;
  std::int64_t slot = 0;
  core::Time next;
};
Schedule AutomaticSchedule(core::Time anchor, std::optional<std::int64_t> last_slot,
                           core::Time now);

class Handler {
 public:
  using ExecutablePath = std::function<std::string()>;

  // `checker` and `store` absent: updates are not configured.
  Handler(std::string runtime_mode, ExecutablePath executable,
          std::shared_ptr<const ReleaseChecker> checker, StateStore* store,
          const core::Clock& clock);

  // The status as both routes answer it; throws when it cannot be built.
  Status CurrentStatus() const;
  // A manual check (waits for one already running).
  Status Check(const core::Context& ctx);
  // Reloads and re-verifies the stored result at start-up.
  void Restore(const core::Context& ctx);
  // One scheduler step: the next slot's start, or none when unconfigured.
  std::optional<core::Time> CheckAutomatic(const core::Context& ctx);
  // The weekly loop until the context ends; failures go to `report`.
  void RunScheduler(const core::Context& ctx,
                    const std::function<void(const core::Error&)>& report);

  // "GET /api/v1/software-update" and "POST /api/v1/software-update/check";
  // other methods get the router's 405, and a query string (or a HEAD on
  // the GET route) answers 404 "NOT_FOUND".
  void Register(httpserver::Router& router);

  bool Configured() const { return checker_ && store_ != nullptr; }

 private:
  struct Cached {
    std::string state;
    std::optional<VerifiedManifest> manifest;
  };
  Status BaseStatus() const;
  void ApplyRelease(const Cached& cached, Status& s) const;
  void ApplySchedule(Status& s) const;
  Cached PerformCheck(const core::Context& ctx, const Status& s);
  void CacheRelease(Cached c);
  Cached RestoreRelease(const PersistentState& st, const Status& s) const;

  std::string mode_;
  ExecutablePath executable_;
  std::shared_ptr<const ReleaseChecker> checker_;
  StateStore* store_;
  const core::Clock& clock_;
  std::mutex check_mu_;
  mutable std::shared_mutex cache_mu_;
  Cached cached_;
  std::optional<core::Time> newest_published_;
  mutable std::shared_mutex schedule_mu_;
  std::shared_ptr<const PersistentState> schedule_;
};

// The handler of this build: configured in installed mode when the built-in
// feed address and key are usable, otherwise answering "NOT_CONFIGURED".
std::unique_ptr<Handler> NewProductionHandler(std::string runtime_mode,
                                              Handler::ExecutablePath executable,
                                              StateStore* store, const core::Clock& clock);

}  // namespace softwareupdate
