// Arguments going out and rows coming back.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "internal/platform/database/driver.h"

namespace database {

// ---- arguments ----

namespace {

// PostgreSQL text cannot hold a NUL byte, and a C string would end at it, so such text is refused
// instead of being cut short.
void CheckText(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) {
    throw core::Error(core::ErrInvalidInput,
                      "database argument holds a NUL byte");
  }
}

}  // namespace

Arg::Arg(const char* s) {
  // A null pointer leaves value_ unset, which differs from an empty string. The NUL check is not
  // needed here, since a C string ends at its first NUL.
  if (s == nullptr) return;
  value_.emplace(s);
}

Arg::Arg(std::string_view s) {
  CheckText(s);
  value_.emplace(s);
}

Arg::Arg(core::Time t) {
  using namespace std::chrono;
  // floor rounds down also before 1970, which keeps the time of day from going negative: one
  // microsecond before the epoch becomes 1969-12-31 23:59:59.999999. The text carries +00, so it
  // does not depend on the session's time zone.
  auto us = floor<microseconds>(t);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{us - day};
  // PostgreSQL has no year 0: 1 BC comes before 1 AD.
  int y = int(ymd.year());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld.%06ld+00%s",
                y > 0 ? y : 1 - y, unsigned(ymd.month()), unsigned(ymd.day()),
                long(hms.hours().count()), long(hms.minutes().count()),
                long(hms.seconds().count()), long(hms.subseconds().count()),
                y > 0 ? "" : " BC");
  value_.emplace(buf);
}

// Bytes go out raw and marked as binary, so NUL bytes are allowed and CheckText is not called.
Arg::Arg(const Bytes& b)
    : value_(std::in_place, reinterpret_cast<const char*>(b.data.data()),
             b.data.size()),
      binary_(true) {}

