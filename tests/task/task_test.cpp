#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/bus.hpp"
#include "support/test_support.hpp"
#include "support/log_capture.hpp"
#include "task/recording_clock.hpp"
#include "task/task.hpp"
#include "util/clock.hpp"

using namespace quillet;
using quillet::testing::eventually;
using quillet::testing::LogCapture;
using quillet::testing::RecordingClock;

namespace {

constexpr double T0 = 1000.0;  // monotonic start of the recording clock

struct Tick {
    TaskState state;
    bool timeout;
    double at;
};

// Records every call and runs optional test code inside tick and transition.
class ScriptedHandler : public TaskHandler {
  public:
    using TaskHandler::TaskHandler;

    std::function<void(int index, TaskState, bool)> on_tick;
    std::function<bool(TaskState, TaskState)> on_transition;

    void tick(TaskState state, bool timeout) override {
        // Counted as finished only once the handler's own counters have moved, also when the
        // script makes the tick throw.
        struct Finished {
            std::atomic<int>& n;
            ~Finished() { ++n; }
        } finished{finished_ticks};
        int index;
        {
            std::lock_guard g(m_);
            index = static_cast<int>(ticks_.size());
            ticks_.push_back(Tick{state, timeout, get_clock().monotonic()});
        }
        if (on_tick) on_tick(index, state, timeout);
        TaskHandler::tick(state, timeout);
    }
    void tick_active() override { ++active_ticks; }
    void tick_passive() override { ++passive_ticks; }
    bool transition(TaskState from, TaskState to) override {
        {
            std::lock_guard g(m_);
            transitions_.emplace_back(from, to);
        }
        return on_transition ? on_transition(from, to) : false;
    }

    std::vector<Tick> ticks() const {
        std::lock_guard g(m_);
        return ticks_;
    }
    size_t tick_count() const {
        std::lock_guard g(m_);
        return ticks_.size();
    }
    std::vector<std::pair<TaskState, TaskState>> transitions() const {
        std::lock_guard g(m_);
        return transitions_;
    }

    std::atomic<int> active_ticks{0};
    std::atomic<int> passive_ticks{0};
    std::atomic<int> finished_ticks{0};

  private:
    mutable std::mutex m_;
    std::vector<Tick> ticks_;
    std::vector<std::pair<TaskState, TaskState>> transitions_;
};

class TaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clock = std::make_shared<RecordingClock>(1'700'000'000.0, T0);
        set_clock(clock);
    }
    void TearDown() override { set_clock(nullptr); }

    std::shared_ptr<ScriptedHandler> handler() { return std::make_shared<ScriptedHandler>(bus); }

    // Waits until the thread named `name` has begun its n-th bounded wait.
    bool sleeping(const std::string& name, size_t n) {
        return eventually([&] { return clock->waits(name).size() >= n; });
    }
    static bool ticked(const ScriptedHandler& h, size_t n) {
        // A generous deadline: under a sanitizer on a loaded machine a woken worker can take seconds.
        return eventually([&] { return static_cast<size_t>(h.finished_ticks.load()) >= n; },
                          std::chrono::seconds(20));
    }

    LogCapture logs;
    EngineBus bus;
    std::shared_ptr<RecordingClock> clock;
};

TEST_F(TaskTest, PeriodWaitsFromTheEndOfEachTickAndTheFirstTickAfterTheDelay) {
    auto h = handler();
    h->on_tick = [&](int i, TaskState, bool) {
        if (i == 0) clock->advance(0.5);  // a slow tick
    };
    BackgroundTask task(bus, h, periodic(1, 1), {}, "T");
    task.start();
    EXPECT_EQ(task.state(), TaskState::Active);
    ASSERT_TRUE(sleeping("T", 1));
    EXPECT_EQ(h->tick_count(), 0u);

    clock->advance(1);
    ASSERT_TRUE(ticked(*h, 1));
    ASSERT_TRUE(sleeping("T", 2));
    clock->advance(1);
    ASSERT_TRUE(ticked(*h, 2));
    ASSERT_TRUE(sleeping("T", 3));

    auto ticks = h->ticks();
    EXPECT_DOUBLE_EQ(ticks[0].at, T0 + 1);
    EXPECT_DOUBLE_EQ(ticks[1].at, T0 + 2.5);  // one period after the slow tick ended
    for (const auto& t : ticks) {
        EXPECT_EQ(t.state, TaskState::Active);
        EXPECT_TRUE(t.timeout);
    }
    EXPECT_EQ(h->active_ticks, 2);
    auto waits = clock->waits("T");
    EXPECT_DOUBLE_EQ(waits[0].at, T0);
    EXPECT_DOUBLE_EQ(waits[1].at, T0 + 1.5);
    EXPECT_EQ(clock->wait_seconds("T"), (std::vector<double>{1, 1, 1}));
    EXPECT_TRUE(logs.has("DEBUG", "ENGINE", "Scheduling next T tick after 1.0 seconds"));
}

