// One limit for log lines that can repeat per frame, per message or per row.
// The first few lines of a site are written as they are; after that a site
// writes at most one line per interval, and that line carries the count of
// lines left out since the last one written, so nothing is lost from the
// count. ERR lines stay synchronous: what is limited is how many there are.
#ifndef COM_LOGREPEATLIMIT_H
#define COM_LOGREPEATLIMIT_H

#include <chrono>
#include <cstdint>
#include <mutex>

#include "com/log.h"

namespace common {

// One site's state. Any thread.
class LogRepeatLimit {
public:
    // Lines written as they are before the limit applies.
    static constexpr uint64_t kFreeLines = 5;
    static constexpr std::chrono::milliseconds kInterval{1000};

    LogRepeatLimit() = default;
    explicit LogRepeatLimit(std::chrono::milliseconds interval) : m_interval(interval) {}
    LogRepeatLimit(const LogRepeatLimit&) = delete;
    LogRepeatLimit& operator=(const LogRepeatLimit&) = delete;

    // Counts one occurrence. True when its line is to be written now;
    // `leftOut` is then the number of lines left out since the last written.
    bool admit(uint64_t& leftOut) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_occurrences;
        if (m_occurrences <= kFreeLines || now - m_lastWritten >= m_interval) {
            leftOut = m_leftOut;
            m_leftOut = 0;
            m_lastWritten = now;
            return true;
        }
        ++m_leftOut;
        return false;
    }

    // Occurrences counted so far, written or not.
    uint64_t occurrences() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_occurrences;
    }

    // Lines left out and not yet reported by a later line.
    uint64_t unreported() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_leftOut;
    }

private:
    const std::chrono::steady_clock::duration m_interval = kInterval;
    mutable std::mutex m_mutex;
    uint64_t m_occurrences = 0;
    uint64_t m_leftOut = 0;
    std::chrono::steady_clock::time_point m_lastWritten{};
};

}  // namespace common

// A log line through `limit` (a LogRepeatLimit that lives as long as the site
// repeats, e.g. one per card). A line after some were left out ends with
// " (N more like this left out)".
#define KALVOR_LOG_LIMITED_BY(limit, level, word, fmt, ...)                                               \
    do {                                                                                                  \
        if (::common::logLevelPasses(level)) {                                                            \
            uint64_t kalvorLeftOut_ = 0;                                                                  \
            if ((limit).admit(kalvorLeftOut_)) {                                                          \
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

#endif
