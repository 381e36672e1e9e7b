/*
 * Splits numbered SQL files into statements and brings a database up to the newest of them.
 * Constructing a Migrator checks and sorts the set without a connection; Up then compares it with
 * the version table and runs what is left in ascending order. Each file is parsed before its
 * transaction opens, so one that does not parse sends none of its statements. Progress lives in
 * the version table alone and is read afresh on each call.
 */
#include "internal/platform/database/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/platform/core/text.h"

namespace database {

namespace {

// The result is a view into the caller's text and lives no longer than that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' ||
                        s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' ||
                        s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' ||
         c == '\f';
}

// True when the line's last word before any "--" comment ends in ';'.
bool EndsStatement(std::string_view line) {
  // prev trails the scan, so on reaching "--" it still holds the last SQL word: "VALUES (1); --
  // note" is judged by "(1);". A line that is all comment leaves it empty and gives false.
  std::string_view prev;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i == start) break;
    std::string_view word = line.substr(start, i - start);
    if (word.starts_with("--")) break;
    prev = word;
  }
  return prev.ends_with(';');
}

// Empty text counts as blank too.
bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), IsSpace);
}

core::Error ParseError(std::string text) { return core::Error(std::move(text)); }

}  // namespace


// Copies the embedded bytes and sorts by name, byte by byte. That is not version order, since
// "10_x.sql" comes before "9_x.sql"; Migrator sorts again by number.
std::vector<MigrationFile> FromEmbedded(std::span<const EmbeddedFile> files) {
  std::vector<MigrationFile> out;
  out.reserve(files.size());
  for (const EmbeddedFile& f : files) {
    out.push_back(MigrationFile{
        f.name, std::string(reinterpret_cast<const char*>(f.data), f.size)});
  }
  std::sort(out.begin(), out.end(),
            [](const MigrationFile& a, const MigrationFile& b) {
              return a.name < b.name;
            });
  return out;
}

// Accepts an optional sign and decimal digits before the first '_', so "00015_x.sql" gives 15 and
// "-3_x.sql" gives -3. Refusing zero and negative versions is left to the Migrator constructor.
std::int64_t MigrationVersion(std::string_view name) {
  auto invalid = [&]() {
    return core::Error("invalid migration filename " + core::QuoteText(name));
  };
  std::size_t us = name.find('_');
  if (us == std::string_view::npos) throw invalid();
  std::string_view num = name.substr(0, us);
  bool negative = false;
  if (!num.empty() && (num[0] == '+' || num[0] == '-')) {
    negative = num[0] == '-';
    num.remove_prefix(1);
  }
  if (num.empty()) throw invalid();
  // Accumulate negatively so that the lowest 64-bit value fits.
  std::int64_t v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') throw invalid();
    int d = c - '0';
    // Tests before multiplying, because signed overflow is undefined. For d = 9 the bound is
    // -922337203685477579, so one step lower is refused: times ten minus 9 it would fall just
    // below the 64-bit minimum.
    if (v < (INT64_MIN + d) / 10) throw invalid();
    v = v * 10 - d;
  }
  if (!negative) {
    // The lowest value has no positive counterpart, so it passes only with a minus sign.
    if (v == INT64_MIN) throw invalid();
    v = -v;
  }
  return v;
}

std::int64_t LatestVersion(std::span<const MigrationFile> files) {
  std::vector<std::string> names;
  for (const MigrationFile& f : files) names.push_back(f.name);
  // Sorting makes the reported bad name the first in name order, whatever order the files came in.
  std::sort(names.begin(), names.end());
  bool any = false;
  std::int64_t latest = 0;
  for (const std::string& n : names) {
    std::int64_t v = MigrationVersion(n);
    if (!any || v > latest) latest = v;
    any = true;
  }
  if (!any || latest == 0) throw core::Error("no embedded migrations");
  return latest;
}

