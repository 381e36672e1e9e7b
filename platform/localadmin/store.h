// The local administrator's records: access state, first-run setup, password
// check, session validation, terms acceptance and password change.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/database/database.h"
#include "platform/localadmin/password.h"
#include "platform/localadmin/principal.h"

namespace localadmin {

inline const core::ErrorKind ErrAlreadyConfigured{
    "local administrator is already configured"};
inline const core::ErrorKind ErrSetupNotAllowed{
    "local administrator setup is not allowed"};
inline const core::ErrorKind ErrSetupRequired{
    "local administrator setup is required"};
inline const core::ErrorKind ErrInvalidCredentials{
    "local administrator credentials are invalid"};
inline const core::ErrorKind ErrInconsistentState{
    "local administrator configuration is inconsistent"};

// Access states.
inline constexpr std::string_view kStateSetupRequired = "SETUP_REQUIRED";
inline constexpr std::string_view kStateLoginRequired = "LOGIN_REQUIRED";
inline constexpr std::string_view kStateBindingRequired = "BINDING_REQUIRED";

// The current terms of use; an acceptance counts only for this exact pair.
inline constexpr std::string_view kTermsVersion = "2026-11-01";
inline constexpr std::string_view kTermsSHA256 =
    "190d990f0a2def0b9279ab06b56bac98b2b48465160b91540bd961c191150117";
inline constexpr std::string_view kTermsURL =
    "https://www.orvaling.com/legal/orvalen/2026-11-01.html";

struct AccessStatus {
  std::string State;
  std::string CompanyAccessStage;  // "LOCAL", "COMPANY_PENDING" or "ACTIVE"
  std::optional<std::string> Hostname;
  std::optional<std::string> CloudState;  // filled by the routes
  std::string TermsVersion;
  std::string TermsURL;
};

// Runs after the setup's commit with the commit's error (nullptr when it
// committed); throwing fails the setup. A finaliser hands a failed commit back
// as its error.
using SetupFinaliser = std::function<void(const core::Error* commit_error)>;
// Runs inside the setup transaction; throwing rolls the setup back. May
// answer a finaliser (or an empty function).
using InitialDataHook =
    std::function<SetupFinaliser(const core::Context&, database::Tx&)>;

// A valid session with the user's own columns, read in the same statement.
// The text columns are absent when NULL.
struct SessionUser {
  Principal principal;
  std::optional<std::string> display_name, phone, email;
  bool is_system_administrator = false;
  bool is_admin = false;  // stored role "ADMIN"
  std::string company_access_stage;  // the binding's stage, "LOCAL" without one
  // The rows of the read-ahead asked for, when the session passed all it
  // needs.
  std::optional<database::Result> read_ahead;
};

// A read-ahead: a read of another area that runs inside the session check's
// own statement, so that a signed-in request to its route makes one round
// trip. Its rows are read only when the session passes everything the local
// protected chain asks of it for a route outside the maintenance routes: the
// session is valid, its stored hash is one already found well formed, the
// terms are accepted, the user's columns are all there and the company is not
// active. Otherwise the request reads them itself, after the gates.
class SessionReadAhead {
 public:
  explicit SessionReadAhead(const database::OrderedQuery& query);
  // The statement whose rows the read-ahead stands in for.
  const database::Prepared& Statement() const { return query_.Statement(); }

 private:
  friend class Store;
  const database::OrderedQuery& query_;
  database::Prepared statement_;
};

// What the routes need of the store.
class LocalAdminStore {
 public:
  virtual ~LocalAdminStore() = default;
  virtual AccessStatus Status(const core::Context& ctx) = 0;
  virtual Principal Setup(const core::Context& ctx,
                          std::string_view password) = 0;
  virtual Principal Authenticate(const core::Context& ctx,
                                 std::string_view password) = 0;
  virtual Principal ValidateSession(const core::Context& ctx,
                                    const core::Uuid& user_id,
                                    int64_t session_version) = 0;
  virtual bool TermsAcceptanceRequired(const core::Context& ctx,
                                       const core::Uuid& user_id) = 0;
  virtual void AcceptTerms(const core::Context& ctx, const core::Uuid& user_id,
                           int64_t session_version) = 0;
  virtual Principal ChangePassword(const core::Context& ctx,
                                   const core::Uuid& user_id,
                                   int64_t session_version,
                                   std::string_view current_password,
                                   std::string_view new_password) = 0;
};

// Declared outside Store: a nested struct with member initialisers cannot be
// a default argument of its own class's constructor.
struct StoreOptions {
  // The first-run data hook; none by default.
  InitialDataHook install_initial_data = nullptr;
  // Tables whose content counts as business data before setup; plain or
  // schema-qualified lower-case names. Empty in this system.
  std::vector<std::string> business_tables = {};
};

class Store final : public LocalAdminStore {
 public:
  using Options = StoreOptions;

  // Throws core::ErrInvalidInput for a business table name of another form.
  Store(database::Pool& pool,
        const core::Clock& clock = core::SystemClock::Instance(),
        Options options = {});

  AccessStatus Status(const core::Context& ctx) override;
  Principal Setup(const core::Context& ctx, std::string_view password) override;
  Principal Authenticate(const core::Context& ctx,
                         std::string_view password) override;
  Principal ValidateSession(const core::Context& ctx, const core::Uuid& user_id,
                            int64_t session_version) override;
  bool TermsAcceptanceRequired(const core::Context& ctx,
                               const core::Uuid& user_id) override;
  void AcceptTerms(const core::Context& ctx, const core::Uuid& user_id,
                   int64_t session_version) override;
  Principal ChangePassword(const core::Context& ctx, const core::Uuid& user_id,
                           int64_t session_version,
                           std::string_view current_password,
                           std::string_view new_password) override;

  // As ValidateSession, with the user's row, in one prepared statement: the
  // check that runs before every signed-in request. With a read-ahead, the
  // same statement reads its rows too when the session passes (see
  // SessionReadAhead).
  SessionUser ValidateSessionUser(const core::Context& ctx, const core::Uuid& user_id,
                                  int64_t session_version,
                                  const SessionReadAhead* read_ahead = nullptr);

 private:
  struct Inspection;
  template <class Q>
  Inspection Inspect(Q& q);
  template <class Q>
  std::optional<Principal> ReadCredential(Q& q, const core::Uuid& user_id,
                                          int64_t session_version,
                                          bool lock, std::string* hash);
  static std::optional<Principal> CheckCredential(const database::Row& row,
                                                  const core::Uuid& user_id,
                                                  int64_t session_version,
                                                  bool lock, std::string* hash,
                                                  bool hash_known_good = false);

  database::Pool& pool_;
  const core::Clock& clock_;
  Options options_;
  std::string business_exists_sql_;
};

}  // namespace localadmin
