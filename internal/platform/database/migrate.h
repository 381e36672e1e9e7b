// Migration runner: ordered, numbered SQL files ("00001_words.sql"), each
// applied with its version row in one transaction, recorded in a version
// table of its own.
//
// A file holds an Up and a Down section, each opened by a marker line:
//   -- +migrate Up
//   -- +migrate Down
// Outside a block a statement ends at a line whose last word ends in ';'
// (a trailing "-- comment" is ignored). Function bodies go between
//   -- +migrate StatementBegin
//   -- +migrate StatementEnd
// and are sent as one statement. Down sections are never run.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/database/database.h"

namespace database {

// A migration file built into the program (see bh_embed_migrations).
struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

struct MigrationFile {
  std::string name;
  std::string content;
};

std::vector<MigrationFile> FromEmbedded(std::span<const EmbeddedFile> files);

// The version of a file name: the base-10 number before the first
// underscore. Fails with "invalid migration filename %q".
std::int64_t MigrationVersion(std::string_view name);

// The statements of a file's Up section.
std::vector<std::string> UpStatements(std::string_view content);

// The newest version among the names; "no embedded migrations" when none
// or when the newest is 0.
std::int64_t LatestVersion(std::span<const MigrationFile> files);

class Migrator {
 public:
  // Checks the names (positive, distinct versions) and the version table's
  // name; parses nothing yet.
  Migrator(std::vector<MigrationFile> files, std::string version_table);

  // Applies every pending file in ascending order on the connection; a
  // version below the newest applied one that was never applied fails as
  // missing. Returns the version afterwards.
  std::int64_t Up(Conn& conn);

  // The newest applied version, creating the version table (with its
  // version 0 row) when missing.
  std::int64_t Version(Conn& conn);

 private:
  struct File {
    std::int64_t version;
    MigrationFile file;
  };
  void EnsureTable(Conn& conn);
  std::vector<std::int64_t> Applied(Conn& conn);

  std::vector<File> files_;  // ascending
  std::string table_;
};

}  // namespace database