// Walks the text line by line, gathering the current statement in buf. Down sections go through
// the same marker checks, but their text is dropped. An Up section without statements is valid and
// returns an empty list.
std::vector<std::string> UpStatements(std::string_view content) {
  enum class Section { kNone, kUp, kDown } section = Section::kNone;
  bool seen_up = false, seen_down = false, in_block = false;
  std::string buf;
  std::vector<std::string> out;
  // Runs before each Up or Down marker and once at the end of the text. Leftover text is an error
  // only in Up; an open block is one in either section.
  auto finish_section = [&]() {
    if (in_block) {
      throw ParseError("StatementBegin without StatementEnd");
    }
    if (section == Section::kUp && !Blank(buf)) {
      throw ParseError(
          "unfinished statement in the Up section (missing semicolon?)");
    }
    buf.clear();
  };
  std::size_t pos = 0;
  // The end is marked by pos = size + 1, so text ending in a newline gets one last empty line,
  // which adds nothing.
  while (pos <= content.size()) {
    std::size_t nl = content.find('\n', pos);
    std::string_view line = content.substr(
        pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? content.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = Trim(line);

    if (trimmed.starts_with("-- +migrate")) {
      // 11 is the length of "-- +migrate". Markers are looked for before anything else, so a line
      // starting this way acts as a marker even inside a block.
      std::string_view directive = Trim(trimmed.substr(11));
      if (directive == "Up" || directive == "Down") {
        bool up = directive == "Up";
        if ((up && seen_up) || (!up && seen_down)) {
          throw ParseError("more than one " + std::string(directive) +
                           " section");
        }
        finish_section();
        (up ? seen_up : seen_down) = true;
        section = up ? Section::kUp : Section::kDown;
      } else if (directive == "StatementBegin") {
        if (section == Section::kNone) {
          throw ParseError("StatementBegin outside a section");
        }
        if (in_block) throw ParseError("nested StatementBegin");
        if (!Blank(buf)) {
          throw ParseError("StatementBegin inside an unfinished statement");
        }
        buf.clear();
        in_block = true;
      } else if (directive == "StatementEnd") {
        if (!in_block) throw ParseError("StatementEnd without StatementBegin");
        in_block = false;
        // A block is kept whole, whether or not it ends in a semicolon.
        if (section == Section::kUp && !Blank(buf)) out.push_back(buf);
        buf.clear();
      } else {
        throw ParseError("unknown migration directive " +
                         core::QuoteText(std::string(directive)));
      }
      continue;
    }
    if (section == Section::kNone) {
      if (!trimmed.empty() && !trimmed.starts_with("--")) {
        throw ParseError("statement before the Up section");
      }
      continue;
    }
    if (in_block) {
      buf.append(line).append("\n");
      continue;
    }
    // Comments and empty lines are skipped only between statements. Once a statement has begun
    // they stay in its text.
    if (Blank(buf) && (trimmed.empty() || trimmed.starts_with("--"))) {
      continue;
    }
    buf.append(line).append("\n");
    if (EndsStatement(line)) {
      if (section == Section::kUp) out.push_back(buf);
      buf.clear();
    }
  }
  finish_section();
  if (!seen_up) throw ParseError("no Up section");
  return out;
}

Migrator::Migrator(std::vector<MigrationFile> files, std::string version_table)
    : table_(std::move(version_table)) {
  if (table_.empty() ||
      !std::all_of(table_.begin(), table_.end(), [](char c) {
        // The name is joined into SQL unquoted, since an identifier cannot be a bound parameter,
        // so nothing that could end or extend it may pass.
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      })) {
    throw core::Error("invalid version table name " + core::QuoteText(table_));
  }
  std::set<std::int64_t> seen;
  for (MigrationFile& f : files) {
    std::int64_t v = MigrationVersion(f.name);
    // Version 0 belongs to the row that EnsureTable inserts.
    if (v <= 0) {
      throw core::Error("migration " + core::QuoteText(f.name) +
                        ": versions must be greater than zero");
    }
    // Compares numbers, not names: "00001_a.sql" and "1_b.sql" clash.
    if (!seen.insert(v).second) {
      throw core::Error(fmt::format("duplicate migration version {}", v));
    }
    files_.push_back(File{v, std::move(f)});
  }
  std::sort(files_.begin(), files_.end(),
            [](const File& a, const File& b) { return a.version < b.version; });
}

// to_regclass gives NULL for an unknown table instead of failing. Creating the table and its first
// row in one transaction means no later run finds the table without version 0.
void Migrator::EnsureTable(Conn& conn) {
  conn.InTx([&](Tx& tx) {
    auto exists = tx.QueryOne("SELECT to_regclass($1) IS NOT NULL",
                              "public." + table_);
    if (exists.Bool(0)) return;
    tx.Exec("CREATE TABLE public." + table_ +
            " (id integer PRIMARY KEY GENERATED BY DEFAULT AS IDENTITY, "
            "version_id bigint NOT NULL, is_applied boolean NOT NULL, "
            "tstamp timestamp NOT NULL DEFAULT now())");
    tx.Exec("INSERT INTO public." + table_ +
            " (version_id, is_applied) VALUES (0, true)");
  });
}

// Versions whose latest row says applied.
std::vector<std::int64_t> Migrator::Applied(Conn& conn) {
  // DISTINCT ON keeps the first row of each version, and id DESC makes that the newest. If version
  // 5 has a true row followed by a false one, it counts as not applied.
  Result r = conn.Exec(
      "SELECT DISTINCT ON (version_id) version_id, is_applied FROM public." +
      table_ + " ORDER BY version_id, id DESC");
  std::vector<std::int64_t> out;
  for (Row row : r) {
    if (row.Bool(1)) out.push_back(row.Int64(0));
  }
  return out;
}

std::int64_t Migrator::Version(Conn& conn) {
  EnsureTable(conn);
  auto applied = Applied(conn);
  return applied.empty() ? 0 : *std::max_element(applied.begin(), applied.end());
}

std::int64_t Migrator::Up(Conn& conn) {
  EnsureTable(conn);
  auto applied_list = Applied(conn);
  std::set<std::int64_t> applied(applied_list.begin(), applied_list.end());
  std::int64_t current = applied.empty() ? 0 : *applied.rbegin();

  std::vector<const File*> pending;
  for (const File& f : files_) {
    if (applied.contains(f.version)) continue;
    // With 0, 1 and 3 applied, an unapplied file 2 stops here. The whole set is checked before the
    // first pending file runs, so this error leaves the migrations unrun.
    if (f.version < current) {
      throw core::Error(fmt::format(
          "missing migration {} ({}) before current version {}", f.version,
          f.file.name, current));
    }
    pending.push_back(&f);
  }
  // Each file commits by itself, so when a later one fails the earlier ones stay applied and the
  // next run resumes at the failed file.
  for (const File* f : pending) {
    try {
      std::vector<std::string> statements = UpStatements(f->file.content);
      conn.InTx([&](Tx& tx) {
        for (const std::string& s : statements) tx.Exec(s);
        tx.Exec("INSERT INTO public." + table_ +
                    " (version_id, is_applied) VALUES ($1, true)",
                f->version);
      });
    } catch (const core::Error& e) {
      // Adds the file name while the error can still be tested for its original kind.
      throw core::Error::Wrap("migration " + f->file.name, e);
    }
  }
  return Version(conn);
}

}  // namespace database
