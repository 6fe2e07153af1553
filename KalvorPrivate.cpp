#include "KalvorPrivate.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutexLocker>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "AppThread.h"
#include "com/SharedQueueLock.h"
#include "com/ThreadStart.h"
#include "com/LogRepeatLimit.h"
#include "com/log.h"
#include "control/FlowMonitorState.h"
#include "control/MsgFlowControl.h"
#include "control/WorkbookReaders.h"
#include "dds/HeartBeatPublisher.h"
#include "dds/TTEMsgPublisher.h"
#include "dds/TTEMsgSubscriber.h"
#include "tte/TTEDriver.h"

std::shared_ptr<AppThread> KalvorPrivate::m_app_thread;
bool KalvorPrivate::m_app_init = false;
std::atomic<void (*)()> KalvorPrivate::startupDeliveredForTests{nullptr};

namespace {

// Guards m_app_thread and m_app_init: run() may come from any thread.
std::mutex& appMutex() {
    static std::mutex m;
    return m;
}

// Pause between asking the components to stop and ending their threads, so
// that work in hand (a drain, a cycle, a batch of orders) can finish.
constexpr std::chrono::milliseconds kStopPause(1000);

void replaceSemaphore(QSemaphore*& sem) {
    delete sem;
    sem = new QSemaphore(0);
}

}  // namespace

int_32 usrApp_Init_Sem() {
    replaceSemaphore(sem_DDSRcvFromApp);
    g_iDDSRcvIndex = 0;
    g_iDDSRcvSaveIndex = 0;
    replaceSemaphore(semCID_DDSHandle);
    replaceSemaphore(sem_DDSSendToApp);
    g_iDDSSendIndex = 0;
    g_iDDSSendSaveIndex = 0;
    replaceSemaphore(semBID_DDSSendbyPeriod);
    g_iMySysTimerCnt = 0;
    g_iSendByPeriodMsgFlag = 0;
    replaceSemaphore(semBID_TimingSet);
    replaceSemaphore(semCID_ErrorHandle);
    return 0;
}

KalvorPrivate::KalvorPrivate() : QObject(nullptr) {
    for (std::atomic<int>& mode : m_dmamode) mode.store(2);
}

KalvorPrivate::~KalvorPrivate() {
    teardown();
}

// ---------------------------------------------------------------------------
// Start-up

namespace {

// Rides in the queued start-up call: it goes when Qt releases the call, after
// delivery or when the call is taken off the queue unrun.
struct StartupCall {
    explicit StartupCall(std::shared_ptr<KalvorStartup> s) : startup(std::move(s)) {}
    ~StartupCall() {
        {
            std::lock_guard<std::mutex> lock(startup->mutex);
            startup->callGone = true;
        }
        startup->cv.notify_all();
    }
    StartupCall(const StartupCall&) = delete;
    StartupCall& operator=(const StartupCall&) = delete;
    std::shared_ptr<KalvorStartup> startup;
};

// Held while a start-up call is made and queued, and taken by whatever
// thread runs or releases it before that thread touches the call: the thread
// sanitizer cannot see the lock of Qt's event queue, which orders them.
std::mutex& postMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

}  // namespace

void KalvorPrivate::postStartup(const std::shared_ptr<KalvorStartup>& startup) {
    {
        // What the caller set for the start-up (network parameters) reaches
        // the owner thread through this lock, which thread_init takes first.
        std::lock_guard<std::mutex> lock(startup->mutex);
        startup->step = KalvorStartup::Queued;
    }
    std::lock_guard<std::mutex> posting(postMutex());
    auto call = std::make_shared<StartupCall>(startup);
    QMetaObject::invokeMethod(
        this,
        [this, call = std::move(call)] {
            { std::lock_guard<std::mutex> posted(postMutex()); }
            if (void (*hook)() = startupDeliveredForTests.load()) hook();
            thread_init(*call->startup);
        },
        Qt::QueuedConnection);
}

