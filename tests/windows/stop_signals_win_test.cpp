// The console-control handler that ends the service on Windows, driven with the events the
// system would send: which events end the service, that the service is told once, that a close
// or shut-down is held until the service has stopped, and that nothing happens once it stopped
// watching.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/stop_signals.hpp"
#include "client/stop_signals_win.hpp"

using quillet::StopSignals;
using quillet::detail::console_stop_event;
using quillet::detail::handle_console_event;

namespace {

// Records what the service was told.
struct Calls {
    std::mutex m;
    std::vector<std::string> seen;
    StopSignals::Handler handler() {
        return [this](const std::string& what) {
            std::lock_guard g(m);
            seen.push_back(what);
        };
    }
    std::vector<std::string> get() {
        std::lock_guard g(m);
        return seen;
    }
};

TEST(ConsoleStopEvent, EndingEventsAreNamedAndOthersLeftToTheSystem) {
    const struct {
        DWORD event;
        std::optional<std::string> name;
    } cases[] = {
        {CTRL_C_EVENT, "CTRL_C_EVENT"},
        {CTRL_BREAK_EVENT, "CTRL_BREAK_EVENT"},
        {CTRL_CLOSE_EVENT, "CTRL_CLOSE_EVENT"},
        {CTRL_SHUTDOWN_EVENT, "CTRL_SHUTDOWN_EVENT"},
        {CTRL_LOGOFF_EVENT, std::nullopt},
        {3, std::nullopt},
        {42, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(console_stop_event(c.event), c.name) << c.event;
}

TEST(ConsoleHandler, WithoutAWatcherEveryEventIsLeftToTheSystem) {
    EXPECT_FALSE(handle_console_event(CTRL_C_EVENT));
    StopSignals signals;  // made, never watching
    EXPECT_FALSE(handle_console_event(CTRL_BREAK_EVENT));
}

TEST(ConsoleHandler, CtrlCTellsTheServiceOnceAndIsTaken) {
    Calls calls;
    StopSignals signals;
    signals.watch(calls.handler());
    EXPECT_TRUE(handle_console_event(CTRL_C_EVENT));
    EXPECT_TRUE(handle_console_event(CTRL_BREAK_EVENT));  // taken, the stop is under way
    EXPECT_FALSE(handle_console_event(CTRL_LOGOFF_EVENT));
    EXPECT_EQ(calls.get(), std::vector<std::string>{"Console event CTRL_C_EVENT"});
}

TEST(ConsoleHandler, CloseIsHeldUntilTheServiceStoppedWatching) {
    for (DWORD event : {CTRL_CLOSE_EVENT, CTRL_SHUTDOWN_EVENT}) {
        Calls calls;
        StopSignals signals;
        signals.watch(calls.handler());
        auto answered =
            std::async(std::launch::async, [event] { return handle_console_event(event); });
        // The service is told at once, but the answer (after which the system ends the
        // process) waits for the service to finish.
        while (calls.get().empty()) std::this_thread::yield();
        EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        signals.unwatch();
        EXPECT_TRUE(answered.get());
        EXPECT_EQ(calls.get(),
                  std::vector<std::string>{"Console event " + *console_stop_event(event)});
    }
}

TEST(ConsoleHandler, AfterUnwatchNothingIsCalled) {
    Calls calls;
    {
        StopSignals signals;
        signals.watch(calls.handler());
        signals.unwatch();
        EXPECT_FALSE(handle_console_event(CTRL_C_EVENT));
    }
    EXPECT_FALSE(handle_console_event(CTRL_CLOSE_EVENT));  // and the destructor does not hang
    EXPECT_TRUE(calls.get().empty());
}

TEST(ConsoleHandler, ANewWatcherIsToldAgain) {
    Calls first, second;
    {
        StopSignals signals;
        signals.watch(first.handler());
        EXPECT_TRUE(handle_console_event(CTRL_C_EVENT));
    }
    StopSignals signals;
    signals.watch(second.handler());
    EXPECT_TRUE(handle_console_event(CTRL_BREAK_EVENT));
    EXPECT_EQ(first.get().size(), 1u);
    EXPECT_EQ(second.get(), std::vector<std::string>{"Console event CTRL_BREAK_EVENT"});
}

}  // namespace
