// The system clock with waits of any length.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "support/test_support.hpp"
#include "util/clock.hpp"

using namespace quillet;
using quillet::testing::eventually;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A SystemClock wait on another thread, ended by setting its predicate.
class Waiter {
  public:
    explicit Waiter(double seconds)
        : thread_([this, seconds] {
              std::unique_lock lk(m_);
              const bool r = clock_.wait_for(cv_, LockRef(lk), seconds, [this] {
                  ++checks_;
                  return done_;
              });
              result_ = r;
              returned_ = true;
          }) {}
    ~Waiter() {
        finish();
        thread_.join();
    }
    // True once the waiter has looked at its predicate: it is inside the wait.
    bool waiting() {
        return eventually([this] { return checks_.load() > 0; });
    }
    bool returned() const { return returned_.load(); }
    // Sets the predicate, wakes the waiter and gives what its wait returned.
    bool finish() {
        {
            std::lock_guard g(m_);
            done_ = true;
        }
        cv_.notify_all();
        eventually([this] { return returned_.load(); });
        return result_.value_or(false);
    }

  private:
    SystemClock clock_;
    std::mutex m_;
    std::condition_variable_any cv_;
    bool done_ = false;
    std::atomic<int> checks_{0};
    std::atomic<bool> returned_{false};
    std::optional<bool> result_;
    std::thread thread_;
};

// A wait longer than the clock can count (or without limit) must not turn into a deadline in
// the past: it lasts until its predicate holds. NaN counts as no limit.
TEST(SystemClock, WaitsBeyondWhatTheClockCountsLastUntilThePredicate) {
    for (double seconds : {1e10, 1e300, kInf, kNaN, -1.0}) {
        Waiter w(seconds);
        ASSERT_TRUE(w.waiting()) << seconds;
        // A wait that ended by itself would have done so at once.
        EXPECT_FALSE(eventually([&] { return w.returned(); }, std::chrono::milliseconds(50)))
            << seconds;
        EXPECT_TRUE(w.finish()) << seconds;
    }
}

TEST(SystemClock, ShortWaitsStillTimeOut) {
    for (double seconds : {0.0, 0.001}) {
        Waiter w(seconds);
        ASSERT_TRUE(eventually([&] { return w.returned(); })) << seconds;
        EXPECT_FALSE(w.finish()) << seconds;  // the predicate never held during the wait
    }
}

}  // namespace
