/*
 * Checks the delay formulas of the periodic, incremental and exponential schedules by calling each
 * one with an attempt number and comparing the seconds it returns. The first test pins exact
 * values where no jitter is given. The second draws repeatedly from jittered schedules and checks
 * the range, the cap and the spread, since single values can't be predicted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "task/task.hpp"

using namespace quillet;

TEST(Schedule, ValuesWithoutJitter) {
    struct Case {
        const char* what;
        Schedule schedule;
        int attempt;
        double want;
    };
    // Attempts 0 and 1 give the same delay except for periodic, whose second argument is the first
    // delay. Incremental attempt 3 would be 10 + 2*5 = 20, so the cap makes it 18; exponential
    // attempt 4 is 1800 * 2^3 = 14400.
    const Case cases[] = {
        {"periodic first", periodic(5, 2), 0, 2},
        {"periodic later", periodic(5, 2), 1, 5},
        {"periodic never grows", periodic(5, 2), 7, 5},
        {"periodic defaults", periodic(), 3, 0},
        {"incremental 0 equals 1", incremental(10, 5), 0, 10},
        {"incremental 1", incremental(10, 5), 1, 10},
        {"incremental 2", incremental(10, 5), 2, 15},
        {"incremental 4", incremental(10, 5), 4, 25},
        {"incremental capped", incremental(10, 5, 18), 3, 18},
        {"incremental below cap", incremental(10, 5, 18), 2, 15},
        {"exponential 0 equals 1", exponential(1800, 28800), 0, 1800},
        {"exponential 1", exponential(1800, 28800), 1, 1800},
        {"exponential 2", exponential(1800, 28800), 2, 3600},
        {"exponential 4", exponential(1800, 28800), 4, 14400},
        {"exponential capped", exponential(1800, 28800), 5, 28800},
        {"exponential far out stays capped", exponential(1800, 28800), 5000, 28800},
        {"exponential uncapped", exponential(3), 6, 96},
        {"exponential defaults", exponential(), 3, 4},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.schedule(c.attempt), c.want) << c.what;
}

TEST(Schedule, JitterIsFreshPerCallWithinBoundsAndCappedAfterwards) {
    struct Case {
        const char* what;
        Schedule schedule;
        int attempt;
        double low, high;  // every value in [low, high)
        bool cap_hit;      // some values must be exactly the cap `high`
    };
    const Case cases[] = {
        {"periodic first", periodic(60, 15, 10), 0, 15, 25, false},
        {"periodic later", periodic(60, 15, 10), 1, 60, 70, false},
        {"incremental", incremental(10, 5, std::nullopt, 3), 3, 20, 23, false},
        {"exponential below cap", exponential(1800, 28800, 600), 2, 3600, 4200, false},
        // 1800 + U*600 against a cap of 2000: two thirds of the draws land exactly on the cap.
        {"cap after jitter", exponential(1800, 2000, 600), 1, 1800, 2000, true},
        {"cap of the fifth retry", exponential(1800, 28800, 600), 5, 28800, 28800, true},
    };
    for (const auto& c : cases) {
        std::set<double> seen;
        int capped = 0;
        for (int i = 0; i < 300; ++i) {
            const double v = c.schedule(c.attempt);
            EXPECT_GE(v, c.low) << c.what;
            // Jitter alone stays below the upper bound, but a capped draw may equal it.
            if (c.cap_hit) {
                EXPECT_LE(v, c.high) << c.what;
            } else {
                EXPECT_LT(v, c.high) << c.what;
            }
            if (v == c.high) ++capped;
            seen.insert(v);
        }
        // About 200 of the 300 draws should hit the 2000 cap, so requiring more than 100 leaves
        // room for chance.
        if (c.cap_hit) {
            EXPECT_GT(capped, 100) << c.what;
        }
        // Skipped when both bounds are equal, as every draw is then the same value.
        if (c.low < c.high) {
            EXPECT_GT(seen.size(), 50u) << c.what << ": jitter not drawn per call";
        }
    }
}
