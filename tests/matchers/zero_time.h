// The zero time (1 January of year 1, UTC), which clients write for "no
// time", in the spellings every test of a rule that refuses it goes through:
// in UTC, in an offset east of it, and in an offset west of it, where the
// text names the last day of year 0.
#pragma once

#include <array>
#include <string_view>

namespace bhtest {

inline constexpr std::array<std::string_view, 3> kZeroTimeSpellings = {
    "0001-01-01T00:00:00Z",
    "0001-01-01T08:00:00+08:00",
    "0000-12-31T23:00:00-01:00",
};

// One second after the zero time: an ordinary time that the same rules keep.
inline constexpr std::string_view kJustAfterZeroTime = "0001-01-01T00:00:01Z";

}  // namespace bhtest
