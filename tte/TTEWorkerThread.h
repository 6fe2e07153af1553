// A QThread that runs one worker object from its started() signal.
#ifndef TTE_TTEWORKERTHREAD_H
#define TTE_TTEWORKERTHREAD_H

#include <QObject>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "com/ThreadStart.h"

// Owns the QThread. Its end is handed over with a std::mutex handshake as the
// thread's last act, so that the owner, once join() returns, may release what
// the thread used (Qt's own wait is invisible to the thread sanitizer). A
// thread the system would not make is never waited for; it is started through
// the one seam, which names it in its ERR line.
class TTEWorkerThread {
public:
    explicit TTEWorkerThread(std::string name = "tte-worker")
        : m_name(std::move(name)), m_thread(new QThread()), m_exit(std::make_shared<Exit>()) {
        if (const unsigned size = stackSizeForTests().load()) m_thread->setStackSize(size);
    }
    // Quits and joins a thread still running.
    ~TTEWorkerThread() {
        quit();
        join();
        delete m_thread;
    }

    TTEWorkerThread(const TTEWorkerThread&) = delete;
    TTEWorkerThread& operator=(const TTEWorkerThread&) = delete;

    // Moves `worker` to the thread and starts it; `entry` runs there first.
    // `onFinish` runs on the thread itself as it ends (e.g. to stop timers).
    // False when the entry could not be connected: the thread still starts.
    // Whether it did is started().
    template <typename T>
    bool start(T* worker, void (T::*entry)(), std::function<void()> onFinish = {},
               QThread::Priority priority = QThread::InheritPriority) {
        const bool connected =
            static_cast<bool>(QObject::connect(m_thread, &QThread::started, worker, entry));
        if (onFinish)
            QObject::connect(m_thread, &QThread::finished, m_thread, onFinish, Qt::DirectConnection);
        std::shared_ptr<Exit> exit = m_exit;
        QObject::connect(
            m_thread, &QThread::finished, m_thread,
            [exit] {
                std::lock_guard<std::mutex> lock(exit->mutex);
                exit->done = true;
                exit->cv.notify_all();
            },
            Qt::DirectConnection);
        worker->moveToThread(m_thread);
        // No finished() will ever come from a thread that was not made.
        m_started = common::startQThread(*m_thread, m_name.c_str(), priority);
        return connected;
    }

    // Whether the last start() made the thread.
    bool started() const { return m_started; }

    void quit() { m_thread->quit(); }

    // Waits until the thread has ended. Not from the thread itself.
    void join() {
        if (!m_started) return;
        m_thread->wait();
        std::unique_lock<std::mutex> lock(m_exit->mutex);
        m_exit->cv.wait(lock, [this] { return m_exit->done; });
    }

    QThread* thread() const { return m_thread; }

    // Stack size of the threads made from now on; 0 leaves the system's. A
    // size the system refuses makes every start fail, as when it is out of
    // threads. For tests.
    static void setStackSizeForTests(unsigned bytes) { stackSizeForTests().store(bytes); }

private:
    static std::atomic<unsigned>& stackSizeForTests() {
        static std::atomic<unsigned> size{0};
        return size;
    }

    struct Exit {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    const std::string m_name;
    QThread* m_thread;
    std::shared_ptr<Exit> m_exit;
    bool m_started = false;
};

#endif
