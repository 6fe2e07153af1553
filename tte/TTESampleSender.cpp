#include "tte/TTESampleSender.h"

#include <limits>
#include <system_error>

#include "com/log.h"
#include "pci/PCI_DMA_Driver.h"
#include "tte/TTEStdout.h"

std::atomic<unsigned int> HG_SEND_TIMES{0};

namespace {

using Clock = TTEStateWord::Clock;
using std::chrono::milliseconds;

constexpr milliseconds kStep{500};
constexpr milliseconds kSettle{50};
constexpr milliseconds kMaxCatchUp{1000};
constexpr milliseconds kAbsentBackoff{1};

enum VlWord { VL_PREPARE = 0, VL_PREPARED = 1, VL_SEND = 2, VL_PAUSE = 3, VL_STOP = 4 };

constexpr int kBusTypeBestEffort = 1;
constexpr int kBusTypeRC = 2;
constexpr int kBusTypeTT = 3;

// A period above this came from a negative workbook value; such a row is not
// sent rather than sleeping for weeks.
constexpr uint32_t kMaxPeriodMs = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

// Bus type by the route's message type. Routing sends every route that is not
// "TT" with the RC bus type, and so does this sender.
int busTypeOf(const QString& msgType) {
    return msgType == QLatin1String("TT") ? kBusTypeTT : kBusTypeRC;
}

}  // namespace

TTESampleSender::TTESampleSender(PCI_DMA_Driver* pCIDriver, std::atomic<int>* tte_present)
    : QObject(nullptr), m_PCIDriver(pCIDriver), m_tte_present(tte_present) {}

TTESampleSender::~TTESampleSender() {
    endVlThreads();
}

bool TTESampleSender::InitTTE(const TTECardTables* tables) {
    m_tables = tables;
    sending_state.store(SAMPLE_SEND_NOT_READY);
    return true;
}

void TTESampleSender::SetSampleData() {
    m_newData.store(true);
    sending_state.store(SAMPLE_SEND_READY);
    // The running set stops sending at once. A set already told to stop
    // keeps its 4, or the join waiting on it would never end.
    m_thead_send_state.storeUnless(VL_STOP, VL_PREPARE);
}

void TTESampleSender::StartSendSampleData() {
    sending_state.store(SAMPLE_SEND_SENDING);
}
void TTESampleSender::PauseSendSampleData() {
    sending_state.store(SAMPLE_SEND_PAUSE);
}
void TTESampleSender::StopSendSampleData() {
    sending_state.store(SAMPLE_SEND_STOP);
}

void TTESampleSender::shutdown() {
    m_shutdown.store(true);
    sending_state.wake();
}

void TTESampleSender::sleepStep(milliseconds step, unsigned long seenWakes) {
    // New data cuts every step short, also one begun before it came.
    if (m_shutdown.load() || m_newData.load()) return;
    sending_state.sleepUntil(Clock::now() + step, seenWakes);
}

void TTESampleSender::StartListening() {
    LOG_MSG("============== TTESampleSender thread launched! ");
    while (!m_shutdown.load()) {
        const unsigned long wakes = sending_state.wakeCount();
        // A card still being brought up is waited for; one that is closed, or
        // could not be opened, ends the loop.
        if (m_PCIDriver != nullptr && m_PCIDriver->closed_for_good()) break;
        if (m_newData.exchange(false)) {
            startVlThreads();
            continue;
        }
        switch (sending_state.load()) {
            case SAMPLE_SEND_SENDING:
                setThreadWord(VL_SEND);
                sleepStep(kStep, wakes);
                break;
            case SAMPLE_SEND_PAUSE:
                setThreadWord(VL_PAUSE);
                sleepStep(kStep, wakes);
                break;
            case SAMPLE_SEND_STOP:
                endVlThreads();
                sleepStep(kStep, sending_state.wakeCount());
                // A command given during the wait is kept.
                sending_state.compareExchange(SAMPLE_SEND_STOP, SAMPLE_SEND_NOT_READY);
                m_thead_send_state.store(VL_PREPARE);
                break;
            default:
                sleepStep(kStep, wakes);
                break;
        }
    }
    // No VL thread outlives the control loop.
    endVlThreads();
}

void TTESampleSender::setThreadWord(int value) {
    // Never over new data's hold: SetSampleData raises the flag before it
    // writes the word, so either the flag is seen here or the exchange fails.
    const int seen = m_thead_send_state.load();
    if (seen != value && !m_newData.load()) m_thead_send_state.compareExchange(seen, value);
}

void TTESampleSender::endVlThreads() {
    m_thead_send_state.store(VL_STOP);
    for (std::thread& t : sending_threads)
        if (t.joinable()) t.join();
    sending_threads.clear();
    m_vlThreadCount.store(0);
}

