/*
 * Simulates the card in software. Host accesses arrive as byte transfers through recvLocked and
 * sendLocked, which either go to a receive window or transmit frame area or are split into words
 * that regOf maps to register indices. Receive queues, one per port and filled by inject or
 * loopback, feed two receive sides through a lock, latch and close handshake. Two transmit sides
 * check the order of control block writes and record committed frames, while a time-based drain
 * model decides buffer room. The Locked methods and private helpers take no lock and rely on the
 * caller holding m_mutex, as inject does before enqueue; the public test-control methods take
 * m_mutex themselves.
 */
#include "card_model.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace k7drv {

namespace {

constexpr uint32_t kCtPorts = K7SIM_CT_PORTS;
// One receive queue per CT port plus one more queue.
constexpr uint32_t kPorts = K7SIM_CT_PORTS + 1;
// Marks one ready stage in the ES status word; stage b sits in bits 8b to 8b+7.
constexpr uint32_t kReady = 0x5A;
// Control block word 1 must carry this value, and words 2 to 15 kFill, for writeReg to count the
// block as written in order.
constexpr uint32_t kPreamble = 0x555555D5;
constexpr uint32_t kFill = 0x55555555;
// Zero words that follow each message with a trailer when it is latched for a multi-message (0x30)
// lock; they count in the batch word total.
constexpr uint32_t kTrailerWords = 16;
// Zero bytes that lead the window image of a multi-message lock, ahead of the first message.
constexpr uint32_t kWindowSkip = 12;
constexpr uint32_t kTxBePort = 256;
constexpr uint32_t kTxPorts = kTxBePort + 1;  // output ports 0-255 and 256

// Steady-clock nanoseconds; every deadline, drain mark and timestamp in the model comes from this
// one clock.
uint64_t nowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Most significant byte first; register words and message headers in the model all use this order.
inline void putBe(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline uint32_t getBe(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Counts down a fault or script counter unless it holds one of the two sentinels that keep it from
// running out. Every caller checks for nonzero first, so it never wraps.
inline uint32_t countDown(uint32_t& n) {
    if (n != K7SIM_FOREVER && n != K7SIM_UNTIL_RESET) --n;
    return n;
}

}  // namespace

// One receive queue and lock fault per receive port, and one held-byte count per output port
// 0-256; the rest of the state is set by powerOnLocked.
CardModel::CardModel() : m_ports(kPorts), m_lockFaults(kPorts), m_txHeld(kTxPorts, 0) {}

// With realistic false, the line rate, receive buffer limit and lock delay become 0, so transmit
// buffers never fill, receive queues have no limit and locks settle at once. Held bytes are
// cleared and the drain mark restarts, so old occupancy never carries over. It also clears m_gone
// and any not-ready window.
void CardModel::applyRealism(bool realistic) {
    m_lineBps = realistic ? K7SIM_DEFAULT_LINE_BPS : 0;
    m_txPortBytes = K7SIM_DEFAULT_TX_PORT_BYTES;
    std::fill(m_txHeld.begin(), m_txHeld.end(), uint64_t(0));
    m_txDrainedAtNs = nowNs();
    m_rxPortWords = realistic ? K7SIM_DEFAULT_RX_PORT_WORDS : 0;
    m_lockDelayUs = realistic ? K7SIM_DEFAULT_LOCK_DELAY_US : 0;
    m_resetRealistic = realistic;
    m_notReadyUs = K7SIM_DEFAULT_RESET_NOT_READY_US;
    m_notReadyUntilNs = 0;
    m_gone = false;
}

// Puts every part of the state back to power-on: queues, faults, counters, traces and command
// history are cleared. Free-space and BE fill go back to the model (K7SIM_TX_MODEL) and realistic
// timing comes on. exists decides whether tryOpenLocked can ever succeed.
void CardModel::powerOnLocked(bool exists, bool loopback) {
    m_exists = exists;
    m_failOpen = 0;
    m_openHandles = 0;
    // With 1 each stage reports ready from the first status read on.
    m_readyAt[0] = m_readyAt[1] = m_readyAt[2] = 1;
    m_statusReads = 0;
    m_config = 0;
    m_powerOnConfig = 0;
    m_configWrites.clear();
    m_busFailReads = 0;
    m_busFailValue = 0;
    for (auto& q : m_ports) {
        q.msgs.clear();
        q.head = 0;
        q.words = 0;
    }
    std::fill(m_lockFaults.begin(), m_lockFaults.end(), LockFault{});
    std::fill(std::begin(m_portBits), std::end(m_portBits), 0u);
    m_groupBits = 0;
    for (auto& rx : m_rx) {
        rx.locked = false;
        rx.batchMsgs = rx.batchWords = 0;
        rx.imageLen = 0;
        rx.forceMsgs = rx.forceWords = -1;
        rx.failCmd = rx.failCmdCount = 0;
        rx.commands.clear();
    }
    m_seq = 0;
    for (auto& tx : m_tx) tx = TxSide{};
    m_txFree = K7SIM_TX_MODEL;
    m_beFill = K7SIM_TX_MODEL;
    applyRealism(true);
    m_frames.setCapacity(K7SIM_DEFAULT_TX_CAPACITY);
    m_loopback = loopback;
    m_failLo = m_failHi = m_failCount = 0;
    m_tracing = false;
    // Trace capacity stays 0 until trace(true) gives it room.
    m_trace.setCapacity(0);
    m_regReads.fill(0);
    m_regWrites.fill(0);
    m_count = k7sim_counters{};
    m_latencyNs.store(0, std::memory_order_relaxed);
    // Wakes waitTx callers so they recheck the frame total after the reset.
    m_txCv.notify_all();
}

// Fails when the card does not exist, or while the failOpen count is nonzero, each failure using
// one count; failOpen(2) makes the next two opens fail and the third succeed.
bool CardModel::tryOpenLocked() {
    if (!m_exists) return false;
    if (m_failOpen) {
        countDown(m_failOpen);
        ++m_count.open_failures;
        return false;
    }
    ++m_openHandles;
    ++m_count.opens;
    return true;
}

void CardModel::noteClosedLocked() {
    // Guard keeps an extra close from wrapping the handle count.
    if (m_openHandles) --m_openHandles;
    ++m_count.closes;
}

// A gone card gives all ones and nothing changes; otherwise it gives 0. Receive locks always drop.
// With reset realism on, queued receive data, held transmit bytes and the config word also return
// to power-on, and ES status reads not ready for m_notReadyUs. Transmit control blocks and status
// scripts go inactive in both cases.
uint32_t CardModel::cardResetLocked() {
    if (m_gone) return 0xFFFFFFFFu;
    resetRx();
    if (m_resetRealistic) {
        // What the card held is gone and it starts over from power-on.
        for (uint32_t port = 0; port < kPorts; ++port) {
            PortQueue& q = m_ports[port];
            q.msgs.clear();
            q.head = 0;
            q.words = 0;
            // Clears this port's bit in the port and group bitmaps now that its queue is empty.
            notePortState(port);
        }
        std::fill(m_txHeld.begin(), m_txHeld.end(), uint64_t(0));
        // m_powerOnConfig is the value last set by setConfigWord, so config writes made since then
        // are undone.
        m_config = m_powerOnConfig;
        m_notReadyUntilNs = nowNs() + uint64_t(m_notReadyUs) * 1000;
    }
    for (auto& tx : m_tx) {
        std::fill(std::begin(tx.shadow), std::end(tx.shadow), 0u);
        tx.expected = 0;
        tx.broken = false;
        tx.statusActive = false;
        tx.statusReadsSinceCommit = 0;
    }
    m_statusReads = 0;
    // A bus-check failure scripted to last until reset ends here; a counted one keeps going.
    if (m_busFailReads == K7SIM_UNTIL_RESET) m_busFailReads = 0;
    ++m_count.resets;
    return 0;
}

// Drops pending and held locks on both sides without consuming anything, so latched messages stay
// queued; command history and forced counts are kept.
void CardModel::resetRx() {
    for (auto& rx : m_rx) {
        rx.pending = false;
        rx.locked = false;
        rx.batchMsgs = rx.batchWords = 0;
        rx.imageLen = 0;
    }
}

// ---- transfers ------------------------------------------------------------

void CardModel::spinLatency() {
    // Busy-waits m_latencyNs. Above 200 µs it first sleeps all but the last 100 µs and spins the
    // rest; for example, 500000 ns sleeps 400000 ns and then spins to the deadline.
    const uint32_t ns = m_latencyNs.load(std::memory_order_relaxed);
    if (!ns) return;
    const uint64_t until = nowNs() + ns;
    if (ns > 200000) std::this_thread::sleep_for(std::chrono::nanoseconds(ns - 100000));
    while (nowNs() < until) {
    }
}

// Only addresses in [m_failLo, m_failHi) fail, and only while m_failCount is nonzero; the caller
// then returns 0 before touching any state.
bool CardModel::transferFails(uint32_t address) {
    if (!m_failCount || address < m_failLo || address >= m_failHi) return false;
    countDown(m_failCount);
    ++m_count.failed_transfers;
    return true;
}

// Only a one-word write to a port command register can fail here, when its top byte equals the
// command set by failPortCommand. For example, failing 0x48 once on the CT side leaves the next
// close unrecorded and the lock held.
bool CardModel::portCommandFails(uint32_t address, const void* buf, uint32_t len) {
    if (len != 4 || (address != addr::CT_PORT_CTR && address != addr::BE_PORT_CTR)) return false;
    RxSide& rx = m_rx[address == addr::BE_PORT_CTR ? K7SIM_RX_BE : K7SIM_RX_CT];
    if (!rx.failCmdCount || getBe(static_cast<const uint8_t*>(buf)) >> 24 != rx.failCmd) return false;
    countDown(rx.failCmdCount);
    ++m_count.failed_transfers;
    return true;
}

void CardModel::traceTransfer(uint32_t dir, uint32_t address, uint32_t len, uint32_t ok) {
    if (!m_tracing) return;
    if (k7sim_transfer* t = m_trace.push()) *t = k7sim_transfer{dir, address, len, ok};
}

// Gives 0 only for a null buffer with nonzero length or an injected failure; every other read
// gives 1, even at a bad address, which reads zeros and only counts in bad_addresses. A gone card
// reads all ones. An address whose top 12 bits name a window region goes to readWindow; anything
// else is read as registers a word at a time.
uint32_t CardModel::recvLocked(uint32_t address, void* buf, uint32_t len) {
    if (!buf && len) {
        ++m_count.bad_arguments;
        traceTransfer(K7SIM_READ, address, len, 0);
        return 0;
    }
    if (transferFails(address)) {
        traceTransfer(K7SIM_READ, address, len, 0);
        return 0;
    }
    auto* out = static_cast<uint8_t*>(buf);
    if (m_gone) {
        if (len) std::memset(out, 0xFF, len);
        ++m_count.gone_reads;
        traceTransfer(K7SIM_READ, address, len, 1);
        return 1;
    }
    const uint32_t region = address >> 20;
    if (region == (addr::CT_WINDOW >> 20) || region == (addr::BE_WINDOW >> 20)) {
        readWindow(region == (addr::CT_WINDOW >> 20) ? K7SIM_RX_CT : K7SIM_RX_BE, address & 0xFFFFF, out,
                   len);
    } else {
        // Once one word is bad, through a misaligned start or an unmapped register, every later
        // word also reads 0.
        bool bad = (address & 3) != 0;
        for (uint32_t off = 0; off < len; off += 4) {
            uint32_t word = 0;
            if (!bad) {
                const int reg = regOf(address + off);
                if (reg >= 0) {
                    word = readReg(reg);
                } else {
                    bad = true;
                }
            }
            uint8_t be[4];
            putBe(be, word);
            // A trailing partial word gets the leading bytes of the big-endian word; len 6 takes
            // two bytes of the second word.
            std::memcpy(out + off, be, std::min<uint32_t>(4, len - off));
        }
        if (bad) ++m_count.bad_addresses;
    }
    traceTransfer(K7SIM_READ, address, len, 1);
    return 1;
}

// Frame area writes go to commitFrame whatever their length or alignment. Register writes need
// both address and length word aligned, or nothing is written. A gone card swallows the write and
// still gives 1.
uint32_t CardModel::sendLocked(uint32_t address, const void* buf, uint32_t len) {
    if (!buf && len) {
        ++m_count.bad_arguments;
        traceTransfer(K7SIM_WRITE, address, len, 0);
        return 0;
    }
    if (transferFails(address) || portCommandFails(address, buf, len)) {
        traceTransfer(K7SIM_WRITE, address, len, 0);
        return 0;
    }
    const auto* in = static_cast<const uint8_t*>(buf);
    if (m_gone) {  // posted writes to a device that left the bus go nowhere
        traceTransfer(K7SIM_WRITE, address, len, 1);
        return 1;
    }
    if (address >= addr::TX_FRAME_CT && address < addr::TX_FRAME_CT + addr::TX_FRAME_SIZE) {
        commitFrame(K7SIM_TX_CT, address - addr::TX_FRAME_CT, in, len);
    } else if (address >= addr::TX_FRAME_BE && address < addr::TX_FRAME_BE + addr::TX_FRAME_SIZE) {
        commitFrame(K7SIM_TX_BE, address - addr::TX_FRAME_BE, in, len);
    } else {
        bool bad = (address & 3) != 0 || (len & 3) != 0;
        // Words before the first unmapped register are written and the loop stops there.
        for (uint32_t off = 0; !bad && off + 4 <= len; off += 4) {
            const int reg = regOf(address + off);
            if (reg < 0) {
                bad = true;
                break;
            }
            writeReg(reg, getBe(in + off));
        }
        if (bad) ++m_count.bad_addresses;
    }
    traceTransfer(K7SIM_WRITE, address, len, 1);
    return 1;
}

// Maps a word-aligned address to a register by its 4 KiB page (a >> 12) and its offset within the
// page, and gives -1 for anything else. For example, 0x2007C4 is page 0x200, offset 0x7C4, so it
// maps to R_CTRL_CT0 + 1, the second CT control block word.
int CardModel::regOf(uint32_t a) {
    if (a & 3) return -1;
    const uint32_t off = a & 0xFFF;
    switch (a >> 12) {
        case 0x200:
        case 0x201: {
            const bool be = (a >> 12) == 0x201;
            if (off == 0) return be ? R_TX_STATUS_BE : R_TX_STATUS_CT;
            if (off >= 0x7C0 && off < 0x800) return (be ? R_CTRL_BE0 : R_CTRL_CT0) + int((off - 0x7C0) / 4);
            return -1;
        }
        case 0x203:
            if (off == 0x000) return R_ES_CONFIG;
            if (off == 0x028) return R_BUS_CHECK;
            if (off == 0x040) return R_ES_STATUS;
            return -1;
        case 0x205:
            return off == 0x00C ? R_BE_FILL : -1;
        case 0x206:
            return off == 0x800 ? R_TX_FREE : -1;
        case 0x400:
            if (off == 0x000) return R_CT_PORT_CTR;
            if (off == 0x04C) return R_CT_GROUP;
            // Sixteen port-bit words at 0x050 to 0x08C, one per group of 32 CT ports.
            if (off >= 0x050 && off < 0x090) return R_CT_PORT0 + int((off - 0x050) / 4);
            if (off == 0x110) return R_CT_STATUS1;
            if (off == 0x114) return R_CT_STATUS1_LEN;
            return -1;
        case 0x401:
            if (off == 0x000) return R_BE_PORT_CTR;
            if (off == 0x038) return R_BE_HAS_DATA;
            if (off == 0x060) return R_BE_STATUS1;
            if (off == 0x064) return R_BE_STATUS1_LEN;
            return -1;
        default:
            return -1;
    }
}

// Some reads change state: ES status advances its read count, the bus check uses up a scripted
// failure, fill and free space drain the transmit model first, and the receive status registers
// settle a pending lock.
uint32_t CardModel::readReg(int reg) {
    ++m_regReads[reg];
    if (reg >= R_CT_PORT0 && reg < R_CT_PORT0 + 16) return m_portBits[reg - R_CT_PORT0];
    // One range test covers both control blocks only because the sixteen CT and sixteen BE control
    // registers are numbered next to each other, CT first.
    if (reg >= R_CTRL_CT0 && reg < R_CTRL_BE0 + 16) {
        const int side = reg >= R_CTRL_BE0 ? K7SIM_TX_BE : K7SIM_TX_CT;
        return m_tx[side].shadow[reg - (side ? R_CTRL_BE0 : R_CTRL_CT0)];
    }
    switch (reg) {
        case R_TX_STATUS_CT:
        case R_TX_STATUS_BE: {
            TxSide& tx = m_tx[reg == R_TX_STATUS_BE ? K7SIM_TX_BE : K7SIM_TX_CT];
            if (!tx.statusActive) return 0;
            // The first read after a scripted commit gives statusFirst and each later one
            // statusSecond, so a caller that reads twice sees both.
            return tx.statusReadsSinceCommit++ == 0 ? tx.statusFirst : tx.statusSecond;
        }
        case R_ES_CONFIG:
            return m_config;
        case R_BUS_CHECK:
            if (m_busFailReads) {
                countDown(m_busFailReads);
                ++m_count.bus_check_failures;
                return m_busFailValue;
            }
            return addr::BUS_CHECK_OK;
        case R_ES_STATUS: {
            // Just after a reset the end system is not ready whatever its script says.
            if (m_notReadyUntilNs != 0 && nowNs() < m_notReadyUntilNs) return 0;
            // Saturates instead of wrapping, so a stage that became ready stays ready.
            if (m_statusReads != UINT32_MAX) ++m_statusReads;
            uint32_t word = 0;
            // setReadyScript(1, 3, K7SIM_NEVER) reads 0x5A on the first read and 0x5A5A from the
            // third read on; the top stage never turns ready.
            for (int b = 0; b < 3; ++b) {
                const uint32_t at = m_readyAt[b];
                if (at != K7SIM_NEVER && m_statusReads >= at) word |= kReady << (8 * b);
            }
            return word;
        }
        case R_BE_FILL:
            // A value from setBeFill overrides the model; K7SIM_TX_MODEL means the fill is the
            // bytes still held for port 256, masked to 17 bits.
            if (m_beFill != K7SIM_TX_MODEL) return m_beFill;
            drainTx();
            return uint32_t(m_txHeld[kTxBePort]) & 0x1FFFF;
        // Only the fullest of ports 0-255 counts, so one busy port makes every CT port look short.
        // For example, with 4096-byte buffers and 1000 bytes held, room is 3096 and the register
        // reads 48 units of 64, capped at 0x3FFF.
        case R_TX_FREE: {
            if (m_txFree != K7SIM_TX_MODEL) return m_txFree;
            if (m_lineBps == 0) return 0x3FFF;  // buffers that never fill: all the room the register shows
            drainTx();
            const uint64_t most = *std::max_element(m_txHeld.begin(), m_txHeld.begin() + kTxBePort);
            const uint64_t room = most < m_txPortBytes ? m_txPortBytes - most : 0;
            return uint32_t(std::min<uint64_t>(room / 64, 0x3FFF));
        }
        case R_CT_GROUP:
            return m_groupBits;
        case R_BE_HAS_DATA:
            return m_ports[K7SIM_BE_PORT].size() ? 1u : 0u;
        case R_CT_STATUS1:
        case R_BE_STATUS1: {
            RxSide& rx = m_rx[reg == R_BE_STATUS1 ? K7SIM_RX_BE : K7SIM_RX_CT];
            settleLock(rx);
            if (!rx.locked) return 0;
            const uint32_t msgs = rx.forceMsgs >= 0 ? uint32_t(rx.forceMsgs) : rx.batchMsgs;
            // Bit 7 means locked, bit 8 that the batch holds any message, and bits 9-21 give the
            // message count. forceRxCounts can replace that count while bit 8 still follows the
            // real batch.
            return 0x80u | (rx.batchMsgs ? 0x100u : 0u) | (msgs & 0x1FFF) << 9;
        }
        case R_CT_STATUS1_LEN:
        case R_BE_STATUS1_LEN: {
            RxSide& rx = m_rx[reg == R_BE_STATUS1_LEN ? K7SIM_RX_BE : K7SIM_RX_CT];
            settleLock(rx);
            if (!rx.locked) return 0;
            return (rx.forceWords >= 0 ? uint32_t(rx.forceWords) : rx.batchWords) & 0x1FFFF;
        }
        default:  // write-only control registers read 0
            return 0;
    }
}

// A control block counts as in order only if words arrive as 0, 1, ..., 15, with word 1 equal to
// kPreamble and words 2-15 equal to kFill; word 0 may hold anything. Any other word or order marks
// the side broken until the next commit or reset, and commitFrame then records the frame as torn.
void CardModel::writeReg(int reg, uint32_t value) {
    ++m_regWrites[reg];
    if (reg >= R_CTRL_CT0 && reg < R_CTRL_BE0 + 16) {
        const int side = reg >= R_CTRL_BE0 ? K7SIM_TX_BE : K7SIM_TX_CT;
        TxSide& tx = m_tx[side];
        const uint32_t k = uint32_t(reg - (side ? R_CTRL_BE0 : R_CTRL_CT0));
        const bool inOrder =
            k == tx.expected && (k == 0 || value == (k == 1 ? kPreamble : kFill)) && !tx.broken;
        if (inOrder) {
            ++tx.expected;
        } else {
            tx.broken = true;
        }
        tx.shadow[k] = value;
        return;
    }
    switch (reg) {
        case R_ES_CONFIG:
            m_config = value;
            *m_configWrites.push() = value;
            return;
        case R_CT_PORT_CTR:
            portCommand(K7SIM_RX_CT, value);
            return;
        case R_BE_PORT_CTR:
            portCommand(K7SIM_RX_BE, value);
            return;
        default:  // read-only register
            ++m_count.bad_addresses;
            return;
    }
}

// ---- receive ----------------------------------------------------------------

void CardModel::readWindow(int side, uint32_t offset, uint8_t* out, uint32_t len) {
    // Copies from the latched image and pads with zeros past its end. Reads never consume
    // anything, so the window can be read again until a close. An access past WINDOW_SIZE still
    // returns data but counts as a bad address.
    RxSide& rx = m_rx[side];
    settleLock(rx);
    uint32_t done = 0;
    if (offset < rx.imageLen) {
        done = uint32_t(std::min<size_t>(len, rx.imageLen - offset));
        std::memcpy(out, rx.image.data() + offset, done);
    }
    if (done < len) std::memset(out + done, 0, len - done);
    if (uint64_t(offset) + len > addr::WINDOW_SIZE) ++m_count.bad_addresses;
}

// The top byte is the command and the low 24 bits the port. 0x20 locks one message and 0x30 a
// batch, settling after the lock delay. 0x80 releases without consuming, and 0x48 with port 0
// consumes what was latched and unlocks. Any other command, a port of the other side or a second
// lock counts as a protocol error and changes nothing. Every word is recorded first, even a
// refused one.
void CardModel::portCommand(int side, uint32_t word) {
    RxSide& rx = m_rx[side];
    settleLock(rx);
    *rx.commands.push() = word;
    const uint32_t cmd = word >> 24;
    const uint32_t port = word & 0xFFFFFF;
    const bool belongs = side == K7SIM_RX_CT ? port < kCtPorts : port == K7SIM_BE_PORT;
    switch (cmd) {
        case 0x30:
        case 0x20: {
            // Repeating the lock that is still pending is accepted and ignored.
            if (rx.pending && belongs && rx.pendingPort == port) return;  // already on its way
            if (!belongs || rx.locked || rx.pending) {
                ++m_count.protocol_errors;
                return;
            }
            LockFault& f = m_lockFaults[port];
            // A LOCK_FAIL fault swallows the command: nothing pending, no lock, one count used.
            if (f.kind == K7SIM_LOCK_FAIL && f.count) {
                countDown(f.count);
                ++m_count.lock_failures;
                return;
            }
            ++m_count.locks;
            // A LOCK_EMPTY fault lets the lock succeed but latch nothing, as if the queue were
            // empty.
            rx.pendingEmpty = f.kind == K7SIM_LOCK_EMPTY && f.count;
            if (rx.pendingEmpty) countDown(f.count);
            rx.pending = true;
            rx.pendingPort = port;
            rx.pendingMulti = cmd == 0x30;
            rx.pendingAtNs = nowNs() + uint64_t(m_lockDelayUs) * 1000;
            // Settling here means a zero lock delay locks within this same command.
            settleLock(rx);
            return;
        }
        case 0x80:
            ++m_count.releases;
            if (rx.pending && belongs && rx.pendingPort == port) {
                rx.pending = false;
                return;
            }
            // A release for another port while locked is an error; a release with nothing pending
            // or locked is accepted and does nothing.
            if (!belongs || (rx.locked && rx.port != port)) {
                ++m_count.protocol_errors;
                return;
            }
            if (rx.locked) {
                rx.locked = false;
                rx.batchMsgs = rx.batchWords = 0;
                rx.imageLen = 0;
            }
            return;
        case 0x48:
            if (port != 0) {
                ++m_count.protocol_errors;
                return;
            }
            ++m_count.port_closes;
            // Closing with nothing locked also cancels a pending lock, so its messages stay
            // queued.
            if (!rx.locked) {
                rx.pending = false;
                ++m_count.empty_closes;
                return;
            }
            // Consumes only the latched messages; anything queued after the latch waits for the
            // next lock.
            consume(rx.port, rx.batchMsgs);
            rx.locked = false;
            rx.batchMsgs = rx.batchWords = 0;
            rx.imageLen = 0;
            return;
        default:
            ++m_count.protocol_errors;
            return;
    }
}

// Turns a pending lock into a held one once its time has come. It runs on status reads, window
// reads and commands, so no timer is needed.
void CardModel::settleLock(RxSide& rx) {
    if (!rx.pending || nowNs() < rx.pendingAtNs) return;
    rx.pending = false;
    rx.locked = true;
    rx.port = rx.pendingPort;
    if (rx.pendingEmpty) {
        rx.batchMsgs = rx.batchWords = 0;
        rx.imageLen = 0;
        return;
    }
    latch(rx, rx.port, rx.pendingMulti);
}

// Builds the window image from the queue head: one message for a single lock, otherwise as many as
// fit in K7SIM_RX_BATCH_WORDS words and K7SIM_RX_BATCH_MSGS messages. The first message is always
// taken even if it alone is too big. For example, two multi-lock messages of 5 words with trailers
// give 2*(5+16) = 42 words and a 12 + 168 = 180 byte image.
void CardModel::latch(RxSide& rx, uint32_t port, bool multi) {
    const PortQueue& q = m_ports[port];
    uint32_t msgs = 0, words = 0;
    size_t bytes = multi ? kWindowSkip : 0;
    for (size_t i = q.head; i < q.msgs.size(); ++i) {
        const Message& m = q.msgs[i];
        const uint32_t w = m.words() + (multi && m.trailer ? kTrailerWords : 0);
        if (msgs && (words + w > K7SIM_RX_BATCH_WORDS || msgs == K7SIM_RX_BATCH_MSGS)) break;
        ++msgs;
        words += w;
        if (!multi) break;
    }
    bytes += size_t(words) * 4;
    // The buffer only grows; imageLen, not its size, marks the valid part.
    if (rx.image.size() < bytes) rx.image.resize(bytes);
    uint8_t* p = rx.image.data();
    if (multi) {
        std::memset(p, 0, kWindowSkip);
        p += kWindowSkip;
    }
    for (uint32_t n = 0; n < msgs; ++n) {
        const Message& m = q.msgs[q.head + n];
        std::memcpy(p, m.image.data(), m.image.size());
        p += m.image.size();
        if (multi && m.trailer) {
            std::memset(p, 0, kTrailerWords * 4);
            p += kTrailerWords * 4;
        }
    }
    rx.batchMsgs = msgs;
    rx.batchWords = words;
    rx.imageLen = bytes;
}

// Moves the head instead of erasing each time. The vector is cleared when all of it is read, or
// trimmed once at least 64 messages and half of it are consumed. For example, with 100 messages
// and head at 64, 128 >= 100, so the 64 are erased and head returns to 0.
void CardModel::consume(uint32_t port, uint32_t n) {
    PortQueue& q = m_ports[port];
    n = std::min<uint32_t>(n, uint32_t(q.size()));
    for (uint32_t i = 0; i < n; ++i) q.words -= q.msgs[q.head + i].words();
    q.head += n;
    m_count.delivered += n;
    if (q.head == q.msgs.size()) {
        q.msgs.clear();
        q.head = 0;
    } else if (q.head >= 64 && q.head * 2 >= q.msgs.size()) {
        q.msgs.erase(q.msgs.begin(), q.msgs.begin() + std::ptrdiff_t(q.head));
        q.head = 0;
    }
    notePortState(port);
}

// Bit port%32 of word port/32 is set while that queue has messages, and group bit g while any bit
// of word g is set; port 37 sets bit 5 of word 1 and group bit 1. Ports past the CT range have no
// bit.
void CardModel::notePortState(uint32_t port) {
    if (port >= kCtPorts) return;
    const uint32_t g = port / 32, bit = 1u << (port % 32);
    if (m_ports[port].size()) {
        m_portBits[g] |= bit;
    } else {
        m_portBits[g] &= ~bit;
    }
    if (m_portBits[g]) {
        m_groupBits |= 1u << g;
    } else {
        m_groupBits &= ~(1u << g);
    }
}

// Word 0 holds a microsecond timestamp in bits 3-31 with the channel in bits 0-1. Word 1 is the
// sequence number, left for enqueue. Word 2 holds the length from bit 18 up and the port type in
// bits 0-2. The payload follows, padded to whole words, so len 10 gives a 24-byte image. Port
// types 0-3 get a trailer.
CardModel::Message CardModel::makeMessage(uint32_t channel, uint32_t porttype, const uint8_t* payload,
                                          uint32_t len) {
    Message m;
    m.image.resize(12 + ((size_t(len) + 3) & ~size_t(3)));
    uint8_t* p = m.image.data();
    putBe(p, uint32_t(nowNs() / 1000 & 0x1FFFFFFF) << 3 | (channel & 3));
    putBe(p + 8, len << 18 | (porttype & 7));
    if (len) std::memcpy(p + 12, payload, len);
    m.trailer = (porttype & 7) <= 3;
    m.stampSeq = true;
    return m;
}

// Gives the sequence number assigned, counting from 1, or 0 when the port's receive buffer would
// overflow; a refused message takes no number. With m_rxPortWords 0 there is no limit. Only
// stamped messages get the number written, so injectWords images stay as given.
uint32_t CardModel::enqueue(uint32_t port, Message&& msg) {
    PortQueue& q = m_ports[port];
    if (m_rxPortWords != 0 && q.words + msg.words() > m_rxPortWords) {
        ++m_count.rx_overflows;  // the card's buffer for this port is full
        return 0;
    }
    q.words += msg.words();
    const uint32_t seq = ++m_seq;
    if (msg.stampSeq) putBe(msg.image.data() + 4, seq);
    m_ports[port].msgs.push_back(std::move(msg));
    ++m_count.injected;
    notePortState(port);
    return seq;
}

// ---- transmit ---------------------------------------------------------------

void CardModel::commitFrame(int side, uint32_t offset, const uint8_t* bytes, uint32_t len) {
    // Any write into a frame area commits a frame. It is torn if the control block was out of
    // order or incomplete (fewer than 16 words) or the write did not start at offset 0. A torn
    // frame is recorded but never charged to a buffer or looped back. With the line model on, an
    // untorn frame needs room for min(length field, bytes written) on its output port, or it is
    // dropped unrecorded as a transmit overflow.
    TxSide& tx = m_tx[side];
    uint32_t keep = len;
    if (uint64_t(offset) + len > addr::TX_FRAME_SIZE) {
        ++m_count.bad_addresses;
        // offset is already inside the frame area, so cutting the bytes past its end cannot go
        // negative.
        keep = addr::TX_FRAME_SIZE - offset;
    }
    const bool torn = tx.broken || tx.expected != 16 || offset != 0;
    const uint32_t control = tx.shadow[0];
    // The BE side always uses output port 256. A CT control word carries the port in bits 0-12,
    // the port type in bits 13-15 and the length in bits 16-31.
    const uint32_t outPort = side == K7SIM_TX_BE ? kTxBePort : (control & 0x1FFF);
    // A CT port above 255 taken from the control word is not charged to any buffer.
    if (!torn && m_lineBps != 0 && (side == K7SIM_TX_BE || outPort < kTxBePort)) {
        drainTx();
        const uint64_t need = std::min<uint32_t>(control >> 16, keep);
        if (m_txHeld[outPort] + need > m_txPortBytes) {
            // No room: the card drops the frame, as it would on a full buffer.
            ++m_count.tx_overflows;
            std::fill(std::begin(tx.shadow), std::end(tx.shadow), 0u);
            tx.expected = 0;
            tx.broken = false;
            tx.statusReadsSinceCommit = 0;
            return;
        }
        m_txHeld[outPort] += need;
    }
    // When push gives null the frame is still counted, just not recorded.
    if (Frame* f = m_frames.push()) {
        f->timeNs = nowNs();
        f->tx = uint32_t(side);
        f->control = control;
        f->torn = torn ? 1 : 0;
        f->offset = offset;
        f->bytes.assign(bytes, bytes + (bytes ? keep : 0));
    }
    ++m_count.frames;
    if (torn) ++m_count.torn_frames;
    std::fill(std::begin(tx.shadow), std::end(tx.shadow), 0u);
    tx.expected = 0;
    tx.broken = false;
    tx.statusReadsSinceCommit = 0;
    // A status script covers the next statusFrames commits, each arming the status register for
    // its first and later reads.
    tx.statusActive = tx.statusFrames != 0;
    if (tx.statusFrames) countDown(tx.statusFrames);

    if (m_loopback && !torn) {
        const uint32_t port = control & 0x1FFF;
        const uint32_t inPort = side == K7SIM_TX_BE ? K7SIM_BE_PORT : port;
        if (inPort < kPorts && (side == K7SIM_TX_BE || port < kCtPorts)) {
            // Taking the smallest of length field, bytes written and K7SIM_MAX_PAYLOAD keeps word
            // padding out of the looped-back payload when the length field is exact.
            const uint32_t length = std::min<uint32_t>({control >> 16, keep, K7SIM_MAX_PAYLOAD});
            const uint32_t ptype = (control >> 13) & 7;
            Message m = makeMessage(0, ptype, bytes, length);
            enqueue(inPort, std::move(m));
        }
    }
    // Commits skip the notify unless waitTx has a waiter counted.
    if (m_txWaiters) m_txCv.notify_all();
}

// Takes from each port's held bytes what the line could have sent since m_txDrainedAtNs. With the
// line model off, or a clock behind the mark, every buffer empties and the mark resets.
void CardModel::drainTx() {
    const uint64_t now = nowNs();
    if (m_lineBps == 0 || now < m_txDrainedAtNs) {
        std::fill(m_txHeld.begin(), m_txHeld.end(), uint64_t(0));
        m_txDrainedAtNs = now;
        return;
    }
    // Whole bytes only, so that what the free-space register promised is
    // exactly what a commit finds; the rest of the time carries over.
    const unsigned __int128 bits = (unsigned __int128)(now - m_txDrainedAtNs) * m_lineBps / 1000000000u;
    const uint64_t sent = uint64_t(bits / 8);
    if (sent == 0) return;
    // Example at 1e9 bit/s after 1001 ns: 1001 bits gives 125 bytes sent, and the mark moves only
    // 1000 ns, so the spare 1 ns counts next time. 128-bit products keep ns times bit/s from
    // overflowing.
    m_txDrainedAtNs += uint64_t((unsigned __int128)sent * 8 * 1000000000u / m_lineBps);
    for (uint64_t& held : m_txHeld) held = held > sent ? held - sent : 0;
}

// ---- test control -------------------------------------------------------------

void CardModel::setTxDrain(uint64_t bitsPerSecond, uint32_t portBytes) {
    std::lock_guard<std::mutex> lk(m_mutex);
    // Drains at the old rate first, so time already passed is charged at the rate that was in
    // force.
    drainTx();
    m_lineBps = bitsPerSecond;
    m_txPortBytes = portBytes;
}

uint32_t CardModel::txBuffered(uint32_t port) {
    std::lock_guard<std::mutex> lk(m_mutex);
    // Ports outside 0-256 read 0.
    if (port >= kTxPorts) return 0;
    drainTx();
    return uint32_t(m_txHeld[port]);
}

void CardModel::setRxCapacity(uint32_t wordsPerPort) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_rxPortWords = wordsPerPort;
}

void CardModel::setLockDelayUs(uint32_t us) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_lockDelayUs = us;
}

