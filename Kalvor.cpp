#include "Kalvor.h"

#include <QCoreApplication>
#include <QDir>
#include <QSemaphore>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "AppThread.h"
#include "KalvorPrivate.h"
#include "com/LogRepeatLimit.h"
#include "com/ThreadStart.h"
#include "com/log.h"
#include "com/singleton.h"
#include "k7cmdboard_def.h"

QSemaphore* sem_DDSRcvFromApp = nullptr;
QSemaphore* semCID_DDSHandle = nullptr;
QSemaphore* sem_DDSSendToApp = nullptr;
QSemaphore* semBID_DDSSendbyPeriod = nullptr;
QSemaphore* semBID_TimingSet = nullptr;
QSemaphore* semCID_ErrorHandle = nullptr;

uint_32 g_iSendByPeriodMsgFlag = 0;
uint_32 g_iDDSBigBuff_SendSaveIndex = 0;
uint_32 g_iDDSBigBuff_SendIndex = 0;
uint_32 g_iDDSBigBuff_RcvSaveIndex = 0;
uint_32 g_iDDSBigBuff_RcvIndex = 0;
uint_32 g_iDDSSysStatusSendSaveIndex = 0;
uint_32 g_iDDSSysStatusSendIndex = 0;
uint_32 g_iDDSSysStatusRcvSaveIndex = 0;
uint_32 g_iDDSSysStatusRcvIndex = 0;
uint_32 g_iDDSSendSaveIndex = 0;
uint_32 g_iDDSSendIndex = 0;
uint_32 g_iDDSRcvSaveIndex = 0;
uint_32 g_iDDSRcvIndex = 0;
uint_32 g_iMyDDSRcvEnableFlag = 0;
uint_32 g_iMySysTimerIsrEnable = 0;
uint_32 g_iMySysTimerCnt = 0;
uint_16 g_iRJRunStateS = 0;
uint_16 g_iRJHeartS = 0;
int_32 g_iMySysTimerRate = 0;

namespace {

// How long init_board lets a start-up stay queued on the owner thread before
// it gives up on it: the owner runs no event loop then (an ended thread, a
// run(1) host thread waiting for the caller), or is stuck elsewhere.
constexpr std::chrono::milliseconds kOwnerGrace(5000);
// Step of init_board's wait: the calling thread's Qt events run between steps.
constexpr std::chrono::milliseconds kWaitStep(100);
// How long a refusal of the single-instance guard is asked again.
constexpr std::chrono::milliseconds kGuardGrace(1500);

template <typename Cond>
bool waitUntil(Cond cond, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        QThread::msleep(10);
    }
    return true;
}

// The handle lock: guards every Kalvor's m_ptr hand-over, the service
// objects' m_users, m_loopAnnounced and m_startup, and the set of quits under
// way. Made once and never destroyed, so a Kalvor destroyed at process exit
// still finds it.
std::mutex& handleMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::condition_variable& handleCv() {
    static std::condition_variable* cv = new std::condition_variable;
    return *cv;
}
// Each quit under way, with the threads it waits for.
std::map<const Kalvor*, std::vector<QThread*> >& quitsUnderWay() {
    static auto* s = new std::map<const Kalvor*, std::vector<QThread*> >;
    return *s;
}

// Every Kalvor object alive, so that a host that ends with exit() while a
// service runs has it stopped first. Under the handle lock.
std::set<Kalvor*>& liveObjects() {
    static auto* s = new std::set<Kalvor*>;
    return *s;
}

// Runs at exit(), before the static objects made before it are destroyed:
// DDS's factory and its threads' state. A service left running would go on
// writing through them while they go. Registered at each successful
// start-up, after DDS made its statics, so it comes first.
void stopServicesAtExit() {
    std::vector<Kalvor*> objects;
    {
        std::lock_guard<std::mutex> lock(handleMutex());
        objects.assign(liveObjects().begin(), liveObjects().end());
    }
    for (Kalvor* k : objects) KalvorPrivate::stopAtExit(*k);
}

// How long the exit handler waits for a service to stop. The thread that
// called exit() may hold what a stop needs (a lock of the host's that a
// callback waits for): past this the process ends rather than hangs.
constexpr std::chrono::seconds kExitGrace(30);

