#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/TicketMutex.h"

namespace {

using common::TicketMutex;
using namespace std::chrono_literals;

// Threads that share a state on the heap. A lock that never hands over would
// leave them blocked for ever: the test then gives up on them after its own
// bound (they keep the state alive) instead of hanging in join.
template <typename State>
class Crew {
public:
    Crew() : m_state(std::make_shared<Shared>()) {}
    ~Crew() {
        if (!m_threads.empty() && !joinWithin(2s))
            ADD_FAILURE() << "threads still blocked at the end of the test";
    }
    State& state() { return m_state->state; }

    void run(std::function<void(State&)> body) {
        std::shared_ptr<Shared> shared = m_state;
        m_threads.emplace_back([shared, body] {
            body(shared->state);
            shared->done.fetch_add(1);
        });
    }
    // True when every thread ended within `bound` (they are then joined);
    // false leaves the blocked ones detached.
    bool joinWithin(std::chrono::milliseconds bound) {
        return joinWhileMoving([] { return 0; }, bound);
    }
    // The same, where the bound runs from the last change of `progress`: a
    // slow machine gets as long as the threads keep going.
    bool joinWhileMoving(std::function<int()> progress, std::chrono::milliseconds stall) {
        int last = progress();
        auto deadline = std::chrono::steady_clock::now() + stall;
        while (m_state->done.load() < static_cast<int>(m_threads.size()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
            const int now = progress();
            if (now != last) {
                last = now;
                deadline = std::chrono::steady_clock::now() + stall;
            }
        }
        const bool all = m_state->done.load() == static_cast<int>(m_threads.size());
        for (std::thread& t : m_threads) {
            if (all)
                t.join();
            else
                t.detach();
        }
        m_threads.clear();
        return all;
    }

private:
    struct Shared {
        State state;
        std::atomic<int> done{0};
    };
    std::shared_ptr<Shared> m_state;
    std::vector<std::thread> m_threads;
};

struct Owners {
    TicketMutex mutex;
    std::atomic<uint64_t> asks{0};  // numbers the calls to lock() as they are made
    std::vector<uint64_t> served;   // the number of each call that got the lock; guarded by mutex
    std::atomic<int> ready{0};
    std::atomic<int> taken{0};  // turns had so far
};

// Turns that went to a caller while one who had asked before it was still
// waiting: every turn whose number is above the number of a later turn.
int overtakes(const std::vector<uint64_t>& served) {
    int count = 0;
    uint64_t lowestLater = UINT64_MAX;
    for (auto it = served.rbegin(); it != served.rend(); ++it) {
        if (*it > lowestLater) ++count;
        lowestLater = std::min(lowestLater, *it);
    }
    return count;
}

// Threads that each hold the lock for a while and take it again at once, as a
// card's two receivers do with their polls: the lock goes round them instead
// of staying with the one that just let go. With three and more, each unlock
// must wake the one waiter whose turn it is, not just any one of them.
TEST(TicketMutex, ThreadsThatRetakeAtOnceTakeTurns) {
    for (const int threads : {2, 3, 5}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        constexpr int kRounds = 40;
        Crew<Owners> crew;
        for (int n = 0; n < threads; ++n) {
            crew.run([threads](Owners& s) {
                s.ready.fetch_add(1);
                while (s.ready.load() < threads) std::this_thread::yield();
                for (int i = 0; i < kRounds; ++i) {
                    const uint64_t ask = s.asks.fetch_add(1);
                    std::lock_guard<TicketMutex> lock(s.mutex);
                    s.served.push_back(ask);
                    s.taken.fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        }
        ASSERT_TRUE(crew.joinWhileMoving([&] { return crew.state().taken.load(); }, 3s))
            << "no turn taken for 3 s: a waiter was never given its turn";
        Owners& s = crew.state();
        ASSERT_EQ(s.served.size(), static_cast<size_t>(threads * kRounds));
        // A thread descheduled between numbering its call and drawing its
        // ticket may be overtaken; a lock that lets the releaser barge in
        // overtakes the waiter nearly every turn. How long a thread stays
        // away between its turns (load) counts for nothing here.
        EXPECT_LE(overtakes(s.served), threads * kRounds / 10);
    }
}

// Many threads that reach a held lock at the same moment: each unlock must
// wake the waiter whose turn it is. Woken in the order they went to sleep,
// which racing threads do not keep, some would sleep on with the lock free.
TEST(TicketMutex, ManyWaitersArrivingAtOnceAllGetTheLock) {
    struct Rounds {
        TicketMutex mutex;
        std::atomic<int> round{0};
        std::atomic<int> arrived{0};
        std::atomic<int> through{0};
        int inside = 0;  // guarded by mutex
        std::atomic<int> overlaps{0};
    };
    constexpr int kThreads = 8;
    constexpr int kRounds = 1000;
    Crew<Rounds> crew;
    for (int t = 0; t < kThreads; ++t) {
        crew.run([](Rounds& r) {
            for (int round = 1; round <= kRounds; ++round) {
                while (r.round.load() < round) std::this_thread::yield();
                r.arrived.fetch_add(1);
                {
                    std::lock_guard<TicketMutex> lock(r.mutex);
                    if (++r.inside != 1) r.overlaps.fetch_add(1);
                    --r.inside;
                }
                r.through.fetch_add(1);
            }
        });
    }
    Rounds& r = crew.state();
    for (int round = 1; round <= kRounds; ++round) {
        r.mutex.lock();
        r.round.store(round);
        // Hand over while they are still drawing tickets, or once all sleep.
        const auto arrivedBy = std::chrono::steady_clock::now() + 5s;
        while (r.arrived.load() < round * kThreads - round % 3 &&
               std::chrono::steady_clock::now() < arrivedBy)
            std::this_thread::yield();
        if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        r.mutex.unlock();
        const auto throughBy = std::chrono::steady_clock::now() + 5s;
        while (r.through.load() < round * kThreads && std::chrono::steady_clock::now() < throughBy)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(r.through.load(), round * kThreads)
            << "round " << round << ": waiters still asleep 5 s after the lock was free";
    }
    ASSERT_TRUE(crew.joinWithin(10s));
    EXPECT_EQ(r.overlaps.load(), 0);
}

// try_lock never jumps the queue: it fails while the lock is held, and a
// waiter gets the lock at the unlock.
TEST(TicketMutex, TryLockTakesOnlyAFreeLockWithNobodyWaiting) {
    struct Lock {
        TicketMutex mutex;
        std::atomic<bool> waiterHolds{false};
    };
    Crew<Lock> crew;
    Lock& s = crew.state();
    ASSERT_TRUE(s.mutex.try_lock());
    EXPECT_FALSE(s.mutex.try_lock());
    crew.run([](Lock& l) {
        std::unique_lock<TicketMutex> lock(l.mutex);
        l.waiterHolds.store(true);
    });
    // Give the waiter time to draw its ticket; it cannot take the lock yet.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(s.waiterHolds.load());
    s.mutex.unlock();
    ASSERT_TRUE(crew.joinWithin(10s)) << "the waiter never got the lock";
    EXPECT_TRUE(s.waiterHolds.load());
    EXPECT_TRUE(s.mutex.try_lock());
    s.mutex.unlock();
}

}  // namespace
