// The offline check of a restored installation's gateway enrollment, run by
// the backup tool inside its read-only inspection of a machine-transfer
// target: the enrollment belongs to the installation, is active, its keys
// seal and open an envelope, and the newest envelope the installation sent
// was signed with that very key. Touches no network and writes nothing.
#pragma once

#include <string_view>

#include "internal/platform/database/database.h"
#include "platform/b2benvelope/envelope.h"

namespace b2bgateway {

// Reads the enrollment row and the newest outbox envelope in `tx`.
void ProbeRestoredKeys(database::Tx& tx, std::string_view installation_id);

// Seals a fixed probe document with the keys and opens it again.
void ProbeKeyMaterial(std::string_view encryption_key,
                      std::string_view signing_seed,
                      std::string_view installation_id);

// A stored envelope whose header names this signing key must carry its
// signature; one that names another key passes.
void ProbeStoredSignature(const b2benvelope::Envelope& stored,
                          std::string_view ed25519_public_key);

}  // namespace b2bgateway