void KalvorPrivate::thread_init(KalvorStartup& startup) {
    {
        std::lock_guard<std::mutex> lock(startup.mutex);
        if (startup.step != KalvorStartup::Queued) return;  // abandoned
        startup.step = KalvorStartup::Running;
    }
    const int rs = init_board();
    {
        std::lock_guard<std::mutex> lock(startup.mutex);
        startup.result = rs;
        startup.step = KalvorStartup::Done;
    }
    startup.cv.notify_all();
}

bool KalvorPrivate::abandonStartup(const std::shared_ptr<KalvorStartup>& startup) {
    bool abandoned = false;
    {
        std::lock_guard<std::mutex> lock(startup->mutex);
        if (startup->step == KalvorStartup::Queued) {
            startup->step = KalvorStartup::Abandoned;
            abandoned = true;
        }
    }
    startup->cv.notify_all();
    // The only calls queued to this object are start-ups. One being delivered
    // is not removed: it returns at once when abandoned, and is waited for
    // when it had begun.
    {
        std::lock_guard<std::mutex> posted(postMutex());
        QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    }
    std::unique_lock<std::mutex> lock(startup->mutex);
    startup->cv.wait(lock, [&] { return startup->callGone; });
    return abandoned;
}

template <typename T, typename... Args>
bool KalvorPrivate::init(std::shared_ptr<T>& obj, std::shared_ptr<QThread>& thread, Args&&... args) {
    obj = std::make_shared<T>(std::forward<Args>(args)...);
    thread = std::make_shared<QThread>();
    if (!QObject::connect(thread.get(), SIGNAL(started()), obj.get(), SLOT(startLienter())))
        LOG_ERR("init connect failed! ");
    obj->moveToThread(thread.get());
    return true;
}

int KalvorPrivate::init_board() {
    LOG_MSG("Morvane Start ......");
    try {
        teardown();  // nothing runs on a first start
        {
            SharedQueueLock lock(&m_RecvFromAppMutex);
            g_RcvFromAppQueue.clear();
        }
        {
            SharedQueueLock lock(&m_SndToAppMutex);
            g_SndToAppQueue.clear();
        }
        usrApp_Init_Sem();
        const bool useEnv = use_environment_qos != 0;

        if (!init(m_sub_msg, m_sub_msg_thread)) return -1;
        m_sub_msg->init(useEnv, &g_RcvFromAppQueue, &m_RecvFromAppMutex, sem_DDSRcvFromApp);

        if (!init(m_pub_msg, m_pub_msg_thread)) return -1;
        m_pub_msg->init(useEnv, &g_SndToAppQueue, &m_SndToAppMutex, sem_DDSSendToApp);
        m_pub_msg->init_net(m_localip, m_groupip, m_groupport);
        m_pub_msg->RegisterDataCallback(m_data_callback.load());

        if (!init(m_upload_msg, m_upload_msg_thread, &m_TTECard)) return -1;
        m_upload_msg->SetRecvFromAppParam(&g_RcvFromAppQueue, &m_RecvFromAppMutex, sem_DDSRcvFromApp);

        if (!init(m_upload_heartbeat, m_upload_heartbeat_thread, &m_TTECard, m_upload_msg.get())) return -1;
        m_upload_heartbeat->init(useEnv, &g_SndToAppQueue, &m_SndToAppMutex, sem_DDSSendToApp);
        m_upload_heartbeat->SetRecvFromAppParam(&g_RcvFromAppQueue, &m_RecvFromAppMutex, sem_DDSRcvFromApp);
        m_upload_heartbeat->RegisterCardStateCallback(m_cs_callback.load());
        m_upload_heartbeat->RegisterServiceStateCallback(m_ss_callback.load());

        if (!init_card()) {
            // Nothing was started: release what was built so no participant
            // or listener outlives the failed start.
            teardown();
            return -1;
        }

        if (!startThreads()) {
            teardown();
            return -1;
        }

        {
            std::lock_guard<std::mutex> lock(m_serviceMutex);
            m_running = true;
            // A callback registered while the components were being built
            // may have missed them.
            m_pub_msg->RegisterDataCallback(m_data_callback.load());
            m_upload_heartbeat->RegisterCardStateCallback(m_cs_callback.load());
            m_upload_heartbeat->RegisterServiceStateCallback(m_ss_callback.load());
        }
        LOG_MSG("*********************   ========= end  ===============  **************************** ");
        return 0;
    } catch (...) {
        LOG_ERR("system error, abort!");
        try {
            teardown();
        } catch (...) {
            LOG_ERR("system error while releasing a failed start-up");
        }
        return -3;
    }
}

