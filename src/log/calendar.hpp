// Calendar fields of a point in time, in local time or in UTC, on every system (the C library's
// reentrant forms differ between systems).
#pragma once
#include <ctime>

namespace quillet {

// Fills `out` with the local time of `t`; false (and `out` zeroed) when the system cannot.
bool local_calendar(std::time_t t, std::tm& out);
// Fills `out` with the UTC time of `t`; false (and `out` zeroed) when the system cannot.
bool utc_calendar(std::time_t t, std::tm& out);

}  // namespace quillet
