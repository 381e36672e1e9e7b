// The database side of backups: addresses for the dump tools, the source
// file rows, the migration version, the fingerprint comparison and the
// offline probe.
#include <chrono>

#include "cmd/bidvault/vault.h"
#include "internal/platform/core/text.h"
#include "internal/platform/database/database.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/httpclient/url.h"
#include "internal/platform/process/process.h"

namespace bidvault {
namespace {

inline const core::ErrorKind ErrNotPostgresURL{"database URL must be a PostgreSQL URL"};

// Splits at either kind of slash, so a stored path in Windows form, such as C:\files\a.pdf, also
// gives a.pdf.
std::string LastElement(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Query parameters that carry the password are dropped.
std::string WithoutPasswordParams(std::string_view query, std::string& password) {
  std::string out;
  size_t i = 0;
  // After the last pair `i` is one past the size, which ends the loop. The query
  // "a=1&password=p%40q&b=2" returns "a=1&b=2" and sets the password to "p@q".
  while (i <= query.size() && !query.empty()) {
    size_t amp = query.find('&', i);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(i, amp - i);
    std::string_view key = pair.substr(0, pair.find('='));
    // The key is decoded before it is compared, so an escaped spelling such as "pass%77ord" is
    // dropped too.
    auto decoded_key = core::PercentDecode(key, true);
    if (decoded_key && *decoded_key == "password") {
      size_t eq = pair.find('=');
      if (eq != std::string_view::npos) {
        if (auto v = core::PercentDecode(pair.substr(eq + 1), true)) password = *v;
      }
    } else if (!pair.empty()) {
      if (!out.empty()) out.push_back('&');
      // Other pairs are copied as written, still encoded.
      out.append(pair);
    }
    i = amp + 1;
  }
  return out;
}

}  // namespace

ToolAddress SplitToolAddress(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) throw core::Error(ErrNotPostgresURL);
  std::string scheme(url.substr(0, colon));
  // Only this copy is lowered for the comparison; the result keeps the scheme as it was written.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "postgres" && scheme != "postgresql") throw core::Error(ErrNotPostgresURL);
  std::string_view rest = url.substr(colon + 3);
  std::string_view query;
  std::string_view fragment;
  // The fragment is cut off before the query is looked for, because a question mark after the hash
  // belongs to the fragment. It keeps its hash and is put back at the end.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  bool has_query = false;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  ToolAddress out;
  std::string_view user;
  std::string_view host = authority;
  // Searches for the last @, so an unescaped one in the password stays with the user part:
  // "bob:a@b@db" has the host "db".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    host = authority.substr(at + 1);
    // The first colon ends the user name; any later one is part of the password.
    size_t c = info.find(':');
    user = info.substr(0, c);
    if (c != std::string_view::npos) {
      auto pw = core::PercentDecode(info.substr(c + 1), false);
      if (!pw) throw core::Error(ErrNotPostgresURL);
      out.password = *pw;
    }
  }
  // Runs after the user part has been read, so a password in the query replaces one given there.
  std::string kept_query = has_query ? WithoutPasswordParams(query, out.password) : "";
  out.url = std::string(url.substr(0, colon)) + "://";
  if (!user.empty()) out.url += std::string(user) + "@";
  out.url += std::string(host) + std::string(path);
  if (!kept_query.empty()) out.url += "?" + kept_query;
  out.url += std::string(fragment);
  return out;
}

std::vector<std::string> ToolEnvironment(const std::string& password) {
  // An inherited PGPASSWORD is replaced, never left beside ours.
  std::vector<std::string> env;
  for (std::string& e : process::Environ()) {
    if (e.starts_with("PGPASSWORD=")) continue;
    env.push_back(std::move(e));
  }
  env.push_back("PGPASSWORD=" + password);
  return env;
}

