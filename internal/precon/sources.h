// IFC sources: imported model versions with their elements, explicit
// quantities (observations) and the reader's issues, plus the routes that
// import and show them.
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

namespace precon {

// Largest source file accepted.
inline constexpr std::size_t kMaxSourceFileBytes = std::size_t{512} << 20;

struct SourceVersion {
  core::Uuid id;
  core::Uuid project_id;
  std::string source_type;
  std::string file_name;
  std::string file_sha256;
  int64_t file_size = 0;
  std::string provider;
  std::string revision_label;
  int32_t import_seq = 0;
  std::string imported_by;
  core::Time imported_at;
  std::string parse_status;
  std::optional<std::string> ifc_schema;
  std::optional<std::string> error;
  std::string entity_counts = "{}";  // JSON text
  std::string document_meta = "{}";  // JSON text
};

struct SourceIssue {
  std::string kind;
  std::optional<int64_t> step_id;
  std::string reason;
};

struct ImportReport {
  SourceVersion source;
  int64_t elements = 0, with_quantities = 0, without_quantities = 0, unit_unknown = 0,
          without_global_id = 0, failed_elements = 0, skipped_quantities = 0, quantities = 0;
  std::vector<SourceIssue> issues;
};

struct ElementSummary {
  int64_t step_id = 0;
  std::optional<std::string> global_id;
  std::string ifc_class;
  std::optional<std::string> name;
  std::optional<std::string> type_name;
  std::optional<std::string> container;
  int64_t quantity_count = 0;
};

struct Observation {
  core::Uuid id;
  int64_t owner_step_id = 0;
  std::optional<std::string> owner_class, owner_name;
  std::string definition_level;
  std::optional<std::string> quantity_set, method_of_measurement;
  std::string name;
  std::string dimension;
  std::optional<std::string> value;  // decimal text
  std::optional<std::string> unit;
  std::optional<std::string> unit_factor_to_si;  // decimal text
  std::string unit_source;
  std::string origin;
};

struct Element {
  ElementSummary summary;
  std::string details;  // JSON text
  std::vector<Observation> quantities;
};

struct QuantityChange {
  std::string key;
  std::optional<std::string> old_value, new_value, old_unit, new_unit;
};

struct ElementChange {
  std::optional<std::string> global_id;
  std::string change;
  std::optional<ElementSummary> old_element, new_element;
  std::optional<std::vector<QuantityChange>> quantities;
};

// What the import records besides the stored file.
struct ImportFile {
  core::Uuid project_id;
  std::string source_type = "IFC";
  std::string file_name;
  std::string digest;
  int64_t size = 0;
  std::string stored_path;
  std::string provider;
  std::string revision_label;
  std::string actor;
};

// The stored file and the reader's standard output, or its failure text.
struct ReaderRun {
  ImportFile file;
  ReaderOutput output;
  std::optional<std::string> failure;
};

// The spool an upload goes to: the store's temporary file when a reader
// will read it, else a counter only (the import is refused before anything
// is stored).
SpooledFile SpoolFor(const SourceReader& reader);

// Checks the size and the reader's availability, keeps the spooled content
// under `extension` into `file` and runs `script args... <stored path>`. A
// reader failure is kept in the run; anything else throws.
ReaderRun StoreAndRead(const core::Context& ctx, const SourceReader& reader, ImportFile file,
                       SpooledFile& content, std::string_view extension,
                       const std::string& script, std::vector<std::string> args);

// What a reading sets on the version row itself.
struct VersionOutcome {
  std::string status;
  std::optional<std::string> ifc_schema;
  std::optional<std::string> error;
  std::string entity_counts = "{}";
  std::string document_meta = "{}";
};

// Inserts the version row under the project's next import number; runs
// inside the import's transaction.
void InsertVersion(database::Tx& tx, const core::Uuid& id, const ImportFile& file,
                   core::Time now, const VersionOutcome& outcome);

class Sources {
 public:
  Sources(database::Pool& pool, const core::Clock& clock) : pool_(pool), clock_(clock) {}

