/*
 * Runs SQL on PostgreSQL through libpqxx behind a bounded pool, turning typed arguments into text
 * and result text back into typed values. The pool lends a connection to a Conn, whose statements
 * pass through ExecArgs while a background thread cancels any that outlive their context. Failures
 * go through Failed and Translate, which scrub passwords, attach error kinds and record whether
 * the connection may be lent again. When a Conn ends, it rolls back an open transaction and hands
 * the connection back, and Release keeps or drops it. The pool must outlive its Conns, since they
 * hold a plain pointer to it.
 */
#include "internal/platform/database/database.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

namespace database {

// ---- SQLSTATE kinds ----

namespace {

// One registered SQLSTATE. code is declared before kind because kind is constructed from it, and
// members initialise in declaration order.
struct StateEntry {
  explicit StateEntry(std::string_view c) : code(c), kind(code) {}
  std::string code;
  core::ErrorKind kind;
};

// Kinds are told apart by address, so entries are added and not removed. The transparent
// comparator lets by_code be searched with a string_view without building a string, and kinds lets
// SqlState recognise a pointer that came from here.
struct StateRegistry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<StateEntry>, std::less<>> by_code;
  std::set<const core::ErrorKind*> kinds;
};

// Leaking the registry keeps references returned by SqlStateKind valid even while other static
// objects are being destroyed at exit.
StateRegistry& Registry() {
  static StateRegistry* r = new StateRegistry();  // never destroyed
  return *r;
}

}  // namespace

// Creates the kind on first use and returns the same object for the same code afterwards, so
// callers can compare by identity. The lock covers both the lookup and the insert, so two threads
// cannot register one code twice.
const core::ErrorKind& SqlStateKind(std::string_view code) {
  StateRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  auto it = r.by_code.find(code);
  if (it == r.by_code.end()) {
    auto entry = std::make_unique<StateEntry>(code);
    r.kinds.insert(&entry->kind);
    it = r.by_code.emplace(std::string(code), std::move(entry)).first;
  }
  return it->second->kind;
}

// Finds the first kind on the error that was registered through SqlStateKind and returns its text;
// an error that carries none gives an empty string.
std::string SqlState(const core::Error& err) {
  StateRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  for (const core::ErrorKind* k : err.Kinds()) {
    if (r.kinds.contains(k)) return std::string(k->Text());
  }
  return "";
}

// ---- address redaction ----

namespace {

constexpr std::string_view kRedacted = "xxxxx";

// An empty pattern matches at every position, so it is turned away first. The search resumes after
// the inserted text, so a replacement containing the pattern is not expanded again.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Password substrings as they appear in the address text itself.
std::vector<std::string> PasswordTexts(std::string_view address) {
  std::vector<std::string> out;
  std::size_t scheme = address.find("://");
  if (scheme != std::string_view::npos) {
    std::string_view rest = address.substr(scheme + 3);
    // The authority stops at the first slash or question mark, so an @ in the path or query is not
    // taken for the end of the user info.
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      // The first colon splits user from password, so a password may itself contain colons: user
      // info \"u:a:b\" yields \"a:b\".
      std::size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
        out.emplace_back(userinfo.substr(colon + 1));
      }
    }
  }
  // password=... in a query string or a key=value address.
  for (std::size_t pos = 0;
       (pos = address.find("password", pos)) != std::string_view::npos;) {
    pos += 8;
    // Spaces are allowed on both sides of the equals sign, as in \"password = abc\". The word
    // without an equals sign after it is skipped and the search goes on.
    std::size_t p = pos;
    while (p < address.size() && address[p] == ' ') ++p;
    if (p >= address.size() || address[p] != '=') continue;
    ++p;
    while (p < address.size() && address[p] == ' ') ++p;
    std::size_t start = p;
    // A quoted value runs to the next unescaped quote. The text is kept raw, backslashes included,
    // because it has to match the address as written.
    if (p < address.size() && address[p] == '\'') {
      ++start;
      ++p;
      while (p < address.size() && address[p] != '\'') {
        if (address[p] == '\\') ++p;
        ++p;
      }
    } else {
      while (p < address.size() && address[p] != ' ' && address[p] != '&') ++p;
    }
    // A backslash as the last character moves p one past the end, so it is clamped before the
    // length is computed.
    if (p > address.size()) p = address.size();
    if (p > start) out.emplace_back(address.substr(start, p - start));
  }
  return out;
}

}  // namespace

// Replaces every occurrence of each password text found, wherever it stands, so a user name equal
// to the password is masked too.
std::string RedactAddress(std::string_view address) {
  std::string out(address);
  for (const std::string& p : PasswordTexts(address)) {
    ReplaceAll(out, p, kRedacted);
  }
  return out;
}

// ---- arguments ----

