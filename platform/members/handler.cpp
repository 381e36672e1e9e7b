#include "platform/members/handler.h"

#include <optional>
#include <string>

#include "internal/platform/core/actor.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"

namespace members {
namespace {

constexpr std::size_t kMaxBody = 4096;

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

struct Mapping {
  const core::ErrorKind* kind;
  int status;
  std::string_view code;
};
const Mapping kErrors[] = {
    {&ErrUnauthenticated, 401, "UNAUTHENTICATED"},
    {&ErrForbidden, 403, "FORBIDDEN"},
    {&ErrLocalUserInput, 422, "VALIDATION_ERROR"},
    {&ErrLocalUser, 404, "NOT_FOUND"},
    {&ErrLastActiveAdmin, 409, "LAST_ACTIVE_ADMIN_REQUIRED"},
    {&ErrCannotDeleteSelf, 409, "CANNOT_DELETE_SELF"},
    {&ErrCannotDeleteSystemAdmin, 409, "CANNOT_DELETE_SYSTEM_ADMIN"},
    {&ErrMemberHasRecords, 409, "MEMBER_HAS_RECORDS"},
};

// Runs one store call and answers its failure through the error table.
template <class F>
void Guarded(httpserver::Response& w, F&& f) {
  try {
    f();
  } catch (const core::Error& e) {
    for (const auto& m : kErrors) {
      if (e.Is(*m.kind)) return httpjson::WriteCodeError(w, m.status, m.code);
    }
    httpjson::WriteCodeError(w, 500, "INTERNAL_ERROR");
  } catch (const std::exception&) {
    httpjson::WriteCodeError(w, 500, "INTERNAL_ERROR");
  }
}

// Strict body: at most 4096 bytes, one JSON object with only the named
// members, nothing but white space after it. Nothing on failure.
std::optional<json::Value> DecodeBody(httpserver::Request& r) {
  try {
    std::string body = r.ReadAll(kMaxBody);
    return json::Parse(body, {.detect_duplicates = false});
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

std::optional<core::Uuid> PathUuid(const httpserver::Request& r,
                                   std::string_view name) {
  try {
    return core::Uuid::Parse(r.PathValue(name));
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

void UpdateAccess(httpserver::Response& w, httpserver::Request& r,
                  Repository& repo, const core::Uuid& actor) {
  auto target = PathUuid(r, "userId");
  auto body = DecodeBody(r);
  std::optional<std::string> role;
  std::optional<bool> active;
  if (body) {
    try {
      json::ObjectReader o(*body, {"localRole", "isActive"},
                           json::ObjectReader::Match::kCaseInsensitive);
      role = o.String("localRole");
      active = o.Bool("isActive");
    } catch (const core::Error&) {
      role.reset();
    }
  }
  if (!target || !role || !active) {
    return httpjson::WriteCodeError(w, 422, "VALIDATION_ERROR");
  }
  Guarded(w, [&] {
    LocalUser u = repo.UpdateLocalUserAccess(r.Context(), actor, *target,
                                             {*role, *active});
    httpjson::WriteData(w, 200, [&](json::Writer& jw) { WriteLocalUser(jw, u); });
  });
}

void CreateInvite(httpserver::Response& w, httpserver::Request& r,
                  Repository& repo, const core::Uuid& actor) {
  auto body = DecodeBody(r);
  std::optional<std::string> email;
  std::optional<std::string> role;
  if (body) {
    try {
      json::ObjectReader o(*body, {"email", "localRole"},
                           json::ObjectReader::Match::kCaseInsensitive);
      email = o.String("email");
      role = o.String("localRole");
    } catch (const core::Error&) {
      email.reset();
    }
  }
  if (!email || !role) return httpjson::WriteCodeError(w, 422, "VALIDATION_ERROR");
  Guarded(w, [&] {
    MemberInvite i = repo.CreateOrUpdateMemberInvite(r.Context(), actor, *email, *role);
    httpjson::WriteData(w, 201, [&](json::Writer& jw) { WriteInvite(jw, i); });
  });
}

void DeleteById(httpserver::Response& w, httpserver::Request& r,
                std::string_view name,
                const std::function<void(const core::Uuid&)>& remove) {
  auto id = PathUuid(r, name);
  if (!id) return httpjson::WriteCodeError(w, 422, "VALIDATION_ERROR");
  Guarded(w, [&] {
    remove(*id);
    w.WriteHeader(204);
  });
}

}  // namespace

httpserver::Handler NewCurrentUserHandler(CurrentUserReader& reader) {
  return [&reader](httpserver::Response& w, httpserver::Request& r) {
    if (r.Method() != "GET") return httpjson::WriteCodeError(w, 405, "METHOD_NOT_ALLOWED");
    auto actor = core::ActorID(r.Context());
    if (!actor) return httpjson::WriteCodeError(w, 401, "UNAUTHENTICATED");
    Guarded(w, [&] {
      CurrentUser u = reader.CurrentUser(r.Context(), *actor);
      httpjson::WriteData(w, 200, [&](json::Writer& jw) { WriteCurrentUser(jw, u); });
    });
  };
}

httpserver::Handler NewHandler(Repository& repo) {
  return [&repo](httpserver::Response& w, httpserver::Request& r) {
    auto actor = core::ActorID(r.Context());
    if (!actor) return httpjson::WriteCodeError(w, 401, "UNAUTHENTICATED");
    const std::string& m = r.Method();
    const std::string& path = r.Path();
    const core::Context& ctx = r.Context();
    if (m == "GET" && path == "/api/v1/local-users") {
      return Guarded(w, [&] {
        auto users = repo.ListLocalUsers(ctx, *actor);
        httpjson::WriteData(w, 200, [&](json::Writer& jw) {
          jw.BeginArray();
          for (const auto& u : users) WriteLocalUser(jw, u);
          jw.EndArray();
        });
      });
    }
    if (m == "PATCH" && !r.PathValue("userId").empty()) {
      return UpdateAccess(w, r, repo, *actor);
    }
    if (m == "DELETE" && !r.PathValue("userId").empty()) {
      return DeleteById(w, r, "userId", [&](const core::Uuid& id) {
        repo.DeleteLocalUser(ctx, *actor, id);
      });
    }
    if (m == "GET" && path == "/api/v1/member-invites") {
      return Guarded(w, [&] {
        auto invites = repo.ListMemberInvites(ctx, *actor);
        httpjson::WriteData(w, 200, [&](json::Writer& jw) {
          jw.BeginArray();
          for (const auto& i : invites) WriteInvite(jw, i);
          jw.EndArray();
        });
      });
    }
    if (m == "POST" && path == "/api/v1/member-invites") {
      return CreateInvite(w, r, repo, *actor);
    }
    if (m == "DELETE" && !r.PathValue("inviteId").empty()) {
      return DeleteById(w, r, "inviteId", [&](const core::Uuid& id) {
        repo.DeleteMemberInvite(ctx, *actor, id);
      });
    }
    httpjson::WriteCodeError(w, 405, "METHOD_NOT_ALLOWED");
  };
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
