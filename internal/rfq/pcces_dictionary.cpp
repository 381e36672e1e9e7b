/*
 * Fills, searches and counts the table of PCCES codes. An import parses the whole XML first,
 * reduces it to one row per code and sends all rows in one statement that inserts new codes and
 * overwrites known ones; codes absent from the file stay. A search turns the user's text into a
 * literal pattern before the database sees it.
 */
#include <unordered_map>

#include "internal/platform/core/text.h"
#include "internal/rfq/store.h"
#include "platform/pcces/sheet.h"

namespace rfq {

int64_t Store::ImportPccesDictionary(const core::Context& ctx,
                                     std::string_view content) {
  std::vector<pcces::DictionaryItem> items;
  try {
    items = pcces::ReadDictionaryXML(content);
  } catch (const core::Error& e) {
    throw core::Error::Wrap(ErrNotPccesDictionary, ErrNotPccesDictionary.Text(),
                            e);
  }
  // One row per code: the first position, the last name and unit. The
  // statement could not update one row twice.
  std::vector<std::string> codes, names, units;
  // The keys are views of the codes in items, which must stay unchanged while the map is in use.
  std::unordered_map<std::string_view, size_t> at;
  for (const pcces::DictionaryItem& item : items) {
    auto [it, fresh] = at.emplace(item.Code, codes.size());
    if (fresh) {
      codes.push_back(item.Code);
      names.push_back(item.Name);
      units.push_back(item.Unit);
    } else {
      names[it->second] = item.Name;
      units[it->second] = item.Unit;
    }
  }
  pool_.WithConn(ctx, [&](database::Conn& c) {
    c.Exec(
        "INSERT INTO rfq.pcces_dictionary (code, name, unit) "
        "SELECT * FROM unnest($1::text[], $2::text[], $3::text[]) "
        "ON CONFLICT (code) DO UPDATE SET name = EXCLUDED.name, unit = "
        "EXCLUDED.unit",
        database::TextArray(std::move(codes)),
        database::TextArray(std::move(names)),
        database::TextArray(std::move(units)));
  });
  // Counts entries read, repeats included, so two entries for one code return 2 though one row is
  // written.
  return static_cast<int64_t>(items.size());
}

std::vector<PccesCode> Store::SearchPccesCodes(const core::Context& ctx,
                                               std::string_view query) {
  std::string_view q = core::TrimSpace(query);
  // Text the table cannot hold matches nothing (and is not sent).
  if (q.empty() || q.find('\0') != std::string_view::npos ||
      !core::ValidUTF8(q))
    return {};
  // Backslash is the pattern's default escape character.
  std::string escaped;
  // Wildcards in the query must match themselves: "5%" is sent as "5\%" and does not match every
  // text with a 5.
  for (char ch : q) {
    if (ch == '\\' || ch == '%' || ch == '_') escaped += '\\';
    escaped += ch;
  }
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    std::vector<PccesCode> out;
    // Codes match from their start, names anywhere. Code matches come first, so the limit of 20
    // cuts name matches before them.
    for (const auto& row :
         c.Exec("SELECT code, name, unit FROM rfq.pcces_dictionary "
                "WHERE code ILIKE $1::text || '%' OR name ILIKE '%' || "
                "$1::text || '%' "
                "ORDER BY (code ILIKE $1::text || '%') DESC, code LIMIT 20",
                escaped)) {
      out.push_back({row.Text(0), row.Text(1), row.Text(2)});
    }
    return out;
  });
}

int64_t Store::CountPccesCodes(const core::Context& ctx) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    return c.QueryOne("SELECT count(*) FROM rfq.pcces_dictionary").Int64(0);
  });
}

}  // namespace rfq
