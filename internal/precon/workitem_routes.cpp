// The measurement and resource routes: work items, drafts, decisions, lines
// from decisions and resources, traces and resource groups.
#include <charconv>

#include "internal/platform/core/rfc3339.h"
#include "internal/platform/httpjson/area.h"
#include "internal/platform/json/value.h"
#include "internal/precon/encode.h"
#include "internal/precon/resources.h"
#include "internal/precon/routes.h"
#include "internal/precon/workitems.h"

namespace precon {
namespace {

using httpjson::Call;
using httpjson::Reply;

// `{revision}`: a decimal integer, an optional sign allowed.
int64_t Revision(const Call& c) {
  std::string s = c.Path("revision");
  // A view into s, which therefore has to stay alive until parsing is done.
  std::string_view v = s;
  // std::from_chars takes a leading minus but no plus, so the plus is removed by hand: "+7" reads
  // as 7.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The number must fill the whole text: "1x" stops before the x and is refused, as are "+" with
  // nothing after it and a value beyond int64_t.
  if (v.empty() || v[0] == '+' || ec != std::errc() || end != v.data() + v.size()) {
    throw core::Error(httpjson::ErrBadRequest, "path value revision");
  }
  return out;
}

// Answers 201 with nothing but the new id. Creating a work item does not use it, since that route
// returns what CreateWorkItem gives back.
Reply NewId(const core::Uuid& id) {
  return Reply::Data(201, [id](json::Writer& out) {
    out.BeginObject().Key("id").String(id.String()).EndObject();
  });
}

// A work item body; the id, project and time in it are read but not used.
WorkItem ReadWorkItemBody(Call& c) {
  WorkItem in;
  // The three unused members are listed so that a body carrying them is accepted; a member outside
  // the list, such as "extra" in the routes test, is answered with 400.
  c.Object({"id", "projectId", "code", "name", "specification", "unit", "dimension", "scope",
            "createdAt"},
           [&](const json::ObjectReader& o) {
             // Parsed only for the exception: a malformed id or time fails the request even though
             // the value is then dropped.
             if (auto id = o.String("id")) core::Uuid::Parse(*id);
             if (auto id = o.String("projectId")) core::Uuid::Parse(*id);
             if (auto t = o.String("createdAt")) core::ParseRFC3339(*t);
             // A missing text becomes empty here without complaint; judging the content is left to
             // CreateWorkItem.
             in.code = o.String("code").value_or("");
             in.name = o.String("name").value_or("");
             in.specification = o.String("specification").value_or("");
             in.unit = o.String("unit").value_or("");
             in.dimension = o.String("dimension").value_or("");
             in.scope = o.String("scope").value_or("");
           });
  return in;
}

// Without a "resource" member the default ResourceInput is passed on as it is, so reading alone
// does not refuse an empty body object.
ResourceInput ReadResource(Call& c) {
  ResourceInput in;
  c.Object({"resource"}, [&](const json::ObjectReader& o) {
    if (const json::Value* v = o.Find("resource")) in = ResourceInputFromJson(*v);
  });
  return in;
}

// A UUID member; absent or null reads as the nil id, which names nothing.
core::Uuid ReadId(Call& c, std::string_view member) {
  // Stays nil when the member is missing. A body of {} sent to from-decision thus reaches the
  // service and ends as 404, not as a 400 for the body.
  core::Uuid id;
  c.Object({member}, [&](const json::ObjectReader& o) {
    if (auto v = o.String(member)) id = core::Uuid::Parse(*v);
  });
  return id;
}

}  // namespace

// The handlers keep plain pointers to both services, so `items` and `resources` must outlive every
// request the router serves.
void RegisterWorkItems(httpserver::Router& router, WorkItems& items, Resources& resources) {
  WorkItems* wi = &items;
  Resources* rs = &resources;
  // Handlers let exceptions escape; the area turns them into a status and code by way of
  // ErrorTable(), which is why no handler below has a try block.
  httpjson::Area area(router, {"/api/v1/precon/", ErrorTable(), httpjson::ErrorStyle::kEnvelope,
                               "precon"});

  area.Get("work-items/{workItemId}/resources", [rs](Call& c) {
    return Reply::Data(200, rs->ListResources(c.Context(), c.Id("workItemId")));
  });
  area.Post("work-items/{workItemId}/resources", [rs](Call& c) {
    // The path id is read before the body, so a malformed id is reported first. The other handlers
    // with a body keep the same order.
    core::Uuid item = c.Id("workItemId");
    ResourceInput in = ReadResource(c);
    return NewId(rs->AddResource(c.Context(), c.Actor(), item, in));
  });
  area.Put("resources/{resourceId}", [rs](Call& c) {
    core::Uuid id = c.Id("resourceId");
    ResourceInput in = ReadResource(c);
    rs->UpdateResource(c.Context(), c.Actor(), id, in);
    return Reply::Null();
  });
  area.Delete("resources/{resourceId}", [rs](Call& c) {
    rs->RemoveResource(c.Context(), c.Id("resourceId"));
    return Reply::Null();
  });
  area.Post("resources/{resourceId}/confirm", [rs](Call& c) {
    core::Uuid id = c.Id("resourceId");
    std::string adopted, unit, reason;
    // A missing reason is passed on as empty text. Whether one is needed depends on the adopted
    // amount, which ConfirmResource has to judge.
    c.Object({"adopted", "adoptedUnit", "reason"}, [&](const json::ObjectReader& o) {
      adopted = o.String("adopted").value_or("");
      unit = o.String("adoptedUnit").value_or("");
      reason = o.String("reason").value_or("");
    });
    rs->ConfirmResource(c.Context(), id, adopted, unit, reason, c.Actor());
    return Reply::Null();
  });
  area.Post("sheets/{sheetId}/lines/from-resource", [rs](Call& c) {
    core::Uuid sheet = c.Id("sheetId");
    core::Uuid resource = ReadId(c, "resourceId");
    return NewId(rs->AddResourceToSheet(c.Context(), sheet, resource));
  });
  area.Get("projects/{projectId}/resource-groups", [rs](Call& c) {
    return Reply::Data(200, rs->ResourceGroups(c.Context(), c.Id("projectId")));
  });

  area.Get("projects/{projectId}/work-items", [wi](Call& c) {
    return Reply::Data(200, wi->ListWorkItems(c.Context(), c.Id("projectId")));
  });
  area.Post("projects/{projectId}/work-items", [wi](Call& c) {
    core::Uuid project = c.Id("projectId");
    WorkItem in = ReadWorkItemBody(c);
    // The project comes from the path alone; a different projectId in the body has no effect.
    return Reply::Data(201, wi->CreateWorkItem(c.Context(), project, in));
  });
  area.Get("work-items/{workItemId}/calculation", [wi](Call& c) {
    return Reply::Data(200, wi->Calculate(c.Context(), c.Id("workItemId")));
  });
  area.Put("work-items/{workItemId}/draft", [wi](Call& c) {
    core::Uuid item = c.Id("workItemId");
    // Stays empty when the body has no "steps", and that empty list is then handed to
    // SaveMeasurementDraft like any other.
    std::vector<Step> steps;
    c.Object({"steps"}, [&](const json::ObjectReader& o) {
      if (const json::Value* list = o.Find("steps")) steps = StepsFromJson(*list);
    });
    return Reply::Data(200, wi->SaveMeasurementDraft(c.Context(), item, steps));
  });
  area.Get("work-items/{workItemId}/decisions", [wi](Call& c) {
    return Reply::Data(200, wi->Decisions(c.Context(), c.Id("workItemId")));
  });
  area.Post("work-items/{workItemId}/decisions", [wi](Call& c) {
    core::Uuid item = c.Id("workItemId");
    std::string adopted, reason;
    c.Object({"adopted", "reason"}, [&](const json::ObjectReader& o) {
      adopted = o.String("adopted").value_or("");
      reason = o.String("reason").value_or("");
    });
    return Reply::Data(201, wi->ConfirmDecision(c.Context(), item, adopted, reason, c.Actor()));
  });
  area.Post("sheets/{sheetId}/lines/from-decision", [wi](Call& c) {
    core::Uuid sheet = c.Id("sheetId");
    core::Uuid item = ReadId(c, "workItemId");
    return NewId(wi->AddDecisionToSheet(c.Context(), sheet, item));
  });
  area.Get("lines/{lineId}/revisions/{revision}/trace", [wi](Call& c) {
    core::Uuid line = c.Id("lineId");
    // Parsed before the line is looked up, so revision "x" gives 400 even for an unknown line,
    // while revision "1" of that line gives 404.
    int64_t rev = Revision(c);
    return Reply::Data(200, wi->TraceLine(c.Context(), line, rev));
  });
}

}  // namespace precon