TEST_F(TaskTest, ZeroDelayTicksAtOnce) {
    auto h = handler();
    BackgroundTask task(bus, h, periodic(60), {}, "UTIL");
    task.start();
    ASSERT_TRUE(ticked(*h, 1));
    EXPECT_DOUBLE_EQ(h->ticks()[0].at, T0);
    EXPECT_TRUE(h->ticks()[0].timeout);
    ASSERT_TRUE(sleeping("UTIL", 2));
    EXPECT_EQ(clock->wait_seconds("UTIL"), (std::vector<double>{0, 60}));
}

// A delay that is not a number (say inf * 0 from a jitter term) must not become a zero wait, which
// would tick in a tight loop: the worker waits until it is woken.
TEST_F(TaskTest, ANaNDelayWaitsUntilTheTaskIsWoken) {
    auto h = handler();
    const Schedule nan_after_first = [](int attempt) {
        return attempt == 0 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
    };
    BackgroundTask task(bus, h, nan_after_first, {}, "T");
    task.start();
    ASSERT_TRUE(ticked(*h, 1));
    ASSERT_TRUE(sleeping("T", 2));
    EXPECT_EQ(clock->waits("T")[1].seconds, -1);  // no limit
    clock->advance(1e6);
    EXPECT_FALSE(eventually([&] { return h->tick_count() > 1; }, std::chrono::milliseconds(20)));
    task.graceful();
    ASSERT_TRUE(ticked(*h, 2));
    EXPECT_FALSE(h->ticks()[1].timeout);
    task.stop();
    EXPECT_EQ(task.state(), TaskState::Void);
}

