// Log sites. Every line goes through the logging singleton with the common
// prefix "[file:line][function] ERR: " (level 1) or "... MSG: " (level 2).
// The level test is inline: a suppressed line calls nothing and evaluates none
// of its arguments.
#ifndef COM_LOG_H
#define COM_LOG_H

#include "com/singletonp.h"
#include "com/tlog.h"

namespace common {

using Logger = CSingleton<common_util::CTLog>;

inline bool logLevelPasses(int level) {
    const int lvl = Logger::Instance()->m_iLevel;
    const int online = Logger::Instance()->m_iOnLineLevel;
    return lvl >= level || (online > 0 && online <= level);
}

// Base name of a source path, computed at compile time from __FILE__.
constexpr const char* sourceBasename(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/') base = p + 1;
    return base;
}

}  // namespace common

#define KALVOR_LOG_AT(level, word, fmt, ...)                                                             \
    do {                                                                                                 \
        if (::common::logLevelPasses(level)) {                                                           \
            constexpr const char* kalvorLogFile_ = ::common::sourceBasename(__FILE__);                  \
            ::common::Logger::Instance()->LogMsg(level, "[%s:%d][%s] " word ": " fmt, kalvorLogFile_,    \
                                                 __LINE__, __func__, ##__VA_ARGS__);                     \
        }                                                                                                \
    } while (0)

// LOG_ERR("es bus not ready") -> "[PCI_DMA_Driver.cpp:120][init_pci] ERR: es bus not ready"
#define LOG_ERR(fmt, ...) KALVOR_LOG_AT(1, "ERR", fmt, ##__VA_ARGS__)
#define LOG_MSG(fmt, ...) KALVOR_LOG_AT(2, "MSG", fmt, ##__VA_ARGS__)

#endif
