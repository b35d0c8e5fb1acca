/*
 * Pins down how an event bus orders, nests, reports and ends its work. Listeners subscribe to a
 * named channel with an optional priority, and publish() runs them, then raises ChannelFailures if
 * a listener threw. The life cycle rests on the same mechanism: start() and exit() publish
 * "start", "stop" and "exit", and a finished exit releases threads in block() or wait_exited().
 * Each test builds its own bus, and threads that use it are joined before the test returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>

#include "engine/bus.hpp"
#include "log/log.hpp"
#include "support/test_support.hpp"

using namespace quillet;
using quillet::testing::eventually;
using quillet::testing::read_file;
using quillet::testing::TempDir;

TEST(EngineBus, ListenersRunInPriorityOrderThenSubscriptionOrder) {
    EngineBus bus;
    std::vector<std::string> calls;
    // No priority is given here, so the expected order also fixes where the default lies: above 40
    // and below 80.
    bus.subscribe("start", [&] { calls.push_back("default-1"); });
    bus.subscribe("start", [&] { calls.push_back("tray-80"); }, 80);
    bus.subscribe("start", [&] { calls.push_back("cors-40"); }, 40);
    bus.subscribe("start", [&] { calls.push_back("default-2"); });
    // With priority 10 this listener would run ahead of the others, so a failed unsubscribe shows
    // up as "gone" at the front of the list.
    auto id = bus.subscribe("start", [&] { calls.push_back("gone"); }, 10);
    bus.unsubscribe(id);
    bus.publish("start");
    EXPECT_EQ(calls, (std::vector<std::string>{"cors-40", "default-1", "default-2", "tray-80"}));
    bus.publish("no-such-channel");  // nothing subscribed: nothing happens
}

TEST(EngineBus, ListenerMayPublishAndSubscribeWhilePublishing) {
    EngineBus bus;
    int resumed = 0, late = 0;
    bus.subscribe("pause", [&] {
        // Each "pause" adds one more listener. The first publication runs none of them; the second
        // runs the one added by the first and adds another, which leaves late at 1.
        bus.subscribe("pause", [&] { ++late; });
        bus.publish("resume");
    });
    bus.subscribe("resume", [&] { ++resumed; });
    bus.publish("pause");
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(late, 0);  // added during the publication: runs from the next one on
    bus.publish("pause");
    EXPECT_EQ(late, 1);
}

TEST(EngineBus, ConcurrentPublishersBothComplete) {
    EngineBus bus;
    std::atomic<int> a{0}, b{0};
    // Each listener of one channel publishes on the other channel once per call.
    bus.subscribe("a", [&](const BusEvent& ev) {
        ++a;
        // Only events carrying "first" are passed on, so b ends at 500 nested publications from t1
        // plus 500 direct ones from t2. Both threads run listeners of "b" at once, which is why
        // the counters are atomic.
        if (ev.message == "first") bus.publish("b");
    });
    bus.subscribe("b", [&] { ++b; });
    BusEvent first;
    first.message = "first";
    std::thread t1([&] {
        for (int i = 0; i < 500; ++i) bus.publish("a", first);
    });
    std::thread t2([&] {
        for (int i = 0; i < 500; ++i) bus.publish("b");
    });
    t1.join();
    t2.join();
    EXPECT_EQ(a.load(), 500);
    EXPECT_EQ(b.load(), 1000);
}

TEST(EngineBus, FailingListenerIsLoggedOthersRunAndFailureIsRaised) {
    TempDir logs;
    log::init(20, {.folder = logs.str(), .capture_stderr = false});
    EngineBus bus;
    bool after = false;
    // The throwing listener has the lower number and so runs first; otherwise the check on after
    // would hold even if the failure cut the publication short.
    bus.subscribe("graceful", [] { throw std::runtime_error("boom"); }, 10);
    bus.subscribe("graceful", [&] { after = true; }, 20);
    EXPECT_THROW(bus.publish("graceful"), ChannelFailures);
    EXPECT_TRUE(after);
    bus.log("plain line", 30);
    // The log is closed before its file is read, so the checks below do not depend on when lines
    // reach the disk.
    log::shutdown();
    const auto text = read_file(logs / "error.log");
    EXPECT_NE(text.find("ERROR"), std::string::npos);
    EXPECT_NE(text.find("ENGINE Error in 'graceful' listener"), std::string::npos);
    EXPECT_NE(text.find("std::runtime_error: boom"), std::string::npos);
    EXPECT_NE(text.find("WARNING "), std::string::npos);
    EXPECT_NE(text.find("ENGINE plain line"), std::string::npos);
}

TEST(EngineBus, ExitPublishesStopThenExitOnceAndReleasesBlock) {
    EngineBus bus;
    std::vector<std::string> calls;
    std::mutex m;
    // The listeners are called from more than one thread here, as exit() is first called off the
    // test thread, so the list needs a lock.
    auto rec = [&](const char* s) {
        std::lock_guard g(m);
        calls.push_back(s);
    };
    bus.subscribe("start", [&] { rec("start"); });
    bus.subscribe("stop", [&] { rec("stop"); });
    bus.subscribe("exit", [&] { rec("exit"); });
    bus.start();
    EXPECT_EQ(bus.state(), EngineBus::State::Started);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        bus.block();
        returned = true;
    });
    // A timeout gives false. The short wait also gives the waiter time to return too early, which
    // the next check would catch.
    EXPECT_FALSE(bus.wait_exited(0.05));
    EXPECT_FALSE(returned.load());
    // Joining the temporary thread at once means the first exit() has fully returned before the
    // second one is made.
    std::thread([&] { bus.exit(); }).join();
    bus.exit();  // a second exit does nothing
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop", "exit"}));
    EXPECT_EQ(bus.state(), EngineBus::State::Exited);
}

// The service's main thread destroys the bus as soon as block() returns, while the thread that
// called exit() may still be finishing it. Under ThreadSanitizer or AddressSanitizer a bus that
// touches itself after waking the waiter fails here.
TEST(EngineBus, MayBeDestroyedAsSoonAsBlockReturns) {
    // The overlap of the two threads depends on timing, so one round proves little and the race is
    // tried many times.
    for (int i = 0; i < 200; ++i) {
        auto bus = std::make_unique<EngineBus>();
        // The thread reads the pointer through a reference. That does not clash with the reset
        // below, because block() returns only once exit() has been entered and the pointer already
        // read.
        std::thread exiter([&bus] { bus->exit(); });
        bus->block();
        // The bus must go before the join: joining first would let exit() finish and hide a late
        // access to the bus.
        bus.reset();
        exiter.join();
    }
}

TEST(EngineBus, WaitForExitAcceptsAnyLength) {
    EngineBus bus;
    for (double seconds : {0.0, -1.0}) EXPECT_FALSE(bus.wait_exited(seconds)) << seconds;
    // The exit ends a little later, so the wait below has to last.
    bus.subscribe("exit", [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
    std::thread exiter([&bus] { bus.exit(); });
    // Far beyond what a clock can count: still a wait, ended by the exit.
    EXPECT_TRUE(bus.wait_exited(1e10));
    exiter.join();
    // Once the bus has exited the length no longer matters, not even NaN, for which every ordered
    // comparison is false.
    for (double seconds : {0.0, 1e10, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()})
        EXPECT_TRUE(bus.wait_exited(seconds)) << seconds;
}

TEST(EngineBus, FailingStartListenerExitsTheBusAndRaises) {
    EngineBus bus;
    bool stopped = false;
    bus.subscribe("start", [] { throw std::runtime_error("port taken"); });
    bus.subscribe("stop", [&] { stopped = true; });
    EXPECT_THROW(bus.start(), ChannelFailures);
    EXPECT_TRUE(stopped);
    // A wait of zero succeeds only if the exit was complete by the time start() threw.
    EXPECT_TRUE(bus.wait_exited(0));
}

TEST(EngineBus, AStartListenerThatExitsTheBusLeavesItExited) {
    EngineBus bus;
    bus.subscribe("start", [&] { bus.exit(); });
    bus.start();
    // start() must not set Started after its listeners return, or it would overwrite the state
    // that the nested exit() left behind.
    EXPECT_EQ(bus.state(), EngineBus::State::Exited);
    EXPECT_TRUE(bus.wait_exited(0));
}

TEST(EngineBus, NamedServicesAreFoundByNameAndType) {
    EngineBus bus;
    auto value = std::make_shared<int>(7);
    bus.set_service("supervisor", value);
    EXPECT_EQ(bus.service<int>("supervisor"), value);
    // A wrong type gives the same null as an unknown name, rather than a pointer cast to the type
    // asked for.
    EXPECT_EQ(bus.service<std::string>("supervisor"), nullptr);
    EXPECT_EQ(bus.service<int>("signature"), nullptr);
}