// Takes effect at the next cardResetLocked.
void CardModel::setResetRealism(bool on, uint32_t notReadyUs) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_resetRealistic = on;
    m_notReadyUs = notReadyUs;
}

// While gone, reads give all ones, writes vanish and resets fail, and no other state changes.
void CardModel::setGone(bool gone) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_gone = gone;
}

void CardModel::setIdeal() {
    std::lock_guard<std::mutex> lk(m_mutex);
    applyRealism(false);
}

bool CardModel::exists() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_exists;
}

void CardModel::failOpen(uint32_t count) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_failOpen = count;
}

uint32_t CardModel::openHandles() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_openHandles;
}

void CardModel::setReadyScript(uint32_t table, uint32_t host, uint32_t es) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_readyAt[0] = table;
    m_readyAt[1] = host;
    m_readyAt[2] = es;
}

uint32_t CardModel::statusReads() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_statusReads;
}

// Sets both the current word and the one a realistic reset goes back to.
void CardModel::setConfigWord(uint32_t value) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_config = value;
    m_powerOnConfig = value;
}

uint32_t CardModel::configWord() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_config;
}

// The return value counts every write recorded, which can exceed what out received.
uint32_t CardModel::configWrites(uint32_t* out, uint32_t max) {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (out) m_configWrites.copyRecent(max, [&](uint32_t v) { *out++ = v; });
    return uint32_t(m_configWrites.total());
}

