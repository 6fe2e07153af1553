#include "Kalvor.h"

#include <QCoreApplication>
#include <QDir>
#include <QSemaphore>
#include <QThread>

#include <chrono>

#include "AppThread.h"
#include "KalvorPrivate.h"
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

// How long init_board lets a start-up stay queued on an owner thread that is
// known to run no event loop before it gives up.
constexpr std::chrono::milliseconds kOwnerGrace(5000);

// Whether anything will run the start-up slot queued to the owner thread,
// asked from another thread. Only the case the service controls is known:
// the owner is the application object's thread, the application object is
// ours, and our event loop does not run there.
bool ownerRunsEvents(const KalvorPrivate* d) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return false;
    if (d->thread() != app->thread()) return true;
    std::shared_ptr<AppThread> holder = KalvorPrivate::appThread();
    if (!holder || !holder->ownsApp()) return true;
    return holder->loopRunning();
}

template <typename Cond>
bool waitUntil(Cond cond, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        QThread::msleep(10);
    }
    return true;
}

}  // namespace

Kalvor::Kalvor() : m_ptr(new KalvorPrivate()) {}

Kalvor::~Kalvor() {
    quit();
}

void Kalvor::run(int mt) {
    KalvorPrivate::run(mt);
}

void Kalvor::RegisterDataCallback(DataCallback callback) {
    if (KalvorPrivate* d = m_ptr.load()) d->registerDataCallback(callback);
}

void Kalvor::RegisterCardStateCallback(CardStateCallback callback) {
    if (KalvorPrivate* d = m_ptr.load()) d->registerCardStateCallback(callback);
}

void Kalvor::RegisterServiceStateCallback(ServiceStateCallback callback) {
    if (KalvorPrivate* d = m_ptr.load()) d->registerServiceStateCallback(callback);
}

int Kalvor::init_board(const char* localip, const char* groupip, uint16_t groupport) {
    KalvorPrivate* d = m_ptr.load();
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
        common::Logger::Instance()->Init("./log/morvane", 2, 10000000, 20);
        common::Logger::Instance()->SetConsoleShow(false);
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
         !waitUntil([] { return KalvorPrivate::applicationExists(); }, kOwnerGrace))) {
        LOG_ERR("init_board refused: no Qt application object, call run() first");
        return -1;
    }
    if (!d->m_guarded) {
        if (!SingleInstance::singleApplication(QStringLiteral("morvane_drivers"))) {
            LOG_ERR("morvane_drivers already running");
            return -1;
        }
        d->m_guarded = true;
    }

    d->m_localip = localip;
    d->m_groupip = groupip;
    d->m_groupport = groupport;
    d->m_thread = std::make_shared<KalvorInitThread>();
    if (!QObject::connect(d->m_thread.get(), SIGNAL(started()), d, SLOT(thread_init()))) {
        LOG_ERR("init connect failed! ");
        d->m_thread.reset();
        return -1;
    }
    d->m_inited.store(false);
    // Everything above is published to the slot by this store.
    d->m_initStep.store(KalvorPrivate::InitQueued);
    d->m_thread->start(QThread::InheritPriority);

    const bool onOwner = QThread::currentThread() == d->thread();
    const auto queuedAt = std::chrono::steady_clock::now();
    while (!d->m_inited.load(std::memory_order_acquire)) {
        // The calling thread's own events go on while it waits here; on the
        // owner they include the queued start-up.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Also on an owner thread without an event dispatcher.
        if (onOwner) QCoreApplication::sendPostedEvents(d, QEvent::MetaCall);
        if (!onOwner && std::chrono::steady_clock::now() - queuedAt > kOwnerGrace && !ownerRunsEvents(d) &&
            d->abandonInit()) {
            LOG_ERR("init_board refused: the owner thread runs no Qt event loop, so the start-up never ran");
            d->m_init_rs = -1;
            break;
        }
        QThread::msleep(100);
    }

    const int rs = d->m_init_rs;
    if (rs != 0) {
        // A failed start leaves nothing running, the init thread included.
        d->m_thread->quit();
        d->m_thread->wait();
        d->m_thread.reset();
    }
    d->postOrder(TTE_ORDER_LOAD_SCHEDULE, 0);
    return rs;
}

int Kalvor::start_send(int tte_index, int vl_id, int data_type, char* data_buff, int data_len) {
    KalvorPrivate* d = m_ptr.load();
    if (d == nullptr) {
        LOG_ERR("start_send refused: the service was shut down");
        return -1;
    }
    if (data_buff == nullptr || data_len < 0) {
        LOG_ERR("start_send refused: %s", data_buff == nullptr ? "null data buffer" : "negative data length");
        return -1;
    }
    if (data_type != 1 && (vl_id < 0 || vl_id > 0xFFFF)) {
        LOG_ERR("start_send refused: VL id %d outside 0 to 0xFFFF", vl_id);
        return -1;
    }
    return d->startSend(tte_index, vl_id, data_type, data_buff, data_len);
}

namespace {

int posted(KalvorPrivate* d, uint16_t cmd, int param1, const char* call) {
    if (d != nullptr && d->postOrder(cmd, param1)) return 0;
    LOG_ERR("%s refused: no running service", call);
    return -1;
}

}  // namespace

int Kalvor::set_mode(int /*tte_index*/, int mode, int /*card1*/, int /*card2*/) {
    return posted(m_ptr.load(), TTE_ORDER_MODE, mode, "set_mode");
}

int Kalvor::set_redunmode(int /*tte_index*/, int mode) {
    return posted(m_ptr.load(), TTE_ORDER_REDUMMODE, mode, "set_redunmode");
}

int Kalvor::set_dmamode(int tte_index, int mode) {
    KalvorPrivate* d = m_ptr.load();
    const bool kept = d != nullptr && tte_index >= 1 && tte_index <= KalvorPrivate::kCardSlots;
    if (kept) d->m_dmamode[tte_index - 1].store(mode);
    if (d != nullptr && d->postOrder(TTE_ORDER_DMAMODE, mode)) return 0;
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
    return posted(m_ptr.load(), cmd, 0, "load_config");
}

void Kalvor::quit() {
    KalvorPrivate* d = m_ptr.load();
    if (d == nullptr) return;
    if (d->isServiceThread()) {
        LOG_ERR("quit refused: called on a thread of the service, which shut-down waits for");
        return;
    }
    if (!m_ptr.compare_exchange_strong(d, nullptr)) return;
    d->stop_all();
    delete d;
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
