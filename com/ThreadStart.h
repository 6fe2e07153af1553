// The one way the service, its workbook reader and its workers start threads.
// A thread the system will not make (a pids limit, no memory for its stack)
// leaves one ERR line naming it and a false result; the caller then works
// without it or fails its own start cleanly. Nothing here throws, so a failed
// start can never reach std::terminate.
//
// Header-only, so that the workbook reader, which links no service layer,
// starts its threads the same way.
#ifndef COM_THREADSTART_H
#define COM_THREADSTART_H

#include <pthread.h>

#include <QThread>

#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "com/log.h"

namespace common {

namespace thread_start_detail {

struct Faults {
    std::mutex mutex;
    std::vector<std::string> prefixes;  // names starting so are refused
    unsigned long refused = 0;          // starts refused for a test so far
};

inline Faults& faults() {
    static Faults* f = new Faults;  // never destroyed: threads may start during exit
    return *f;
}

inline bool refusedForTests(const char* name) {
    Faults& f = faults();
    std::lock_guard<std::mutex> lock(f.mutex);
    for (const std::string& prefix : f.prefixes)
        if (std::string(name).compare(0, prefix.size(), prefix) == 0) {
            ++f.refused;
            return true;
        }
    return false;
}

inline void logRefused(const char* name, const char* why) {
    LOG_ERR("thread %s could not be started: %s", name, why);
}

}  // namespace thread_start_detail

// Tests: from now on every start of a thread whose name begins with `prefix`
// fails as it does when the system is out of threads. Any thread.
inline void failThreadStartsForTests(const std::string& prefix) {
    thread_start_detail::Faults& f = thread_start_detail::faults();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.prefixes.push_back(prefix);
}

// Tests: starts succeed again; the number refused since the last call.
inline unsigned long clearThreadStartFaultsForTests() {
    thread_start_detail::Faults& f = thread_start_detail::faults();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.prefixes.clear();
    const unsigned long refused = f.refused;
    f.refused = 0;
    return refused;
}

// Runs `body` on a new std::thread named `name` (the kernel keeps 15
// characters). False, with the ERR line, when the thread could not be made;
// `thread` is then left as it was (not joinable if it was not). Any thread.
template <typename Body>
bool startThread(std::thread& thread, const char* name, Body&& body) {
    if (thread_start_detail::refusedForTests(name)) {
        thread_start_detail::logRefused(name, "Resource temporarily unavailable (refused for a test)");
        return false;
    }
    try {
        thread = std::thread([name, body = std::forward<Body>(body)]() mutable {
            pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
            body();
        });
        return true;
    } catch (const std::system_error& e) {
        thread_start_detail::logRefused(name, e.what());
    } catch (const std::bad_alloc&) {
        thread_start_detail::logRefused(name, "out of memory");
    }
    return false;
}

// Starts `thread` (its run() or its event loop) named `name`. False, with the
// ERR line, when the system would not make it: Qt then leaves it neither
// running nor finished, and no finished() will ever come from it, so the
// caller must not wait for it. Any thread but `thread`'s own.
inline bool startQThread(QThread& thread, const char* name,
                         QThread::Priority priority = QThread::InheritPriority) {
    if (thread_start_detail::refusedForTests(name)) {
        thread_start_detail::logRefused(name, "Resource temporarily unavailable (refused for a test)");
        return false;
    }
    // Qt names the system thread after the object.
    if (thread.objectName().isEmpty()) thread.setObjectName(QString::fromLatin1(name).left(15));
    try {
        thread.start(priority);
    } catch (const std::bad_alloc&) {
        thread_start_detail::logRefused(name, "out of memory");
        return false;
    }
    if (thread.isRunning() || thread.isFinished()) return true;
    thread_start_detail::logRefused(name, "the system made no thread");
    return false;
}

}  // namespace common

#endif
