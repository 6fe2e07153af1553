// Software model of one end-system card. One instance per board; every public
// method takes the board's own mutex, so the card calls and the test control
// may come from any thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "k7sim.h"

namespace k7drv {

// Card addresses, as the end system maps them.
namespace addr {
constexpr uint32_t TX_STATUS_CT = 0x200000;
constexpr uint32_t TX_CTRL_CT = 0x2007C0;
constexpr uint32_t TX_FRAME_CT = 0x200800;
constexpr uint32_t TX_STATUS_BE = 0x201000;
constexpr uint32_t TX_CTRL_BE = 0x2017C0;
constexpr uint32_t TX_FRAME_BE = 0x201800;
constexpr uint32_t TX_FRAME_SIZE = 0x800;
constexpr uint32_t ES_CONFIG = 0x203000;
constexpr uint32_t BUS_CHECK = 0x203028;
constexpr uint32_t ES_STATUS = 0x203040;
constexpr uint32_t BE_FILL = 0x20500C;
constexpr uint32_t TX_FREE = 0x206800;
constexpr uint32_t CT_PORT_CTR = 0x400000;
constexpr uint32_t CT_GROUP_HAS_DATA = 0x40004C;
constexpr uint32_t CT_PORT_HAS_DATA = 0x400050;  // + 4 * group, 16 groups
constexpr uint32_t CT_STATUS1 = 0x400110;
constexpr uint32_t BE_PORT_CTR = 0x401000;
constexpr uint32_t BE_HAS_DATA = 0x401038;
constexpr uint32_t BE_STATUS1 = 0x401060;
constexpr uint32_t CT_WINDOW = 0x500000;
constexpr uint32_t BE_WINDOW = 0x600000;
constexpr uint32_t WINDOW_SIZE = 0x100000;
constexpr uint32_t BUS_CHECK_OK = 0x87654321;
}  // namespace addr

// Fixed-capacity ring that keeps the most recent entries and counts all.
template <typename T>
class Ring {
public:
    explicit Ring(size_t cap = 0) : m_cap(cap) {}
    void setCapacity(size_t cap) {
        clear();
        m_cap = cap;
        m_buf.clear();
        m_buf.shrink_to_fit();
    }
    // Slot for the next entry; overwrites the oldest when full. Slots keep their
    // storage, so refilling one does not allocate once the ring has warmed up.
    T* push() {
        ++m_total;
        if (m_cap == 0) return nullptr;
        size_t i;
        if (m_n < m_cap) {
            i = (m_start + m_n) % m_cap;
            ++m_n;
        } else {
            i = m_start;
            m_start = (m_start + 1) % m_cap;
        }
        if (i >= m_buf.size()) m_buf.resize(i + 1);
        return &m_buf[i];
    }
    void popFront(size_t k) {
        if (k > m_n) k = m_n;
        if (m_cap) m_start = (m_start + k) % m_cap;
        m_n -= k;
    }
    void clear() {
        m_start = m_n = 0;
        m_total = 0;
    }
    size_t size() const { return m_n; }
    uint64_t total() const { return m_total; }
    const T& at(size_t i) const { return m_buf[(m_start + i) % m_cap]; }
    // The last min(max, size) entries, oldest first, passed to f.
    template <typename F>
    size_t copyRecent(size_t max, F f) const {
        size_t k = m_n < max ? m_n : max;
        for (size_t i = m_n - k; i < m_n; ++i) f(at(i));
        return k;
    }

private:
    std::vector<T> m_buf;
    size_t m_cap;
    size_t m_start = 0;
    size_t m_n = 0;
    uint64_t m_total = 0;
};

class CardModel {
public:
    CardModel();

    std::mutex& mutex() { return m_mutex; }

    // The *Locked calls expect the caller to hold mutex(): the handle registry
    // checks a handle and acts on the card under that one lock.

    // Back to power-on state (faults, queues, records, counters); `exists`
    // says whether the board can be opened.
    void powerOnLocked(bool exists, bool loopback);
    bool tryOpenLocked();
    void noteClosedLocked();
    uint32_t cardResetLocked();
    // Transfers; results as the card calls give them (0 = failure).
    uint32_t recvLocked(uint32_t address, void* buf, uint32_t len);
    uint32_t sendLocked(uint32_t address, const void* buf, uint32_t len);
    // The configured transfer latency; called before taking the lock.
    void spinLatency();

