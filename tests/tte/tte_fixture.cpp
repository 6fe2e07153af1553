/*
 * Counts and lists this process's threads through /proc/self/task, finds the ones started between
 * two snapshots, and reads one thread's CPU time and context switches. A file-local gtest
 * environment creates a QCoreApplication before the first test if none exists yet, and deletes it
 * afterwards.
 */
#include "tte_fixture.h"

#include <QCoreApplication>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace ttetest {

// One entry per thread; names starting with '.' are skipped. A directory that cannot be opened
// gives 0.
int processThreadCount() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

int settledThreadCount() {
    int last = processThreadCount();
    // Samples every 20 ms until three samples in a row equal the one before, or gives up after 100
    // samples (about 2 s); either way it returns the last sample.
    for (int stable = 0, i = 0; stable < 3 && i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = processThreadCount();
        stable = now == last ? stable + 1 : 0;
        last = now;
    }
    return last;
}

std::set<int> threadIds() {
    std::set<int> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        // Each entry's name is the thread id, parsed with atoi.
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
        closedir(dir);
    }
    return ids;
}

std::vector<int> newThreads(const std::set<int>& before, const std::set<int>& after) {
    std::vector<int> out;
    for (int id : after)
        if (before.count(id) == 0) out.push_back(id);
    return out;
}

ThreadUsage threadUsage(int tid) {
    ThreadUsage u;
    const std::string dir = "/proc/self/task/" + std::to_string(tid) + "/";
    std::ifstream status(dir + "status");
    std::string line;
    while (std::getline(status, line)) {
        // Set on any line read, so a thread that has already exited leaves ok false.
        u.ok = true;
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            u.voluntary = std::stoull(line.substr(line.find(':') + 1));
        else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            u.involuntary = std::stoull(line.substr(line.find(':') + 1));
    }
    std::ifstream schedstat(dir + "schedstat");
    // The first field of schedstat is the thread's time on the CPU in nanoseconds.
    if (!(schedstat >> u.cpuNs)) {
        // Without scheduler statistics: user and system time in clock ticks.
        std::ifstream stat(dir + "stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name in parentheses may hold spaces, so parsing starts after the last ')';
        // skipping ") " begins at field 3, and fields 14 and 15 are utime and stime.
        std::istringstream rest(all.substr(all.rfind(')') + 2));
        std::string field;
        uint64_t utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        // Ticks to nanoseconds: at 100 ticks a second each tick is 10,000,000 ns, so 25 ticks give
        // 250,000,000 ns.
        u.cpuNs = (utime + stime) * (1000000000ull / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)));
    }
    return u;
}

namespace {

// The workers' threads run Qt event loops, which need an application object.
class QtApplication : public ::testing::Environment {
public:
    void SetUp() override {
        // Made only when no application exists, so TearDown deletes only one that this environment
        // created.
        if (QCoreApplication::instance() == nullptr) m_app = new QCoreApplication(m_argc, m_argv);
    }
    void TearDown() override {
        delete m_app;
        m_app = nullptr;
    }

private:
    int m_argc = 1;
    // QCoreApplication keeps argc and argv, so they live as members for the application's whole
    // life.
    char m_name[16] = "test_tte";
    char* m_argv[2] = {m_name, nullptr};
    QCoreApplication* m_app = nullptr;
};

// Registered during static initialisation, so gtest runs SetUp before any test; gtest owns the
// environment from here on.
const ::testing::Environment* const kQtApplication = ::testing::AddGlobalTestEnvironment(new QtApplication);

}  // namespace

}  // namespace ttetest
