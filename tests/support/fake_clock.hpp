// A clock that only moves when a test advances it.
#pragma once
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "util/clock.hpp"

namespace quillet::testing {

class FakeClock : public Clock {
public:
    explicit FakeClock(double wall = 1'700'000'000.0, double mono = 1000.0)
        : wall_(wall), mono_(mono) {}

    double time() override {
        std::lock_guard g(m_);
        return wall_;
    }
    double monotonic() override {
        std::lock_guard g(m_);
        return mono_;
    }
    // Moves wall and monotonic time forward; sleepers whose deadline passed wake up shortly after.
    void advance(double seconds) {
        std::lock_guard g(m_);
        wall_ += seconds;
        mono_ += seconds;
    }
    // Moves only the wall clock (a user or NTP changing the time).
    void set_wall(double wall) {
        std::lock_guard g(m_);
        wall_ = wall;
    }
    // Number of threads currently waiting with a finite deadline.
    int sleepers() const { return sleepers_.load(); }
    // Polls until at least `n` threads sleep with a deadline; false once `real_timeout_ms` of
    // real time have passed without it. The limit is generous: it only bounds a failing test, and
    // on a loaded machine a thread can take seconds to reach its wait.
    bool wait_sleepers(int n, int real_timeout_ms = 60000) const {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(real_timeout_ms);
        while (sleepers_.load() < n) {
            if (std::chrono::steady_clock::now() >= end) return sleepers_.load() >= n;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    bool wait_for(std::condition_variable_any& cv, LockRef lock, double seconds,
                  const std::function<bool()>& pred) override {
        return wait_from(monotonic(), cv, lock, seconds, pred);
    }

protected:
    // A wait of `seconds` that began at monotonic time `start`: a caller that notes the start
    // first (a recording clock) gets the deadline of that moment, whatever the test advances
    // in between.
    bool wait_from(double start, std::condition_variable_any& cv, LockRef lock, double seconds,
                   const std::function<bool()>& pred) {
        const bool bounded = seconds >= 0;
        const double deadline = start + seconds;
        if (bounded) ++sleepers_;
        bool result = false;
        while (true) {
            if (pred()) {
                result = true;
                break;
            }
            if (bounded && monotonic() >= deadline) break;
            cv.wait_for(lock, std::chrono::milliseconds(1));
        }
        if (bounded) --sleepers_;
        return result;
    }

private:
    mutable std::mutex m_;
    double wall_;
    double mono_;
    std::atomic<int> sleepers_{0};
};

}  // namespace quillet::testing
