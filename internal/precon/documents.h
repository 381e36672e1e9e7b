// Document sources: lists (CSV, XLSX), structured demand documents (DOCX)
// and specifications (DOCX) read by the document reader, their rows and
// sections, lines made from rows, and the comparison of two readings of a
// specification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/database/database.h"
#include "internal/platform/httpserver/router.h"
#include "internal/platform/json/writer.h"
#include "internal/precon/reader.h"
#include "internal/precon/sources.h"

namespace precon {

// Status and error of a DOCX reading that does not follow the template.
inline constexpr std::string_view kTemplateNotFollowed =
    "document does not follow the structured template";

struct DocumentRow {
  int32_t row_index = 0;
  std::string location;
  std::string fields;  // JSON text as stored
};

struct SpecSection {
  std::string code;
  std::string title;
  std::string body;
  std::string location;
};

struct SectionChange {
  std::string code;
  std::string change;  // "CHANGED", "ADDED" or "REMOVED"
  std::optional<SpecSection> old_section, new_section;
};

// Zero-based cell indexes of a list row; negative means no column.
struct ColumnMapping {
  int64_t name = 0, specification = 0, unit = 0, quantity = 0, scope = 0;
};

class Documents {
 public:
  Documents(database::Pool& pool, const core::Clock& clock)
      : pool_(pool), clock_(clock), sources_(pool, clock) {}

  // Stores the file, lets the document reader read it with the kind's
  // command word and records the version with its rows and sections. A
  // reader failure or unreadable output is recorded as a FAILED version;
  // input, size, reader availability, unknown project and database failures
  // throw.
  SourceVersion ImportDocument(const core::Context& ctx, const SourceReader& reader,
                               const core::Uuid& project_id, std::string_view kind,
                               std::string_view file_name, SpooledFile& content,
                               std::string_view provider, std::string_view revision_label,
                               std::string_view actor);
  // The same for bytes at hand: they are spooled first.
  SourceVersion ImportDocument(const core::Context& ctx, const SourceReader& reader,
                               const core::Uuid& project_id, std::string_view kind,
                               std::string_view file_name, std::string_view content,
                               std::string_view provider, std::string_view revision_label,
                               std::string_view actor);
  // Records one reading (or a failure text when `failure` is set) of a file
  // already stored; `file.source_type` is the kind. One transaction.
  SourceVersion RecordReading(const core::Context& ctx, const ImportFile& file,
                              const ReaderOutput& output,
                              const std::optional<std::string>& failure);

  // Rows by row index; sections by position. Empty for an unknown version.
  std::vector<DocumentRow> DocumentRows(const core::Context& ctx, const core::Uuid& id);
  std::vector<SpecSection> SpecSections(const core::Context& ctx, const core::Uuid& id);

  // Adds one draft line per row index, in request order, citing the version
  // and the row's location; all or nothing. Gives the new line ids.
  std::vector<core::Uuid> RowsToSheet(const core::Context& ctx, const core::Uuid& sheet_id,
                                      const core::Uuid& version_id, std::string_view level,
                                      const std::vector<int64_t>& rows,
                                      const ColumnMapping& mapping);

  // Section changes from the old reading to the new one, by section code:
  // new-side changes in the new order, then removals in the old order.
  std::vector<SectionChange> DiffSpecs(const core::Context& ctx, const core::Uuid& old_id,
                                       const core::Uuid& new_id);

  Sources& VersionReader() { return sources_; }

 private:
  database::Pool& pool_;
  const core::Clock& clock_;
  Sources sources_;
};

void Write(json::Writer& w, const DocumentRow& v);
void Write(json::Writer& w, const SpecSection& v);
void Write(json::Writer& w, const SectionChange& v);

// Registers the six document routes under "/api/v1/precon/". The documents
// and the router must outlive each other's use.
void RegisterDocuments(httpserver::Router& router, Documents& documents, SourceReader reader);

}  // namespace precon