// Runs `work` on a thread of its own, so that nothing the exiting thread
// holds can block it for good, and waits for it at most kExitGrace. False
// when it did not finish in time: it is then left running.
template <typename Work>
bool runBeforeExit(Work work) {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::thread thread;
    if (!common::startThread(thread, "service-exit", [done, work]() mutable {
            work();
            {
                std::lock_guard<std::mutex> lock(done->mutex);
                done->done = true;
            }
            done->cv.notify_all();
        })) {
        work();  // no thread to spare: on the exiting one, unbounded
        return true;
    }
    std::unique_lock<std::mutex> lock(done->mutex);
    if (done->cv.wait_for(lock, kExitGrace, [&] { return done->done; })) {
        lock.unlock();
        thread.join();
        return true;
    }
    lock.unlock();
    thread.detach();
    return false;
}

// Service objects that exit() on one of their threads left to the process's
// end: held here, so they stay reachable for as long as the process lives.
std::vector<KalvorPrivate*>& leftAtExit() {
    static auto* v = new std::vector<KalvorPrivate*>;
    return *v;
}

bool contains(const std::vector<QThread*>& threads, const QThread* t) {
    return std::find(threads.begin(), threads.end(), t) != threads.end();
}

// The single-instance key is the process's once taken (the guard keeps its
// segment until the process ends). Within the process one object at a time
// uses it, from its first start until its quit(), so a later object may start
// once the earlier one stopped, while other processes stay refused.
struct GuardUse {
    std::mutex mutex;
    bool held = false;                    // this process holds the key
    const KalvorPrivate* user = nullptr;  // the object using it, if any
};
GuardUse& guardUse() {
    static auto* g = new GuardUse;
    return *g;
}

// Holds the service object for one exported call: quit() releases the object
// only once every call that got hold of it has left.
class ServiceRef {
public:
    explicit ServiceRef(const std::atomic<KalvorPrivate*>& ptr) {
        std::lock_guard<std::mutex> lock(handleMutex());
        m_d = ptr.load();
        if (m_d != nullptr) ++m_d->m_users;
    }
    ~ServiceRef() {
        if (m_d == nullptr) return;
        std::lock_guard<std::mutex> lock(handleMutex());
        if (--m_d->m_users == 0) handleCv().notify_all();
    }
    ServiceRef(const ServiceRef&) = delete;
    ServiceRef& operator=(const ServiceRef&) = delete;
    KalvorPrivate* get() const { return m_d; }

private:
    KalvorPrivate* m_d = nullptr;
};

}  // namespace

Kalvor::Kalvor() : m_ptr(new KalvorPrivate()) {
    std::lock_guard<std::mutex> lock(handleMutex());
    liveObjects().insert(this);
}

Kalvor::~Kalvor() {
    quit();
    std::lock_guard<std::mutex> lock(handleMutex());
    liveObjects().erase(this);
}

void Kalvor::run(int mt) {
    if (mt != 2) {
        KalvorPrivate::run(mt);
        return;
    }
    KalvorPrivate::run(0);  // the application object, once per process
    {
        // Announced under the handle lock: a quit() either comes later and
        // ends the loop (also one that has not begun yet), or came before and
        // no loop is begun.
        std::lock_guard<std::mutex> lock(handleMutex());
        KalvorPrivate* d = m_ptr.load();
        if (d == nullptr) {
            LOG_MSG("run(2) returns at once: the service object was shut down");
            return;
        }
        d->m_loopAnnounced = true;
    }
    KalvorPrivate::run(2);
}

void Kalvor::RegisterDataCallback(DataCallback callback) {
    ServiceRef ref(m_ptr);
    if (KalvorPrivate* d = ref.get()) d->registerDataCallback(callback);
}

void Kalvor::RegisterCardStateCallback(CardStateCallback callback) {
    ServiceRef ref(m_ptr);
    if (KalvorPrivate* d = ref.get()) d->registerCardStateCallback(callback);
}

void Kalvor::RegisterServiceStateCallback(ServiceStateCallback callback) {
    ServiceRef ref(m_ptr);
    if (KalvorPrivate* d = ref.get()) d->registerServiceStateCallback(callback);
}

