// The service object behind Kalvor: owns the two queues, the four long-lived
// components (subscriber, raw-data publisher, flow control, heartbeat), one
// card driver per configured card, and a thread for each. The whole service
// is built in thread_init() on the owner thread (the thread that made the
// object) and stopped and released by stop_all().
#ifndef KALVORPRIVATE_H
#define KALVORPRIVATE_H

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kalvor.h"
#include "protocol/TTECmdData.h"
#include "protocol/TTEMessage.h"
#include "protocol/protocol.h"

class AppThread;
class HeartBeatPublisher;
class MsgFlowControl;
class TTEDriver;
class TTEMsgPublisher;
class TTEMsgSubscriber;

// The init thread: its started() signal queues the start-up slot to the
// owner thread. It says when it has left started() behind, so the slot can
// order itself after everything the thread did to post it (ThreadSanitizer
// cannot see the lock of Qt's event queue).
class KalvorInitThread : public QThread {
    Q_OBJECT
public:
    KalvorInitThread() : QThread(nullptr) {}
    // Owner thread, in the slot: returns once started() has been emitted.
    void waitPosted() const {
        while (!m_posted.load(std::memory_order_acquire)) QThread::yieldCurrentThread();
    }

protected:
    void run() override {
        m_posted.store(true, std::memory_order_release);
        QThread::run();
    }

private:
    std::atomic<bool> m_posted{false};
};

// Replaces the six global semaphores by new ones with no permits and clears
// their counters. Only while no component runs. Returns 0.
int_32 usrApp_Init_Sem();

class KalvorPrivate : public QObject {
    Q_OBJECT
public:
    // Slots of m_dmamode, one per card index.
    static constexpr int kCardSlots = 8;

    KalvorPrivate();
    // Stops whatever still runs (without touching the application loop).
    ~KalvorPrivate() override;

    KalvorPrivate(const KalvorPrivate&) = delete;
    KalvorPrivate& operator=(const KalvorPrivate&) = delete;

    // Builds and starts the service; owner thread. 0, -1 (card configuration
    // not loaded) or -3 (exception). On failure whatever was built has been
    // stopped and released again.
    int init_board();

    // Creates one component and its thread, joined by started() -> startLienter().
    template <typename T, typename... Args>
    bool init(std::shared_ptr<T>& obj, std::shared_ptr<QThread>& thread, Args&&... args);

    bool init_card();
    bool load_card_config();

    // Stops and releases everything, then ends the application event loop if
    // it runs. Does nothing when no service was started. Any thread except
    // those of the service.
    void stop_all();

    // Makes the application object once per process; mt 2 then runs its event
    // loop on the calling thread, mt 1 starts the holder's thread, which Qt
    // refuses the loop, so it ends at once. Any thread.
    static void run(int mt);
    // The application object's holder, or null before the first run(). Any thread.
    static std::shared_ptr<AppThread> appThread();
    // Whether the process has a Qt application object, ours or the host's.
    // Any thread, also while run() is making it.
    static bool applicationExists();

    // The service object of `kalvor`, null after quit().
    static KalvorPrivate* of(Kalvor& kalvor) { return kalvor.m_ptr.load(); }

    // ---- calls of the exported class; any thread --------------------------

    // What start_send posts. The VL id text of a message: "0x" and at least
    // four upper-case hexadecimal digits (26 gives 0x001A).
    static QString vlidText(int vl_id);
    static TTEMessage bestEffortMessage(int tte_index, const char* data_buff, int data_len);
    static TTEMessage routedMessage(int tte_index, const QString& vlid, uint16_t port, uint16_t portType,
                                    const char* data_buff, int data_len);
    // A command names its VL with a capital X (26 gives 0X001A); length and
    // type keep their low 16 bits.
    static TTECmdData commandData(int vl_id, int data_type, const char* data_buff, int data_len);