    // ---- test control (each takes the mutex) ----
    bool exists();
    void failOpen(uint32_t count);
    uint32_t openHandles();
    void setReadyScript(uint32_t table, uint32_t host, uint32_t es);
    uint32_t statusReads();
    void setConfigWord(uint32_t value);
    uint32_t configWord();
    uint32_t configWrites(uint32_t* out, uint32_t max);
    void failBusCheck(uint32_t reads, uint32_t value);
    uint32_t inject(uint32_t port, uint32_t porttype, uint32_t channel, const void* bytes, uint32_t len);
    uint32_t injectWords(uint32_t port, const uint32_t* words, uint32_t count);
    uint32_t pending(uint32_t port);
    uint32_t pendingTotal();
    void setLockFault(uint32_t port, uint32_t fault, uint32_t count);
    void forceRxCounts(uint32_t rx, int32_t msgs, int32_t words);
    void failPortCommand(uint32_t rx, uint32_t cmd, uint32_t count);
    uint32_t portCommands(uint32_t rx, uint32_t* out, uint32_t max);
    void clearPortCommands();
    void setTxFree(uint32_t value);
    void setBeFill(uint32_t value);
    void setTxStatus(uint32_t tx, uint32_t first, uint32_t second, uint32_t frames);
    uint32_t txCount();
    uint32_t txFrames(k7sim_frame* out, uint32_t max, bool take);
    uint32_t waitTx(uint32_t count, uint32_t timeoutMs);
    void clearTx();
    void setTxCapacity(uint32_t frames);
    void setLoopback(bool on);
    bool loopback();
    void failTransfers(uint32_t lo, uint32_t hi, uint32_t count);
    void setLatencyNs(uint32_t ns) { m_latencyNs.store(ns, std::memory_order_relaxed); }
    void setTxDrain(uint64_t bitsPerSecond, uint32_t portBytes);
    uint32_t txBuffered(uint32_t port);
    void setRxCapacity(uint32_t wordsPerPort);
    void setLockDelayUs(uint32_t us);
    void setResetRealism(bool on, uint32_t notReadyUs);
    void setGone(bool gone);
    void setIdeal();
    void trace(bool on);
    uint32_t traceRead(k7sim_transfer* out, uint32_t max);
    uint64_t regReads(uint32_t address);
    uint64_t regWrites(uint32_t address);
    void counters(k7sim_counters* out);

private:
    struct Message {
        std::vector<uint8_t> image;  // header and payload as card memory holds them
        uint32_t words() const { return uint32_t(image.size() / 4); }
        bool trailer = false;   // 16 trailing words in the multi-message window
        bool stampSeq = false;  // header word S3 carries the sequence number
    };
    struct PortQueue {
        std::vector<Message> msgs;
        size_t head = 0;
        uint64_t words = 0;  // header and payload words queued
        size_t size() const { return msgs.size() - head; }
    };
    struct LockFault {
        uint32_t kind = K7SIM_LOCK_NORMAL;
        uint32_t count = 0;
    };
    struct RxSide {
        bool pending = false;  // a lock command waiting to take effect
        uint32_t pendingPort = 0;
        bool pendingMulti = false;
        bool pendingEmpty = false;
        uint64_t pendingAtNs = 0;
        bool locked = false;
        uint32_t port = 0;
        uint32_t batchMsgs = 0;
        uint32_t batchWords = 0;
        std::vector<uint8_t> image;  // the window as the card shows it, big-endian
        size_t imageLen = 0;
        int32_t forceMsgs = -1;
        int32_t forceWords = -1;
        uint32_t failCmd = 0, failCmdCount = 0;
        Ring<uint32_t> commands{1024};
    };
    struct TxSide {
        uint32_t shadow[16] = {};
        uint32_t expected = 0;  // next control-block word in order
        bool broken = false;    // order or fixed words violated since the last commit
        uint32_t statusFirst = 0, statusSecond = 0, statusFrames = 0;
        bool statusActive = false;
        uint32_t statusReadsSinceCommit = 0;
    };
    struct Frame {
        uint64_t timeNs = 0;
        uint32_t tx = 0, control = 0, torn = 0, offset = 0;
        std::vector<uint8_t> bytes;
    };
    enum Reg : int {
        R_TX_STATUS_CT,
        R_TX_STATUS_BE,
        R_ES_CONFIG,
        R_BUS_CHECK,
        R_ES_STATUS,
        R_BE_FILL,
        R_TX_FREE,
        R_CT_PORT_CTR,
        R_CT_GROUP,
        R_CT_PORT0,
        R_CT_STATUS1 = R_CT_PORT0 + 16,
        R_CT_STATUS1_LEN,
        R_BE_PORT_CTR,
        R_BE_HAS_DATA,
        R_BE_STATUS1,
        R_BE_STATUS1_LEN,
        R_CTRL_CT0,
        R_CTRL_BE0 = R_CTRL_CT0 + 16,
        R_COUNT = R_CTRL_BE0 + 16
    };
    static int regOf(uint32_t address);

