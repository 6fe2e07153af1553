// A state word shared between a sender's control loop and its VL threads.
#ifndef TTE_TTESTATEWORD_H
#define TTE_TTESTATEWORD_H

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <mutex>

// One int word read and written whole by several threads. A thread can sleep
// until a deadline or until the word changes, whichever comes first, so that
// pause, stop and new data take effect at once instead of after a period.
//
// The VL threads' sleeps (sleepWhileEquals) wait on the word itself and take
// no lock: the threads of one card share the word and mostly share their
// deadlines too, and waking through one mutex would make each wait for the
// others to take and let go of it in turn, every period. Stores wake both
// kinds of sleeper.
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
        wakeWordSleepers();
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
        if (swapped) {
            m_cv.notify_all();
            wakeWordSleepers();
        }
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
        wakeWordSleepers();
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
        const auto since = deadline.time_since_epoch();
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
        timespec until{};
        until.tv_sec = static_cast<time_t>(secs.count());
        until.tv_nsec =
            static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
        if (until.tv_sec < 0) until = timespec{};
        for (;;) {
            const int now = m_value.load();
            if (now != seen) return now;
            // The kernel sleeps only while the word still holds `seen`, so a
            // store between the load above and the sleep is never slept over.
            // The deadline is absolute on the monotonic clock (steady_clock's).
            const long rc = ::syscall(SYS_futex, wordAddress(), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen,
                                      &until, nullptr, FUTEX_BITSET_MATCH_ANY);
            if (rc != 0 && errno == ETIMEDOUT) return m_value.load();
            // Woken, the word already changed, or a signal: look again.
        }
    }

    template <typename Rep, typename Period>
    int sleepWhileEquals(int seen, std::chrono::duration<Rep, Period> d) const {
        return sleepWhileEquals(seen, Clock::now() + d);
    }

private:
    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
                  "the kernel waits on the word as a plain int");
    int* wordAddress() const { return reinterpret_cast<int*>(const_cast<std::atomic<int>*>(&m_value)); }
    void wakeWordSleepers() {
        ::syscall(SYS_futex, wordAddress(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

    std::atomic<int> m_value;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::atomic<unsigned long> m_wakes{0};  // changed only under m_mutex
};

#endif
