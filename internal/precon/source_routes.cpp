// The source routes: import of IFC models and the views of a version.
#include <charconv>

#include "internal/platform/httpjson/area.h"
#include "internal/platform/json/value.h"
#include "internal/precon/encode.h"
#include "internal/precon/routes.h"
#include "internal/precon/sources.h"
#include "internal/precon/upload.h"

namespace precon {
namespace {

// `{stepId}`: a decimal integer, an optional sign allowed.
int64_t StepId(const httpjson::Call& c) {
  std::string s = c.Path("stepId");
  std::string_view v = s;
  // std::from_chars takes a minus sign but no plus, so one leading plus is dropped first: "+42" is
  // read as 42.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text has to be the number. "12a" parses as 12 but stops at the letter, so end falls
  // short; a number beyond 64 bits sets ec; an empty text or a second plus is refused as well.
  if (v.empty() || v[0] == '+' || ec != std::errc() || end != v.data() + v.size()) {
    throw core::Error(httpjson::ErrBadRequest, "step id is not an integer");
  }
  return out;
}

}  // namespace

// The handlers hold sources by reference, so it must outlive the router. The reader settings are
// copied into the handlers that run the reader.
void RegisterSources(httpserver::Router& router, Sources& sources, SourceReader reader) {
  httpjson::Area area(router, {"/api/v1/precon/", ErrorTable(), httpjson::ErrorStyle::kEnvelope,
                               "precon"});
  area.Get("projects/{projectId}/sources", [&sources](httpjson::Call& c) {
    return httpjson::Reply::Data(200, sources.ListSources(c.Context(), c.Id("projectId")));
  });
  area.Post("projects/{projectId}/sources", [&sources, reader](httpjson::Call& c) {
    // The project id is read before the upload, so a malformed id is refused without taking in the
    // file.
    core::Uuid project = c.Id("projectId");
    SourceUpload up = ReadSourceUpload(c.Req(), reader, {"provider", "revisionLabel"}, true);
    return httpjson::Reply::Data(
        201, sources.ImportIFC(c.Context(), reader, project, up.file_name, up.file,
                               up.Value("provider"), up.Value("revisionLabel"), c.Actor()));
  });
  area.Get("sources/{sourceId}/report", [&sources](httpjson::Call& c) {
    return httpjson::Reply::Data(200, sources.SourceReport(c.Context(), c.Id("sourceId")));
  });
  area.Get("sources/{sourceId}/elements", [&sources](httpjson::Call& c) {
    return httpjson::Reply::Data(
        200, sources.ListElements(c.Context(), c.Id("sourceId"), c.Query("class"),
                                  c.Query("container"), c.Query("q")));
  });
  area.Get("sources/{sourceId}/elements/{stepId}", [&sources](httpjson::Call& c) {
    // The source id gets a statement of its own because C++ leaves the order of argument
    // evaluation open; this way a bad source id is reported ahead of a bad step id.
    core::Uuid id = c.Id("sourceId");
    return httpjson::Reply::Data(200, sources.GetElement(c.Context(), id, StepId(c)));
  });
  area.Get("sources/{sourceId}/entities/{stepId}", [&sources, reader](httpjson::Call& c) {
    core::Uuid id = c.Id("sourceId");
    std::string value = sources.RawEntity(c.Context(), reader, id, StepId(c));
    // The text moves into the callback, which then owns it however late the reply is written.
    return httpjson::Reply::Data(200, [value = std::move(value)](json::Writer& w) {
      w.Raw(value);  // one value, already written by the JSON writer
    });
  });
  area.Get("sources/{sourceId}/quantities", [&sources](httpjson::Call& c) {
    return httpjson::Reply::Data(200, sources.Quantities(c.Context(), c.Id("sourceId")));
  });
  area.Get("sources/{sourceId}/diff/{newSourceId}", [&sources](httpjson::Call& c) {
    core::Uuid old_id = c.Id("sourceId");
    core::Uuid new_id = c.Id("newSourceId");
    auto diff = sources.DiffSources(c.Context(), old_id, new_id);
    // Two versions without differences answer with null, not with an empty list.
    if (!diff) return httpjson::Reply::Null(200);
    return httpjson::Reply::Data(200, std::move(*diff));
  });
}

}  // namespace precon
