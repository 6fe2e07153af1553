#include "com/LogRepeatLimit.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

#include "com/ThreadStart.h"

namespace common {

using Clock = std::chrono::steady_clock;

// Every limit of the process, and the thread that writes their counts when
// due. Never destroyed: sites log, and limits are made and destroyed, during
// exit.
//
// Lock order: `mutex` (the list) before a limit's m_mutex. `sweepMutex` is
// never held while either of them is taken, nor the other way round, and no
// log line is written under the list's or a limit's mutex.
struct LogRepeatLimitList {
    struct Sweeper {
        std::thread thread;
        bool stop = false;  // under sweepMutex
    };
    struct Due {
        LogSite site;
        uint64_t count;
    };

    std::mutex mutex;
    LogRepeatLimit* head = nullptr;

    std::mutex sweepMutex;
    std::condition_variable wake;
    Sweeper* sweeper = nullptr;
    uint64_t wakes = 0;   // limits that began to hold a count
    bool closed = false;  // the process ends: no thread is started any more
    Clock::time_point retryAt{};

    static LogRepeatLimitList& get() {
        static LogRepeatLimitList* list = [] {
            auto* l = new LogRepeatLimitList;
            pthread_atfork(forkPrepare, forkParent, forkChild);
            return l;
        }();
        return *list;
    }

    void add(LogRepeatLimit* limit) {
        std::lock_guard<std::mutex> lock(mutex);
        limit->m_next = head;
        if (head != nullptr) head->m_prev = limit;
        head = limit;
    }

    void remove(LogRepeatLimit* limit) {
        std::lock_guard<std::mutex> lock(mutex);
        if (limit->m_prev != nullptr)
            limit->m_prev->m_next = limit->m_next;
        else
            head = limit->m_next;
        if (limit->m_next != nullptr) limit->m_next->m_prev = limit->m_prev;
        limit->m_prev = limit->m_next = nullptr;
    }

    // A limit holds a count now where it held none: the sweeper is to look at
    // it when it is due. Started here at the first such count.
    void pendingAdded() {
        std::lock_guard<std::mutex> lock(sweepMutex);
        ++wakes;
        if (sweeper == nullptr && !closed && Clock::now() >= retryAt) {
            // Joins the thread when the process ends or the library is unloaded.
            static struct AtExit {
                ~AtExit() { get().close(); }
            } atExit;
            auto* s = new Sweeper;
            if (startThread(s->thread, "log-counts", [this, s] { run(s); })) {
                sweeper = s;
            } else {
                delete s;
                retryAt = Clock::now() + LogRepeatLimit::kInterval;
            }
        }
        wake.notify_all();
    }

    void run(Sweeper* self) {
        std::unique_lock<std::mutex> lock(sweepMutex);
        while (!self->stop) {
            const uint64_t seen = wakes;
            lock.unlock();
            const Clock::time_point next = sweep(false);
            lock.lock();
            const auto woken = [&] { return self->stop || wakes != seen; };
            if (next == Clock::time_point::max())
                wake.wait(lock, woken);
            else
                wake.wait_until(lock, next, woken);
        }
    }

    void stopSweeper() {
        Sweeper* s = nullptr;
        {
            std::lock_guard<std::mutex> lock(sweepMutex);
            s = sweeper;
            sweeper = nullptr;
            if (s != nullptr) s->stop = true;
            wake.notify_all();
        }
        if (s == nullptr) return;
        s->thread.join();  // never called on the sweeper itself: it writes lines only
        delete s;
    }

    // The process ends (or the library goes): the thread is joined and what
    // the limits hold is written, as at a stop.
    void close() {
        {
            std::lock_guard<std::mutex> lock(sweepMutex);
            closed = true;
        }
        stopSweeper();
        sweep(true);
    }

    // Writes the counts that are due (all of them with `all`); the time the
    // next one falls due, or max.
    Clock::time_point sweep(bool all) {
        std::vector<Due> due;
        Clock::time_point next = Clock::time_point::max();
        {
            const Clock::time_point now = Clock::now();
            std::lock_guard<std::mutex> lock(mutex);
            for (LogRepeatLimit* l = head; l != nullptr; l = l->m_next) {
                Due d{};
                std::lock_guard<std::mutex> limitLock(l->m_mutex);
                if (l->takeDue(now, all, d.site, d.count, &next)) due.push_back(d);
            }
        }
        for (const Due& d : due) write(d.site, d.count);
        return next;
    }