TEST_F(TaskTest, RetriesFollowTheRetryScheduleUntilATickSucceeds) {
    struct Case {
        const char* what;
        Schedule retry;
        std::vector<double> want_waits;
    };
    const Case cases[] = {
        // first delay, three retries (10, 20, 40 capped to 35), then the period again
        {"own retry schedule", exponential(10, 35), {1, 10, 20, 35, 100}},
        {"main schedule as retry", {}, {1, 100, 100, 100, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = c.retry ? "R1" : "R2";
        auto h = handler();
        h->on_tick = [](int i, TaskState, bool) {
            if (i < 3) throw TaskRetry("server busy");
        };
        BackgroundTask task(bus, h, periodic(100, 1), c.retry, name);
        task.start();
        for (size_t n = 1; n <= 4; ++n) {
            ASSERT_TRUE(sleeping(name, n));
            clock->advance(clock->waits(name).back().seconds);
            ASSERT_TRUE(ticked(*h, n));
        }
        ASSERT_TRUE(sleeping(name, 5));
        EXPECT_EQ(clock->wait_seconds(name), c.want_waits);
        for (const auto& t : h->ticks()) EXPECT_TRUE(t.timeout);
        EXPECT_EQ(
            logs.count("DEBUG", "ENGINE", "Retrying " + name + " tick because of server busy"), 3);
        EXPECT_EQ(logs.count("ERROR", "ENGINE", "Encountered error in " + name + " tick callback"),
                  0);
    }
}

TEST_F(TaskTest, GracefulOnAFirstAttemptGivesAnEarlyTickAndKeepsThePeriodAligned) {
    auto h = handler();
    BackgroundTask task(bus, h, periodic(10, 10), {}, "T");
    task.start();
    ASSERT_TRUE(sleeping("T", 1));
    clock->advance(4);
    task.graceful();
    ASSERT_TRUE(ticked(*h, 1));
    ASSERT_TRUE(sleeping("T", 2));
    EXPECT_EQ(h->ticks()[0].state, TaskState::Active);
    EXPECT_FALSE(h->ticks()[0].timeout);
    EXPECT_EQ(h->active_ticks, 0);  // the base tick does nothing without a timeout
    // The next regular tick falls one period after the start of the interrupted sleep.
    EXPECT_DOUBLE_EQ(clock->waits("T")[1].seconds, 6);
    clock->advance(6);
    ASSERT_TRUE(ticked(*h, 2));
    EXPECT_DOUBLE_EQ(h->ticks()[1].at, T0 + 10);
    EXPECT_TRUE(h->ticks()[1].timeout);
    EXPECT_EQ(h->active_ticks, 1);
}

TEST_F(TaskTest, ARequestedTickIsARegularTickAtOnceAndKeepsThePeriodAligned) {
    auto h = handler();
    BackgroundTask task(bus, h, periodic(10, 10), {}, "T");
    task.start();
    ASSERT_TRUE(sleeping("T", 1));
    clock->advance(4);
    h->request_tick();  // as from another thread that saw something happen
    ASSERT_TRUE(ticked(*h, 1));
    ASSERT_TRUE(sleeping("T", 2));
    EXPECT_TRUE(h->ticks()[0].timeout);
    EXPECT_DOUBLE_EQ(h->ticks()[0].at, T0 + 4);
    EXPECT_EQ(h->active_ticks, 1);
    EXPECT_DOUBLE_EQ(clock->waits("T")[1].seconds, 6);
    // Asked for from a tick of its own: the next tick follows at once.
    h->on_tick = [&](int index, TaskState, bool) {
        if (index == 1) h->request_tick();
    };
    clock->advance(6);
    ASSERT_TRUE(ticked(*h, 3));
    EXPECT_DOUBLE_EQ(h->ticks()[1].at, T0 + 10);
    EXPECT_DOUBLE_EQ(h->ticks()[2].at, T0 + 10);
    EXPECT_TRUE(h->ticks()[2].timeout);
    EXPECT_EQ(h->active_ticks, 3);
}

TEST_F(TaskTest, ARequestWithoutATaskDoesNothing) {
    auto h = handler();
    h->request_tick();
    { BackgroundTask task(bus, h, periodic(10, 10), {}, "T"); }
    h->request_tick();  // the task is gone: nothing is called
    EXPECT_EQ(h->tick_count(), 0u);
}

TEST_F(TaskTest, GracefulDuringARetryRunsTheRetryTickAtOnce) {
    auto h = handler();
    h->on_tick = [](int i, TaskState, bool) {
        if (i == 0) throw TaskRetry("offline");
    };
    BackgroundTask task(bus, h, periodic(100, 1), exponential(10), "T");
    task.start();
    ASSERT_TRUE(sleeping("T", 1));
    clock->advance(1);
    ASSERT_TRUE(sleeping("T", 2));  // the retry wait of 10 s
    clock->advance(3);
    bus.subscribe("graceful", [] {});  // another listener on the channel changes nothing
    task.subscribe();
    bus.publish("graceful");
    ASSERT_TRUE(ticked(*h, 2));
    ASSERT_TRUE(sleeping("T", 3));
    EXPECT_TRUE(h->ticks()[1].timeout);
    EXPECT_DOUBLE_EQ(h->ticks()[1].at, T0 + 4);
    EXPECT_EQ(h->active_ticks, 1);
    // The retry sequence is over: back to the full period, not realigned.
    EXPECT_EQ(clock->wait_seconds("T"), (std::vector<double>{1, 10, 100}));
}

TEST_F(TaskTest, PauseBeforeTheTaskIsActiveIsLost) {
    auto h = handler();
    BackgroundTask task(bus, h, periodic(1, 1), {}, "T");
    task.subscribe();
    h->on_transition = [&](TaskState from, TaskState) {
        // Runs while the task is still in startup.
        if (from == TaskState::Startup) bus.publish("pause");
        return false;
    };
    bus.start();
    EXPECT_EQ(task.state(), TaskState::Active);
    using P = std::pair<TaskState, TaskState>;
    EXPECT_EQ(h->transitions(), (std::vector<P>{{TaskState::Void, TaskState::Startup},
                                                {TaskState::Startup, TaskState::Active}}));
    bus.exit();
    EXPECT_EQ(task.state(), TaskState::Void);
}

TEST_F(TaskTest, BusDrivesTheLifecycleAndPassiveTicks) {
    auto h = handler();
    BackgroundTask task(bus, h, periodic(1, 1), {}, "A_VERY_LONG_TASK_NAME");
    const std::string thread = "A_VERY_LONG_TAS";  // the 15-character thread name
    task.subscribe();
    bus.start();
    EXPECT_EQ(task.state(), TaskState::Active);
    ASSERT_TRUE(sleeping(thread, 1));

    bus.publish("pause");
    EXPECT_EQ(task.state(), TaskState::Passive);
    clock->advance(1);
    ASSERT_TRUE(ticked(*h, 1));
    EXPECT_EQ(h->passive_ticks, 1);
    EXPECT_EQ(h->active_ticks, 0);

    ASSERT_TRUE(sleeping(thread, 2));
    bus.publish("resume");
    EXPECT_EQ(task.state(), TaskState::Active);
    clock->advance(1);
    ASSERT_TRUE(ticked(*h, 2));
    EXPECT_EQ(h->active_ticks, 1);

    ASSERT_TRUE(sleeping(thread, 3));
    bus.exit();  // stop: one last tick without timeout, then void
    EXPECT_EQ(task.state(), TaskState::Void);
    auto last = h->ticks().back();
    EXPECT_EQ(h->tick_count(), 3u);
    EXPECT_EQ(last.state, TaskState::Shutdown);
    EXPECT_FALSE(last.timeout);
    EXPECT_EQ(h->active_ticks, 1);
    EXPECT_TRUE(logs.has("INFO", "ENGINE", "Started A_VERY_LONG_TASK_NAME task"));
    EXPECT_TRUE(logs.has("INFO", "ENGINE", "Stopped A_VERY_LONG_TASK_NAME task"));

    // Unsubscribed, the task no longer follows the bus.
    task.unsubscribe();
    bus.publish("start");
    EXPECT_EQ(task.state(), TaskState::Void);
    EXPECT_EQ(BackgroundTask(bus, h, periodic()).name(), "BackgroundTask");
}

TEST_F(TaskTest, TaskExitEndsTheWorkerAndStopReturnsAtOnce) {
    auto h = handler();
    h->on_tick = [](int i, TaskState, bool) {
        if (i == 0) throw TaskExit("nothing to do");
    };
    BackgroundTask task(bus, h, periodic(1, 1), {}, "T");
    task.start();
    ASSERT_TRUE(sleeping("T", 1));
    clock->advance(1);
    ASSERT_TRUE(eventually([&] { return task.state() == TaskState::Void; }));

    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        task.stop();
        returned = true;
    });
    EXPECT_TRUE(eventually([&] { return returned.load(); }));
    stopper.join();
    EXPECT_TRUE(logs.has("INFO", "ENGINE", "Stopping T tick because of nothing to do"));
    EXPECT_EQ(logs.count("ERROR", "ENGINE", "Encountered error in T tick callback"), 0);

    // A later start creates a new worker.
    task.start();
    EXPECT_EQ(task.state(), TaskState::Active);
    ASSERT_TRUE(sleeping("T", 2));
    clock->advance(1);
    ASSERT_TRUE(ticked(*h, 2));
    EXPECT_TRUE(h->ticks()[1].timeout);
}

