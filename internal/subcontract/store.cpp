#include "internal/subcontract/store.h"

namespace subcontract {

std::unordered_map<core::Uuid, transfer::LinePlan> Store::LinePlans(
    const core::Context& ctx, const std::vector<core::Uuid>& line_ids) {
  std::unordered_map<core::Uuid, transfer::LinePlan> plans;
  if (line_ids.empty()) return plans;
  std::vector<std::string> ids;
  ids.reserve(line_ids.size());
  for (const core::Uuid& id : line_ids) ids.push_back(id.String());
  auto rows = pool_.WithConn(ctx, [&](database::Conn& c) {
    return c.Exec(
        "SELECT l.id::text, "
        "  COALESCE((SELECT sum(s.requested_quantity) "
        "              FROM rfq.package_line_sources s "
        "              JOIN rfq.package_nodes n "
        "                ON n.id = s.node_id AND n.package_id = s.package_id "
        "             WHERE s.source_line_id = l.id), 0)::text, "
        "  COALESCE((SELECT sum(a.quantity) "
        "              FROM sub.award_sources a "
        "              JOIN sub.award_lines al "
        "                ON al.award_id = a.award_id AND al.rfq_line_id = a.rfq_line_id "
        "              JOIN sub.awards w ON w.id = a.award_id "
        "             WHERE a.source_line_id = l.id AND w.revoked_at IS NULL "
        "               AND al.status = 'QUOTED'), 0)::text "
        "FROM (SELECT DISTINCT unnest($1::uuid[]) AS id) l",
        database::TextArray(std::move(ids)));
  });
  for (database::Row row : rows) {
    plans[core::Uuid::Parse(row.Text(0))] = {row.Text(1), row.Text(2)};
  }
  return plans;
}

}  // namespace subcontract
