/*
 * Exercises a callback hook meant to be called from long loops: a default object does nothing,
 * polling waits for the interval, and an exception from the callback leaves the loop.
 */
#include "tesvar/core/common/interrupt.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using tesvar::core::Interrupt;

TEST(Interrupt, DefaultNeverChecks) {
    Interrupt none;
    EXPECT_FALSE(none.active());
    for (int i = 0; i < 100000; ++i) none.tick();
    none.poll();
    none.check_now();
}

TEST(Interrupt, CheckRunsOnlyAfterInterval) {
    int calls = 0;
    Interrupt irq([&] { ++calls; }, std::chrono::milliseconds(20));
    irq.poll();
    EXPECT_EQ(calls, 0);  // interval not yet elapsed
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    irq.poll();
    EXPECT_EQ(calls, 1);
    // Follows directly on a poll that ran the callback, so the second call shows that check_now
    // ignores the interval.
    irq.check_now();
    EXPECT_EQ(calls, 2);
}

TEST(Interrupt, ThrowingCheckStopsTheLoop) {
    Interrupt irq([] { throw std::runtime_error("stop"); }, std::chrono::milliseconds(0));
    long done = 0;
    EXPECT_THROW(
        {
            for (long i = 0; i < 1000000; ++i) {
                irq.tick();
                ++done;
            }
        },
        std::runtime_error);
    EXPECT_LT(done, 1000);
}
