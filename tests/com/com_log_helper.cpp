// Runs the logger in situations a test process cannot reach twice:
//   com_log_helper defaults      print the logger's fields, then log before Init
//   com_log_helper exit <base>   Init to <base>, then log from a static
//                                destructor and an atexit handler that both run
//                                after the logger itself was destroyed
//   com_log_helper burst <base> <threads> <lines>
//                                Init to <base>, log from several threads,
//                                then return from main at once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "com/log.h"

namespace {

struct LogsWhenDestroyed {
    ~LogsWhenDestroyed() { LOG_MSG("logged from a static destructor"); }
};

void logAtExit() {
    LOG_ERR("logged from an atexit handler %d", 5);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "defaults") == 0) {
        common_util::CTLog* log = common::Logger::Instance();
        std::printf("name=[%s] level=%d online=%d size=%d num=%d ready=%d show=%d\n", log->m_sLogName.c_str(),
                    log->m_iLevel, log->m_iOnLineLevel, log->m_iMaxLogSize, log->m_iMaxLogNum, log->m_isReady,
                    log->m_isShow ? 1 : 0);
        std::fflush(stdout);
        LOG_MSG("before init %d", 42);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) {
        // Both registered before the logger exists, so both run after it is gone.
        static LogsWhenDestroyed late;
        std::atexit(logAtExit);
        common::Logger::Instance()->Init(argv[2], 2, 1 << 20, 2);
        LOG_MSG("logged while running");
        return 0;
    }
    if (argc >= 5 && std::strcmp(argv[1], "burst") == 0) {
        common::Logger::Instance()->Init(argv[2], 2, 1 << 30, 2);
        const int threads = std::atoi(argv[3]);
        const int lines = std::atoi(argv[4]);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([t, lines] {
                for (int n = 0; n < lines; ++n) LOG_MSG("burst t%d n%d", t, n);
            });
        for (auto& w : workers) w.join();
        LOG_MSG("burst done");
        return 0;
    }
    std::fprintf(stderr, "usage: com_log_helper defaults | exit <base> | burst <base> <threads> <lines>\n");
    return 2;
}
