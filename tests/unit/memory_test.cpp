/*
 * Exercises memory::Budget and memory::Charge, where charges bound to one budget are each set to a
 * held amount. A raise that would push the budget's total past its limit is refused and leaves the
 * charge unchanged. A charge's amount goes back to the budget when the charge is destroyed, and
 * moves with it when the charge is moved. peak keeps the highest total reached. A second test runs
 * eight threads against one shared budget, and a third checks heap_block's request sizes.
 */
#include "memory.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

using namespace dravenor;

TEST(MemoryBudget, ChargesRiseWithinTheLimitAndGoBackWhenTheyGo) {
    memory::Budget budget(100);
    {
        memory::Charge a(budget);
        memory::Charge b(budget);
        EXPECT_TRUE(a.hold(60));
        EXPECT_FALSE(b.hold(41));  // refused: the charge stays as it was
        EXPECT_EQ(b.held(), 0u);
        EXPECT_TRUE(b.hold(40));
        EXPECT_EQ(budget.in_use(), 100u);
        // a holds 60 and b holds 40, so setting a to 61 would total 101 against the limit of 100.
        EXPECT_FALSE(a.hold(61));
        EXPECT_TRUE(a.hold(10));  // lowering always succeeds
        // With a lowered to 10, b can rise to 90 and the total is exactly 100 again.
        EXPECT_TRUE(b.hold(90));
        // The move hands b's 90 to moved, leaves b empty and leaves the budget's total unchanged.
        memory::Charge moved = std::move(b);
        EXPECT_EQ(moved.held(), 90u);
        EXPECT_EQ(b.held(), 0u);
        EXPECT_EQ(budget.in_use(), 100u);
    }
    // Both charges ended with the block, so nothing is in use, while peak still remembers the 100.
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_EQ(budget.peak(), 100u);

    // A charge without a budget has no limit to check, so even a very large amount is accepted.
    memory::Charge unbound;
    EXPECT_TRUE(unbound.hold(std::size_t{1} << 40));
    EXPECT_EQ(unbound.budget(), nullptr);
}

TEST(MemoryBudget, ThreadsSharingOneBudgetNeverPassItsLimit) {
    constexpr int threads_count = 8;
    memory::Budget budget(1000);
    std::latch start(threads_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t) {
        threads.emplace_back([&] {
            memory::Charge charge(budget);
            // The latch holds every thread until all have bound their charge, so the holds really
            // overlap.
            start.arrive_and_wait();
            for (std::size_t i = 0; i < 20000; ++i) {
                // Amounts cycle through 0 to 299; a refused raise releases the whole charge so the
                // thread continues with room for the next request.
                if (!charge.hold(i % 300)) charge.release();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_LE(budget.peak(), 1000u);
    EXPECT_GT(budget.peak(), 0u);
}

TEST(MemoryBudget, HeapBlocksAsGlibcHandsThemOut) {
    struct Case {
        std::size_t request;
        std::size_t block;
    };
    // Zero costs nothing; 24 still fits a 32-byte block while 25 needs 48, and 100 needs 112.
    const Case cases[] = {{0, 0}, {1, 32}, {24, 32}, {25, 48}, {100, 112}, {256 * 1024, 266240}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(memory::heap_block(c.request), c.block);
    }
}
