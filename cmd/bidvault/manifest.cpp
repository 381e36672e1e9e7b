/*
 * Converts a backup's manifest to indented JSON and back, and checks the shape of its business
 * fingerprint. Writer and reader use the same member names and must be changed together. Reading
 * is lenient about absence and strict about type: a missing or null member becomes an empty or
 * zero value, while a wrong type throws. Decoding therefore does not prove a manifest complete,
 * and ValidateBusinessFingerprint is a separate call that DecodeManifest does not make.
 */
#include <charconv>

#include "cmd/bidvault/vault.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/text.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"

namespace bidvault {

// Has external linkage because the receipt check in import.cpp uses it too. Callers cannot tell a
// missing member from an empty one.
std::string TextMember(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.Find(name);
  if (v == nullptr || v->IsNull()) return "";
  if (!v->IsString()) throw core::Error("json: member \"" + std::string(name) + "\" is not a string");
  return v->Text();
}

namespace {

void WriteRecord(json::Writer& w, const FileRecord& r) {
  w.BeginObject()
      .Key("path")
      .String(r.Path)
      .Key("size")
      .Int(r.Size)
      .Key("sha256")
      .String(r.SHA256)
      .EndObject();
}

const json::Value* Member(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.Find(name);
  return (v == nullptr || v->IsNull()) ? nullptr : v;
}

std::int64_t Int(const json::Value& obj, std::string_view name) {
  const json::Value* v = Member(obj, name);
  if (v == nullptr) return 0;
  std::int64_t out = 0;
  const std::string& t = v->Text();
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // The whole text must be consumed: in 1.5 the parse stops at the point and in 1e3 at the letter,
  // so both are refused. 9223372036854775808 is one above the largest value and fails through ec.
  if (!v->IsNumber() || ec != std::errc() || end != t.data() + t.size()) {
    throw core::Error("json: member \"" + std::string(name) + "\" is not a 64-bit integer");
  }
  return out;
}

core::Time Time(const json::Value& obj, std::string_view name) {
  std::string t = TextMember(obj, name);
  // A missing time becomes the default Time instead of an error.
  if (t.empty()) return core::Time{};
  return core::ParseRFC3339(t).instant;
}

FileRecord Record(const json::Value& v) {
  if (!v.IsObject()) throw core::Error("json: file record is not an object");
  return FileRecord{TextMember(v, "path"), Int(v, "size"), TextMember(v, "sha256")};
}

}  // namespace

std::string EncodeManifest(const Manifest& m) {
  std::string compact;
  json::Writer w(compact);
  w.BeginObject()
      .Key("version")
      .String(m.Version)
      .Key("createdAt")
      .String(core::FormatRFC3339Nano(m.CreatedAt))
      .Key("databaseSnapshotAt")
      .String(core::FormatRFC3339Nano(m.DatabaseSnapshotAt))
      .Key("migrationVersion")
      .Int(m.MigrationVersion)
      .Key("databaseDump");
  WriteRecord(w, m.DatabaseDump);
  w.Key("dataFiles").BeginArray();
  for (const FileRecord& r : m.DataFiles) WriteRecord(w, r);
  w.EndArray();
  // An empty fingerprint is left out altogether, so it reads back as absent. Written as an empty
  // object it would read back as present but empty, which ValidateBusinessFingerprint refuses.
  if (m.BusinessFingerprint && !m.BusinessFingerprint->empty()) {
    w.Key("businessFingerprint").BeginObject();
    for (const auto& [key, entry] : *m.BusinessFingerprint) {
      w.Key(key)
          .BeginObject()
          .Key("count")
          .Int(entry.Count)
          .Key("sha256")
          .String(entry.SHA256)
          .EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  return json::Indent(compact, "  ");
}

Manifest DecodeManifest(std::string_view text) {
  json::ParseOptions opts;
  // A repeated member name does not make the manifest unreadable.
  opts.detect_duplicates = false;
  json::Value doc = json::Parse(text, opts);
  if (!doc.IsObject()) throw core::Error("json: manifest is not an object");
  Manifest m;
  m.Version = TextMember(doc, "version");
  m.CreatedAt = Time(doc, "createdAt");
  m.DatabaseSnapshotAt = Time(doc, "databaseSnapshotAt");
  m.MigrationVersion = Int(doc, "migrationVersion");
  if (const json::Value* d = Member(doc, "databaseDump")) m.DatabaseDump = Record(*d);
  if (const json::Value* files = Member(doc, "dataFiles")) {
    if (!files->IsArray()) throw core::Error("json: dataFiles is not an array");
    for (const json::Value& f : files->Items()) m.DataFiles.push_back(Record(f));
  }
  if (const json::Value* fp = Member(doc, "businessFingerprint")) {
    if (!fp->IsObject()) throw core::Error("json: businessFingerprint is not an object");
    platformdb::Fingerprint out;
    for (const auto& member : fp->Members()) {
      if (!member.value.IsObject()) throw core::Error("json: fingerprint entry is not an object");
      out[member.key] = {Int(member.value, "count"), TextMember(member.value, "sha256")};
    }
    // Set even when the object had no members, which keeps "present but empty" distinct from
    // "absent".
    m.BusinessFingerprint = std::move(out);
  }
  return m;
}

// An absent fingerprint passes, and Restore then takes the path that demands an empty database. A
// present one needs at least one entry, each with a name, a count of zero or more and 64
// lower-case hexadecimal digits, the length of a SHA-256.
void ValidateBusinessFingerprint(const std::optional<platformdb::Fingerprint>& fp) {
  if (!fp) return;
  if (fp->empty()) throw core::Error("empty business fingerprint");
  for (const auto& [key, entry] : *fp) {
    if (key.empty() || entry.Count < 0 || !core::IsLowerHex(entry.SHA256, 64)) {
      throw core::Error("invalid business fingerprint for " + core::QuoteText(key));
    }
  }
}

}  // namespace bidvault
