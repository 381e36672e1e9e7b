#include "platform/platformdb/fingerprint.h"

#include <set>

#include "internal/platform/core/text.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"

namespace platformdb {
namespace {

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '\0') continue;
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

TableFingerprint FingerprintTable(database::Tx& tx, const std::string& schema,
                                  const std::string& table) {
  // The gateway credential is the one column a transfer import rewrites.
  // "t.*" is the whole row even where the table has a column named t.
  std::string row = (schema == "public" && table == "b2b_gateway_state")
                        ? "(to_jsonb(t.*) - 'credential')::text"
                        : "to_jsonb(t.*)::text";
  // Identifiers come from the catalog and are quoted, never from outside.
  // The collation goes on the selected column itself, so the sort key is the
  // column and each row is rendered once. The rows stream in one binary
  // copy: a text column's bytes come as they are, with no escaping and no
  // round trip per batch.
  crypto::Sha256Hasher digest;
  TableFingerprint entry;
  tx.CopyTo("SELECT (" + row + " COLLATE \"C\") AS r FROM " + QuoteIdent(schema) + "." +
                QuoteIdent(table) + " AS t ORDER BY 1",
            [&](std::span<const std::optional<std::string_view>> fields) {
              if (fields.size() != 1 || !fields[0]) {
                throw core::Error("row text missing from the copy");
              }
              std::string_view text = *fields[0];
              char frame[8];
              std::uint64_t n = text.size();
              for (int i = 7; i >= 0; --i) {
                frame[i] = static_cast<char>(n & 0xff);
                n >>= 8;
              }
              digest.Update(std::string_view(frame, 8));
              digest.Update(text);
              ++entry.Count;
            });
  entry.SHA256 = crypto::HexEncode(digest.Finish());
  return entry;
}

}  // namespace

std::string TableKey(std::string_view schema, std::string_view table) {
  return QuoteIdent(schema) + "." + QuoteIdent(table);
}

Fingerprint BusinessFingerprint(database::Tx& tx) {
  std::string level;
  try {
    level = tx.QueryOne("SELECT current_setting('transaction_isolation')").Text(0);
  } catch (const core::Error& e) {
    throw core::Error::Wrap("read transaction isolation", e);
  }
  if (level != "repeatable read" && level != "serializable") {
    throw core::Error("business fingerprint requires repeatable-read snapshot, got " +
                      core::QuoteText(level));
  }
  tx.Exec(
      "SELECT set_config('TimeZone', 'UTC', true), set_config('bytea_output', 'hex', true), "
      "set_config('extra_float_digits', '1', true), "
      "set_config('IntervalStyle', 'postgres', true), "
      "set_config('DateStyle', 'ISO, MDY', true), set_config('lc_monetary', 'C', true)");
  // Each table's rows are sorted by their text; with the stock 4 MB the sort
  // of a large table spills to many runs on disk. 64 MB for this transaction
  // alone makes it about a tenth faster; a higher setting is left as it is.
  tx.Exec(
      "SELECT set_config('work_mem', '64MB', true) "
      "WHERE pg_catalog.pg_size_bytes(current_setting('work_mem')) < 64 * 1024 * 1024");
  database::Result tables;
  try {
    tables = tx.Exec(
        "SELECT n.nspname, c.relname FROM pg_catalog.pg_class c "
        "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE c.relkind = 'r' AND NOT starts_with(n.nspname, 'pg_') "
        "AND n.nspname <> 'information_schema' "
        "AND NOT (n.nspname = 'public' AND c.relname = 'goose_db_version') "
        "ORDER BY n.nspname COLLATE \"C\", c.relname COLLATE \"C\"");
  } catch (const core::Error& e) {
    throw core::Error::Wrap("list public tables", e);
  }
  Fingerprint out;
  for (database::Row r : tables) {
    std::string schema, table;
    try {
      schema = r.Text(0);
      table = r.Text(1);
    } catch (const core::Error& e) {
      throw core::Error::Wrap("read table name", e);
    }
    std::string key = TableKey(schema, table);
    try {
      out[key] = FingerprintTable(tx, schema, table);
    } catch (const core::Error& e) {
      throw core::Error::Wrap("fingerprint " + key, e);
    }
  }
  return out;
}

void CompareBusinessFingerprints(const std::optional<Fingerprint>& expected,
                                 const std::optional<Fingerprint>& actual) {
  if (!expected || !actual) throw core::Error("business fingerprint is missing");
  std::set<std::string> keys;
  for (const auto& [k, _] : *expected) keys.insert(k);
  for (const auto& [k, _] : *actual) keys.insert(k);
  for (const std::string& k : keys) {
    auto a = expected->find(k);
    auto b = actual->find(k);
    if (a == expected->end() || b == actual->end() || !(a->second == b->second)) {
      throw core::Error("business fingerprint mismatch for " + k);
    }
  }
}

}  // namespace platformdb
