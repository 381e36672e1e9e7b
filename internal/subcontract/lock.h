// The subcontract row lock the package's writes take first.
#pragma once

#include "internal/platform/core/uuid.h"
#include "internal/platform/database/database.h"

namespace subcontract {

// Locks the subcontract row until commit; ErrNotFound when not registered.
void LockSubcontract(database::Tx& tx, const core::Uuid& package_id);

struct PackageState {
  bool awarded = false;  // a live award
  bool closed = false;   // a closure not reopened
};

// LockSubcontract, then the package's state as of the lock.
PackageState LockAndReadState(database::Tx& tx, const core::Uuid& package_id);

}  // namespace subcontract
