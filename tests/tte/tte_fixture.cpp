#include "tte_fixture.h"

#include <QCoreApplication>

#include <dirent.h>

namespace ttetest {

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
    for (int stable = 0, i = 0; stable < 3 && i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = processThreadCount();
        stable = now == last ? stable + 1 : 0;
        last = now;
    }
    return last;
}

namespace {

// The workers' threads run Qt event loops, which need an application object.
class QtApplication : public ::testing::Environment {
public:
    void SetUp() override {
        if (QCoreApplication::instance() == nullptr) m_app = new QCoreApplication(m_argc, m_argv);
    }
    void TearDown() override {
        delete m_app;
        m_app = nullptr;
    }

private:
    int m_argc = 1;
    char m_name[16] = "test_tte";
    char* m_argv[2] = {m_name, nullptr};
    QCoreApplication* m_app = nullptr;
};

const ::testing::Environment* const kQtApplication = ::testing::AddGlobalTestEnvironment(new QtApplication);

}  // namespace

}  // namespace ttetest
