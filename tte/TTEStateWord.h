// A state word shared between a sender's control loop and its VL threads.
#ifndef TTE_TTESTATEWORD_H
#define TTE_TTESTATEWORD_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// One int word read and written whole by several threads. A thread can sleep
// until a deadline or until the word changes, whichever comes first, so that
// pause, stop and new data take effect at once instead of after a period.
class TTEStateWord {
public:
    using Clock = std::chrono::steady_clock;

    explicit TTEStateWord(int value = 0) : m_value(value) {}

    TTEStateWord(const TTEStateWord&) = delete;
    TTEStateWord& operator=(const TTEStateWord&) = delete;

    int load() const { return m_value.load(); }
    operator int() const { return load(); }

    // The word itself, for readers that only load it (the VL records).
    std::atomic<int>* atomicWord() { return &m_value; }

    void store(int value) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_value.store(value);
            ++m_wakes;
        }
        m_cv.notify_all();
    }
    TTEStateWord& operator=(int value) {
        store(value);
        return *this;
    }

    // Stores `desired` only while the word still holds `expected`.
    bool compareExchange(int expected, int desired) {
        bool swapped;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            swapped = m_value.compare_exchange_strong(expected, desired);
            if (swapped) ++m_wakes;
        }
        if (swapped) m_cv.notify_all();
        return swapped;
    }

    // Stores `value` unless the word holds `keep`. True when it stored.
    bool storeUnless(int keep, int value) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_value.load() == keep) return false;
            m_value.store(value);
            ++m_wakes;
        }
        m_cv.notify_all();
        return true;
    }

    // Wakes every sleeper without changing the word.
    void wake() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_wakes;
        }
        m_cv.notify_all();
    }

    // Counts stores and wake() calls; take it before reading the state that
    // decides a sleep, so that nothing stored after that read is slept over.
    unsigned long wakeCount() const { return m_wakes.load(); }

    // Sleeps until `deadline` unless the word has been stored or wake() called
    // since wakeCount() returned `seenWakes`. Returns the word as it then is.
    int sleepUntil(Clock::time_point deadline, unsigned long seenWakes) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_until(lock, deadline, [&] { return m_wakes.load() != seenWakes; });
        return m_value.load();
    }

    // Sleeps until `deadline` unless the word differs from `seen` (also before
    // the sleep begins). Returns the word as it then is.
    int sleepWhileEquals(int seen, Clock::time_point deadline) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_until(lock, deadline, [&] { return m_value.load() != seen; });
        return m_value.load();
    }

    template <typename Rep, typename Period>
    int sleepWhileEquals(int seen, std::chrono::duration<Rep, Period> d) const {
        return sleepWhileEquals(seen, Clock::now() + d);
    }

private:
    std::atomic<int> m_value;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::atomic<unsigned long> m_wakes{0};  // changed only under m_mutex
};

#endif
