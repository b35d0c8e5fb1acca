/*
 * Checks that the tray front passes calls to its back end, follows the engine bus through the
 * plugin, and starts and stops without a desktop. Most checks use a back end that writes its calls
 * into the test's own event list, where bus listeners add theirs too, so one vector shows the
 * order of both. The desktop test builds the platform's real back end and reads the captured log
 * instead.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "const/version.hpp"
#include "engine/bus.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "systray/systray.hpp"
#include "systray/systray_linux.hpp"

using namespace quillet;

namespace {

// Keeps a reference to the list because the tray takes ownership of the back end, while the test
// still has to read the events. The list must therefore outlive the tray.
class RecordingTray : public SystrayBackend {
  public:
    explicit RecordingTray(std::vector<std::string>& events) : events_(events) {}
    void start() override { events_.push_back("tray start"); }
    void stop() override { events_.push_back("tray stop"); }
    void end_loop() override { events_.push_back("tray end loop"); }
    void show_popup(const std::string& title, const std::string& message) override {
        events_.push_back("popup " + title + " | " + message);
    }

  private:
    std::vector<std::string>& events_;
};

// A service without a desktop starts as before: the platform tray tells once that it has no
// icon, and nothing fails.
TEST(Systray, PlatformTrayWithoutADesktopStartsAndStopsQuietly) {
    quillet::testing::LogCapture logs;
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The text is copied because setenv may invalidate what getenv returned. Afterwards `old`
    // serves only to tell a variable that was unset from one that was empty.
    const std::string saved = old ? old : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillet-test-bus", 1);
    {
        // This scope destroys the tray before the log is checked at the end, so lines logged
        // during its destruction are covered as well.
        EngineBus bus;
        Systray tray(bus, [] { return std::vector<std::string>{}; });
        auto* backend = dynamic_cast<LinuxSystray*>(&tray.backend());
        ASSERT_NE(backend, nullptr);
        tray.start();
        tray.stop();
        EXPECT_EQ(&tray.bus, &bus);
        // Polled, so the test does not rely on the line being in the log as soon as stop()
        // returns.
        EXPECT_TRUE(quillet::testing::eventually([&] {
            for (const auto& line : logs.lines())
                if (line.find("No tray icon: cannot connect to the session bus") !=
                    std::string::npos)
                    return true;
            return false;
        }));
        EXPECT_EQ(backend->notifications().counts().dropped, 0u);
    }
    if (old)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // rfind from position 0 can match only at the start of the line, so a single warning or error
    // fails the test.
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.rfind("INFO ", 0), 0u) << line;
    }
}

TEST(Systray, FrontForwardsToItsBackEnd) {
    quillet::testing::LogCapture logs;
    EngineBus bus;
    std::vector<std::string> events;
    Systray tray(bus, std::make_unique<RecordingTray>(events));
    tray.start();
    tray.show_popup("Saved to Broval", "a.txt has been saved");
    tray.stop();
    EXPECT_EQ(events,
              (std::vector<std::string>{
                  "tray start", "popup Saved to Broval | a.txt has been saved", "tray stop"}));
}

TEST(Systray, PluginStartsTheTrayAfterDefaultPriorityListenersAndEndsItsLoopOnExit) {
    quillet::testing::LogCapture logs;
    EngineBus bus;
    std::vector<std::string> events;
    auto tray = std::make_shared<Systray>(bus, std::make_unique<RecordingTray>(events));
    // Subscribed before the plugin, yet run around it by priority.
    bus.subscribe(
        "start", [&] { events.push_back("late listener"); }, 90);
    {
        SystrayPlugin plugin(tray, bus);
        plugin.subscribe();
        // Subscribed last and without a priority, this listener still runs first. The tray's start
        // has to fall between it and the listener at 90.
        bus.subscribe("start", [&] { events.push_back("task start"); });
        bus.start();
        bus.stop();
        EXPECT_EQ(events, (std::vector<std::string>{"task start", "tray start", "late listener"}));
        // Only the exit lets go of the thread that the tray holds in its loop.
        bus.exit();
        EXPECT_EQ(events, (std::vector<std::string>{"task start", "tray start", "late listener",
                                                    "tray end loop"}));
    }
    // Destroyed, the plugin no longer listens.
    events.clear();
    // The test still holds the tray itself, so the absence of "tray start" shows that the plugin's
    // subscription is gone.
    bus.publish("start");
    EXPECT_EQ(events, (std::vector<std::string>{"task start", "late listener"}));
}

TEST(Systray, TooltipShowsTheNameAndThreePartVersion) {
    // VERSION is the three-part version text; the build number is not shown.
    EXPECT_EQ(systray_tooltip(), std::string("Broval Quillet ") + VERSION);
    EXPECT_EQ(systray_tooltip().find(std::string(".") + BUILD), std::string::npos);
}

}  // namespace
