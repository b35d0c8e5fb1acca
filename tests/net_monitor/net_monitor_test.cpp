/*
 * Tests how NetworkMonitor goes offline and finds its way back, with scripted probe answers and a
 * clock that records each wait. The test lets the monitor's thread begin a wait, checks what has
 * happened so far, then advances the clock by that wait, so no test has to sit through the real
 * delays. The thread sleeps without a limit while online and probes while offline, and three good
 * probes in a row bring it back. Thread and test share the probe, the callback record and the
 * clock, so the helpers guard their data with a mutex. The last test replaces the script with a
 * probe that blocks, to show that stopping does not wait for it.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "const/client_const.hpp"
#include "support/test_support.hpp"
#include "support/log_capture.hpp"
#include "task/recording_clock.hpp"
#include "util/clock.hpp"
#include "net_monitor/net_monitor.hpp"

using namespace quillet;
using quillet::testing::eventually;
using quillet::testing::LogCapture;
using quillet::testing::RecordingClock;

namespace {

// A probe that answers from a script (and "false" once the script is used up).
class ScriptedProbe {
  public:
    // The answers are used from the front, one per call; 0, 1 and -1 are explained below.
    explicit ScriptedProbe(std::deque<int> answers) : answers_(std::move(answers)) {}
    // 1 = reachable, 0 = unreachable, -1 = the probe raises.
    bool operator()() {
        std::lock_guard g(m_);
        // Counted before the answer is chosen, so calls that raise or come after the end of the
        // script count too.
        ++calls_;
        if (answers_.empty()) return false;
        const int a = answers_.front();
        answers_.pop_front();
        if (a < 0) throw std::runtime_error("probe broke");
        return a == 1;
    }
    int calls() {
        std::lock_guard g(m_);
        return calls_;
    }

  private:
    std::mutex m_;
    std::deque<int> answers_;
    int calls_ = 0;
};

// Records the states reported to the callback in order, so a test can check both the values and
// that nothing was reported twice.
class Callbacks {
  public:
    void operator()(bool v) {
        std::lock_guard g(m_);
        seen_.push_back(v);
    }
    std::vector<bool> seen() {
        std::lock_guard g(m_);
        return seen_;
    }

  private:
    std::mutex m_;
    std::vector<bool> seen_;
};

class NetMonitorTest : public ::testing::Test {
  protected:
    // Set before a test makes its monitor, so that all of the monitor's times and waits go through
    // the recording clock.
    void SetUp() override { set_clock(clock); }
    void TearDown() override { set_clock(nullptr); }

    std::unique_ptr<NetworkMonitor> make(ScriptedProbe& probe, Callbacks& cb) {
        // The lambdas pass references on, since the helpers hold a mutex and cannot be copied.
        // Probe and callback must therefore outlive the monitor, and the tests declare them before
        // it.
        return std::make_unique<NetworkMonitor>([&probe] { return probe(); },
                                                [&cb](bool v) { cb(v); });
    }
    // Waits until the probing thread has begun its n-th wait.
    bool waiting(size_t n) {
        // The clock files waits under the thread's name. Advancing before the wait has begun would
        // be lost on it, so each advance follows a successful check here.
        return eventually([&] { return clock->waits("NetMonitor").size() >= n; });
    }
    // The lengths in the order the waits began; -1 stands for a wait without a time limit.
    std::vector<double> waits() { return clock->wait_seconds("NetMonitor"); }

    LogCapture logs;
    std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
};

std::string recovering(int n) {
    return "Recovering network (successful ping request: " + std::to_string(n) + "/3)";
}

// The failure in fourth place comes after two good probes and sets the count back to nothing, so
// three more good ones are needed and the seventh probe brings the service back.
TEST_F(NetMonitorTest, ComesBackOnlineAfterThreeGoodProbesInARow) {
    ScriptedProbe probe({0, 1, 1, 0, 1, 1, 1});
    Callbacks cb;
    auto mon = make(probe, cb);
    const double started = clock->time();
    mon->start();
    ASSERT_TRUE(waiting(1));  // online: sleeps until woken
    EXPECT_EQ(probe.calls(), 0);

    clock->advance(10);
    mon->set_offline();
    EXPECT_FALSE(mon->online());
    // The last online time is when the monitor went offline, 10 s after the start, not when it was
    // last asked.
    EXPECT_DOUBLE_EQ(mon->last_online_ts(), started + 10);
    EXPECT_EQ(cb.seen(), std::vector<bool>{false});
    // Going offline wakes the thread and it probes at once, so the n-th wait begins after n - 1
    // probes: wait 2 after the first, wait 7 after the sixth. Advancing by the latest length lets
    // exactly one more probe run.
    for (size_t n = 2; n <= 7; ++n) {
        ASSERT_TRUE(waiting(n));
        EXPECT_EQ(probe.calls(), static_cast<int>(n - 1));
        EXPECT_FALSE(mon->online());
        clock->advance(waits().back());
    }
    ASSERT_TRUE(waiting(8));
    EXPECT_EQ(probe.calls(), 7);
    EXPECT_TRUE(mon->online());
    EXPECT_EQ(cb.seen(), (std::vector<bool>{false, true}));
    // 30 s after a failure, 3 s after a success, and no more probes once online.
    EXPECT_EQ(waits(), (std::vector<double>{-1, 30, 3, 3, 30, 3, 3, -1}));
    // Steps 1 and 2 are logged in both attempts, step 3 only in the second one.
    EXPECT_EQ(logs.count("INFO", CTX_UTIL, recovering(1)), 2);
    EXPECT_EQ(logs.count("INFO", CTX_UTIL, recovering(2)), 2);
    EXPECT_EQ(logs.count("INFO", CTX_UTIL, recovering(3)), 1);

    mon->stop();
    // The test's probe and callback record are still alive here, as the thread needs them until it
    // has ended.
    mon.reset();  // joins the thread
}

TEST_F(NetMonitorTest, SetOfflineWhileOfflineChangesNothing) {
    ScriptedProbe probe({1, 1, 1});
    Callbacks cb;
    auto mon = make(probe, cb);
    mon->start();
    ASSERT_TRUE(waiting(1));
    mon->set_offline();
    ASSERT_TRUE(waiting(2));  // after the first good probe
    mon->set_offline();       // no callback, no reset, no extra probe
    clock->advance(3);
    ASSERT_TRUE(waiting(3));
    EXPECT_EQ(probe.calls(), 2);
    // Step 2 of 3 shows that the good probe made before the repeated set_offline() still counts.
    EXPECT_TRUE(logs.has("INFO", CTX_UTIL, recovering(2)));
    EXPECT_EQ(cb.seen(), std::vector<bool>{false});
    EXPECT_EQ(waits(), (std::vector<double>{-1, 3, 3}));
}

TEST_F(NetMonitorTest, CheckOnline) {
    struct Case {
        const char* what;
        bool start_online;
        int answer;
        bool update;
        bool want_result, want_online;
        // Includes the `false` reported by set_offline() in the rows that start offline.
        std::vector<bool> want_callbacks;
    };
    // Without `update` the answer is only returned and the state stays. With it a single good
    // probe is enough, unlike the three the thread wants, and an answer that matches the state
    // reports nothing.
    const Case cases[] = {
        {"offline, no update", false, 1, false, true, false, {false}},
        {"offline, good probe", false, 1, true, true, true, {false, true}},
        {"online, bad probe", true, 0, true, false, false, {false}},
        {"online, good probe", true, 1, true, true, true, {}},
        {"probe raises", true, -1, true, false, false, {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedProbe probe({c.answer});
        Callbacks cb;
        auto mon = make(probe, cb);  // no thread: only the calling thread probes
        if (!c.start_online) mon->set_offline();
        EXPECT_EQ(mon->check_online(c.update), c.want_result);
        EXPECT_EQ(probe.calls(), 1);
        EXPECT_EQ(mon->online(), c.want_online);
        EXPECT_EQ(cb.seen(), c.want_callbacks);
    }
    EXPECT_TRUE(logs.has("WARNING", CTX_UTIL, "Exception while probing network: probe broke"));
}

TEST_F(NetMonitorTest, WaitForOnline) {
    ScriptedProbe probe({1});
    Callbacks cb;
    auto mon = make(probe, cb);
    EXPECT_TRUE(mon->wait_for_online(5));  // online: at once, the clock never moves

    mon->set_offline();
    // -1 means the waiting thread has not returned yet, 0 that its time ran out, 1 that the
    // monitor came online.
    std::atomic<int> result{-1};
    auto wait_in_thread = [&](std::optional<double> timeout) {
        return std::thread([&, timeout] {
            // The name is the key under which the clock lists this thread's waits, and must be set
            // before the wait begins.
            pthread_setname_np(pthread_self(), "waiter");
            result = mon->wait_for_online(timeout) ? 1 : 0;
        });
    };
    std::thread bounded = wait_in_thread(5);
    ASSERT_TRUE(eventually([&] { return clock->waits("waiter").size() == 1; }));
    // 4.5 s leaves the wait of 5 s running, and the further 0.5 s reaches the limit exactly, which
    // ends it.
    clock->advance(4.5);
    EXPECT_EQ(result.load(), -1);
    clock->advance(0.5);
    bounded.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_DOUBLE_EQ(clock->waits("waiter")[0].seconds, 5);

    // Without a timeout the wait ends with the next change of state.
    result = -1;
    std::thread unbounded = wait_in_thread(std::nullopt);
    ASSERT_TRUE(eventually([&] { return clock->waits("waiter").size() == 2; }));
    // Called without an argument, check_online() also updates the state, and that wakes the
    // waiting thread. The monitor's own thread was not started, so this uses the script's only
    // answer.
    EXPECT_TRUE(mon->check_online());
    unbounded.join();
    EXPECT_EQ(result.load(), 1);
}

TEST_F(NetMonitorTest, FailuresOfCallbackAndProbeAreLoggedAndTheMonitorGoesOn) {
    ScriptedProbe probe({-1, 1, 1, 1});
    // Own timings instead of the defaults: 10 s after a failure, 2 s after a success, 3 good
    // probes to recover. A probe that raises counts as a failure, so the first wait while offline
    // is 10 s.
    auto mon = std::make_unique<NetworkMonitor>(
        [&probe] { return probe(); }, [](bool) { throw std::runtime_error("boom"); }, 10, 2, 3);
    mon->start();
    ASSERT_TRUE(waiting(1));
    mon->set_offline();
    EXPECT_FALSE(mon->online());  // the state changed despite the callback
    for (size_t n = 2; n <= 4; ++n) {
        ASSERT_TRUE(waiting(n));
        clock->advance(waits().back());
    }
    ASSERT_TRUE(waiting(5));
    EXPECT_TRUE(mon->online());
    EXPECT_EQ(waits(), (std::vector<double>{-1, 10, 2, 2, -1}));
    // One for going offline and one for coming back: a callback that throws is still called for
    // the next change.
    EXPECT_EQ(logs.count("WARNING", CTX_UTIL, "Exception while calling callback: boom"), 2);
    EXPECT_EQ(logs.count("WARNING", CTX_UTIL, "Exception while probing network: probe broke"), 1);
}

}  // namespace

TEST_F(NetMonitorTest, StoppingDoesNotWaitForAProbeUnderWay) {
    // A probe that hangs until the test lets it go, as one against a stalling server does.
    std::mutex m;
    std::condition_variable cv;
    bool probing = false;
    bool release = false;
    NetworkMonitor* self = nullptr;
    bool saw_stop_flag = false;
    auto mon = std::make_unique<NetworkMonitor>([&] {
        std::unique_lock lk(m);
        // Tells the test that the probe is under way. The wait below gives up `m`, so the test can
        // take it to look at `probing` and later to set `release`.
        probing = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        saw_stop_flag = self->stop_flag()->load();
        return false;
    });
    // The probe reads this pointer on the monitor's thread, so it is set before start() creates
    // that thread.
    self = mon.get();
    mon->start();
    mon->set_offline();
    {
        std::unique_lock lk(m);
        // Without this wait stop() could come before the first probe, and the test would prove
        // nothing.
        cv.wait(lk, [&] { return probing; });
    }
    // stop() and the other calls take the monitor's lock: none of them waits for the probe.
    auto stopping = std::async(std::launch::async, [&] {
        EXPECT_FALSE(mon->online());
        mon->set_offline();
        mon->stop();
    });
    // The limit turns a stop() that blocks into a failed check. The probe is then released in
    // either case, so both threads can end.
    const bool returned = stopping.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "stop() waited for the probe";
    EXPECT_TRUE(mon->stop_flag()->load());
    {
        std::lock_guard lk(m);
        release = true;
        cv.notify_all();
    }
    stopping.wait();
    mon.reset();  // joins the thread, which leaves without probing again
    // Read only after the join, so no lock is needed. The probe was released after stop(), and a
    // probe under way can thus learn through the flag that it should give up.
    EXPECT_TRUE(saw_stop_flag);
}
