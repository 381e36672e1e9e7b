#include "cmd/bidhall/session.h"

#include <memory>
#include <optional>

#include "cmd/bidhall/gates.h"
#include "platform/members/maintenance.h"

namespace bidhall {
namespace {

// The request's session row, once the session check has read it, and the
// read its route asks for.
struct Slot {
  std::optional<localadmin::SessionUser> row;
  const localadmin::SessionRead* read = nullptr;
  database::ReadAhead ahead;
};
const core::ContextKey<std::shared_ptr<Slot>> kSlot{};

Slot* SlotOf(const core::Context& ctx) {
  const std::shared_ptr<Slot>* s = ctx.Value(kSlot);
  return s ? s->get() : nullptr;
}

// The row read for this user in this request, if any.
const localadmin::SessionUser* RowFor(const core::Context& ctx, const core::Uuid& user_id) {
  Slot* slot = SlotOf(ctx);
  if (slot == nullptr || !slot->row || slot->row->principal.UserID != user_id) return nullptr;
  return &*slot->row;
}

}  // namespace

SessionResolver::SessionResolver(localadmin::Store& admin, members::CurrentUserReader& users,
                                 const std::vector<RouteRead>& reads)
    : admin_(admin), users_(users) {
  for (const RouteRead& r : reads) {
    for (const char* method : {"GET", "HEAD"}) {
      if (members::IsSystemMaintenanceRoute(method, r.path) ||
          IsOnlineRoute(httpserver::Request(method, r.path))) {
        throw core::Error(core::ErrInvalidInput, "no read ahead on " + r.path);
      }
    }
    reads_.push_back(std::make_unique<Read>(Read{r.path, localadmin::SessionRead(r.query)}));
  }
}

httpserver::Handler SessionResolver::Scope(httpserver::Handler next) const {
  return [this, next = std::move(next)](httpserver::Response& w, httpserver::Request& r) {
    auto slot = std::make_shared<Slot>();
    core::Context ctx = r.Context().WithValue(kSlot, slot);
    if (r.Method() == "GET" || r.Method() == "HEAD") {
      for (const auto& read : reads_) {
        if (r.Path() == read->path) {
          slot->read = &read->read;
          ctx = database::WithReadAhead(ctx, std::shared_ptr<database::ReadAhead>(slot, &slot->ahead));
          break;
        }
      }
    }
    r.SetContext(std::move(ctx));
    next(w, r);
  };
}

localadmin::Principal SessionResolver::ValidateSession(const core::Context& ctx,
                                                       const core::Uuid& user_id,
                                                       int64_t session_version) {
  Slot* slot = SlotOf(ctx);
  if (slot == nullptr) return admin_.ValidateSession(ctx, user_id, session_version);
  slot->row.reset();
  localadmin::SessionUser row =
      admin_.ValidateSessionUser(ctx, user_id, session_version, slot->read);
  if (row.read) {
    slot->ahead.Keep(slot->read->Statement(), *std::move(row.read));
    row.read.reset();
  }
  localadmin::Principal p = row.principal;
  slot->row = std::move(row);
  return p;
}

bool SessionResolver::TermsAcceptanceRequired(const core::Context& ctx,
                                              const core::Uuid& user_id) {
  if (const auto* row = RowFor(ctx, user_id)) return row->principal.TermsAcceptanceRequired;
  return admin_.TermsAcceptanceRequired(ctx, user_id);
}

members::CurrentUser SessionResolver::CurrentUser(const core::Context& ctx,
                                                  const core::Uuid& user_id) {
  const auto* row = RowFor(ctx, user_id);
  // A NULL text column fails the store's own read: let it answer.
  if (row == nullptr || !row->display_name || !row->phone || !row->email) {
    return users_.CurrentUser(ctx, user_id);
  }
  members::CurrentUser u;
  u.ID = user_id;
  u.DisplayName = *row->display_name;
  u.Phone = *row->phone;
  u.Email = *row->email;
  u.IsSystemAdministrator = row->is_system_administrator;
  u.IsAdmin = row->is_admin;
  u.CompanyAccessStage = row->company_access_stage;
  u.Permissions.CanManageCompanySettings = !u.IsSystemAdministrator && u.IsAdmin &&
                                           u.CompanyAccessStage == members::kStageActive;
  return u;
}

}  // namespace bidhall
