/*
 * Pins the retry budget, the growing delays between attempts and the reading of Retry-After
 * values. Time comes from a fake clock that the fixture installs before each of its tests, so a
 * delay passes when a test advances the clock and nothing sleeps. Retry keeps a count, a delay and
 * a deadline, which delay, expend, run and reset change and wait reads. The header tests build on
 * the same fixture and add a log folder, because a bad value is reported only by a warning and a
 * result of zero.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include "http_client/retry.hpp"
#include "log/log.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"

namespace hc = quillet::http_client;
using quillet::testing::FakeClock;
using quillet::testing::TempDir;

namespace {

// The clock is set for the whole process, so TearDown has to undo what SetUp did or later tests
// would run on this one.
class RetryTest : public ::testing::Test {
  protected:
    void SetUp() override { quillet::set_clock(clock); }
    void TearDown() override { quillet::set_clock(nullptr); }
    // The half second in the wall time matters to the date cases below, where it makes the
    // truncation visible.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(1'700'000'000.5, 1000.0);
};

}  // namespace

TEST_F(RetryTest, BudgetRunsOutAfterMaxRetriesDelays) {
    hc::Retry r(1.0, std::nullopt, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(static_cast<bool>(r)) << "after " << i << " delays";
        r.delay();
    }
    EXPECT_FALSE(static_cast<bool>(r));

    hc::Retry fresh(1.0, 1800.0, 9);
    // expend moves the count to one below the limit, here 9 - 1 = 8, which leaves exactly one
    // delay.
    fresh.expend();
    EXPECT_EQ(fresh.attempt, 8);
    EXPECT_TRUE(static_cast<bool>(fresh));
    fresh.delay();
    EXPECT_FALSE(static_cast<bool>(fresh));

    // expend never lowers the count.
    hc::Retry used(1.0, std::nullopt, 3);
    for (int i = 0; i < 3; ++i) used.delay();
    // One below the limit would be 2, but 3 delays are already counted and the higher number
    // stays.
    used.expend();
    EXPECT_EQ(used.attempt, 3);

    // Without a limit the budget never runs out, however many delays are counted.
    hc::Retry unbounded;
    for (int i = 0; i < 50; ++i) unbounded.delay();
    EXPECT_TRUE(static_cast<bool>(unbounded));
}

TEST_F(RetryTest, DelaysDoubleFromEightUpToTheCap) {
    hc::Retry r(1.0, 1800.0, 9);
    // Each delay doubles the last one; the ninth would be 2048 and is cut to the cap of 1800.
    const double want[] = {8, 16, 32, 64, 128, 256, 512, 1024, 1800};
    for (double w : want) {
        r.delay();
        EXPECT_EQ(r.sleep, w);
        // The clock stands still in this loop, so each deadline is counted from now and does not
        // add up the earlier delays.
        EXPECT_EQ(r.wait_until, clock->monotonic() + w);
    }
    // The first argument scales the starting delay: 2.0 * 8 = 16.
    hc::Retry doubled(2.0);
    doubled.delay();
    EXPECT_EQ(doubled.sleep, 16);
}

TEST_F(RetryTest, WaitTellsWhetherTheDelayHasPassed) {
    hc::Retry r(1.0, std::nullopt, 3);
    EXPECT_TRUE(r.wait(0));
    r.delay();  // 8 s
    EXPECT_FALSE(r.wait(0));
    clock->advance(7.9);
    EXPECT_FALSE(r.wait(0));
    // 7.9 + 0.1 makes the full 8 seconds: reaching the deadline is enough, it need not be
    // exceeded.
    clock->advance(0.1);
    EXPECT_TRUE(r.wait(0));

    r.delay();  // 16 s
    EXPECT_FALSE(r.wait(0));
    // reset drops the deadline too, so wait succeeds although none of the 16 seconds have passed.
    r.reset();
    EXPECT_TRUE(r.wait(0));
    EXPECT_EQ(r.attempt, 0);
    EXPECT_EQ(r.sleep, 0);
    EXPECT_EQ(r.wait_until, 0);
    EXPECT_THROW(r.wait(5), std::invalid_argument);
}

TEST_F(RetryTest, RunCountsHttpErrorsAndRaisesWhenTheBudgetIsUsedUp) {
    hc::Retry r(1.0, std::nullopt, 2);
    // run swallows an HTTPError while budget remains, so the caller learns of the failure from the
    // count and not from an exception.
    EXPECT_NO_THROW(r.run([] { throw hc::HTTPError("bad status"); }));
    EXPECT_EQ(r.attempt, 1);
    try {
        // This error raises the count to 2, which equals the limit, so run throws RetryLimitError
        // in place of the HTTPError.
        r.run([] { throw hc::HTTPError("bad status"); });
        FAIL() << "expected RetryLimitError";
    } catch (const hc::RetryLimitError& e) {
        EXPECT_STREQ(e.what(), "Reached retries limit: 2");
    }
    EXPECT_EQ(r.attempt, 2);

    // Other errors pass unchanged and count nothing; success resets nothing.
    hc::Retry other(1.0, std::nullopt, 3);
    // Starting from a count of 1 lets the checks below notice both a wrong increment and a wrong
    // reset to 0.
    other.delay();
    EXPECT_THROW(other.run([] { throw hc::ConnectionError("offline"); }), hc::ConnectionError);
    EXPECT_THROW(other.run([] { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(other.attempt, 1);
    bool ran = false;
    other.run([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(other.attempt, 1);
}

TEST(RetryLimitError, IsNotARequestException) {
    hc::RetryLimitError e("Reached retries limit: 3");
    // A handler for RequestException around a retry loop therefore does not catch the end of the
    // budget; callers need a separate one.
    EXPECT_EQ(dynamic_cast<const hc::RequestException*>(static_cast<const std::exception*>(&e)),
              nullptr);
}

namespace {

// `zone` is only appended as text. The time itself stays in UTC, so "+0200" changes the label and
// not the digits.
std::string http_date(std::time_t t, const char* zone = "GMT") {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S ", &tm);
    return std::string(buf) + zone;
}

// The clock goes in before the log starts and comes out after it stops. `dir` is a member, so its
// folder outlives the log's shutdown.
class ParseRetryHeaderTest : public RetryTest {
  protected:
    void SetUp() override {
        RetryTest::SetUp();
        quillet::log::init(quillet::log::INFO, {.folder = dir.str(), .capture_stderr = false});
    }
    void TearDown() override {
        quillet::log::shutdown();
        RetryTest::TearDown();
    }
    std::string system_log() { return quillet::testing::read_file(dir / "system.log"); }
    TempDir dir;
};

}  // namespace

TEST_F(ParseRetryHeaderTest, ReadsNumbersAndDates) {
    // Wall clock: 1'700'000'000.5.
    const std::time_t now = 1'700'000'000;
    struct Case {
        std::string value;
        std::int64_t want;
    };
    // A date gives its distance from the wall clock: 30 - 0.5 = 29.5 becomes 29, and -10 - 0.5 =
    // -10.5 becomes -10. Negative results are returned as they are, not raised to zero.
    const Case cases[] = {
        {"120", 120},
        {"  +12 ", 12},
        {"-5", -5},
        {"0", 0},
        {http_date(now + 30), 29},           // truncated towards zero
        {http_date(now + 30, "+0200"), 29},  // the zone is ignored
        {http_date(now - 10), -10},
        {"21 Oct 2015 07:28:00 GMT", static_cast<std::int64_t>(1445412480 - now - 0.5)},
    };
    for (const auto& c : cases) EXPECT_EQ(hc::parse_retry_header(c.value), c.want) << c.value;
    EXPECT_EQ(system_log(), "");
}

TEST(ParseHttpDate, ReadsTheThreeHttpFormsAndRefusesOddFields) {
    const double oct21 = 1445412480;  // 2015-10-21 07:28:00 UTC
    // A day padded with a space, a two-digit year and a full month name are all accepted. The
    // expected value for 1 October is 20 days of 86400 seconds before the 21st.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"Wed, 21 Oct 2015 07:28:00 GMT", oct21},
        {"Wednesday, 21-Oct-15 07:28:00 GMT", oct21},
        {"Wed Oct 21 07:28:00 2015", oct21},
        {"Wed Oct  1 07:28:00 2015", oct21 - 20 * 86400},
        {"21 October 2015 07:28 +0200", oct21},  // no seconds; the zone is ignored
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 21 Oct 2015 07:28:00", oct21},
        // Not dates: a signed or far year, a day or time out of range, too few fields.
        {"Wed, 21 Oct -5 07:28:00 GMT", std::nullopt},
        {"Wed, 21 Oct 99999999999 07:28:00 GMT", std::nullopt},
        {"Wed, 21 Oct 10000 07:28:00 GMT", std::nullopt},
        {"Wed, 32 Oct 2015 07:28:00 GMT", std::nullopt},
        {"Wed, 21 Oct 2015 07:60:00 GMT", std::nullopt},
        {"Wed, 21 Oct 2015", std::nullopt},
        {"120", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(hc::parse_http_date(text), want) << text;
}

TEST_F(ParseRetryHeaderTest, InvalidValuesGiveZeroWithAWarning) {
    // An empty or absent value also gives 0 but is no mistake, so nothing is logged.
    EXPECT_EQ(hc::parse_retry_header(""), 0);
    EXPECT_EQ(hc::parse_retry_header(std::optional<std::string>()), 0);
    EXPECT_EQ(system_log(), "");

    for (const char* bad : {"soon", "12s", "1 2", "+-3", "Wed, 99 Foo 2015 07:28:00 GMT"}) {
        EXPECT_EQ(hc::parse_retry_header(bad), 0) << bad;
        // The log grows over the loop, so the search includes the value itself; an earlier warning
        // cannot satisfy a later case.
        EXPECT_NE(system_log().find(std::string("Invalid Retry-After header value (") + bad +
                                    "): Using default sleep interval"),
                  std::string::npos)
            << bad;
    }
}
