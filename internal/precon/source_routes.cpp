// The source routes: import of IFC models and the views of a version.
#include <charconv>

#include "internal/platform/httpjson/area.h"
#include "internal/platform/httpserver/multipart.h"
#include "internal/platform/json/value.h"
#include "internal/precon/encode.h"
#include "internal/precon/routes.h"
#include "internal/precon/sources.h"

namespace precon {
namespace {

// Largest upload body: the largest file plus room for the form around it.
constexpr std::size_t kUploadBodyLimit = kMaxSourceFileBytes + (std::size_t{1} << 20);

// `{stepId}`: a decimal integer, an optional sign allowed.
int64_t StepId(const httpjson::Call& c) {
  std::string s = c.Path("stepId");
  std::string_view v = s;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || v[0] == '+' || ec != std::errc() || end != v.data() + v.size()) {
    throw core::Error(httpjson::ErrBadRequest, "step id is not an integer");
  }
  return out;
}

struct Upload {
  bool has_file = false;
  std::string file_name;
  std::string content;
  std::optional<std::string> provider, revision_label;
};

// Reads the form: the first part "file" whole, the first "provider" and
// "revisionLabel" values; everything else is passed over unkept.
Upload ReadUpload(httpserver::Request& r) {
  Upload up;
  enum { kSkip, kFile, kProvider, kLabel } into = kSkip;
  std::string value;
  httpserver::PartVisitor v;
  v.on_part = [&](const httpserver::FormPart& p) {
    into = kSkip;
    value.clear();
    if (p.name == "file" && !up.has_file) {
      up.has_file = true;
      up.file_name = p.FileName();
      into = kFile;
    } else if (p.name == "provider" && !p.IsFile() && !up.provider) {
      into = kProvider;
    } else if (p.name == "revisionLabel" && !p.IsFile() && !up.revision_label) {
      into = kLabel;
    }
  };
  v.on_data = [&](std::string_view chunk) {
    if (into == kFile) up.content.append(chunk);
    if (into == kProvider || into == kLabel) value.append(chunk);
  };
  v.on_part_end = [&] {
    if (into == kProvider) up.provider = value;
    if (into == kLabel) up.revision_label = value;
    into = kSkip;
  };
  try {
    httpserver::ReadMultipart(r, kUploadBodyLimit, v);
  } catch (const core::Error& e) {
    if (e.Is(httpserver::ErrBodyTooLarge)) throw core::Error(ErrTooLarge);
    throw core::Error(httpjson::ErrBadRequest, e.Text());
  }
  if (!up.has_file) throw core::Error(httpjson::ErrBadRequest, "no part \"file\"");
  return up;
}

}  // namespace

void RegisterSources(httpserver::Router& router, Sources& sources, SourceReader reader) {
  httpjson::Area area(router, {"/api/v1/precon/", ErrorTable(), httpjson::ErrorStyle::kEnvelope,
                               "precon"});
  area.Get("projects/{projectId}/sources", [&sources](httpjson::Call& c) {
    return httpjson::Reply::Data(200, sources.ListSources(c.Context(), c.Id("projectId")));
  });
  area.Post("projects/{projectId}/sources", [&sources, reader](httpjson::Call& c) {
    core::Uuid project = c.Id("projectId");
    Upload up = ReadUpload(c.Req());
    return httpjson::Reply::Data(
        201, sources.ImportIFC(c.Context(), reader, project, up.file_name, up.content,
                               up.provider.value_or(""), up.revision_label.value_or(""),
                               c.Actor()));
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
    core::Uuid id = c.Id("sourceId");
    return httpjson::Reply::Data(200, sources.GetElement(c.Context(), id, StepId(c)));
  });
  area.Get("sources/{sourceId}/entities/{stepId}", [&sources, reader](httpjson::Call& c) {
    core::Uuid id = c.Id("sourceId");
    std::string value = sources.RawEntity(c.Context(), reader, id, StepId(c));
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
    if (!diff) return httpjson::Reply::Null(200);
    return httpjson::Reply::Data(200, std::move(*diff));
  });
}

}  // namespace precon
