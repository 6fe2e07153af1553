/*
 * Runs the TT sender: a control loop on the sender's thread turns commands into the shared state
 * word, and one VL thread per key of the card's TT table follows that word, writing the key's
 * frames to the card in rotation. SetTTData raises the new-data flag and holds the running set;
 * the loop then ends it and builds a new set from the current tables. Start and pause then move
 * the shared word; stop ends the set.
 */
#include "tte/TTETTSender.h"

#include <QList>

#include <cstring>
#include <system_error>

#include "com/log.h"
#include "pci/PCI_DMA_Driver.h"
#include "tte/TTEStdout.h"

namespace {

using namespace tte_vl;

// Period and port type of a best-effort key with no rows; such a VL thread never writes, since
// sendMessage waits while its frame list is empty.
constexpr milliseconds kEmptyBestEffortPeriod{1000};
constexpr int kEmptyBestEffortPortType = 5;

constexpr int kBusTypeBestEffort = 1;
constexpr int kBusTypeTT = 3;

bool isBestEffortVlid(const std::string& vlid) {
    return vlid.empty() || (vlid.size() >= 3 && vlid.compare(0, 3, "0xf") == 0);
}

// Writes the frames in rotation, one per period, from the first frame on,
// while the word stays VL_SEND. Returns the word that ended the loop.
int sendRotation(const StructSending_TTMsg& tt_msg, PCI_DMA_Driver* pPCIDriver, const TTEStateWord& word,
                 const QList<QByteArray>& frames, const StructTTEScheduleElement& route,
                 const StructTTEExtScheduleElement& ext) {
    const bool bestEffort = isBestEffortVlid(tt_msg.vlid);
    const uint32_t port = bestEffort ? TTE_BE_PORT : route.ext_send_port;
    const uint32_t portType = bestEffort ? static_cast<uint32_t>(tt_msg.beport) : route.sender_port_type;
    const int busType = bestEffort ? kBusTypeBestEffort : kBusTypeTT;
    const milliseconds period = tt_msg.period;

    // Precondition: frames is non-empty, as sendMessage checks before calling, for the modulo.
    // With three frames the order is 0, 1, 2, 0, 1, and so on.
    int next = 0;
    SlotGrid grid(tt_msg.vlid);
    // The frame goes out with its count raised, written into a buffer of the
    // thread's own that is reused frame after frame: no allocation per frame.
    QByteArray copy;
    for (;;) {
        const QByteArray& frame = frames.at(next);
        next = (next + 1) % frames.size();
        // Presence is read afresh for every frame: while the card is absent each slot still passes
        // on the grid but nothing is written, and waitNextSlot is told so.
        const bool present = pPCIDriver != nullptr && pPCIDriver->m_TTEPCI_present->load() == 1;
        if (present) {
            copy.resize(frame.size());
            if (!frame.isEmpty())
                std::memcpy(copy.data(), frame.constData(), static_cast<size_t>(frame.size()));
            incrementFrameCount(copy);
            pPCIDriver->essend(port, portType, copy, static_cast<uint32_t>(copy.size()), 1, route, ext,
                               busType);
        }
        // Any word other than VL_SEND ends the rotation; the next call starts again from the first
        // frame on a new grid.
        const int w = waitNextSlot(word, period, present, grid);
        if (w != VL_SEND) return w;
    }
}

}  // namespace

// Compares the first three characters after lowercasing: "0XF12" and "" are best-effort, "0x" and
// "0x1f" are not.
bool isBestEffortKey(const QString& key) {
    return key.isEmpty() || key.left(3).toLower() == QLatin1String("0xf");
}

// Bytes 19 and 20 are the low and high bytes. Example: 0xFF and 0x00 read as 255, become 256 and
// are written back as 0x00 and 0x01.
void incrementFrameCount(QByteArray& byteArray) {
    if (byteArray.size() <= 20) return;
    const unsigned low = static_cast<unsigned char>(byteArray.at(19));
    const unsigned high = static_cast<unsigned char>(byteArray.at(20));
    const unsigned value = ((high << 8) | low) + 1;
    byteArray[19] = static_cast<char>(value & 0xFF);
    byteArray[20] = static_cast<char>((value >> 8) & 0xFF);
}

// The thread re-reads the word after every sleep and acts on its value; VL_STOP is its only way
// out, which endVlThreads relies on when it joins. Precondition: wake is non-null.
void sendMessage(const StructSending_TTMsg& tt_msg, PCI_DMA_Driver* pPCIDriver, const TTEStateWord* wake) {
    const TTEStateWord& word = *wake;
    // Prepared at once: a thread that starts late may first see the word
    // already past "prepare".
    StructTTEScheduleElement route = tt_msg.vlinfo;
    QList<QByteArray> frames;
    for (const StructTTETTElement& row : tt_msg.content) frames.append(row.data);
    const StructTTEExtScheduleElement ext{};
    for (;;) {
        const int w = tt_msg.thread_state->load();
        switch (w) {
            case VL_PREPARE:
                route = tt_msg.vlinfo;
                frames.clear();
                for (const StructTTETTElement& row : tt_msg.content) frames.append(row.data);
                tteStdoutLine("TT Data Preparing Data");
                word.sleepWhileEquals(w, kStep);
                break;
            case VL_PREPARED:
                tteStdoutLine("TT Data Prepared for Sending message, wait for to send:");
                word.sleepWhileEquals(w, kStep);
                break;
            case VL_SEND:
                // No frames to rotate: the thread waits on the word instead of entering
                // sendRotation.
                if (frames.isEmpty()) {
                    word.sleepWhileEquals(w, kStep);
                    break;
                }
                tteStdoutLine("TT Data Sending Data");
                sendRotation(tt_msg, pPCIDriver, word, frames, route, ext);
                break;
            case VL_PAUSE:
                tteStdoutLine("TT Data Pause send message:");
                word.sleepWhileEquals(w, kStep);
                break;
            case VL_STOP:
                tteStdoutLine("TT DataStop send message:");
                return;
            default:
                tteStdoutLine("TT Data unkown state: do nothing but sleep");
                word.sleepWhileEquals(w, kStep);
                break;
        }
    }
}