void CardModel::failBusCheck(uint32_t reads, uint32_t value) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_busFailReads = reads;
    m_busFailValue = value;
}

uint32_t CardModel::inject(uint32_t port, uint32_t porttype, uint32_t channel, const void* bytes,
                           uint32_t len) {
    // Arguments are checked and the message built before the lock is taken; 0 means refused here
    // or by a full receive buffer.
    if (port >= kPorts || len > K7SIM_MAX_PAYLOAD || (!bytes && len)) return 0;
    Message m = makeMessage(channel, porttype, static_cast<const uint8_t*>(bytes), len);
    std::lock_guard<std::mutex> lk(m_mutex);
    return enqueue(port, std::move(m));
}

// Queues raw words as a message with no header, sequence stamp or trailer, at most one batch of
// words, so tests can feed any image.
uint32_t CardModel::injectWords(uint32_t port, const uint32_t* words, uint32_t count) {
    if (port >= kPorts || (!words && count) || count > K7SIM_RX_BATCH_WORDS) return 0;
    Message m;
    m.image.resize(size_t(count) * 4);
    for (uint32_t i = 0; i < count; ++i) putBe(m.image.data() + 4 * i, words[i]);
    std::lock_guard<std::mutex> lk(m_mutex);
    return enqueue(port, std::move(m));
}