namespace {

// PostgreSQL text cannot hold a NUL byte, and a C string parameter would end at it, so such input
// is refused instead of being cut short.
void CheckText(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) {
    throw core::Error(core::ErrInvalidInput,
                      "database argument holds a NUL byte");
  }
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// A null pointer leaves value_ empty, which is sent as SQL NULL. No NUL check is needed because
// the string ends at its first NUL.
Arg::Arg(const char* s) {
  if (s == nullptr) return;
  value_.emplace(s);
}

Arg::Arg(std::string_view s) {
  CheckText(s);
  value_.emplace(s);
}

// Writes the time in UTC with microseconds and an explicit +00 offset, so the session time zone
// does not change its meaning.
Arg::Arg(core::Time t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one hour
  // before the epoch becomes day 1969-12-31 plus 23:00, not 1970-01-01 minus an hour.
  auto us = floor<microseconds>(t);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{us - day};
  // PostgreSQL has no year 0: 1 BC comes before 1 AD.
  int y = int(ymd.year());
  char buf[64];
  // Years from 1 up print as they are; year 0 prints as 0001 with BC, and year -43 as 0044 BC.
  // ParseTime reverses this mapping.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld.%06ld+00%s",
                y > 0 ? y : 1 - y, unsigned(ymd.month()), unsigned(ymd.day()),
                long(hms.hours().count()), long(hms.minutes().count()),
                long(hms.seconds().count()), long(hms.subseconds().count()),
                y > 0 ? "" : " BC");
  value_.emplace(buf);
}

// Uses the bytea hex form: bytes 0x1f 0xa0 become \\x1fa0. No bytes gives just the two-character
// prefix, which is an empty bytea and not NULL.
Arg::Arg(const Bytes& b) {
  std::string s;
  s.reserve(2 + b.data.size() * 2);
  s += "\\x";
  for (std::uint8_t c : b.data) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  value_.emplace(std::move(s));
}

// Builds an array literal with every element quoted, so commas, braces, empty strings and the word
// NULL stay plain text. Quotes and backslashes get a backslash: the element a\"b becomes
// {\"a\\\"b\"}.
Arg::Arg(const TextArray& a) {
  std::string s = "{";
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    CheckText(a.items[i]);
    if (i > 0) s += ',';
    s += '"';
    for (char c : a.items[i]) {
      if (c == '"' || c == '\\') s += '\\';
      s += c;
    }
    s += '"';
  }
  s += '}';
  value_.emplace(std::move(s));
}

}  // namespace database

// Arguments reach libpq through pqxx's dynamic parameter list.
namespace pqxx {
// Tells pqxx how to turn an Arg into a parameter. An Arg without a value must be reported by
// is_null, because to_string dereferences the optional unconditionally.
template <>
struct string_traits<database::Arg> {
  static constexpr const char* name() noexcept { return "database::Arg"; }
  static constexpr bool has_null() noexcept { return true; }
  static bool is_null(const database::Arg& a) { return !a.Value(); }
  static database::Arg null() { return database::Arg(nullptr); }
  static std::string to_string(const database::Arg& a) { return *a.Value(); }
  static void from_string(const char*, database::Arg&) {
    throw pqxx::usage_error("database::Arg is write-only");
  }
};
}  // namespace pqxx