bool KalvorPrivate::startThreads() {
    // A thread the system will not make has its ERR line from the seam. The
    // publisher's and the flow control's carry the service's traffic: without
    // them the start-up fails. The subscriber's listeners run on DDS's own
    // threads, the heartbeat only reports, and a card without its thread is
    // never brought up, so the others' loss leaves a working service.
    struct Component {
        QThread* thread;
        const char* name;
        bool needed;
    } const components[] = {{m_sub_msg_thread.get(), "service-sub", false},
                            {m_pub_msg_thread.get(), "service-pub", true},
                            {m_upload_msg_thread.get(), "service-flow", true},
                            {m_upload_heartbeat_thread.get(), "service-beat", false}};
    for (const Component& c : components) {
        if (common::startQThread(*c.thread, c.name)) continue;
        if (c.needed) {
            LOG_MSG("start-up given up: the service cannot run without thread %s", c.name);
            return false;
        }
        LOG_MSG("the service runs without thread %s", c.name);
    }
    for (size_t i = 0; i < m_TTECard_thread.size(); ++i) {
        const std::string name = "service-card" + std::to_string(m_TTECard_config[i].index);
        if (!common::startQThread(*m_TTECard_thread[i], name.c_str()))
            LOG_MSG("the service runs without card %u: its thread %s was not made",
                    m_TTECard_config[i].index + 1, name.c_str());
    }
    return true;
}

bool KalvorPrivate::init_card() {
    if (!load_card_config()) return false;
    for (const StructTTECardElement& card : m_TTECard_config) {
        auto driver = std::make_shared<TTEDriver>(static_cast<int>(card.index));
        auto thread = std::make_shared<QThread>();
        if (!QObject::connect(thread.get(), SIGNAL(started()), driver.get(), SLOT(startLienter())))
            LOG_ERR("init connect failed! ");
        driver->moveToThread(thread.get());
        driver->InitTTEAddress(QObject::tr("%1").arg(card.index + 1, 0, 10), card.ip, card.port);
        driver->set_send_to_app_param(&g_SndToAppQueue, &m_SndToAppMutex, sem_DDSSendToApp);
        // The reader keeps indexes within the slots.
        driver->set_mode(m_dmamode[card.index % kCardSlots].load());
        m_TTECard.push_back(driver);
        m_TTECard_thread.push_back(thread);
        LOG_MSG("************************************************* ");
    }
    return true;
}

bool KalvorPrivate::load_card_config() {
    return workbooks::readCardConfig(QString::fromLatin1(workbooks::kExtFile), m_TTECard_config);
}

// ---------------------------------------------------------------------------
// Shut-down

