/*
 * Checks that popups requested before the tray has started are held at a gate, pass once it opens,
 * and are dropped with a warning when the startup wait runs out. An early request blocks its
 * caller, so it runs on a second thread. The test waits until that thread sleeps on the fake clock
 * before it moves the time or opens the gate.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "systray/start_gate.hpp"
#include "systray/systray_const.hpp"
#include "util/clock.hpp"

using namespace quillet;

namespace {

class StartGateTest : public ::testing::Test {
  protected:
    // The gate member already exists when this runs; the waits it makes later use the fake clock.
    void SetUp() override { set_clock(fake); }
    void TearDown() override { set_clock(nullptr); }

    std::shared_ptr<quillet::testing::FakeClock> fake =
        std::make_shared<quillet::testing::FakeClock>();
    // Has no lock: the tests read it only after the call that may append to it has finished.
    std::vector<std::string> shown;
    StartGate gate{
        [this](const std::string& t, const std::string& m) { shown.push_back(t + "|" + m); },
        STARTUP_WAIT};
};

TEST_F(StartGateTest, AfterStartPopupsGoThroughAtOnce) {
    gate.open();
    EXPECT_TRUE(gate.show_popup("Saved to Broval", "a.txt"));
    EXPECT_EQ(shown, (std::vector<std::string>{"Saved to Broval|a.txt"}));
    EXPECT_EQ(fake->sleepers(), 0);
}

TEST_F(StartGateTest, PopupBeforeStartWaitsForIt) {
    auto pending = std::async(std::launch::async, [this] { return gate.show_popup("t", "m"); });
    ASSERT_TRUE(fake->wait_sleepers(1));
    fake->advance(STARTUP_WAIT - 1);
    gate.open();
    EXPECT_TRUE(pending.get());
    EXPECT_EQ(shown, (std::vector<std::string>{"t|m"}));
}

TEST_F(StartGateTest, PopupIsDroppedWithAWarningWhenTheStartDoesNotComeInTime) {
    quillet::testing::LogCapture logs;
    auto pending = std::async(std::launch::async, [this] { return gate.show_popup("t", "m"); });
    ASSERT_TRUE(fake->wait_sleepers(1));
    fake->advance(STARTUP_WAIT - 0.5);
    // Not yet: the wait is five seconds.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Now 5.5 seconds have passed in all, beyond the limit of five.
    fake->advance(1);
    EXPECT_FALSE(pending.get());
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(logs.has("WARNING", "SYSTRAY ", "Systray not initialized, skipping notification"));
}

}  // namespace