namespace database {

// ---- rows ----

namespace {

core::Error ReadError(std::string text) {
  core::Error e(ErrDatabase, std::move(text));
  return e;
}

// The index is checked here so that a bad column surfaces as a database error of this module and
// not as a pqxx exception. Columns count from 0.
pqxx::field FieldOf(const pqxx::row& r, int col) {
  if (col < 0 || static_cast<std::size_t>(col) >= r.size()) {
    throw ReadError("column " + std::to_string(col) + " out of range");
  }
  return r[static_cast<pqxx::row::size_type>(col)];
}

pqxx::field FieldOf(const pqxx::row& r, const char* col) {
  try {
    return r[col];
  } catch (const std::exception&) {
    throw ReadError(std::string("no column ") + col + " in result");
  }
}

std::string_view FieldText(const pqxx::field& f) { return {f.c_str(), f.size()}; }

// The shared gate of the non-optional parsers: NULL becomes an error that names the column, so
// none of them mistakes NULL for an empty value.
std::string NotNull(const pqxx::field& f) {
  if (f.is_null()) {
    throw ReadError(std::string("column ") + f.name() + " is NULL");
  }
  return std::string(FieldText(f));
}

// The whole text must be consumed, so \"1.5\" fails at the dot, and a value beyond 64 bits fails
// through ec instead of wrapping.
std::int64_t ParseInt64(const pqxx::field& f) {
  std::string s = NotNull(f);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    throw ReadError(std::string("column ") + f.name() + " is not an integer");
  }
  return v;
}

bool ParseBool(const pqxx::field& f) {
  std::string s = NotNull(f);
  if (s == "t") return true;
  if (s == "f") return false;
  throw ReadError(std::string("column ") + f.name() + " is not a boolean");
}

// Reads exactly n decimal digits starting at pos. It returns false when the text is too short or
// holds anything else, and out is then left untouched.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// "Y...Y-MM-DD HH:MM:SS[.f{1,6}][(+|-)HH[:MM[:SS]]][ BC]" as written with
// DateStyle ISO: at least four year digits, " BC" for years before 1.
core::Time ParseTime(const pqxx::field& f) {
  std::string text = NotNull(f);
  auto bad = [&]() {
    return ReadError(std::string("column ") + f.name() + " is not a time");
  };
  std::string_view s = text;
  bool bc = s.size() > 3 && s.substr(s.size() - 3) == " BC";
  if (bc) s.remove_suffix(3);
  std::size_t year_len = 0;
  // The cap of seven digits bounds the number that Digits accumulates.
  while (year_len < s.size() && year_len < 7 && s[year_len] >= '0' && s[year_len] <= '9') {
    ++year_len;
  }
  int y, mo, d, h, mi, se;
  if (year_len < 4 || !Digits(s, 0, year_len, y)) throw bad();
  // y already holds the full year, so surplus leading digits are dropped to bring the rest to
  // fixed positions. For \"12024-05-06\" the view becomes \"2024-05-06\" while y stays 12024.
  s.remove_prefix(year_len - 4);
  // The length test comes first, which makes the fixed indexes below valid: \"YYYY-MM-DD
  // HH:MM:SS\" is 19 characters.
  if (s.size() < 19 || s[4] != '-' ||
      !Digits(s, 5, 2, mo) || s[7] != '-' || !Digits(s, 8, 2, d) ||
      (s[10] != ' ' && s[10] != 'T') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    throw bad();
  }
  if (bc) y = 1 - y;  // 1 BC is year 0
  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the sixth are read but dropped, so the fraction is truncated to microseconds.
      // Short fractions are scaled up below: \".5\" gives 5, then 500000.
      if (n < 6) micros = micros * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) throw bad();
    for (; n < 6; ++n) micros *= 10;
  }
  // Text without an offset is taken as UTC.
  std::int64_t offset = 0;
  if (pos < s.size()) {
    char sign = s[pos];
    if (sign != '+' && sign != '-') throw bad();
    int oh = 0, om = 0, os = 0;
    if (!Digits(s, pos + 1, 2, oh)) throw bad();
    pos += 3;
    if (pos < s.size()) {
      if (s[pos] != ':' || !Digits(s, pos + 1, 2, om)) throw bad();
      pos += 3;
    }
    if (pos < s.size()) {
      if (s[pos] != ':' || !Digits(s, pos + 1, 2, os)) throw bad();
      pos += 3;
    }
    if (pos != s.size()) throw bad();
    // The sign covers hours, minutes and seconds together: -03:30 is -12600 seconds, not -3 hours
    // plus 30 minutes.
    offset = (oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // Rejects dates that have the right shape but do not exist, such as February 30.
  if (!ymd.ok()) throw bad();
  // Local time minus its offset gives UTC: 12:00 at +05:30 subtracts 19800 seconds and becomes
  // 06:30.
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) -
           seconds(offset);
  return core::Time(duration_cast<core::Time::duration>(t.time_since_epoch()) +
                    microseconds(micros));
}

