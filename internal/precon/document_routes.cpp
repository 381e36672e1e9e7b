// The document routes: import of lists, demand documents and
// specifications, their rows and sections, lines from rows and the
// specification comparison.
#include <charconv>

#include "internal/platform/httpjson/area.h"
#include "internal/platform/httpserver/multipart.h"
#include "internal/platform/json/value.h"
#include "internal/precon/documents.h"
#include "internal/precon/encode.h"
#include "internal/precon/routes.h"

namespace precon {
namespace {

using httpjson::Call;
using httpjson::Reply;

// Largest upload body: the largest file plus room for the form around it.
constexpr std::size_t kUploadBodyLimit = kMaxSourceFileBytes + (std::size_t{1} << 20);

struct DocumentUpload {
  bool has_file = false;
  std::string file_name;
  std::string content;
  std::optional<std::string> kind, provider, revision_label;
};

// Reads the form: the first part "file" whole and the first plain values of
// "kind", "provider" and "revisionLabel"; every failure, a body over the cap
// included, is a bad request.
DocumentUpload ReadDocumentUpload(httpserver::Request& r) {
  DocumentUpload up;
  std::optional<std::string>* into_value = nullptr;
  bool into_file = false;
  std::string value;
  httpserver::PartVisitor v;
  v.on_part = [&](const httpserver::FormPart& p) {
    into_value = nullptr;
    into_file = false;
    value.clear();
    if (p.name == "file" && !up.has_file) {
      up.has_file = into_file = true;
      up.file_name = p.FileName();
    } else if (!p.IsFile()) {
      if (p.name == "kind" && !up.kind) into_value = &up.kind;
      if (p.name == "provider" && !up.provider) into_value = &up.provider;
      if (p.name == "revisionLabel" && !up.revision_label) into_value = &up.revision_label;
    }
  };
  v.on_data = [&](std::string_view chunk) {
    if (into_file) up.content.append(chunk);
    if (into_value != nullptr) value.append(chunk);
  };
  v.on_part_end = [&] {
    if (into_value != nullptr) *into_value = value;
    into_value = nullptr;
    into_file = false;
  };
  try {
    httpserver::ReadMultipart(r, kUploadBodyLimit, v);
  } catch (const core::Error& e) {
    throw core::Error(httpjson::ErrBadRequest, e.Text());
  }
  if (!up.has_file) throw core::Error(httpjson::ErrBadRequest, "no part \"file\"");
  return up;
}

struct FromRows {
  core::Uuid source_id;
  std::string level;
  std::vector<int64_t> rows;
  ColumnMapping mapping;
};

FromRows ReadFromRows(Call& c) {
  FromRows in;
  c.Object({"sourceId", "level", "rows", "mapping"}, [&](const json::ObjectReader& o) {
    if (auto id = o.String("sourceId")) in.source_id = core::Uuid::Parse(*id);
    in.level = o.String("level").value_or("");
    if (const json::Value* rows = o.Array("rows")) {
      for (const json::Value& item : rows->Items()) {
        int64_t i = 0;
        const std::string& t = item.Text();
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
        if (!item.IsNumber() || ec != std::errc() || end != t.data() + t.size()) {
          throw core::Error(json::ErrDecode, "json: member \"rows\": want integers");
        }
        in.rows.push_back(i);
      }
    }
    if (const json::Value* m = o.Object("mapping")) {
      json::ObjectReader mr(*m, {"name", "specification", "unit", "quantity", "scope"});
      in.mapping.name = mr.Int("name").value_or(0);
      in.mapping.specification = mr.Int("specification").value_or(0);
      in.mapping.unit = mr.Int("unit").value_or(0);
      in.mapping.quantity = mr.Int("quantity").value_or(0);
      in.mapping.scope = mr.Int("scope").value_or(0);
    }
  });
  return in;
}

}  // namespace

void RegisterDocuments(httpserver::Router& router, Documents& documents, SourceReader reader) {
  httpjson::Area area(router, {"/api/v1/precon/", ErrorTable(), httpjson::ErrorStyle::kEnvelope,
                               "precon"});
  Documents* d = &documents;
  area.Post("projects/{projectId}/documents", [d, reader](Call& c) {
    core::Uuid project = c.Id("projectId");
    DocumentUpload up = ReadDocumentUpload(c.Req());
    return Reply::Data(
        201, d->ImportDocument(c.Context(), reader, project, up.kind.value_or(""), up.file_name,
                               up.content, up.provider.value_or(""),
                               up.revision_label.value_or(""), c.Actor()));
  });
  area.Get("sources/{sourceId}", [d](Call& c) {
    return Reply::Data(200, d->VersionReader().GetSource(c.Context(), c.Id("sourceId")));
  });
  area.Get("sources/{sourceId}/rows", [d](Call& c) {
    return Reply::Data(200, d->DocumentRows(c.Context(), c.Id("sourceId")));
  });
  area.Get("sources/{sourceId}/sections", [d](Call& c) {
    return Reply::Data(200, d->SpecSections(c.Context(), c.Id("sourceId")));
  });
  area.Get("sources/{sourceId}/spec-diff/{newSourceId}", [d](Call& c) {
    core::Uuid old_id = c.Id("sourceId");
    core::Uuid new_id = c.Id("newSourceId");
    return Reply::Data(200, d->DiffSpecs(c.Context(), old_id, new_id));
  });
  area.Post("sheets/{sheetId}/lines/from-rows", [d](Call& c) {
    core::Uuid sheet = c.Id("sheetId");
    FromRows in = ReadFromRows(c);
    std::vector<core::Uuid> ids =
        d->RowsToSheet(c.Context(), sheet, in.source_id, in.level, in.rows, in.mapping);
    return Reply::Data(201, [ids = std::move(ids)](json::Writer& w) {
      w.BeginArray();
      for (const auto& id : ids) w.String(id.String());
      w.EndArray();
    });
  });
}

}  // namespace precon
