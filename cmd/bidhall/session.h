// One read of the signed-in session per request: the session check reads the
// user's row in the same statement, and the later gates of that request (the
// terms, the maintenance gate, the acting user) answer from it instead of
// asking the database again. For the routes given a read-ahead, the same
// statement also reads what the route's handler would read next, once every
// gate would let the request through: such a request makes one round trip.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/httpserver/handler.h"
#include "platform/localadmin/store.h"
#include "platform/members/store.h"

namespace bidhall {

// A GET route of the local table (HEAD too) whose handler's first statement
// the session check reads ahead.
struct RouteReadAhead {
  std::string path;  // the decoded path, exactly
  const database::OrderedQuery& query;
};

class SessionResolver final : public localadmin::LocalAdminStore,
                              public members::CurrentUserReader {
 public:
  // Throws core::ErrInvalidInput for a read-ahead on a maintenance route or
  // an online route: the checks inside the statement leave those out.
  SessionResolver(localadmin::Store& admin, members::CurrentUserReader& users,
                  const std::vector<RouteReadAhead>& read_aheads = {});

  // Gives each request through `next` a place for its session row. Outside
  // it every read goes to the stores.
  httpserver::Handler Scope(httpserver::Handler next) const;

  localadmin::AccessStatus Status(const core::Context& ctx) override {
    return admin_.Status(ctx);
  }
  localadmin::Principal Setup(const core::Context& ctx, std::string_view password) override {
    return admin_.Setup(ctx, password);
  }
  localadmin::Principal Authenticate(const core::Context& ctx,
                                     std::string_view password) override {
    return admin_.Authenticate(ctx, password);
  }
  localadmin::Principal ValidateSession(const core::Context& ctx, const core::Uuid& user_id,
                                        int64_t session_version) override;
  bool TermsAcceptanceRequired(const core::Context& ctx, const core::Uuid& user_id) override;
  void AcceptTerms(const core::Context& ctx, const core::Uuid& user_id,
                   int64_t session_version) override {
    admin_.AcceptTerms(ctx, user_id, session_version);
  }
  localadmin::Principal ChangePassword(const core::Context& ctx, const core::Uuid& user_id,
                                       int64_t session_version,
                                       std::string_view current_password,
                                       std::string_view new_password) override {
    return admin_.ChangePassword(ctx, user_id, session_version, current_password,
                                 new_password);
  }

  members::CurrentUser CurrentUser(const core::Context& ctx, const core::Uuid& user_id) override;

 private:
  struct Route {
    std::string path;
    localadmin::SessionReadAhead read_ahead;
  };

  localadmin::Store& admin_;
  members::CurrentUserReader& users_;
  std::vector<std::unique_ptr<Route>> read_ahead_routes_;
};

}  // namespace bidhall