uint32_t CardModel::pending(uint32_t port) {
    std::lock_guard<std::mutex> lk(m_mutex);
    return port < kPorts ? uint32_t(m_ports[port].size()) : 0;
}

uint32_t CardModel::pendingTotal() {
    std::lock_guard<std::mutex> lk(m_mutex);
    size_t n = 0;
    for (const auto& q : m_ports) n += q.size();
    return uint32_t(n);
}

void CardModel::setLockFault(uint32_t port, uint32_t fault, uint32_t count) {
    if (port >= kPorts) return;
    std::lock_guard<std::mutex> lk(m_mutex);
    // K7SIM_LOCK_NORMAL clears the fault; any other kind applies to the next count lock commands
    // on this port.
    m_lockFaults[port] = fault == K7SIM_LOCK_NORMAL ? LockFault{} : LockFault{fault, count};
}

// A negative msgs or words returns that field to the real count.
void CardModel::forceRxCounts(uint32_t rx, int32_t msgs, int32_t words) {
    if (rx > K7SIM_RX_BE) return;
    std::lock_guard<std::mutex> lk(m_mutex);
    m_rx[rx].forceMsgs = msgs;
    m_rx[rx].forceWords = words;
}

void CardModel::failPortCommand(uint32_t rx, uint32_t cmd, uint32_t count) {
    if (rx > K7SIM_RX_BE) return;
    std::lock_guard<std::mutex> lk(m_mutex);
    m_rx[rx].failCmd = cmd & 0xFF;
    m_rx[rx].failCmdCount = count;
}

