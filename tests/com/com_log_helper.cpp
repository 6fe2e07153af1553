// Runs the logger in situations a test process cannot reach twice:
//   com_log_helper defaults      print the logger's fields, then log before Init
//   com_log_helper exit <base>   Init to <base>, then log from a static
//                                destructor and an atexit handler that both run
//                                after the logger itself was destroyed
//   com_log_helper exitlogging <base> <threads>
//                                Init to <base>, then exit(0) while the
//                                given threads log without pause
//   com_log_helper burst <base> <threads> <lines>
//                                Init to <base>, log from several threads,
//                                then return from main at once
//   com_log_helper flood <base> <threads> <counts> <pad>
//                                log lines of about <pad> bytes from several
//                                threads without pause until
//                                killed; after each call a thread stores how
//                                many of its MSG lines (and of its ERR lines)
//                                have returned in the file <counts>
//   com_log_helper fsize <base> <limit>
//                                log while the file may not grow past <limit>
//                                bytes (a full disk), then lift the limit and
//                                log until the file reports the lines it missed
//   com_log_helper time <base>   log one line also to standard output, with
//                                the time before and after it
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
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
    if (argc >= 4 && std::strcmp(argv[1], "exitlogging") == 0) {
        common::Logger::Instance()->Init(argv[2], 2, 1 << 30, 2);
        const int threads = std::atoi(argv[3]);
        std::atomic<int> running{0};
        for (int t = 0; t < threads; ++t)
            std::thread([t, &running] {
                running.fetch_add(1);
                for (int n = 0;; ++n) {
                    LOG_MSG("logging through exit t%d n%d", t, n);
                    if (n % 64 == 0) LOG_ERR("logging through exit t%d n%d", t, n);
                }
            }).detach();
        while (running.load() < threads) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::exit(0);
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
    if (argc >= 6 && std::strcmp(argv[1], "flood") == 0) {
        common::Logger::Instance()->Init(argv[2], 2, 1 << 30, 2);
        const int threads = std::atoi(argv[3]);
        const int fd = open(argv[4], O_RDWR | O_CREAT | O_TRUNC, 0600);
        const size_t bytes = sizeof(uint64_t) * 2 * static_cast<size_t>(threads);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) return 3;
        void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mem == MAP_FAILED) return 3;
        // [2t]: MSG lines of thread t whose call returned; [2t+1]: its ERR lines.
        auto* counts = static_cast<std::atomic<uint64_t>*>(mem);
        const std::string pad(static_cast<size_t>(std::atoi(argv[5])), 'f');
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([t, counts, &pad] {
                for (uint64_t n = 0;; ++n) {
                    LOG_MSG("flood t%d n%010llu %s", t, static_cast<unsigned long long>(n), pad.c_str());
                    counts[2 * t].store(n + 1, std::memory_order_release);
                    if (n % 4096 == 0) {
                        LOG_ERR("flood t%d e%010llu", t, static_cast<unsigned long long>(n / 4096));
                        counts[2 * t + 1].store(n / 4096 + 1, std::memory_order_release);
                    }
                }
            });
        for (auto& w : workers) w.join();
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "fsize") == 0) {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
        struct rlimit limit;
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t unlimited = limit.rlim_cur;
        limit.rlim_cur = static_cast<rlim_t>(std::atoll(argv[3]));
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        common::Logger::Instance()->Init(argv[2], 2, 1 << 30, 2);
        const std::string pad(97, 'p');
        for (int n = 0; n < 300; ++n) LOG_MSG("before %d %s", n, pad.c_str());
        LOG_ERR("full disk %d", 1);
        common::Logger::Instance()->Flush();
        limit.rlim_cur = unlimited;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        const std::string file = std::string(argv[2]) + ".log";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
            LOG_MSG("after %d", n);
            common::Logger::Instance()->Flush();
            std::ifstream in(file);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find("could not be written") != std::string::npos) {
                LOG_MSG("after done");
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 4;
    }
    if (argc >= 3 && std::strcmp(argv[1], "time") == 0) {
        common::Logger::Instance()->Init(argv[2], 2, 1 << 20, 2);
        // The clock the lines read: time() reads a coarser one, which may
        // still show the last second for a few milliseconds into the next.
        const auto now = [] {
            return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
        };
        std::printf("before=%lld\n", now());
        std::fflush(stdout);
        common::Logger::Instance()->SetConsoleShow(true);
        LOG_MSG("time probe");
        common::Logger::Instance()->SetConsoleShow(false);
        std::fflush(stdout);
        std::printf("after=%lld\n", now());
        return 0;
    }
    std::fprintf(stderr, "usage: com_log_helper defaults | exit <base> | burst <base> <threads> <lines> | "
                         "flood <base> <threads> <counts> <pad> | fsize <base> <limit> | time <base>\n");
    return 2;
}
