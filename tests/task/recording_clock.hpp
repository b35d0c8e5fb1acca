// A fake clock that also records every wait (which thread, when, for how long; -1 for a wait
// without limit), so tests can check the delays a thread chose without waiting for them.
#pragma once
#include <pthread.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/fake_clock.hpp"

namespace quillet::testing {

class RecordingClock : public FakeClock {
  public:
    using FakeClock::FakeClock;

    struct Wait {
        std::string thread;  // name of the waiting thread
        double at;           // monotonic time when the wait began
        double seconds;
    };

    bool wait_for(std::condition_variable_any& cv, LockRef lock, double seconds,
                  const std::function<bool()>& pred) override {
        const double start = monotonic();
        {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard g(m_);
            waits_.push_back(Wait{name, start, seconds < 0 ? -1 : seconds});
        }
        // The deadline counts from the recorded start: a test that sees the wait and advances
        // the clock at once must not move the deadline along with it.
        return wait_from(start, cv, lock, seconds, pred);
    }

    // The waits made by threads named `thread`, in order.
    std::vector<Wait> waits(const std::string& thread) const {
        std::lock_guard g(m_);
        std::vector<Wait> out;
        for (const auto& w : waits_)
            if (w.thread == thread) out.push_back(w);
        return out;
    }
    std::vector<double> wait_seconds(const std::string& thread) const {
        std::vector<double> out;
        for (const auto& w : waits(thread)) out.push_back(w.seconds);
        return out;
    }

  private:
    mutable std::mutex m_;
    std::vector<Wait> waits_;
};

}  // namespace quillet::testing
