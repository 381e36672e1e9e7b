// RFC 3339 time text. Formatting writes the fraction of the second only as
// far as needed (no fraction on a whole second) and the zone as "Z" or a
// signed hours-and-minutes offset. Parsing keeps the offset with the instant.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/error.h"

namespace core {

inline const ErrorKind ErrInvalidTime{"invalid RFC 3339 time"};
inline const ErrorKind ErrYearOutOfRange{"year outside of range [0,9999]"};

// An instant together with the offset it is written in.
struct ZonedTime {
  Time instant;
  std::chrono::seconds offset{0};  // east of UTC; whole minutes when parsed

  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// The instant with the offset of the machine's local time zone at that
// instant.
ZonedTime InLocalZone(Time instant);

// "2006-01-02T15:04:05.999999999Z07:00"; throws ErrYearOutOfRange when the
// year in the given offset lies outside 0..9999, or ErrInvalidTime when the
// offset is 24 hours or more.
std::string FormatRFC3339Nano(const ZonedTime& t);
std::string FormatRFC3339Nano(Time utc);
// As FormatRFC3339Nano, into a buffer of at least kRFC3339NanoMax bytes;
// answers the length written. For callers that write a time per line.
inline constexpr size_t kRFC3339NanoMax = 36;
size_t FormatRFC3339NanoTo(char* buf, Time utc);
// Same without any fraction of the second.
std::string FormatRFC3339(const ZonedTime& t);
std::string FormatRFC3339(Time utc);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" with an upper-case T and
// Z; fraction digits past the ninth are dropped. Day, hour (0..23), minute
// and second (0..59, no leap second) are range checked. Throws ErrInvalidTime.
ZonedTime ParseRFC3339(std::string_view text);

}  // namespace core
