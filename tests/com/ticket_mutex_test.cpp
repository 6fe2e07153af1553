#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "com/TicketMutex.h"

namespace {

using common::TicketMutex;

// Two threads that each hold the lock for a while and take it again at once,
// as a card's two receivers do with their polls: the lock alternates between
// them instead of staying with the one that just let go.
TEST(TicketMutex, TwoThreadsThatRetakeAtOnceAlternate) {
    TicketMutex mutex;
    constexpr int kRounds = 40;
    std::vector<int> owners;  // guarded by mutex
    std::atomic<int> ready{0};
    auto poller = [&](int id) {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
            std::lock_guard<TicketMutex> lock(mutex);
            owners.push_back(id);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    std::thread a(poller, 0);
    std::thread b(poller, 1);
    a.join();
    b.join();

    ASSERT_EQ(owners.size(), 2u * kRounds);
    // The longest run of one owner; a thread descheduled for a whole hold
    // between its unlock and its next lock may miss one turn.
    int longest = 1;
    int run = 1;
    for (size_t i = 1; i < owners.size(); ++i) {
        run = owners[i] == owners[i - 1] ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    EXPECT_LE(longest, 3);
}

// try_lock never jumps the queue: it fails while the lock is held, and a
// waiter gets the lock at the unlock.
TEST(TicketMutex, TryLockTakesOnlyAFreeLockWithNobodyWaiting) {
    TicketMutex mutex;
    ASSERT_TRUE(mutex.try_lock());
    EXPECT_FALSE(mutex.try_lock());
    std::atomic<bool> waiterHolds{false};
    std::thread waiter([&] {
        std::unique_lock<TicketMutex> lock(mutex);
        waiterHolds.store(true);
    });
    // Give the waiter time to draw its ticket; it cannot take the lock yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(waiterHolds.load());
    mutex.unlock();
    waiter.join();
    EXPECT_TRUE(waiterHolds.load());
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

}  // namespace
