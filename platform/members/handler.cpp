/*
 * Turns HTTP requests on the members routes into calls on a CurrentUserReader or Repository and
 * writes the results as JSON. The Area wraps each handler: a returned Reply becomes the answer,
 * and a thrown error is looked up in kErrors for its status and code. The users handler requires
 * an acting user first, then picks the operation by method, path and path values, and reads path
 * ids and the body before it touches the repository. Permissions are not checked here; the actor
 * is passed on, and errors such as ErrForbidden come from the repository.
 */
#include "platform/members/handler.h"

#include <optional>
#include <string>

#include "internal/platform/core/actor.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/platform/httpjson/area.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"

namespace members {
namespace {

using httpjson::Call;
using httpjson::Reply;

constexpr std::size_t kMaxBody = 4096;

// The instant is unchanged; only the written offset follows the local zone.
std::string TimeText(core::Time t) {
  return core::FormatRFC3339Nano(core::InLocalZone(t));
}

void WriteCurrentUser(json::Writer& w, const CurrentUser& u) {
  w.BeginObject()
      .Key("id").String(u.ID.String())
      .Key("displayName").String(u.DisplayName)
      .Key("phone").String(u.Phone)
      .Key("email").String(u.Email)
      .Key("isSystemAdministrator").Bool(u.IsSystemAdministrator)
      .Key("permissions").BeginObject()
      .Key("canManageCompanySettings").Bool(u.Permissions.CanManageCompanySettings)
      .EndObject()
      .Key("companyAccessStage").String(u.CompanyAccessStage)
      .EndObject();
}

void WriteLocalUser(json::Writer& w, const LocalUser& u) {
  w.BeginObject()
      .Key("id").String(u.ID.String())
      .Key("displayName").String(u.DisplayName)
      .Key("email").String(u.Email)
      .Key("localRole").String(u.Role)
      .Key("isActive").Bool(u.IsActive)
      .Key("updatedAt").String(TimeText(u.UpdatedAt))
      .EndObject();
}

void WriteInvite(json::Writer& w, const MemberInvite& i) {
  w.BeginObject()
      .Key("id").String(i.ID.String())
      .Key("email").String(i.Email)
      .Key("localRole").String(i.Role)
      .Key("isActive").Bool(i.IsActive)
      .Key("createdAt").String(TimeText(i.CreatedAt))
      .Key("createdBy").String(i.CreatedBy.String())
      .EndObject();
}

inline const core::ErrorKind ErrMethod{"method not allowed"};

// Kinds missing from this table are answered with 500 INTERNAL_ERROR, so a new error kind of the
// repository needs a row to reach the client by name.
const httpjson::ErrorCode kErrors[] = {
    {&ErrUnauthenticated, 401, "UNAUTHENTICATED"},
    {&ErrForbidden, 403, "FORBIDDEN"},
    {&ErrLocalUserInput, 422, "VALIDATION_ERROR"},
    {&ErrLocalUser, 404, "NOT_FOUND"},
    {&ErrLastActiveAdmin, 409, "LAST_ACTIVE_ADMIN_REQUIRED"},
    {&ErrCannotDeleteSelf, 409, "CANNOT_DELETE_SELF"},
    {&ErrCannotDeleteSystemAdmin, 409, "CANNOT_DELETE_SYSTEM_ADMIN"},
    {&ErrMemberHasRecords, 409, "MEMBER_HAS_RECORDS"},
    // A malformed body or path value is a validation failure here.
    {&httpjson::ErrBadRequest, 422, "VALIDATION_ERROR"},
    {&ErrMethod, 405, "METHOD_NOT_ALLOWED"},
};

// The members routes dispatch their requests themselves.
const httpjson::Area& Members() {
  // Built on the first call and shared by both kinds of handler; initialization of a local static
  // is thread-safe.
  static const httpjson::Area area(
      httpjson::AreaSpec{"/api/v1/", kErrors, httpjson::ErrorStyle::kCodeOnly, "members"});
  return area;
}

core::Uuid ActingUser(const Call& c) {
  auto actor = core::ActorID(c.Context());
  if (!actor) throw core::Error(ErrUnauthenticated);
  return *actor;
}

// Strict body: at most 4096 bytes, one JSON object with only the named
// members (names in any letter case), nothing but white space after it.
template <class F>
void ReadBody(Call& c, std::initializer_list<std::string_view> allowed, F&& read) {
  // The try also covers read, so an error thrown by Required or over a member of the wrong type
  // becomes a bad request and ends as 422.
  try {
    json::Value v = json::Parse(c.Body(kMaxBody), {.detect_duplicates = false});
    json::ObjectReader o(v, allowed, json::ObjectReader::Match::kCaseInsensitive);
    read(o);
  } catch (const core::Error& e) {
    throw Call::BadRequest(e);
  }
}

template <class T>
std::optional<T> Required(std::optional<T> v, std::string_view member) {
  if (!v) throw core::Error(httpjson::ErrBadRequest, "body: " + std::string(member) + " missing");
  return v;
}

Reply UpdateAccess(Call& c, Repository& repo, const core::Uuid& actor) {
  // The path id is checked first, then the body, and the repository is called only once both are
  // valid. Dereferencing role and active below relies on Required, which throws on an empty value.
  core::Uuid target = c.Id("userId");
  std::optional<std::string> role;
  std::optional<bool> active;
  ReadBody(c, {"localRole", "isActive"}, [&](const json::ObjectReader& o) {
    role = Required(o.String("localRole"), "localRole");
    active = Required(o.Bool("isActive"), "isActive");
  });
  LocalUser u = repo.UpdateLocalUserAccess(c.Context(), actor, target, {*role, *active});
  // The writer holds its own copy of u, so it may run after this function has returned.
  return Reply::Data(200, [u](json::Writer& jw) { WriteLocalUser(jw, u); });
}

Reply CreateInvite(Call& c, Repository& repo, const core::Uuid& actor) {
  std::optional<std::string> email;
  std::optional<std::string> role;
  ReadBody(c, {"email", "localRole"}, [&](const json::ObjectReader& o) {
    email = Required(o.String("email"), "email");
    role = Required(o.String("localRole"), "localRole");
  });
  MemberInvite i = repo.CreateOrUpdateMemberInvite(c.Context(), actor, *email, *role);
  return Reply::Data(201, [i](json::Writer& jw) { WriteInvite(jw, i); });
}

// An empty list gives {"data":[]}, since the array is opened and closed whatever the count.
template <class T, class F>
Reply List(const std::vector<T>& items, F write) {
  return Reply::Data(200, [items, write](json::Writer& jw) {
    jw.BeginArray();
    for (const auto& item : items) write(jw, item);
    jw.EndArray();
  });
}

}  // namespace

httpserver::Handler NewCurrentUserHandler(CurrentUserReader& reader) {
  return Members().Wrap([&reader](Call& c) {
    // A GET route also lets HEAD through, so the method is checked again, and before the actor: a
    // HEAD without a user gets 405, not 401.
    if (c.Req().Method() != "GET") throw core::Error(ErrMethod);
    CurrentUser u = reader.CurrentUser(c.Context(), ActingUser(c));
    return Reply::Data(200, [u](json::Writer& jw) { WriteCurrentUser(jw, u); });
  });
}

// repo is captured by reference and must outlive the returned handler.
httpserver::Handler NewHandler(Repository& repo) {
  return Members().Wrap([&repo](Call& c) {
    // Unlike the current-user handler, this one asks for the actor first, so an unsupported method
    // without a user is answered 401.
    core::Uuid actor = ActingUser(c);
    const httpserver::Request& r = c.Req();
    const std::string& m = r.Method();
    const std::string& path = r.Path();
    const core::Context& ctx = c.Context();
    if (m == "GET" && path == "/api/v1/local-users") {
      return List(repo.ListLocalUsers(ctx, actor), WriteLocalUser);
    }
    if (m == "PATCH" && !r.PathValue("userId").empty()) return UpdateAccess(c, repo, actor);
    // The two DELETE routes are told apart by the name of their path value: userId here, inviteId
    // below. The names must match the patterns given to router.Handle.
    if (m == "DELETE" && !r.PathValue("userId").empty()) {
      repo.DeleteLocalUser(ctx, actor, c.Id("userId"));
      return Reply::Empty();
    }
    if (m == "GET" && path == "/api/v1/member-invites") {
      return List(repo.ListMemberInvites(ctx, actor), WriteInvite);
    }
    if (m == "POST" && path == "/api/v1/member-invites") return CreateInvite(c, repo, actor);
    if (m == "DELETE" && !r.PathValue("inviteId").empty()) {
      repo.DeleteMemberInvite(ctx, actor, c.Id("inviteId"));
      return Reply::Empty();
    }
    throw core::Error(ErrMethod);
  });
}

void RegisterBusinessRoutes(httpserver::Router& router,
                            const httpserver::Handler& current_user,
                            const httpserver::Handler& users) {
  router.Handle("GET /api/v1/current-user", current_user);
  router.Handle("GET /api/v1/local-users", users);
  router.Handle("PATCH /api/v1/local-users/{userId}", users);
}

void RegisterLocalOnlyRoutes(httpserver::Router& router,
                             const httpserver::Handler& users) {
  router.Handle("DELETE /api/v1/local-users/{userId}", users);
  router.Handle("GET /api/v1/member-invites", users);
  router.Handle("POST /api/v1/member-invites", users);
  router.Handle("DELETE /api/v1/member-invites/{inviteId}", users);
}

}  // namespace members
