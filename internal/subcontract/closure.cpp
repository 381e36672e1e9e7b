/*
 * Closes and reopens subcontracts, and supplies the row lock and state check that such writes
 * start with. Input is checked before the transaction opens; inside it the lock comes first and
 * the change last. A closure without a reopening time is what marks a subcontract as closed.
 */
#include "internal/platform/core/text.h"
#include "internal/subcontract/lock.h"
#include "internal/subcontract/store.h"

namespace subcontract {

void LockSubcontract(database::Tx& tx, const core::Uuid& package_id) {
  if (!tx.QueryRow("SELECT 1 FROM sub.subcontracts WHERE package_id = $1::uuid FOR UPDATE",
                   package_id)) {
    throw core::Error(ErrNotFound);
  }
}

// The order matters: state read before the lock could be changed by another writer, such as by an
// award, before this one acts on it.
PackageState LockAndReadState(database::Tx& tx, const core::Uuid& package_id) {
  LockSubcontract(tx, package_id);
  database::Row state = tx.QueryOne(
      "SELECT EXISTS (SELECT 1 FROM sub.awards WHERE package_id = $1::uuid "
      "AND revoked_at IS NULL), "
      "EXISTS (SELECT 1 FROM sub.closures WHERE package_id = $1::uuid "
      "AND reopened_at IS NULL)",
      package_id);
  // Must follow the column order of the query; both are flags, so swapping them would still
  // compile.
  return {state.Bool(0), state.Bool(1)};
}

Closure Store::Close(const core::Context& ctx, const core::Uuid& package_id,
                     std::string_view reason, std::string_view actor) {
  std::string_view why = core::TrimSpace(reason);
  std::string_view who = core::TrimSpace(actor);
  if (why.empty() || who.empty()) throw core::Error(ErrReasonRequired);
  Closure c;
  c.id = core::Uuid::New();
  c.package_id = package_id;
  c.reason = std::string(why);
  c.closed_at = Now();
  c.closed_by = std::string(who);
  pool_.InTx(ctx, [&](database::Tx& tx) {
    PackageState state = LockAndReadState(tx, package_id);
    // An award is reported ahead of an existing closure when both hold.
    if (state.awarded) throw core::Error(ErrAlreadyAwarded);
    if (state.closed) throw core::Error(ErrClosed);
    tx.Exec(
        "INSERT INTO sub.closures (id, package_id, reason, closed_at, closed_by) "
        "VALUES ($1::uuid, $2::uuid, $3, $4, $5)",
        c.id, package_id, c.reason, c.closed_at, c.closed_by);
  });
  return c;
}

void Store::Reopen(const core::Context& ctx, const core::Uuid& package_id,
                   std::string_view reason, std::string_view actor) {
  std::string_view why = core::TrimSpace(reason);
  std::string_view who = core::TrimSpace(actor);
  if (why.empty() || who.empty()) throw core::Error(ErrReasonRequired);
  core::Time now = Now();
  pool_.InTx(ctx, [&](database::Tx& tx) {
    LockSubcontract(tx, package_id);
    auto r = tx.Exec(
        "UPDATE sub.closures SET reopened_at = $2, reopened_by = $3, reopen_reason = $4 "
        "WHERE package_id = $1::uuid AND reopened_at IS NULL",
        package_id, now, who, why);
    // No row changed means there was no open closure, so reopening twice also ends in ErrNotFound.
    if (r.AffectedRows() == 0) throw core::Error(ErrNotFound);
  });
}

}  // namespace subcontract
