/*
 * Carries one session row through a request. Scope puts an empty slot in the request's context,
 * ValidateSession fills it, and TermsAcceptanceRequired and CurrentUser then answer from it.
 * Without a slot, or with a row for another user, both go to their stores, so the session check
 * has to run first for the row to be of use.
 */
#include "cmd/bidhall/session.h"

#include <memory>
#include <optional>

#include "cmd/bidhall/gates.h"
#include "platform/members/maintenance.h"

namespace bidhall {
namespace {

// The request's session row, once the session check has read it, the
// read-ahead its route asks for and the rows it kept.
struct Slot {
  std::optional<localadmin::SessionUser> row;
  const localadmin::SessionReadAhead* read_ahead = nullptr;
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
  // A row answers only for the user it was read for; a null here sends the caller to its store.
  if (slot == nullptr || !slot->row || slot->row->principal.UserID != user_id) return nullptr;
  return &*slot->row;
}

}  // namespace

SessionResolver::SessionResolver(localadmin::Store& admin, members::CurrentUserReader& users,
                                 const std::vector<RouteReadAhead>& read_aheads)
    : admin_(admin), users_(users) {
  for (const RouteReadAhead& r : read_aheads) {
    for (const char* method : {"GET", "HEAD"}) {
      // Both methods are tested because Scope applies a read-ahead to GET and HEAD alike. One bad
      // route stops construction.
      if (members::IsSystemMaintenanceRoute(method, r.path) ||
          IsOnlineRoute(httpserver::Request(method, r.path))) {
        throw core::Error(core::ErrInvalidInput, "no read ahead on " + r.path);
      }
    }
    read_ahead_routes_.push_back(
        std::make_unique<Route>(Route{r.path, localadmin::SessionReadAhead(r.query)}));
  }
}

// The handler captures `this`, and slots point into `read_ahead_routes_`, so the resolver must
// outlive the handler and its requests.
httpserver::Handler SessionResolver::Scope(httpserver::Handler next) const {
  return [this, next = std::move(next)](httpserver::Response& w, httpserver::Request& r) {
    auto slot = std::make_shared<Slot>();
    core::Context ctx = r.Context().WithValue(kSlot, slot);
    if (r.Method() == "GET" || r.Method() == "HEAD") {
      for (const auto& route : read_ahead_routes_) {
        if (r.Path() == route->path) {
          slot->read_ahead = &route->read_ahead;
          // This pointer shares ownership of the whole slot while pointing at its `ahead` member,
          // so the slot lives as long as either context value does.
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
  // Cleared before the read, so if the store throws, no row from an earlier check in this request
  // is left to answer.
  slot->row.reset();
  localadmin::SessionUser row =
      admin_.ValidateSessionUser(ctx, user_id, session_version, slot->read_ahead);
  if (row.read_ahead) {
    slot->ahead.Keep(slot->read_ahead->Statement(), *std::move(row.read_ahead));
    // Moving out of an optional leaves it engaged, so it is emptied explicitly before the row is
    // stored.
    row.read_ahead.reset();
  }
  // Copied out before the row is moved into the slot.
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
  // An admin at the active stage gets true; the same user who is also a system administrator gets
  // false, as does an admin at any other stage.
  u.Permissions.CanManageCompanySettings = !u.IsSystemAdministrator && u.IsAdmin &&
                                           u.CompanyAccessStage == members::kStageActive;
  return u;
}

}  // namespace bidhall