    static void write(const LogSite& site, uint64_t count) {
        if (!logLevelPasses(site.level)) return;
        const auto n = static_cast<unsigned long long>(count);
        if (site.level <= 1)
            Logger::Instance()->LogMsg(1, "[%s:%d][%s] ERR: \"%s\" (%llu more like this left out)", site.file,
                                       site.line, site.function, site.format, n);
        else
            Logger::Instance()->LogMsg(2, "[%s:%d][%s] MSG: \"%s\" (%llu more like this left out)", site.file,
                                       site.line, site.function, site.format, n);
    }

    // A child of fork() has none of the parent's threads: it starts its own
    // sweeper when it needs one, and never joins the parent's.
    static void forkPrepare() {
        LogRepeatLimitList& l = get();
        l.sweepMutex.lock();
        l.mutex.lock();
    }
    static void forkParent() {
        LogRepeatLimitList& l = get();
        l.mutex.unlock();
        l.sweepMutex.unlock();
    }
    static void forkChild() {
        LogRepeatLimitList& l = get();
        l.sweeper = nullptr;  // the parent's: left as it is
        l.mutex.unlock();
        l.sweepMutex.unlock();
    }
};

LogRepeatLimit::LogRepeatLimit() : LogRepeatLimit(kInterval) {}

LogRepeatLimit::LogRepeatLimit(std::chrono::milliseconds interval) : m_interval(interval) {
    LogRepeatLimitList::get().add(this);
}

LogRepeatLimit::~LogRepeatLimit() {
    LogRepeatLimitList::get().remove(this);
    LogSite site{};
    uint64_t count = 0;
    bool due = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        due = takeDue(Clock::now(), true, site, count, nullptr);
    }
    if (due) LogRepeatLimitList::write(site, count);
}

bool LogRepeatLimit::admit(uint64_t& leftOut, const LogSite* site) {
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_occurrences;
        if (site != nullptr) m_site = site;
        if (m_occurrences <= kFreeLines || now - m_lastWritten >= m_interval) {
            leftOut = m_leftOut;
            m_leftOut = 0;
            m_lastWritten = now;
            return true;
        }
        if (m_leftOut++ != 0) return false;
    }
    LogRepeatLimitList::get().pendingAdded();
    return false;
}

bool LogRepeatLimit::admitEvents(uint64_t events, uint64_t& pending) {
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool first = m_occurrences++ == 0;
        const uint64_t before = m_leftOut;
        m_leftOut += events;
        if (first || now - m_lastWritten >= m_interval) {
            pending = m_leftOut;
            m_leftOut = 0;
            m_lastWritten = now;
            return true;
        }
        if (before != 0 || m_leftOut == 0) return false;
    }
    LogRepeatLimitList::get().pendingAdded();
    return false;
}

void LogRepeatLimit::noteSite(const LogSite& site) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_site = &site;
}

uint64_t LogRepeatLimit::occurrences() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_occurrences;
}

uint64_t LogRepeatLimit::unreported() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_leftOut;
}

uint64_t LogRepeatLimit::takeUnreported() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t n = m_leftOut;
    m_leftOut = 0;
    return n;
}

void LogRepeatLimit::reportAll() {
    LogRepeatLimitList& list = LogRepeatLimitList::get();
    list.stopSweeper();
    list.sweep(true);
}

bool LogRepeatLimit::takeDue(Clock::time_point now, bool all, LogSite& site, uint64_t& count,
                             Clock::time_point* nextDue) {
    if (m_leftOut == 0 || m_site == nullptr) return false;
    if (!all && now - m_lastWritten < m_interval) {
        if (nextDue != nullptr) *nextDue = std::min(*nextDue, m_lastWritten + m_interval);
        return false;
    }
    site = *m_site;
    count = m_leftOut;
    m_leftOut = 0;
    m_lastWritten = now;
    return true;
}

}  // namespace common
