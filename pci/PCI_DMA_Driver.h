// Register and DMA access to one end-system card: bring-up, frame
// transmission, receive polls and the parse worker that turns received
// messages into card-to-application records.
#ifndef PCI_PCI_DMA_DRIVER_H
#define PCI_PCI_DMA_DRIVER_H

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QQueue>
#include <QSemaphore>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/LogRepeatLimit.h"
#include "com/TicketMutex.h"
#include "k7cmdboard_def.h"
#include "pci/DMA_Es.h"
#include "protocol/protocol.h"

class PCI_DMA_Driver : public QObject {
    Q_OBJECT

public:
    // One port read, waiting for the parse worker. Owns its words: the receive
    // buffer is reused by the next read.
    struct DATA_INFO {
        uint32_t Read_Mode = 0;
        uint32_t Port_ID = 0;
        std::vector<uint32_t> Recv_Addr;
        uint32_t Num_Of_Msgs = 0;
        uint32_t datatype = 0;
    };

    // tte_present is the card's present flag, owned by the per-card driver;
    // this object writes it only under ttePresentMutex.
    PCI_DMA_Driver(int index, QMutex* ttePresentMutex, std::atomic<int>* tte_present);
    // Closes the card and joins the parse worker if close() has not done so.
    ~PCI_DMA_Driver() override;

    PCI_DMA_Driver(const PCI_DMA_Driver&) = delete;
    PCI_DMA_Driver& operator=(const PCI_DMA_Driver&) = delete;

    // Card-to-application queue, its mutex and semaphore; set before bring-up.
    void set_send_to_app_param(QQueue<QByteArray>* pQueue, QMutex* pMutex, QSemaphore* psem);

    // DMA mode: 0 selects single-message reads, anything else multi-message.
    // No card access; callable from any thread.
    void set_mode(int mode);
    // Redundancy mode: stored, and written to the configuration word when the
    // card is open. Callable from any thread; waits for a running bring-up.
    void set_redum_mode(int mode);

    // Closes the card, clears the present flag and joins the parse worker.
    // Safe to call twice, before bring-up, or while bring-up runs.
    void close();

    // True once the card's open failed or close() ran: the handle stays null
    // for the rest of this object's life. Callable from any thread.
    bool closed_for_good() const { return m_closed.load(); }

    // True from the receive poll that found the card reading all ones (gone
    // from the bus) until one finds it answering again. Any thread.
    bool reads_all_ones() const { return m_readsAllOnes.load(); }

    // How long a sender that may be held back (the flow control's application
    // messages) waits for room on a port: a card that frees none in that time
    // is stuck, and the frame is refused as it would be without the wait.
    static constexpr std::chrono::milliseconds kTxRoomWait{100};

    // Builds the frame image for the port type and writes it count times to
    // output port `port`. Always 0; failures show in the log. Any thread.
    // With a roomWait, a port short of room is given that long to drain
    // before each frame is refused; the time-triggered senders never wait.
    int essend(uint32_t port, uint32_t porttype, QByteArray bytes, uint32_t send_len, uint32_t count,
               const StructTTEScheduleElement& ele, const StructTTEExtScheduleElement& eleExt, int bus_type,
               std::chrono::milliseconds roomWait = std::chrono::milliseconds::zero());
    // One free-space check and one write of a built frame: 0 ok, 0xFFFFFFFF failed.
    uint32_t tte_es_frame_send(uint32_t port_id, uint32_t ptype, uint32_t frame_len, uint8_t* pay_load,
                               uint32_t is_dma);

    // Receive polls, called from the receivers' timers. Each holds the
    // whole-card mutex for its duration; after close() they do nothing.
    uint8_t recv_ct_data_hasdata(uint32_t Read_Mode, uint32_t Recv_Mode);
    uint8_t recv_be_ext_data_hasdata(uint32_t Read_Mode, uint32_t Recv_Mode);

    // Port protocol of the receive side (card addresses as integers).
    uint8_t tte_es_open_oport(uint32_t Read_Mode, uint32_t Port_ID, uint64_t pPORT_CTR, uint64_t pSTATUS1);
    uint8_t judge_lock_status(uint32_t Read_Mode, uint32_t Port_ID, uint64_t pPORT_CTR, uint64_t pSTATUS1);
    uint8_t judge_data_status(uint64_t STATUS1);
    void tte_es_close_oport(uint32_t Port_ID);
    uint8_t tte_es_read_data(uint32_t Read_Mode, uint32_t Recv_Mode, uint32_t Port_ID, uint64_t pPORT_CTR,
                             uint64_t pSTATUS1, uint32_t* pSTATUS2);
    uint8_t tte_es_read_be_data(uint32_t Read_Mode, uint32_t Recv_Mode, uint32_t Port_ID, uint64_t pPORT_CTR,
                                uint64_t pSTATUS1, uint32_t* pSTATUS2);

