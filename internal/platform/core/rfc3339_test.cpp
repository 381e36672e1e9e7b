/*
 * Tests formatting and parsing against fixed texts and instants, often in both directions.
 * Expected instants mostly come from At, which computes them from calendar parts without using the
 * parser. The cases gather where the arithmetic changes course: fractions before 1970, the ends of
 * a 64-bit nanosecond count, and years 0 and 9999. Text that must be refused is checked for the
 * kind of the error as well.
 */
#include "internal/platform/core/rfc3339.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono;

Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns) {
  // Built in Time's own count, so far years cannot overflow on the way.
  return Time(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) +
         seconds(s) + nanoseconds(ns);
}

TEST(Rfc3339Test, FormatTrimsFractionAndWritesOffset) {
  struct Case {
    ZonedTime t;
    std::string nano;
    std::string plain;
  };
  const Case cases[] = {
      {{At(2026, 3, 4, 5, 6, 7, 0), 0s}, "2026-03-04T05:06:07Z",
       "2026-03-04T05:06:07Z"},
      {{At(2026, 3, 4, 5, 6, 7, 120000000), 0s}, "2026-03-04T05:06:07.12Z",
       "2026-03-04T05:06:07Z"},
      {{At(2026, 3, 4, 5, 6, 7, 1), 0s}, "2026-03-04T05:06:07.000000001Z",
       "2026-03-04T05:06:07Z"},
      // The wall time is written in the offset: 23:30 UTC is the next day
      // at +08:00.
      {{At(2026, 12, 31, 23, 30, 0, 500), hours(8)},
       "2027-01-01T07:30:00.0000005+08:00", "2027-01-01T07:30:00+08:00"},
      {{At(2026, 1, 1, 2, 0, 0, 0), -(hours(5) + minutes(30))},
       "2025-12-31T20:30:00-05:30", "2025-12-31T20:30:00-05:30"},
      // Before 1970.
      {{At(1969, 12, 31, 23, 59, 59, 999000000), 0s},
       "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.plain);
    // The buffer version takes no offset, so only the UTC cases can be compared with it.
    if (c.t.offset == 0s) {
      char buf[kRFC3339NanoMax];
      EXPECT_EQ(std::string_view(buf, FormatRFC3339NanoTo(buf, c.t.instant)), c.nano);
    }
    // Only the nano text is read back, as the plain one has lost its fraction.
    EXPECT_EQ(ParseRFC3339(c.nano), c.t) << c.nano;
  }
  EXPECT_EQ(FormatRFC3339Nano(At(2026, 3, 4, 5, 6, 7, 120000000)),
            "2026-03-04T05:06:07.12Z");
  // 24 hours is refused, while +23:59 is still written in the round trips below.
  EXPECT_THROW(FormatRFC3339Nano(ZonedTime{At(2026, 1, 1, 0, 0, 0, 0), 24h}),
               Error);
}

TEST(Rfc3339Test, ParseKeepsOffsetAndInstant) {
  // Twelve fraction digits go in and nine are kept; 08:00 at +08:00 is midnight UTC.
  ZonedTime t = ParseRFC3339("2026-06-01T08:00:00.123456789123+08:00");
  EXPECT_EQ(t.offset, hours(8));
  EXPECT_EQ(t.instant, At(2026, 6, 1, 0, 0, 0, 123456789));
  EXPECT_EQ(ParseRFC3339("2024-02-29T00:00:00Z").instant,
            At(2024, 2, 29, 0, 0, 0, 0));
}

TEST(Rfc3339Test, EveryYearRoundTripsExactly) {
  // The 1677 and 2262 texts lie one nanosecond outside what a signed 64-bit count holds, so they
  // take the wide branch of FormatTo.
  const std::string texts[] = {
      "0001-01-01T00:00:00Z",  // the zero time
      "0000-01-01T00:00:00Z",
      "0001-01-01T00:00:00.000000001+23:59",
      "1600-02-29T12:00:00.5-08:00",
      "1677-09-21T00:12:43.145224191Z",
      "2262-04-11T23:47:16.854775808Z",
      "2300-01-01T00:00:00Z",
      "9999-12-31T23:59:59.999999999Z",
      "9999-12-31T23:59:59.999999999+23:59",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ZonedTime t = ParseRFC3339(text);
    EXPECT_EQ(FormatRFC3339Nano(t), text);
    // The same instant may have another date in UTC: 0001-01-01 at +23:59 falls on the last day of
    // year 0, which can still be written.
    ZonedTime utc{t.instant, 0s};
    EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(utc)), utc);
  }
  // A round trip cannot reveal an error shared by both directions, so these compare with values
  // the parser had no part in.
  EXPECT_EQ(ParseRFC3339("0001-01-01T00:00:00Z").instant, kZeroTime);
  EXPECT_EQ(ParseRFC3339("2300-01-01T00:00:00Z").instant, At(2300, 1, 1, 0, 0, 0, 0));
  // 3652059 days of 86400 seconds, less one second, lead from the start of year 1 to the last
  // second of 9999.
  EXPECT_EQ(ParseRFC3339("9999-12-31T23:59:59.999999999Z").instant,
            kZeroTime + Time::duration(TimeCount{315537897599} * 1000000000 + 999999999));
  // In UTC the year of these lies outside 0..9999.
  for (const char* text : {"0000-01-01T00:00:00+00:01", "9999-12-31T23:59:00-00:01"}) {
    // The written years are in range, but in UTC the first text falls in year -1 and the second at
    // the start of year 10000.
    EXPECT_THROW(FormatRFC3339Nano(ParseRFC3339(text).instant), Error) << text;
  }
  // The farthest instants a time can hold are refused, not wrapped around.
  EXPECT_THROW(FormatRFC3339Nano(Time::max()), Error);
  EXPECT_THROW(FormatRFC3339Nano(Time::min()), Error);
}

TEST(Rfc3339Test, ParseRefusesBadText) {
  // Mostly near misses of valid text. The entry with a NUL needs its explicit length of 21, or the
  // string would end at the NUL. The one with a megabyte of digits is read to its last character
  // before being refused.
  const std::string refused[] = {
      "",
      "2026-06-01",
      "2026-06-01T08:00:00",
      "2026-06-01t08:00:00Z",
      "2026-06-01T08:00:00z",
      "2026-06-01 08:00:00Z",
      "2026-06-01T08:00:00.Z",
      "2026-06-01T08:00:00,5Z",
      "2026-06-01T24:00:00Z",
      "2026-06-01T08:60:00Z",
      "2026-06-01T08:00:60Z",
      "2025-02-29T08:00:00Z",
      "2026-13-01T08:00:00Z",
      "2026-00-01T08:00:00Z",
      "2026-06-01T08:00:00+0800",
      "2026-06-01T08:00:00+24:00",
      "2026-06-01T08:00:00+08:60",
      "2026-06-01T08:00:00Zjunk",
      "+2026-06-01T08:00:00Z",
      std::string("2026-06-01T08:00:00\0Z", 21),
      "\xff\xfe\xfd\xfc-06-01T08:00:00Z",
      "2026-06-01T08:00:00." + std::string(1 << 20, '1') + "x",
      "10000-01-01T00:00:00Z",
      "-0001-01-01T00:00:00Z",
  };
  for (const auto& text : refused) {
    // Keeps that megabyte out of the trace.
    SCOPED_TRACE(text.substr(0, 40));
    try {
      ParseRFC3339(text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      // Wrong shapes and impossible dates carry the same kind, so callers need to test only one.
      EXPECT_TRUE(e.Is(ErrInvalidTime));
    }
  }
}

}  // namespace
}  // namespace core
