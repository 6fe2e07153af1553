// One limit for log lines that can repeat per frame, per message or per row.
// The first few lines of a site are written as they are; after that a site
// writes at most one line per interval, and that line carries the count of
// lines left out since the last one written, so nothing is lost from the
// count. ERR lines stay synchronous: what is limited is how many there are.
//
// A count must not wait for a later line that may never come: every limit is
// on one process-wide list, and a small thread of its own (started at the
// first line left out) writes the count of each limit whose interval has
// passed since its last line:
//   [file:line][function] ERR: "<format of the site>" (N more like this left out)
// The quoted format tells such a line from one of the site's own. A limit
// that is destroyed writes what it still holds, and reportAll() (the
// service's stop) writes every count at once.
#ifndef COM_LOGREPEATLIMIT_H
#define COM_LOGREPEATLIMIT_H

#include <chrono>
#include <cstdint>
#include <mutex>

#include "com/log.h"

namespace common {

// Where a limited line comes from; static storage only (literals, __func__),
// so that a count written later never points at freed text.
struct LogSite {
    const char* file;
    int line;
    const char* function;
    const char* format;
    int level;  // 1 ERR, 2 MSG
};

// One site's state (or that of a few sites sharing it). Any thread.
class LogRepeatLimit {
public:
    // Lines written as they are before the limit applies.
    static constexpr uint64_t kFreeLines = 5;
    static constexpr std::chrono::milliseconds kInterval{1000};

    LogRepeatLimit();
    explicit LogRepeatLimit(std::chrono::milliseconds interval);
    // Writes the count it still holds, then leaves the list.
    ~LogRepeatLimit();
    LogRepeatLimit(const LogRepeatLimit&) = delete;
    LogRepeatLimit& operator=(const LogRepeatLimit&) = delete;

    // Counts one occurrence of `site`. True when its line is to be written
    // now; `leftOut` is then the number of lines left out since the last
    // written. No allocation and no lock but the limit's own on the way out.
    bool admit(uint64_t& leftOut, const LogSite* site = nullptr);

    // For a site that writes its own count: `events` happened at once. True
    // for the first call, then at most once per interval; `pending` is then
    // the events since the last line written, these included.
    bool admitEvents(uint64_t events, uint64_t& pending);

    // The line that the caller writes after admitEvents() comes from `site`:
    // a count left over names it.
    void noteSite(const LogSite& site);

    // Occurrences counted so far, written or not.
    uint64_t occurrences() const;

    // Lines left out and not yet reported by a later line.
    uint64_t unreported() const;

    // The lines left out, which the caller reports itself from now on.
    uint64_t takeUnreported();

    // Writes the count of every limit that holds one, due or not, and stops
    // the thread that writes them when due (it starts again at the next line
    // left out). Any thread but that one; the service's stop calls it.
    static void reportAll();

private:
    friend struct LogRepeatLimitList;

    // Called with m_mutex held: the count line to write now, if any.
    bool takeDue(std::chrono::steady_clock::time_point now, bool all, LogSite& site, uint64_t& count,
                 std::chrono::steady_clock::time_point* nextDue);

    const std::chrono::steady_clock::duration m_interval;
    mutable std::mutex m_mutex;
    uint64_t m_occurrences = 0;
    uint64_t m_leftOut = 0;
    const LogSite* m_site = nullptr;
    std::chrono::steady_clock::time_point m_lastWritten{};
    // The process-wide list, guarded by its own mutex (taken before m_mutex).
    LogRepeatLimit* m_prev = nullptr;
    LogRepeatLimit* m_next = nullptr;
};

}  // namespace common

// A log line through `limit` (a LogRepeatLimit that lives as long as the site
// repeats, e.g. one per card). A line after some were left out ends with
// " (N more like this left out)".
#define KALVOR_LOG_LIMITED_BY(limit, level, word, fmt, ...)                                               \
    do {                                                                                                  \
        if (::common::logLevelPasses(level)) {                                                            \
            static const ::common::LogSite kalvorLimitedSite_{::common::sourceBasename(__FILE__), __LINE__, \
                                                              __func__, fmt, level};                      \
            uint64_t kalvorLeftOut_ = 0;                                                                  \
            if ((limit).admit(kalvorLeftOut_, &kalvorLimitedSite_)) {                                     \
                if (kalvorLeftOut_ == 0)                                                                  \
                    KALVOR_LOG_AT(level, word, fmt, ##__VA_ARGS__);                                       \
                else                                                                                      \
                    KALVOR_LOG_AT(level, word, fmt " (%llu more like this left out)", ##__VA_ARGS__,      \
                                  static_cast<unsigned long long>(kalvorLeftOut_));                      \
            }                                                                                             \
        }                                                                                                 \
    } while (0)

#define LOG_ERR_LIMITED_BY(limit, fmt, ...) KALVOR_LOG_LIMITED_BY(limit, 1, "ERR", fmt, ##__VA_ARGS__)
#define LOG_MSG_LIMITED_BY(limit, fmt, ...) KALVOR_LOG_LIMITED_BY(limit, 2, "MSG", fmt, ##__VA_ARGS__)

// The same with one limit for the site, shared by every caller of it.
#define KALVOR_LOG_LIMITED(level, word, fmt, ...)                                                         \
    do {                                                                                                  \
        /* never destroyed: a site may log during exit */                                               \
        static ::common::LogRepeatLimit& kalvorSiteLimit_ = *new ::common::LogRepeatLimit;               \
        KALVOR_LOG_LIMITED_BY(kalvorSiteLimit_, level, word, fmt, ##__VA_ARGS__);                         \
    } while (0)

#define LOG_ERR_LIMITED(fmt, ...) KALVOR_LOG_LIMITED(1, "ERR", fmt, ##__VA_ARGS__)
#define LOG_MSG_LIMITED(fmt, ...) KALVOR_LOG_LIMITED(2, "MSG", fmt, ##__VA_ARGS__)

// A line of a site that keeps its own count (admitEvents() said it is due):
// written as LOG_ERR/LOG_MSG write it, and `limit` notes the site so that a
// count left over names it.
#define KALVOR_LOG_NOTED_BY(limit, level, word, fmt, ...)                                                  \
    do {                                                                                                  \
        static const ::common::LogSite kalvorNotedSite_{::common::sourceBasename(__FILE__), __LINE__,     \
                                                        __func__, fmt, level};                            \
        (limit).noteSite(kalvorNotedSite_);                                                               \
        KALVOR_LOG_AT(level, word, fmt, ##__VA_ARGS__);                                                   \
    } while (0)

#define LOG_ERR_NOTED_BY(limit, fmt, ...) KALVOR_LOG_NOTED_BY(limit, 1, "ERR", fmt, ##__VA_ARGS__)
#define LOG_MSG_NOTED_BY(limit, fmt, ...) KALVOR_LOG_NOTED_BY(limit, 2, "MSG", fmt, ##__VA_ARGS__)

#endif