// Only the parser's own error type is rewritten, so that the message names the column.
core::Uuid ParseUuid(const pqxx::field& f) {
  std::string s = NotNull(f);
  try {
    return core::Uuid::Parse(s);
  } catch (const core::Error&) {
    throw ReadError(std::string("column ") + f.name() + " is not a UUID");
  }
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects the hex form that Connect selects through bytea_output. The even-length test guarantees
// that each step of the loop has two digits to read; \\x1fa0 yields 0x1f and 0xa0, and a bare \\x
// an empty vector.
std::vector<std::uint8_t> ParseBytes(const pqxx::field& f) {
  std::string s = NotNull(f);
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2 != 0) {
    throw ReadError(std::string("column ") + f.name() + " is not hex bytea");
  }
  std::vector<std::uint8_t> out;
  out.reserve((s.size() - 2) / 2);
  for (std::size_t i = 2; i < s.size(); i += 2) {
    int hi = HexVal(s[i]), lo = HexVal(s[i + 1]);
    if (hi < 0 || lo < 0) {
      throw ReadError(std::string("column ") + f.name() + " is not hex bytea");
    }
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Walks the array literal once: {a,\"b,c\"} yields a and b,c. Anything not framed by braces,
// including the form with explicit bounds in front, is refused.
std::vector<std::string> ParseArray(const pqxx::field& f) {
  std::string s = NotNull(f);
  auto bad = [&]() {
    return ReadError(std::string("column ") + f.name() +
                     " is not a one-dimensional array");
  };
  std::vector<std::string> out;
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') throw bad();
  // end is the index of the closing brace, which serves as the stop mark for every scan below.
  std::size_t i = 1, end = s.size() - 1;
  if (i == end) return out;
  while (true) {
    std::string item;
    if (s[i] == '"') {
      ++i;
      while (i < end && s[i] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the item.
        // The bounds test after it catches a backslash with nothing behind it.
        if (s[i] == '\\') ++i;
        if (i >= end) throw bad();
        item += s[i++];
      }
      if (i >= end) throw bad();
      ++i;
    } else {
      std::size_t start = i;
      while (i < end && s[i] != ',') {
        // An unquoted brace means a nested array, which a flat vector cannot represent.
        if (s[i] == '{' || s[i] == '"') throw bad();
        ++i;
      }
      item = s.substr(start, i - start);
      // Only the unquoted word is the SQL null; a quoted \"NULL\" took the branch above and stays
      // ordinary text.
      if (item == "NULL") {
        throw ReadError(std::string("column ") + f.name() +
                        " has a NULL element");
      }
    }
    out.push_back(std::move(item));
    if (i == end) break;
    if (s[i] != ',') throw bad();
    ++i;
  }
  return out;
}

}  // namespace

// Generates the getters once for positions and once for names. The optional forms test for NULL
// before parsing, because the parsers throw on it; malformed text still throws in both forms.
#define DB_ROW_GETTERS(COL)                                                 \
  bool Row::IsNull(COL c) const { return FieldOf(row_, c).is_null(); }     \
  std::string Row::Text(COL c) const { return NotNull(FieldOf(row_, c)); } \
  std::optional<std::string> Row::OptText(COL c) const {                   \
    auto f = FieldOf(row_, c);                                              \
    if (f.is_null()) return std::nullopt;                                   \
    return std::string(FieldText(f));                                             \
  }                                                                         \
  std::int64_t Row::Int64(COL c) const { return ParseInt64(FieldOf(row_, c)); } \
  std::optional<std::int64_t> Row::OptInt64(COL c) const {                 \
    auto f = FieldOf(row_, c);                                              \
    if (f.is_null()) return std::nullopt;                                   \
    return ParseInt64(f);                                                   \
  }                                                                         \
  bool Row::Bool(COL c) const { return ParseBool(FieldOf(row_, c)); }      \
  std::optional<bool> Row::OptBool(COL c) const {                          \
    auto f = FieldOf(row_, c);                                              \
    if (f.is_null()) return std::nullopt;                                   \
    return ParseBool(f);                                                    \
  }                                                                         \
  core::Time Row::Time(COL c) const { return ParseTime(FieldOf(row_, c)); } \
  std::optional<core::Time> Row::OptTime(COL c) const {                    \
    auto f = FieldOf(row_, c);                                              \
    if (f.is_null()) return std::nullopt;                                   \
    return ParseTime(f);                                                    \
  }                                                                         \
  core::Uuid Row::Uuid(COL c) const { return ParseUuid(FieldOf(row_, c)); } \
  std::optional<core::Uuid> Row::OptUuid(COL c) const {                    \
    auto f = FieldOf(row_, c);                                              \
    if (f.is_null()) return std::nullopt;                                   \
    return ParseUuid(f);                                                    \
  }                                                                         \
  std::vector<std::uint8_t> Row::Bytes(COL c) const {                      \
    return ParseBytes(FieldOf(row_, c));                                    \
  }                                                                         \
  std::vector<std::string> Row::TextArray(COL c) const {                   \
    return ParseArray(FieldOf(row_, c));                                    \
  }

DB_ROW_GETTERS(int)
DB_ROW_GETTERS(const char*)
#undef DB_ROW_GETTERS

// ---- cancellation watcher ----

// Cancels running statements whose context is cancelled or whose deadline
// passes. A connection that was sent a cancel is never reused, so a late
// cancel cannot hit the next statement.
class Watcher {
 public:
  // State shared by the statement's thread and whoever cancels it. mu guards both flags and is
  // held during the cancel itself, so the connection cannot go away beneath it: active says the
  // statement may still be cancelled, fired that a cancel was attempted.
  struct Entry {
    explicit Entry(pqxx::connection* c) : conn(c) {}
    pqxx::connection* conn;
    std::mutex mu;
    bool active = true;
    bool fired = false;
  };

  // The thread starts while the object is being built, so thread_ is declared last: the mutex,
  // condition and map exist before Loop uses them and are destroyed after the thread has joined.
  Watcher() : thread_([this](std::stop_token st) { Loop(st); }) {}
  ~Watcher() {
    thread_.request_stop();
    cv_.notify_all();
  }

  // Sends at most one cancel per entry, whether the deadline or the stop callback gets here first.
  // Exceptions are swallowed because this runs on the watcher thread or inside a stop callback,
  // where nobody could handle them.
  static void Fire(const std::shared_ptr<Entry>& e) {
    std::lock_guard lock(e->mu);
    if (!e->active || e->fired) return;
    e->fired = true;
    try {
      e->conn->cancel_query();
    } catch (...) {
    }
  }

  using Key = std::pair<core::Context::SteadyTime, std::uint64_t>;

  // The counter makes keys unique, so two statements with the same deadline keep separate entries
  // and Remove erases only its own. The wake-up lets Loop notice a deadline earlier than the one
  // it sleeps on.
  Key Add(core::Context::SteadyTime when, std::shared_ptr<Entry> e) {
    std::lock_guard lock(mu_);
    Key key{when, ++next_id_};
    deadlines_.emplace(key, e);
    cv_.notify_all();
    return key;
  }
  // No-op when the watcher already took the entry off.
  void Remove(const Key& key) {
    std::lock_guard lock(mu_);
    deadlines_.erase(key);
  }

 private:
  void Loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (deadlines_.empty()) {
        cv_.wait(lock, st, [&] { return !deadlines_.empty(); });
        continue;
      }
      auto first = deadlines_.begin()->first.first;
      if (std::chrono::steady_clock::now() < first) {
        // Wakes early only when the list empties or an earlier deadline arrives; either way the
        // loop starts over and reads the first entry again.
        cv_.wait_until(lock, st, first, [&] {
          return deadlines_.empty() || deadlines_.begin()->first.first < first;
        });
        continue;
      }
      // Due entries are collected under the lock but fired after it is released, since a cancel
      // talks to the server and would otherwise hold up every Add and Remove. The shared pointers
      // keep the entries alive meanwhile.
      std::vector<std::shared_ptr<Entry>> due;
      auto now = std::chrono::steady_clock::now();
      for (auto it = deadlines_.begin();
           it != deadlines_.end() && it->first.first <= now;) {
        if (auto e = it->second.lock()) due.push_back(std::move(e));
        it = deadlines_.erase(it);
      }
      lock.unlock();
      for (auto& e : due) Fire(e);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  // Weak pointers, so the list does not prolong the life of an entry whose statement has finished.
  std::map<Key, std::weak_ptr<Entry>> deadlines_;
  std::uint64_t next_id_ = 0;
  std::jthread thread_;
};

namespace {

// Watches one statement for the life of the object.
class WatchScope {
 public:
  WatchScope(Watcher& w, pqxx::connection* conn, const core::Context& ctx)
      : w_(w), entry_(std::make_shared<Watcher::Entry>(conn)) {
    if (auto d = ctx.Deadline()) {
      key_ = w_.Add(*d, entry_);
      has_deadline_ = true;
    }
    auto st = ctx.StopToken();
    if (st.stop_possible()) {
      // If stop was already requested, the callback runs right here in the constructor, before the
      // statement is sent.
      cb_.emplace(st, [e = entry_] { Watcher::Fire(e); });
    }
  }
  ~WatchScope() {
    // Destroying the callback waits for one running on another thread. It has to happen before
    // entry_->mu is taken, because that callback needs the same mutex and the two would deadlock.
    cb_.reset();
    if (has_deadline_) w_.Remove(key_);
    std::lock_guard lock(entry_->mu);
    // Taking the mutex waits out a cancel in progress; from here on Fire does nothing for this
    // entry, so the connection can move on.
    entry_->active = false;
  }
  bool Fired() {
    std::lock_guard lock(entry_->mu);
    return entry_->fired;
  }

 private:
  Watcher& w_;
  std::shared_ptr<Watcher::Entry> entry_;
  Watcher::Key key_{};
  bool has_deadline_ = false;
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

}  // namespace

// ---- connections and transactions ----

namespace {

// The first line of a server message without its severity prefix.
std::string PrimaryMessage(std::string_view what) {
  std::size_t nl = what.find('\n');
  std::string_view line = what.substr(0, nl);
  for (std::string_view p : {"ERROR:  ", "FATAL:  ", "PANIC:  "}) {
    if (line.starts_with(p)) {
      line.remove_prefix(p.size());
      break;
    }
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return std::string(line);
}

}  // namespace

Conn::Conn(Pool* pool, std::unique_ptr<detail::PgConn> conn,
           const core::Context& ctx)
    : pool_(pool), conn_(std::move(conn)), ctx_(ctx) {}

Conn::~Conn() {
  // Must come before Release: it clears in_tx_ and, if the rollback fails, healthy_, and both
  // decide whether the connection is kept.
  if (in_tx_) Rollback();
  // Session-level advisory locks last as long as the server session, so a connection that still
  // holds one is closed instead of being lent out with the lock.
  pool_->Release(std::move(conn_), healthy_ && !in_tx_ && session_locks_ == 0);
}

// Converts an exception into this module's error and marks the connection unhealthy when it shows
// signs of being lost. An error already of the core type passes through unchanged.
core::Error Conn::Translate(const std::exception& e) {
  if (auto* ce = dynamic_cast<const core::Error*>(&e)) return *ce;
  std::string text = pool_->Scrub(PrimaryMessage(e.what()));
  if (auto* se = dynamic_cast<const pqxx::sql_error*>(&e)) {
    std::string state = se->sqlstate();
    if (!state.empty()) {
      core::Error err(ErrDatabase, text + " (SQLSTATE " + state + ")");
      err.Add(SqlStateKind(state));
      // SQLSTATE class 08 covers connection exceptions, so the connection is retired as well as
      // the error tagged.
      if (state.starts_with("08")) {
        err.Add(ErrConnection);
        healthy_ = false;
      }
      return err;
    }
    return core::Error(ErrDatabase, text);
  }
  if (dynamic_cast<const pqxx::broken_connection*>(&e) ||
      dynamic_cast<const pqxx::in_doubt_error*>(&e)) {
    healthy_ = false;
    core::Error err(ErrDatabase, text);
    err.Add(ErrConnection);
    return err;
  }
  if (!conn_->is_open()) healthy_ = false;
  return core::Error(ErrDatabase, text);
}

// The common path for statements. It checks the context, watches the connection while the
// statement runs, and reports failures through Failed. A context that has already ended throws at
// the first check, before the transaction state is touched.
Result Conn::ExecArgs(std::string_view sql, const std::vector<Arg>& args) {
  ctx_.Check();
  bool fired = false;
  try {
    WatchScope watch(*pool_->watcher_, conn_.get(), ctx_);
    // The inner try exists to read the fired flag while watch is still alive; the outer handlers
    // run after it has been destroyed.
    try {
      // Checked again because the context may have ended while the watch was set up, and a cancel
      // sent before the statement would not stop it.
      ctx_.Check();
      // A nontransaction adds no BEGIN or COMMIT of its own, so the transaction statements sent by
      // Begin and Commit stay in charge.
      pqxx::nontransaction nt(*conn_);
      // Without arguments the simple protocol runs, which also takes several
      // statements at once.
      pqxx::result r =
          args.empty()
              ? nt.exec(std::string(sql))
              : nt.exec_params(
                    std::string(sql),
                    pqxx::internal::dynamic_params<
                        std::vector<Arg>::const_iterator>(args.begin(),
                                                          args.end()));
      ++executed_;
      fired = watch.Fired();
      // The statement finished although a cancel was sent. Its result is still good, but the
      // cancel may arrive late, so the connection is not returned for reuse.
      if (fired) healthy_ = false;
      return Result(std::move(r));
    } catch (...) {
      fired = watch.Fired();
      throw;
    }
  } catch (const pqxx::broken_connection& e) {
    // A pooled connection the server dropped while idle (a restart, say):
    // nothing was sent on it yet, so one fresh connection may take over.
    if (!fired && conn_->reused && executed_ == 0 && !in_tx_ &&
        session_locks_ == 0) {
      // The new connection takes over the old one's slot in the pool, so the open count stays as
      // it is. If connecting fails, that error goes straight to the caller.
      conn_ = pool_->Connect();
      return ExecArgs(sql, args);
    }
    throw Failed(e, fired);
  } catch (const std::exception& e) {
    throw Failed(e, fired);
  }
}

// Records the failure before building the error. Inside a transaction it sets aborted_, since
// PostgreSQL refuses further work there until a rollback, and Commit relies on the flag.
core::Error Conn::Failed(const std::exception& e, bool fired) {
  ++executed_;
  if (in_tx_) aborted_ = true;
  if (fired) healthy_ = false;
  core::Error err = Translate(e);
  // The cause is added as an extra kind, so callers can tell a cancelled or expired context from
  // an ordinary database error. Cancellation wins when both apply.
  if (fired || ctx_.Done()) {
    if (ctx_.Cancelled()) {
      err.Add(core::ErrCanceled);
    } else if (ctx_.DeadlinePassed()) {
      err.Add(core::ErrDeadlineExceeded);
    }
  }
  return err;
}

// More than one row is an error even for optional lookups; no row is an error only when required
// is set.
std::optional<Row> Conn::OneRow(Result r, bool required) {
  if (r.size() > 1) {
    throw core::Error(ErrDatabase, "query returned more than one row");
  }
  if (r.empty()) {
    if (required) throw core::Error(ErrNoRows);
    return std::nullopt;
  }
  return r[0];
}

// Builds, for example, BEGIN ISOLATION LEVEL SERIALIZABLE READ ONLY DEFERRABLE. in_tx_ is set only
// after the server accepted it, so a failed BEGIN leaves no transaction to roll back.
void Conn::Begin(const TxOptions& o) {
  if (in_tx_) throw core::Error(ErrDatabase, "transaction already open");
  std::string sql = "BEGIN ISOLATION LEVEL ";
  switch (o.isolation) {
    case Isolation::kReadCommitted:
      sql += "READ COMMITTED";
      break;
    case Isolation::kRepeatableRead:
      sql += "REPEATABLE READ";
      break;
    case Isolation::kSerializable:
      sql += "SERIALIZABLE";
      break;
  }
  sql += o.read_only ? " READ ONLY" : " READ WRITE";
  if (o.deferrable) sql += " DEFERRABLE";
  ExecArgs(sql, {});
  in_tx_ = true;
  aborted_ = false;
  savepoints_ = 0;
}

void Conn::Commit() {
  // PostgreSQL answers COMMIT in a failed transaction with a rollback and no error, so the flag is
  // checked here to keep the caller from taking that for success.
  if (aborted_) {
    Rollback();
    throw core::Error(ErrDatabase,
                      "transaction aborted by an earlier failed statement");
  }
  // A context that ended while the transaction ran rolls it back.
  if (ctx_.Done()) {
    Rollback();
    ctx_.Check();
  }
  try {
    ExecArgs("COMMIT", {});
  } catch (...) {
    // A failed COMMIT has ended the transaction on the server.
    in_tx_ = false;
    aborted_ = false;
    throw;
  }
  in_tx_ = false;
}

// Talks to the connection directly instead of through ExecArgs, whose context check would refuse
// to send it once the context has ended. The flags are reset first, and a failure marks the
// connection unhealthy so that it is closed.
void Conn::Rollback() noexcept {
  in_tx_ = false;
  aborted_ = false;
  savepoints_ = 0;
  try {
    pqxx::nontransaction nt(*conn_);
    nt.exec("ROLLBACK");
  } catch (...) {
    healthy_ = false;
  }
}

// Counted only after the server granted the lock. PostgreSQL stacks repeated locks on one key, so
// taking it twice counts two and needs two unlocks.
void Conn::AdvisoryLock(std::int64_t key) {
  Exec("SELECT pg_advisory_lock($1::bigint)", key);
  ++session_locks_;
}

bool Conn::TryAdvisoryLock(std::int64_t key) {
  bool ok = QueryOne("SELECT pg_try_advisory_lock($1::bigint)", key).Bool(0);
  if (ok) ++session_locks_;
  return ok;
}

void Conn::AdvisoryUnlock(std::int64_t key) {
  bool ok = QueryOne("SELECT pg_advisory_unlock($1::bigint)", key).Bool(0);
  // The server answers false when this session does not hold the lock, and then the count stays
  // unchanged.
  if (ok && session_locks_ > 0) --session_locks_;
}

// Names follow the nesting depth: the first is sp_1, one opened inside it sp_2. A name becomes
// free again once its savepoint is released.
std::string Tx::OpenSavepoint() {
  std::string name = "sp_" + std::to_string(++conn_.savepoints_);
  conn_.ExecArgs("SAVEPOINT " + name, {});
  return name;
}

void Tx::ReleaseSavepoint(const std::string& name) {
  conn_.ExecArgs("RELEASE SAVEPOINT " + name, {});
  --conn_.savepoints_;
}

// Undoes the work since the savepoint and restores the aborted flag to the value the caller passes
// in. It bypasses ExecArgs so that an ended context does not stop the cleanup. If it fails,
// aborted_ stays set and Commit will roll back.
void Tx::RollbackSavepoint(const std::string& name, bool was_aborted) noexcept {
  if (!conn_.in_tx_) return;
  try {
    pqxx::nontransaction nt(*conn_.conn_);
    // ROLLBACK TO leaves the savepoint itself in place, so RELEASE has to follow to remove it.
    nt.exec("ROLLBACK TO SAVEPOINT " + name + "; RELEASE SAVEPOINT " + name);
    --conn_.savepoints_;
    conn_.aborted_ = was_aborted;
  } catch (...) {
    conn_.aborted_ = true;
    if (!conn_.conn_->is_open()) conn_.healthy_ = false;
  }
}

// The server frees transaction-level locks at commit or rollback, so they are not counted in
// session_locks_.
void Tx::AdvisoryXactLock(std::int64_t key) {
  Exec("SELECT pg_advisory_xact_lock($1::bigint)", key);
}

bool Tx::TryAdvisoryXactLock(std::int64_t key) {
  return QueryOne("SELECT pg_try_advisory_xact_lock($1::bigint)", key).Bool(0);
}

// Hashes the text to a 64-bit key on the server. Different texts can in principle share a key and
// then block each other; the seed selects a different hash.
void Tx::AdvisoryXactLockText(std::string_view text, std::int64_t seed) {
  Exec("SELECT pg_advisory_xact_lock(hashtextextended($1, $2::bigint))", text,
       seed);
}

// ---- pool ----

Pool::Pool(std::string address, PoolOptions options)
    : address_(std::move(address)),
      redacted_(RedactAddress(address_)),
      options_(options),
      watcher_(std::make_unique<Watcher>()) {
  // With a limit below one, Acquire could never open a connection and would wait until its context
  // ended.
  if (options_.max_conns < 1) options_.max_conns = 1;
  secrets_ = PasswordTexts(address_);
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(address_.c_str(), &errmsg);
  if (opts == nullptr) {
    // The message is copied before libpq's buffer is freed, and scrubbed because it can quote
    // parts of the address.
    std::string detail = errmsg ? PrimaryMessage(errmsg) : "";
    if (errmsg) PQfreemem(errmsg);
    throw core::Error(ErrDatabase,
                      "invalid database address: " + Scrub(detail));
  }
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val && *o->val) {
      // libpq returns the password decoded, while PasswordTexts holds it as written: a%40b in a
      // URI also becomes a@b here. Both forms are kept because a message may show either.
      secrets_.emplace_back(o->val);
    }
  }
  PQconninfoFree(opts);
  // Longest first, so a password inside its encoded form is not half-replaced.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) {
              // With abc and abcdef both listed, replacing abc first would turn abcdef into
              // xxxxxdef and leave its tail readable.
              return a.size() > b.size();
            });
}

