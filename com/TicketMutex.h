// A mutex that hands over in arrival order. std::mutex lets the thread that
// just unlocked take the lock again before a woken waiter runs, so two
// threads that each hold a lock for a long time and re-take it at once can
// starve each other; with tickets each waiter is served before any later
// caller. Satisfies Lockable (lock, try_lock, unlock), so std::lock_guard and
// std::unique_lock work with it.
#ifndef COM_TICKETMUTEX_H
#define COM_TICKETMUTEX_H

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace common {

class TicketMutex {
public:
    TicketMutex() = default;
    TicketMutex(const TicketMutex&) = delete;
    TicketMutex& operator=(const TicketMutex&) = delete;

    // Any thread; blocks until every earlier caller has had its turn.
    void lock() {
        std::unique_lock<std::mutex> lock(m_mutex);
        const uint64_t ticket = m_next++;
        m_turn.wait(lock, [&] { return m_serving == ticket; });
    }

    // Takes the lock only when nobody holds it or waits for it.
    bool try_lock() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_next != m_serving) return false;
        ++m_next;
        return true;
    }

    void unlock() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_serving;
        }
        // Every waiter checks whether the new number is its own.
        m_turn.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_turn;
    uint64_t m_next = 0;     // the ticket the next caller draws; guarded by m_mutex
    uint64_t m_serving = 0;  // the ticket that holds the lock or may take it; guarded by m_mutex
};

}  // namespace common

#endif
