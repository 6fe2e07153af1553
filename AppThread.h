// Holder of the process's Qt application object. The application object is
// made once per process on the thread that first calls Kalvor::run; its event
// loop runs only on that thread (run(2)).
#ifndef APPTHREAD_H
#define APPTHREAD_H

#include <QByteArray>
#include <QThread>

#include <atomic>
#include <mutex>

class QCoreApplication;

class AppThread : public QThread {
    Q_OBJECT
public:
    explicit AppThread(QObject* parent = nullptr);
    // Ends the event loop if it still runs (the same handshake as the
    // service's shut-down), then waits for the thread if it was started.
    ~AppThread() override;

    AppThread(const AppThread&) = delete;
    AppThread& operator=(const AppThread&) = delete;

    // Makes the application object on the calling thread, or adopts the one
    // the host already made: a process has at most one.
    void init();

    // Runs the application's event loop until it is asked to exit, when
    // called on the application object's thread; anywhere else Qt would
    // refuse, so it returns at once.
    void run() override;

    // Asks a running event loop to exit with code 0 (posted to the loop, never
    // called across threads) and, unless the caller is the loop's own thread,
    // waits until run() has returned from it. With forget, the application
    // object is forgotten as well, and a run() that has not entered the loop
    // yet never does. Any thread.
    void exitLoop(bool forget = false);

    // True while run() is inside the event loop. Any thread.
    bool loopRunning() const { return m_running.load(std::memory_order_acquire); }
    // True when init() made the application object (rather than adopting the
    // host's). Any thread after init().
    bool ownsApp() const { return m_ownsApp.load(); }

    std::atomic<bool> m_stop{false};  // run() has returned
    int rs = 0;                       // the event loop's result
    std::atomic<QCoreApplication*> m_pApp{nullptr};

private:
    // Orders run()'s entry into the loop against exitLoop(): either the
    // entry sees the object forgotten, or the exit sees the loop and posts
    // to it.
    std::mutex m_loopMutex;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_ownsApp{false};
    // The application object keeps references to these for its whole life.
    int m_argc = 1;
    QByteArray m_arg0;
    char* m_argv[2] = {nullptr, nullptr};
};

#endif