Pool::~Pool() { Close(); }

// The whole address is replaced first, while it still matches as written; masking a password
// inside it would break that match.
std::string Pool::Scrub(std::string text) const {
  if (!address_.empty()) ReplaceAll(text, address_, redacted_);
  for (const std::string& s : secrets_) ReplaceAll(text, s, kRedacted);
  return text;
}

// Reuses the most recently returned idle connection, else opens a new one below the limit, else
// waits. open_ counts idle, lent and still connecting ones, so taking an idle connection does not
// change it.
std::unique_ptr<detail::PgConn> Pool::Acquire(const core::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    while (true) {
      if (closed_) {
        core::Error e(ErrPoolClosed);
        e.Add(ErrDatabase);
        throw e;
      }
      // Checked on every pass, because the waits below also return when the deadline passes or
      // stop is requested, and this is what then throws.
      ctx.Check();
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        if (c->is_open()) return c;
        // The server side or network has closed this idle connection; its slot is given up and the
        // search continues.
        --open_;
        continue;
      }
      if (open_ < options_.max_conns) {
        // The slot is reserved under the lock and the connection opened outside it, so a slow
        // connect does not block other users and the limit still holds.
        ++open_;
        break;
      }
      auto ready = [&] {
        return closed_ || !idle_.empty() || open_ < options_.max_conns;
      };
      if (auto d = ctx.Deadline()) {
        cv_.wait_until(lock, ctx.StopToken(), *d, ready);
      } else {
        cv_.wait(lock, ctx.StopToken(), ready);
      }
    }
  }
  try {
    return Connect();
  } catch (...) {
    {
      std::lock_guard lock(mu_);
      // Gives the reserved slot back and wakes one waiter, who may now try to connect.
      --open_;
    }
    cv_.notify_one();
    throw;
  }
}