    // Splits Recv_Words words into Num_Of_Msgs messages and appends one
    // card-to-application record per message to msgs. Never reads past
    // Recv_Words. 0, or -1 when nothing could be parsed.
    int parse_recv_data(uint32_t Read_Mode, uint32_t Port_ID, const uint32_t* Recv_Addr, size_t Recv_Words,
                        uint32_t Num_Of_Msgs, uint32_t datatype, std::vector<QByteArray>& msgs);

    // Puts logInfo on the card-to-application queue as a log record for the
    // card with index `index`. Any thread, card open or not.
    void log_cloud(QString logInfo, char index);

    // The wait between two end-system status reads of bring-up (1 s). Tests
    // shorten it; the service never changes it.
    static void setReadyPollIntervalForTests(std::chrono::milliseconds interval);

public slots:
    // Bring-up: open, reset, wait for the end system, set the present flag,
    // start the parse worker. Runs once, on the driver's own thread.
    void init_pci();

public:
    // Read by the per-card workers on their own threads.
    std::atomic<device_t> hdev{nullptr};
    const int m_TTEIndex;
    std::atomic<int>* const m_TTEPCI_present;
    Es_Status_Info Es_Sta_Info;
    std::atomic<int> readMode{es::READ_MODE_SINGLE};

protected:
    // Register access layer. Every transfer runs under m_mutex and uses the
    // driver's current handle: a handle that close() released is never used.
    uint32_t read32(device_t hdev, uint32_t address, uint32_t* value);
    uint32_t write32(device_t hdev, uint32_t address, uint32_t value);
    uint32_t read(device_t hdev, void* pData, uint32_t len, uint32_t DmaDdrSize, uint32_t ddrSize);
    uint32_t write(device_t hdev, void* pData, uint32_t len, uint32_t DmaDdrSize, uint32_t ddrSize);

    uint32_t tte_es_get_oport_status(uint32_t port_id, uint32_t frame_len);
    uint32_t tte_es_write_data(uint32_t port_id, uint32_t ptype, uint32_t frame_len, uint8_t* pay_load,
                               uint32_t is_dma);

    // Queues one work item for the parse worker (one permit per item).
    void queue_work_item(DATA_INFO&& item);

    QMutex* const m_ttePresentMutex;
    QQueue<QByteArray>* m_SendToAppQueue = nullptr;
    QMutex* m_SendToAppMutex = nullptr;  // shared with the other cards and the publisher: SharedQueueLock
    QSemaphore* m_pSemSendTo = nullptr;
    bool debug_irq = false;
    uint32_t recv_multi_buff[es::RX_BUFFER_WORDS];
    uint32_t recv_be_multi_buff[es::RX_BUFFER_WORDS];
    int Slave_Ifc_Sel = 17;

    // Lock order: m_mutex_all, then m_txMutex, then m_mutex. Frame
    // transmission takes m_txMutex (never m_mutex_all); the present-flag mutex
    // is taken alone or inside m_mutex_all; m_waitMutex is innermost.
    // m_workMutex (taken inside m_mutex_all by a poll's hand-off) and the
    // card-to-application queue's mutex are leaves: nothing is taken inside them.
    // Hands over in arrival order: the two receivers each hold it through a
    // port's lock wait and poll again at once, and with an unfair mutex one
    // of them could keep it and starve the other's ports.
    common::TicketMutex m_mutex_all;  // whole card: bring-up, redundancy change, close, receive polls
    std::mutex m_txMutex;             // one whole frame: free-space read to last status read; card resets
    std::mutex m_mutex;               // one library transfer

    std::atomic<int> m_mode{2};
    std::atomic<int> m_redumMode{0};

