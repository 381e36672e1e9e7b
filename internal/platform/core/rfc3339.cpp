/*
 * Converts between instants and RFC 3339 text. The formatting functions all end in FormatTo, which
 * shifts the instant by its offset, splits it into date and time, and writes the digits into a
 * buffer; Format wraps that for callers who want a string. ParseRFC3339 goes the other way: fixed
 * positions first, then the optional fraction, then the zone, whose offset is subtracted to get
 * the instant. Input that cannot be converted is reported by throwing an Error.
 */
#include "internal/platform/core/rfc3339.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace core {
namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::seconds;

// Gives only the length, so a huge or binary input never lands in the message.
[[noreturn]] void Invalid(std::string_view text) {
  throw Error(ErrInvalidTime,
              fmt::format("invalid RFC 3339 time (length {})", text.size()));
}

// "00" to "99", two digits written at once.
constexpr auto kPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// v must be at most 99; 42, for example, is copied from index 84 of the table.
char* Put2(char* out, unsigned v) {
  std::memcpy(out, &kPairs[2 * v], 2);
  return out + 2;
}

// Written by hand rather than through fmt: documents of many lines format a
// time per line. `buf` holds at least kRFC3339NanoMax bytes.
size_t FormatTo(char* buf, const ZonedTime& t, bool with_fraction) {
  auto offset = t.offset;
  // Also keeps the offset's hours to two digits.
  if (offset <= -std::chrono::hours(24) || offset >= std::chrono::hours(24)) {
    throw Error(ErrInvalidTime, "time zone offset outside of range");
  }
  // Whole seconds and nanoseconds apart, so adding the offset cannot
  // overflow the nanosecond count. Times of years 1678 to 2261 fit 64 bits,
  // where the division is far cheaper than in 128.
  const TimeCount count = t.instant.time_since_epoch().count();
  long long whole;
  long long nanos;
  if (count >= INT64_MIN && count <= INT64_MAX) {
    const auto c = static_cast<int64_t>(count);
    // Division rounds toward zero, so before 1970 the remainder can be negative; that is put right
    // below.
    whole = c / 1'000'000'000;
    nanos = c % 1'000'000'000;
  } else {
    const TimeCount w = count / 1'000'000'000;
    // Far beyond year 9999 either way; also keeps `whole` in 64 bits.
    if (w > TimeCount{1} << 40 || w < -(TimeCount{1} << 40)) throw Error(ErrYearOutOfRange);
    whole = static_cast<long long>(w);
    nanos = static_cast<long long>(count % 1'000'000'000);
  }
  // Makes the division a floor: one millisecond before 1970 gives 0 and -1000000, which become -1
  // and 999000000, the .999 of the second before.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --whole;
  }
  const long long local = whole + offset.count();
  // Floored in the same way: a local of -1 gives day 0, lowered to -1, which leaves s at 86399, or
  // 23:59:59.
  long long day = local / 86400;
  if (local % 86400 < 0) --day;
  std::chrono::year_month_day ymd{std::chrono::sys_days(days(day))};
  int year = static_cast<int>(ymd.year());
  // Tested on the shifted date, so the offset can move an instant across the limit. It also keeps
  // both halves of the year within what Put2 can write.
  if (year < 0 || year > 9999) throw Error(ErrYearOutOfRange);
  long long s = local - day * 86400;
  char* out = buf;
  out = Put2(out, static_cast<unsigned>(year / 100));
  out = Put2(out, static_cast<unsigned>(year % 100));
  *out++ = '-';
  out = Put2(out, static_cast<unsigned>(ymd.month()));
  *out++ = '-';
  out = Put2(out, static_cast<unsigned>(ymd.day()));
  *out++ = 'T';
  const auto secs = static_cast<unsigned>(s);
  out = Put2(out, secs / 3600);
  *out++ = ':';
  out = Put2(out, secs / 60 % 60);
  *out++ = ':';
  out = Put2(out, secs % 60);
  if (with_fraction && nanos != 0) {
    // Nine digits, then the trailing zeros dropped.
    auto n = static_cast<unsigned>(nanos);
    *out++ = '.';
    *out = static_cast<char>('0' + n / 100'000'000);
    n %= 100'000'000;
    // With the first digit out, four pairs cover the other eight: 120000000 is written as 1, 20,
    // 00, 00, 00 and trimmed to "12".
    char* p = out + 1;
    p = Put2(p, n / 1'000'000);
    p = Put2(p, n / 10'000 % 100);
    p = Put2(p, n / 100 % 100);
    p = Put2(p, n % 100);
    while (p[-1] == '0') --p;
    // nanos is not zero here, so the trimming stopped at a digit and did not reach the point.
    out = p;
  }
  if (offset == seconds(0)) {
    *out++ = 'Z';
  } else {
    long long off_min = duration_cast<std::chrono::minutes>(offset).count();
    *out++ = off_min < 0 ? '-' : '+';
    // The sign is already written, so the magnitude can be split: -330 minutes becomes "-05:30".
    if (off_min < 0) off_min = -off_min;
    out = Put2(out, static_cast<unsigned>(off_min / 60));
    *out++ = ':';
    out = Put2(out, static_cast<unsigned>(off_min % 60));
  }
  return static_cast<size_t>(out - buf);
}

std::string Format(const ZonedTime& t, bool with_fraction) {
  // The longest text takes 35 bytes: 19 for date and time, 10 for the fraction, 6 for the offset.
  // No terminator is written.
  char buf[kRFC3339NanoMax];
  return std::string(buf, FormatTo(buf, t, with_fraction));
}

// Accepts digits alone, no sign or space. Use value only after a true answer; otherwise it may be
// untouched or hold part of the number.
bool Digits(std::string_view s, size_t pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

ZonedTime InLocalZone(Time instant) {
  // floor, not a cast, so an instant before 1970 with a fraction falls in the second that contains
  // it.
  std::time_t secs =
      static_cast<std::time_t>(floor<seconds>(instant).time_since_epoch().count());
  std::tm tm{};
  // Falls back to UTC when the local time cannot be computed.
  if (localtime_r(&secs, &tm) == nullptr) return ZonedTime{instant, seconds(0)};
  // Old local mean times have offsets with seconds, which the text cannot
  // carry; whole minutes keep the written time equal to the instant.
  return ZonedTime{instant, duration_cast<std::chrono::minutes>(seconds(tm.tm_gmtoff))};
}

std::string FormatRFC3339Nano(const ZonedTime& t) { return Format(t, true); }
std::string FormatRFC3339Nano(Time utc) { return Format({utc, seconds(0)}, true); }
size_t FormatRFC3339NanoTo(char* buf, Time utc) {
  return FormatTo(buf, {utc, seconds(0)}, true);
}
std::string FormatRFC3339(const ZonedTime& t) { return Format(t, false); }
std::string FormatRFC3339(Time utc) { return Format({utc, seconds(0)}, false); }

ZonedTime ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // 20 is the length of the shortest valid text, one ending in "Z"; checking it first makes the
  // fixed indexes here and s[19] below valid.
  if (s.size() < 20 || !Digits(s, 0, 4, year) || s[4] != '-' ||
      !Digits(s, 5, 2, month) || s[7] != '-' || !Digits(s, 8, 2, day) ||
      s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    Invalid(s);
  }
  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(month),
                                  std::chrono::day(day)};
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2025-02-29 does not.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) Invalid(s);
  size_t pos = 19;
  long long nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Later digits are still checked but not added, so nanos stays below a billion however long
      // the fraction is.
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) Invalid(s);
    // Scales a short fraction to nanoseconds: ".12" gives 12, and seven more factors of ten make
    // it 120000000.
    for (size_t n = pos - start; n < 9; ++n) nanos *= 10;
  }
  seconds offset{0};
  std::string_view zone = s.substr(pos);
  if (zone != "Z") {
    int oh, om;
    // The exact length refuses an empty zone, "+0800" and anything after the offset.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
        !Digits(zone, 1, 2, oh) || zone[3] != ':' || !Digits(zone, 4, 2, om) ||
        oh > 23 || om > 59) {
      Invalid(s);
    }
    offset = seconds((oh * 60 + om) * 60);
    if (zone[0] == '-') offset = -offset;
  }
  // The day count is widened before multiplying, because nanoseconds for far years do not fit 64
  // bits. Subtracting the offset gives UTC: 08:00 at +08:00 is 00:00.
  TimeCount total =
      (static_cast<TimeCount>(std::chrono::sys_days(ymd).time_since_epoch().count()) * 86400 +
       hour * 3600 + minute * 60 + second - offset.count()) *
          1000000000 +
      nanos;
  return ZonedTime{Time(Time::duration(total)), offset};
}

}  // namespace core