// Opens a session and fixes the output formats that the parsers above depend on: ISO dates for
// ParseTime and hex for ParseBytes. It does not touch open_; the caller accounts for the slot.
std::unique_ptr<detail::PgConn> Pool::Connect() {
  try {
    auto c = std::make_unique<detail::PgConn>(address_);
    pqxx::nontransaction nt(*c);
    nt.exec(
        "SET DateStyle TO ISO; SET IntervalStyle TO postgres; "
        "SET bytea_output TO hex; SET client_encoding TO 'UTF8'");
    nt.commit();
    return c;
  } catch (const std::exception& e) {
    core::Error err(ErrDatabase,
                    "connect to database: " + Scrub(PrimaryMessage(e.what())));
    err.Add(ErrConnection);
    throw err;
  }
}

void Pool::Release(std::unique_ptr<detail::PgConn> conn,
                   bool healthy) noexcept {
  // Declared outside the locked block so that closing the connection happens after the mutex is
  // released.
  std::unique_ptr<detail::PgConn> drop;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !healthy || !conn || !conn->is_open()) {
      --open_;
      drop = std::move(conn);
    } else {
      // Lets ExecArgs know that the server may have dropped this connection while it sat idle,
      // which permits the one-time replacement.
      conn->reused = true;
      idle_.push_back(std::move(conn));
    }
  }
  cv_.notify_one();
}

void Pool::Ping(const core::Context& ctx) {
  WithConn(ctx, [](Conn& c) { c.Exec("SELECT 1"); });
}

// Closes idle connections and makes Acquire fail from now on. Lent ones stay usable and are closed
// when Release sees closed_. A second call finds nothing left to drop.
void Pool::Close() {
  std::vector<std::unique_ptr<detail::PgConn>> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The count is taken before the list is moved away, and only idle connections leave it; lent
    // ones are subtracted in Release.
    open_ -= static_cast<int>(idle_.size());
    drop = std::move(idle_);
    idle_.clear();
  }
  // Wakes every waiter in Acquire so that each sees closed_ and throws.
  cv_.notify_all();
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(mu_);
  // The first number includes the idle connections, so connections in use or being opened are the
  // difference of the two.
  return Stats{open_, static_cast<int>(idle_.size())};
}

}  // namespace database