  // Stores the spooled file, lets the reader observe it and records what it
  // saw. A reader failure, or output that cannot be stored as it stands, is
  // recorded as a FAILED version; input, size, reader availability, unknown
  // project and database failures throw.
  SourceVersion ImportIFC(const core::Context& ctx, const SourceReader& reader,
                          const core::Uuid& project_id, std::string_view file_name,
                          SpooledFile& content, std::string_view provider,
                          std::string_view revision_label, std::string_view actor);
  // The same for bytes at hand: they are spooled first.
  SourceVersion ImportIFC(const core::Context& ctx, const SourceReader& reader,
                          const core::Uuid& project_id, std::string_view file_name,
                          std::string_view content, std::string_view provider,
                          std::string_view revision_label, std::string_view actor);
  // Records one reader output (the observation document, or a failure text
  // when `failure` is set) for a file already stored, in one transaction
  // that is committed only when the whole output was readable; an
  // unreadable one is recorded as a FAILED version alone.
  SourceVersion RecordObservation(const core::Context& ctx, const ImportFile& file,
                                  const ReaderOutput& output,
                                  const std::optional<std::string>& failure);

  SourceVersion GetSource(const core::Context& ctx, const core::Uuid& id);
  std::vector<SourceVersion> ListSources(const core::Context& ctx, const core::Uuid& project_id);
  ImportReport SourceReport(const core::Context& ctx, const core::Uuid& id);
  std::vector<ElementSummary> ListElements(const core::Context& ctx, const core::Uuid& id,
                                           std::string_view ifc_class,
                                           std::string_view container, std::string_view q);
  Element GetElement(const core::Context& ctx, const core::Uuid& id, int64_t step_id);
  // The reader's JSON for one entity of the version's file, as one value.
  std::string RawEntity(const core::Context& ctx, const SourceReader& reader,
                        const core::Uuid& id, int64_t step_id);
  std::vector<Observation> Quantities(const core::Context& ctx, const core::Uuid& id);
  // Nothing when the versions hold the same quantities per global id.
  std::optional<std::vector<ElementChange>> DiffSources(const core::Context& ctx,
                                                        const core::Uuid& old_id,
                                                        const core::Uuid& new_id);

 private:
  database::Pool& pool_;
  const core::Clock& clock_;
};

// Locks the project's row, so imports into one project take their numbers
// one after another, and gives its next import number. ErrNotFound for an
// unknown project. Runs inside the import's transaction.
int32_t NextImportSeq(database::Tx& tx, const core::Uuid& project_id);

// The observation columns of precon.quantity_observations under the alias
// "o", in the order ReadObservation reads them.
inline constexpr std::string_view kObservationColumns =
    "o.id, o.owner_step_id, o.owner_class, o.owner_name, o.definition_level, o.quantity_set, "
    "o.method_of_measurement, o.name, o.dimension, o.value::text, o.unit, "
    "o.unit_factor_to_si::text, o.unit_source, o.origin";
Observation ReadObservation(const database::Row& r);

void Write(json::Writer& w, const SourceVersion& v);
void Write(json::Writer& w, const ImportReport& v);
void Write(json::Writer& w, const SourceIssue& v);
void Write(json::Writer& w, const ElementSummary& v);
void Write(json::Writer& w, const Element& v);
void Write(json::Writer& w, const Observation& v);
void Write(json::Writer& w, const ElementChange& v);
void Write(json::Writer& w, const QuantityChange& v);

// Start-up's sweep of the file store: removes the temporary files that no
// live process holds (uploads left unfinished), logging each. Stored files
// stay, whatever names them: those no version names are counted in one
// log line.
void SweepSourceFiles(const core::Context& ctx, database::Pool& pool,
                      const std::string& data_dir);

// Registers the eight source routes under "/api/v1/precon/". The sources and
// the router must outlive each other's use.
void RegisterSources(httpserver::Router& router, Sources& sources, SourceReader reader);

}  // namespace precon