int Kalvor::init_board(const char* localip, const char* groupip, uint16_t groupport) {
    ServiceRef ref(m_ptr);
    KalvorPrivate* d = ref.get();
    if (d == nullptr) {
        LOG_ERR("init_board refused: the service was shut down");
        return -1;
    }
    bool idle = false;
    if (!d->m_busy.compare_exchange_strong(idle, true)) {
        LOG_ERR("init_board refused: another start-up is under way");
        return -1;
    }
    struct BusyReset {
        std::atomic<bool>& busy;
        ~BusyReset() { busy.store(false); }
    } busyReset{d->m_busy};

    if (!d->m_init) {
        d->m_init = true;
        if (!QDir(QStringLiteral("./log")).exists()) QDir().mkpath(QStringLiteral("./log"));
        const int logged = common::Logger::Instance()->Init("./log/morvane", 2, 10000000, 20);
        common::Logger::Instance()->SetConsoleShow(false);
        // The service runs on without its file: its lines go to standard
        // error until the file can be written.
        if (logged != 0) LOG_ERR("log file ./log/morvane.log cannot be written: lines go to standard error until it can");
    }
    if (localip == nullptr || groupip == nullptr) {
        LOG_ERR("init_board refused: null %s address", localip == nullptr ? "local" : "group");
        return -1;
    }
    if (d->serviceRunning()) {
        LOG_ERR("init_board refused: the service is already running");
        return -1;
    }
    // With run(2) the owner thread may make the application object just after
    // another thread has called init_board: give it a moment.
    if (!KalvorPrivate::applicationExists() &&
        (QThread::currentThread() == d->thread() ||
         !waitUntil([&] { return KalvorPrivate::applicationExists() || d->m_quitting.load(); },
                    kOwnerGrace) ||
         !KalvorPrivate::applicationExists())) {
        if (d->m_quitting.load()) {
            // A quit() that came first has let the application object go:
            // the host's own shut-down, no error of the service.
            LOG_MSG("init_board refused: the service is being shut down");
            return -1;
        }
        LOG_ERR("init_board refused: no Qt application object, call run() first");
        return -1;
    }
    if (!d->m_guarded) {
        GuardUse& guard = guardUse();
        std::lock_guard<std::mutex> lock(guard.mutex);
        if (guard.held) {
            if (guard.user != nullptr) {
                LOG_ERR("morvane_drivers already running");
                return -1;
            }
        } else {
            // A holder that has just ended may still look attached: the kernel
            // releases a killed multi-threaded process's memory, its key among
            // it, some time after its parent has seen it end. So a refusal is
            // asked again for a moment before it stands.
            const auto guardTaken = [] {
                return SingleInstance::singleApplication(QStringLiteral("morvane_drivers"));
            };
            if (!guardTaken() && !waitUntil(guardTaken, kGuardGrace)) {
                LOG_ERR("morvane_drivers already running");
                return -1;
            }
            guard.held = true;
        }
        guard.user = d;
        d->m_guarded = true;
    }

    d->m_localip = localip;
    d->m_groupip = groupip;
    d->m_groupport = groupport;
    auto startup = std::make_shared<KalvorStartup>();
    {
        // Queued under the handle lock, so a quit() either sees the start-up
        // (and abandons or waits for it) or came first and nothing is queued.
        std::lock_guard<std::mutex> lock(handleMutex());
        if (d->m_quitting.load()) {
            // The host's own quit(): no error of the service.
            LOG_MSG("init_board refused: the service is being shut down");
            return -1;
        }
        d->m_startup = startup;
        d->postStartup(startup);
    }

    const bool onOwner = QThread::currentThread() == d->thread();
    const auto queuedAt = std::chrono::steady_clock::now();
    for (;;) {
        // The calling thread's own events go on while it waits here; on the
        // owner they include the queued start-up.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Also on an owner thread without an event dispatcher.
        if (onOwner) QCoreApplication::sendPostedEvents(d, QEvent::MetaCall);
        std::unique_lock<std::mutex> lock(startup->mutex);
        if (startup->step == KalvorStartup::Done || startup->step == KalvorStartup::Abandoned ||
            d->m_quitting.load())
            break;
        if (!onOwner && startup->step == KalvorStartup::Queued &&
            std::chrono::steady_clock::now() - queuedAt > kOwnerGrace) {
            lock.unlock();
            if (d->abandonStartup(startup)) {
                LOG_ERR(
                    "init_board refused: the owner thread ran no Qt events for %lld ms, so the start-up "
                    "never ran",
                    static_cast<long long>(kOwnerGrace.count()));
                return -1;
            }
            continue;  // the owner began it meanwhile: it is done now
        }
        startup->cv.wait_for(lock, kWaitStep);
    }

    int rs = -1;
    {
        std::lock_guard<std::mutex> lock(startup->mutex);
        if (startup->step == KalvorStartup::Done) rs = startup->result;
    }
    if (d->m_quitting.load()) {
        // quit() abandons the start-up or, once it has begun, waits for it and
        // stops what it built. The host asked for it: no error.
        LOG_MSG("init_board: the service was shut down during its start-up");
        return -1;
    }
    // Every DDS entity of the service exists now, and with them DDS's statics.
    if (rs == 0) std::atexit(stopServicesAtExit);
    d->postOrder(TTE_ORDER_LOAD_SCHEDULE, 0, "init_board");
    return rs;
}