// Reads through the caller's transaction, so during a backup the list comes from the same snapshot
// as the dump. Only the last path element is kept, since the stored folder need not match the
// backup's layout.
std::vector<SourceFile> ReadSourceFiles(database::Tx& tx) {
  database::Result rows;
  try {
    rows = tx.Exec("SELECT DISTINCT stored_path, file_sha256 FROM precon.source_versions");
  } catch (const core::Error& e) {
    throw core::Error::Wrap("read source file snapshot", e);
  }
  std::vector<SourceFile> out;
  for (database::Row r : rows) out.push_back({LastElement(r.Text(0)), r.Text(1)});
  return out;
}

// Needs a record for every source with both the expected path and the same hash: "a.pdf" must
// appear as "data/sources/a.pdf". Records without a source row are accepted.
void ValidateSourceFiles(const std::vector<SourceFile>& sources,
                         const std::vector<FileRecord>& records) {
  for (const SourceFile& s : sources) {
    bool found = false;
    for (const FileRecord& r : records) {
      if (r.Path == "data/sources/" + s.name && r.SHA256 == s.sha256) {
        found = true;
        break;
      }
    }
    if (!found) throw core::Error("source file does not match database: " + s.name);
  }
}

std::int64_t MigrationVersion(database::Tx& tx) {
  auto v = tx.QueryOne("SELECT max(version_id) FROM public.goose_db_version WHERE is_applied")
               .OptInt64(0);
  // max() returns one row even for an empty set, with null in it, so the missing version has to be
  // checked here.
  if (!v) throw core::Error("no applied migration version");
  return *v;
}

// Computes the fingerprint of the live database and compares it with the manifest's, which must be
// present. Repeatable read makes all its queries see one state of the data.
void CompareDatabaseFingerprint(const core::Context& ctx, const std::string& url,
                                const Manifest& m) {
  if (!m.BusinessFingerprint) {
    throw core::Error("transfer requires a backup with a business fingerprint");
  }
  database::Pool pool(url, {.max_conns = 1});
  platformdb::Fingerprint live = pool.InTx(
      ctx, [](database::Tx& tx) { return platformdb::BusinessFingerprint(tx); },
      {.isolation = database::Isolation::kRepeatableRead, .read_only = true});
  // Read-only: a commit changes nothing, and the connection closes with the pool.
  platformdb::CompareBusinessFingerprints(m.BusinessFingerprint, live);
}

// Returns when the health address gives no answer and throws when something answers. The request's
// errors are therefore the good case here, which is why the URL is checked separately first.
void RequireOffline(const core::Context& ctx, std::string_view health_url) {
  std::string url(core::TrimSpace(health_url));
  if (url.empty()) throw core::Error("health URL is required");
  httpclient::Options opts;
  opts.timeout = std::chrono::seconds(1);
  opts.redirect = httpclient::FollowRedirects();
  opts.max_body = 1 << 16;
  opts.cut_body = true;
  httpclient::Client client(opts);
  try {
    // Parsed ahead of the request: a malformed address would otherwise fail inside the request and
    // be taken for a stopped server.
    httpclient::URL parsed = httpclient::ParseURL(url);
    if (parsed.scheme != "http" && parsed.scheme != "https") {
      throw core::Error(httpclient::ErrInvalidURL, "unsupported protocol scheme " +
                                                      core::QuoteText(parsed.scheme));
    }
  } catch (const core::Error& e) {
    throw core::Error::Wrap("create health request", e);
  }
  try {
    client.Get(ctx, url);
  } catch (const core::Error& e) {
    // Checked before the error is judged, because a cancelled request fails as well and would pass
    // as offline.
    if (ctx.Cancelled()) throw core::Error(core::ErrCanceled);
    // Redirects answered by something: a server is there.
    if (!e.Is(httpclient::ErrRedirect)) return;
  }
  // Reached both after a normal answer and after a redirect error.
  throw core::Error("bidhall is still running; stop it before backup");
}

}  // namespace bidvault