uint32_t CardModel::portCommands(uint32_t rx, uint32_t* out, uint32_t max) {
    if (rx > K7SIM_RX_BE) return 0;
    std::lock_guard<std::mutex> lk(m_mutex);
    if (out) m_rx[rx].commands.copyRecent(max, [&](uint32_t v) { *out++ = v; });
    return uint32_t(m_rx[rx].commands.total());
}

void CardModel::clearPortCommands() {
    std::lock_guard<std::mutex> lk(m_mutex);
    for (auto& rx : m_rx) rx.commands.clear();
}

void CardModel::setTxFree(uint32_t value) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_txFree = value;
}

void CardModel::setBeFill(uint32_t value) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_beFill = value;
}

void CardModel::setTxStatus(uint32_t tx, uint32_t first, uint32_t second, uint32_t frames) {
    if (tx > K7SIM_TX_BE) return;
    std::lock_guard<std::mutex> lk(m_mutex);
    m_tx[tx].statusFirst = first;
    m_tx[tx].statusSecond = second;
    m_tx[tx].statusFrames = frames;
}

uint32_t CardModel::txCount() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return uint32_t(m_frames.total());
}

uint32_t CardModel::txFrames(k7sim_frame* out, uint32_t max, bool take) {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (!out) return 0;
    // Copies at most max frames. With take those frames are removed; the control word is split
    // into port, port type and length in the same bit fields commitFrame used.
    const size_t k = std::min<size_t>(max, m_frames.size());
    for (size_t i = 0; i < k; ++i) {
        const Frame& f = m_frames.at(i);
        k7sim_frame& o = out[i];
        o.time_ns = f.timeNs;
        o.tx = f.tx;
        o.control = f.control;
        o.port = f.control & 0x1FFF;
        o.porttype = (f.control >> 13) & 7;
        o.length = f.control >> 16;
        o.torn = f.torn;
        o.offset = f.offset;
        o.nbytes = uint32_t(f.bytes.size());
        if (!f.bytes.empty()) std::memcpy(o.bytes, f.bytes.data(), f.bytes.size());
        std::memset(o.bytes + f.bytes.size(), 0, K7SIM_FRAME_MAX - f.bytes.size());
    }
    if (take) m_frames.popFront(k);
    return uint32_t(k);
}