int Kalvor::start_send(int tte_index, int vl_id, int data_type, char* data_buff, int data_len) {
    ServiceRef ref(m_ptr);
    KalvorPrivate* d = ref.get();
    if (d == nullptr) {
        LOG_ERR_LIMITED("start_send refused: the service was shut down");
        return -1;
    }
    if (data_buff == nullptr || data_len < 0) {
        LOG_ERR_LIMITED("start_send refused: %s",
                        data_buff == nullptr ? "null data buffer" : "negative data length");
        return -1;
    }
    if (data_type != 1 && (vl_id < 0 || vl_id > 0xFFFF)) {
        LOG_ERR_LIMITED("start_send refused: VL id %d outside 0 to 0xFFFF", vl_id);
        return -1;
    }
    return d->startSend(tte_index, vl_id, data_type, data_buff, data_len);
}

namespace {

int posted(KalvorPrivate* d, uint16_t cmd, int param1, const char* call) {
    const KalvorPrivate::Post post =
        d != nullptr ? d->postOrder(cmd, param1, call) : KalvorPrivate::Post::NoService;
    if (post == KalvorPrivate::Post::Posted) return 0;
    if (post == KalvorPrivate::Post::NoService) LOG_ERR("%s refused: no running service", call);
    return -1;
}

}  // namespace

int Kalvor::set_mode(int /*tte_index*/, int mode, int /*card1*/, int /*card2*/) {
    ServiceRef ref(m_ptr);
    return posted(ref.get(), TTE_ORDER_MODE, mode, "set_mode");
}

int Kalvor::set_redunmode(int /*tte_index*/, int mode) {
    ServiceRef ref(m_ptr);
    return posted(ref.get(), TTE_ORDER_REDUMMODE, mode, "set_redunmode");
}

int Kalvor::set_dmamode(int tte_index, int mode) {
    ServiceRef ref(m_ptr);
    KalvorPrivate* d = ref.get();
    const bool kept = d != nullptr && tte_index >= 1 && tte_index <= KalvorPrivate::kCardSlots;
    if (kept) d->m_dmamode[tte_index - 1].store(mode);
    const KalvorPrivate::Post post =
        d != nullptr ? d->postOrder(TTE_ORDER_DMAMODE, mode, "set_dmamode") : KalvorPrivate::Post::NoService;
    if (post == KalvorPrivate::Post::Posted) return 0;
    if (post == KalvorPrivate::Post::QueueFull) return -1;  // logged; the mode is kept all the same
    if (kept)
        LOG_MSG("set_dmamode: no running service to post to; mode %d kept for card index %d at start-up",
                mode, tte_index - 1);
    else
        LOG_ERR("set_dmamode refused: no running service");
    return -1;
}

int Kalvor::load_config(int /*tte_index*/, int type) {
    uint16_t cmd = 0;
    switch (type) {
        case 1:
        case 4:
            cmd = TTE_ORDER_LOAD_SCHEDULE;
            break;
        case 2:
            cmd = TTE_ORDER_LOAD_TT;
            break;
        case 3:
            cmd = TTE_ORDER_LOAD_HG;
            break;
        default:
            LOG_ERR("load_config refused: type %d is not 1 to 4", type);
            return -1;
    }
    ServiceRef ref(m_ptr);
    return posted(ref.get(), cmd, 0, "load_config");
}

