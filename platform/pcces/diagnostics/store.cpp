/*
 * Keeps diagnostics jobs in PostgreSQL, with the report as JSON next to the two uploaded files.
 * The revision is held twice, in the report and in its own column: an update checks the input
 * against the report first and then makes the write conditional on the column. Reads and updates
 * name the owner in the SQL condition, so another owner's job gives no row.
 */
#include "platform/pcces/diagnostics/store.h"

#include "platform/pcces/diagnostics/job_json.h"

namespace pcces::diagnostics {

void PostgresStore::Create(const core::Context& ctx, const core::Uuid& owner, const Job& job,
                           std::string_view source, std::string_view dictionary) {
  // Serialised before a connection is taken, so none is held during this work.
  std::string report = JobJSON(job);
  pool_.WithConn(ctx, [&](database::Conn& c) {
    // The column starts at a fixed 1 while the report keeps job.Revision. The job must arrive at
    // revision 1, or later updates would meet two different values.
    c.Exec(
        "INSERT INTO pcces_diagnostic_jobs (id, owner_id, revision, source_xml, dictionary_xml, "
        "report, created_at) VALUES ($1::uuid, $2::uuid, 1, $3, $4, $5::jsonb, $6)",
        job.ID, owner, database::Bytes(source), database::Bytes(dictionary), report, job.CreatedAt);
  });
}

std::vector<Summary> PostgresStore::List(const core::Context& ctx, const core::Uuid& owner) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    // The id breaks ties between equal creation times, which keeps the order stable. A report
    // without sourceName gives an empty name instead of NULL.
    database::Result rows = c.Exec(
        "SELECT id, COALESCE(report->>'sourceName', ''), created_at, revision "
        "FROM pcces_diagnostic_jobs WHERE owner_id = $1::uuid "
        "ORDER BY created_at DESC, id DESC LIMIT 50",
        owner);
    std::vector<Summary> out;
    out.reserve(rows.size());
    for (database::Row row : rows) {
      out.push_back({row.Uuid(0), row.Text(1), row.Time(2), row.Int64(3)});
    }
    return out;
  });
}

Job PostgresStore::Read(const core::Context& ctx, const core::Uuid& owner, const core::Uuid& id) {
  std::optional<std::string> report = pool_.WithConn(ctx, [&](database::Conn& c) {
    std::optional<database::Row> row = c.QueryRow(
        "SELECT report::text FROM pcces_diagnostic_jobs WHERE id = $1::uuid AND owner_id = "
        "$2::uuid",
        id, owner);
    return row ? std::optional<std::string>(row->Text(0)) : std::nullopt;
  });
  if (!report) throw core::Error(core::ErrNotFound, "diagnostic job not found");
  try {
    // Parsing happens after the connection callback has ended, and a failure is reported with the
    // job's id.
    return ParseJob(*report);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("read diagnostic job " + id.String(), e);
  }
}

Job PostgresStore::Update(const core::Context& ctx, const core::Uuid& owner, const core::Uuid& id,
                          const DecisionInput& input) {
  Job updated = ApplyDecisions(Read(ctx, owner, id), input);
  std::string report = JobJSON(updated);
  // No transaction: the revision condition is what keeps a concurrent update
  // from being overwritten.
  std::size_t changed = pool_.WithConn(ctx, [&](database::Conn& c) {
    // If two clients both saw revision 3, the first write sets 4; the second still asks for
    // revision = 3, matches no row and changes nothing.
    return c
        .Exec(
            "UPDATE pcces_diagnostic_jobs SET report = $1::jsonb, revision = $2, "
            "updated_at = now() WHERE id = $3::uuid AND owner_id = $4::uuid AND revision = $5",
            report, updated.Revision, id, owner, input.Revision)
        .AffectedRows();
  });
  // No changed row also results when the job was removed after the read above, so that is reported
  // as a conflict too.
  if (changed != 1) throw core::Error(core::ErrConflict, "diagnostic revision conflict");
  return updated;
}

}  // namespace pcces::diagnostics
