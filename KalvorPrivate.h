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
#include <condition_variable>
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

// One start-up as init_board queues it to the owner thread, shared between
// the queued call, init_board and quit(). Guarded by `mutex`.
struct KalvorStartup {
    enum Step { Queued, Running, Done, Abandoned };
    std::mutex mutex;
    std::condition_variable cv;
    Step step = Queued;
    int result = -1;
    // The queued call has been delivered and released, or taken off the
    // owner's queue unrun: nothing of Qt touches the service object for it
    // any more.
    bool callGone = false;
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

    // Stops and releases everything; then, when a service had been started
    // or run(2) was called through this object, ends the application event
    // loop (one that has not begun yet never runs) and forgets the
    // application object. Any thread except those of the service, and never
    // while a start-up runs.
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
    // Posts one order through the subscriber's order listener, bounded as the
    // order topic is. What came of it:
    enum class Post { Posted, NoService, QueueFull };
    // QueueFull has been logged (rate-limited) under the name `call`.
    Post postOrder(uint16_t cmd, int param1, const char* call);
    int startSend(int tte_index, int vl_id, int data_type, const char* data_buff, int data_len);
    void registerDataCallback(DataCallback callback);
    void registerCardStateCallback(CardStateCallback callback);
    void registerServiceStateCallback(ServiceStateCallback callback);
    // True when the calling thread is one that stop_all quits and waits for.
    bool isServiceThread();
    // The threads that stop_all quits and waits for; empty while no service runs.
    std::vector<QThread*> serviceThreads();

    // ---- start-up handshake with Kalvor::init_board -----------------------

    // Queues the start-up to the owner thread; the call runs thread_init()
    // there unless the start-up was abandoned first.
    void postStartup(const std::shared_ptr<KalvorStartup>& startup);
    // Abandons a start-up the owner thread has not begun, takes its call off
    // the owner's queue and waits until Qt has let go of it: afterwards the
    // owner thread never touches this object for it. A start-up under way is
    // waited for. False when the start-up had begun (it is then done).
    bool abandonStartup(const std::shared_ptr<KalvorStartup>& startup);

    // The start-up as the queued call runs it on the owner thread: builds and
    // starts the service unless the start-up was abandoned.
    void thread_init(KalvorStartup& startup);

    // ---- exit() without quit() ---------------------------------------------

    // The library's exit handler for one object: stops the service before the
    // process's static objects go. From a thread outside the service it is
    // quit(); from a thread of the service (exit() in a callback), which
    // nothing can join, every other thread of the service is stopped and
    // joined, and the object with what the calling thread may still use is
    // left to the process's end, never destroyed. Bounded: past kExitGrace the
    // process goes on to its end with a line saying what still ran.
    static void stopAtExit(Kalvor& kalvor);

    // Tests: called on the owner thread as a queued start-up call is
    // delivered, before the call looks whether its start-up was abandoned,
    // so a test can hold a start-up at that point. Null in a host.
    static std::atomic<void (*)()> startupDeliveredForTests;

private:
    // Starts the components' and cards' threads after start-up has built
    // them; false when one the service cannot do without was not made.
    bool startThreads();
    // stop_all without the application loop: stops, joins and releases the
    // components and cards. Owner thread during start-up, else any thread
    // outside the service. With `spared`, a thread of the service that called
    // exit(): every other thread is ended and joined and its component
    // released; the spared thread, its component and the card list stay.
    void teardown(QThread* spared = nullptr);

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
    // The start-up last queued; written and read under Kalvor's handle lock.
    std::shared_ptr<KalvorStartup> m_startup;

    // Life of the object, guarded by Kalvor's handle lock: exported calls
    // inside it (quit() waits for them before it releases the object), and
    // whether run(2) was called through it (its quit() then ends the loop).
    int m_users = 0;
    bool m_loopAnnounced = false;
    // quit() has begun: calls that wait (init_board) leave at once.
    std::atomic<bool> m_quitting{false};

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
