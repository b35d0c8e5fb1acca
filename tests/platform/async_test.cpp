/*
 * These tests cover calls run on a thread of their own, whose result, failure or cancellation
 * reaches the caller through a future, and two wrappers that serialise calls or cache a result.
 * Where timing matters, a promise holds the worker at a gate, so the test decides when the call
 * may finish. The test with a time limit also replaces the process-wide clock and must put it back
 * at the end.
 */
#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/test_support.hpp"
#include "util/async.hpp"

using quillet::AsyncResult;
using quillet::CancelledError;

TEST(RunAsync, RunsOnANamedThreadAndKeepsTheResult) {
    std::string seen_name;
    std::thread::id caller = std::this_thread::get_id(), worker;
    // The call writes to locals by reference; get() below waits for it to finish, so they are read
    // only afterwards.
    auto f = quillet::run_async(
        "TrackingPostForUser",
        [&](int a, std::string b) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            seen_name = name;
            worker = std::this_thread::get_id();
            return b + std::to_string(a);
        },
        7, std::string("n"));
    EXPECT_EQ(f.get(), "n7");
    EXPECT_TRUE(f.done());
    EXPECT_FALSE(f.cancelled());
    EXPECT_EQ(f.exception(), nullptr);
    EXPECT_EQ(seen_name, "TrackingPostFor");  // the system keeps 15 characters
    EXPECT_NE(worker, caller);
}

TEST(RunAsync, KeepsTheFailureOfTheCall) {
    auto f = quillet::run_async("fail", [] { throw std::out_of_range("boom"); });
    EXPECT_THROW(f.get(), std::out_of_range);
    // The failure stays available after get() has rethrown it, and it does not count as a
    // cancellation.
    ASSERT_NE(f.exception(), nullptr);
    EXPECT_FALSE(f.cancelled());

    auto v = quillet::run_async("void", [] {});
    EXPECT_NO_THROW(v.get());
}

TEST(RunAsync, ReturnsAtOnceAndDroppingTheFutureDoesNotWait) {
    std::promise<void> release;
    // A shared future can be copied into the worker, which therefore does not depend on the local
    // one staying alive.
    auto gate = release.get_future().share();
    std::atomic<bool> finished{false};
    {
        auto f = quillet::run_async("blocked", [gate, &finished] {
            gate.wait();
            finished = true;
            return 5;
        });
        EXPECT_FALSE(f.done());
        // Cancelling would still succeed before the call begins, so the test waits until it is
        // running.
        ASSERT_TRUE(quillet::testing::eventually([&] { return f.running(); }));
        EXPECT_FALSE(f.cancel()) << "a call that has begun cannot be cancelled";
    }  // dropped while the call is still blocked
    // The gate opens only on the next line, so a future that waited when dropped would have hung
    // above.
    EXPECT_FALSE(finished);
    release.set_value();
    EXPECT_TRUE(quillet::testing::eventually([&] { return finished.load(); }));
}

TEST(RunAsync, ACancelledCallNeverRuns) {
    int calls = 0;
    // Builds the future and the body without starting a thread, so the test fixes the order of
    // cancelling and running.
    auto task = quillet::make_async_task([&calls](int x) { return calls += x; }, 1);
    EXPECT_TRUE(task.future.cancel());
    EXPECT_TRUE(task.future.cancel()) << "cancelling twice still reports cancelled";
    task.body();  // the thread starts after the cancellation
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(task.future.done());
    EXPECT_TRUE(task.future.cancelled());
    EXPECT_THROW(task.future.get(), CancelledError);

    auto ran = quillet::make_async_task([&calls] { return ++calls; });
    ran.body();
    // Once the call has finished, cancelling is refused and the result is kept.
    EXPECT_FALSE(ran.future.cancel());
    EXPECT_EQ(ran.future.get(), 1);
}

TEST(RunAsync, WaitingWithATimeLimitFollowsTheClock) {
    auto clock = std::make_shared<quillet::testing::FakeClock>();
    quillet::set_clock(clock);
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto f = quillet::run_async("slow", [gate] { gate.wait(); });

    // -1 means still waiting, 0 that the time ran out and 1 that the call finished.
    std::atomic<int> outcome{-1};
    std::thread waiter([&] { outcome = f.wait_for(5) ? 1 : 0; });
    // The waiter must be asleep first, or its 5 seconds would start after the clock had moved.
    // Then 4 seconds are too few, and 4 + 2 = 6 pass the limit.
    ASSERT_TRUE(clock->wait_sleepers(1));
    clock->advance(4);
    EXPECT_EQ(outcome, -1);
    clock->advance(2);
    waiter.join();
    EXPECT_EQ(outcome, 0);

    release.set_value();
    // A negative limit sets no deadline, so this waits for the released call to end however long
    // it takes.
    EXPECT_TRUE(f.wait_for(-1));
    quillet::set_clock(nullptr);
}

TEST(RunAsyncDeathTest, ABlockedCallDoesNotKeepTheProcessAlive) {
    // This style runs the child as a fresh process, so it does not inherit a fork of the threads
    // started by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            quillet::run_async("forever", [] {
                std::promise<void> never;
                never.get_future().wait();
            });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Synchronized, SerialisesCallsAndAllowsReentryWithARecursiveLock) {
    std::mutex m;
    int inside = 0, overlaps = 0, total = 0;
    auto add = quillet::synchronized(m, [&](int n) {
        // The counters are plain integers, guarded only by the wrapper's lock. A second caller
        // inside would see 2 here, and the yield below gives it a chance to get in.
        if (++inside > 1) ++overlaps;
        std::this_thread::yield();
        total += n;
        --inside;
        return total;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) add(1);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(total, 2000);

    std::recursive_mutex rm;
    auto inner = quillet::synchronized(rm, [](int x) { return x * 2; });
    // The outer call holds the lock while the inner one takes it again, which needs a recursive
    // mutex; 20 * 2 + 1 gives 41.
    auto outer = quillet::synchronized(rm, [&](int x) { return inner(x) + 1; });
    EXPECT_EQ(outer(20), 41);
    EXPECT_TRUE(rm.try_lock()) << "the lock is released after each call";
    rm.unlock();
}

TEST(Cached, KeepsTheFirstSuccessButNotAFailure) {
    int calls = 0;
    auto value = quillet::cached([&calls]() -> std::string {
        // The first call fails and is not remembered, so the second runs again and yields "v2".
        // Later calls, also through the copy, reuse that value and the count stays at 2.
        if (++calls == 1) throw std::runtime_error("not yet");
        return "v" + std::to_string(calls);
    });
    EXPECT_THROW(value(), std::runtime_error);
    EXPECT_EQ(value(), "v2");
    auto copy = value;
    EXPECT_EQ(value(), "v2");
    EXPECT_EQ(copy(), "v2");
    EXPECT_EQ(calls, 2);
}