TEST_F(TaskTest, AHandlerCanStopItsOwnTaskWithoutWaitingForItself) {
    auto h = handler();
    BackgroundTask task(bus, h, periodic(1, 1), {}, "T");
    h->on_tick = [&](int, TaskState, bool) {
        task.stop();
        EXPECT_EQ(task.state(), TaskState::Shutdown);
        EXPECT_FALSE(task.join(1));  // returns at once on the worker
    };
    task.start();
    ASSERT_TRUE(sleeping("T", 1));
    clock->advance(1);
    ASSERT_TRUE(eventually([&] { return task.state() == TaskState::Void; }));
    EXPECT_EQ(h->tick_count(), 1u);
}

TEST_F(TaskTest, AFailingTickIsLoggedEveryTimeAndKeepsItsPeriod) {
    auto h = handler();
    h->on_tick = [](int, TaskState, bool) { throw std::runtime_error("disk on fire"); };
    BackgroundTask task(bus, h, periodic(5, 1), {}, "T");
    task.start();
    for (size_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(sleeping("T", n));
        clock->advance(clock->waits("T").back().seconds);
        ASSERT_TRUE(ticked(*h, n));
    }
    ASSERT_TRUE(sleeping("T", 4));
    EXPECT_EQ(clock->wait_seconds("T"), (std::vector<double>{1, 5, 5, 5}));
    EXPECT_EQ(task.state(), TaskState::Active);
    EXPECT_EQ(logs.count("ERROR", "ENGINE", "Encountered error in T tick callback"), 3);
    EXPECT_NE(logs.line_after("ERROR", "Encountered error in T tick callback").find("disk on fire"),
              std::string::npos);
}

