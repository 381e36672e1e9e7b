// Business fingerprint: per ordinary table, the row count and a SHA-256 over
// the rows' canonical text, proving that two databases hold the same
// business data whatever the physical order of rows or columns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/platform/core/error.h"
#include "internal/platform/database/database.h"

namespace platformdb {

struct TableFingerprint {
  std::int64_t Count = 0;
  std::string SHA256;  // 64 lower-case hexadecimal digits

  friend bool operator==(const TableFingerprint&, const TableFingerprint&) = default;
};

// Table key ("schema"."table", quotes doubled, NUL removed) to its entry,
// in ascending byte order.
using Fingerprint = std::map<std::string, TableFingerprint>;

// The key naming a table in fingerprints and messages.
std::string TableKey(std::string_view schema, std::string_view table);

// The fingerprint of the transaction's snapshot; the transaction must be
// repeatable read or serializable. The session settings that change how
// values render as text (time zone, byte and float output, interval style)
// are fixed locally for the transaction, so equal data gives equal digests
// whatever the connection's settings. Each table's rows come sorted in one
// binary COPY and are hashed as they arrive, never held whole.
Fingerprint BusinessFingerprint(database::Tx& tx);

// Both must be present and hold the same tables with equal entries; the
// first differing key in byte order is named.
void CompareBusinessFingerprints(const std::optional<Fingerprint>& expected,
                                 const std::optional<Fingerprint>& actual);

}  // namespace platformdb