void KalvorPrivate::teardown(QThread* spared) {
    {
        std::lock_guard<std::mutex> lock(m_serviceMutex);
        m_running = false;
    }
    const bool started = m_sub_msg_thread && m_sub_msg_thread->isRunning();
    if (!m_sub_msg && !m_pub_msg && !m_upload_msg && !m_upload_heartbeat && m_TTECard.empty()) return;

    if (m_sub_msg) m_sub_msg->stop();
    if (m_pub_msg) m_pub_msg->stop();
    if (m_upload_msg) m_upload_msg->stop();
    if (m_upload_heartbeat) m_upload_heartbeat->stop();
    // Ends each card's senders with their VL threads, closes the card and
    // joins its workers, so nothing of a card outlives its driver.
    for (const std::shared_ptr<TTEDriver>& card : m_TTECard) card->stop();

    if (started) std::this_thread::sleep_for(kStopPause);

    // Quit, then join in the same order: the four components' threads, the
    // card driver threads. A thread object goes only once every join is
    // done: a quit() that exit() left waiting for a thread of the service
    // keeps the others for the exit handler to look at.
    std::shared_ptr<QThread>* componentThreads[] = {&m_sub_msg_thread, &m_pub_msg_thread,
                                                    &m_upload_msg_thread, &m_upload_heartbeat_thread};
    for (std::shared_ptr<QThread>* t : componentThreads)
        if (*t) (*t)->quit();
    for (const std::shared_ptr<QThread>& t : m_TTECard_thread) t->quit();
    for (std::shared_ptr<QThread>* t : componentThreads)
        if (*t && t->get() != spared) (*t)->wait();
    for (const std::shared_ptr<QThread>& t : m_TTECard_thread)
        if (t.get() != spared) t->wait();

    // Every thread that uses them has ended. At exit() the spared thread's
    // component stays with its thread, and so do the cards when a card's
    // thread is spared; the calling thread never comes back to them.
    const auto release = [spared](auto& obj, std::shared_ptr<QThread>& thread) {
        if (spared != nullptr && thread.get() == spared) return;
        thread.reset();
        obj.reset();
    };
    release(m_sub_msg, m_sub_msg_thread);
    release(m_pub_msg, m_pub_msg_thread);
    release(m_upload_msg, m_upload_msg_thread);
    release(m_upload_heartbeat, m_upload_heartbeat_thread);
    if (spared == nullptr || std::find_if(m_TTECard_thread.begin(), m_TTECard_thread.end(),
                                          [spared](const std::shared_ptr<QThread>& t) {
                                              return t.get() == spared;
                                          }) == m_TTECard_thread.end()) {
        m_TTECard.clear();
        m_TTECard_config.clear();
        m_TTECard_thread.clear();
    }
}

void KalvorPrivate::stop_all() {
    const bool hadService = m_sub_msg_thread != nullptr;
    teardown();
    if (!hadService && !m_loopAnnounced) return;  // never started: no loop of ours to end
    if (std::shared_ptr<AppThread> app = appThread()) app->exitLoop(true);
}

void KalvorPrivate::run(int mt) {
    std::shared_ptr<AppThread> app;
    {
        std::lock_guard<std::mutex> lock(appMutex());
        if (!m_app_init) {
            auto holder = std::make_shared<AppThread>();
            holder->init();
            m_app_thread = holder;
            m_app_init = true;
        }
        app = m_app_thread;
    }
    // Mode 1 runs no event loop: Qt runs one only on the application object's
    // thread, so the holder's own thread is refused and ends at once. The
    // calling thread processes Qt events while init_board waits.
    if (mt == 2)
        app->run();
    else if (mt == 1 && !common::startQThread(*app, "service-app"))
        LOG_MSG("run(1) goes on without thread service-app: no event loop would run on it");
}

std::shared_ptr<AppThread> KalvorPrivate::appThread() {
    std::lock_guard<std::mutex> lock(appMutex());
    return m_app_thread;
}

bool KalvorPrivate::applicationExists() {
    // run() makes the object under this lock, so the read below never meets
    // a half-made one of ours.
    std::lock_guard<std::mutex> lock(appMutex());
    return (m_app_thread && m_app_thread->m_pApp.load() != nullptr) ||
           QCoreApplication::instance() != nullptr;
}

// ---------------------------------------------------------------------------
// Calls of the exported class

bool KalvorPrivate::serviceRunning() {
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    return m_running;
}

KalvorPrivate::Post KalvorPrivate::postOrder(uint16_t cmd, int param1, const char* call) {
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    if (!m_running) return Post::NoService;
    // Orders keep their headroom over messages, as the order topic's do.
    if (!m_sub_msg->listener_tte_order.admitFromHost(call)) return Post::QueueFull;
    TTEOrderData order;
    order.cmd(cmd);
    order.param1(static_cast<uint16_t>(param1));
    order.param2(0);
    order.param3(0);
    m_sub_msg->listener_tte_order.add_order_data(order);
    return Post::Posted;
}

QString KalvorPrivate::vlidText(int vl_id) {
    return QStringLiteral("0x") + QStringLiteral("%1").arg(vl_id, 4, 16, QLatin1Char('0')).toUpper();
}