TEST_F(TaskTest, TransitionCallbackResults) {
    struct Case {
        const char* what;
        std::function<bool()> result;
        bool wakes;
        int errors;
    };
    const Case cases[] = {
        {"raises", []() -> bool { throw std::runtime_error("bad transition"); }, false, 1},
        {"returns true", [] { return true; }, true, 0},
        {"returns false", [] { return false; }, false, 0},
    };
    int errors_before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "T";
        auto h = handler();
        h->on_transition = [&](TaskState from, TaskState to) {
            if (from == TaskState::Active && to == TaskState::Passive) return c.result();
            return false;
        };
        BackgroundTask task(bus, h, periodic(10, 10), {}, name);
        const size_t sleeps = clock->waits(name).size();
        task.start();
        ASSERT_TRUE(sleeping(name, sleeps + 1));
        clock->advance(2);
        task.pause();
        EXPECT_EQ(task.state(), TaskState::Passive);  // changed even when the callback raised
        if (c.wakes) {
            ASSERT_TRUE(ticked(*h, 1));
            EXPECT_FALSE(h->ticks()[0].timeout);
            EXPECT_EQ(h->ticks()[0].state, TaskState::Passive);
        } else {
            // The first tick is the regular one at the end of the undisturbed sleep.
            clock->advance(8);
            ASSERT_TRUE(ticked(*h, 1));
            EXPECT_TRUE(h->ticks()[0].timeout);
            EXPECT_EQ(h->passive_ticks, 1);
        }
        const int errors =
            logs.count("ERROR", "ENGINE", "Encountered error in T state transition callback");
        EXPECT_EQ(errors - errors_before, c.errors);
        errors_before = errors;
        task.stop();
    }
}

TEST_F(TaskTest, AWaitReleasesTheTaskLockAtEveryDepth) {
    auto h = handler();
    BackgroundTask task(bus, h, periodic(1, 1), {}, "T");
    std::atomic<bool> worker_ticked{false};
    h->on_transition = [&](TaskState, TaskState to) {
        // Runs on this test thread inside pause(), which already holds the task lock; join
        // takes it a second time and must still let the worker run while it waits.
        if (to == TaskState::Passive) {
            EXPECT_FALSE(task.join(3));
        }
        return false;
    };
    task.start();
    ASSERT_TRUE(sleeping("T", 1));
    std::thread mover([&] {
        eventually([&] { return clock->sleepers() >= 2; });  // worker and join
        clock->advance(1);
        worker_ticked = eventually([&] { return h->tick_count() >= 1; });
        clock->advance(3);  // ends the join either way
    });
    task.pause();
    mover.join();
    EXPECT_TRUE(worker_ticked.load());
    EXPECT_EQ(task.state(), TaskState::Passive);
}

