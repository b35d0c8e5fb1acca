// Stop requests on Linux: a signal reaches the watcher's handler once, a signal that came before
// watch() waits for it, and once unwatch() has returned nothing is called any more (the handler
// uses the bus, which is gone after that).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "client/stop_signals.hpp"

using quillet::StopSignals;

namespace {

// Each test blocks the stop signals in its thread; the mask is put back afterwards, with any
// signal a test left pending taken first so that it cannot end the test program.
class StopSignalsTest : public ::testing::Test {
  protected:
    void SetUp() override { pthread_sigmask(SIG_SETMASK, nullptr, &saved_); }
    void TearDown() override {
        sigset_t pending;
        sigpending(&pending);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            if (!sigismember(&pending, sig)) continue;
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            int got = 0;
            sigwait(&one, &got);
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    sigset_t saved_;
};

TEST_F(StopSignalsTest, EachStopSignalIsHandedToTheHandlerOnce) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        std::atomic<int> calls{0};
        std::promise<std::string> told;
        StopSignals signals;
        signals.watch([&](const std::string& what) {
            if (calls++ == 0) told.set_value(what);
        });
        ASSERT_EQ(::kill(::getpid(), sig), 0);
        auto what = told.get_future();
        ASSERT_EQ(what.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(what.get(), "Signal " + std::to_string(sig));
        signals.unwatch();
        EXPECT_EQ(calls.load(), 1);
    }
}

TEST_F(StopSignalsTest, ASignalBeforeWatchWaitsForIt) {
    StopSignals signals;  // blocks them from here on
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    std::promise<std::string> told;
    signals.watch([&](const std::string& what) { told.set_value(what); });
    auto what = told.get_future();
    ASSERT_EQ(what.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(what.get(), "Signal " + std::to_string(SIGTERM));
}

TEST_F(StopSignalsTest, AfterUnwatchNothingIsCalled) {
    std::atomic<int> calls{0};
    {
        StopSignals signals;
        signals.watch([&](const std::string&) { ++calls; });
        signals.unwatch();
        // Still blocked: the signal stays pending instead of ending the process or reaching a
        // handler whose bus is gone.
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        sigset_t pending;
        sigpending(&pending);
        EXPECT_TRUE(sigismember(&pending, SIGTERM));
    }
    EXPECT_EQ(calls.load(), 0);
}

}  // namespace