TTEMessage KalvorPrivate::bestEffortMessage(int tte_index, const char* data_buff, int data_len) {
    return routedMessage(tte_index, QString(), 256, 4, data_buff, data_len);
}

TTEMessage KalvorPrivate::routedMessage(int tte_index, const QString& vlid, uint16_t port, uint16_t portType,
                                        const char* data_buff, int data_len) {
    TTEMessage msg;
    msg.tte_index(static_cast<uint32_t>(tte_index));
    msg.vlid(vlid.toStdString());
    msg.port(port);
    msg.porttype(portType);
    msg.msg_len(static_cast<uint32_t>(data_len));
    msg.send_type(1);
    msg.msg(BinaryData(data_buff, data_buff + data_len));
    return msg;
}

TTECmdData KalvorPrivate::commandData(int vl_id, int data_type, const char* data_buff, int data_len) {
    TTECmdData cmd;
    cmd.vlid(vlidText(vl_id).toUpper().toStdString());
    cmd.data_len(static_cast<uint16_t>(data_len));
    cmd.data_type(static_cast<uint16_t>(data_type));
    cmd.period(10);
    cmd.data_content(std::string(data_buff, static_cast<size_t>(data_len)));
    return cmd;
}

int KalvorPrivate::startSend(int tte_index, int vl_id, int data_type, const char* data_buff, int data_len) {
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    if (!m_running) {
        LOG_ERR_LIMITED("start_send refused: no running service");
        return -1;
    }
    auto* monitor = dynamic_cast<FlowMonitorState*>(m_upload_msg->currentState);
    if (monitor == nullptr) {
        LOG_ERR_LIMITED("start_send refused: the flow control is not in its monitor state");
        return -1;
    }
    if (data_type == 1) {
        TTEMessage msg = bestEffortMessage(tte_index, data_buff, data_len);
        return m_sub_msg->listener_tte_msg.add_message_data(msg) ? 0 : -1;
    }
    if (data_type == 2) {
        const QString vlid = vlidText(vl_id);
        uint16_t port = 0;
        uint16_t portType = 0;
        if (!monitor->getPortAndPortType(vlid, port, portType)) {
            LOG_ERR_LIMITED("start_send refused: VL %s has no route", qUtf8Printable(vlid));
            return -1;
        }
        TTEMessage msg = routedMessage(tte_index, vlid, port, portType, data_buff, data_len);
        return m_sub_msg->listener_tte_msg.add_message_data(msg) ? 0 : -1;
    }
    if (!m_sub_msg->listener_tte_cmd.admitFromHost("start_send")) return -1;
    TTECmdData cmd = commandData(vl_id, data_type, data_buff, data_len);
    m_sub_msg->listener_tte_cmd.add_cmd_data(cmd);
    return 0;
}

void KalvorPrivate::registerDataCallback(DataCallback callback) {
    m_data_callback.store(callback);
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    if (m_running) m_pub_msg->RegisterDataCallback(callback);
}

void KalvorPrivate::registerCardStateCallback(CardStateCallback callback) {
    m_cs_callback.store(callback);
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    if (m_running) m_upload_heartbeat->RegisterCardStateCallback(callback);
}

void KalvorPrivate::registerServiceStateCallback(ServiceStateCallback callback) {
    m_ss_callback.store(callback);
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    if (m_running) m_upload_heartbeat->RegisterServiceStateCallback(callback);
}

std::vector<QThread*> KalvorPrivate::serviceThreads() {
    std::vector<QThread*> out;
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    if (!m_running) return out;
    for (QThread* t : {m_sub_msg_thread.get(), m_pub_msg_thread.get(), m_upload_msg_thread.get(),
                       m_upload_heartbeat_thread.get()})
        out.push_back(t);
    for (const std::shared_ptr<QThread>& t : m_TTECard_thread) out.push_back(t.get());
    return out;
}

bool KalvorPrivate::isServiceThread() {
    const std::vector<QThread*> threads = serviceThreads();
    return std::find(threads.begin(), threads.end(), QThread::currentThread()) != threads.end();
}
