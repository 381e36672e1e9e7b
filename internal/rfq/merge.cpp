/*
 * Folds several lines of one package into the first one named, inside a single transaction. The
 * package row is locked and its revision checked, then each line is read and compared, and only
 * after that are rows changed: the sum goes to the kept line, the demand sources move to it and
 * the other lines are deleted. Both revision counters then go up.
 */
#include <unordered_set>

#include "internal/platform/decimal/decimal.h"
#include "internal/rfq/store.h"

namespace rfq {

void Store::MergeLines(const core::Context& ctx, int64_t expected_revision,
                       const std::vector<core::Uuid>& node_ids,
                       const core::Uuid& package_id) {
  if (node_ids.size() < 2)
    throw core::Error(ErrInvalidInput, "merge needs two lines or more");
  // A repeated id would add a line to itself and then delete the line that
  // stays.
  std::unordered_set<core::Uuid> seen;
  for (const core::Uuid& id : node_ids) {
    if (!seen.insert(id).second)
      throw core::Error(ErrInvalidInput, "a line is named twice");
  }
  core::Time now = Now();
  pool_.InTx(ctx, [&](database::Tx& tx) {
    auto head = tx.QueryRow(
        "SELECT revision FROM rfq.packages WHERE id = $1::uuid FOR UPDATE",
        package_id);
    if (!head) throw core::Error(ErrNotFound);
    if (head->Int64(0) != expected_revision)
      throw core::Error(ErrStaleRevision);
    RejectAwarded(tx, package_id);

    // The texts that must be equal, letter case included. Item kind and note are not compared; the
    // kept line's own values stay.
    struct LineText {
      std::string name, specification, unit, pcces_code, pcces_resource_code;
      bool operator==(const LineText&) const = default;
    };
    std::optional<LineText> first;
    decimal::Decimal sum;
    bool mismatch = false;
    for (const core::Uuid& id : node_ids) {
      // Asking for the package and the node type as well makes a group or another package's line
      // count as missing.
      auto row = tx.QueryRow(
          "SELECT name, specification, unit, pcces_code, pcces_resource_code, "
          "quantity::text "
          "FROM rfq.package_nodes WHERE id = $1::uuid AND package_id = "
          "$2::uuid "
          "AND node_type = 'LINE'",
          id, package_id);
      if (!row) throw core::Error(ErrInvalidInput, "not a line of the package");
      LineText text{row->Text(0), row->Text(1), row->Text(2), row->Text(3),
                    row->Text(4)};
      if (!first) first = text;
      // Every line is read first: a missing line is invalid input even when
      // an earlier one already differs.
      if (row->IsNull(5) || text != *first) {
        mismatch = true;
      } else {
        sum += decimal::Decimal::Parse(row->Text(5));
      }
    }
    if (mismatch) throw core::Error(ErrMergeMismatch);

    std::vector<std::string> others;
    for (size_t i = 1; i < node_ids.size(); ++i)
      others.push_back(node_ids[i].String());
    database::TextArray other_ids(others);
    tx.Exec(
        "UPDATE rfq.package_nodes SET quantity = $1::numeric WHERE id = "
        "$2::uuid",
        sum.String(), node_ids[0]);
    // Sources move before the delete, while the lines they point to still exist.
    tx.Exec(
        "UPDATE rfq.package_line_sources SET node_id = $1::uuid "
        "WHERE package_id = $2::uuid AND node_id = ANY ($3::uuid[])",
        node_ids[0], package_id, other_ids);
    tx.Exec(
        "DELETE FROM rfq.package_nodes WHERE package_id = $1::uuid AND id = "
        "ANY ($2::uuid[])",
        package_id, other_ids);
    // A caller still holding the old revision now gets ErrStaleRevision.
    tx.Exec(
        "UPDATE rfq.packages SET revision = revision + 1, updated_at = $1 "
        "WHERE id = $2::uuid",
        now, package_id);
    BumpContentRevision(tx, package_id);
  });
}

}  // namespace rfq
