/*
 * Reads the standard wall and steady clocks and turns timed waits into deadlines on the steady
 * one, so that setting the wall time neither stretches nor shortens them. Limits pass through
 * clamp_wait first, whose -1 means waiting on the predicate alone. The process clock lives in a
 * function-local static behind a mutex and starts as a SystemClock.
 */
#include "util/clock.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillet {

namespace {
std::shared_ptr<Clock>& installed() {
    static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
    return c;
}
std::mutex& installed_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

double clamp_wait(double seconds) {
    if (std::isnan(seconds) || seconds < 0) return -1;
    return std::min(seconds, MAX_WAIT_SECONDS);
}

void Clock::sleep(double seconds) {
    // Both objects are local, so no thread can notify them, and the predicate stays false: only
    // the time limit ends the wait.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    wait_for(cv, LockRef(lk), seconds, [] { return false; });
}

double SystemClock::time() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool SystemClock::wait_for(std::condition_variable_any& cv, LockRef lock, double seconds,
                           const std::function<bool()>& pred) {
    const double limit = clamp_wait(seconds);
    if (limit < 0) {
        cv.wait(lock, pred);
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(limit));
    return cv.wait_until(lock, deadline, pred);
}

// The reference outlives the lock taken here, which is why set_clock must not destroy the clock it
// replaces.
Clock& get_clock() {
    std::lock_guard g(installed_mutex());
    return *installed();
}

void set_clock(std::shared_ptr<Clock> c) {
    std::lock_guard g(installed_mutex());
    // A replaced clock stays alive: a thread may still be waiting on it.
    static std::vector<std::shared_ptr<Clock>> retired;
    retired.push_back(installed());
    installed() = c ? std::move(c) : std::make_shared<SystemClock>();
}

}  // namespace quillet