void TTESampleSender::startVlThreads() {
    endVlThreads();
    m_thead_send_state.store(VL_PREPARE);
    const std::shared_ptr<const TTESampleRows> rows =
        m_tables != nullptr ? m_tables->sampleRows() : std::make_shared<const TTESampleRows>();
    const std::shared_ptr<const TTERouteTable> routes =
        m_tables != nullptr ? m_tables->routeTable() : std::make_shared<const TTERouteTable>();

    for (const StructTTESampleElement& row : *rows) {
        if (m_shutdown.load()) break;
        StructSending_SampleMsg record;
        record.vlinfo = StructTTEScheduleElement{};
        if (row.vlid.isEmpty()) {
            record.dataType = kBusTypeBestEffort;
        } else {
            const auto route = routes->constFind(row.vlid);
            if (route == routes->cend()) {
                LOG_ERR("StructTTEScheduleElement  Hasn't The vlid :  [%s]", row.vlid.toUtf8().constData());
            } else if (row.period > kMaxPeriodMs) {
                LOG_ERR("sample row [%s]: period %u ms out of range, row not sent",
                        row.vlid.toUtf8().constData(), row.period);
            } else {
                record.vlid = row.vlid.toStdString();
                record.content = row.data;
                record.vlinfo = route.value();
                record.period = milliseconds(row.period);
                record.dataType = busTypeOf(route.value().msg_type);
            }
        }
        record.thread_state = m_thead_send_state.atomicWord();
        try {
            sending_threads.emplace_back(&TTESampleSender::sendSampleMessage, this, record, m_PCIDriver);
        } catch (const std::system_error& e) {
            LOG_ERR("sample row [%s]: cannot start its thread: %s", row.vlid.toUtf8().constData(), e.what());
            continue;
        }
        m_vlThreadCount.store(static_cast<int>(sending_threads.size()));
    }
    sleepStep(kSettle, sending_state.wakeCount());
    if (!m_shutdown.load()) m_thead_send_state.store(VL_PREPARED);
}

void TTESampleSender::sendSampleMessage(const StructSending_SampleMsg& tt_msg, PCI_DMA_Driver* pPCIDriver) {
    TTEStateWord& word = m_thead_send_state;
    // Prepared at once: a thread that starts late may first see the word
    // already past "prepare".
    StructTTEScheduleElement route = tt_msg.vlinfo;
    for (;;) {
        const int w = tt_msg.thread_state->load();
        switch (w) {
            case VL_PREPARE:
                route = tt_msg.vlinfo;
                word.sleepWhileEquals(w, kStep);
                break;
            case VL_PREPARED:
                tteStdoutLine("HG Data Prepared for Sending message, wait for to send:");
                word.sleepWhileEquals(w, kStep);
                break;
            case VL_SEND:
                if (tt_msg.content.isEmpty())
                    word.sleepWhileEquals(w, kStep);
                else
                    sendRow(tt_msg, pPCIDriver, route);
                break;
            case VL_PAUSE:
                tteStdoutLine("HG Data  Pause send message:");
                word.sleepWhileEquals(w, kStep);
                break;
            case VL_STOP:
                tteStdoutLine("HG Data  Stop send message:");
                return;
            default:
                word.sleepWhileEquals(w, kStep);
                break;
        }
    }
}

// Writes the row's frame once per period while the word stays VL_SEND, to
// absolute deadlines. Returns the word that ended the loop.
int TTESampleSender::sendRow(const StructSending_SampleMsg& tt_msg, PCI_DMA_Driver* pPCIDriver,
                             const StructTTEScheduleElement& route) {
    TTEStateWord& word = m_thead_send_state;
    const StructTTEExtScheduleElement ext{};
    const milliseconds period = tt_msg.period;
    Clock::time_point deadline = Clock::now();
    for (;;) {
        const bool present = pPCIDriver != nullptr && pPCIDriver->m_TTEPCI_present->load() == 1;
        if (present) {
            tteStdoutLine("HG Data Sending message:HG_SEND_TIMES:" + std::to_string(HG_SEND_TIMES.load()));
            pPCIDriver->essend(route.ext_send_port, route.sender_port_type, tt_msg.content,
                               static_cast<uint32_t>(tt_msg.content.size()), 1, route, ext, tt_msg.dataType);
            if (HG_SEND_TIMES.load() == 0) {
                // One frame per start: pause the whole sender, unless a newer
                // command (new data, stop) has replaced the start meanwhile.
                if (sending_state.compareExchange(SAMPLE_SEND_SENDING, SAMPLE_SEND_PAUSE) ||
                    sending_state.load() == SAMPLE_SEND_PAUSE)
                    word.compareExchange(VL_SEND, VL_PAUSE);
            }
        }
        if (period <= milliseconds::zero()) {
            // Without a card to write to, wait a little instead of spinning.
            if (present) std::this_thread::yield();
            const int w =
                present ? tt_msg.thread_state->load() : word.sleepWhileEquals(VL_SEND, kAbsentBackoff);
            if (w != VL_SEND) return w;
            continue;
        }
        deadline += period;
        const Clock::time_point now = Clock::now();
        if (deadline + kMaxCatchUp < now) deadline = now;
        const int w = word.sleepWhileEquals(VL_SEND, deadline);
        if (w != VL_SEND) return w;
    }
}
