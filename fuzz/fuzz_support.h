// What every service fuzzer shares: a scratch directory of its own and a logger
// that writes the ERR lines (so their arguments are evaluated) into a small
// rotating file there instead of flooding standard error.
#ifndef FUZZ_FUZZ_SUPPORT_H
#define FUZZ_FUZZ_SUPPORT_H

#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "com/log.h"

namespace fuzzsupport {

// Made once per process under $TMPDIR; left behind for a look after a crash.
inline const std::string& scratchDir() {
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kalvor-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        return pattern;
    }();
    return dir;
}

inline void quietMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

// ERR lines only, 1 MiB per file, two files; Qt's debug output dropped.
inline void quietLogging() {
    static const bool done = [] {
        const std::string base = scratchDir() + "/log/fuzz";
        common::Logger::Instance()->Init(base.c_str(), 1, 1 << 20, 2);
        common::Logger::Instance()->m_isShow = false;
        qInstallMessageHandler(quietMessages);
        return true;
    }();
    (void)done;
}

}  // namespace fuzzsupport

#endif