TTETTSender::TTETTSender(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present)
    : TTEVlSender(pCIDriver, tte_present) {}

// The VL threads are joined while this object is still whole; the base destructor's own call then
// finds no thread left.
TTETTSender::~TTETTSender() {
    endVlThreads();
}

bool TTETTSender::InitTTE(const TTECardTables* tables) {
    TTEVlSender::InitTTE(tables);
    sending_state.store(TT_SEND_NOT_READY);
    return true;
}

void TTETTSender::SetTTData() {
    markNewData();
    holdVlThreads();
    sending_state.store(TT_SEND_READY);
}

void TTETTSender::StartSendTTData() {
    sending_state.store(TT_SEND_SENDING);
}
void TTETTSender::PauseSendTTData() {
    sending_state.store(TT_SEND_PAUSE);
}
void TTETTSender::StopSendTTData() {
    sending_state.store(TT_SEND_STOP);
}

void TTETTSender::StartListening() {
    LOG_MSG("============== TTETTSender thread launched! ");
    sleepStep(kStep, sending_state.wakeCount());
    while (!shuttingDown()) {
        // The wake count is taken before the state, so a command stored after this read ends the
        // next sleepStep early instead of waiting out the step.
        const unsigned long wakes = sending_state.wakeCount();
        const int state = sending_state.load();
        const bool newData = newDataPending();
        if (state == TT_SEND_NOT_READY && !newData) {
            sleepStep(kStep, wakes);
            continue;
        }
        // Once the card is closed, or could not be opened, nothing more can
        // be sent; a card still being brought up is waited for.
        if (m_PCIDriver != nullptr && m_PCIDriver->closed_for_good()) break;
        // A new set is built whatever the command; the continue re-reads the state, so a start
        // given meanwhile reaches the new threads without a step's delay.
        if (takeNewData()) {
            startVlThreads();
            continue;
        }
        switch (state) {
            case TT_SEND_SENDING:
                setThreadWord(VL_SEND);
                sleepStep(kStep, wakes);
                break;
            case TT_SEND_PAUSE:
                setThreadWord(VL_PAUSE);
                sleepStep(kStep, wakes);
                break;
            case TT_SEND_STOP:
                // The set is ended, not paused, so a later start sends nothing until SetTTData
                // builds a new set.
                stopVlThreads(TT_SEND_STOP, TT_SEND_NOT_READY);
                sleepStep(kStep, sending_state.wakeCount());
                break;
            default:  // TT_SEND_READY with its set already built, or an unknown value
                sleepStep(kStep, wakes);
                break;
        }
    }
    // No VL thread outlives the control loop.
    endVlThreads();
}

void TTETTSender::startVlThreads() {
    // The old set is ended and the word set to VL_PREPARE before any new thread starts, so every
    // new thread begins in prepare.
    beginVlThreads();
    const std::shared_ptr<const TTETTTable> ttTable =
        m_tables != nullptr ? m_tables->ttTable() : std::make_shared<const TTETTTable>();
    const std::shared_ptr<const TTERouteTable> routes =
        m_tables != nullptr ? m_tables->routeTable() : std::make_shared<const TTERouteTable>();

    for (auto it = ttTable->cbegin(); it != ttTable->cend(); ++it) {
        if (shuttingDown()) break;
        const QString& key = it.key();
        StructSending_TTMsg record;
        record.vlid = key.toLower().toStdString();
        record.content = it.value();
        if (isBestEffortKey(key)) {
            if (!record.content.isEmpty()) {
                record.period = milliseconds(record.content.first().betime);
                record.beport = record.content.first().beport;
            } else {
                record.period = kEmptyBestEffortPeriod;
                record.beport = kEmptyBestEffortPortType;
            }
            record.vlinfo = StructTTEScheduleElement{};
        } else {
            const auto route = routes->constFind(key);
            if (route == routes->cend()) continue;
            if (route.value().period_refused) {
                // Period 0 would send the VL back-to-back and flood the card.
                LOG_ERR("TT VL [%s]: its schedule period was refused, VL not sent", record.vlid.c_str());
                continue;
            }
            record.vlinfo = route.value();
            record.period = milliseconds(route.value().msg_period);
        }
        record.thread_state = m_thead_send_state.atomicWord();
        try {
            startVlThread(sendMessage, record, m_PCIDriver, &m_thead_send_state);
        } catch (const std::system_error& e) {
            LOG_ERR("TT VL [%s]: cannot start its thread: %s", record.vlid.c_str(), e.what());
        }
    }
    settleVlThreads();
}