void Kalvor::quit() {
    KalvorPrivate* d = nullptr;
    std::shared_ptr<KalvorStartup> startup;
    {
        std::unique_lock<std::mutex> lock(handleMutex());
        // A quit already under way on another thread is waited for, so the
        // object is stopped when this one returns too; unless this is one of
        // the threads that quit waits for.
        auto under = quitsUnderWay().find(this);
        if (under != quitsUnderWay().end()) {
            const std::vector<QThread*>& threads = under->second;
            if (std::find(threads.begin(), threads.end(), QThread::currentThread()) != threads.end()) {
                LOG_ERR("quit refused: called on a thread of the service, which shut-down waits for");
                return;
            }
            handleCv().wait(lock, [&] { return quitsUnderWay().count(this) == 0; });
        }
        d = m_ptr.load();
        if (d == nullptr) return;
        std::vector<QThread*> threads = d->serviceThreads();
        if (std::find(threads.begin(), threads.end(), QThread::currentThread()) != threads.end()) {
            LOG_ERR("quit refused: called on a thread of the service, which shut-down waits for");
            return;
        }
        m_ptr.store(nullptr);
        quitsUnderWay()[this] = std::move(threads);
        d->m_quitting.store(true);
        startup = d->m_startup;
    }
    // A start-up the owner has not begun is abandoned; one under way is
    // finished first, so what it builds is stopped below. Either way Qt holds
    // no call to the object afterwards.
    if (startup) d->abandonStartup(startup);
    {
        // Calls that hold the object (an init_board waiting for its start-up)
        // see m_quitting and leave.
        std::unique_lock<std::mutex> lock(handleMutex());
        handleCv().wait(lock, [&] { return d->m_users == 0; });
    }
    d->stop_all();
    {
        GuardUse& guard = guardUse();
        std::lock_guard<std::mutex> lock(guard.mutex);
        if (guard.user == d) guard.user = nullptr;
    }
    // The object set the logger up: the stop's end goes to its file.
    const bool logging = d->m_init;
    delete d;
    // What the limited log sites left out in their last second is counted
    // now, before the stop's last line; this also ends the thread that
    // writes those counts (the next line left out starts it again).
    common::LogRepeatLimit::reportAll();
    if (logging) LOG_MSG("service stopped");
    // The log is written by a thread of the logging library: a host that
    // reads it, or ends, right after quit() finds every line of the stop.
    common::Logger::Instance()->Flush();
    {
        std::lock_guard<std::mutex> lock(handleMutex());
        quitsUnderWay().erase(this);
    }
    handleCv().notify_all();
}