// The driver has no array writer; elements are always quoted, so only the
// quote and the backslash need escaping.
Arg::Arg(const TextArray& a) {
  // The items a"b and c become {"a\"b","c"}, and no items give {}. Quoting also keeps an empty
  // item, or one spelled NULL, an ordinary string.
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

// ---- rows ----

namespace {

core::Error ReadError(std::string text) {
  return core::Error(ErrDatabase, std::move(text));
}

// The view's row limit may exceed what the result holds, so the smaller number counts.
std::size_t RowCount(const detail::ResultData& d) {
  return std::min(d.rows, std::size_t(d.result.size()));
}

// A negative columns means no limit. With 5 driver columns, first_column 2 and columns 10, the
// view shows 3.
int ColumnCount(const detail::ResultData& d) {
  int all = static_cast<int>(d.result.columns()) - d.first_column;
  return std::max(0, d.columns < 0 ? all : std::min(d.columns, all));
}

// One row of a result together with the view it is seen through.
struct ViewRow {
  // A reference, so the ResultData must outlive this object; the callers use it within one
  // expression while the Row still holds the data.
  const detail::ResultData& data;
  pqxx::row row;
};

// A row without data fails the same way as an index beyond the view.
ViewRow RowOf(const std::shared_ptr<const detail::ResultData>& d,
              std::size_t i) {
  if (!d || i >= RowCount(*d)) {
    throw ReadError("row " + std::to_string(i) + " out of range");
  }
  return {*d, d->result[static_cast<pqxx::result::size_type>(i)]};
}

// col counts from the view's first column: in a view starting at column 2, col 0 is the driver's
// column 2.
pqxx::field FieldOf(const ViewRow& r, int col) {
  if (col < 0 || col >= ColumnCount(r.data)) {
    throw ReadError("column " + std::to_string(col) + " out of range");
  }
  return r.row[static_cast<pqxx::row::size_type>(r.data.first_column + col)];
}

pqxx::field FieldOf(const ViewRow& r, const char* col) {
  // Only an unnarrowed result can leave the lookup to the driver. In a view, the driver could pick
  // a column of the same name that lies outside it.
  if (r.data.first_column == 0 && r.data.columns < 0) {
    try {
      return r.row[col];
    } catch (const std::exception&) {
      throw ReadError(std::string("no column ") + col + " in result");
    }
  }
  // Within a view: the first column of that name, the name read as the
  // driver reads it (lower case unless quoted).
  std::string name(col);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    name = name.substr(1, name.size() - 2);
  } else {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (int i = 0, n = ColumnCount(r.data); i < n; ++i) {
    auto number = static_cast<pqxx::row::size_type>(r.data.first_column + i);
    if (name == r.data.result.column_name(number)) return r.row[number];
  }
  throw ReadError(std::string("no column ") + col + " in result");
}

// Names the column but leaves its value out of the message.
core::Error NotA(const pqxx::field& f, std::string_view what) {
  return ReadError(std::string("column ") + f.name() + " is not " +
                   std::string(what));
}

// Reads exactly n digits and sets out only on success. The length test comes first, so callers may
// ask for a position beyond the end. The callers pass at most 7 digits, which fit an int.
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
// DateStyle ISO: at least four year digits, " BC" for years before 1; the
// driver has no time conversion.
std::optional<core::Time> ParseTime(std::string_view s) {
  bool bc = s.size() > 3 && s.substr(s.size() - 3) == " BC";
  if (bc) s.remove_suffix(3);
  std::size_t year_len = 0;
  while (year_len < s.size() && year_len < 7 && s[year_len] >= '0' && s[year_len] <= '9') {
    ++year_len;
  }
  int y, mo, d, h, mi, se;
  if (year_len < 4 || !Digits(s, 0, year_len, y)) return std::nullopt;
  // Drops the extra leading year digits, now held in y, so that the fixed positions below fit.
  // "12024-01-02" continues as "2024-01-02" with y = 12024.
  s.remove_prefix(year_len - 4);
  // 19 is the length of "YYYY-MM-DD HH:MM:SS". Testing it first keeps the indexes below in range.
  if (s.size() < 19 || s[4] != '-' ||
      !Digits(s, 5, 2, mo) || s[7] != '-' || !Digits(s, 8, 2, d) ||
      (s[10] != ' ' && s[10] != 'T') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  if (bc) y = 1 - y;  // 1 BC is year 0
  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the sixth are read but dropped, not rounded.
      if (n < 6) micros = micros * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Pads short fractions to microseconds: ".5" gives 5, then five times ten makes 500000.
    for (; n < 6; ++n) micros *= 10;
  }
  std::int64_t offset = 0;
  // Text without an offset is taken as UTC.
  if (pos < s.size()) {
    char sign = s[pos];
    if (sign != '+' && sign != '-') return std::nullopt;
    int oh = 0, om = 0, os = 0;
    if (!Digits(s, pos + 1, 2, oh)) return std::nullopt;
    pos += 3;
    if (pos < s.size()) {
      if (s[pos] != ':' || !Digits(s, pos + 1, 2, om)) return std::nullopt;
      pos += 3;
    }
    if (pos < s.size()) {
      if (s[pos] != ':' || !Digits(s, pos + 1, 2, os)) return std::nullopt;
      pos += 3;
    }
    if (pos != s.size()) return std::nullopt;
    // "+05:30" gives 19800 seconds and "-03" gives -10800. Subtracting the offset below yields
    // UTC, so 12:00+02 becomes 10:00.
    offset = (oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // Refuses dates that do not exist, such as 30 February, which sys_days would otherwise carry
  // into March.
  if (!ymd.ok()) return std::nullopt;
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) -
           seconds(offset);
  return core::Time(duration_cast<core::Time::duration>(t.time_since_epoch()) +
                    microseconds(micros));
}

// One decoder per column type; the field is known not to be NULL.
template <class T>
T Decode(const pqxx::field& f);

template <>
std::string Decode<std::string>(const pqxx::field& f) {
  return std::string(f.c_str(), f.size());
}

// Text that is no integer or does not fit 64 bits makes as() throw; the driver's exception is
// replaced by one that names the column.
template <>
std::int64_t Decode<std::int64_t>(const pqxx::field& f) {
  try {
    return f.as<std::int64_t>();
  } catch (const std::exception&) {
    throw NotA(f, "an integer");
  }
}

template <>
bool Decode<bool>(const pqxx::field& f) {
  try {
    return f.as<bool>();
  } catch (const std::exception&) {
    throw NotA(f, "a boolean");
  }
}

template <>
core::Time Decode<core::Time>(const pqxx::field& f) {
  auto t = ParseTime(std::string_view(f.c_str(), f.size()));
  if (!t) throw NotA(f, "a time");
  return *t;
}

template <>
core::Uuid Decode<core::Uuid>(const pqxx::field& f) {
  try {
    return core::Uuid::Parse(std::string(f.c_str(), f.size()));
  } catch (const core::Error&) {
    throw NotA(f, "a UUID");
  }
}

// binarystring decodes the column and owns the bytes, so they are copied out before it goes away.
template <>
std::vector<std::uint8_t> Decode<std::vector<std::uint8_t>>(
    const pqxx::field& f) {
  try {
    pqxx::binarystring b(f);
    return std::vector<std::uint8_t>(b.data(), b.data() + b.size());
  } catch (const std::exception&) {
    throw NotA(f, "bytea");
  }
}

// Walks the driver's array parser and tracks the brace depth. "{}" gives an empty vector, while
// "{{a},{b}}" is refused when the depth reaches 2.
template <>
std::vector<std::string> Decode<std::vector<std::string>>(
    const pqxx::field& f) {
  std::vector<std::string> out;
  try {
    pqxx::array_parser p = f.as_array();
    int depth = 0;
    while (true) {
      auto [j, value] = p.get_next();
      if (j == pqxx::array_parser::done) break;
      switch (j) {
        case pqxx::array_parser::row_start:
          if (++depth > 1) throw NotA(f, "a one-dimensional array");
          break;
        case pqxx::array_parser::row_end:
          --depth;
          break;
        case pqxx::array_parser::null_value:
          // A plain string cannot stand for NULL, so such an element fails the read instead of
          // turning into empty text.
          throw ReadError(std::string("column ") + f.name() +
                          " has a NULL element");
        case pqxx::array_parser::string_value:
          if (depth != 1) throw NotA(f, "a one-dimensional array");
          out.push_back(std::move(value));
          break;
        default:
          break;
      }
    }
  } catch (const core::Error&) {
    // Errors raised in the loop pass on unchanged; the handler after this one is for the driver's
    // own exceptions.
    throw;
  } catch (const std::exception&) {
    throw NotA(f, "a one-dimensional array");
  }
  return out;
}

template <class T>
struct Optional : std::false_type {};
template <class T>
struct Optional<std::optional<T>> : std::true_type {
  using type = T;
};

// The one place that handles NULL: an optional type turns it into nullopt and a plain type throws.
// Decode relies on this and does not test for it.
template <class T>
T Read(const pqxx::field& f) {
  if constexpr (Optional<T>::value) {
    if (f.is_null()) return std::nullopt;
    return Decode<typename Optional<T>::type>(f);
  } else {
    if (f.is_null()) {
      throw ReadError(std::string("column ") + f.name() + " is NULL");
    }
    return Decode<T>(f);
  }
}

}  // namespace

template <class T>
T Row::Get(int col) const {
  return Read<T>(FieldOf(RowOf(data_, index_), col));
}

template <class T>
T Row::Get(const char* col) const {
  return Read<T>(FieldOf(RowOf(data_, index_), col));
}

// Get is defined in this source file, so other files can link only to the types instantiated here.
// A new column type needs both a Decode specialization and a line below.
#define DB_ROW_TYPE(T)                                       \
  template T Row::Get<T>(int) const;                         \
  template T Row::Get<T>(const char*) const;                 \
  template std::optional<T> Row::Get<std::optional<T>>(int) const; \
  template std::optional<T> Row::Get<std::optional<T>>(const char*) const;
DB_ROW_TYPE(std::string)
DB_ROW_TYPE(std::int64_t)
DB_ROW_TYPE(bool)
DB_ROW_TYPE(core::Time)
DB_ROW_TYPE(core::Uuid)
DB_ROW_TYPE(std::vector<std::uint8_t>)
DB_ROW_TYPE(std::vector<std::string>)
#undef DB_ROW_TYPE

bool Row::IsNull(int col) const {
  return FieldOf(RowOf(data_, index_), col).is_null();
}

bool Row::IsNull(const char* col) const {
  return FieldOf(RowOf(data_, index_), col).is_null();
}

std::size_t Row::Size() const {
  // Called only for its check: it throws for a bad row or absent data, which makes the dereference
  // on the next line valid.
  RowOf(data_, index_);
  return static_cast<std::size_t>(ColumnCount(*data_));
}

std::size_t Result::size() const { return data_ ? RowCount(*data_) : 0; }

// Makes a narrower view. The driver's result is a shared handle, so its rows are not copied.
// Positions are relative to this view: if it starts at column 2 and shows 3, Columns(1, 5) starts
// at column 3 and shows 2. Out-of-range values are clamped, and a negative count takes the rest.
Result Result::Columns(int first, int count) const {
  if (!data_) return *this;
  auto view = std::make_shared<detail::ResultData>(*data_);
  const int visible = ColumnCount(*data_);
  first = std::clamp(first, 0, visible);
  view->first_column = data_->first_column + first;
  view->columns = count < 0 ? visible - first : std::min(count, visible - first);
  return Result(std::move(view));
}

Result Result::First(std::size_t n) const {
  if (!data_) return *this;
  auto view = std::make_shared<detail::ResultData>(*data_);
  // Taking the smaller number means a later First cannot widen an earlier one.
  view->rows = std::min(n, RowCount(*data_));
  return Result(std::move(view));
}

// Reports the count for the whole statement, whatever rows or columns this view shows.
std::size_t Result::AffectedRows() const {
  return data_ ? data_->result.affected_rows() : 0;
}

}  // namespace database