    uint32_t readReg(int reg);
    void writeReg(int reg, uint32_t value);
    void readWindow(int side, uint32_t offset, uint8_t* out, uint32_t len);
    void commitFrame(int side, uint32_t offset, const uint8_t* bytes, uint32_t len);
    void portCommand(int side, uint32_t word);
    void latch(RxSide& rx, uint32_t port, bool multi);
    void settleLock(RxSide& rx);
    void drainTx();
    void applyRealism(bool realistic);
    void consume(uint32_t port, uint32_t n);
    void resetRx();
    static Message makeMessage(uint32_t channel, uint32_t porttype, const uint8_t* payload, uint32_t len);
    uint32_t enqueue(uint32_t port, Message&& msg);
    void notePortState(uint32_t port);
    bool transferFails(uint32_t address);
    bool portCommandFails(uint32_t address, const void* buf, uint32_t len);
    void traceTransfer(uint32_t dir, uint32_t address, uint32_t len, uint32_t ok);

    std::mutex m_mutex;
    std::condition_variable m_txCv;
    int m_txWaiters = 0;
    std::atomic<uint32_t> m_latencyNs{0};

    bool m_exists = false;
    uint32_t m_failOpen = 0;
    uint32_t m_openHandles = 0;

    // end-system status and configuration
    uint32_t m_readyAt[3] = {1, 1, 1};
    uint32_t m_statusReads = 0;
    uint32_t m_config = 0;
    uint32_t m_powerOnConfig = 0;  // what a reset brings the configuration word back to
    Ring<uint32_t> m_configWrites{1024};
    uint32_t m_busFailReads = 0;
    uint32_t m_busFailValue = 0;

    // receive
    std::vector<PortQueue> m_ports;  // 0-511 critical traffic, 512 best effort
    std::vector<LockFault> m_lockFaults;
    uint32_t m_portBits[16] = {};
    uint32_t m_groupBits = 0;
    RxSide m_rx[2];
    uint32_t m_seq = 0;
    uint32_t m_rxPortWords = 0;  // 0: unbounded
    uint32_t m_lockDelayUs = 0;

    // reset and presence
    bool m_resetRealistic = false;
    uint32_t m_notReadyUs = 0;
    uint64_t m_notReadyUntilNs = 0;
    bool m_gone = false;

    // transmit
    TxSide m_tx[2];
    uint32_t m_txFree = K7SIM_TX_MODEL;  // fixed register value, or the buffers'
    uint32_t m_beFill = K7SIM_TX_MODEL;
    uint64_t m_lineBps = 0;  // 0: buffers drain at once
    uint32_t m_txPortBytes = 0;
    std::vector<uint64_t> m_txHeld;  // bytes held per output port, 0-256
    uint64_t m_txDrainedAtNs = 0;
    Ring<Frame> m_frames{K7SIM_DEFAULT_TX_CAPACITY};
    bool m_loopback = false;

    // faults and observation
    uint32_t m_failLo = 0, m_failHi = 0, m_failCount = 0;
    bool m_tracing = false;
    Ring<k7sim_transfer> m_trace{0};
    std::array<uint64_t, R_COUNT> m_regReads{};
    std::array<uint64_t, R_COUNT> m_regWrites{};
    k7sim_counters m_count{};
};

}  // namespace k7drv