    std::thread m_work_thread;  // guarded by m_mutex_all
    std::mutex m_workMutex;     // guards m_workDatas
    QSemaphore m_semWork{0};
    std::vector<DATA_INFO> m_workDatas;
    // Set while the parse worker waits at the card-to-application queue's
    // high-water mark: the receive polls then leave the frames on the card
    // (its receive buffers keep or drop them, as hardware does) instead of
    // growing m_workDatas for as long as the wait lasts.
    std::atomic<bool> m_parseWaiting{false};
    // The locked port's batch, read but not yet handed on: only a close that
    // took effect hands it to the parse worker. Under m_mutex_all.
    std::vector<DATA_INFO> m_portBatch;
    // One limit per site that can repeat per frame, message or poll: a card
    // in trouble, or a host that sends the same bad message again and again,
    // gives a few lines and then one a second that counts the rest.
    struct RepeatLimits {
        // transmission
        common::LogRepeatLimit portType, sendLen, ipNull, ipInvalid, payloadShort, frameTooLong, mac;
        common::LogRepeatLimit txNotReady, txWriteFailed, txNoRoom, txNoBuffer, txRoomRead, txTransfer;
        common::LogRepeatLimit txStatusRead, txTooLongStatus, txOtherStatus;
        // receive polls
        common::LogRepeatLimit ctRecvErr, ctOpenErr, ctOpenErrStatus, ctOpenErrPort, busCheck, beOpenErr;
        common::LogRepeatLimit beRecvErr, badPort, lockErr, lockErrStatus, dataErr, dataErrStatus;
        common::LogRepeatLimit closeFailed, totalLen, goneBatch;
        // parse worker
        common::LogRepeatLimit parseNoQueue, parseNullAddr, parseSingleCount, parsePastEnd, parseLength;
        common::LogRepeatLimit parseRunsPast, parseTooLong, parseAbort, logNoQueue, parseWait;
    };
    RepeatLimits m_limits;
    std::chrono::steady_clock::time_point m_goneReported{};  // under m_mutex_all
    std::atomic<int64_t> m_txGoneReportedMs{0};              // last "gone" line of the transmit path
    // A receive poll's view of a card that left the bus: set by the poll that
    // reads all ones, cleared by the first that finds the card answering.
    std::atomic<bool> m_readsAllOnes{false};
    bool m_goneLineOpen = false;  // a "gone" line awaits its "answers again"; under m_mutex_all
    int m_gonePort = -1;          // the port a poll was reading when the card went; under m_mutex_all

private:
    // What the free-space register says about one frame on one port.
    enum class TxRoom { Enough, Short, NoBuffer, ReadFailed, Gone };
    // Reads the port's room without a line; *freeBytes is set for Enough and Short.
    TxRoom tx_room(uint32_t port_id, uint32_t frame_len, uint32_t* freeBytes);
    // The check's lines for `room`: 0 for Enough, else 0xFFFFFFFF.
    uint32_t report_tx_room(uint32_t port_id, uint32_t frame_len, TxRoom room, uint32_t freeBytes);
    // The rest of a frame send once its room was checked; caller holds m_txMutex.
    uint32_t frame_send_checked_locked(uint32_t port_id, uint32_t ptype, uint32_t frame_len,
                                       uint8_t* pay_load, uint32_t is_dma, uint32_t roomStatus);
    // tte_es_frame_send that first waits up to `wait` while the port is short
    // of room, polling the free space without holding m_txMutex in between.
    uint32_t frame_send_when_room(uint32_t port_id, uint32_t ptype, uint32_t frame_len, uint8_t* pay_load,
                                  std::chrono::milliseconds wait);

    void parse_worker();
    bool wait_ready_interval();
    void reset_card_locked();
    void close_without_worker_locked();
    void apply_redum_mode_locked(int mode);
    void reset_after_error_locked();  // a receive poll's reset; caller holds m_mutex_all
    // A poll found the card reading all ones, at `port` (-1: no port in
    // hand): at most one line per 10 s. Caller holds m_mutex_all.
    void report_card_gone_locked(int port);
    // A poll found the card answering: ends a gone spell. Caller holds m_mutex_all.
    void card_answers_locked();
    // Closes the port and hands its batch on; false, and nothing handed on,
    // when the card reads all ones after the close. Caller holds m_mutex_all.
    bool close_port_locked(uint32_t Port_ID);
    uint8_t read_port(uint32_t Read_Mode, uint32_t Port_ID, uint32_t pSTATUS1, uint32_t window,
                      uint32_t* buffer, uint32_t datatype);
    bool set_present(int value);

    std::atomic<bool> m_closed{false};
    // The worker's thread reads its name after the start returns, so it lives here.
    const std::string m_parseThreadName;
    // Lets close() cut bring-up's status wait short.
    std::mutex m_waitMutex;
    std::condition_variable m_waitCv;
    bool m_closeRequested = false;  // guarded by m_waitMutex
};

#endif
