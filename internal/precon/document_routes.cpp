// The document routes: import of lists, demand documents and
// specifications, their rows and sections, lines from rows and the
// specification comparison.
#include <charconv>

#include "internal/platform/httpjson/area.h"
#include "internal/platform/json/value.h"
#include "internal/precon/documents.h"
#include "internal/precon/encode.h"
#include "internal/precon/routes.h"
#include "internal/precon/upload.h"

namespace precon {
namespace {

using httpjson::Call;
using httpjson::Reply;

// Body of the request that makes sheet lines from stored rows; rows holds row indexes as
// DocumentRows lists them, not positions in an array.
struct FromRows {
  core::Uuid source_id;
  std::string level;
  std::vector<int64_t> rows;
  ColumnMapping mapping;
};

// Checks only the shape of the body. A missing level or rows member stays empty here and is
// refused later by RowsToSheet as invalid input.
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
        // The whole text must be an integer that fits 64 bits: 1.5 stops at the point and 1e3 at
        // the e, so both are refused, as is the string "3".
        if (!item.IsNumber() || ec != std::errc() || end != t.data() + t.size()) {
          throw core::Error(json::ErrDecode, "json: member \"rows\": want integers");
        }
        in.rows.push_back(i);
      }
    }
    if (const json::Value* m = o.Object("mapping")) {
      json::ObjectReader mr(*m, {"name", "specification", "unit", "quantity", "scope"});
      // A column left out of a given mapping reads as 0, which Cell takes as the first column. A
      // client that wants no column sends a negative index such as -1; for a LIST the name column
      // may not be negative.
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

// The handlers keep a plain pointer to documents, so it must outlive the router's use of them; the
// import handler holds its own copy of reader.
void RegisterDocuments(httpserver::Router& router, Documents& documents, SourceReader reader) {
  httpjson::Area area(router, {"/api/v1/precon/", ErrorTable(), httpjson::ErrorStyle::kEnvelope,
                               "precon"});
  Documents* d = &documents;
  area.Post("projects/{projectId}/documents", [d, reader](Call& c) {
    core::Uuid project = c.Id("projectId");
    // Every form failure, a body past the cap included, is a bad request.
    SourceUpload up =
        ReadSourceUpload(c.Req(), reader, {"kind", "provider", "revisionLabel"}, false);
    // A failed reading that reaches RecordReading still answers 201, with a version recorded as
    // FAILED, so clients must look at the status in the body.
    return Reply::Data(
        201, d->ImportDocument(c.Context(), reader, project, up.Value("kind"), up.file_name,
                               up.file, up.Value("provider"), up.Value("revisionLabel"),
                               c.Actor()));
  });
  area.Get("sources/{sourceId}", [d](Call& c) {
    return Reply::Data(200, d->VersionReader().GetSource(c.Context(), c.Id("sourceId")));
  });
  // An id without stored rows gives an empty list, not an error.
  area.Get("sources/{sourceId}/rows", [d](Call& c) {
    return Reply::Data(200, d->DocumentRows(c.Context(), c.Id("sourceId")));
  });
  area.Get("sources/{sourceId}/sections", [d](Call& c) {
    return Reply::Data(200, d->SpecSections(c.Context(), c.Id("sourceId")));
  });
  area.Get("sources/{sourceId}/spec-diff/{newSourceId}", [d](Call& c) {
    // The first id is the old side; swapping the two turns ADDED into REMOVED.
    core::Uuid old_id = c.Id("sourceId");
    core::Uuid new_id = c.Id("newSourceId");
    return Reply::Data(200, d->DiffSpecs(c.Context(), old_id, new_id));
  });
  area.Post("sheets/{sheetId}/lines/from-rows", [d](Call& c) {
    core::Uuid sheet = c.Id("sheetId");
    FromRows in = ReadFromRows(c);
    std::vector<core::Uuid> ids =
        d->RowsToSheet(c.Context(), sheet, in.source_id, in.level, in.rows, in.mapping);
    // The closure owns the ids, so it can still write them once this handler has returned. They
    // stand in the order of the requested rows.
    return Reply::Data(201, [ids = std::move(ids)](json::Writer& w) {
      w.BeginArray();
      for (const auto& id : ids) w.String(id.String());
      w.EndArray();
    });
  });
}

}  // namespace precon