void KalvorPrivate::stopAtExit(Kalvor& kalvor) {
    QThread* const caller = QThread::currentThread();
    KalvorPrivate* d = nullptr;
    std::vector<QThread*> threads;
    {
        std::lock_guard<std::mutex> lock(handleMutex());
        auto under = quitsUnderWay().find(&kalvor);
        if (under != quitsUnderWay().end() && contains(under->second, caller)) {
            // A quit() on another thread waits for this one, which never
            // ends: it stops the others, and they are waited for here. Its
            // own objects stay until every join of it is done, so they are
            // still there to be looked at.
            threads = under->second;
        } else if (under == quitsUnderWay().end()) {
            d = kalvor.m_ptr.load();
            if (d == nullptr) return;
            threads = d->serviceThreads();
            if (contains(threads, caller)) {
                kalvor.m_ptr.store(nullptr);
                quitsUnderWay()[&kalvor] = threads;
                d->m_quitting.store(true);
                leftAtExit().push_back(d);
            } else {
                d = nullptr;
                threads.clear();
            }
        }
    }
    if (threads.empty()) {
        // Outside the service (a quit() under way elsewhere is waited for
        // by quit()): an ordinary quit, bounded. On the thread of a running
        // application loop (exit() in a slot of a run(2) host) it runs here,
        // as a quit() from that slot would: from any other thread it would
        // wait for a loop that only this thread can end.
        std::shared_ptr<AppThread> app = appThread();
        QCoreApplication* loopApp = app ? app->m_pApp.load() : nullptr;
        if (loopApp != nullptr && app->loopRunning() && loopApp->thread() == caller) {
            kalvor.quit();
            return;
        }
        if (!runBeforeExit([&kalvor] { kalvor.quit(); })) {
            LOG_ERR("exit(): the service did not stop within %lld s, the process ends with it running",
                    static_cast<long long>(kExitGrace.count()));
            common::Logger::Instance()->Flush();
        }
        return;
    }
    const QString name = caller->objectName();
    if (d == nullptr) {
        LOG_MSG(
            "exit() on thread %s of the service while a quit() waits for it: the other threads are "
            "waited for",
            qUtf8Printable(name));
        const bool stopped = runBeforeExit([threads, caller] {
            for (QThread* t : threads)
                if (t != caller)
                    while (t->isRunning()) QThread::msleep(10);
        });
        if (!stopped)
            LOG_ERR(
                "exit(): the service's threads did not stop within %lld s, the process ends with them "
                "running",
                static_cast<long long>(kExitGrace.count()));
        common::Logger::Instance()->Flush();
        return;
    }
    // The calling thread cannot be joined, and it may be inside any part of
    // its component (a callback of the data publisher or the heartbeat):
    // that component, its thread and the object stay to the process's end.
    LOG_MSG(
        "exit() on thread %s of the service: its other threads are stopped, the service object is left "
        "to the process's end",
        qUtf8Printable(name));
    const bool stopped = runBeforeExit([d, caller] {
        // As stop_all: a service ran, so the application loop ends.
        d->teardown(caller);
        if (std::shared_ptr<AppThread> app = appThread()) app->exitLoop(true);
    });
    if (stopped) {
        GuardUse& guard = guardUse();
        std::lock_guard<std::mutex> lock(guard.mutex);
        if (guard.user == d) guard.user = nullptr;
    }
    if (stopped)
        LOG_MSG("service stopped at exit");
    else
        LOG_ERR(
            "exit(): the service's threads did not stop within %lld s, the process ends with them running",
            static_cast<long long>(kExitGrace.count()));
    common::Logger::Instance()->Flush();
    {
        std::lock_guard<std::mutex> lock(handleMutex());
        quitsUnderWay().erase(&kalvor);
    }
    handleCv().notify_all();
}

// ---------------------------------------------------------------------------
// Pass-throughs

device_t Kalvor::tte_open_card(uint32_t vendor_id, uint32_t device_id, uint32_t board_id) {
    device_t dev = v_open_card(vendor_id, device_id, board_id);
    if (dev != nullptr) (void)v_reset_card(dev);
    return dev;
}

void Kalvor::close_card(device_t hdev) {
    v_close_card(hdev);
}

device_t Kalvor::reset_card(device_t hdev) {
    return v_reset_card(hdev) == 0 ? hdev : nullptr;
}

uint32_t Kalvor::write_dword(device_t hdev, uint32_t address, uint32_t value) {
    return v_write_dword(hdev, address, value);
}

uint32_t Kalvor::read_dword(device_t hdev, uint32_t address, uint32_t* value) {
    if (value == nullptr) {
        LOG_ERR("read_dword refused: null value pointer");
        return 0;
    }
    return v_read_dword(hdev, address, value);
}

uint32_t Kalvor::SendData(device_t hdev, void* pData, uint32_t len, uint32_t DmaDdrSize,
                          uint32_t /*ddrSize*/) {
    if (pData == nullptr) {
        LOG_ERR("SendData refused: null data pointer");
        return 0;
    }
    return ::SendData(hdev, pData, len, DmaDdrSize);
}

uint32_t Kalvor::SendData32(device_t hdev, uint32_t pData, uint32_t offset, uint32_t /*ddrSize*/) {
    return ::SendData32(hdev, pData, offset);
}

uint32_t Kalvor::RecvData(device_t hdev, void* pData, uint32_t len, uint32_t DmaDdrSize,
                          uint32_t /*ddrSize*/) {
    if (pData == nullptr) {
        LOG_ERR("RecvData refused: null data pointer");
        return 0;
    }
    return ::RecvData(hdev, pData, len, DmaDdrSize);
}

uint32_t Kalvor::RecvData32(device_t hdev, uint32_t* pData, uint32_t offset, uint32_t /*ddrSize*/) {
    if (pData == nullptr) {
        LOG_ERR("RecvData32 refused: null data pointer");
        return 0;
    }
    return ::RecvData32(hdev, pData, offset);
}