uint32_t CardModel::waitTx(uint32_t count, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lk(m_mutex);
    ++m_txWaiters;
    // Waits until the recorded frame total reaches count or the time runs out, and gives the total
    // either way.
    m_txCv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return m_frames.total() >= count; });
    --m_txWaiters;
    return uint32_t(m_frames.total());
}

void CardModel::clearTx() {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_frames.clear();
}

void CardModel::setTxCapacity(uint32_t frames) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_frames.setCapacity(frames);
}

void CardModel::setLoopback(bool on) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_loopback = on;
}

bool CardModel::loopback() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_loopback;
}

// Applies to reads and writes whose start address lies in [lo, hi), for the next count transfers.
void CardModel::failTransfers(uint32_t lo, uint32_t hi, uint32_t count) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_failLo = lo;
    m_failHi = hi;
    m_failCount = count;
}

void CardModel::trace(bool on) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_tracing = on;
    if (on) m_trace.setCapacity(65536);
}

uint32_t CardModel::traceRead(k7sim_transfer* out, uint32_t max) {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (out) m_trace.copyRecent(max, [&](const k7sim_transfer& t) { *out++ = t; });
    return uint32_t(m_trace.total());
}

uint64_t CardModel::regReads(uint32_t address) {
    // regOf reads no state, so it runs before the lock; an unmapped address gives 0.
    const int reg = regOf(address);
    std::lock_guard<std::mutex> lk(m_mutex);
    return reg < 0 ? 0 : m_regReads[reg];
}

uint64_t CardModel::regWrites(uint32_t address) {
    const int reg = regOf(address);
    std::lock_guard<std::mutex> lk(m_mutex);
    return reg < 0 ? 0 : m_regWrites[reg];
}

void CardModel::counters(k7sim_counters* out) {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (out) *out = m_count;
}

}  // namespace k7drv
