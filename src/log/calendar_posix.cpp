/*
 * Wraps the reentrant POSIX calendar calls and clears the result on failure, so no stale fields
 * remain.
 */
#include <ctime>

#include "log/calendar.hpp"

namespace quillet {

bool local_calendar(std::time_t t, std::tm& out) {
    if (::localtime_r(&t, &out)) return true;
    out = std::tm{};
    return false;
}

bool utc_calendar(std::time_t t, std::tm& out) {
    if (::gmtime_r(&t, &out)) return true;
    out = std::tm{};
    return false;
}

}  // namespace quillet