    // True while a started service runs (between a successful start-up and
    // stop_all).
    bool serviceRunning();
    // Posts one order through the subscriber's order listener; false when no
    // service runs.
    bool postOrder(uint16_t cmd, int param1);
    int startSend(int tte_index, int vl_id, int data_type, const char* data_buff, int data_len);
    void registerDataCallback(DataCallback callback);
    void registerCardStateCallback(CardStateCallback callback);
    void registerServiceStateCallback(ServiceStateCallback callback);
    // True when the calling thread is one that stop_all quits and waits for.
    bool isServiceThread();

    // ---- start-up handshake with Kalvor::init_board -----------------------

    enum InitStep { InitQueued = 0, InitRunning = 1, InitDone = 2, InitAbandoned = 3 };
    // Claims the queued start-up for the slot; false when it was abandoned.
    bool beginInit() {
        int expected = InitQueued;
        return m_initStep.compare_exchange_strong(expected, InitRunning);
    }
    // Gives up a start-up the owner thread has not begun; false when it has.
    bool abandonInit() {
        int expected = InitQueued;
        return m_initStep.compare_exchange_strong(expected, InitAbandoned);
    }

public slots:
    // The start-up, queued to the owner thread by the init thread's started().
    void thread_init();

private:
    // stop_all without the application loop: stops, joins and releases the
    // components and cards, and with withInitThread the init thread too (never
    // from the start-up, which that thread has queued). Owner thread during
    // start-up, else any thread outside the service.
    void teardown(bool withInitThread = false);

public:
    std::atomic<DataCallback> m_data_callback{nullptr};
    std::atomic<CardStateCallback> m_cs_callback{nullptr};
    std::atomic<ServiceStateCallback> m_ss_callback{nullptr};
    std::shared_ptr<TTEMsgSubscriber> m_sub_msg;
    std::shared_ptr<QThread> m_sub_msg_thread;
    std::shared_ptr<TTEMsgPublisher> m_pub_msg;
    std::shared_ptr<QThread> m_pub_msg_thread;
    std::shared_ptr<MsgFlowControl> m_upload_msg;
    std::shared_ptr<QThread> m_upload_msg_thread;
    std::shared_ptr<HeartBeatPublisher> m_upload_heartbeat;
    std::shared_ptr<QThread> m_upload_heartbeat_thread;
    std::vector<StructTTECardElement> m_TTECard_config;
    std::vector<std::shared_ptr<TTEDriver> > m_TTECard;
    std::vector<std::shared_ptr<QThread> > m_TTECard_thread;
    int use_environment_qos = 0;
    std::string m_localip = "0.0.0.0";
    std::string m_groupip = "229.0.0.1";
    uint16_t m_groupport = 8888;
    QQueue<QByteArray> g_RcvFromAppQueue;
    QQueue<QByteArray> g_SndToAppQueue;
    QMutex m_RecvFromAppMutex;
    QMutex m_SndToAppMutex;
    // Written by Kalvor::set_dmamode on any thread, read at start-up.
    std::atomic<int> m_dmamode[kCardSlots];
    bool m_init = false;     // the logger was set up by a first init_board
    bool m_guarded = false;  // the single-instance guard let this object run
    std::shared_ptr<KalvorInitThread> m_thread;
    std::atomic<bool> m_inited{false};
    int m_init_rs = 0;
    std::atomic<int> m_initStep{InitDone};

    // Process-wide: the application object's holder, made by the first run().
    static std::shared_ptr<AppThread> m_app_thread;
    static bool m_app_init;

private:
    // Guards m_running and the exported calls' use of the components: a call
    // uses them only while m_running holds it, and stop_all clears m_running
    // under it before it stops anything. Never held while waiting for a
    // thread; taken before the queue mutexes.
    std::mutex m_serviceMutex;
    bool m_running = false;
    // A start-up or shut-down is under way (stops a second init_board).
    std::atomic<bool> m_busy{false};

    friend class Kalvor;
};

#endif
