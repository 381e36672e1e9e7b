// One read of the signed-in session per request: the session check reads the
// user's row in the same statement, and the later gates of that request (the
// terms, the maintenance gate, the acting user) answer from it instead of
// asking the database again.
#pragma once

#include "internal/platform/httpserver/handler.h"
#include "platform/localadmin/store.h"
#include "platform/members/store.h"

namespace bidhall {

class SessionResolver final : public localadmin::LocalAdminStore,
                              public members::CurrentUserReader {
 public:
  SessionResolver(localadmin::Store& admin, members::CurrentUserReader& users)
      : admin_(admin), users_(users) {}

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
  localadmin::Store& admin_;
  members::CurrentUserReader& users_;
};

}  // namespace bidhall