// Two tasks whose ticks publish at the same moment on channels the other task listens to: each
// worker holds its own lock during its tick, so a publication that waited there for the other
// task's lock would dead-lock. Everything runs on a scenario thread so a regression fails the
// test instead of hanging it.
TEST_F(TaskTest, TicksPublishingAtTheSameMomentDoNotDeadlock) {
    struct Scenario {
        EngineBus bus;
        std::shared_ptr<ScriptedHandler> a, b;
        std::unique_ptr<BackgroundTask> ta, tb;
        std::mutex m;
        std::condition_variable cv;
        int arrived = 0;
        std::atomic<TaskState> b_state_at_a_second_tick{TaskState::Void};
        std::atomic<bool> done{false};

        Scenario()
            : a(std::make_shared<ScriptedHandler>(bus)),
              b(std::make_shared<ScriptedHandler>(bus)) {}
        // Both ticks meet here (real time, bounded) before publishing. The bound only keeps a
        // tick that the other never joins from waiting for ever; a loaded machine can take
        // seconds to run the second worker.
        void meet() {
            std::unique_lock lk(m);
            ++arrived;
            cv.notify_all();
            cv.wait_for(lk, std::chrono::seconds(20), [&] { return arrived >= 2; });
        }
    };
    auto s = std::make_shared<Scenario>();
    s->a->on_tick = [raw = s.get()](int i, TaskState, bool) {
        if (i == 0) {
            raw->meet();
            raw->bus.publish("pause");  // a network callback inside the tick
        } else if (i == 1) {
            raw->b_state_at_a_second_tick = raw->tb->state();
        }
    };
    s->b->on_tick = [raw = s.get()](int i, TaskState, bool) {
        if (i == 0) {
            raw->meet();
            raw->bus.publish("graceful");  // a renewed certificate
        }
    };
    s->ta = std::make_unique<BackgroundTask>(s->bus, s->a, periodic(10, 1), Schedule{}, "A");
    s->tb = std::make_unique<BackgroundTask>(s->bus, s->b, periodic(10, 1), Schedule{}, "B");
    s->ta->subscribe();
    s->tb->subscribe();
    auto clk = clock;
    std::thread scenario([s, clk] {
        s->bus.start();
        if (!clk->wait_sleepers(2)) return;
        clk->advance(1);  // both first ticks at once
        // A is woken early by B's "graceful" and, being paused by its own "pause", ticks passive.
        if (!eventually([&] { return s->a->tick_count() >= 2; })) return;
        s->done = true;
    });
    // Longer than all the scenario's own waits together (the sleepers, the meeting, the ticks).
    const bool finished = eventually([&] { return s->done.load(); }, std::chrono::seconds(100));
    if (!finished) {
        scenario.detach();  // the threads hang on each other; leave them and fail
        FAIL() << "ticks publishing at the same moment dead-locked";
    }
    scenario.join();
    EXPECT_EQ(s->a->ticks()[1].state, TaskState::Passive);
    EXPECT_FALSE(s->a->ticks()[1].timeout);
    // B handled A's "pause" before A's next tick.
    EXPECT_EQ(s->b_state_at_a_second_tick.load(), TaskState::Passive);
    s->bus.exit();
    EXPECT_EQ(s->ta->state(), TaskState::Void);
    EXPECT_EQ(s->tb->state(), TaskState::Void);
}

TEST_F(TaskTest, PublishFromTickIsHandledAfterTheTickAndBeforeTheNextOne) {
    auto h = handler();
    BackgroundTask task(bus, h, periodic(1, 1), {}, "T");
    task.subscribe();
    std::atomic<bool> in_tick{false};
    std::atomic<int> heard{0};
    std::atomic<bool> heard_inside_tick{false};
    bus.subscribe("pause", [&] {
        ++heard;
        if (in_tick) heard_inside_tick = true;
    });
    h->on_tick = [&](int i, TaskState, bool) {
        if (i != 0) return;
        in_tick = true;
        publish_from_tick(bus, "pause");
        EXPECT_EQ(heard.load(), 0);  // queued, not yet published
        in_tick = false;
    };
    bus.start();
    ASSERT_TRUE(sleeping("T", 1));
    clock->advance(1);
    ASSERT_TRUE(sleeping("T", 2));
    EXPECT_EQ(heard.load(), 1);
    EXPECT_FALSE(heard_inside_tick);
    clock->advance(1);
    ASSERT_TRUE(ticked(*h, 2));
    EXPECT_EQ(h->ticks()[1].state, TaskState::Passive);  // its own pause came first

    // Outside a worker the publication is made at once.
    publish_from_tick(bus, "pause");
    EXPECT_EQ(heard.load(), 2);
    bus.exit();
}

// On the system clock, a period longer than the clock can count (the certificate period accepts
// any number of seconds) must still be a long wait, not a deadline in the past that ticks in a
// tight loop; stopping wakes the worker at once.
TEST(TaskOnTheSystemClock, AVeryLongPeriodTicksOnceAndStillStops) {
    LogCapture logs;
    for (double period : {1e10, std::numeric_limits<double>::infinity()}) {
        EngineBus bus;
        auto h = std::make_shared<ScriptedHandler>(bus);
        BackgroundTask task(bus, h, periodic(period, 0), {}, "T");
        task.start();
        ASSERT_TRUE(eventually([&] { return h->tick_count() >= 1; })) << period;
        EXPECT_FALSE(eventually([&] { return h->tick_count() > 1; }, std::chrono::milliseconds(50)))
            << period << ": " << h->tick_count() << " ticks";
        task.stop();
        EXPECT_EQ(task.state(), TaskState::Void);
        EXPECT_EQ(h->tick_count(), 2u) << period;  // the last tick on the way out
    }
}

}  // namespace
