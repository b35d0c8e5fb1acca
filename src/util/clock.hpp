// One clock for every timing rule of the service, so that tests can move time instead of sleeping.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace quillet {

// Type-erased reference to any lockable (std::unique_lock, a recursive lock that releases every
// level, ...) for waiting on a std::condition_variable_any.
class LockRef {
public:
    template <class L>
    explicit LockRef(L& l)
        : obj_(&l),
          lock_([](void* o) { static_cast<L*>(o)->lock(); }),
          unlock_([](void* o) { static_cast<L*>(o)->unlock(); }) {}
    void lock() { lock_(obj_); }
    void unlock() { unlock_(obj_); }

private:
    void* obj_;
    void (*lock_)(void*);
    void (*unlock_)(void*);
};

// The longest finite wait any clock honours, about 31 years: a longer one, +inf included, is cut
// to this, which outlasts any run of the service. Much more would overflow the nanosecond count of
// the system's clocks and make a deadline in the past.
inline constexpr double MAX_WAIT_SECONDS = 1e9;

// `seconds` made safe for a deadline: NaN and negative values give -1 (no limit), anything
// else is capped at MAX_WAIT_SECONDS.
double clamp_wait(double seconds);

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock seconds since the epoch.
    virtual double time() = 0;
    // Monotonic seconds from an arbitrary origin.
    virtual double monotonic() = 0;
    // Waits on `cv` with `lock` held by the caller (released while waiting) until `pred()` holds
    // or `seconds` have passed on this clock; a negative or NaN `seconds` waits without limit, and
    // one beyond MAX_WAIT_SECONDS waits that long. Returns the last value of `pred()`. Spurious
    // wake-ups never end the wait early.
    virtual bool wait_for(std::condition_variable_any& cv, LockRef lock, double seconds,
                          const std::function<bool()>& pred) = 0;
    // Sleeps `seconds` on this clock.
    void sleep(double seconds);
};

class SystemClock : public Clock {
public:
    double time() override;
    double monotonic() override;
    bool wait_for(std::condition_variable_any& cv, LockRef lock, double seconds,
                  const std::function<bool()>& pred) override;
};

// The process clock: the system clock unless a test installed another.
Clock& get_clock();
// Installs `c` as the process clock (nullptr restores the system clock). Tests only.
void set_clock(std::shared_ptr<Clock> c);

}  // namespace quillet
