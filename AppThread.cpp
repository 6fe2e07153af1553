#include "AppThread.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>

#include <chrono>
#include <thread>

#include "com/log.h"

namespace {
// Longest wait for a running loop to leave exec() after it was asked to.
constexpr auto kLoopExitWait = std::chrono::seconds(10);

// Never destroyed: a loop may be asked to exit while the process exits.
std::mutex& exitPostMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
}  // namespace

AppThread::AppThread(QObject* parent) : QThread(parent) {}

AppThread::~AppThread() {
    if (m_pApp.load() != nullptr) exitLoop();
    // Joined even when it has already ended: run(1)'s thread ends at once,
    // and only the join orders its last steps before this release.
    wait();
}

void AppThread::init() {
    if (QCoreApplication* existing = QCoreApplication::instance()) {
        m_pApp.store(existing);
        return;
    }
    m_arg0 = (QDir::currentPath() + QStringLiteral("/Kalvor.so")).toUtf8();
    m_argv[0] = m_arg0.data();
    m_argv[1] = nullptr;
    m_pApp.store(new QCoreApplication(m_argc, m_argv));
    m_ownsApp.store(true);
}

void AppThread::run() {
    QCoreApplication* app = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_loopMutex);
        app = m_pApp.load();
        if (app != nullptr && app->thread() == QThread::currentThread())
            m_running.store(true, std::memory_order_release);
        else if (app != nullptr)
            rs = -1;  // what exec() answers off the application's thread
    }
    if (loopRunning()) {
        // An exit asked for from here on is posted to the loop and ends it as
        // soon as it runs.
        rs = QCoreApplication::exec();
        m_running.store(false, std::memory_order_release);
    }
    m_stop.store(true, std::memory_order_release);
}

void AppThread::exitLoop(bool forget) {
    QCoreApplication* app = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_loopMutex);
        app = m_pApp.load();
        if (forget) m_pApp.store(nullptr);
        if (app == nullptr || !loopRunning()) return;
        // Posted under exitPostMutex, which the call takes before anything
        // else: the loop's thread is then ordered after the whole post
        // (ThreadSanitizer cannot see Qt's event-queue lock). The call
        // captures nothing, so it reads nothing of the post before that.
        std::lock_guard<std::mutex> posting(exitPostMutex());
        QMetaObject::invokeMethod(
            app,
            [] {
                { std::lock_guard<std::mutex> posted(exitPostMutex()); }
                QCoreApplication::quit();
            },
            Qt::QueuedConnection);
    }
    // The loop's own thread (a slot of the loop shutting the service down)
    // cannot wait for the loop: it ends once that slot returns.
    if (app->thread() == QThread::currentThread()) return;
    const auto deadline = std::chrono::steady_clock::now() + kLoopExitWait;
    while (loopRunning()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            LOG_ERR("application event loop did not end within %lld s",
                    static_cast<long long>(kLoopExitWait.count()));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
